"""The measurement's own stages against the bare velmora call on the same
points.

    python3 benchmarks/measurement_stages.py [--repeats 41] [--resolution 200]
                                             [--table PATH]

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

each against velmora.ground_state on the array's gate voltages (tolerance
0.5), the runs alternating in one process (benchmarks/alternating.py), the
figures medians. With --table the table is also written to a Markdown file
(the documentation includes docs/measured/measurement_stages.md).
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

import velmora
import velmora_sim as vs

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
from alternating import medians  # noqa: E402
from device_models import quadruple_dot_with_sensor  # noqa: E402
from measured_table import report  # noqa: E402
from tunnelling_diagram import DOTS, NOISE, SENSOR, coupled  # noqa: E402


def main(argv: list[str] | None = None) -> dict[str, float]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=41)
    parser.add_argument("--resolution", type=int, default=200)
    parser.add_argument("--table", type=Path, help="also write the table here, as Markdown")
    args = parser.parse_args(argv)

    device = coupled(quadruple_dot_with_sensor())
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 40.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D2", -30.0, 30.0, args.resolution),
                          vs.virtual_axis(device, "D3", -30.0, 30.0, args.resolution),
                          around=centre, sensor=SENSOR)
    diagram = vs.solve(scan, charge_noise=DOTS, seed=1, warn=False)
    v_g = np.ascontiguousarray(scan.voltages)

    def wing() -> None:
        DOTS.offset_charges(scan, 1)
        vs.sensor_signal(diagram, SENSOR, noise=NOISE, seed=1, warn=False)

    times = medians({
        "bare": lambda: velmora.ground_state(v_g, device.c_gd, device.c_dd_inv, 0.5),
        "dots": lambda: DOTS.offset_charges(scan, 1),
        "sensor": lambda: vs.sensor_signal(diagram, SENSOR, noise=NOISE, seed=1, warn=False),
        "wing": wing,
    }, args.repeats)
    bare = times["bare"]
    command = "python3 benchmarks/measurement_stages.py" + (
        f" --resolution {args.resolution}" if args.resolution != 200 else "")
    lines = [
        f"Measured with `{command}` ({time.strftime('%Y-%m-%d')}, "
        f"{len(os.sched_getaffinity(0))} processors available, load {os.getloadavg()[0]:.0f}): "
        f"{scan.n_points} points of the quadruple dot + sensor of tunnelling_diagram.py, "
        f"medians of {args.repeats} interleaved runs.", "",
        "| stage | velmora_sim | bare velmora call | ratio |", "|---|---|---|---|"]
    for key, name in (("dots", "the dots' charge noise (`DotChargeNoise.offset_charges`)"),
                      ("sensor", "the sensor's signal, every noise source and the readout "
                                 "(`sensor_signal`)"),
                      ("wing", "both: the measurement wing's share of a measurement")):
        lines.append(f"| {name} | {times[key] * 1e3:.2f} ms | {bare * 1e3:.2f} ms | "
                     f"{times[key] / bare:.2f} |")
    report(lines, args.table)
    return {key: value / bare for key, value in times.items()}


if __name__ == "__main__":
    main()
