"""What an installation of velmora holds, whether it came from the wheel or
from a source build: the tests run against the installed modules, not files
of this checkout that happen to lie on the module path, and the installation
carries every pure-Python package of src/ (the stubs: test_type_stubs.py)."""

from __future__ import annotations

import importlib
import importlib.metadata
from pathlib import Path

import pytest

from users_support import REPO

PYTHON_PACKAGES = sorted(init.parent.name for init in (REPO / "src").glob("*/__init__.py"))


@pytest.fixture(scope="module")
def installed_files() -> set[Path]:
    distribution = importlib.metadata.distribution("velmora")
    return {Path(distribution.locate_file(file)).resolve() for file in distribution.files or ()}


@pytest.mark.parametrize("name", ["velmora", *PYTHON_PACKAGES])
def test_modules_are_imported_from_the_installation(name, installed_files):
    # A source folder on sys.path (src/, or the checkout's root when pytest
    # runs there) would shadow the installation and hide a package missing
    # from the wheel.
    origin = Path(importlib.import_module(name).__file__).resolve()
    assert origin in installed_files, f"{name} imported from {origin}, outside the installation"


@pytest.mark.parametrize("package", PYTHON_PACKAGES)
def test_every_source_file_of_a_python_package_is_installed(package, installed_files):
    installed_root = Path(importlib.import_module(package).__file__).resolve().parent
    sources = [path.relative_to(REPO / "src" / package)
               for path in (REPO / "src" / package).rglob("*")
               if path.suffix in {".py", ".pyi", ".typed"} and "__pycache__" not in path.parts]
    missing = [str(path) for path in sources if installed_root / path not in installed_files]
    assert not missing
