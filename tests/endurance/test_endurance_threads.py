"""Many Python threads calling at once: every call gives what the same call
gives alone, and the shared borrow registry ends empty."""

import sys
import threading

import pytest

from endurance_support import (
    CALL_MIX,
    assert_same_outcome,
    make_problem,
    outcome,
    outcomes_of,
)

THREAD_TIMEOUT = 180

# Kinds that another thread must not see mid-call on arrays it uses too: an
# exclusive borrow held elsewhere rightly refuses every overlapping call.
PRIVATE_KINDS = {"refused-borrow"}


@pytest.fixture
def frequent_switches():
    # Hand the GIL over as often as the interpreter allows, so that calls of
    # different threads interleave at every opportunity between calls.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("n_threads, calls_per_thread", [(8, 200), (16, 60)])
def test_threads_calling_at_once_match_a_serial_run(
    n_threads, calls_per_thread, registry, internal_failure_type, frequent_switches
):
    shared = make_problem(seed=31, n_points=400)
    own = [make_problem(seed=40 + t, n_points=100 + 50 * (t % 4), n_dots=1 + t % 5)
           for t in range(n_threads)]
    # The serial run, before any thread starts.
    expected_shared = outcomes_of(shared, registry, internal_failure_type)
    expected_own = [outcomes_of(p, registry, internal_failure_type) for p in own]

    start = threading.Barrier(n_threads)
    failures = []

    def work(t):
        try:
            start.wait(timeout=THREAD_TIMEOUT)
            for j in range(calls_per_thread):
                kind, _, _, call = CALL_MIX[(t + j) % len(CALL_MIX)]
                if j % 2 and kind not in PRIVATE_KINDS:
                    problem, expected = shared, expected_shared
                else:
                    problem, expected = own[t], expected_own[t]
                got = outcome(lambda: call(problem, registry), internal_failure_type)
                assert_same_outcome(got, expected[kind], f"thread {t}, call {j}, {kind}")
        except BaseException as error:  # noqa: BLE001 - reported by the test
            failures.append((t, error))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(n_threads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=THREAD_TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "a calling thread hung"
    assert not failures, failures[:3]
    registry.assert_not_borrowed(*shared.arrays())
    for problem in own:
        registry.assert_not_borrowed(*problem.arrays())
