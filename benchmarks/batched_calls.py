"""One call of N points against N calls of one point, on one thread.

    python3 benchmarks/batched_calls.py [--points 400] [--budget 20] [--only NAME ...]
                                        [--baseline PYTHON] [--all] [--table PATH]

The pruned search keeps, per thread and per call, the bounds of the sets of
ambiguous dots it meets, so that the points of one call share them; a
batched call must never cost more a point than the same points in calls of
one point each. For chains of 96 and 128 dots, a 2 x 48 ladder and a
12 x 12 grid (workloads.many_dot_array: the two middle plungers swept over
a square of the diagram, sqrt(N) x sqrt(N) points) at tolerances 0.1 and
0.5, in sweep order and shuffled, this times one velmora.ground_state call
of the N points against calls of one point each, and checks that both give
the same answers bit for bit. Single calls are spread evenly over the N
points and stop once --budget seconds have passed (at least one); calls and
passes that are quick are repeated for 2 s and the medians kept. The
figure is the batched call's speed a point over the single calls'; goal:
at least 0.9 in every case.

Exact ties: an identity c_dd_inv with every one of 24 dots at a half-integer
(2^24 candidates of equal energy) against generic 24-dot points (a chain, a
2 x 12 ladder and a 4 x 6 grid from the same workloads), one call of one
point each, tolerance 0.5. Goal: the tied point within 100 times a generic
one.

Every case runs in a child process with VELMORA_NUM_THREADS=1. With
--baseline, the Python of an environment holding another build of velmora
(for instance a venv with an earlier revision installed) runs every case
too, alternating with this one, so that the figures of both builds and the
batched call's speed against the faster of the baseline's two come from one
run. The 12 x 12 grid at tolerance 0.5 is left out unless --all (one point
took 1.6e10 nodes of the search). With --table the table is also written to
a Markdown file (the documentation includes docs/measured/batched_calls.md).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# (layout, shape)
ARRAYS = [("chain", (96,)), ("chain", (128,)), ("ladder", (2, 48)), ("grid", (12, 12))]
TOLERANCES = (0.1, 0.5)
ORDERS = ("sweep", "shuffled")
GOAL_BATCHED = 0.9
REPEAT_SECONDS = 2.0
MAX_REPEATS = 41
GOAL_TIES = 100.0
# Left out unless --all: far beyond what the search proves in a benchmark.
SLOW = {("grid_12x12", 0.5)}


def name_of(layout: str, shape: tuple[int, ...]) -> str:
    return f"{layout}_{'x'.join(map(str, shape))}"


# ---------------------------------------------------------------- the worker

def _points(layout, shape, n_points, order):
    import numpy as np
    import workloads

    side = max(1, int(round(n_points ** 0.5)))
    w = workloads.many_dot_array(layout, tuple(shape), side=side)
    v = w.v_g
    if order == "shuffled":
        v = v[np.random.default_rng(180).permutation(len(v))]
    return np.ascontiguousarray(v), w.device


def _batched_against_single(case, budget):
    import numpy as np
    import velmora

    v, d = _points(case["layout"], case["shape"], case["points"], case["order"])
    tol = case["tolerance"]
    # Repeated calls until REPEAT_SECONDS have passed (at most MAX_REPEATS),
    # the median kept: the machine is shared.
    times = []
    while not times or (sum(times) < REPEAT_SECONDS and len(times) < MAX_REPEATS):
        t0 = time.perf_counter()
        batched = velmora.ground_state(v, d.c_gd, d.c_dd_inv, tol)
        times.append(time.perf_counter() - t0)
    t_batched = float(np.median(times))
    # Single calls over points spread evenly, until the budget is spent: a
    # first pass at a coarse stride, then the points between.
    n = len(v)
    order = []
    stride = 1
    while stride * 2 <= n:
        stride *= 2
    seen = set()
    while stride >= 1:
        for i in range(0, n, stride):
            if i not in seen:
                seen.add(i)
                order.append(i)
        stride //= 2
    spent = 0.0
    done = 0
    for i in order:
        t0 = time.perf_counter()
        one = velmora.ground_state(v[i:i + 1], d.c_gd, d.c_dd_inv, tol)
        spent += time.perf_counter() - t0
        done += 1
        if not np.array_equal(one[0].view(np.uint64), batched[i].view(np.uint64)):
            raise SystemExit(f"{case}: point {i} differs between the batched and the single call")
        if spent >= budget:
            break
    # A pass over every point that was quick: more passes, the median kept.
    passes = [spent]
    if done == n:
        while sum(passes) < REPEAT_SECONDS and len(passes) < MAX_REPEATS:
            t0 = time.perf_counter()
            for i in range(n):
                velmora.ground_state(v[i:i + 1], d.c_gd, d.c_dd_inv, tol)
            passes.append(time.perf_counter() - t0)
    return {"batched_per_point": t_batched / n, "single_per_point": float(np.median(passes)) / done,
            "points": n, "single_points": done, "batched_calls": len(times),
            "single_passes": len(passes)}


def _ties(case, budget):
    import numpy as np
    import velmora
    import workloads

    n = 24
    tied = np.full((1, n), 2.5)
    eye = np.eye(n)

    def per_call(v, c_gd, c_dd_inv, least=5):
        times = []
        t_start = time.perf_counter()
        while len(times) < least or (time.perf_counter() - t_start < 0.2 * budget
                                     and len(times) < 200):
            for i in range(len(v)):
                t0 = time.perf_counter()
                velmora.ground_state(v[i:i + 1], c_gd, c_dd_inv, 0.5)
                times.append(time.perf_counter() - t0)
        return float(np.median(times))

    out = {"tied": per_call(tied, eye, eye)}
    got = velmora.ground_state(tied, eye, eye, 0.5)
    if not (got == 2.0).all():
        raise SystemExit("the tied point's answer is not the first candidate")
    for layout, shape in (("chain", (24,)), ("ladder", (2, 12)), ("grid", (4, 6))):
        w = workloads.many_dot_array(layout, shape, side=5)
        out[name_of(layout, shape)] = per_call(w.v_g, w.device.c_gd, w.device.c_dd_inv)
    return out


def worker(case_json: str) -> None:
    case = json.loads(case_json)
    if case["kind"] == "ties":
        result = _ties(case, case["budget"])
    else:
        result = _batched_against_single(case, case["budget"])
    print(json.dumps(result))


# ------------------------------------------------------------------ the driver

def run_case(python: str, case: dict) -> dict:
    env = dict(os.environ, VELMORA_NUM_THREADS="1")
    out = subprocess.run([python, str(Path(__file__).resolve()), "--_worker", json.dumps(case)],
                         check=True, stdout=subprocess.PIPE, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=400, help="points of a call (default 400)")
    parser.add_argument("--budget", type=float, default=20.0,
                        help="seconds of single calls a case, at least one call (default 20)")
    parser.add_argument("--only", nargs="*", help="array names, e.g. chain_128 grid_12x12, or ties")
    parser.add_argument("--baseline", help="Python of an environment with another velmora build")
    parser.add_argument("--all", action="store_true", help="also the 12 x 12 grid at 0.5")
    parser.add_argument("--table", type=Path, help="also write the table here, as Markdown")
    parser.add_argument("--_worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args._worker:
        worker(args._worker)
        return

    builds = {"now": sys.executable}
    if args.baseline:
        builds["base"] = args.baseline
    rows = []
    print(f"{'array':<12} {'tol':>4} {'order':<9} {'build':<5} {'batched ms/pt':>14} "
          f"{'single ms/pt':>13} {'single pts':>10} {'batched/single speed':>21}")
    for index, (layout, shape) in enumerate(ARRAYS):
        name = name_of(layout, shape)
        if args.only and name not in args.only:
            continue
        for tolerance in TOLERANCES:
            for order in ORDERS:
                if (name, tolerance) in SLOW and not args.all:
                    rows.append({"array": name, "tolerance": tolerance, "order": order,
                                 "skipped": True})
                    continue
                case = {"kind": "batched", "layout": layout, "shape": list(shape),
                        "tolerance": tolerance, "order": order, "points": args.points,
                        "budget": args.budget}
                names = list(builds) if (index + len(rows)) % 2 == 0 else list(builds)[::-1]
                row = {"array": name, "tolerance": tolerance, "order": order}
                for b in names:
                    r = run_case(builds[b], case)
                    row[b] = r
                    speed = r["single_per_point"] / r["batched_per_point"]
                    print(f"{name:<12} {tolerance:>4} {order:<9} {b:<5} "
                          f"{1e3 * r['batched_per_point']:>14.4g} "
                          f"{1e3 * r['single_per_point']:>13.4g} {r['single_points']:>10} "
                          f"{speed:>21.3g}", flush=True)
                rows.append(row)
    ties = None
    if not args.only or "ties" in args.only:
        ties = {b: run_case(builds[b], {"kind": "ties", "budget": args.budget}) for b in builds}
        for b, r in ties.items():
            generic = {k: v for k, v in r.items() if k != "tied"}
            print(f"ties ({b}): the tied 24-dot point / a generic one: " + ", ".join(
                f"{k} {r['tied'] / v:.3g}" for k, v in generic.items()) + f" (goal <= {GOAL_TIES:g})")
    if args.table:
        write_table(rows, ties, args, builds)


def _speed(r: dict) -> float:
    return r["single_per_point"] / r["batched_per_point"]


def write_table(rows, ties, args, builds) -> None:
    base = "base" in builds
    load = os.getloadavg()[0]
    lines = [
        f"Measured with `python3 benchmarks/batched_calls.py{' --baseline PYTHON' if base else ''}` "
        f"({time.strftime('%Y-%m-%d')}, one thread, {len(os.sched_getaffinity(0))} processors "
        f"available, load {load:.0f}): one call of {args.points} points against calls of one "
        f"point each (spread over the same points, at most {args.budget:g} s of them), "
        "medians of calls and of passes repeated for 2 s (at most 41), answers bit for bit the same.",
        "",
    ]
    head = "| array | tolerance | order | batched / single, speed a point |"
    rule = "|---|---|---|---|"
    if base:
        head += " baseline: batched / single | batched / the baseline's faster |"
        rule += "---|---|"
    lines += [head + " goal |", rule + "---|"]
    for row in rows:
        label = row["array"].replace("_", " ").replace("x", " × ")
        if row.get("skipped"):
            lines.append(f"| {label} | {row['tolerance']:g} | {row['order']} | not timed: one point "
                         "took 1.6e10 nodes |" + (" | |" if base else "") + " |")
            continue
        now = row["now"]
        cell = f"| {label} | {row['tolerance']:g} | {row['order']} | {_speed(now):.3g} |"
        met = _speed(now) >= GOAL_BATCHED
        if base:
            b = row["base"]
            faster = min(b["batched_per_point"], b["single_per_point"])
            against = faster / now["batched_per_point"]
            cell += f" {_speed(b):.3g} | {against:.3g} |"
            met = met and against >= GOAL_BATCHED
        lines.append(cell + f" ≥ {GOAL_BATCHED:g}{'' if met else ' (not met)'} |")
    if ties:
        lines += ["", "| exact ties, one call of one point | " + " | ".join(
            f"tied / {k.replace('_', ' ')}" for k in ties["now"] if k != "tied") + " | goal |",
                  "|---|" + "---|" * (len(ties["now"]) - 1) + "---|"]
        for b, r in ties.items():
            generic = [v for k, v in r.items() if k != "tied"]
            ratios = [r["tied"] / v for v in generic]
            met = all(x <= GOAL_TIES for x in ratios)
            lines.append(f"| 24 dots at halves, identity c_dd_inv ({'this build' if b == 'now' else 'baseline'}) | "
                         + " | ".join(f"{x:.3g}" for x in ratios)
                         + f" | ≤ {GOAL_TIES:g}{'' if met else ' (not met)'} |")
    args.table.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
