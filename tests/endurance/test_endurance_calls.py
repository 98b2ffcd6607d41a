"""Thousands of calls that succeed, fail with TypeError or fail inside the
module, in one process: results stay the same, no reference, buffer or
borrow is left behind."""

import gc
import sys

import pytest

from endurance_support import (
    CALL_MIX,
    LARGE_RESULT,
    MixRunner,
    make_problem,
    resident_bytes,
    sanitizer_runtimes,
)

# (dots, gates): one dot; the block kernels for up to four dots; beyond them.
SHAPES = [
    pytest.param(1, 1, id="1-dot"),
    pytest.param(3, 3, id="3-dots"),
    pytest.param(4, 2, id="4-dots-2-gates"),
    pytest.param(6, 5, id="6-dots-5-gates"),
]


@pytest.mark.parametrize("n_dots, n_gates", SHAPES)
def test_mixed_calls_keep_results_and_leave_no_reference_or_borrow(
    n_dots, n_gates, registry, internal_failure_type
):
    problem = make_problem(seed=n_dots * 10 + n_gates, n_dots=n_dots, n_gates=n_gates)
    runner = MixRunner(problem, registry, internal_failure_type, seed=n_dots)
    runner.run(rounds=3)
    # Arguments are borrowed references: a call that forgot to release one
    # of them, on any path, shows up as a count that grew.
    watched = [*problem.arrays(), problem.tolerance, problem.n_charge, internal_failure_type]
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    runner.run(rounds=100)
    gc.collect()
    after = [sys.getrefcount(obj) for obj in watched]
    assert after == before
    # Nothing is still borrowed: another module can take each array for
    # writing, which any remaining entry of the same memory would refuse.
    registry.assert_not_borrowed(*problem.arrays())


def test_resident_size_stays_flat(registry, internal_failure_type):
    runtimes = sanitizer_runtimes()
    if "asan" in runtimes:
        pytest.skip("the address checker keeps freed blocks resident in its quarantine; "
                    "its leak checker covers this run instead")
    if "tsan" in runtimes:
        pytest.skip("the thread checker makes each fresh mapping of a large result cost "
                    "a third of a second; the mix's races are covered without them")
    problem = make_problem(seed=5, n_points=1024, n_dots=4, n_gates=3)
    runner = MixRunner(problem, registry, internal_failure_type, seed=5,
                       kinds=[*CALL_MIX, LARGE_RESULT])
    runner.run(rounds=20)
    gc.collect()
    start = resident_bytes()
    runner.run(rounds=200)
    gc.collect()
    grown = resident_bytes() - start
    # A leaked result of the mix would add 32 KiB (or 2 MiB for the large
    # one) per round: 200 rounds would be far beyond this allowance.
    assert grown < 4 * 2**20, f"resident size grew by {grown} bytes over {runner.calls} calls"
