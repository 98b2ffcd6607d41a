"""A long call stops on Ctrl-C: the calling thread runs the signal handlers
while the workers solve, and the call returns with their exception within a
fraction of a second, leaving the module ready for the next call."""

import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

# Runs in a child process: calibrates a call that would take about 20 s,
# starts it, and reports how it ended. Many dots near their half-integers
# make every point expensive, whatever the search does with them.
_CHILD = """
import sys
import time
import numpy as np
import velmora
sys.path.insert(0, {support!r})
from boundary_support import OtherModule

FUNCTION = {function!r}
# 24 dots: with fourteen the search solves the capped 2**23 rows in 3 s on
# 15 idle cores, too short a call to interrupt a second after its start; 24
# take the calibrated 20 s within about a million rows.
n_dots = 24
rng = np.random.default_rng(3)
coupling = rng.uniform(0.0, 0.2, size=(n_dots, n_dots))
c_dd_inv = np.eye(n_dots) + (coupling + coupling.T) / 2
c_gd = np.eye(n_dots)
cdd = np.linalg.inv(c_dd_inv)

def solve(v_g):
    if FUNCTION == "ground_state":
        return velmora.ground_state(v_g, c_gd, c_dd_inv, 0.45)
    return velmora.ground_state_isolated(v_g, n_dots / 2, c_gd, cdd, c_dd_inv, 0.45)

row = 0.5 + rng.uniform(-0.05, 0.05, size=(1, n_dots))

def points(n):
    # Every point the same, read through a zero row stride: no memory but
    # the result's.
    return np.broadcast_to(row, (n, n_dots))

solve(points(256))  # starts the pool
n = 1024
while True:
    start = time.monotonic()
    solve(points(n))
    took = time.monotonic() - start
    if took > 0.5 or n >= 2**22:
        break
    n *= 4
# Capped at 2**23 rows (a 1.6 GB result, of which the second before Ctrl-C
# touches a small part).
rows = min(int(n * 20.0 / took), 2**23)
v_g = points(rows)
print(f"ready {{rows * took / n:.1f}}", flush=True)
start = time.monotonic()
try:
    solve(v_g)
except KeyboardInterrupt:
    print(f"interrupted {{time.monotonic() - start:.3f}}", flush=True)
else:
    print("finished", flush=True)
    sys.exit(1)
# Nothing stays borrowed, and the pool solves the next call.
OtherModule().assert_not_borrowed(row, c_gd, c_dd_inv, cdd)  # v_g is a read-only view of row
assert solve(points(512)).shape == (512, n_dots)
print("usable", flush=True)
"""


@pytest.mark.parametrize("function", ["ground_state", "ground_state_isolated"])
def test_ctrl_c_stops_a_long_call_within_a_fraction_of_a_second(function):
    code = _CHILD.format(function=function, support=str(Path(__file__).parent))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = child.stdout.readline().split()
        assert ready and ready[0] == "ready", child.stderr.read()
        assert float(ready[1]) > 3.0, f"the call would take only {ready[1]} s"
        time.sleep(1.0)  # the call is running on the workers
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        answered = time.monotonic() - sent
        assert line and line[0] == "interrupted", (line, child.stderr.read())
        # Typically a tenth of a second; the bound leaves room for a loaded
        # machine, where the waiting thread may wait for a core.
        assert answered < 2.0, f"the call returned {answered:.2f} s after Ctrl-C"
        assert child.stdout.readline().strip() == "usable", child.stderr.read()
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


# A Ctrl-C handler that does not raise but changes an argument: it runs once
# the workers are out, and the call, about to start over, stops with the
# RuntimeError of a changed array.
_CHANGING_HANDLER = """
import os
import signal
import subprocess
import time
import numpy as np
import velmora

n_dots = 20
rng = np.random.default_rng(3)
coupling = rng.uniform(0.0, 0.2, size=(n_dots, n_dots))
c_dd_inv = np.eye(n_dots) + (coupling + coupling.T) / 2

def grid(n):
    return 0.5 + rng.uniform(-0.05, 0.05, size=(n, n_dots))

n = 1024
while True:
    v_g = grid(n)
    start = time.monotonic()
    velmora.ground_state(v_g, np.eye(n_dots), c_dd_inv, 0.45)
    took = time.monotonic() - start
    if took > 0.3 or n >= 2**20:
        break
    n *= 4
# Up to 2**21 rows (335 MB): the search takes 2**18 of these points in under
# 2 s on 15 idle cores, too short to be sure the Ctrl-C comes during the call.
v_g = grid(min(int(n * 10.0 / took), 2**21) // 2 * 2)  # even: the handler halves it
assert v_g.shape[0] * took / n > 2.0, "the call would be too short"

def handler(signum, frame):
    v_g.shape = (v_g.shape[0] // 2, 2 * n_dots)
    changed.append(time.monotonic())

changed = []
signal.signal(signal.SIGINT, handler)
# From another process: no thread of this one runs while the call holds the
# GIL; without the sanitizer runtime the sanitized suites preload (the thread
# checker's crashes an uninstrumented shell).
sender = subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"],
                          env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
try:
    velmora.ground_state(v_g, np.eye(n_dots), c_dd_inv, 0.45)
except RuntimeError as error:
    assert str(error).startswith("argument 'v_g': the array changed during the call"), error
    answered = time.monotonic() - changed[0]
    assert answered < 2.0, f"stopped {answered:.2f} s after the change"
else:
    raise AssertionError("a call went on reading an array that a handler changed")
sender.wait()
assert velmora.ground_state(grid(4), np.eye(n_dots), c_dd_inv, 0.45).shape == (4, n_dots)
"""


def test_a_signal_handler_that_changes_an_argument_stops_the_call(python_runner):
    python_runner(_CHANGING_HANDLER)
