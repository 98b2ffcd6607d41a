"""Checks that the two reference solvers agree, bit for bit, with each other
and with the worked examples of the method.

    python benchmarks/check_baselines.py [--scale S]

A script, not a pytest module: the project's test suite does not depend on
numba. Exits non-zero if any check fails.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import traceback

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The worked examples are the table that the test suites read.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import baseline_numba  # noqa: E402
import baseline_numpy  # noqa: E402
import worked_examples as table  # noqa: E402
import workloads  # noqa: E402

BASELINES = {"numpy": baseline_numpy, "numba": baseline_numba}
results = {"passed": 0, "failed": 0}


def same_bits(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def check(name, fn):
    try:
        fn()
    except Exception:
        results["failed"] += 1
        print(f"FAIL {name}")
        traceback.print_exc()
    else:
        results["passed"] += 1
        print(f"ok   {name}")


def m(rows):
    return np.array(rows, dtype=np.float64).reshape(len(rows), -1)


def expect_open(v, c_dd_inv, tol, expected, c_gd=None):
    v = m(v)
    c_gd = np.eye(v.shape[1]) if c_gd is None else m(c_gd)
    for name, mod in BASELINES.items():
        got = mod.ground_state(v, c_gd, m(c_dd_inv), tol)
        assert same_bits(got, m(expected)), f"{name}: {got.tolist()} != {expected}"


def expect_isolated(v, n_charge, cdd, c_dd_inv, tol, expected):
    v = m(v)
    c_gd = np.eye(v.shape[1])
    for name, mod in BASELINES.items():
        got = mod.ground_state_isolated(v, n_charge, c_gd, m(cdd), m(c_dd_inv), tol)
        assert same_bits(got, m(expected)), f"{name}: {got.tolist()} != {expected}"


def agree(kind, args, label=""):
    """Both baselines, and the NumPy baseline on each of its two enumeration
    paths, give bit-identical results."""
    fn = "ground_state" if kind == "open" else "ground_state_isolated"
    ref = getattr(baseline_numba, fn)(*args)
    saved = baseline_numpy.PATTERN_MIN_WORK
    try:
        for work in (saved, 0, 1 << 62):  # default, pattern path only, generic only
            baseline_numpy.PATTERN_MIN_WORK = work
            got = getattr(baseline_numpy, fn)(*args)
            if not same_bits(got, ref):
                bad = np.flatnonzero(~(got.view(np.uint64) == ref.view(np.uint64)).all(axis=1))
                i = bad[0]
                raise AssertionError(
                    f"{label} PATTERN_MIN_WORK={work}: {bad.size} rows differ, first row {i}: "
                    f"numpy {got[i].tolist()} numba {ref[i].tolist()}"
                )
    finally:
        baseline_numpy.PATTERN_MIN_WORK = saved
    return ref


def worked_examples():
    for example in table.EXAMPLES:
        kw = example.kwargs()
        if example.system == "open":
            check(f"open: {example.id}", lambda kw=kw, e=example: expect_open(
                kw["v_g"], kw["c_dd_inv"], kw["tolerance"], [e.expected]))
        else:
            check(f"isolated: {example.id}", lambda kw=kw, e=example: expect_isolated(
                kw["v_g"], kw["n_charge"], kw["cdd"], kw["c_dd_inv"], kw["tolerance"], [e.expected]))
    # Non-finite values and special charges, beyond the table.
    eye2 = np.eye(2).tolist()
    check("open: NaN energies keep the clamped occupation",
          lambda: expect_open([[0.5, 1.25]], [[math.nan, 0], [0, 1]], 0.1, [[0.5, 1.25]]))
    # 10 * 1e308 overflows to +inf in the induced occupation of dot 0 only.
    check("open: +inf passes",
          lambda: expect_open([[1e308, 0.5]], eye2, 0.1, [[math.inf, 0]], c_gd=[[10, 0], [0, 1]]))
    check("open: NaN becomes 0",
          lambda: expect_open([[math.nan], [2.5]], [[1]], 0.1, [[0], [2]], c_gd=[[1]]))
    check("open: NaN tolerance rounds", lambda: expect_open([[0.5, 1.5]], eye2, math.nan, [[1, 2]]))
    check("isolated: negative n_charge",
          lambda: expect_isolated([[0.3, 2.0]], -1.5, eye2, eye2, 0.4, [[-2, -2]]))
    check("isolated: NaN n_charge gives zeros",
          lambda: expect_isolated([[0.3, 2.0]], math.nan, eye2, eye2, 0.7, [[0, 0]]))
    check("isolated: correction follows column sums",
          lambda: expect_isolated([[0.0, 0.0]], 3.0, [[1, 0], [1, 1]], eye2, 0.0, [[2, 1]]))


def random_cases(seed=2024, cases=300):
    rng = np.random.default_rng(seed)

    def one(i):
        n = int(rng.integers(1, 8))
        g = int(rng.integers(1, 5))
        points = int(rng.integers(1, 200))
        # Coarse values make exact halves, integers and exact ties common.
        if i % 2:
            v = rng.integers(-4, 24, (points, g)) / 4.0
            c_gd = rng.integers(0, 5, (n, g)) / 4.0
            c_inv = rng.integers(-1, 5, (n, n)) / 2.0
            c_inv = c_inv + c_inv.T
        else:
            v = rng.uniform(-1, 6, (points, g))
            c_gd = rng.uniform(0, 1, (n, g))
            a = rng.uniform(-0.3, 1, (n, n))
            c_inv = a @ a.T + np.eye(n)
        if i % 17 == 0:
            v[rng.integers(0, points)] = math.nan
        if i % 19 == 0:
            v[rng.integers(0, points), 0] = math.inf
        tol = float(rng.choice([0.0, 0.05, 0.1, 0.25, 0.5, 0.6, 1.0]))
        agree("open", (v, c_gd, c_inv, tol), f"case {i} open")
        cdd = np.diag(rng.uniform(1, 3, n)) - 0.2 * rng.uniform(0, 1, (n, n))
        n_charge = float(rng.choice([0.0, 1.0, 1.5, 3.0, n + 0.0, -1.0]))
        agree("isolated", (v, n_charge, c_gd, cdd, c_inv, tol), f"case {i} isolated")

    def run():
        for i in range(cases):
            one(i)

    check(f"{cases} random small requests agree (open and isolated)", run)


def scaled_workloads(scale):
    for make in workloads.ALL:
        w = make(scale)

        def run(w=w):
            res = agree(w.kind, w.args(), w.name)
            print("     " + workloads.describe(w, res))
            assert np.unique(res, axis=0).shape[0] > 1, "answers are not varied"

        check(f"workload {w.name} at scale {scale} agrees", run)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scale", type=float, default=0.02, help="fraction of the full workload sizes")
    args = ap.parse_args()
    baseline_numba.warm_up()
    worked_examples()
    random_cases()
    scaled_workloads(args.scale)
    print(f"{results['passed']} passed, {results['failed']} failed")
    return 1 if results["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
