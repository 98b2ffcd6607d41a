"""Binding of positional and keyword arguments to the parameters, conversion of
the float parameters, and the relabelling of conversion errors."""

import ctypes
import fractions
import itertools

import numpy as np
import pytest

import velmora
from boundary_support import small_inputs

V_G, C_GD, C_DD_INV = small_inputs()
CDD = np.eye(2) * 2.0
TOL = 0.1

GS = "ground_state()"
GSI = "ground_state_isolated()"

# (function, positional arguments, keyword arguments, exact TypeError message)
BINDING_ERRORS = [
    pytest.param(
        velmora.ground_state, (), {},
        f"{GS} missing 4 required positional arguments: 'v_g', 'c_gd', 'c_dd_inv', and 'tolerance'",
        id="nothing",
    ),
    pytest.param(
        velmora.ground_state, (V_G,), {},
        f"{GS} missing 3 required positional arguments: 'c_gd', 'c_dd_inv', and 'tolerance'",
        id="one-positional",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD), {},
        f"{GS} missing 2 required positional arguments: 'c_dd_inv' and 'tolerance'",
        id="two-positional",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD, C_DD_INV), {},
        f"{GS} missing 1 required positional argument: 'tolerance'",
        id="three-positional",
    ),
    pytest.param(
        velmora.ground_state, (V_G,), {"tolerance": TOL},
        f"{GS} missing 2 required positional arguments: 'c_gd' and 'c_dd_inv'",
        id="gap-filled-by-keyword",
    ),
    pytest.param(
        velmora.ground_state, (), {"c_gd": C_GD},
        f"{GS} missing 3 required positional arguments: 'v_g', 'c_dd_inv', and 'tolerance'",
        id="keyword-only-call",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD, C_DD_INV, TOL, 5), {},
        f"{GS} takes 4 positional arguments but 5 were given",
        id="five-positional",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD, C_DD_INV, TOL, 5), {"v_g": V_G},
        f"{GS} takes 4 positional arguments but 5 were given",
        id="count-checked-before-keywords",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD, C_DD_INV, TOL, 5, 6, 7), {"bogus": 1},
        f"{GS} takes 4 positional arguments but 7 were given",
        id="seven-positional",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD, C_DD_INV), {"v_g": V_G},
        f"{GS} got multiple values for argument 'v_g'",
        id="multiple-values",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD, C_DD_INV, TOL), {"tol": TOL},
        f"{GS} got an unexpected keyword argument 'tol'",
        id="unexpected-keyword",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD, C_DD_INV), {"tol": TOL, "v_g": V_G},
        f"{GS} got an unexpected keyword argument 'tol'",
        id="first-bad-keyword-wins-unexpected",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD, C_DD_INV), {"v_g": V_G, "tol": TOL},
        f"{GS} got multiple values for argument 'v_g'",
        id="first-bad-keyword-wins-multiple",
    ),
    pytest.param(
        velmora.ground_state, (V_G,), {"bogus": 1},
        f"{GS} got an unexpected keyword argument 'bogus'",
        id="unexpected-before-missing",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD, C_DD_INV, TOL), {"V_G": V_G},
        f"{GS} got an unexpected keyword argument 'V_G'",
        id="names-are-case-sensitive",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD, C_DD_INV, TOL), {"\udc80": 1},
        f"{GS} got an unexpected keyword argument '\udc80'",
        id="keyword-not-encodable-as-utf8",
    ),
    pytest.param(
        velmora.ground_state, (V_G, C_GD, C_DD_INV, TOL), {"cdd": CDD},
        f"{GS} got an unexpected keyword argument 'cdd'",
        id="parameter-of-the-other-function",
    ),
    pytest.param(
        velmora.ground_state_isolated, (), {},
        f"{GSI} missing 6 required positional arguments: "
        "'v_g', 'n_charge', 'c_gd', 'cdd', 'c_dd_inv', and 'tolerance'",
        id="isolated-nothing",
    ),
    pytest.param(
        velmora.ground_state_isolated, (V_G, 1.0, C_GD, CDD), {},
        f"{GSI} missing 2 required positional arguments: 'c_dd_inv' and 'tolerance'",
        id="isolated-four-positional",
    ),
    pytest.param(
        velmora.ground_state_isolated, (V_G,), {"cdd": CDD, "tolerance": TOL},
        f"{GSI} missing 3 required positional arguments: 'n_charge', 'c_gd', and 'c_dd_inv'",
        id="isolated-gaps",
    ),
    pytest.param(
        velmora.ground_state_isolated, (V_G, 1.0, C_GD, CDD, C_DD_INV, TOL, 7), {},
        f"{GSI} takes 6 positional arguments but 7 were given",
        id="isolated-seven-positional",
    ),
    pytest.param(
        velmora.ground_state_isolated, (V_G, 1.0), {"n_charge": 1.0},
        f"{GSI} got multiple values for argument 'n_charge'",
        id="isolated-multiple-values",
    ),
    pytest.param(
        velmora.ground_state_isolated, (V_G, 1.0, C_GD, CDD, C_DD_INV, TOL), {"c_dd": CDD},
        f"{GSI} got an unexpected keyword argument 'c_dd'",
        id="isolated-unexpected-keyword",
    ),
]


@pytest.mark.parametrize("function, args, kwargs, message", BINDING_ERRORS)
def test_binding_error_messages(function, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        function(*args, **kwargs)
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == message
    assert excinfo.value.args == (message,)


def _python_ground_state(v_g, c_gd, c_dd_inv, tolerance):
    pass


def _python_ground_state_isolated(v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance):
    pass


_python_ground_state.__qualname__ = "ground_state"
_python_ground_state_isolated.__qualname__ = "ground_state_isolated"
PYTHON_TWINS = {
    velmora.ground_state: _python_ground_state,
    velmora.ground_state_isolated: _python_ground_state_isolated,
}


def _python_checks_the_same_way_first(case):
    # A Python function looks at the keywords before it counts the positional
    # arguments; these functions count first, so a call with both too many
    # positional arguments and keywords is reported differently.
    function, args, kwargs, _ = case.values
    n_parameters = 4 if function is velmora.ground_state else 6
    return not (len(args) > n_parameters and kwargs)


@pytest.mark.parametrize(
    "function, args, kwargs, message",
    [case for case in BINDING_ERRORS if _python_checks_the_same_way_first(case)],
)
def test_binding_errors_match_a_python_function_of_the_same_signature(
    function, args, kwargs, message
):
    with pytest.raises(TypeError) as expected:
        PYTHON_TWINS[function](*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        function(*args, **kwargs)
    assert str(actual.value) == str(expected.value)


def _vectorcall(function, args, kwnames):
    """Calls `function` the way C code can: with a keyword-name tuple that
    Python syntax cannot produce (duplicates, names that are not str)."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    vector = (ctypes.py_object * len(args))(*args)
    n_positional = len(args) - len(kwnames)
    return call(function, ctypes.cast(vector, ctypes.c_void_p), n_positional, kwnames)


def test_duplicate_keyword_in_a_c_keyword_tuple():
    with pytest.raises(TypeError) as excinfo:
        _vectorcall(velmora.ground_state, (V_G, C_GD, C_DD_INV, TOL, TOL),
                    ("tolerance", "tolerance"))
    assert str(excinfo.value) == f"{GS} got multiple values for argument 'tolerance'"


def test_keyword_name_that_is_not_a_str():
    with pytest.raises(TypeError) as excinfo:
        _vectorcall(velmora.ground_state, (V_G, C_GD, C_DD_INV, TOL), (3,))
    assert type(excinfo.value) is TypeError
    assert "keywords must be strings" in str(excinfo.value)


def test_keyword_tuple_through_the_c_api_binds_like_python_keywords():
    expected = velmora.ground_state(V_G, C_GD, C_DD_INV, TOL)
    got = _vectorcall(velmora.ground_state, (V_G, TOL, C_DD_INV, C_GD),
                      ("tolerance", "c_dd_inv", "c_gd"))
    np.testing.assert_array_equal(got, expected)


class _StrSubclass(str):
    pass


def test_keyword_name_of_a_str_subclass_is_accepted():
    expected = velmora.ground_state(V_G, C_GD, C_DD_INV, TOL)
    got = velmora.ground_state(**{_StrSubclass("v_g"): V_G, "c_gd": C_GD,
                                  "c_dd_inv": C_DD_INV, "tolerance": TOL})
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "function, values",
    [
        pytest.param(velmora.ground_state,
                     {"v_g": V_G, "c_gd": C_GD, "c_dd_inv": C_DD_INV, "tolerance": TOL},
                     id="ground_state"),
        pytest.param(velmora.ground_state_isolated,
                     {"v_g": V_G, "n_charge": 2.0, "c_gd": C_GD, "cdd": CDD,
                      "c_dd_inv": C_DD_INV, "tolerance": TOL},
                     id="ground_state_isolated"),
    ],
)
def test_any_mix_of_positional_and_keyword_arguments_binds_the_same(function, values):
    names = list(values)
    expected = function(*values.values())
    for n_positional in range(len(names) + 1):
        positional = [values[name] for name in names[:n_positional]]
        rest = names[n_positional:]
        for order in itertools.permutations(rest):
            got = function(*positional, **{name: values[name] for name in order})
            np.testing.assert_array_equal(got, expected)


def _c_float_conversion_error(value):
    """The TypeError that CPython's own float conversion gives for `value`."""
    as_double = ctypes.pythonapi.PyFloat_AsDouble
    as_double.restype = ctypes.c_double
    as_double.argtypes = [ctypes.py_object]
    with pytest.raises(TypeError) as excinfo:
        as_double(value)
    return str(excinfo.value)


class _FloatReturnsStr:
    def __float__(self):
        return "not a float"


NOT_REAL_NUMBERS = [
    pytest.param("0.1", id="str"),
    pytest.param(None, id="None"),
    pytest.param([0.1], id="list"),
    pytest.param(1j, id="complex"),
    pytest.param(b"0.1", id="bytes"),
    pytest.param(_FloatReturnsStr(), id="__float__-returns-str"),
]


@pytest.mark.parametrize("value", NOT_REAL_NUMBERS)
@pytest.mark.parametrize(
    "function, parameter",
    [
        pytest.param(velmora.ground_state, "tolerance", id="ground_state-tolerance"),
        pytest.param(velmora.ground_state_isolated, "tolerance",
                     id="ground_state_isolated-tolerance"),
        pytest.param(velmora.ground_state_isolated, "n_charge",
                     id="ground_state_isolated-n_charge"),
    ],
)
def test_float_conversion_error_is_labelled(function, parameter, value):
    values = {"v_g": V_G, "n_charge": 1.0, "c_gd": C_GD, "cdd": CDD,
              "c_dd_inv": C_DD_INV, "tolerance": TOL}
    values[parameter] = value
    if function is velmora.ground_state:
        del values["n_charge"], values["cdd"]
    with pytest.raises(TypeError) as excinfo:
        function(**values)
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == f"argument '{parameter}': {_c_float_conversion_error(value)}"
    assert excinfo.value.__cause__ is None


def test_str_tolerance_message_literally():
    with pytest.raises(TypeError) as excinfo:
        velmora.ground_state(V_G, C_GD, C_DD_INV, "0.1")
    assert str(excinfo.value) == "argument 'tolerance': must be real number, not str"


def test_conversion_stops_at_the_first_failing_parameter():
    # n_charge comes before c_gd; c_gd is wrong as well.
    with pytest.raises(TypeError) as excinfo:
        velmora.ground_state_isolated(V_G, "two", [[1.0]], CDD, C_DD_INV, TOL)
    assert str(excinfo.value) == "argument 'n_charge': must be real number, not str"


class _Raises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class _TypeErrorSubclass(TypeError):
    pass


def _with_cause(error, cause):
    error.__cause__ = cause
    return error


@pytest.mark.parametrize(
    "error",
    [
        pytest.param(ValueError("bad value"), id="ValueError"),
        pytest.param(OverflowError("too big"), id="OverflowError"),
        pytest.param(_TypeErrorSubclass("subclass of TypeError"), id="TypeError-subclass"),
        pytest.param(ZeroDivisionError("zero"), id="ZeroDivisionError"),
    ],
)
def test_conversion_errors_other_than_exactly_type_error_pass_unchanged(error):
    with pytest.raises(type(error)) as excinfo:
        velmora.ground_state(V_G, C_GD, C_DD_INV, _Raises(error))
    assert excinfo.value is error
    assert "argument" not in str(excinfo.value)


def test_huge_int_gives_cpythons_overflow_error_unlabelled():
    with pytest.raises(OverflowError) as expected:
        float(10**400)
    with pytest.raises(OverflowError) as excinfo:
        velmora.ground_state(V_G, C_GD, C_DD_INV, 10**400)
    assert str(excinfo.value) == str(expected.value)


@pytest.mark.parametrize(
    "cause",
    [pytest.param(None, id="no-cause"), pytest.param(KeyError("inner"), id="with-cause")],
)
def test_relabelled_type_error_keeps_the_originals_cause_not_the_original(cause):
    original = _with_cause(TypeError("cannot be a float"), cause)
    with pytest.raises(TypeError) as excinfo:
        velmora.ground_state(V_G, C_GD, C_DD_INV, _Raises(original))
    labelled = excinfo.value
    assert labelled is not original
    assert type(labelled) is TypeError
    assert labelled.args == ("argument 'tolerance': cannot be a float",)
    assert labelled.__cause__ is cause


class _FloatSubclass(float):
    pass


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class _FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


# Values that CPython can turn into a float; the call must behave as with
# float(value). The -1.0 cases pass through the "-1.0 without a pending error"
# rule of the C API.
ACCEPTED_FLOATS = [
    pytest.param(1, id="int"),
    pytest.param(True, id="bool"),
    pytest.param(np.float32(0.1), id="numpy-float32"),
    pytest.param(np.int64(0), id="numpy-int64"),
    pytest.param(fractions.Fraction(1, 3), id="Fraction"),
    pytest.param(_Index(0), id="__index__"),
    pytest.param(_FloatSubclass(0.3), id="float-subclass"),
    pytest.param(_FloatSubclass(-1.0), id="float-subclass-minus-one"),
    pytest.param(_FloatLike(-1.0), id="__float__-minus-one"),
    pytest.param(-1, id="int-minus-one"),
    pytest.param(float("nan"), id="nan"),
    pytest.param(float("inf"), id="inf"),
]


@pytest.mark.parametrize("value", ACCEPTED_FLOATS)
def test_tolerance_accepts_what_cpython_turns_into_a_float(value):
    v_g = np.array([[0.45, 2.5, 1.0], [3.55, 0.2, 0.6]])
    expected = velmora.ground_state(v_g, np.eye(3), np.eye(3) + 0.5, float(value))
    got = velmora.ground_state(v_g, np.eye(3), np.eye(3) + 0.5, value)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("value", ACCEPTED_FLOATS)
def test_n_charge_accepts_what_cpython_turns_into_a_float(value):
    v_g = np.array([[0.45, 2.5], [3.55, 0.2]])
    cdd = np.array([[2.0, -1.0], [-1.0, 2.0]])
    expected = velmora.ground_state_isolated(v_g, float(value), np.eye(2), cdd, cdd, 0.2)
    got = velmora.ground_state_isolated(v_g, value, np.eye(2), cdd, cdd, 0.2)
    np.testing.assert_array_equal(got, expected)
