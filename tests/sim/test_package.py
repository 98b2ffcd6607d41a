"""velmora_sim is installed with velmora, typed, and importable on its own."""

from __future__ import annotations

from pathlib import Path

import velmora
import velmora_sim


def test_the_layer_is_installed_beside_the_module():
    package = Path(velmora_sim.__file__).parent
    assert package.parent == Path(velmora.__file__).parent
    assert (package / "py.typed").is_file()


def test_everything_exported_exists():
    for name in velmora_sim.__all__:
        assert getattr(velmora_sim, name) is not None, name
