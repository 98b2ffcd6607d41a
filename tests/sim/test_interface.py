"""The layer's public interface keeps the conventions its users rely on:
optional arguments are keyword-only (a call reads the same after a new
argument is added), and every public callable has a numpydoc docstring that
names each of its parameters and what it returns, since the API reference
is generated from them."""

from __future__ import annotations

import ast
import importlib
import inspect
import pkgutil
from pathlib import Path

import numpydoc.validate as numpydoc_validate
import pytest

import velmora_sim

# A missing docstring or summary line, a parameter left out or one that is
# not there, a return value not described.
CODES = ("GL08", "SS01", "PR01", "PR02", "RT01")

MODULES = sorted(m.name for m in pkgutil.iter_modules(velmora_sim.__path__))


def _internal_modules() -> frozenset[str]:
    """The modules users never call, as the API reference lists them (one
    list, in the documentation's extension): they need docstrings only."""
    extension = Path(__file__).resolve().parents[2] / "docs" / "_ext" / "velmora_docs.py"
    for node in ast.parse(extension.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets
                                             if isinstance(t, ast.Name)] == ["INTERNAL"]:
            return frozenset(ast.literal_eval(node.value))
    raise LookupError(f"{extension} has no INTERNAL list")


INTERNAL = _internal_modules()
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
