"""What a call costs at the module boundary, side by side.

    python benchmarks/boundary_calls.py                      # the installed velmora
    python benchmarks/boundary_calls.py --other DIR          # ... against the build in DIR

Each figure is a ratio measured in one run: a one-point call against a tiny
``numpy.add`` (both in the same process), and, with ``--other``, the calls of
the installed module against those of another build of it (a directory that
holds a velmora extension, put first on ``sys.path`` of a child process). The
two builds run in alternating child processes, since one process can load
velmora only once; the medians of the interleaved runs are compared.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

# Calls of the child, each timed as the best per-call time of several
# repeats: a one-point call, short calls that stay on the calling thread or
# wake a few workers, and a call on the whole pool.
_CHILD = textwrap.dedent(
    """
    import json, sys, timeit
    import numpy as np
    import velmora

    rng = np.random.default_rng(0)
    c_gd = np.array([[0.05, 0.007], [0.007, 0.047]])
    c_dd_inv = np.eye(2) + 0.1
    a, b = np.ones(2), np.ones(2)
    grids = {n: rng.uniform(0, 60, size=(n, 2)) for n in (1, 1000, 100000, 2000000)}
    cases = {
        "numpy.add": ("np.add(a, b)", 20000),
        "1 point": ("velmora.ground_state(grids[1], c_gd, c_dd_inv, 0.0)", 20000),
        "1000 points": ("velmora.ground_state(grids[1000], c_gd, c_dd_inv, 0.3)", 2000),
        "100000 points": ("velmora.ground_state(grids[100000], c_gd, c_dd_inv, 0.3)", 50),
        "2000000 points": ("velmora.ground_state(grids[2000000], c_gd, c_dd_inv, 0.3)", 3),
    }
    g = dict(velmora=velmora, np=np, grids=grids, c_gd=c_gd, c_dd_inv=c_dd_inv, a=a, b=b)
    exec(cases["1000 points"][0], g)  # starts the pool
    out = {}
    for name, (stmt, number) in cases.items():
        out[name] = min(timeit.repeat(stmt, globals=g, number=number, repeat=5)) / number
    print(json.dumps(out))
    """
)


def run_child(path):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", _CHILD], capture_output=True, text=True,
                          env=env, check=True)
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--other", help="directory with another build of the velmora extension")
    ap.add_argument("--rounds", type=int, default=5, help="interleaved child runs per build")
    args = ap.parse_args()

    runs = {"installed": [], "other": []}
    for _ in range(args.rounds):
        runs["installed"].append(run_child(None))
        if args.other:
            runs["other"].append(run_child(args.other))

    def median(build, case):
        return statistics.median(run[case] for run in runs[build])

    cases = list(runs["installed"][0])
    print(f"one-point call / numpy.add (installed): "
          f"{median('installed', '1 point') / median('installed', 'numpy.add'):.2f}"
          f"   ({median('installed', '1 point') * 1e9:.0f} ns / "
          f"{median('installed', 'numpy.add') * 1e9:.0f} ns)")
    if args.other:
        print(f"one-point call / numpy.add (other):     "
              f"{median('other', '1 point') / median('other', 'numpy.add'):.2f}")
        print(f"\n{'call':>16}  {'installed / other':>18}")
        for case in cases:
            print(f"{case:>16}  {median('installed', case) / median('other', case):18.3f}")


if __name__ == "__main__":
    main()
