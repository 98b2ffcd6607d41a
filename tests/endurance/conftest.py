"""Fixtures of the endurance tests: long runs of calls, forked processes and
many Python threads against one velmora module."""

import faulthandler
import os
import sys
from pathlib import Path

import pytest

# The helpers that play another extension module on the shared borrow
# registry live with the boundary tests; this directory runs on its own too.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import velmora  # noqa: E402
from boundary_support import OtherModule, caught_internal_failure_type, small_inputs  # noqa: E402

# A hang must fail the run, not stall it: a call that never returns keeps the
# GIL, so no Python-level timeout could fire; faulthandler's watchdog thread
# dumps every thread's stack and ends the process instead.
HANG_LIMIT_SECONDS = 240


@pytest.fixture(scope="session")
def terminal_stderr(pytestconfig):
    """The process's standard error as it was before pytest captured it.
    While a test runs, descriptor 2 leads into pytest's capture file, which
    is lost when the watchdog ends the process."""
    capture = pytestconfig.pluginmanager.getplugin("capturemanager")
    if capture is None:
        descriptor = os.dup(2)
    else:
        with capture.global_and_fixture_disabled():
            descriptor = os.dup(2)
    with os.fdopen(descriptor, "w") as stream:
        yield stream


@pytest.fixture(autouse=True)
def hang_guard(terminal_stderr):
    faulthandler.dump_traceback_later(HANG_LIMIT_SECONDS, exit=True, file=terminal_stderr)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def registry():
    """Another module's handle on the shared borrow registry; the registry
    exists once velmora has borrowed an array."""
    velmora.ground_state(*small_inputs(), 0.0)
    return OtherModule()


@pytest.fixture(scope="session")
def internal_failure_type(registry):
    """The internal-failure class, caught from a borrow refused because
    another module holds the array for writing: it is no module attribute."""
    return caught_internal_failure_type(registry)


@pytest.fixture
def pool_started():
    """Makes sure this process's worker pool is running, its threads settled
    in waiting for work, before a test forks."""
    v_g, c_gd, c_dd_inv = small_inputs(n_points=64)
    velmora.ground_state(v_g, c_gd, c_dd_inv, 0.3)
    # The pool returns from its first start only once every thread waits for
    # work: a thread still starting could sit inside the allocator, and a
    # child forked then would inherit the allocator's lock held (the address
    # checker's allocator takes no locks around fork).
