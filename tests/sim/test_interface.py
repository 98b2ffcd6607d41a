"""The layer's public interface keeps the conventions its users rely on:
optional arguments are keyword-only (a call reads the same after a new
argument is added), every public callable has a numpydoc docstring that
names each of its parameters and what it returns, since the API reference
is generated from them, and a parameter in a unit carries the unit in its
name (temperature_k, mutual_caps_af, sigma_e2h)."""

from __future__ import annotations

import importlib
import inspect
import pkgutil
import re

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


# The layer's units and the suffix a parameter in each of them ends with; the
# first line of a parameter's description says its unit ("..., in meV",
# "..., aF", "(e²/h)"). Gate voltages are the one exception: every one is in
# mV (the scans' axes, velmora's own v_g), so none names it.
SUFFIXES = {"aF": "_af", "meV/√Hz": "_mev", "meV/s": "_mev_per_s", "meV": "_mev", "K": "_k",
            "s": "_s", "1/s": "_hz", "Hz": "_hz", "e²/h": "_e2h"}
UNIT = re.compile(r"(?:\bin |, |\()(aF|meV/√Hz|meV/s|meV|K|1/s|s|Hz|e²/h)"
                  r"(?=[,.;:)]|$|\s(?![-+*/=]))")
# Parameters named otherwise on purpose: velmora's own arrays, as the compiled
# module names them; a signal's values, whose unit its `unit` field holds;
# the Laplace variable s, as every text names it.
OWN_NAMES = frozenset({"v_g", "c_gd", "c_dd_inv", "cdd", "charging", "values", "signals", "s"})


def _unit_misnamed(path):
    doc = numpydoc_validate.Validator(numpydoc_validate.get_doc_object(
        numpydoc_validate.Validator._load_obj(path)))
    found = []
    for name, (kind, description) in doc.doc_parameters.items():
        first = description[0] if description else ""
        match = UNIT.search(first)
        if (match is None or name.lstrip("*") in OWN_NAMES
                # One of the layer's objects (its fields carry the units).
                or re.search(r"\b[A-Z][a-z]+[A-Z]?\w*", kind) or "mV" in first):
            continue
        # The suffix ends the name, or a part of it (dwell_log_s, rate_mev_per_s).
        suffix = SUFFIXES[match.group(1)]
        if f"{suffix}_" not in f"{name}_" and f"{suffix}_per_" not in name:
            found.append(f"{name} ({match.group(1)})")
    return found


@pytest.mark.parametrize("name", USER_FACING)
def test_parameters_with_a_unit_carry_it_in_their_names(name):
    module = importlib.import_module(f"velmora_sim.{name}")
    found = {path: misnamed for path, _ in _members(module)
             if (misnamed := _unit_misnamed(path))}
    assert found == {}
