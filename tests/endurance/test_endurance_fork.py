"""Processes forked after this process's worker pool started: a child has
none of the parent's pool threads and must compute with a pool of its own,
exactly as the parent does, and the parent's pool must keep working."""

import multiprocessing
import threading

import numpy as np
import pytest

import velmora
from endurance_support import (
    assert_same_outcomes,
    make_problem,
    outcomes_of,
    run_in_fork,
)

CHILD_TIMEOUT = 120


@pytest.mark.parametrize("generations", [1, 2, 3], ids=["child", "grandchild", "great-grandchild"])
def test_forked_descendants_compute_like_the_parent(
    generations, pool_started, registry, internal_failure_type
):
    problem = make_problem(seed=11, n_points=2000)
    expected = outcomes_of(problem, registry, internal_failure_type)

    def compute_then_fork(left):
        # Each generation starts its own pool with its first call, then
        # forks the next one from a process whose pool is running.
        own = outcomes_of(problem, registry, internal_failure_type)
        if left == 1:
            return [own]
        return [own, *run_in_fork(lambda: compute_then_fork(left - 1), CHILD_TIMEOUT)]

    for repeat in range(3):
        answers = run_in_fork(lambda: compute_then_fork(generations), CHILD_TIMEOUT)
        assert len(answers) == generations
        for depth, got in enumerate(answers, start=1):
            assert_same_outcomes(got, expected, f"repeat {repeat}, generation {depth}: ")
        # The parent's pool is untouched by its children.
        assert_same_outcomes(outcomes_of(problem, registry, internal_failure_type), expected)
    registry.assert_not_borrowed(*problem.arrays())


def _solve_seed(seed):
    """Work of a pool process: results and failure messages for one seed."""
    problem = make_problem(seed=seed, n_points=500)
    open_result = velmora.ground_state(problem.v_g, problem.c_gd, problem.c_dd_inv,
                                       problem.tolerance)
    isolated_result = velmora.ground_state_isolated(
        problem.v_g, problem.n_charge, problem.c_gd, problem.cdd, problem.c_dd_inv,
        problem.tolerance)
    try:
        velmora.ground_state(problem.v_g, problem.c_gd_wide, problem.c_dd_inv,
                             problem.tolerance)
    except Exception as error:  # noqa: BLE001
        failure = f"ordinary exception {error!r}"
    except BaseException as error:  # noqa: BLE001 - the internal failure
        failure = str(error)
    else:
        failure = "no failure"
    return seed, open_result, isolated_result, failure


@pytest.mark.parametrize("tasks_per_process", [None, 2], ids=["long-lived", "replaced"])
def test_fork_pool_of_processes_matches_the_parent(tasks_per_process, pool_started):
    seeds = list(range(12))
    context = multiprocessing.get_context("fork")
    # With a limit of tasks per process, the replacements are forked by the
    # pool's handler thread, not by the thread that started the pool.
    with context.Pool(processes=3, maxtasksperchild=tasks_per_process) as pool:
        pending = pool.map_async(_solve_seed, seeds, chunksize=1)
        answers = pending.get(timeout=CHILD_TIMEOUT)
    # The parent computes the same after its pool of processes has come and gone.
    for got, expected in zip(answers, map(_solve_seed, seeds), strict=True):
        assert got[0] == expected[0]
        np.testing.assert_array_equal(got[1], expected[1])
        np.testing.assert_array_equal(got[2], expected[2])
        assert got[3] == expected[3]
        assert "not compatible" in got[3]


def test_fork_while_other_threads_are_calling(pool_started, registry, internal_failure_type):
    problem = make_problem(seed=21, n_points=1000)
    expected = outcomes_of(problem, registry, internal_failure_type)
    stop = threading.Event()
    errors = []

    def keep_calling(seed):
        # Inputs of its own: a borrow that another thread holds when the
        # process forks stays held in the child, which would be right but
        # would refuse the child's calls.
        own = make_problem(seed=seed, n_points=300)
        own_expected = outcomes_of(own, registry, internal_failure_type)
        try:
            while not stop.is_set():
                assert_same_outcomes(outcomes_of(own, registry, internal_failure_type),
                                     own_expected, f"thread {seed}: ")
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=keep_calling, args=(100 + i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    try:
        for repeat in range(5):
            got = run_in_fork(lambda: outcomes_of(problem, registry, internal_failure_type),
                              CHILD_TIMEOUT)
            assert_same_outcomes(got, expected, f"child {repeat}: ")
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=CHILD_TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "a calling thread hung"
    assert not errors, errors
    registry.assert_not_borrowed(*problem.arrays())

