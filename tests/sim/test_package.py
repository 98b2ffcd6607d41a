"""velmora_sim is installed with velmora, typed, and importable on its own, and
the examples in its docstrings run as written."""

from __future__ import annotations

import doctest
import importlib
import pkgutil
from pathlib import Path

import numpy as np
import pytest

import velmora
import velmora_sim


def test_the_layer_is_installed_beside_the_module():
    package = Path(velmora_sim.__file__).parent
    assert package.parent == Path(velmora.__file__).parent
    assert (package / "py.typed").is_file()


# What users import from the package itself; the modules behind these names
# may move, the names may not.
EXPORTED = {
    "Axis", "ChargeDiagram", "ChargeExcessWarning", "ChargeShortfallWarning",
    "ConfigurationLimitError", "Device",
    "DeviceError", "DotChargeNoise", "Drift", "E_AF_MV", "InducedChargeWarning", "Noise",
    "Pickup", "PinkNoise", "ReadoutFilter", "Scan", "Sensor", "SensorReadoutWarning",
    "SensorSignal", "Settling", "TelegraphNoise", "WhiteNoise", "coulomb_peaks",
    "transition_tolerance", "gate_axis", "operating_point", "sensor_potential",
    "DotJump", "Latching", "Measurement", "measure",
    "sensor_scan", "sensor_signal", "solve", "tune_sensor", "virtual_axis",
}


def test_the_exported_names_are_the_documented_ones_and_all_defined():
    assert set(velmora_sim.__all__) == EXPORTED
    assert [name for name in velmora_sim.__all__ if not hasattr(velmora_sim, name)] == []


def _modules_with_examples() -> list[str]:
    finder = doctest.DocTestFinder()
    return [info.name for info in pkgutil.walk_packages(velmora_sim.__path__, "velmora_sim.")
            if any(test.examples for test in finder.find(importlib.import_module(info.name)))]


@pytest.mark.parametrize("name", _modules_with_examples())
def test_the_docstrings_examples_give_what_they_show(name):
    module = importlib.import_module(name)
    # NumPy 2 prints scalars as np.float64(...); the examples show them as
    # NumPy 1.26, the suite's other version, prints them.
    legacy = {"legacy": "1.25"} if np.lib.NumpyVersion(np.__version__) >= "2.0.0" else {}
    with np.printoptions(**legacy):
        result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted and not result.failed
    # Every example runs: none is skipped, so none can go stale unseen.
    skipped = [f"{test.name}: {example.source.strip()}"
               for test in doctest.DocTestFinder().find(module) for example in test.examples
               if example.options.get(doctest.SKIP)]
    assert skipped == []
