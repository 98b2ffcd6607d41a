"""What `import velmora` gives: the module object, its functions, and the rule
that the module is initialised once per process."""

import inspect
import types

import pytest

import velmora

SIGNATURES = [
    pytest.param("ground_state", ("v_g", "c_gd", "c_dd_inv", "tolerance"), id="ground_state"),
    pytest.param(
        "ground_state_isolated",
        ("v_g", "n_charge", "c_gd", "cdd", "c_dd_inv", "tolerance"),
        id="ground_state_isolated",
    ),
]


def test_all_lists_the_two_functions_in_table_order():
    assert velmora.__all__ == ["ground_state", "ground_state_isolated"]
    assert type(velmora.__all__) is list


def test_module_docstring_is_empty_string():
    assert velmora.__doc__ == ""


def test_internal_failure_type_is_not_a_module_attribute():
    public = {name for name in dir(velmora) if not name.startswith("__")}
    assert public == {"ground_state", "ground_state_isolated"}


@pytest.mark.parametrize("name, parameters", SIGNATURES)
def test_function_object(name, parameters):
    function = getattr(velmora, name)
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == "velmora"
    assert function.__self__ is velmora
    assert function.__doc__ is None
    assert function.__text_signature__ == "(" + ", ".join(parameters) + ")"


@pytest.mark.parametrize("name, parameters", SIGNATURES)
def test_inspect_signature(name, parameters):
    signature = inspect.signature(getattr(velmora, name))
    assert tuple(signature.parameters) == parameters
    for parameter in signature.parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty


def test_import_needs_no_numpy(python_runner):
    # NumPy is imported by the first call that handles an array, not at import.
    python_runner(
        """
        import sys
        import velmora
        assert "numpy" not in sys.modules, sorted(m for m in sys.modules if "numpy" in m)
        assert velmora.__all__ == ["ground_state", "ground_state_isolated"]
        """
    )


def test_second_initialisation_refused_and_first_module_keeps_working(python_runner):
    python_runner(
        """
        import importlib.util
        import numpy as np
        import velmora

        found = importlib.util.spec_from_file_location("velmora", velmora.__file__)
        try:
            importlib.util.module_from_spec(found)
        except ImportError as error:
            assert "once" in str(error), str(error)
        else:
            raise AssertionError("second initialisation was accepted")

        eye = np.eye(2)
        result = velmora.ground_state(np.array([[0.2, 1.7]]), eye, eye, 0.0)
        assert result.tolist() == [[0.0, 2.0]], result
        assert velmora.ground_state_isolated.__self__ is velmora
        """
    )
