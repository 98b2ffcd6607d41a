"""Ctrl-C stops a call that is one enormous point, not only a call of many
points: where no lower bound exists every candidate of a point is scored, and
with tens of ambiguous dots that would take years, so the scoring itself must
look for a stop request."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

_CHILD = """
import time
import numpy as np
import velmora

n_dots = {n_dots}
# Not positive definite: no bound, every one of the 2^n_dots candidates is
# scored, in the counted loop up to 62 ambiguous dots and by the odometer
# beyond.
c_dd_inv = np.eye(n_dots) - 0.6 * np.eye(n_dots, k=1) - 0.6 * np.eye(n_dots, k=-1)
c_dd_inv[0, 0] = -1.0
v_g = np.full((1, n_dots), 0.5)
print("ready", flush=True)
start = time.monotonic()
try:
    velmora.ground_state(v_g, np.eye(n_dots), c_dd_inv, 0.5)
except KeyboardInterrupt:
    print(f"interrupted {{time.monotonic() - start:.3f}}", flush=True)
else:
    print("finished", flush=True)
    raise SystemExit(1)
# The next call is served as usual.
assert velmora.ground_state(v_g[:, :2], np.eye(2), np.eye(2), 0.5).tolist() == [[0.0, 0.0]]
print("usable", flush=True)
"""


@pytest.mark.parametrize("n_dots", [40, 70])
def test_ctrl_c_stops_a_single_point_that_scores_every_candidate(n_dots):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(_CHILD.format(n_dots=n_dots))],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(1.5)  # well inside the point by now
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            pytest.fail("the call did not stop on Ctrl-C")
        answered = time.monotonic() - sent
        lines = out.split()
        assert lines[:1] == ["interrupted"] and lines[-1:] == ["usable"], (out, err)
        assert child.returncode == 0, err
        assert answered < 2.0, f"the call returned {answered:.2f} s after Ctrl-C"
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
