"""The cost of a fast telegraph fluctuator against a slow one.

    python3 benchmarks/telegraph_dwell.py [--repeats 11] [--resolution 400]

A 400 x 400 sensor diagram of the quadruple dot (examples/device_models.py)
with 1 ms points and one two-level fluctuator next to the sensor, from the
scan to the noisy signal (ground states, sensor, noise), once with mean
times of 1 µs in each state (2000 switches a point, recorded as the
average over each dwell) and once with 1 ms (one switch a point), then the
noise alone, and 1e-300 s (beyond any count). The runs alternate in one
process; times are medians, memory is the peak of the allocations traced
by tracemalloc (NumPy reports its arrays there) during one run of each,
less the signal itself. Goals: fast / slow at most 1.5 in time and 1.2 in
memory, for the whole diagram. With --table the table is also written to a
Markdown file (the documentation includes docs/measured/telegraph_dwell.md,
written so).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
import tracemalloc
import warnings
from pathlib import Path

import velmora_sim as vs

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from device_models import quadruple_dot_with_sensor  # noqa: E402
from measured_table import report  # noqa: E402

SENSOR = vs.Sensor("S", peak_conductance_e2h=0.5, temperature_k=0.1, tunnel_rate_hz=3e11)
GOALS = {"time": 1.5, "memory": 1.2}


def noise(mean_time_s: float) -> vs.Noise:
    return vs.Noise(dwell_s=1e-3, white=vs.WhiteNoise(sigma_e2h=0.008),
                    telegraph=vs.TelegraphNoise(coupling_mev=0.025, mean_time_low_s=mean_time_s,
                                                mean_time_high_s=mean_time_s))


def main(argv: list[str] | None = None) -> dict[str, float]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=11)
    parser.add_argument("--resolution", type=int, default=400)
    parser.add_argument("--table", type=Path, help="also write the table here, as Markdown")
    args = parser.parse_args(argv)
    device = quadruple_dot_with_sensor()
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 40.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D2", -30.0, 30.0, args.resolution),
                          vs.virtual_axis(device, "D3", -30.0, 30.0, args.resolution),
                          around=centre, sensor=SENSOR)
    cases = {"1 µs": noise(1e-6), "1 ms": noise(1e-3), "1e-300 s": noise(1e-300)}

    def whole(case: str, seed: int) -> vs.SensorSignal:
        # The sensor crosses its peaks in this wide scan; its warning is not
        # what is timed.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return vs.sensor_signal(vs.solve(scan), SENSOR, noise=cases[case], seed=seed)

    def alone(case: str, seed: int) -> object:
        return cases[case].potential(scan.n_points, seed)

    results: dict[str, float] = {}
    command = "python3 benchmarks/telegraph_dwell.py" + (
        f" --resolution {args.resolution}" if args.resolution != 400 else "")
    lines = [
        f"Measured with `{command}` ({time.strftime('%Y-%m-%d')}, "
        f"{len(os.sched_getaffinity(0))} processors available): {scan.n_points} points, "
        f"1 ms a point, one fluctuator of the given mean times; times are medians of "
        f"{args.repeats} interleaved runs, memory the traced peak of one run.",
        "",
        "| what | 1 µs | 1 ms | 1e-300 s | 1 µs / 1 ms | goal |",
        "|---|---|---|---|---|---|"]
    for label, run in (("whole diagram, time", whole), ("noise alone, time", alone)):
        times: dict[str, list[float]] = {case: [] for case in cases}
        for repeat in range(args.repeats + 1):
            for case in cases:
                start = time.perf_counter()
                run(case, repeat)
                if repeat:  # the first round warms velmora's pool and the caches
                    times[case].append(time.perf_counter() - start)
        medians = {case: statistics.median(t) * 1e3 for case, t in times.items()}
        ratio = medians["1 µs"] / medians["1 ms"]
        results[label] = ratio
        goal = f"≤ {GOALS['time']:g}" if label.startswith("whole") else ""
        lines.append(f"| {label} | {medians['1 µs']:.1f} ms | {medians['1 ms']:.1f} ms | "
                     f"{medians['1e-300 s']:.1f} ms | {ratio:.2f} | {goal} |")
    for label, run in (("whole diagram, memory", whole), ("noise alone, memory", alone)):
        peaks = {}
        for case in cases:
            tracemalloc.start()
            result = run(case, 0)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            del result
            peaks[case] = (peak - 8 * scan.n_points) / 2**20
        ratio = peaks["1 µs"] / peaks["1 ms"]
        results[label] = ratio
        goal = f"≤ {GOALS['memory']:g}" if label.startswith("whole") else ""
        lines.append(f"| {label} | {peaks['1 µs']:.1f} MiB | {peaks['1 ms']:.1f} MiB | "
                     f"{peaks['1e-300 s']:.1f} MiB | {ratio:.2f} | {goal} |")
    report(lines, args.table)
    return results


if __name__ == "__main__":
    main()
