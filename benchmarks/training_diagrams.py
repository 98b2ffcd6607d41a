"""Labelled training diagrams per second, side by side with SimCATS.

    python -m venv build/peers-venv && build/peers-venv/bin/pip install simcats qdflow
    python benchmarks/training_diagrams.py [--rounds 7] [--peers-python build/peers-venv/bin/python]

velmora_sim: 100 x 100 quadruple-dot training samples drawn by
`samplers.TrainingSettings` with two sensors, every noise source (white,
1/f, telegraph, drift) and every artefact (latching, dot jumps, imperfect
virtual gates, sensor background), each with every label (configuration
per pixel, transition masks by kind, triple points, the device's, sensors',
noise's and artefacts' parameters), assembled into an xarray Dataset
(`datasets.training_set`). SimCATS: 100 x 100 double-dot diagrams of its
default GaAs_v1 configuration, in its own venv (benchmarks/peer_diagrams.py
as a worker process, so neither environment holds the other's packages).
A second row draws the same settings with temperature and tunnelling on
(WARM_SETTINGS), whatever the samplers' defaults of the day are. A third
draws the samplers' defaults of the day as they are (`TrainingSettings()`:
their resolution, dots and sensors, temperature and tunnelling on, the
visibility labels) against SimCATS at the same resolution: the row the
goal is of. The sides alternate in rounds in one run; the figures are
medians of the rounds. Goal: velmora_sim's rate with the defaults at least
20 times SimCATS's; the script exits 1 below it.

With --workers N the velmora_sim side also makes each round's samples on a
LocalCluster of N worker processes (`batches.local_cluster`, blocks of
`datasets.write_training_set`'s kind gathered here), reported beside the
one-process figure; SimCATS stays one process.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from velmora_sim.training import batches, datasets, samplers
from measured_table import report  # noqa: E402

GOAL = 20.0
ROOT = Path(__file__).resolve().parents[1]
SETTINGS = samplers.TrainingSettings(
    array=samplers.ArraySampler(n_dots=4, n_sensors=2),
    scan=samplers.ScanSampler(resolution=100),
    artefacts=samplers.ArtefactSampler(latching=0.5, jumps=2))
# The same with temperature and tunnelling on whatever the array sampler's
# defaults are: 0.01-0.05 meV between neighbours, 50-200 mK.
WARM_SETTINGS = dataclasses.replace(
    SETTINGS, array=dataclasses.replace(SETTINGS.array, tunnel_coupling_mev=(0.01, 0.05),
                                        temperature_k=(0.05, 0.2)))
# The samplers' defaults of the day, as a user gets them.
DEFAULTS = samplers.TrainingSettings()


def _range(bounds: tuple[float, float], scale: float) -> str:
    return f"{bounds[0] * scale:g}–{bounds[1] * scale:g}"


def main(argv: list[str] | None = None) -> float:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--peer-diagrams", type=int, default=4,
                        help="SimCATS diagrams per round")
    parser.add_argument("--diagrams", type=int, default=100,
                        help="velmora_sim samples per round")
    parser.add_argument("--peers-python", default=str(ROOT / "build/peers-venv/bin/python"))
    parser.add_argument("--workers", type=int, default=0)
    parser.add_argument("--table", type=Path, help="also write the table here, as Markdown")
    args = parser.parse_args(argv)
    cluster = batches.local_cluster(n_workers=args.workers) if args.workers else None
    client = cluster.__enter__() if cluster is not None else None

    peer = subprocess.Popen([args.peers_python, str(ROOT / "benchmarks/peer_diagrams.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert peer.stdin is not None and peer.stdout is not None
    nx, ny = DEFAULTS.scan.shape
    if nx != ny:
        raise SystemExit(f"the defaults' scan is {nx} x {ny}; SimCATS's here is square")
    datasets.training_set(SETTINGS, range(3))  # imports and first calls
    datasets.training_set(WARM_SETTINGS, range(3))
    datasets.training_set(DEFAULTS, range(3))
    ours, warm, theirs, parallel, default, theirs_default = [], [], [], [], [], []
    try:
        for round_ in range(args.rounds):
            peer.stdin.write(f"simcats {args.peer_diagrams}\n")
            peer.stdin.flush()
            theirs.append(args.peer_diagrams / float(peer.stdout.readline()))
            peer.stdin.write(f"simcats {args.peer_diagrams} {nx}\n")
            peer.stdin.flush()
            theirs_default.append(args.peer_diagrams / float(peer.stdout.readline()))
            seeds = range(round_ * args.diagrams, (round_ + 1) * args.diagrams)
            start = time.perf_counter()
            datasets.training_set(DEFAULTS, seeds)
            default.append(args.diagrams / (time.perf_counter() - start))
            start = time.perf_counter()
            data = datasets.training_set(SETTINGS, seeds)
            ours.append(args.diagrams / (time.perf_counter() - start))
            start = time.perf_counter()
            datasets.training_set(WARM_SETTINGS, seeds)
            warm.append(args.diagrams / (time.perf_counter() - start))
            if client is not None:
                block = max(1, args.diagrams // (2 * args.workers))
                parts = [list(seeds[i:i + block]) for i in range(0, len(seeds), block)]
                start = time.perf_counter()
                blocks = client.gather(client.map(datasets._block, [SETTINGS] * len(parts),
                                                  parts, pure=False))
                parallel.append(args.diagrams / (time.perf_counter() - start))
                assert sum(b.sizes["sample"] for b in blocks) == args.diagrams
        peer.stdin.write("quit\n")
        peer.stdin.flush()
    finally:
        peer.wait(timeout=60)
        if cluster is not None:
            cluster.__exit__(None, None, None)
    assert data["signal"].shape == (args.diagrams, 2, 100, 100)
    rate, peer_rate = statistics.median(ours), statistics.median(theirs)
    ratio = rate / peer_rate
    usual, peer_usual = statistics.median(default), statistics.median(theirs_default)
    goal = usual / peer_usual
    lines = [f"Measured with `python3 benchmarks/training_diagrams.py --workers {args.workers}` "
             f"({datetime.date.today()}, {len(os.sched_getaffinity(0))} processors available, "
             f"shared): medians of {args.rounds} alternating rounds ({args.diagrams} "
             f"velmora_sim samples, {args.peer_diagrams} SimCATS diagrams each).", "",
             "| benchmark | velmora_sim | SimCATS 2.0.0 | ratio | goal |", "|---|---|---|---|---|",
             f"| 100 × 100 diagrams per second: quadruple dot, 2 sensors, every noise source, "
             f"artefact and label, one process / SimCATS GaAs_v1 double dot | {rate:.1f} | "
             f"{peer_rate:.2f} | {ratio:.1f} | |"]
    hot = statistics.median(warm)
    lines.append(f"| same with temperature (50–200 mK) and tunnelling (0.01–0.05 meV) on, one "
                 f"process / SimCATS | {hot:.1f} | {peer_rate:.2f} | {hot / peer_rate:.1f} | |")
    if parallel:
        par = statistics.median(parallel)
        lines.append(f"| same, velmora_sim on a LocalCluster of {args.workers} processes / "
                     f"SimCATS in one | {par:.1f} | {peer_rate:.2f} | {par / peer_rate:.1f} | |")
    lines.append(f"| {nx} × {ny} diagrams per second: the samplers' defaults as they are "
                 f"(`TrainingSettings()`: {DEFAULTS.array.n_dots} dots, "
                 f"{DEFAULTS.array.n_sensors} sensor{'s' if DEFAULTS.array.n_sensors > 1 else ''}, "
                 f"{_range(DEFAULTS.array.temperature_k, 1e3)} mK, tunnelling "
                 f"{_range(DEFAULTS.array.tunnel_coupling_mev, 1e3)} µeV, every label and the "
                 f"visibility labels), one "
                 f"process / SimCATS GaAs_v1 at {nx} × {ny} | {usual:.1f} | {peer_usual:.2f} | "
                 f"{goal:.1f} | ≥ {GOAL:g}{'' if goal >= GOAL else ' (not met)'} |")
    report(lines, args.table)
    return goal


if __name__ == "__main__":
    sys.exit(0 if main() >= GOAL else 1)
