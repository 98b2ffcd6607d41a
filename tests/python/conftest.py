"""Fixtures of the Python tests of the velmora module."""

import pytest

import velmora
from boundary_support import (
    OtherModule,
    assert_ran,
    caught_internal_failure_type,
    run_python,
    small_inputs,
)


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
def other_module():
    # The registry exists once some module has needed it; make sure it does.
    v_g, c_gd, c_dd_inv = small_inputs()
    velmora.ground_state(v_g, c_gd, c_dd_inv, 0.0)
    return OtherModule()


@pytest.fixture(scope="session")
def internal_failure_type(other_module):
    """The module's internal-failure exception class (no module attribute)."""
    return caught_internal_failure_type(other_module)
