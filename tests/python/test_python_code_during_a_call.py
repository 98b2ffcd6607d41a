"""Python code that runs in the middle of a call (a later argument's
__float__, an import hook on the first call, an attribute planted where the
borrow registry is looked up) must not make the call read memory that is
gone, or an array that is no longer what was checked.

Each case runs in a fresh interpreter: where the module read freed or
unmapped memory, that interpreter crashed, or the registry lookup had
happened already."""

import pytest

# Prepares `inputs()`, which makes fresh arrays of both functions' arguments
# and returns them with the result they must give, and `reach`, a dict
# through which Python code run by the call finds the arrays.
_PRELUDE = """
import sys
import numpy as np
import velmora

N = 2000
reach = {}

def inputs():
    v_g = np.tile(np.array([[0.2, 1.2]]), (N, 1)).copy()
    c_dd_inv = np.eye(2)
    expected = np.tile(np.array([[0.0, 1.0]]), (N, 1))
    return v_g, c_dd_inv, expected

def call(function, v_g, c_dd_inv, n_charge=1.0, tolerance=0.0):
    if function == "ground_state":
        return velmora.ground_state(v_g, np.eye(2), c_dd_inv, tolerance)
    return velmora.ground_state_isolated(v_g, n_charge, np.eye(2), np.eye(2), c_dd_inv,
                                         tolerance)
"""

# Code run from __float__ that tries to take the memory of an array away.
FREEING = {
    "resize-v_g": "np.ndarray.resize(reach['v_g'], (4 * N, 2), refcheck=False)",
    "resize-c_dd_inv": "np.ndarray.resize(reach['c_dd_inv'], (64, 64), refcheck=False)",
    "close-memmap-v_g": "reach['v_g']._mmap.close()",
}

# (function, the number whose __float__ runs the code, what it frees); the
# isolated function converts n_charge after v_g, before the other arrays.
CASES = [
    pytest.param(function, number, code, id=f"{function}-{number}-{name}")
    for function, number in [("ground_state", "tolerance"),
                             ("ground_state_isolated", "tolerance"),
                             ("ground_state_isolated", "n_charge")]
    for name, code in FREEING.items()
    if not (number == "n_charge" and "c_dd_inv" in name)
]


@pytest.mark.parametrize("function, number, frees", CASES)
def test_python_code_cannot_free_an_array_during_the_call(function, number, frees,
                                                          python_runner, tmp_path):
    value = "1.0" if number == "n_charge" else "0.0"
    python_runner(
        _PRELUDE
        + f"""
class Frees:
    def __init__(self, swallow):
        self.swallow = swallow
    def __float__(self):
        try:
            {frees}
        except Exception as error:
            if not self.swallow:
                raise
            reach["refused"] = error
        return {value}

def fresh():
    v_g, c_dd_inv, expected = inputs()
    if "_mmap" in {frees!r}:
        mapped = np.memmap({str(tmp_path / "v_g.bin")!r}, dtype=np.float64, mode="w+",
                           shape=v_g.shape)
        mapped[...] = v_g
        v_g = mapped
    reach.update(v_g=v_g, c_dd_inv=c_dd_inv)
    return v_g, c_dd_inv, expected

# The memory stays where it is while the call holds the array: the attempt
# fails in the caller's own code...
v_g, c_dd_inv, expected = fresh()
try:
    call({function!r}, v_g, c_dd_inv, **{{{number!r}: Frees(swallow=False)}})
except (ValueError, BufferError) as error:
    assert "resize" in str(error) or "exported" in str(error), error
else:
    raise AssertionError("the memory of an argument was taken away during the call")
# ...and code that carries on regardless gets the right result.
v_g, c_dd_inv, expected = fresh()
result = call({function!r}, v_g, c_dd_inv, **{{{number!r}: Frees(swallow=True)}})
assert "refused" in reach
np.testing.assert_array_equal(result, expected)
# Once the call is over, the arrays are the caller's to change again.
{frees}
"""
    )


def test_a_dtype_changed_by_the_registry_lookup_of_the_first_call_is_refused(python_runner):
    # The first call that borrows an array imports NumPy's core module to find
    # the borrow registry, after v_g passed its check; an import hook runs then.
    python_runner(
        _PRELUDE
        + """
import builtins

# Fetch NumPy's API (a failing array check) without reaching the registry.
try:
    velmora.ground_state(np.zeros(3), np.eye(2), np.eye(2), 0.0)
except TypeError:
    pass

v_g, c_dd_inv, expected = inputs()
real_import = builtins.__import__
imports = []

def hook(name, *args, **kwargs):
    imports.append(name)
    v_g.dtype = np.uint8
    return real_import(name, *args, **kwargs)

builtins.__import__ = hook
try:
    velmora.ground_state(v_g, np.eye(2), c_dd_inv, 0.0)
except RuntimeError as error:
    assert str(error).startswith("argument 'v_g': the array changed during the call"), error
else:
    raise AssertionError("an array changed after its check was read")
finally:
    builtins.__import__ = real_import
assert imports, "the registry lookup ran no import"
# The registry works for the next call.
v_g, c_dd_inv, expected = inputs()
np.testing.assert_array_equal(velmora.ground_state(v_g, np.eye(2), c_dd_inv, 0.0), expected)
"""
    )


def test_a_capsule_of_another_kind_is_not_taken_for_the_registry(python_runner):
    python_runner(
        _PRELUDE
        + """
import importlib

core = importlib.import_module("numpy.core.multiarray")
core._VELMORA_SHARED_BORROW_REGISTRY = core._ARRAY_API
v_g, c_dd_inv, expected = inputs()
try:
    velmora.ground_state(v_g, np.eye(2), c_dd_inv, 0.0)
except Exception as error:
    raise AssertionError(f"ordinary exception {error!r}") from error
except BaseException as error:
    message, = error.args
    assert message == (
        "Interal borrow checking API error: TypeError: the capsule published as the shared "
        "borrow registry is named None, not '_VELMORA_SHARED_BORROW_REGISTRY'"), message
else:
    raise AssertionError("a foreign capsule was used as the borrow registry")
# Nothing was cached: once the attribute is gone, the registry is created.
del core._VELMORA_SHARED_BORROW_REGISTRY
np.testing.assert_array_equal(velmora.ground_state(v_g, np.eye(2), c_dd_inv, 0.0), expected)
"""
    )
