"""Signal handlers are Python code, and no Python code may run while the
workers read a call's arguments. A long call keeps the GIL and runs no handler
until its workers are out: the handlers of other signals run after it returns;
a pending Ctrl-C stops the request, and its handler runs once the pool is idle.
A handler that returns lets the call start over on arguments checked again.

Each case runs in a fresh interpreter with a timeout: on the earlier module
these hung, crashed, or returned rows computed from two states of an argument.
"""

import subprocess
import sys
import textwrap

import pytest

# A call whose every point is the same expensive one (14 dots near their
# half-integers, read through a zero row stride, so that a long call needs no
# memory but its result's), and `rows_for(seconds)`, the rows of a call that
# takes about that long here.
_PRELUDE = """
import os
import signal
import subprocess
import sys
import threading
import time
import numpy as np
import velmora

n_dots = 14
rng = np.random.default_rng(3)
coupling = rng.uniform(0.0, 0.2, size=(n_dots, n_dots))
c_dd_inv = np.eye(n_dots) + (coupling + coupling.T) / 2
c_gd = np.eye(n_dots)
row = 0.5 + rng.uniform(-0.05, 0.05, size=(1, n_dots))

def points(n):
    return np.broadcast_to(row, (n, n_dots))

def solve(v_g, c_dd_inv=c_dd_inv):
    return velmora.ground_state(v_g, c_gd, c_dd_inv, 0.45)

def rows_for(seconds):
    solve(points(256))  # starts the pool
    n = 1024
    while True:
        start = time.monotonic()
        solve(points(n))
        took = time.monotonic() - start
        if took > seconds / 8 or n >= 2**22:
            return min(max(n, int(n * seconds / took)), 2**23)
        n *= 4

def ctrl_c_after(seconds):
    # From another process: no thread of this one can run while a call holds
    # the GIL. The shell runs without the sanitizer runtime that the sanitized
    # suites preload (the thread checker's crashes an uninstrumented shell).
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"], env=env)
"""


def run_child(code, timeout=120):
    try:
        process = subprocess.run([sys.executable, "-c", textwrap.dedent(_PRELUDE + code)],
                                 capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the child hung; stderr so far:\n{expired.stderr}")
    assert process.returncode == 0, (process.returncode, process.stdout, process.stderr)
    return process


# A SIGALRM every 50 ms during a long call, with (or without) a second thread
# that calls velmora in a loop: the handler runs only between calls, so the
# second thread never enters velmora while the first holds the pool, and a
# handler that calls velmora finds the pool free.
@pytest.mark.parametrize(
    "handler, second_thread",
    [
        ("count", True),
        ("sleep", True),
        ("call velmora", False),
        ("call velmora", True),
    ],
)
def test_alarm_handlers_during_a_long_call_cannot_hang_it(handler, second_thread):
    run_child(f"""
HANDLER = {handler!r}
rows = rows_for(1.0)
expected_row = solve(points(1))[0]
ran = []

def on_alarm(signum, frame):
    ran.append(1)
    if HANDLER == "sleep":
        time.sleep(0.01)
    elif HANDLER == "call velmora":
        assert (solve(points(1)) == expected_row).all()

stop = threading.Event()
other_calls = []

def other():
    while not stop.is_set():
        velmora.ground_state(np.zeros((1, 2)), np.eye(2), np.eye(2), 0.0)
        other_calls.append(1)

signal.signal(signal.SIGALRM, on_alarm)
thread = threading.Thread(target=other)
if {second_thread!r}:
    thread.start()
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
started = time.monotonic()
result = solve(points(rows))
# About twenty alarms came during the call; their handler runs once after it
# (or a few times, should this thread wait for the GIL before the next line).
during = len(ran)
time.sleep(0.2)  # handlers and the other thread get their turn
signal.setitimer(signal.ITIMER_REAL, 0)
stop.set()
if thread.is_alive():
    thread.join()
assert (result == expected_row).all()
assert during <= 3, f"the handler ran {{during}} times during the call"
assert len(ran) > during
assert not {second_thread!r} or other_calls
""")


# What a Ctrl-C handler that returns normally may do: the call then starts
# again on its arguments checked anew, and its result belongs to one state of
# them. `c_dd_inv` gets new contents in place (same address and layout).
_RETURNING_HANDLERS = {
    "count": "pass",
    "new contents": "c_dd_inv[...] = changed",
    "call velmora": "assert (solve(points(3)) == expected[:3]).all()",
    "thread calling velmora": (
        "t = threading.Thread(target=lambda: solve(points(3))); t.start(); t.join()"),
}


@pytest.mark.parametrize("action", _RETURNING_HANDLERS)
def test_a_ctrl_c_handler_that_returns_restarts_the_call(action):
    run_child(f"""
rows = rows_for(1.5)
c_dd_inv = c_dd_inv.copy()
expected = solve(points(rows), c_dd_inv)
changed = c_dd_inv.copy()
changed[0, 1] = changed[1, 0] = 0.45
after = solve(points(rows), changed) if {action!r} == "new contents" else expected
assert not (after == expected).all() or {action!r} != "new contents"
ran = []

def on_ctrl_c(signum, frame):
    ran.append(1)
    {_RETURNING_HANDLERS[action]}

signal.signal(signal.SIGINT, on_ctrl_c)
sender = ctrl_c_after(0.4)
result = solve(points(rows), c_dd_inv)
sender.wait()
assert ran == [1], ran  # exactly once
np.testing.assert_array_equal(result, after)
""")


# A handler that frees or moves an argument's memory: with the workers out,
# the restart finds the change and refuses the call; nothing is read. Each
# case makes `v_g` of `rows` rows and `move`, what the handler does. A ctypes
# array reached through NumPy's buffer import sits behind a memoryview, whose
# own record of the buffer keeps the old address after the resize.
_HANDLER_MOVES = {
    "setstate on the argument": (
        "owner = np.ascontiguousarray(points(rows))\n"
        "v_g = owner\n"
        "state = np.ones_like(owner).__reduce__()[2]\n"
        "move = lambda: owner.__setstate__(state)\n"),
    "setstate on the owner of a view argument": (
        "owner = np.ascontiguousarray(points(rows))\n"
        "v_g = owner[:, :]\n"
        "state = np.ones_like(owner).__reduce__()[2]\n"
        "move = lambda: owner.__setstate__(state)\n"),
    "ctypes.resize behind a memoryview": (
        "import ctypes\n"
        "buffer = (ctypes.c_double * (rows * n_dots))()\n"
        "v_g = np.asarray(buffer).reshape(rows, n_dots)\n"
        "assert isinstance(v_g.base.base, memoryview)\n"
        "v_g[...] = points(rows)\n"
        "move = lambda: ctypes.resize(buffer, 4 * ctypes.sizeof(buffer))\n"),
}


@pytest.mark.parametrize("case", _HANDLER_MOVES)
def test_memory_moved_by_a_ctrl_c_handler_is_refused(case):
    run_child(f"""
def on_ctrl_c(signum, frame):
    move()

signal.signal(signal.SIGINT, on_ctrl_c)
# A call that returns within a second may simply have ended before its Ctrl-C
# came (the load can fall after the calibration): that says nothing, and a
# call twice as long is tried. One that returns later read replaced memory.
for attempt in range(3):
    rows = rows_for(1.5 * 2**attempt)
{textwrap.indent(_HANDLER_MOVES[case], "    ")}
    sender = ctrl_c_after(0.4)
    start = time.monotonic()
    try:
        solve(v_g)
    except RuntimeError as error:
        assert str(error) == (
            "argument 'v_g': the array changed during the call (its data, dtype, shape or "
            "strides are no longer those it was checked with)"), error
        break
    finally:
        sender.wait()
    assert time.monotonic() - start < 1.0, "a call read an array whose memory a handler replaced"
    del v_g, move
else:
    raise AssertionError("every call ended before its Ctrl-C came")
assert solve(points(2)).shape == (2, n_dots)
""")


def test_fork_in_a_ctrl_c_handler_returns_into_the_call_in_both_processes():
    run_child("""
rows = rows_for(1.5)
expected = solve(points(rows))
children = []

def on_ctrl_c(signum, frame):
    pid = os.fork()
    if pid:
        children.append(pid)

signal.signal(signal.SIGINT, on_ctrl_c)
sender = ctrl_c_after(0.4)
result = solve(points(rows))
if not children:  # the child: its call ran on a pool of its own
    os._exit(0 if (result == expected).all() else 3)
sender.wait()
np.testing.assert_array_equal(result, expected)
deadline = time.monotonic() + 60
while True:
    pid, status = os.waitpid(children[0], os.WNOHANG)
    if pid:
        break
    if time.monotonic() > deadline:
        os.kill(children[0], signal.SIGKILL)
        raise AssertionError("the forked child hung in the call")
    time.sleep(0.05)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
""")


# The memory under a view can move while the view's data pointer, shape and
# strides stay: the owner given new contents, a ctypes buffer resized (ctypes
# ignores buffer exports), an owner resized by an import hook of the first
# call before anything held it. Each refused before anything is read.
_MOVES = {
    "setstate on the owner from __float__": (
        "owner = np.tile([[0.2, 1.2]], (2000, 1)).copy()  # owns its memory\n"
        "v_g = owner[:, :]\n"
        "state = np.ones_like(owner).__reduce__()[2]\n"
        "class Tolerance:\n"
        "    def __float__(self):\n"
        "        owner.__setstate__(state)\n"
        "        return 0.0\n"
        "call = lambda: velmora.ground_state(v_g, np.eye(2), np.eye(2), Tolerance())\n"),
    "ctypes.resize from __float__": (
        "import ctypes\n"
        "buffer = (ctypes.c_double * 4000)(*([0.2, 1.2] * 2000))\n"
        "v_g = np.frombuffer(buffer).reshape(2000, 2)\n"
        "class Tolerance:\n"
        "    def __float__(self):\n"
        "        ctypes.resize(buffer, 64 * ctypes.sizeof(buffer))\n"
        "        return 0.0\n"
        "call = lambda: velmora.ground_state(v_g, np.eye(2), np.eye(2), Tolerance())\n"),
    "ctypes.resize behind a memoryview from __float__": (
        "import ctypes\n"
        "buffer = (ctypes.c_double * 4000)(*([0.2, 1.2] * 2000))\n"
        "v_g = np.asarray(buffer).reshape(2000, 2)\n"
        "assert isinstance(v_g.base.base, memoryview)\n"
        "class Tolerance:\n"
        "    def __float__(self):\n"
        "        ctypes.resize(buffer, 64 * ctypes.sizeof(buffer))\n"
        "        return 0.0\n"
        "call = lambda: velmora.ground_state(v_g, np.eye(2), np.eye(2), Tolerance())\n"),
    "resize of the owner by the first call's import hook": (
        "import builtins\n"
        "try:  # fetches NumPy's table without reaching the registry\n"
        "    velmora.ground_state(np.zeros(3), np.eye(2), np.eye(2), 0.0)\n"
        "except TypeError:\n"
        "    pass\n"
        "owner = np.tile([[0.2, 1.2]], (2000, 1)).copy()  # owns its memory\n"
        "v_g = owner[:, :]\n"
        "real_import = builtins.__import__\n"
        "def hook(name, *args, **kwargs):\n"
        "    builtins.__import__ = real_import\n"
        "    owner.resize((64000, 2), refcheck=False)\n"
        "    return real_import(name, *args, **kwargs)\n"
        "def call():\n"
        "    builtins.__import__ = hook\n"
        "    try:\n"
        "        return velmora.ground_state(v_g, np.eye(2), np.eye(2), 0.0)\n"
        "    finally:\n"
        "        builtins.__import__ = real_import\n"),
}


@pytest.mark.parametrize("move", _MOVES)
def test_memory_moved_under_a_view_is_refused(move):
    run_child(_MOVES[move] + """
try:
    call()
except RuntimeError as error:
    assert str(error) == (
        "argument 'v_g': the array changed during the call (its data, dtype, shape or "
        "strides are no longer those it was checked with)"), error
else:
    raise AssertionError("a call read memory that had moved")
assert velmora.ground_state(np.array([[0.2, 1.2]]), np.eye(2), np.eye(2), 0.0).tolist() == [
    [0.0, 1.0]]
""")


# One row of c_gd widened to 27 entries by a 1 x 27 cdd can never fit the
# result row: every row fails, and that is known before a candidate of the
# 2^27 the indefinite c_dd_inv would need is scored.
def test_a_widened_isolated_row_fails_at_once():
    process = run_child("""
n = 27
c_dd_inv = np.eye(n) - 0.6 * np.eye(n, k=1) - 0.6 * np.eye(n, k=-1)
c_dd_inv[0, 0] = -1.0
start = time.monotonic()
try:
    velmora.ground_state_isolated(np.full((1, 1), 0.5), 13.5, np.ones((1, 1)),
                                  np.ones((1, n)), c_dd_inv, 0.5)
except ValueError as error:
    print(time.monotonic() - start)
    assert error.args == ("could not broadcast array from shape [27] to [1]",), error.args
else:
    raise AssertionError("no shape mistake reported")
""", timeout=60)
    took = float(process.stdout.split()[-1])
    assert took < 1.0, f"the shape mistake took {took:.2f} s to report"
