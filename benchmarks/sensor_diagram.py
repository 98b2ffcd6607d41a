"""The cost of a whole measured diagram against the bare velmora call.

    python benchmarks/sensor_diagram.py [--repeats 41] [--resolution 200] [--table PATH]

A 200 x 200 charge-sensor diagram of the quadruple dot with a sensor
(examples/device_models.py) along the virtual plungers vP2, vP3, with every
noise source (white, 1/f, telegraph, drift), built from the device by
velmora_sim: operating point, sensor tuning, scan, ground states, report,
sensor signal and noise. It is timed against velmora.ground_state alone on
the same points with the same tolerance, given the gate voltages (the
bare call a user would make), and, for reference, given the scan's own
coordinates (what velmora_sim hands it: each axis's value and 1, three
columns instead of five gates, the same induced charges). The runs
alternate in one process and the figures are medians. Goal: the whole
diagram costs at most 3 times the bare call. With --table the table is also
written to a Markdown file (the documentation includes
docs/measured/sensor_diagram.md, written so).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

import velmora
import velmora_sim as vs

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from device_models import quadruple_dot_with_sensor  # noqa: E402
from measured_table import report  # noqa: E402

GOAL = 3.0
SENSOR = vs.Sensor("S", peak_conductance_e2h=1.0, temperature_k=0.1, tunnel_rate_hz=1.3e12)  # the quick start's
NOISE = vs.Noise(dwell_s=1e-3, white=vs.WhiteNoise(sigma_e2h=0.008),
                 pink=vs.PinkNoise(amplitude_mev=0.0015),
                 telegraph=(vs.TelegraphNoise(coupling_mev=0.025, mean_time_low_s=0.6,
                                              mean_time_high_s=0.25),),
                 drift=vs.Drift(rate_mev_per_s=0.001))


def whole_diagram(device: vs.Device, resolution: int, seed: int) -> vs.SensorSignal:
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 40.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D2", -30.0, 30.0, resolution),
                          vs.virtual_axis(device, "D3", -30.0, 30.0, resolution),
                          around=centre, sensor=SENSOR)
    return vs.sensor_signal(vs.solve(scan), SENSOR, noise=NOISE, seed=seed)


def main(argv: list[str] | None = None) -> float:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=41)
    parser.add_argument("--resolution", type=int, default=200)
    parser.add_argument("--table", type=Path, help="also write the table here, as Markdown")
    args = parser.parse_args(argv)

    device = quadruple_dot_with_sensor()
    signal = whole_diagram(device, args.resolution, 0)
    v_g = np.ascontiguousarray(signal.scan.voltages)
    c_gd, c_dd_inv = device.c_gd, device.c_dd_inv
    expected = velmora.ground_state(v_g, c_gd, c_dd_inv, 0.5)
    # The bare call solves the array with the sensor left out, as a user
    # handing velmora the device's arrays would; the pipeline solves the
    # sensor with it (its default).
    assert np.array_equal(vs.solve(signal.scan, include_sensors=False).occupations.reshape(
        expected.shape), expected)

    coordinates, coupling = signal.scan.coordinates(c_gd)
    assert np.array_equal(velmora.ground_state(coordinates, coupling, c_dd_inv, 0.5), expected)

    bare, reduced, whole = [], [], []
    for repeat in range(args.repeats + 2):
        start = time.perf_counter()
        velmora.ground_state(v_g, c_gd, c_dd_inv, 0.5)
        middle = time.perf_counter()
        whole_diagram(device, args.resolution, repeat)
        end = time.perf_counter()
        velmora.ground_state(coordinates, coupling, c_dd_inv, 0.5)
        last = time.perf_counter()
        if repeat >= 2:  # the first runs warm the pool and the caches
            bare.append(middle - start)
            whole.append(end - middle)
            reduced.append(last - end)
    bare_ms, whole_ms = statistics.median(bare) * 1e3, statistics.median(whole) * 1e3
    reduced_ms = statistics.median(reduced) * 1e3
    ratio = whole_ms / bare_ms
    points = args.resolution ** 2
    command = "python3 benchmarks/sensor_diagram.py" + (
        f" --resolution {args.resolution}" if args.resolution != 200 else "")
    lines = [
        f"Measured with `{command}` ({time.strftime('%Y-%m-%d')}, {len(os.sched_getaffinity(0))} "
        f"processors available): {points} points, quadruple dot + sensor, all noise sources, "
        f"medians of {args.repeats} interleaved runs.",
        "",
        "| benchmark | velmora_sim | velmora alone | ratio | goal |",
        "|---|---|---|---|---|",
        f"| whole sensor diagram, against the call on the gate voltages | {whole_ms:.2f} ms | "
        f"{bare_ms:.2f} ms | {ratio:.2f} | ≤ {GOAL:g}{'' if ratio <= GOAL else ' (not met)'} |",
        f"| same, against the call on the scan's coordinates | {whole_ms:.2f} ms | "
        f"{reduced_ms:.2f} ms | {whole_ms / reduced_ms:.2f} | |",
    ]
    report(lines, args.table)
    return ratio


if __name__ == "__main__":
    main()
