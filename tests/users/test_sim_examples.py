"""The examples built on velmora_sim: each writes its picture, and what the
picture shows is the physics its text claims."""

from __future__ import annotations

import warnings

import matplotlib.image
import numpy as np
import pytest

import velmora_sim as vs
from users_support import EXAMPLES, finish_tool, import_example, start_tool

PNG = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(autouse=True)
def _no_warnings():
    # Every example stays inside the model's domain (no point with a
    # negative induced charge, no fixed-charge shortfall) and its sensor
    # tells the configurations apart.
    with warnings.catch_warnings():
        warnings.simplefilter("error", vs.InducedChargeWarning)
        warnings.simplefilter("error", vs.ChargeShortfallWarning)
        warnings.simplefilter("error", vs.SensorReadoutWarning)
        yield


@pytest.mark.parametrize("name, resolution", [("quadruple_dot_sensor", 40),
                                              ("double_dot_sensor", 40),
                                              ("virtual_gates", 40), ("dot_chain", 30),
                                              ("measured_artefacts", 16), ("tunnelling", 24)])
def test_each_example_writes_its_two_panel_picture(tmp_path, capsys, name, resolution):
    output = tmp_path / f"{name}.png"
    import_example(name).main(["--output", str(output), "--resolution", str(resolution)])
    assert output.read_bytes()[:8] == PNG
    height, width, _ = matplotlib.image.imread(output).shape
    assert width > 1.5 * height  # two panels side by side
    assert f"wrote {output}" in capsys.readouterr().out


def test_quick_start_script_renders_the_full_diagram(tmp_path):
    # As the README's quick start runs it: by its path, from another directory.
    result = finish_tool(start_tool([str(EXAMPLES / "quadruple_dot_sensor.py"), "--output",
                                     "diagram.png"], tmp_path), timeout=300)
    assert result.returncode == 0, result.stderr
    assert "Warning" not in result.stderr  # inside the model's domain
    assert "40000 points solved in" in result.stdout
    assert (tmp_path / "diagram.png").read_bytes()[:8] == PNG


def test_quadruple_dot_sensor_diagram_is_noisy_and_steps_at_the_transitions():
    example = import_example("quadruple_dot_sensor")
    diagram, signal, _ = example.measure(80, seed=1)
    _, again, _ = example.measure(80, seed=1)
    assert np.array_equal(signal.values, again.values)  # one seed, one picture
    assert diagram.scan.shape == (80, 80)
    assert [axis.title for axis in diagram.scan.axes] == ["vP2 (mV)", "vP3 (mV)"]
    n = diagram.occupations
    assert len(np.unique(n[..., 1])) >= 3 and len(np.unique(n[..., 2])) >= 3
    # Along the virtual plungers D2's lines are vertical: N2 is the same in
    # every row wherever N3 and the outer dots are.
    assert np.all(np.diff(n[..., 1], axis=1) >= 0)
    assert np.any(signal.values != signal.potential_mev)  # noise is there


def test_every_configuration_of_the_quick_start_reads_its_own_conductance():
    # Along virtual plungers the sensor's potential depends on the
    # configuration alone: each configuration is one level of the noiseless
    # signal, and neighbouring levels lie at least 3.5 sigma of the white
    # noise apart (one electron on D3 lifts the sensor by 0.143 meV, on D2 by
    # 0.085 meV, and the sweep stays on the rising flank of a 0.89 meV peak).
    example = import_example("quadruple_dot_sensor")
    diagram, _, _ = example.measure(100, seed=1)
    clean = vs.sensor_signal(diagram, example.SENSOR).values.ravel()
    configurations, which = np.unique(diagram.occupations.reshape(-1, 4), axis=0,
                                      return_inverse=True)
    which = which.ravel()
    assert len(configurations) == 11
    levels = []
    for k in range(len(configurations)):
        values = clean[which == k]
        assert np.ptp(values) < 1e-12
        levels.append(values[0])
    assert np.min(np.diff(np.sort(levels))) > 3.5 * example.NOISE.white.sigma_e2h


def test_virtual_gates_straighten_the_lines():
    real, virtual = import_example("virtual_gates").diagrams(60)
    # Along the virtual plungers the outer dots keep their electrons in the
    # middle of the picture and D2 changes only along vP2.
    n = virtual.occupations
    middle = n[20:40, 20:40]
    assert np.all(middle[..., 0] == 3) and np.all(middle[..., 3] == 3)
    assert np.all(np.diff(n[..., 1], axis=0)[n[1:, :, 2] == n[:-1, :, 2]] == 0)
    # Along the real plungers they do not: cross-talk tilts the lines.
    m = real.occupations
    assert np.any(np.diff(m[..., 1], axis=0)[m[1:, :, 2] == m[:-1, :, 2]] != 0)


def test_dot_chain_fills_every_dot_and_holds_the_others():
    example = import_example("dot_chain")
    device = import_example("device_models").chain(16)
    fill = example.filling(device, 50)
    totals = fill.electrons
    assert np.all(np.diff(totals) >= 0) and totals[0] == 0 and totals[-1] > 100
    assert np.all(fill.occupations[-1] >= 5)
    pair = example.middle_pair(device, 40)
    # The other fourteen dots keep their three electrons, except in the
    # corners, where both middle dots have gained or lost one and their
    # neighbours D7 and D10 feel it.
    others = np.delete(pair.occupations, [7, 8], axis=-1)
    assert np.all(others[10:30, 10:30] == 3)
    assert np.all(np.delete(others, [6, 7], axis=-1) == 3)


def test_training_samples_example_draws_random_labelled_samples(tmp_path, capsys):
    output = tmp_path / "training.png"
    import_example("training_samples").main(["--output", str(output), "--resolution", "24",
                                             "--count", "4"])
    assert output.read_bytes()[:8] == PNG
    assert f"wrote {output}" in capsys.readouterr().out
