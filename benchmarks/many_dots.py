"""Many-dot arrays: the pruned search on chains, ladders and grids.

    python3 benchmarks/many_dots.py [--baseline REV] [--seconds S] [--calls N]
                                    [--only NAME ...] [--table PATH] [--render JSON]

Builds the C++ harness (search_bench) for this checkout and, when --baseline
is given, for that git revision too, then times both side by side on the same
devices and points, alternating the two builds: points per second on one
thread (the points one after another on the calling thread), nodes a point,
and points per second on every worker of the pool. The answers of the two
builds are compared bit for bit on the points both solved. Writes the table
to stdout and the record to benchmarks/results/many_dots.json; with --table,
a Markdown table of the figures for the docs (--render JSON writes that table
from an earlier run's record without running anything).

How it counts. The harness keeps one search workspace for all the points of
a device and tolerance, as one call would (its bounds are built once and
serve every later point), and takes the points in a fixed shuffled order until
--seconds have passed: at tolerance 0.5 on the larger grids that is a handful
of points (the 10 x 10 grid: one to three), at the narrow tolerance all
10,000. Every point's cost is the search alone: no Python, no per-call set-up.
The goal's own definition is different: points per second through the module,
one thread, in calls of a few hundred points, each call building its bounds
afresh. So the benchmark measures that too (--calls N, default 400: the
module of the running Python, as installed from this checkout, in a child
process with VELMORA_NUM_THREADS=1, the same shuffled points in calls of N,
fewer where two calls of N would not fit in --seconds). At the narrow
tolerance a call's set-up (a bound for each new set of ambiguous dots) is a
large part of its time, so the calls' ratio is the larger one; both are
printed, and the table gives both.

The devices (workloads.many_dot_array) are realistic arrays with a fixed seed:
self capacitances of 50-100 aF, nearest-neighbour mutual capacitances of
5-22 % and next-nearest ones of 1-5 % of it, plunger cross-talk falling with
distance, every dot induced to 1.1-2.9 electrons, the two middle plungers
swept over 100 x 100 points (taken in a fixed shuffled order, so that the
first points of a time-limited run are spread over the diagram).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import workloads  # noqa: E402

# (layout, shape, the narrow tolerance its goal compares with)
DEVICES = [
    ("chain", (16,), 0.1), ("chain", (32,), 0.1), ("chain", (48,), 0.1),
    ("chain", (64,), 0.1), ("chain", (80,), 0.1), ("chain", (96,), 0.0),
    ("ladder", (2, 8), 0.1), ("ladder", (2, 16), 0.1), ("ladder", (2, 24), 0.1),
    ("ladder", (2, 32), 0.1), ("ladder_by_rows", (2, 32), 0.1),
    ("grid", (4, 4), 0.1), ("grid", (6, 6), 0.1), ("grid", (8, 8), 0.1),
    ("grid", (10, 10), 0.1),
]

# The goals: points/s at tolerance 0.5 over points/s at the narrow tolerance,
# one thread, same device, same run.
GOALS = {"grid_8x8": 0.2, "grid_10x10": 0.05, "chain_96": 0.02, "ladder_2x32": 0.3,
         "ladder_by_rows_2x32": 0.3}

BUILD_JOBS = "4"  # the machine is shared


def build(source: str, build_dir: str) -> str:
    subprocess.run(
        ["cmake", "-S", source, "-B", build_dir, "-DVELMORA_BUILD_BENCHMARKS=ON",
         "-DVELMORA_BUILD_MODULE=OFF", "-DCMAKE_BUILD_TYPE=Release"],
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", BUILD_JOBS, "--target", "search_bench"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "search_bench")


def baseline_source(rev: str, into: str) -> str:
    """The tree of `rev` with this checkout's harness added, and the node
    counter of the search added where the revision has none."""
    archive = subprocess.run(["git", "-C", ROOT, "archive", rev], check=True,
                             stdout=subprocess.PIPE).stdout
    subprocess.run(["tar", "-x", "-C", into], input=archive, check=True)
    for name in ("search_bench.cpp",):
        with open(os.path.join(HERE, name)) as f, open(os.path.join(into, "benchmarks", name), "w") as g:
            g.write(f.read())
    cmake = os.path.join(into, "CMakeLists.txt")
    text = open(cmake).read()
    if "search_bench" not in text:
        text = text.replace(
            "  target_link_libraries(solver_bench PRIVATE velmora_solver)\n",
            "  target_link_libraries(solver_bench PRIVATE velmora_solver)\n"
            "  add_executable(search_bench benchmarks/search_bench.cpp)\n"
            "  target_link_libraries(search_bench PRIVATE velmora_solver)\n")
        open(cmake, "w").write(text)
    header = os.path.join(into, "src", "solver", "pruned_search.hpp")
    source = os.path.join(into, "src", "solver", "pruned_search.cpp")
    h = open(header).read()
    if "nodes" not in h.split("class SearchWorkspace", 1)[1].split("private:", 1)[0]:
        h = h.replace("    // Scratch of one point, grown once.\n",
                      "    std::uint64_t nodes = 0;\n    // Scratch of one point, grown once.\n")
        s = open(source).read()
        s = s.replace("        if (better && accept(energy)) past = true;\n    }\n    return true;",
                      "        if (better && accept(energy)) past = true;\n    }\n"
                      "    ws.nodes += nodes;\n    return true;")
        open(header, "w").write(h)
        open(source, "w").write(s)
    return into


def dump(w: workloads.Workload, into: str, order: np.ndarray) -> None:
    d = w.device
    v = np.ascontiguousarray(w.v_g[order])
    with open(os.path.join(into, "shape.txt"), "w") as f:
        f.write(f"{d.c_gd.shape[0]} {d.c_gd.shape[1]} {v.shape[0]}\n")
    d.c_gd.astype("<f8").tofile(os.path.join(into, "c_gd.f64"))
    d.c_dd_inv.astype("<f8").tofile(os.path.join(into, "c_dd_inv.f64"))
    v.astype("<f8").tofile(os.path.join(into, "v_g.f64"))


# One child process of the calls' figure: the module's points per second on one
# thread, in calls of `per_call` consecutive points of the shuffled order.
CALLS = r"""
import json, sys, time
import numpy as np
import velmora
d, tol, budget, per_call = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
n, gates, points = map(int, open(d + "/shape.txt").read().split())
c_gd = np.fromfile(d + "/c_gd.f64").reshape(n, gates)
c_dd_inv = np.fromfile(d + "/c_dd_inv.f64").reshape(n, n)
v = np.fromfile(d + "/v_g.f64").reshape(points, gates)
velmora.ground_state(v[:1], c_gd, c_dd_inv, 0.0)  # starts the pool outside the timing
done, elapsed, start = 0, 0.0, time.perf_counter()
while done == 0 or (elapsed < budget and done + per_call <= points):
    velmora.ground_state(v[done:done + per_call], c_gd, c_dd_inv, tol)
    done += per_call
    elapsed = time.perf_counter() - start
print(json.dumps({"points": done, "seconds": elapsed}))
"""


def run_calls(directory, tolerance, seconds, per_call):
    env = dict(os.environ, VELMORA_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", CALLS, directory, repr(tolerance), repr(seconds),
                          str(per_call)], check=True, stdout=subprocess.PIPE, text=True,
                         env=env).stdout
    return json.loads(out)


def run_harness(exe, directory, tolerance, seconds, max_points, answers):
    out = subprocess.run([exe, directory, repr(tolerance), repr(seconds), str(max_points), answers],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", help="git revision to time beside this checkout")
    parser.add_argument("--seconds", type=float, default=2.0,
                        help="one-thread time per device, tolerance and build (default 2)")
    parser.add_argument("--repeats", type=int, default=3,
                        help="runs of each build, alternated; the median rate is kept (default 3)")
    parser.add_argument("--calls", type=int, default=400,
                        help="points a call of the module's figure (default 400; 0: none)")
    parser.add_argument("--only", nargs="*", help="device names, e.g. grid_8x8 chain_96")
    parser.add_argument("--json", default=os.path.join(HERE, "results", "many_dots.json"))
    parser.add_argument("--table", help="also write the figures as a Markdown table here")
    parser.add_argument("--render", help="write --table from this record of an earlier run")
    args = parser.parse_args()
    if args.render:
        with open(args.render) as f:
            record = json.load(f)
        write_table(record["records"], record["baseline"], args.table)
        return

    work = tempfile.mkdtemp(prefix="velmora-many-dots-")
    builds = {"now": build(ROOT, os.path.join(ROOT, "build", "bench-search"))}
    if args.baseline:
        # Kept under build/ by commit, so that a second run rebuilds nothing.
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", args.baseline],
                                check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        place = os.path.join(ROOT, "build", f"bench-baseline-{commit}")
        src = os.path.join(place, "source")
        if not os.path.isdir(src):
            os.makedirs(src)
            baseline_source(commit, src)
        builds["base"] = build(src, os.path.join(place, "build"))

    records = []
    print(f"{'device':<12} {'dots':>4} {'tol':>4} {'build':<5} {'pts/s 1 thr':>12} "
          f"{'nodes/pt':>10} {'pts/s all':>10} {'points':>6}")
    for layout, shape, narrow in DEVICES:
        name = f"{layout}_{'x'.join(map(str, shape))}"
        if args.only and name not in args.only:
            continue
        w = workloads.many_dot_array(layout, shape)
        order = np.random.default_rng(180).permutation(w.n_points)
        directory = os.path.join(work, name)
        os.makedirs(directory)
        dump(w, directory, order)
        for tolerance in (0.5, narrow):
            answers = {}
            runs = {b: [] for b in builds}
            for repeat in range(args.repeats):
                # Alternated, so that a slow phase of the shared machine hits both.
                for b in (list(builds) if repeat % 2 == 0 else list(builds)[::-1]):
                    path = os.path.join(directory, f"{b}_{tolerance}.f64")
                    r = run_harness(builds[b], directory, tolerance, args.seconds, w.n_points, path)
                    answers[b] = np.fromfile(path)
                    r.update(rate_one=r["points"] / r["seconds"],
                             rate_all=r["points"] / r["pool_seconds"])
                    runs[b].append(r)
            for b in builds:
                rs = runs[b]
                r = dict(rs[0])
                r.update(device=name, layout=layout, dots=w.n_dots, tolerance=tolerance, build=b,
                         rate_one=float(np.median([x["rate_one"] for x in rs])),
                         rate_all=float(np.median([x["rate_all"] for x in rs])),
                         nodes_per_point=sum(x["nodes"] for x in rs) / sum(x["points"] for x in rs),
                         points=min(x["points"] for x in rs), runs=rs)
                records.append(r)
                if b == "now" and args.calls:
                    # Two calls at least within the time, whatever the point's cost.
                    per_call = int(max(1, min(args.calls, r["rate_one"] * args.seconds / 2)))
                    c = run_calls(directory, tolerance, args.seconds, per_call)
                    r.update(calls_rate=c["points"] / c["seconds"], per_call=per_call)
                print(f"{name:<12} {w.n_dots:>4} {tolerance:>4} {b:<5} {r['rate_one']:>12.4g} "
                      f"{r['nodes_per_point']:>10.3g} {r['rate_all']:>10.4g} {r['points']:>6}"
                      + (f"   in calls of {r['per_call']}: {r['calls_rate']:.4g}"
                         if "calls_rate" in r else ""),
                      flush=True)
            if len(answers) == 2:
                a, b = answers["now"], answers["base"]
                m = min(a.size, b.size)
                if not np.array_equal(a[:m].view(np.uint64), b[:m].view(np.uint64)):
                    raise SystemExit(f"{name} tolerance {tolerance}: the builds' answers differ")

    print("\ngoal ratios (points/s at tolerance 0.5 / at the narrow tolerance, one thread: "
          "the harness, and the module in calls)")
    by = {(r["device"], r["tolerance"], r["build"]): r for r in records}
    for layout, shape, narrow in DEVICES:
        name = f"{layout}_{'x'.join(map(str, shape))}"
        for b in builds:
            wide, tight = by.get((name, 0.5, b)), by.get((name, narrow, b))
            if wide and tight:
                goal = GOALS.get(name)
                calls = (f"   in calls: {wide['calls_rate'] / tight['calls_rate']:.4g}"
                         if "calls_rate" in wide and "calls_rate" in tight else "")
                print(f"  {name:<12} {b:<5} {wide['rate_one'] / tight['rate_one']:.4g}" + calls
                      + (f"   goal >= {goal}" if goal else ""))
    print("\ngrowth of the one-thread cost per added dot, tolerance 0.5")
    for family in ("chain", "ladder", "grid"):
        for b in builds:
            rows = sorted((r["dots"], r["rate_one"]) for r in records
                          if r["build"] == b and r["tolerance"] == 0.5
                          and r["layout"] == family)
            steps = [f"{n1}->{n2}: x{(r1 / r2) ** (1.0 / (n2 - n1)):.3g}"
                     for (n1, r1), (n2, r2) in zip(rows, rows[1:])]
            if steps:
                print(f"  {family:<7}{b:<5} " + ", ".join(steps))
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"records": records, "seconds": args.seconds, "baseline": args.baseline}, f,
                  indent=1)
    if args.table:
        write_table(records, args.baseline, args.table)


def _fmt(x: float) -> str:
    if x >= 100:
        return f"{x:,.0f}"
    return f"{x:.3g}"


def write_table(records, baseline, path) -> None:
    """Points/s on one thread and on every thread and nodes a point at tolerance
    0.5, and the goal ratio, for this build and (if measured) the baseline."""
    by = {(r["device"], r["tolerance"], r["build"]): r for r in records}
    builds = ["now"] + (["base"] if any(r["build"] == "base" for r in records) else [])
    threads = next(r["threads"] for r in records)
    per_call = max((r.get("per_call", 0) for r in records), default=0)
    head = ("| array | dots | points/s, 1 thread | points/s, {t} threads | nodes a point "
            "| tolerance 0.5 / narrow, 1 thread | the same, calls of {c} | goal |"
            ).format(t=threads, c=per_call)
    lines = [head, "|---|---|---|---|---|---|---|---|"]
    for layout, shape, narrow in DEVICES:
        name = f"{layout}_{'x'.join(map(str, shape))}"
        cells = {b: (by.get((name, 0.5, b)), by.get((name, narrow, b))) for b in builds}
        if cells["now"][0] is None:
            continue
        label = f"{layout.replace('_', ' ')} {' × '.join(map(str, shape))}"
        def both(f):
            out = []
            for b in builds:
                wide, tight = cells[b]
                out.append(f(wide, tight) if wide and tight else "")
            return " (".join(out) + (")" if len(out) == 2 else "")
        rate_one = both(lambda w, t: _fmt(w["rate_one"]))
        rate_all = both(lambda w, t: _fmt(w["rate_all"]))
        nodes = both(lambda w, t: f"{w['nodes_per_point']:.3g}")
        ratio = both(lambda w, t: f"{w['rate_one'] / t['rate_one']:.2g}")
        goal = f"≥ {GOALS[name]}" if name in GOALS else ""
        wide, tight = cells["now"]
        calls = (f"{wide['calls_rate'] / tight['calls_rate']:.2g}"
                 + (f" ({wide['per_call']} a call at 0.5)" if wide["per_call"] < per_call else "")
                 if tight and "calls_rate" in wide and "calls_rate" in tight else "")
        lines.append(f"| {label} | {cells['now'][0]['dots']} | {rate_one} | {rate_all} | {nodes} "
                     f"| {ratio} (narrow: {narrow:g}) | {calls} | {goal} |")
    note = (f"\nIn brackets: revision {baseline}, measured side by side in the same run"
            " (the calls' column: this revision only).\n" if len(builds) == 2 else "\n")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n" + note)


if __name__ == "__main__":
    main()
