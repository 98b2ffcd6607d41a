"""A call holds the GIL from its start to its return: while the workers solve,
the calling thread only waits for them and runs the signal handlers, and no
other Python thread of the process runs."""

import sys
import threading
import time

import numpy as np

import velmora

TOLERANCE = 0.45


def _problem(n_points):
    # Many dots near their half-integers: every point costs a search.
    n_dots = 12
    rng = np.random.default_rng(5)
    coupling = rng.uniform(0.0, 0.2, size=(n_dots, n_dots))
    c_dd_inv = np.eye(n_dots) + (coupling + coupling.T) / 2
    v_g = 0.5 + rng.uniform(-0.05, 0.05, size=(n_points, n_dots))
    return v_g, np.eye(n_dots), c_dd_inv


def _timed(args):
    start = time.perf_counter()
    velmora.ground_state(*args, TOLERANCE)
    return start, time.perf_counter()


def _arguments_of_a_long_call(seconds=0.4):
    n = 256
    while True:
        args = _problem(n)
        start, end = _timed(args)
        if end - start >= seconds or n >= 2**22:
            return args
        n = int(n * min(16.0, max(2.0, 1.5 * seconds / max(end - start, 1e-4))))


def test_other_python_threads_wait_while_a_call_runs():
    args = _arguments_of_a_long_call()
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)  # a thread that may run gets the GIL at once
    thread = threading.Thread(target=tick)
    try:
        thread.start()
        while not ticks:
            time.sleep(0.001)
        start, end = _timed(args)
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert end - start > 0.2
    # The other thread may take the GIL between reading the clock and the
    # call proper; inside the call, never.
    margin = 0.05
    during = [t for t in ticks if start + margin < t < end - margin]
    assert not during, f"another thread ran {len(during)} times during a {end - start:.2f} s call"
    assert ticks[0] < start
