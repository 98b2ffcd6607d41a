"""The worker pool as a caller sees it: its size, when it starts, which row's
failure is reported, and a forked child that computes."""

import os
import selectors

import numpy as np
import pytest

import velmora

# Counts the threads of a fresh interpreter before and after its first call,
# so the pool's own threads are what the difference shows.
COUNT_POOL_THREADS = """
    import os
    import numpy as np
    import velmora

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    {prepare}
    velmora.ground_state(np.zeros((4, 1)), np.ones((1, 1)), np.eye(1), 0.0)
    print(threads() - before)
"""


def pool_threads(python_runner, env=None, prepare=""):
    process = python_runner(COUNT_POOL_THREADS.format(prepare=prepare), env=env)
    return int(process.stdout.split()[-1])


def processors():
    return len(os.sched_getaffinity(0))


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({"VELMORA_NUM_THREADS": "3"}, 3),
        ({"VELMORA_NUM_THREADS": "3", "OMP_NUM_THREADS": "5"}, 3),
        ({"VELMORA_NUM_THREADS": "many", "OMP_NUM_THREADS": "2"}, 2),
        ({"OMP_NUM_THREADS": "2"}, 2),
        ({"VELMORA_NUM_THREADS": "0", "OMP_NUM_THREADS": "2"}, "processors"),
        ({"VELMORA_NUM_THREADS": "many", "OMP_NUM_THREADS": "lots"}, "processors"),
        ({"VELMORA_NUM_THREADS": "1000"}, 255),
    ],
)
def test_pool_size_from_settings(python_runner, settings, expected):
    env = {"VELMORA_NUM_THREADS": "", "OMP_NUM_THREADS": ""}
    env.update(settings)
    if expected == "processors":
        expected = min(processors(), 255)
    assert pool_threads(python_runner, env=env) == expected


def test_pool_follows_the_affinity_mask(python_runner):
    if processors() < 2:
        pytest.skip("needs two processors")
    allowed = sorted(os.sched_getaffinity(0))[:2]
    count = pool_threads(
        python_runner,
        env={"VELMORA_NUM_THREADS": "", "OMP_NUM_THREADS": ""},
        prepare=f"os.sched_setaffinity(0, {allowed!r})",
    )
    assert count == 2


def test_import_starts_no_thread_and_an_empty_call_starts_the_pool(python_runner):
    process = python_runner(
        """
        import os
        import numpy as np  # NumPy may start threads of its own (BLAS)
        before = len(os.listdir("/proc/self/task"))
        import velmora
        after_import = len(os.listdir("/proc/self/task"))
        velmora.ground_state(np.zeros((0, 2)), np.ones((3, 2)), np.eye(3), 0.5)
        print(after_import - before, len(os.listdir("/proc/self/task")) - after_import)
        """,
        env={"VELMORA_NUM_THREADS": "4"},
    )
    import_threads, call_threads = map(int, process.stdout.split())
    assert (import_threads, call_threads) == (0, 4)


def isolated_failure(first_row_voltage, n_points=5000):
    """One dot with a two-column cdd fails at every row: rows with an
    ambiguous dot at c_dd_inv, the others when the widened occupation meets
    the one-entry result row. The message shows whose failure was reported."""
    v_g = np.full((n_points, 1), 0.6)  # occupation 0.8: not ambiguous
    v_g[0, 0] = first_row_voltage      # 0.0 gives 0.5: ambiguous
    cdd = np.array([[1.0, 1.0]])
    with pytest.raises(ValueError) as excinfo:
        velmora.ground_state_isolated(v_g, 1.0, np.ones((1, 1)), cdd, np.eye(1), 0.1)
    return str(excinfo.value)


@pytest.mark.parametrize(
    "first_row, message",
    [
        (0.0, "inputs 1 x 1 and 2 x 1 are not compatible for matrix multiplication"),
        (0.6, "could not broadcast array from shape [2] to [1]"),
    ],
)
def test_lowest_indexed_failing_row_is_reported(first_row, message):
    for _ in range(10):
        assert isolated_failure(first_row) == message


def test_forked_child_computes_with_a_pool_of_its_own():
    rng = np.random.default_rng(7)
    v_g = rng.uniform(0, 3, size=(20000, 3))
    c_gd = rng.uniform(0, 1, size=(3, 3))
    c_dd_inv = np.eye(3) + 0.1
    expected = velmora.ground_state(v_g, c_gd, c_dd_inv, 0.3)  # parent's pool runs

    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(read_end)
            got = velmora.ground_state(v_g, c_gd, c_dd_inv, 0.3)
            os.write(write_end, b"ok" if np.array_equal(got, expected) else b"differs")
        finally:
            os._exit(0)
    os.close(write_end)
    selector = selectors.DefaultSelector()
    selector.register(read_end, selectors.EVENT_READ)
    ready = selector.select(timeout=60)
    if not ready:
        os.kill(child, 9)
        os.waitpid(child, 0)
        pytest.fail("the forked child hung")
    answer = os.read(read_end, 16)
    os.waitpid(child, 0)
    os.close(read_end)
    assert answer == b"ok"
