"""Benchmarks velmora against plain NumPy and the two reference solvers.

    python benchmarks/run.py [--quick] [--json PATH] [--repeats N] [--table PATH]

Every figure is a median of repeated runs, and every ratio compares two
medians measured side by side in one process, the runs of the two sides
interleaved, so that slow phases of a noisy machine hit both sides alike.
Before anything is timed, each reference solver is checked to give
velmora's answers bit for bit on the very inputs that are timed.

Writes a table to stdout and the full record (samples included) as JSON,
by default to benchmarks/results/latest.json. With --table, also the table
as Markdown: the documentation includes docs/measured/run.md, written so,
and quotes no figure that is not in it.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

_OPENBLAS_VARS = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def _reexec_with_benchmark_env():
    """Restarts this process once with the environment the benchmark needs.

    * Some machines pin OpenBLAS to an old kernel through OPENBLAS_CORETYPE
      and OPENBLAS_L2_SIZE, which slows a current NumPy down; both are
      dropped together, for this benchmark process (and its children) only.
    * numba's OpenMP threads busy-wait after each parallel loop and would
      steal processors from the velmora call timed right after them, so the
      OpenMP runtime is told to let them sleep (unless the caller chose a
      policy).
    """
    env = dict(os.environ)
    dropped = [v for v in _OPENBLAS_VARS if v in env]
    for v in dropped:
        del env[v]
    changed = bool(dropped)
    if "OMP_WAIT_POLICY" not in env:
        env["OMP_WAIT_POLICY"] = "PASSIVE"
        changed = True
    if changed and "VELMORA_BENCH_ENV_SET" not in env:
        env["VELMORA_BENCH_ENV_SET"] = "1"
        env["VELMORA_BENCH_DROPPED_OPENBLAS"] = ",".join(dropped)
        os.execve(sys.executable, [sys.executable, *sys.argv], env)


if __name__ == "__main__":
    _reexec_with_benchmark_env()

import numpy as np  # noqa: E402

import workloads  # noqa: E402

GOALS = {
    "rounding_vs_copy": 0.8,
    "rounding_vs_numpy": 0.2,
    "enum_4dot_vs_numpy": 0.05,
    "enum_4dot_vs_numba": 0.5,
    "enum_10dot_vs_numba": 0.5,
    "scaling_efficiency": 0.8,  # at least
    "one_point_vs_add": 1.0,
    "chain_16dot_vs_numba": 0.002,
    "chain_16dot_tol_05_vs_01": 3.0,
    "rounding_one_thread_vs_copy": 1.0,
    "extra_peak_memory": 0.10,
}


# ----------------------------------------------------------------- machine

def machine_info():
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    info = {
        "cpu": model,
        "cpus_available": len(os.sched_getaffinity(0)),
        "cpus_online": os.cpu_count(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "dropped_env": os.environ.get("VELMORA_BENCH_DROPPED_OPENBLAS", ""),
        "velmora_num_threads": os.environ.get("VELMORA_NUM_THREADS", ""),
        "omp_wait_policy": os.environ.get("OMP_WAIT_POLICY", ""),
    }
    try:
        import numba

        info["numba"] = numba.__version__
    except ImportError:
        info["numba"] = None
    try:
        from threadpoolctl import threadpool_info

        info["blas"] = [
            {k: p.get(k) for k in ("internal_api", "version", "architecture", "num_threads")}
            for p in threadpool_info()
            if p.get("user_api") == "blas"
        ]
    except ImportError:
        info["blas"] = None
    return info


# ----------------------------------------------------------------- timing

def _once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def side_by_side(fns, repeats, warmup=1):
    """Times several callables with their runs interleaved. `repeats` maps a
    name to its number of timed runs (slow references get fewer). Returns
    {name: [seconds, ...]}."""
    for _ in range(warmup):
        for fn in fns.values():
            fn()
    samples = {name: [] for name in fns}
    for i in range(max(repeats.values())):
        for name, fn in fns.items():
            if i < repeats[name]:
                samples[name].append(_once(fn))
    return samples


def med(xs):
    return statistics.median(xs)


def same_bits(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


class Report:
    def __init__(self, machine, quick):
        self.machine = machine
        self.quick = quick
        self.rows = []

    def add(self, section, name, value, unit, reference=None, ref_value=None, ratio=None,
            goal=None, goal_kind="max", samples=None, note=""):
        met = None
        if goal is not None and ratio is not None:
            met = ratio <= goal if goal_kind == "max" else ratio >= goal
        row = {
            "section": section, "name": name, "value": value, "unit": unit,
            "reference": reference, "reference_value": ref_value, "ratio": ratio,
            "goal": goal, "goal_kind": goal_kind, "met": met, "note": note,
            "samples": samples or {},
        }
        self.rows.append(row)
        self._print(row)
        return row

    def markdown(self, command, elapsed):
        """The rows as a Markdown table, with the machine and the command."""
        m = self.machine
        blas = m["blas"][0] if m["blas"] else {}
        lines = [
            f"Measured with `{command}` ({time.strftime('%Y-%m-%d')}, {elapsed:.0f} s): "
            f"{m['cpu']}, {m['cpus_available']} processors available; Python {m['python']}, "
            f"NumPy {m['numpy']}" + (f" on {blas.get('internal_api')} {blas.get('version')}"
                                     if blas else "") + f", numba {m['numba']}. "
            "Times are medians; ratios are velmora / reference, measured side by side.",
            "",
            "| benchmark | velmora | reference | ratio | goal |",
            "|---|---|---|---|---|",
        ]
        for row in self.rows:
            ref, goal, ratio = self._cells(row, "", ("≤ ", "≥ "), ".3g")
            if row["goal"] is not None and not row["met"]:
                goal += " (not met)"
            lines.append(f"| {row['name'].strip()} | {self._fmt(row['value'], row['unit'])} "
                         f"| {ref} | {ratio} | {goal} |")
        return "\n".join(lines) + "\n"

    @staticmethod
    def _fmt(v, unit):
        if v is None:
            return "-"
        if unit == "s":
            if v < 1e-3:
                return f"{v * 1e6:.2f} us"
            if v < 1:
                return f"{v * 1e3:.1f} ms"
            return f"{v:.2f} s"
        if unit == "1/s":
            return f"{v:,.0f}/s"
        if unit == "MiB":
            return f"{v:.1f} MiB"
        return f"{v:.3g}"

    def header(self):
        m = self.machine
        print(f"machine: {m['cpu']}, {m['cpus_available']} processors available "
              f"({m['cpus_online']} online); Python {m['python']}, NumPy {m['numpy']}, "
              f"numba {m['numba']}")
        if m["blas"]:
            b = m["blas"][0]
            print(f"BLAS: {b.get('internal_api')} {b.get('version')} kernel {b.get('architecture')}")
        if m["dropped_env"]:
            print(f"(dropped for this run: {m['dropped_env']})")
        if m["omp_wait_policy"]:
            print(f"OMP_WAIT_POLICY={m['omp_wait_policy']} (numba's OpenMP threads sleep between loops)")
        print(f"mode: {'quick' if self.quick else 'full'}; times are medians; ratios are velmora/reference")
        print()
        print(f"{'benchmark':<44} {'velmora':>11} {'reference':>22} {'ratio':>8} {'goal':>8}  met")
        print("-" * 104)

    def _cells(self, row, empty, bounds, ratio_format):
        """The reference, goal and ratio of a row as text; `bounds` are the
        signs of an upper and a lower goal."""
        ref = goal = ratio = empty
        if row["reference"] is not None:
            ref = f"{row['reference']} {self._fmt(row['reference_value'], row['unit'])}"
        if row["goal"] is not None:
            goal = bounds[0 if row["goal_kind"] == "max" else 1] + f"{row['goal']:g}"
        if row["ratio"] is not None:
            ratio = format(row["ratio"], ratio_format)
        return ref, goal, ratio

    def _print(self, row):
        ref, goal, ratio = self._cells(row, "-", ("<= ", ">= "), ".3f")
        met = {None: "", True: "yes", False: "NO"}[row["met"]]
        print(f"{row['name']:<44} {self._fmt(row['value'], row['unit']):>11} {ref:>22} "
              f"{ratio:>8} {goal:>8}  {met}")
        if row["note"]:
            print(f"    {row['note']}")


# ----------------------------------------------------------------- sections

def bench_rounding(rep, scale, repeats):
    import velmora

    import baseline_numpy

    w = workloads.rounding_2dot(scale)
    v_g = w.v_g
    ref = w.run(velmora)
    if not same_bits(baseline_numpy.ground_state(*w.args()), ref):
        raise SystemExit("NumPy baseline disagrees with velmora on the rounding grid")
    s = side_by_side(
        {
            "velmora": lambda: w.run(velmora),
            "copy": lambda: v_g.copy(),
            "numpy": lambda: w.run(baseline_numpy),
        },
        {"velmora": repeats, "copy": repeats, "numpy": max(3, repeats // 2)},
    )
    tv, tc, tn = med(s["velmora"]), med(s["copy"]), med(s["numpy"])
    title = f"rounding grid, {w.n_points / 1e6:.1f}M points x 2 dots"
    rep.add("rounding", title, tv, "s", "v_g.copy()", tc, tv / tc, GOALS["rounding_vs_copy"],
            samples=s)
    rep.add("rounding", title, tv, "s", "NumPy", tn, tv / tn, GOALS["rounding_vs_numpy"])


def bench_enumeration(rep, scale, repeats):
    import velmora

    import baseline_numba
    import baseline_numpy

    baseline_numba.warm_up()
    goals = {
        ("enum_4dot", "numpy"): GOALS["enum_4dot_vs_numpy"],
        ("enum_4dot", "numba"): GOALS["enum_4dot_vs_numba"],
        ("enum_10dot", "numba"): GOALS["enum_10dot_vs_numba"],
    }
    for make in (workloads.enum_4dot, workloads.enum_10dot, workloads.grid_12dot,
                 workloads.isolated_4dot):
        w = make(scale)
        ref = w.run(velmora)
        for label, mod in (("NumPy", baseline_numpy), ("numba", baseline_numba)):
            if not same_bits(w.run(mod), ref):
                raise SystemExit(f"{label} baseline disagrees with velmora on {w.name}")
        s = side_by_side(
            {
                "velmora": lambda: w.run(velmora),
                "numba": lambda: w.run(baseline_numba),
                "numpy": lambda: w.run(baseline_numpy),
            },
            {"velmora": repeats, "numba": repeats, "numpy": max(3, repeats // 3)},
        )
        tv = med(s["velmora"])
        title = f"{w.name} ({w.n_points} points, tol {w.tolerance:g})"
        note = w.description + "; " + workloads.describe(w, ref).split(": ", 1)[1]
        for key, label in (("numpy", "NumPy"), ("numba", "numba")):
            tr = med(s[key])
            rep.add("enumeration", title, tv, "s", label, tr, tv / tr,
                    goals.get((w.name, key)), samples=s if key == "numpy" else None,
                    note=note if key == "numba" else "")


def bench_search(rep, scale, repeats):
    """The exact pruned search: a 16-dot chain at tolerance 0.5 (every dot
    ambiguous) against the numba solver, which scores all 2^16 candidates,
    and against velmora itself at a tolerance that leaves few dots
    ambiguous; then the points per second of longer chains."""
    import velmora

    import baseline_numba

    baseline_numba.warm_up()
    side = max(8, int(round(50 * np.sqrt(scale))))
    w = workloads.search_chain(16, side, 0.5)
    narrow = workloads.search_chain(16, side, 0.1)
    ref = w.run(velmora)
    if not same_bits(w.run(baseline_numba), ref):
        raise SystemExit("numba baseline disagrees with velmora on the 16-dot chain")
    s = side_by_side(
        {
            "velmora": lambda: w.run(velmora),
            "narrow": lambda: narrow.run(velmora),
            "numba": lambda: w.run(baseline_numba),
        },
        {"velmora": repeats, "narrow": repeats, "numba": 3},
    )
    tv, tn, tb = med(s["velmora"]), med(s["narrow"]), med(s["numba"])
    title = f"16-dot chain, {side}x{side}, tol 0.5"
    note = w.description + "; " + workloads.describe(w, ref).split(": ", 1)[1]
    rep.add("search", title, tv, "s", "numba, all 2^16", tb, tv / tb,
            GOALS["chain_16dot_vs_numba"], samples=s, note=note)
    rep.add("search", title, tv, "s", "velmora tol 0.1", tn, tv / tn,
            GOALS["chain_16dot_tol_05_vs_01"])

    sizes = (16, 24, 32, 40, 48)
    rates = {}
    for n in sizes:
        # Enough points for a stable figure, few enough for the longest chains.
        n_side = max(3, int(round(side * (16 / n) ** 2)))
        wc = workloads.search_chain(n, n_side, 0.5)
        wc.run(velmora)
        ts = side_by_side({"velmora": lambda: wc.run(velmora)}, {"velmora": max(3, repeats // 2)})
        rates[n] = wc.n_points / med(ts["velmora"])
    for n in sizes:
        grow = ""
        if n != sizes[0]:
            prev = sizes[sizes.index(n) - 1]
            per_dot = (rates[prev] / rates[n]) ** (1.0 / (n - prev))
            grow = f"; cost grows x{per_dot:.2f} per added dot since {prev} dots"
        rep.add("search", f"{n}-dot chain, tol 0.5: points per second", rates[n], "1/s",
                note=f"{velmora_threads()} threads" + grow)


def velmora_threads():
    return os.environ.get("VELMORA_NUM_THREADS") or str(len(os.sched_getaffinity(0)))


def _rounding_one_thread_worker(scale, repeats):
    import velmora

    w = workloads.rounding_2dot(scale)
    v_g = w.v_g
    w.run(velmora)
    s = side_by_side({"velmora": lambda: w.run(velmora), "copy": lambda: v_g.copy()},
                     {"velmora": repeats, "copy": repeats})
    print(json.dumps(s))


def bench_rounding_one_thread(rep, scale, repeats):
    s = _run_child(["--_rounding-worker", str(scale), str(repeats)], {"VELMORA_NUM_THREADS": "1"})
    tv, tc = med(s["velmora"]), med(s["copy"])
    n = workloads.rounding_2dot(scale).n_points
    rep.add("rounding", f"rounding grid on one thread ({tv / n * 1e9:.1f} ns a point)", tv, "s",
            "v_g.copy()", tc, tv / tc, GOALS["rounding_one_thread_vs_copy"], samples=s)


def _scaling_worker(name, scale, repeats, solver="velmora"):
    if solver == "numba":
        import baseline_numba as mod

        mod.warm_up()
    else:
        import velmora as mod

    w = getattr(workloads, name)(scale)
    w.run(mod)
    ts = [_once(lambda: w.run(mod)) for _ in range(repeats)]
    print(json.dumps({"samples": ts}))


def _run_child(args, env_updates):
    env = dict(os.environ)
    env.update(env_updates)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), *args], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def bench_scaling(rep, scale, repeats):
    p = len(os.sched_getaffinity(0))
    name = "enum_4dot"
    if p < 2:
        rep.add("scaling", f"thread scaling ({name})", None, "s",
                note="only one processor available: skipped")
        return
    r1 = max(3, repeats // 2)
    s1, sp = [], []
    # Alternate the two child processes so that both see the same machine.
    for _ in range(2):
        s1 += _run_child(["--_scaling-worker", name, str(scale), str(r1)],
                         {"VELMORA_NUM_THREADS": "1"})["samples"]
        sp += _run_child(["--_scaling-worker", name, str(scale), str(repeats)],
                         {"VELMORA_NUM_THREADS": str(p)})["samples"]
    t1, tp = med(s1), med(sp)
    eff = t1 / (p * tp)
    rep.add("scaling", f"{name} on {p} threads, efficiency t1/(p*tp)", tp, "s",
            "1 thread", t1, eff, GOALS["scaling_efficiency"], goal_kind="min",
            samples={"1": s1, str(p): sp}, note=f"speed-up {t1 / tp:.2f} on {p} threads")
    # The same measurement of the numba reference tells what this machine's
    # processors give to any parallel loop (shared cores, hyperthreads).
    n1 = _run_child(["--_scaling-worker", name, str(scale), "3", "numba"],
                    {"NUMBA_NUM_THREADS": "1"})["samples"]
    n_p = _run_child(["--_scaling-worker", name, str(scale), str(max(3, repeats // 2)), "numba"],
                     {"NUMBA_NUM_THREADS": str(p)})["samples"]
    e_nb = med(n1) / (p * med(n_p))
    rep.add("scaling", f"  for reference: numba, same grid, {p} threads", med(n_p), "s",
            "1 thread", med(n1), e_nb, samples={"1": n1, str(p): n_p},
            note=f"numba's efficiency t1/(p*tp) (ratio column); speed-up {med(n1) / med(n_p):.2f}")


def bench_overhead(rep, repeats):
    import velmora

    w = workloads.rounding_2dot(1e-6)
    d = w.device
    v1 = np.ascontiguousarray(w.v_g[:1])
    a = np.ones(2)
    b = np.ones(2)
    velmora.ground_state(v1, d.c_gd, d.c_dd_inv, 0.0)

    def per_call(stmt, number=20000):
        t = timeit.Timer(stmt, globals={"velmora": velmora, "np": np, "v1": v1, "d": d,
                                        "a": a, "b": b})
        return [x / number for x in t.repeat(repeat=max(5, repeats), number=number)]

    # Interleave the two measurements.
    sv, sa = [], []
    for _ in range(3):
        sv += per_call("velmora.ground_state(v1, d.c_gd, d.c_dd_inv, 0.0)")
        sa += per_call("np.add(a, b)")
    tv, ta = med(sv), med(sa)
    rep.add("overhead", "one-point call (2 dots, rounding)", tv, "s", "numpy.add", ta, tv / ta,
            GOALS["one_point_vs_add"], samples={"velmora": sv, "numpy.add": sa})


def _peak_rss_kib():
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _reset_peak_rss():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _memory_worker(name, scale):
    import velmora

    w = getattr(workloads, name)(scale)
    # Load the module, NumPy's C API and the worker pool on a tiny request.
    small = getattr(workloads, name)(1e-6)
    small.run(velmora)
    reset = _reset_peak_rss()
    before = _peak_rss_kib()
    res = w.run(velmora)
    after = _peak_rss_kib()
    print(json.dumps({
        "before_kib": before, "after_kib": after, "result_bytes": int(res.nbytes),
        "peak_reset": reset, "ru_maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
    }))


def bench_memory(rep, scale):
    for name in ("rounding_2dot", "enum_4dot"):
        r = _run_child(["--_memory-worker", name, str(scale)], {})
        grow = (r["after_kib"] - r["before_kib"]) * 1024
        extra = max(0, grow - r["result_bytes"])
        ratio = extra / r["result_bytes"]
        how = "peak RSS reset before the call" if r["peak_reset"] else "ru_maxrss, not reset"
        rep.add("memory", f"extra peak memory, {name}", extra / 2**20, "MiB", "result",
                r["result_bytes"] / 2**20, ratio, GOALS["extra_peak_memory"], samples={"raw": r},
                note=f"peak RSS grew {grow / 2**20:.1f} MiB during the call ({how})")


# ----------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description="Benchmarks velmora against NumPy and numba references.")
    ap.add_argument("--quick", action="store_true", help="smaller inputs and fewer repeats")
    ap.add_argument("--json", default=os.path.join(HERE, "results", "latest.json"),
                    help="where to write the results (default: benchmarks/results/latest.json)")
    ap.add_argument("--repeats", type=int, default=None, help="timed runs per figure")
    ap.add_argument("--table", default=None,
                    help="also write the table as Markdown here (the docs include docs/measured/run.md)")
    ap.add_argument("--_scaling-worker", nargs="+", help=argparse.SUPPRESS)
    ap.add_argument("--_memory-worker", nargs=2, help=argparse.SUPPRESS)
    ap.add_argument("--_rounding-worker", nargs=2, help=argparse.SUPPRESS)
    ap.add_argument("--only", nargs="+", default=None,
                    help="run only these sections (rounding, enumeration, search, scaling, "
                         "overhead, memory)")
    args = ap.parse_args()

    if args._scaling_worker:
        name, scale, repeats, *solver = args._scaling_worker
        _scaling_worker(name, float(scale), int(repeats), *solver)
        return 0
    if args._rounding_worker:
        _rounding_one_thread_worker(float(args._rounding_worker[0]), int(args._rounding_worker[1]))
        return 0
    if args._memory_worker:
        name, scale = args._memory_worker
        _memory_worker(name, float(scale))
        return 0

    scale = 0.1 if args.quick else 1.0
    repeats = args.repeats or (5 if args.quick else 9)

    rep = Report(machine_info(), args.quick)
    rep.header()
    started = time.time()
    sections = {
        "rounding": lambda: (bench_rounding(rep, scale, repeats),
                             bench_rounding_one_thread(rep, scale, repeats)),
        "enumeration": lambda: bench_enumeration(rep, scale, repeats),
        "search": lambda: bench_search(rep, scale, repeats),
        "scaling": lambda: bench_scaling(rep, scale, repeats),
        "overhead": lambda: bench_overhead(rep, repeats),
        "memory": lambda: bench_memory(rep, scale),
    }
    for name, run in sections.items():
        if args.only is None or name in args.only:
            run()
    elapsed = time.time() - started

    goals = [r for r in rep.rows if r["met"] is not None]
    print("-" * 104)
    print(f"{sum(r['met'] for r in goals)} of {len(goals)} goals met; {elapsed:.0f} s")

    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"machine": rep.machine, "quick": args.quick, "scale": scale,
                   "repeats": repeats, "goals": GOALS, "rows": rep.rows,
                   "timestamp": time.strftime("%Y-%m-%dT%H:%M:%S%z")}, f, indent=1)
    print(f"results written to {args.json}")
    if args.table:
        command = "python3 benchmarks/run.py" + (" --quick" if args.quick else "")
        if args.only:
            command += " --only " + " ".join(args.only)
        os.makedirs(os.path.dirname(os.path.abspath(args.table)), exist_ok=True)
        with open(args.table, "w") as f:
            f.write(rep.markdown(command, elapsed))
        print(f"table written to {args.table}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
