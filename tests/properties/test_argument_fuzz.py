"""Argument binding and conversion of both functions, fuzzed.

Binding is checked against plain Python functions with the same parameter
lists: CPython's own binding is the reference for which call is an error and
for the exact message.  One deliberate difference: velmora rejects surplus
positional arguments before it looks at any keyword, whereas CPython
processes the keywords first; for such calls the reference is the plain
function called with the positional arguments alone.

Conversion runs in parameter order and stops at the first bad argument.  The
float conversion is the interpreter's own (``PyFloat_AsDouble``), which
``math.isnan`` applies to its argument in exactly the same way, so its
exception is the reference for the float parameters.
"""

from __future__ import annotations

import math
import re
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import velmora

import reference_model as rm


def ground_state(v_g, c_gd, c_dd_inv, tolerance):
    return dict(v_g=v_g, c_gd=c_gd, c_dd_inv=c_dd_inv, tolerance=tolerance)


def ground_state_isolated(v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance):
    return dict(v_g=v_g, n_charge=n_charge, c_gd=c_gd, cdd=cdd, c_dd_inv=c_dd_inv,
                tolerance=tolerance)


PLAIN = {"ground_state": ground_state, "ground_state_isolated": ground_state_isolated}
PARAMS = {name: list(fn.__code__.co_varnames[: fn.__code__.co_argcount])
          for name, fn in PLAIN.items()}
ARRAY_PARAMS = {"v_g", "c_gd", "c_dd_inv", "cdd"}
FLOAT_PARAMS = {"tolerance", "n_charge"}

# ---------------------------------------------------------------------------
# Argument values


class SubArray(np.ndarray):
    """A subtype of the array type: accepted as it is."""


class FloatRaisesValueError:
    def __float__(self):
        raise ValueError("no float for you")


_ROOT_CAUSE = ValueError("root cause")


class FloatRaisesChainedTypeError:
    def __float__(self):
        raise TypeError("chained failure") from _ROOT_CAUSE


class FloatReturnsInt:
    def __float__(self):
        return 1


class FloatMinusOne:
    """-1.0 is also the C API's error marker; without a pending error it is a value."""

    def __float__(self):
        return -1.0


class IndexOnly:
    def __index__(self):
        return 2


V_G = np.array([[0.5, 0.25], [1.5, 0.0], [0.75, 2.5], [1.0, 1.0]])
C_GD = np.array([[1.0, 0.5], [0.0, 1.0]])
C_DD_INV = np.array([[1.0, 0.5], [0.5, 1.0]])
CDD = np.array([[2.0, -1.0], [-1.0, 2.0]])

# The value each parameter normally gets, and other values it accepts.
RIGHT = {"v_g": V_G, "c_gd": C_GD, "c_dd_inv": C_DD_INV, "cdd": CDD,
         "tolerance": 0.125, "n_charge": 1.0}
ACCEPTED = {
    "v_g": [np.asfortranarray(V_G), V_G[::-1], V_G.view(SubArray), np.ma.array(V_G, mask=True)],
    "c_gd": [C_GD.T.copy().T, np.eye(2)],
    "c_dd_inv": [np.eye(2), np.zeros((2, 2))],
    "cdd": [np.eye(2), C_DD_INV],
    "tolerance": [1, True, np.float32(0.25), Fraction(3, 8), 0.6, math.nan, IndexOnly(),
                  FloatMinusOne()],
    "n_charge": [2, False, np.float64(1.5), Fraction(1, 2), -0.0, math.nan, IndexOnly(),
                 FloatMinusOne(), -1],
}
WRONG = [
    None,
    "0.1",
    [[1.0, 0.0], [0.0, 1.0]],
    (0.5,),
    1j,
    object(),
    10**400,
    np.array([1.0, 2.0]),
    np.zeros((2, 2, 2)),
    np.array(0.5),
    np.array([[0.5]]),
    np.eye(2, dtype=np.int64),
    np.eye(2, dtype=np.float32),
    np.eye(2).astype(">f8"),
    np.zeros((2, 2), dtype=bool),
    FloatRaisesValueError(),
    FloatRaisesChainedTypeError(),
    FloatReturnsInt(),
]
EVERYTHING = list(RIGHT.values()) + [v for vs in ACCEPTED.values() for v in vs] + WRONG

class Name(str):
    """A str subclass as keyword name: it binds by its text like a str."""


KEYWORD_NAMES = sorted({p for ps in PARAMS.values() for p in ps}) * 2 + [
    "tol", "V_g", "v_g_", "x", "", "self", "args", "kwargs", "é", "\udcff", "v\u200bg",
    Name("tolerance"), Name("c_gd"), Name("tol"),
]


def _choices(param):
    # One flat list per parameter (a single draw is much cheaper than a
    # one_of): the usual value first, so failures shrink towards it, and
    # repeated so that about a third of the draws are the usual value.
    if param is None:
        return EVERYTHING
    others = ACCEPTED[param] + WRONG + EVERYTHING
    return [RIGHT[param]] * (len(others) // 2) + others


VALUES = {p: st.sampled_from(_choices(p)) for p in RIGHT}
VALUES[None] = st.sampled_from(_choices(None))


def value_for(param):
    return VALUES[param]


# ---------------------------------------------------------------------------
# The reference outcome of a call


def binding_message(fname, exc: TypeError) -> str:
    # A plain function's messages start with its qualified name; velmora's
    # start with the bare function name.
    text = str(exc)
    prefix = PLAIN[fname].__qualname__ + "()"
    return fname + "()" + text[len(prefix):] if text.startswith(prefix) else text


def array_check_pattern(param, x):
    """Regex of the TypeError message for a non-conforming array, or None."""
    label = re.escape(f"argument '{param}': ")
    if not isinstance(x, np.ndarray):
        # The name of the expected type is the module's own choice.
        return label + re.escape(f"'{type(x).__qualname__}' object cannot be converted to '") \
            + r"[^'\n]+'"
    if x.ndim != 2:
        return label + re.escape(f"dimensionality mismatch:\n from={x.ndim}, to=2")
    if np.dtype(x.dtype) != np.dtype(np.float64):
        return label + re.escape(f"type mismatch:\n from={x.dtype}, to=float64")
    return None


def expected_outcome(fname, args, kwargs):
    """("binding" | "conversion" | "ok", detail)."""
    plain = PLAIN[fname]
    params = PARAMS[fname]
    try:
        if len(args) > len(params):
            plain(*args)  # surplus positionals fail before any keyword is seen
        bound = plain(*args, **kwargs)
    except TypeError as exc:
        return "binding", binding_message(fname, exc)
    for p in params:
        x = bound[p]
        if p in ARRAY_PARAMS:
            pattern = array_check_pattern(p, x)
            if pattern is not None:
                return "conversion", (TypeError, pattern, None)
        else:
            try:
                math.isnan(x)
            except TypeError as exc:
                if type(exc) is TypeError:
                    return "conversion", (TypeError, re.escape(f"argument '{p}': {exc}"),
                                          exc.__cause__)
                return "conversion", (type(exc), re.escape(str(exc)), exc.__cause__)
            except Exception as exc:  # anything else passes through untouched
                return "conversion", (type(exc), re.escape(str(exc)), exc.__cause__)
    return "ok", bound


def model_result(fname, bound):
    def lst(a):
        a = np.asarray(a)
        return a.tolist(), a.shape[1]

    if fname == "ground_state":
        (v, vc), (g, gc), (i, ic) = lst(bound["v_g"]), lst(bound["c_gd"]), lst(bound["c_dd_inv"])
        rows = rm.ground_state(v, g, i, float(bound["tolerance"]), v_g_cols=vc, c_gd_cols=gc,
                               c_dd_inv_cols=ic)
    else:
        (v, vc), (g, gc) = lst(bound["v_g"]), lst(bound["c_gd"])
        (d, dc), (i, ic) = lst(bound["cdd"]), lst(bound["c_dd_inv"])
        rows = rm.ground_state_isolated(v, float(bound["n_charge"]), g, d, i,
                                        float(bound["tolerance"]), v_g_cols=vc, c_gd_cols=gc,
                                        cdd_cols=dc, c_dd_inv_cols=ic)
    return np.array(rows, dtype=np.float64).reshape(len(bound["v_g"]), len(bound["c_gd"]))


def check_call(fname, args, kwargs):
    kind, detail = expected_outcome(fname, args, kwargs)
    event(kind)  # shown by --hypothesis-show-statistics
    fn = getattr(velmora, fname)
    if kind == "ok":
        try:
            want = model_result(fname, detail)
        except rm.ShapeMismatch:
            # Shapes that do not fit: an ordinary ValueError.
            with pytest.raises(ValueError) as info:
                fn(*args, **kwargs)
            assert type(info.value) is ValueError, repr(info.value)
            return
        try:
            got = fn(*args, **kwargs)
        except BaseException as exc:
            raise AssertionError(f"velmora raised {type(exc).__name__}: {exc}") from None
        np.testing.assert_array_equal(got, want, strict=True)
        return
    try:
        fn(*args, **kwargs)
    except BaseException as exc:
        raised = exc
    else:
        raise AssertionError(f"velmora accepted a call that must fail ({kind}: {detail!r})")
    if kind == "binding":
        assert type(raised) is TypeError, repr(raised)
        assert str(raised) == detail
    else:
        exc_type, pattern, cause = detail
        assert type(raised) is exc_type, repr(raised)
        assert re.fullmatch(pattern, str(raised)), (str(raised), pattern)
        assert raised.__cause__ is cause


# ---------------------------------------------------------------------------
# Strategies and tests

FUZZ = settings(max_examples=300, deadline=None,
                suppress_health_check=[HealthCheck.too_slow])
FUNCTIONS = pytest.mark.parametrize("fname", ["ground_state", "ground_state_isolated"])


@st.composite
def arbitrary_calls(draw, fname):
    params = PARAMS[fname]
    n = draw(st.integers(0, 8))
    args = [draw(value_for(params[i] if i < len(params) else None)) for i in range(n)]
    names = draw(st.lists(st.sampled_from(KEYWORD_NAMES), unique=True, max_size=7))
    kwargs = {name: draw(value_for(str(name) if name in RIGHT else None)) for name in names}
    return args, kwargs


@st.composite
def fully_bound_calls(draw, fname):
    """Each parameter given exactly once: a positional prefix, the rest by
    keyword in a random order, so binding succeeds and conversion decides."""
    params = PARAMS[fname]
    n = draw(st.integers(0, len(params)))
    args = [draw(value_for(p)) for p in params[:n]]
    rest = draw(st.permutations(params[n:]))
    kwargs = {p: draw(value_for(p)) for p in rest}
    return args, kwargs


@FUNCTIONS
@FUZZ
@given(data=st.data())
def test_arbitrary_calls_bind_like_python(fname, data):
    args, kwargs = data.draw(arbitrary_calls(fname))
    check_call(fname, args, kwargs)


@FUNCTIONS
@FUZZ
@given(data=st.data())
def test_fully_bound_calls_convert_in_parameter_order(fname, data):
    args, kwargs = data.draw(fully_bound_calls(fname))
    check_call(fname, args, kwargs)


@FUNCTIONS
@settings(max_examples=100, deadline=None)
@given(data=st.data())
def test_keyword_order_does_not_change_the_result(fname, data):
    params = PARAMS[fname]
    n = data.draw(st.integers(0, len(params)))
    order = data.draw(st.permutations(params[n:]))
    fn = getattr(velmora, fname)
    positional = fn(*(RIGHT[p] for p in params))
    mixed = fn(*(RIGHT[p] for p in params[:n]), **{p: RIGHT[p] for p in order})
    np.testing.assert_array_equal(mixed, positional, strict=True)


# The messages callers rely on, checked against both the plain function (which
# confirms that the plain function is a faithful reference) and velmora.
A, B, C = V_G, C_GD, C_DD_INV


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((A, B, C, 0.1, 5), {}, "ground_state() takes 4 positional arguments but 5 were given"),
        ((A, B, C), {"v_g": A}, "ground_state() got multiple values for argument 'v_g'"),
        ((A, B, C, 0.1), {"tol": 0.1}, "ground_state() got an unexpected keyword argument 'tol'"),
        ((A, B), {}, "ground_state() missing 2 required positional arguments: "
                     "'c_dd_inv' and 'tolerance'"),
        ((A, B, C), {}, "ground_state() missing 1 required positional argument: 'tolerance'"),
        ((), {}, "ground_state() missing 4 required positional arguments: "
                 "'v_g', 'c_gd', 'c_dd_inv', and 'tolerance'"),
        ((A,), {"tolerance": 0.1}, "ground_state() missing 2 required positional arguments: "
                                   "'c_gd' and 'c_dd_inv'"),
    ],
)
def test_binding_messages(args, kwargs, message):
    with pytest.raises(TypeError) as plain_info:
        ground_state(*args, **kwargs)
    assert binding_message("ground_state", plain_info.value) == message
    with pytest.raises(TypeError) as info:
        velmora.ground_state(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [{"v_g": A}, {"tol": 0.1}, {"c_gd": B, "v_g": A}, {"tolerance": 0.1}],
    ids=["overlap", "unknown", "two-overlaps", "fifth-by-keyword"],
)
def test_surplus_positionals_reported_before_keywords(kwargs):
    with pytest.raises(TypeError) as info:
        velmora.ground_state(A, B, C, 0.1, 5, **kwargs)
    assert str(info.value) == "ground_state() takes 4 positional arguments but 5 were given"


@FUNCTIONS
@pytest.mark.parametrize("key", [1, None, ("v_g",)], ids=["int", "none", "tuple"])
def test_non_string_keyword_names(fname, key):
    params = PARAMS[fname]
    kwargs = {key: 1.0}
    with pytest.raises(TypeError) as plain_info:
        PLAIN[fname](*(RIGHT[p] for p in params), **kwargs)
    with pytest.raises(TypeError) as info:
        getattr(velmora, fname)(*(RIGHT[p] for p in params), **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == binding_message(fname, plain_info.value)


def test_float_conversion_error_of_a_later_parameter_waits_for_the_earlier_one():
    # n_charge comes before c_gd, so it is the one reported.
    with pytest.raises(TypeError) as info:
        velmora.ground_state_isolated(V_G, "two", "also wrong", CDD, C_DD_INV, 0.1)
    assert str(info.value) == "argument 'n_charge': must be real number, not str"
