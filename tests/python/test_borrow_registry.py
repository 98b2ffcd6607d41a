"""The shared borrow registry, seen from another extension module (played
with ctypes through the published capsule) and through velmora's calls."""

import importlib
import sys

from pathlib import Path

import numpy as np
import pytest

import velmora
from boundary_support import CORE_MODULE, REGISTRY_NAME

EYE2 = np.eye(2)


def _refused(call, internal_failure_type):
    with pytest.raises(internal_failure_type) as excinfo:
        call()
    assert excinfo.value.args == ("array is already borrowed for writing",)


def test_capsule_is_published_on_numpys_core_module(other_module):
    core = importlib.import_module(CORE_MODULE)
    capsule = getattr(core, REGISTRY_NAME)
    assert type(capsule).__name__ == "PyCapsule"
    assert len(REGISTRY_NAME) == 31
    assert other_module.record.version == 1
    # Repeated calls reuse the one registry.
    velmora.ground_state(EYE2, EYE2, EYE2, 0.0)
    assert getattr(core, REGISTRY_NAME) is capsule


def test_exclusive_borrow_elsewhere_refuses_the_call_and_leaks_no_borrow(
    other_module, internal_failure_type
):
    v_g, c_gd, c_dd_inv = np.full((4, 2), 0.3), EYE2.copy(), EYE2.copy()
    assert other_module.acquire_mut(c_dd_inv) == 0
    try:
        # v_g and c_gd were borrowed before c_dd_inv was refused.
        _refused(lambda: velmora.ground_state(v_g, c_gd, c_dd_inv, 0.1), internal_failure_type)
        other_module.assert_not_borrowed(v_g, c_gd)
        assert other_module.acquire_mut(c_dd_inv) == -1  # still held by the other module
    finally:
        other_module.release_mut(c_dd_inv)
    other_module.assert_not_borrowed(v_g, c_gd, c_dd_inv)
    assert velmora.ground_state(v_g, c_gd, c_dd_inv, 0.1).shape == (4, 2)


@pytest.mark.parametrize(
    "held, passed, refused",
    [
        pytest.param(lambda a: a, lambda a: a, True, id="same-array"),
        pytest.param(lambda a: a[1:], lambda a: a, True, id="view-of-it-held"),
        pytest.param(lambda a: a, lambda a: a.T, True, id="transpose-passed"),
        pytest.param(lambda a: a[:, 1:2], lambda a: a[::-1], True, id="column-in-reversed"),
        pytest.param(lambda a: a[:1], lambda a: a[1:], False, id="disjoint-rows"),
        # Rows step by whole rows: the stride test cannot tell these apart
        # and errs on the side of a conflict.
        pytest.param(lambda a: a[::2], lambda a: a[1::2], True, id="interleaved-rows"),
        pytest.param(lambda a: a[:1, :1], lambda a: np.broadcast_to(a[:1, :1], (3, 3)), True,
                     id="broadcast-element"),
        pytest.param(lambda a: a[2:, 3:], lambda a: np.broadcast_to(a[:1, :1], (3, 3)), False,
                     id="broadcast-element-elsewhere"),
    ],
)
def test_conflicting_regions_of_one_base(held, passed, refused, other_module,
                                         internal_failure_type):
    a = np.arange(16.0).reshape(4, 4)
    held_view = held(a)
    assert other_module.acquire_mut(held_view) == 0
    try:
        passed_view = passed(a)
        square = np.eye(passed_view.shape[1])

        def call():
            return velmora.ground_state(passed_view, square, square, 0.0)

        if refused:
            _refused(call, internal_failure_type)
        else:
            np.testing.assert_array_equal(call(), np.floor(np.asarray(passed_view) + 0.5))
    finally:
        other_module.release_mut(held_view)
    other_module.assert_not_borrowed(a)


@pytest.mark.parametrize(
    "dtype, held_bytes, passed_columns, refused",
    [
        # The region of the held view ends one element size past its start.
        pytest.param(np.uint8, slice(0, 1), slice(1, 2), False, id="byte-before-element"),
        pytest.param(np.uint8, slice(7, 8), slice(0, 1), True, id="last-byte-of-element"),
        pytest.param(np.uint8, slice(8, 9), slice(0, 1), False, id="byte-after-element"),
        pytest.param(np.int32, slice(0, 1), slice(1, 2), False, id="int32-before-element"),
        pytest.param(np.int32, slice(1, 2), slice(0, 1), True, id="int32-inside-element"),
        pytest.param(np.complex128, slice(0, 1), slice(1, 2), True, id="complex-spans-two"),
        pytest.param(np.complex128, slice(0, 1), slice(2, 3), False, id="complex-before"),
    ],
)
def test_regions_of_other_element_sizes(dtype, held_bytes, passed_columns, refused,
                                        other_module, internal_failure_type):
    a = np.arange(16.0).reshape(4, 4)
    held = a.view(dtype)[:1, held_bytes]
    assert other_module.acquire_mut(held) == 0
    try:
        passed = a[:1, passed_columns]

        def call():
            return velmora.ground_state(passed, np.eye(1), np.eye(1), 0.0)

        if refused:
            _refused(call, internal_failure_type)
        else:
            np.testing.assert_array_equal(call(), passed)
    finally:
        other_module.release_mut(held)
    other_module.assert_not_borrowed(a)


@pytest.mark.parametrize("width", [2, 3, 4, 5, 6, 7, 8])
def test_interleaved_column_views(width, other_module, internal_failure_type):
    # a[:, 0::2] and a[:, 1::2] share no element; only with an even width do
    # their strides prove it.
    a = np.arange(3.0 * width).reshape(3, width)
    evens, odds = a[:, 0::2], a[:, 1::2]
    assert other_module.acquire_mut(evens) == 0
    try:
        square = np.eye(odds.shape[1])

        def call():
            return velmora.ground_state(odds, square, square, 0.0)

        if width % 2 == 0:
            np.testing.assert_array_equal(call(), odds)
        else:
            _refused(call, internal_failure_type)
    finally:
        other_module.release_mut(evens)
    other_module.assert_not_borrowed(a, evens, odds)


def test_one_array_for_every_parameter(other_module):
    a = np.array([[0.4, 0.0], [0.0, 1.6]])
    result = velmora.ground_state_isolated(a, 2.0, a, a, a, 0.0)
    assert result.shape == (2, 2)
    np.testing.assert_array_equal(velmora.ground_state(a, a, a, 0.0),
                                  velmora.ground_state(a.copy(), a.copy(), a.copy(), 0.0))
    other_module.assert_not_borrowed(a)


def test_overlapping_read_only_borrows_coexist(other_module):
    a = np.arange(9.0).reshape(3, 3) / 4
    result = velmora.ground_state_isolated(a, 3.0, a.T, a[1:, :], a[::-1], 0.2)
    assert result.shape == (3, 3)
    result = velmora.ground_state(a, a.T, a[::-1, ::-1], 0.2)
    assert result.shape == (3, 3)
    other_module.assert_not_borrowed(a)


def test_read_only_borrows_count_up_and_down(other_module):
    a = np.ones((2, 2))
    view = a[:, :1]
    assert other_module.acquire(a) == 0
    assert other_module.acquire(a) == 0
    assert other_module.acquire(view) == 0
    # velmora can read the same array alongside other readers...
    assert velmora.ground_state(a, a, a, 0.0).shape == (2, 2)
    # ...but nobody can write while any read-only borrow is held.
    assert other_module.acquire_mut(a) == -1
    other_module.release(a)
    assert other_module.acquire_mut(a) == -1
    other_module.release(a)
    assert other_module.acquire_mut(a) == -1  # the column view still overlaps
    other_module.release(view)
    other_module.assert_not_borrowed(a, view)


def test_exclusive_borrow_of_read_only_array_is_refused_but_reading_it_is_fine(other_module):
    a = np.full((2, 2), 0.6)
    a.flags.writeable = False
    assert other_module.acquire_mut(a) == -2
    np.testing.assert_array_equal(velmora.ground_state(a, EYE2, EYE2, 0.0), np.ones((2, 2)))
    assert other_module.acquire(a) == 0
    other_module.release(a)


def test_two_exclusive_borrows_of_the_same_region_are_refused(other_module):
    a = np.zeros((3, 3))
    assert other_module.acquire_mut(a[1]) == 0
    try:
        assert other_module.acquire_mut(a[1]) == -1
        assert other_module.acquire(a[1]) == -1
        assert other_module.acquire_mut(a[2]) == 0
        other_module.release_mut(a[2])
    finally:
        other_module.release_mut(a[1])
    other_module.assert_not_borrowed(a)


# Calls that fail after some arrays were borrowed, given the arrays v_g, c_gd,
# cdd and c_dd_inv; with the exception they end in.
FAILING_CALLS = [
    pytest.param(lambda v, g, d, i: velmora.ground_state(v, g, i, "x"), TypeError,
                 id="bad-tolerance"),
    pytest.param(lambda v, g, d, i: velmora.ground_state(v, g, i.astype(int), 0.1), TypeError,
                 id="bad-dtype-last-array"),
    pytest.param(lambda v, g, d, i: velmora.ground_state(v, np.ones((2, 3)), i, 0.1), ValueError,
                 id="driver-failure"),
    pytest.param(lambda v, g, d, i: velmora.ground_state(v, g, i, 10**400), OverflowError,
                 id="overflowing-tolerance"),
    pytest.param(lambda v, g, d, i: velmora.ground_state_isolated(v, 1.0, g, d, [[1.0]], 0.1),
                 TypeError, id="isolated-list-for-c_dd_inv"),
    pytest.param(lambda v, g, d, i: velmora.ground_state_isolated(v, 1.0, g, d, i, None),
                 TypeError, id="isolated-bad-tolerance"),
    pytest.param(lambda v, g, d, i: velmora.ground_state_isolated(v, "1", g, d, i, 0.1),
                 TypeError, id="isolated-bad-n_charge"),
    pytest.param(lambda v, g, d, i: velmora.ground_state_isolated(v, 1.0, g, d, np.ones((3, 2)),
                                                                  0.6),
                 ValueError, id="isolated-driver-failure"),
    pytest.param(lambda v, g, d, i: velmora.ground_state_isolated(v, 1.0, g, d, i, 0.1, 0),
                 TypeError, id="isolated-binding-failure"),
]


@pytest.mark.parametrize("call, expected", FAILING_CALLS)
def test_no_borrow_survives_a_failing_call(call, expected, other_module):
    v_g, c_gd, cdd, c_dd_inv = np.full((3, 2), 0.5), EYE2.copy(), EYE2 * 2, EYE2.copy()
    with pytest.raises(expected):
        call(v_g, c_gd, cdd, c_dd_inv)
    other_module.assert_not_borrowed(v_g, c_gd, cdd, c_dd_inv)


def test_refusal_in_a_later_parameter_releases_earlier_borrows_of_the_same_base(
    other_module, internal_failure_type
):
    a = np.arange(12.0).reshape(3, 4) / 5
    held = a[:, 1::2]
    # Even columns of the same base do not conflict with the held odd ones.
    v_g, c_gd, cdd, c_dd_inv = a[:, 0::2], EYE2.copy(), a[:2, 0::2], a[:2, 1::2]
    assert other_module.acquire_mut(held) == 0
    try:
        _refused(lambda: velmora.ground_state_isolated(v_g, 1.0, c_gd, cdd, c_dd_inv, 0.1),
                 internal_failure_type)
        other_module.assert_not_borrowed(v_g, c_gd, cdd)
    finally:
        other_module.release_mut(held)
    other_module.assert_not_borrowed(a, v_g, c_gd, cdd, c_dd_inv)


_FAKE_REGISTRY = """
import ctypes
import importlib
import sys
import numpy as np
import velmora

NAME = b"_VELMORA_SHARED_BORROW_REGISTRY"
# Where NumPy keeps its core module: NumPy 2 renamed it, leaving a shim under
# the old name that warns on every attribute read.
NUMPY_2 = int(np.__version__.split(".")[0]) >= 2
CORE = "numpy._core.multiarray" if NUMPY_2 else "numpy.core.multiarray"
held = set()  # ids of the arrays this other module holds for writing

class Record(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint64), ("state", ctypes.c_void_p),
                ("acquire", ctypes.c_void_p), ("acquire_mut", ctypes.c_void_p),
                ("release", ctypes.c_void_p), ("release_mut", ctypes.c_void_p)]

ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.py_object)
RELEASE = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)
calls = []

def acquire(state, array):
    calls.append(("acquire", id(array)))
    return -1 if id(array) in held else ANSWER

def acquire_mut(state, array):
    calls.append(("acquire_mut", id(array)))
    return 0

def release(state, array):
    calls.append(("release", id(array)))

def release_mut(state, array):
    calls.append(("release_mut", id(array)))

functions = [ACQUIRE(acquire), ACQUIRE(acquire_mut), RELEASE(release), RELEASE(release_mut)]
record = Record(VERSION, None, *[ctypes.cast(f, ctypes.c_void_p) for f in functions])
name = ctypes.create_string_buffer(NAME)
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
capsule = new_capsule(ctypes.addressof(record), name, None)

core = importlib.import_module(CORE)
setattr(core, NAME.decode(), capsule)

def internal_failure_of(call):
    try:
        call()
    except Exception as error:
        raise AssertionError(f"ordinary exception {error!r}") from error
    except BaseException as error:
        return error
    raise AssertionError("the call succeeded")
"""


def test_registry_published_by_another_module_is_used(python_runner):
    python_runner(
        "ANSWER, VERSION = 0, 1\n"
        + _FAKE_REGISTRY
        + """
v_g, c_gd, cdd, c_dd_inv = np.zeros((2, 2)), np.eye(2), np.eye(2) * 2, np.eye(2)
velmora.ground_state_isolated(v_g, 1.0, c_gd, cdd, c_dd_inv, 0.0)
order = [id(v_g), id(c_gd), id(cdd), id(c_dd_inv)]
assert calls == [("acquire", i) for i in order] + [("release", i) for i in reversed(order)], calls
assert getattr(core, NAME.decode()) is capsule  # no second registry
calls.clear()
velmora.ground_state(v_g, c_gd, c_gd, 0.0)
assert calls == [("acquire", id(v_g)), ("acquire", id(c_gd)), ("acquire", id(c_gd)),
                 ("release", id(c_gd)), ("release", id(c_gd)), ("release", id(v_g))], calls
"""
    )


@pytest.mark.parametrize(
    "answer, message",
    [
        pytest.param(-1, "array is already borrowed for writing", id="refused"),
        pytest.param(-2, "Unexpected return code -2 from borrow checking API", id="minus-two"),
        pytest.param(7, "Unexpected return code 7 from borrow checking API", id="seven"),
    ],
)
def test_answers_of_the_registry(answer, message, python_runner):
    python_runner(
        f"ANSWER, VERSION = {answer}, 1\n"
        + _FAKE_REGISTRY
        + f"""
error = internal_failure_of(lambda: velmora.ground_state(np.eye(2), np.eye(2), np.eye(2), 0.0))
assert error.args == ({message!r},), error.args
# Nothing was acquired, so nothing is released.
assert [c[0] for c in calls] == ["acquire"], calls
"""
    )


def test_refusal_after_earlier_borrows_releases_them_in_reverse_order(python_runner):
    python_runner(
        "ANSWER, VERSION = 0, 1\n"
        + _FAKE_REGISTRY
        + """
v_g, c_gd, cdd, c_dd_inv = np.zeros((2, 2)), np.eye(2), np.eye(2) * 2, np.eye(2)

def acquire(state, array):
    calls.append(("acquire", id(array)))
    return -1 if array is c_dd_inv else 0

functions[0] = ACQUIRE(acquire)
record.acquire = ctypes.cast(functions[0], ctypes.c_void_p)
error = internal_failure_of(
    lambda: velmora.ground_state_isolated(v_g, 1.0, c_gd, cdd, c_dd_inv, 0.0))
assert error.args == ("array is already borrowed for writing",)
taken = [id(v_g), id(c_gd), id(cdd)]
assert calls == [("acquire", i) for i in taken + [id(c_dd_inv)]] + [
    ("release", i) for i in reversed(taken)], calls
"""
    )


@pytest.mark.parametrize(
    "setup, rendering, detail",
    [
        pytest.param("setattr(core, NAME.decode(), 42)",
                     "TypeError: 'int' object cannot be converted to 'PyCapsule'", "",
                     id="not-a-capsule"),
        # The wording of the version refusal is free; it names the version.
        pytest.param("pass", "TypeError: ", "version 0", id="version-0"),
    ],
)
def test_unusable_registry_attribute(setup, rendering, detail, python_runner):
    python_runner(
        "ANSWER, VERSION = 0, 0\n"
        + _FAKE_REGISTRY
        + setup
        + f"""
call = lambda: velmora.ground_state(np.eye(2), np.eye(2), np.eye(2), 0.0)
error = internal_failure_of(call)
message, = error.args
assert message.startswith("Interal borrow checking API error: " + {rendering!r}), message
assert {detail!r} in message, message
assert calls == []
# Nothing is cached after a failure: a usable capsule is picked up next time.
record.version = 1
setattr(core, NAME.decode(), capsule)
assert velmora.ground_state(np.eye(2), np.eye(2), np.eye(2), 0.0).shape == (2, 2)
assert [c[0] for c in calls] == ["acquire"] * 3 + ["release"] * 3, calls
"""
    )


@pytest.mark.parametrize("release", ["release", "release_mut"])
def test_release_without_a_borrow_is_reported_not_fatal(release, other_module,
                                                        internal_failure_type, monkeypatch,
                                                        capfd):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda hook_args: reported.append(hook_args))
    a = np.zeros((2, 2))
    getattr(other_module, release)(a)
    assert len(reported) == 1
    error = reported[0].exc_value
    assert type(error) is internal_failure_type
    assert "does not hold" in error.args[0]
    capfd.readouterr()
    other_module.assert_not_borrowed(a)


# Python code run during the conversion of a later argument changes a
# borrowed array in place; the borrow taken before must still be released,
# and the changed array is not read.
CHANGES_AFTER_BORROW = [
    pytest.param("v_g.dtype = np.float32", id="dtype"),
    pytest.param("v_g.shape = (4, 1)", id="shape"),
    pytest.param("v_g.strides = (8, 8)", id="strides"),
]


@pytest.mark.parametrize("change", CHANGES_AFTER_BORROW)
def test_array_changed_while_borrowed_is_refused_and_its_borrow_released(change,
                                                                        python_runner):
    # In a process of its own, since an unmatched borrow would stay in the
    # registry for the rest of the process.
    python_runner(
        f"""
import sys
import numpy as np
import velmora
sys.path.insert(0, {str(Path(__file__).parent)!r})
from boundary_support import OtherModule

reported = []
sys.unraisablehook = lambda hook_args: reported.append(hook_args.exc_value)
velmora.ground_state(np.eye(2), np.eye(2), np.eye(2), 0.0)
other = OtherModule()
v_g = np.zeros((2, 2))

class Changes:
    def __float__(self):
        {change}
        return 0.0

try:
    velmora.ground_state(v_g, np.eye(2), np.eye(2), Changes())
except RuntimeError as error:
    assert str(error) == (
        "argument 'v_g': the array changed during the call (its data, dtype, shape or "
        "strides are no longer those it was checked with)"), str(error)
else:
    raise AssertionError("a changed array was read")
assert reported == [], reported
# Nothing of the borrow is left, under the array's new layout or a fresh
# array's at the same address.
other.assert_not_borrowed(v_g)
del v_g
other.assert_not_borrowed(np.zeros((2, 2)))
"""
    )


def test_arrays_of_a_running_call_are_borrowed_for_reading(other_module):
    # Python code that runs during the call (here a __float__) sees every array
    # converted so far borrowed for reading: another module cannot take it for
    # writing, but can read it too.
    v_g, c_gd = np.full((3, 2), 0.2), EYE2.copy()
    answers = {}

    class Probe:
        def __float__(self):
            answers["write"] = other_module.acquire_mut(v_g)
            answers["read"] = other_module.acquire(c_gd)
            other_module.release(c_gd)
            return 0.0

    velmora.ground_state(v_g, c_gd, EYE2, Probe())
    assert answers == {"write": -1, "read": 0}
    other_module.assert_not_borrowed(v_g, c_gd)


# Published where NumPy keeps its core module, on NumPy 2's shim of the old
# name by a module that still uses it, or nowhere yet: one registry in every
# case, found without a warning, so the same under -W error. The other
# module's registry holds `x` for writing: velmora must be refused it.
@pytest.mark.parametrize("where", ["core", "shim", "nowhere"])
def test_one_registry_under_warnings_as_errors(where, python_runner):
    python_runner(
        "ANSWER, VERSION = 0, 1\n"
        + _FAKE_REGISTRY
        + f"""
import warnings
where = {where!r}
if where != "core":
    delattr(core, NAME.decode())
if where == "shim":
    if not NUMPY_2:
        sys.exit(0)  # NumPy 1.x has the one name only
    with warnings.catch_warnings():  # that module's own business
        warnings.simplefilter("ignore")
        shim = importlib.import_module("numpy.core.multiarray")
    shim.__dict__[NAME.decode()] = capsule
x, y = np.eye(2), np.eye(2)
held.add(id(x))
if where == "nowhere":
    velmora.ground_state(x, y, y, 0.0)
    assert calls == []
    created = getattr(core, NAME.decode())
    assert type(created).__name__ == "PyCapsule"
else:
    error = internal_failure_of(lambda: velmora.ground_state(x, y, y, 0.0))
    assert error.args == ("array is already borrowed for writing",), error.args
    assert calls[0] == ("acquire", id(x)), calls
    calls.clear()
    velmora.ground_state(y, y, y, 0.0)
    assert [c[0] for c in calls] == ["acquire"] * 3 + ["release"] * 3, calls
"""
        ,
        env={"PYTHONWARNINGS": "error::DeprecationWarning"},
    ).stderr == ""


@pytest.mark.parametrize("field", ["acquire", "acquire_mut", "release", "release_mut"])
def test_capsule_with_a_null_function_is_refused(field, python_runner):
    python_runner(
        "ANSWER, VERSION = 0, 1\n"
        + _FAKE_REGISTRY
        + f"""
setattr(record, {field!r}, None)
error = internal_failure_of(lambda: velmora.ground_state(np.eye(2), np.eye(2), np.eye(2), 0.0))
assert error.args == (
    "Interal borrow checking API error: TypeError: the capsule "
    "'_VELMORA_SHARED_BORROW_REGISTRY' published as the shared borrow registry has a null "
    "{field} function",), error.args
assert calls == []
# Refused, not cached: the record once whole is used.
setattr(record, {field!r}, ctypes.cast(functions[{["acquire", "acquire_mut", "release", "release_mut"].index(field)}], ctypes.c_void_p))
velmora.ground_state(np.eye(2), np.eye(2), np.eye(2), 0.0)
assert [c[0] for c in calls] == ["acquire"] * 3 + ["release"] * 3, calls
"""
    )
