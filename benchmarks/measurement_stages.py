"""The measurement's own stages against the bare velmora call on the same
points.

    python3 benchmarks/measurement_stages.py [--repeats 41] [--resolution 200]
                                             [--baseline PYTHON] [--table PATH]

The 200 x 200 quadruple dot with its sensor of benchmarks/tunnelling_diagram.py
(t = 0.02 meV, 100 mK, every noise source), solved once; then each stage of
the measurement wing that its pipeline runs after the operating point:

- the dots' charge noise: `DotChargeNoise.offset_charges`, the offsets the
  ground state is solved with (seven 1/f series on four dots and their three
  pairs of neighbours);
- the sensor's signal with every noise source and the readout
  (`sensor_signal`: the sensor's potential, its 1/f noise, drift and
  fluctuator, the peaks, the readout filter, settling, pickup and white
  noise);
- both, what the wing adds to a measurement;
- the whole pipeline of tunnelling_diagram.py, from the device to the signal;

each against velmora.ground_state on the array's gate voltages (tolerance
0.5). Each build runs in a worker process of its own; the runs alternate
stage by stage and build by build, and the figures are medians. With
--baseline, the Python of an environment holding another build of velmora
runs the same stages beside this one, and the last column compares the
two. With --table the table is also written to a Markdown file (the
documentation includes docs/measured/measurement_stages.md).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
STAGES = {
    "bare": "the bare velmora call (`velmora.ground_state`)",
    "dots": "the dots' charge noise (`DotChargeNoise.offset_charges`)",
    "sensor": "the sensor's signal, every noise source and the readout (`sensor_signal`)",
    "wing": "both: the measurement wing's share of a measurement",
    "pipeline": "the whole pipeline of tunnelling_diagram.py",
}


def worker(resolution: int) -> None:
    """Answers each line "stage seed" with the seconds the stage took."""
    sys.path.insert(0, str(HERE))
    sys.path.insert(0, str(HERE.parent / "examples"))
    import numpy as np

    import velmora
    import velmora_sim as vs
    from device_models import quadruple_dot_with_sensor
    from tunnelling_diagram import DOTS, NOISE, SENSOR, coupled, quadruple_pipeline

    device = coupled(quadruple_dot_with_sensor())
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 40.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D2", -30.0, 30.0, resolution),
                          vs.virtual_axis(device, "D3", -30.0, 30.0, resolution),
                          around=centre, sensor=SENSOR)
    diagram = vs.solve(scan, charge_noise=DOTS, seed=1, warn=False)
    v_g = np.ascontiguousarray(scan.voltages)

    def wing(seed: int) -> None:
        DOTS.offset_charges(scan, seed)
        vs.sensor_signal(diagram, SENSOR, noise=NOISE, seed=seed, warn=False)

    runs = {
        "bare": lambda seed: velmora.ground_state(v_g, device.c_gd, device.c_dd_inv, 0.5),
        "dots": lambda seed: DOTS.offset_charges(scan, seed),
        "sensor": lambda seed: vs.sensor_signal(diagram, SENSOR, noise=NOISE, seed=seed,
                                                warn=False),
        "wing": wing,
        "pipeline": lambda seed: quadruple_pipeline(device, resolution, seed),
    }
    for run in runs.values():  # the first runs warm the pool and the caches
        run(0)
        run(1)
    print("ready", flush=True)
    for line in sys.stdin:
        stage, seed = line.split()
        start = time.perf_counter()
        runs[stage](int(seed))
        print(time.perf_counter() - start, flush=True)


def main(argv: list[str] | None = None) -> dict[str, dict[str, float]]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=41)
    parser.add_argument("--resolution", type=int, default=200)
    parser.add_argument("--baseline", help="Python of an environment with another velmora build")
    parser.add_argument("--table", type=Path, help="also write the table here, as Markdown")
    parser.add_argument("--_worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args._worker:
        worker(args.resolution)
        return {}

    builds = {"now": sys.executable}
    if args.baseline:
        builds["base"] = args.baseline
    workers = {build: subprocess.Popen(
        [python, str(Path(__file__).resolve()), "--_worker", "--resolution",
         str(args.resolution)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for build, python in builds.items()}
    for process in workers.values():
        assert process.stdout is not None and process.stdout.readline().strip() == "ready"
    times: dict[str, dict[str, list[float]]] = {b: {s: [] for s in STAGES} for b in builds}
    for repeat in range(args.repeats):
        for stage in STAGES:
            # Each build goes first every other round.
            for build in (list(builds) if repeat % 2 == 0 else list(builds)[::-1]):
                process = workers[build]
                assert process.stdin is not None and process.stdout is not None
                process.stdin.write(f"{stage} {repeat}\n")
                process.stdin.flush()
                times[build][stage].append(float(process.stdout.readline()))
    for process in workers.values():
        assert process.stdin is not None
        process.stdin.close()
        process.wait()
    medians = {b: {s: statistics.median(v) for s, v in stages.items()}
               for b, stages in times.items()}

    now = medians["now"]
    base = medians.get("base")
    command = "python3 benchmarks/measurement_stages.py" + (
        f" --resolution {args.resolution}" if args.resolution != 200 else "") + (
        " --baseline PYTHON" if base else "")
    head = "| stage | this build | / bare call |"
    rule = "|---|---|---|"
    if base:
        head += " baseline | / its bare call | this build / baseline |"
        rule += "---|---|---|"
    lines = [
        f"Measured with `{command}` ({time.strftime('%Y-%m-%d')}, "
        f"{len(os.sched_getaffinity(0))} processors available, load {os.getloadavg()[0]:.0f}): "
        f"{args.resolution ** 2} points of the quadruple dot + sensor of tunnelling_diagram.py, "
        f"medians of {args.repeats} interleaved runs"
        f"{', each build in a worker process of its own' if base else ''}.", "", head, rule]
    for stage, name in STAGES.items():
        row = f"| {name} | {now[stage] * 1e3:.2f} ms | {now[stage] / now['bare']:.2f} |"
        if base:
            row += (f" {base[stage] * 1e3:.2f} ms | {base[stage] / base['bare']:.2f} | "
                    f"{now[stage] / base[stage]:.2f} |")
        lines.append(row)
    sys.path.insert(0, str(HERE))
    from measured_table import report
    report(lines, args.table)
    return medians


if __name__ == "__main__":
    main()
