"""How failures reach Python: the internal-failure exception, its diagnostics,
its return trip through Python code, and NumPy that cannot be reached."""

import numpy as np
import pytest

import velmora

EYE2 = np.eye(2)

# (function, arguments, text that the failure's message contains) for inputs
# whose shapes do not fit together; they reach the solver and fail there.
SHAPE_FAILURES = [
    pytest.param(velmora.ground_state, (np.zeros((3, 2)), np.zeros((2, 3)), EYE2, 0.0),
                 "not compatible for matrix multiplication", id="c_gd-columns"),
    pytest.param(velmora.ground_state, (np.full((3, 2), 0.5), EYE2, np.eye(3), 0.1),
                 "not compatible for matrix multiplication", id="c_dd_inv-columns"),
    pytest.param(velmora.ground_state, (np.full((3, 2), 0.5), EYE2, np.ones((3, 2)), 0.1),
                 "assertion failed: self.len() == rhs.len()", id="c_dd_inv-rows"),
    pytest.param(velmora.ground_state_isolated,
                 (np.zeros((3, 2)), 1.0, np.zeros((2, 3)), EYE2, EYE2, 0.0),
                 "not compatible for matrix multiplication", id="isolated-c_gd-columns"),
    pytest.param(velmora.ground_state_isolated,
                 (np.full((3, 2), 0.25), 1.0, EYE2, EYE2, np.ones((3, 2)), 0.1),
                 "assertion failed: self.len() == rhs.len()", id="isolated-c_dd_inv-rows"),
]


@pytest.mark.parametrize("function, args, fragment", SHAPE_FAILURES)
def test_shape_failures_raise_the_internal_failure_exception(
    function, args, fragment, internal_failure_type, capfd
):
    with pytest.raises(BaseException) as excinfo:
        try:
            function(*args)
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("an internal failure was caught by 'except Exception'")
    error = excinfo.value
    assert type(error) is internal_failure_type
    assert len(error.args) == 1 and isinstance(error.args[0], str)
    assert fragment in error.args[0]
    assert str(error) == error.args[0]
    # A diagnostic with the message was written where the failure arose.
    assert fragment in capfd.readouterr().err
    # The interpreter and the module stay usable, with the same arrays.
    fitting = list(args)
    if function is velmora.ground_state:
        fitting[1:3] = [np.eye(args[0].shape[1])] * 2
    else:
        fitting[2:5] = [np.eye(args[0].shape[1])] * 3
    assert function(*fitting).shape == (args[0].shape[0], args[0].shape[1])


def test_internal_failure_class(internal_failure_type):
    assert internal_failure_type.__bases__ == (BaseException,)
    assert not issubclass(internal_failure_type, Exception)
    assert internal_failure_type.__module__ == "velmora"
    assert internal_failure_type.__doc__
    assert not hasattr(velmora, internal_failure_type.__name__)


def test_points_without_ambiguous_dots_never_read_c_dd_inv():
    # c_dd_inv of any shape passes when no dot is near a half-integer.
    v_g = np.array([[0.1, 1.9], [2.2, 0.0]])
    result = velmora.ground_state(v_g, EYE2, np.ones((5, 1)), 0.1)
    np.testing.assert_array_equal(result, np.floor(v_g + 0.5))


class _RaisesFromFloat:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class _UnprintableMessage:
    def __str__(self):
        raise RuntimeError("no str")


@pytest.mark.parametrize("parameter", ["tolerance", "n_charge"])
def test_internal_failure_raised_by_python_code_stays_an_internal_failure(
    parameter, internal_failure_type, capfd
):
    raised = internal_failure_type("raised in __float__")
    arguments = {"v_g": np.zeros((1, 2)), "n_charge": 1.0, "c_gd": EYE2, "cdd": EYE2,
                 "c_dd_inv": EYE2, "tolerance": 0.0}
    arguments[parameter] = _RaisesFromFloat(raised)
    with pytest.raises(internal_failure_type) as excinfo:
        velmora.ground_state_isolated(**arguments)
    # Not relabelled as an argument error: it carries the same message.
    assert excinfo.value.args == ("raised in __float__",)
    err = capfd.readouterr().err
    assert "Traceback" in err
    assert "__float__" in err
    assert "raised in __float__" in err


def test_internal_failure_raised_by_python_code_without_a_readable_message(
    internal_failure_type, capfd
):
    raised = internal_failure_type(_UnprintableMessage())
    with pytest.raises(internal_failure_type) as excinfo:
        velmora.ground_state(np.zeros((1, 2)), EYE2, EYE2, _RaisesFromFloat(raised))
    assert len(excinfo.value.args) == 1
    assert isinstance(excinfo.value.args[0], str) and excinfo.value.args[0]
    capfd.readouterr()


_BLOCK_NUMPY = """
import importlib.abc
import sys

class BlockNumpy(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

blocker = BlockNumpy()
sys.meta_path.insert(0, blocker)
"""


def test_numpy_absent_then_present(python_runner):
    python_runner(
        _BLOCK_NUMPY
        + """
import velmora

def internal_failure_of(call):
    try:
        call()
    except Exception as error:
        raise AssertionError(f"ordinary exception {error!r}") from error
    except BaseException as error:
        return error
    raise AssertionError("call succeeded without NumPy")

# The array check needs NumPy's API first, so even a non-array argument ends
# in the internal failure, not in a TypeError.
for call in (
    lambda: velmora.ground_state([[0.0]], [[1.0]], [[1.0]], 0.0),
    lambda: velmora.ground_state_isolated([[0.0]], 1.0, [[1.0]], [[1.0]], [[1.0]], 0.0),
):
    error = internal_failure_of(call)
    assert len(error.args) == 1, error.args
    message = error.args[0]
    assert message.startswith("Failed to access NumPy array API capsule: "), message
    assert "ModuleNotFoundError" in message, message

# Binding happens before any conversion and needs no NumPy.
try:
    velmora.ground_state([[0.0]])
except TypeError as error:
    assert "missing 3 required positional arguments" in str(error)

# Nothing was cached: once NumPy can be imported the same call works.
sys.meta_path.remove(blocker)
import numpy as np
eye = np.eye(1)
assert velmora.ground_state(np.array([[0.7]]), eye, eye, 0.0).tolist() == [[1.0]]
"""
    )


def test_array_api_attribute_that_is_not_a_capsule(python_runner):
    python_runner(
        """
import importlib
import numpy as np
import velmora

core = importlib.import_module("numpy.core.multiarray")
capsule = core._ARRAY_API
core._ARRAY_API = 42
try:
    velmora.ground_state(np.eye(1), np.eye(1), np.eye(1), 0.0)
except Exception as error:
    raise AssertionError(f"ordinary exception {error!r}") from error
except BaseException as error:
    assert error.args == (
        "Failed to access NumPy array API capsule: "
        "TypeError: 'int' object cannot be converted to 'PyCapsule'",
    ), error.args
else:
    raise AssertionError("a non-capsule API table was accepted")

core._ARRAY_API = capsule
assert velmora.ground_state(np.eye(1), np.eye(1), np.eye(1), 0.0).tolist() == [[1.0]]
"""
    )
