"""The cost of diagrams with tunnel coupling, temperature and the sensor's
own charge, against the bare velmora call on the same grid.

    python3 benchmarks/tunnelling_diagram.py [--repeats 21] [--resolution 200]
                                             [--qdarts build/qdarts-venv/bin/python]
                                             [--table PATH]

1. The 200 x 200 quadruple dot with its sensor (examples/device_models.py)
   along vP2, vP3, with tunnel couplings of 0.02 meV between neighbouring
   dots, an electron temperature of 100 mK and every noise source (white,
   1/f, telegraph, drift, the dots' charge noise, readout filter, settling,
   pickup): the whole pipeline from the device (operating point, sensor
   tuning, scan, ground states with the sensor in them, thermal
   expectations, signal and noise) against velmora.ground_state alone on
   the array's gate voltages (tolerance 0.5). Goal: at most 3.
2. The 16-dot chain with 0.02 meV between neighbours at 100 mK, its middle
   pair along virtual plungers, 200 x 200: the whole diagram (operating
   point, scan, ground states, thermal expectations) against the bare call.
   Goal: at most 5.
   Beside each, the pipeline's own time in the compiled thermal
   expectations (velmora_sim.model._expectations) against the same bare call.
3. With --qdarts (the Python of a venv holding QDarts from PyPI, never the
   test environment): the double dot with its sensor and tunnelling, 100 x
   100, velmora_sim against QDarts's tunnelling simulation of the same
   device (benchmarks/qdarts_peer.py). Goal: at most 0.001.

The runs alternate in one process (QDarts in its own process, timed there
between ours) and the figures are medians. With --table the table is also
written to a Markdown file (the documentation includes
docs/measured/tunnelling_diagram.md).
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import velmora
import velmora_sim as vs
from velmora_sim.model import _thermal

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
from device_models import chain, double_dot_with_sensor, quadruple_dot_with_sensor  # noqa: E402

sys.path.insert(0, str(HERE))
from measured_table import report  # noqa: E402

TUNNEL_MEV = 0.02
KELVIN = 0.1
SENSOR = vs.Sensor("S", peak_conductance_e2h=1.0, temperature_k=0.1, tunnel_rate_hz=1.3e12)
WHITE = vs.WhiteNoise(sigma_e2h=0.008)
NOISE = vs.Noise(dwell_s=1e-3, white=WHITE, pink=vs.PinkNoise(amplitude_mev=0.0015),
                 telegraph=(vs.TelegraphNoise(coupling_mev=0.025, mean_time_low_s=0.6,
                                              mean_time_high_s=0.25),),
                 drift=vs.Drift(rate_mev_per_s=0.001),
                 readout_filter=vs.ReadoutFilter(time_constant_s=3e-4),
                 row_settling=vs.Settling(amplitude_e2h=0.01, time_constant_s=5e-3),
                 scan_settling=vs.Settling(amplitude_e2h=0.01, time_constant_s=2.0),
                 pickup=vs.Pickup(frequency_hz=50.0, amplitude_e2h=0.003))
DOTS = vs.DotChargeNoise(amplitude_mev=0.002, correlation=0.3)


def coupled(device: vs.Device) -> vs.Device:
    """The device with TUNNEL_MEV between neighbouring dots, at KELVIN."""
    n = device.n_dots
    tunnel = np.zeros((n, n))
    tunnel[np.arange(n - 1), np.arange(1, n)] = tunnel[np.arange(1, n), np.arange(n - 1)] = \
        TUNNEL_MEV
    return dataclasses.replace(device, tunnel_couplings_mev=tunnel, temperature_k=KELVIN)


def quadruple_pipeline(device: vs.Device, resolution: int, seed: int) -> vs.SensorSignal:
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 40.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D2", -30.0, 30.0, resolution),
                          vs.virtual_axis(device, "D3", -30.0, 30.0, resolution),
                          around=centre, sensor=SENSOR)
    return vs.measure(scan, SENSOR, noise=NOISE, charge_noise=DOTS, seed=seed,
                      warn=False).signal


def chain_pipeline(device: vs.Device, resolution: int) -> vs.ChargeDiagram:
    centre = vs.operating_point(device, np.full(device.n_dots, 3.0))
    return vs.solve(vs.Scan(device, vs.virtual_axis(device, "D8", -30.0, 30.0, resolution),
                            vs.virtual_axis(device, "D9", -30.0, 30.0, resolution),
                            around=centre))


def double_dot_pipeline(device: vs.Device, resolution: int) -> vs.SensorSignal:
    centre = vs.operating_point(device, [1.5, 1.5], around={"SG": 50.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D1", -20.0, 20.0, resolution),
                          vs.virtual_axis(device, "D2", -20.0, 20.0, resolution),
                          around=centre, sensor=SENSOR)
    return vs.sensor_signal(vs.solve(scan), SENSOR, warn=False)


# The time spent in the compiled thermal expectations during a pipeline, summed
# over its calls: the thermal part's own share of the whole.
_thermal_seconds = [0.0]
_compiled_expectations = _thermal.expectations


def _timed_expectations(*args):
    start = time.perf_counter()
    try:
        return _compiled_expectations(*args)
    finally:
        _thermal_seconds[0] += time.perf_counter() - start


_thermal.expectations = _timed_expectations


def against_bare(pipeline, scan: vs.Scan, device: vs.Device, repeats: int
                 ) -> tuple[float, float, float]:
    """Medians (ms) of the pipeline, of velmora's bare call on the same
    points, alternated, and of the pipeline's time in the thermal
    expectations."""
    v_g = np.ascontiguousarray(scan.voltages)
    whole, bare, thermal = [], [], []
    for repeat in range(repeats + 2):
        start = time.perf_counter()
        velmora.ground_state(v_g, device.c_gd, device.c_dd_inv, 0.5)
        middle = time.perf_counter()
        _thermal_seconds[0] = 0.0
        pipeline(repeat)
        end = time.perf_counter()
        if repeat >= 2:  # the first runs warm the pool and the caches
            bare.append(middle - start)
            whole.append(end - middle)
            thermal.append(_thermal_seconds[0])
    return (statistics.median(whole) * 1e3, statistics.median(bare) * 1e3,
            statistics.median(thermal) * 1e3)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=21)
    parser.add_argument("--resolution", type=int, default=200)
    parser.add_argument("--qdarts", help="Python of a venv that holds QDarts")
    parser.add_argument("--table", type=Path, help="also write the table here, as Markdown")
    args = parser.parse_args(argv)
    rows = []

    quad = coupled(quadruple_dot_with_sensor())
    signal = quadruple_pipeline(quad, args.resolution, 0)
    whole, bare, thermal = against_bare(
        lambda seed: quadruple_pipeline(quad, args.resolution, seed), signal.scan, quad,
        args.repeats)
    rows.append(("quadruple dot + sensor, t, T and every noise source, whole pipeline", whole,
                 bare, 3.0))
    rows.append(("of which the thermal expectations (compiled)", thermal, bare, None))

    long_chain = coupled(chain(16))
    diagram = chain_pipeline(long_chain, args.resolution)
    assert np.abs(diagram.mean_occupations - diagram.occupations).max() > 0.1
    whole, bare, thermal = against_bare(
        lambda seed: chain_pipeline(long_chain, args.resolution), diagram.scan, long_chain,
        args.repeats)
    rows.append(("16-dot chain, t and T, middle pair, whole diagram", whole, bare, 5.0))
    rows.append(("of which the thermal expectations (compiled)", thermal, bare, None))

    lines = [
        f"Measured with `python3 benchmarks/tunnelling_diagram.py"
        f"{' --qdarts ' + args.qdarts if args.qdarts else ''}` ({time.strftime('%Y-%m-%d')}, "
        f"{len(os.sched_getaffinity(0))} processors available, load "
        f"{os.getloadavg()[0]:.0f}): {args.resolution} x {args.resolution} points, "
        f"t = {TUNNEL_MEV:g} meV, T = {KELVIN * 1e3:g} mK, medians of {args.repeats} "
        f"interleaved runs (QDarts: 3 runs, each between 20 of ours).", "",
        "| benchmark | velmora_sim | reference | ratio | goal |", "|---|---|---|---|---|"]
    for name, whole, bare, goal in rows:
        ratio = whole / bare
        verdict = "" if goal is None else f"≤ {goal:g}{'' if ratio <= goal else ' (not met)'}"
        lines.append(f"| {name} / bare velmora call | {whole:.1f} ms | {bare:.2f} ms | "
                     f"{ratio:.2f} | {verdict} |")

    if args.qdarts:
        pair = coupled(double_dot_with_sensor())
        ours = double_dot_pipeline(pair, 100)
        peer = subprocess.Popen([args.qdarts, str(HERE / "qdarts_peer.py"), "--worker"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert peer.stdin is not None and peer.stdout is not None
        description = json.dumps(_qdarts_description(pair, ours.scan))
        theirs, mine = [], []
        for _ in range(3):
            peer.stdin.write(description + "\n")
            peer.stdin.flush()
            theirs.append(float(peer.stdout.readline()))
            start = time.perf_counter()
            for _ in range(20):
                double_dot_pipeline(pair, 100)
            mine.append((time.perf_counter() - start) / 20)
        peer.stdin.write("quit\n")
        peer.stdin.flush()
        peer.wait()
        ours_ms, theirs_ms = statistics.median(mine) * 1e3, statistics.median(theirs) * 1e3
        ratio = ours_ms / theirs_ms
        lines.append(f"| double dot + sensor, t and T, 100 x 100 / QDarts tunnelling simulation "
                     f"| {ours_ms:.2f} ms | {theirs_ms:.0f} ms | {ratio:.2g} | ≤ 0.001"
                     f"{'' if ratio <= 0.001 else ' (not met)'} |")
    report(lines, args.table)


def _qdarts_description(device: vs.Device, scan: vs.Scan) -> dict[str, object]:
    """The same device for QDarts: its capacitances (aF), the scan's corner
    and axes in gate voltages (mV), the tunnel coupling (meV) and
    temperature (K)."""
    return {
        "gate_caps_af": device.gate_caps_af.tolist(), "mutual_caps_af": device.mutual_caps_af.tolist(),
        "other_caps_af": device.other_caps_af.tolist(), "n_dots": device.n_dots,
        "origin": (scan.origin + scan.axes[0].values[0] * scan.axes[0].direction
                   + scan.axes[1].values[0] * scan.axes[1].direction).tolist(),
        "first": (np.ptp(scan.axes[0].values) * scan.axes[0].direction).tolist(),
        "second": (np.ptp(scan.axes[1].values) * scan.axes[1].direction).tolist(),
        "resolution": len(scan.axes[0].values),
        "tunnel_mev": float(device.tunnel_couplings_mev[0, 1]), "kelvin": device.temperature_k,
    }


if __name__ == "__main__":
    main()
