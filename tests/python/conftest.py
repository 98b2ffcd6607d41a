"""Fixtures of the Python tests of the velmora module."""

import numpy as np
import pytest

import velmora
from boundary_support import OtherModule, assert_ran, run_python, small_inputs


@pytest.fixture
def python_runner():
    """run(code) -> CompletedProcess of a fresh interpreter, failing the test on
    a non-zero exit."""

    def run(code, **kwargs):
        process = run_python(code, **kwargs)
        assert_ran(process)
        return process

    return run


@pytest.fixture(scope="session")
def internal_failure_type():
    """The module's internal-failure exception class, obtained the only way a
    caller can: by catching it."""
    v_g = np.zeros((1, 2))
    c_gd = np.zeros((1, 3))
    try:
        velmora.ground_state(v_g, c_gd, np.eye(1), 0.0)
    except BaseException as error:  # noqa: BLE001 - that is what is being fetched
        if isinstance(error, Exception):
            pytest.fail(f"shape mismatch raised an ordinary exception: {error!r}")
        return type(error)
    pytest.fail("shape mismatch between v_g and c_gd did not fail")


@pytest.fixture(scope="session")
def other_module():
    # The registry exists once some module has needed it; make sure it does.
    v_g, c_gd, c_dd_inv = small_inputs()
    velmora.ground_state(v_g, c_gd, c_dd_inv, 0.0)
    return OtherModule()
