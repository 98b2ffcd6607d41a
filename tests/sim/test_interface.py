"""The layer's public interface keeps the conventions its users rely on:
optional arguments are keyword-only (a call reads the same after a new
argument is added), and every public callable has a numpydoc docstring that
names each of its parameters and what it returns, since the API reference
is generated from them."""

from __future__ import annotations

import importlib
import inspect
import pkgutil

import numpydoc.validate as numpydoc_validate
import pytest

import velmora_sim

# A missing docstring or summary line, a parameter left out or one that is
# not there, a return value not described.
CODES = ("GL08", "SS01", "PR01", "PR02", "RT01")

# Every module of the layer, wings included, by its path under velmora_sim
# ("model.device"); packages themselves only re-export.
MODULES = sorted(m.name.removeprefix("velmora_sim.")
                 for m in pkgutil.walk_packages(velmora_sim.__path__, "velmora_sim.")
                 if not m.ispkg)
# The modules users never call are underscored; they need docstrings only.
INTERNAL = frozenset(name for name in MODULES
                     if any(part.startswith("_") for part in name.split(".")))
USER_FACING = [name for name in MODULES if name not in INTERNAL]


def _members(module):
    names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
    for name in names:
        obj = getattr(module, name)
        if getattr(obj, "__module__", None) != module.__name__:
            continue
        if inspect.isfunction(obj):
            yield f"{module.__name__}.{name}", obj
        elif inspect.isclass(obj) and not issubclass(obj, BaseException):
            yield f"{module.__name__}.{name}", obj
            for attribute, member in vars(obj).items():
                if attribute.startswith("_"):
                    continue
                if isinstance(member, (classmethod, staticmethod)):
                    member = member.__func__
                if inspect.isfunction(member):
                    yield f"{module.__name__}.{name}.{attribute}", member


def _positional_options(obj):
    try:
        parameters = inspect.signature(obj).parameters.values()
    except (TypeError, ValueError):
        return []
    return [p.name for p in parameters
            if p.default is not p.empty and p.kind is p.POSITIONAL_OR_KEYWORD]


@pytest.mark.parametrize("name", USER_FACING)
def test_optional_arguments_are_keyword_only(name):
    module = importlib.import_module(f"velmora_sim.{name}")
    found = {path: options for path, obj in _members(module)
             if (options := _positional_options(obj))}
    assert found == {}


@pytest.mark.parametrize("name", MODULES)
def test_public_callables_have_numpydoc_docstrings(name):
    module = importlib.import_module(f"velmora_sim.{name}")
    codes = ("GL08",) if name in INTERNAL else CODES
    found = {}
    for path, _ in _members(module):
        errors = [f"{code} {text}" for code, text in numpydoc_validate.validate(path)["errors"]
                  if code in codes]
        if errors:
            found[path] = errors
    assert found == {}
