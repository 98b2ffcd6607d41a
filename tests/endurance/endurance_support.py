"""Inputs, call mixes and process helpers of the endurance tests."""

import os
import pickle
import selectors
import time
import traceback
from dataclasses import dataclass, field

import numpy as np

import velmora


@dataclass
class Problem:
    """One set of fitting inputs and the misfits derived from them."""

    v_g: np.ndarray
    c_gd: np.ndarray
    c_dd_inv: np.ndarray
    cdd: np.ndarray
    n_charge: float
    tolerance: float
    # Misfits: one column too many for v_g, and c_dd_inv as int64.
    c_gd_wide: np.ndarray = field(init=False)
    c_dd_inv_int: np.ndarray = field(init=False)
    # A broadcast v_g whose result just passes 2 MiB: buffers of that size
    # are whole mappings of their own rather than heap blocks.
    v_g_many: np.ndarray = field(init=False)

    def __post_init__(self):
        self.c_gd_wide = np.concatenate([self.c_gd, self.c_gd[:, :1]], axis=1)
        self.c_dd_inv_int = np.ones(self.c_dd_inv.shape, dtype=np.int64)
        rows = 2**21 // (8 * self.c_gd.shape[0]) + 1
        self.v_g_many = np.broadcast_to(self.v_g[:1], (rows, self.v_g.shape[1]))

    def arrays(self):
        """Every array a call of the mix can borrow, as owners of their memory."""
        return [self.v_g, self.c_gd, self.c_dd_inv, self.cdd, self.c_gd_wide,
                self.c_dd_inv_int]


def make_problem(seed, n_points=256, n_dots=3, n_gates=3):
    rng = np.random.default_rng(seed)
    # Voltages wide enough to reach several electrons per dot, and a tolerance
    # that leaves many dots near a half-integer, so candidates are enumerated.
    v_g = rng.uniform(-1.0, 6.0, size=(n_points, n_gates))
    c_gd = rng.uniform(0.1, 1.0, size=(n_dots, n_gates))
    coupling = rng.uniform(0.0, 0.2, size=(n_dots, n_dots))
    cdd = np.eye(n_dots) * 2.0 + (coupling + coupling.T) / 2.0
    c_dd_inv = np.linalg.inv(cdd)
    n_charge = float(rng.integers(0, 2 * n_dots + 1))
    tolerance = float(rng.uniform(0.1, 0.4))
    return Problem(v_g, c_gd, c_dd_inv, cdd, n_charge, tolerance)


def outcome(call, failure_type):
    """("ok", result) or ("type", message) or ("value", message) or
    ("internal", message), the last for the internal-failure class only; any
    other exception propagates. The exception object is not kept, so nothing
    holds frames or arguments alive after the call."""
    try:
        return "ok", call()
    except (TypeError, ValueError) as error:
        if type(error) not in (TypeError, ValueError):
            raise
        return type(error).__name__.removesuffix("Error").lower(), str(error)
    except BaseException as error:  # noqa: BLE001 - the internal failure
        if type(error) is not failure_type:
            raise
        return "internal", str(error)


def _refused_by_exclusive_borrow(p, registry):
    # Another module writes to c_dd_inv: v_g and c_gd are borrowed first and
    # must be released when c_dd_inv is refused.
    status = registry.acquire_mut(p.c_dd_inv)
    assert status == 0, f"c_dd_inv is still borrowed: exclusive borrow answered {status}"
    try:
        return velmora.ground_state(p.v_g, p.c_gd, p.c_dd_inv, p.tolerance)
    finally:
        registry.release_mut(p.c_dd_inv)


def _read_only_view(array):
    view = array.view()
    view.flags.writeable = False
    return view


# (id, expected outcome, text the message contains, call of (problem, registry)).
# The failing calls fail at different points: before any borrow, between
# borrows, after every borrow, and on the worker threads.
CALL_MIX = [
    ("open", "ok", None,
     lambda p, r: velmora.ground_state(p.v_g, p.c_gd, p.c_dd_inv, p.tolerance)),
    ("open-keywords", "ok", None,
     lambda p, r: velmora.ground_state(tolerance=p.tolerance, c_dd_inv=p.c_dd_inv,
                                       v_g=p.v_g, c_gd=p.c_gd)),
    ("open-views", "ok", None,
     lambda p, r: velmora.ground_state(p.v_g[::-1], np.asfortranarray(p.c_gd),
                                       _read_only_view(p.c_dd_inv).T, p.tolerance)),
    ("isolated", "ok", None,
     lambda p, r: velmora.ground_state_isolated(p.v_g, p.n_charge, p.c_gd, p.cdd,
                                                p.c_dd_inv, p.tolerance)),
    ("isolated-one-array-twice", "ok", None,
     lambda p, r: velmora.ground_state_isolated(p.v_g, p.n_charge, p.c_gd, p.cdd,
                                                p.cdd, p.tolerance)),
    ("not-an-array", "type", "argument 'v_g'",
     lambda p, r: velmora.ground_state(p.v_g.tolist(), p.c_gd, p.c_dd_inv, p.tolerance)),
    ("wrong-dtype-last-array", "type", "argument 'c_dd_inv'",
     lambda p, r: velmora.ground_state(p.v_g, p.c_gd, p.c_dd_inv_int, p.tolerance)),
    ("tolerance-not-a-number", "type", "argument 'tolerance'",
     lambda p, r: velmora.ground_state(p.v_g, p.c_gd, p.c_dd_inv, "0.1")),
    ("n_charge-not-a-number", "type", "argument 'n_charge'",
     lambda p, r: velmora.ground_state_isolated(p.v_g, None, p.c_gd, p.cdd,
                                                p.c_dd_inv, p.tolerance)),
    ("missing-argument", "type", "c_dd_inv",
     lambda p, r: velmora.ground_state(p.v_g, p.c_gd, tolerance=p.tolerance)),
    ("unexpected-keyword", "type", "unexpected keyword argument",
     lambda p, r: velmora.ground_state(p.v_g, p.c_gd, p.c_dd_inv, p.tolerance,
                                       n_charge=p.n_charge)),
    ("shape-mismatch-open", "value", "not compatible",
     lambda p, r: velmora.ground_state(p.v_g, p.c_gd_wide, p.c_dd_inv, p.tolerance)),
    ("shape-mismatch-isolated", "value", "not compatible",
     lambda p, r: velmora.ground_state_isolated(p.v_g, p.n_charge, p.c_gd_wide, p.cdd,
                                                p.c_dd_inv, p.tolerance)),
    ("refused-borrow", "internal", "already borrowed",
     _refused_by_exclusive_borrow),
]


# Costly next to the rest of the mix, so only where the size of what is
# allocated matters.
LARGE_RESULT = ("open-large-result", "ok", None,
                lambda p, r: velmora.ground_state(p.v_g_many, p.c_gd, p.c_dd_inv, p.tolerance))


class MixRunner:
    """Runs rounds of the call mix in a seeded random order and checks every
    outcome; a successful call must give, bit for bit, the result its kind
    gave the first time."""

    def __init__(self, problem, registry, failure_type, seed=0, kinds=CALL_MIX):
        self.kinds = list(kinds)
        self.problem = problem
        self.registry = registry
        self.failure_type = failure_type
        self.rng = np.random.default_rng(seed)
        self.baselines = {}
        self.calls = 0

    def run(self, rounds):
        for _ in range(rounds):
            for index in self.rng.permutation(len(self.kinds)):
                self.check(*self.kinds[index])

    def check(self, kind, expected, fragment, call):
        got, value = outcome(lambda: call(self.problem, self.registry), self.failure_type)
        self.calls += 1
        assert got == expected, f"{kind}: expected {expected}, got {got}: {value!r}"
        if got == "ok":
            baseline = self.baselines.setdefault(kind, value)
            if value is not baseline:
                np.testing.assert_array_equal(value, baseline, err_msg=kind)
        else:
            assert fragment in value, f"{kind}: {value!r}"


def outcomes_of(problem, registry, failure_type, kinds=CALL_MIX):
    """{kind: outcome} of one call of each kind."""
    return {kind: outcome(lambda: call(problem, registry), failure_type)
            for kind, _, _, call in kinds}


def assert_same_outcome(got, expected, label):
    assert got[0] == expected[0], f"{label}: {got[0]} {got[1]!r}, expected {expected[0]}"
    if got[0] == "ok":
        np.testing.assert_array_equal(got[1], expected[1], err_msg=label)
    else:
        assert got[1] == expected[1], label


def assert_same_outcomes(got, expected, label=""):
    assert got.keys() == expected.keys()
    for kind in expected:
        assert_same_outcome(got[kind], expected[kind], f"{label}{kind}")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def sanitizer_runtimes():
    """Names of the sanitizer runtimes loaded into this process."""
    with open("/proc/self/maps") as maps:
        text = maps.read()
    return {name for name in ("asan", "tsan", "ubsan") if f"/lib{name}." in text}


class ChildFailed(AssertionError):
    pass


def run_in_fork(work, timeout):
    """Runs work() in a forked child and returns what it returned (pickled
    through a pipe). A child that hangs is killed after `timeout` seconds and
    fails the caller, as does one that raises or dies."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        status = 1
        try:
            os.close(read_end)
            payload = pickle.dumps(work())
            with os.fdopen(write_end, "wb") as pipe:
                pipe.write(payload)
            status = 0
        except BaseException:  # noqa: BLE001 - reported by the parent
            traceback.print_exc()
        finally:
            os._exit(status)
    os.close(write_end)
    deadline = time.monotonic() + timeout
    chunks = []
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(read_end, selectors.EVENT_READ)
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(timeout=left):
                    os.kill(child, 9)
                    os.waitpid(child, 0)
                    raise ChildFailed(f"forked child hung for {timeout} s")
                chunk = os.read(read_end, 1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
    finally:
        os.close(read_end)
    while True:
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid == child:
            break
        if time.monotonic() > deadline:
            os.kill(child, 9)
            os.waitpid(child, 0)
            raise ChildFailed("forked child did not exit after its answer")
        time.sleep(0.01)
    if os.waitstatus_to_exitcode(status) != 0:
        raise ChildFailed(f"forked child ended with {os.waitstatus_to_exitcode(status)}")
    return pickle.loads(b"".join(chunks))
