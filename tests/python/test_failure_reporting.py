"""How failures reach Python: the internal-failure exception, its diagnostics,
its return trip through Python code, and NumPy that cannot be reached."""

import concurrent.futures
import multiprocessing
import pickle
import sys

import numpy as np
import pytest

import velmora

EYE2 = np.eye(2)

# (function, arguments, message, note) for inputs whose shapes do not fit
# together; they reach the solver and fail there, as ordinary ValueErrors.
SHAPE_FAILURES = [
    pytest.param(
        velmora.ground_state, (np.zeros((3, 2)), np.zeros((2, 3)), EYE2, 0.0),
        "inputs 2 x 3 and 2 x 1 are not compatible for matrix multiplication",
        "c_gd has 3 columns but v_g has 2; c_gd needs one column per gate\n"
        "the arrays passed: v_g is 3 x 2, c_gd is 2 x 3, c_dd_inv is 2 x 2",
        id="c_gd-columns"),
    pytest.param(
        velmora.ground_state, (np.full((3, 2), 0.5), EYE2, np.eye(3), 0.1),
        "inputs 3 x 3 and 2 x 1 are not compatible for matrix multiplication",
        "c_dd_inv has 3 columns but c_gd has 2 rows; c_dd_inv needs one row and one column "
        "per dot\nthe arrays passed: v_g is 3 x 2, c_gd is 2 x 2, c_dd_inv is 3 x 3",
        id="c_dd_inv-columns"),
    pytest.param(
        velmora.ground_state, (np.full((3, 2), 0.5), EYE2, np.ones((3, 2)), 0.1),
        "assertion failed: self.len() == rhs.len()",
        "c_dd_inv has 3 rows but c_gd has 2 rows; c_dd_inv needs one row and one column "
        "per dot\nthe arrays passed: v_g is 3 x 2, c_gd is 2 x 2, c_dd_inv is 3 x 2",
        id="c_dd_inv-rows"),
    pytest.param(
        velmora.ground_state_isolated,
        (np.zeros((3, 2)), 1.0, np.zeros((2, 3)), EYE2, EYE2, 0.0),
        "inputs 2 x 3 and 2 x 1 are not compatible for matrix multiplication",
        "c_gd has 3 columns but v_g has 2; c_gd needs one column per gate\n"
        "the arrays passed: v_g is 3 x 2, c_gd is 2 x 3, cdd is 2 x 2, c_dd_inv is 2 x 2",
        id="isolated-c_gd-columns"),
    pytest.param(
        velmora.ground_state_isolated,
        (np.full((3, 2), 0.25), 1.0, EYE2, EYE2, np.ones((3, 2)), 0.1),
        "assertion failed: self.len() == rhs.len()",
        "c_dd_inv has 3 rows but c_gd has 2 rows; c_dd_inv needs one row and one column "
        "per dot\nthe arrays passed: v_g is 3 x 2, c_gd is 2 x 2, cdd is 2 x 2, "
        "c_dd_inv is 3 x 2",
        id="isolated-c_dd_inv-rows"),
    pytest.param(
        velmora.ground_state_isolated,
        (np.zeros((3, 1)), 1.0, np.eye(3)[:, :1], np.ones((2, 2)), np.eye(3), 0.0),
        "incompatible shapes: [3] and [2] cannot be broadcast together",
        "cdd has 2 columns but c_gd has 3 rows; cdd needs one row and one column per dot\n"
        "the arrays passed: v_g is 3 x 1, c_gd is 3 x 1, cdd is 2 x 2, c_dd_inv is 3 x 3",
        id="isolated-cdd-incompatible"),
    pytest.param(
        velmora.ground_state_isolated,
        (np.full((3, 1), 0.6), 1.0, np.ones((1, 1)), np.ones((1, 2)), np.eye(1), 0.1),
        "could not broadcast array from shape [2] to [1]",
        "cdd has 2 columns but c_gd has 1 row; cdd needs one row and one column per dot\n"
        "the arrays passed: v_g is 3 x 1, c_gd is 1 x 1, cdd is 1 x 2, c_dd_inv is 1 x 1",
        id="isolated-cdd-broadcast"),
]


@pytest.mark.parametrize("function, args, message, note", SHAPE_FAILURES)
def test_shape_failures_are_value_errors_with_a_note(function, args, message, note, capfd):
    with pytest.raises(ValueError) as excinfo:
        function(*args)
    error = excinfo.value
    assert type(error) is ValueError
    assert error.args == (message,)
    if sys.version_info >= (3, 11):
        assert error.__notes__ == [note]
    # An input error writes nothing to standard error.
    assert capfd.readouterr().err == ""
    # It survives pickling, as a worker process of a pool sends it back.
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is ValueError and copy.args == (message,)
    assert getattr(copy, "__notes__", None) == getattr(error, "__notes__", None)
    # The interpreter and the module stay usable, with the same arrays.
    fitting = list(args)
    gates = args[0].shape[1]
    if function is velmora.ground_state:
        fitting[1:3] = [np.eye(gates)] * 2
    else:
        fitting[2:5] = [np.eye(gates)] * 3
    assert function(*fitting).shape == (args[0].shape[0], gates)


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
    # The table is NumPy's own, found where NumPy's headers look for it.
    python_runner(
        """
import importlib
import numpy as np
import velmora

try:  # in the order NumPy's headers try them
    core = importlib.import_module("numpy._core._multiarray_umath")
except ModuleNotFoundError:
    core = importlib.import_module("numpy.core._multiarray_umath")
capsule = core._ARRAY_API
core._ARRAY_API = 42
try:
    velmora.ground_state(np.eye(1), np.eye(1), np.eye(1), 0.0)
except Exception as error:
    raise AssertionError(f"ordinary exception {error!r}") from error
except BaseException as error:
    assert error.args == (
        "Failed to access NumPy array API capsule: "
        "RuntimeError: _ARRAY_API is not PyCapsule object",
    ), error.args
else:
    raise AssertionError("a non-capsule API table was accepted")

core._ARRAY_API = capsule
assert velmora.ground_state(np.eye(1), np.eye(1), np.eye(1), 0.0).tolist() == [[1.0]]
"""
    )


def _solve_with_too_many_columns(_):
    return velmora.ground_state(np.zeros((3, 2)), np.zeros((2, 3)), EYE2, 0.0)


def _in_multiprocessing_pool(context):
    with context.Pool(2) as pool:
        try:
            return pool.map_async(_solve_with_too_many_columns, range(4)).get(timeout=60)
        finally:
            pool.terminate()


def _in_process_pool_executor(context):
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:
        return executor.submit(_solve_with_too_many_columns, 0).result(timeout=60)


@pytest.mark.parametrize("run", [_in_multiprocessing_pool, _in_process_pool_executor])
def test_shape_mistake_in_a_worker_process_arrives_as_its_value_error(run):
    # The worker raises an ordinary, picklable error: the pool hands it back
    # instead of losing its worker (and waiting for it for ever).
    with pytest.raises(ValueError) as excinfo:
        run(multiprocessing.get_context("fork"))
    assert excinfo.value.args == (
        "inputs 2 x 3 and 2 x 1 are not compatible for matrix multiplication",)
