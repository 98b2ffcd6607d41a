"""Many diagrams at once: training sets of noisy sensor diagrams from
randomised devices, and large scans split into row blocks, on one machine
or over a Dask cluster (needs dask[array,distributed]).

One seed gives one sample exactly, wherever it is computed: the seed's
sequence is split into a stream for the device and the operating point and
one for the noise. On one machine every diagram is one velmora call, which
spreads the points over velmora's own threads. On Dask, each task computes
a block of samples (or solves a block of rows) in a worker process; since
velmora holds the GIL for a whole call and runs its own pool, a worker
process should run one task at a time with a velmora pool of
processors / worker processes threads (`local_cluster` sets that up).
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

import velmora

from .device import Device
from .diagrams import ChargeDiagram, solve
from .noise import Noise
from .scans import Scan, operating_point, virtual_axis
from .sensor import Sensor, SensorSignal, sensor_scan, sensor_signal
from .checks import span, whole

Range = tuple[float, float]
# Dask is optional and untyped: its arrays and clients are typed Any here.
LazyArray = Any
Client = Any


def _dask(module: str) -> Any:
    return importlib.import_module(module)


@dataclass(frozen=True)
class RandomChain:
    """Ranges (uniform) of randomised linear chains of dots with one sensing
    dot beside the last dot, in aF. Every device drawn is a valid capacitance
    network: all capacitances are positive."""

    n_dots: int = 4
    plunger_af: Range = (5.0, 9.0)  # each plunger to its own dot
    cross_talk: Range = (0.15, 0.35)  # ratio per dot of distance
    mutual_af: Range = (6.0, 14.0)  # neighbouring dots
    next_mutual: Range = (0.05, 0.15)  # next-nearest, as a fraction of the neighbours'
    other_af: Range = (15.0, 35.0)  # leads and ground
    sensor_mutual_af: Range = (3.0, 8.0)  # the sensor to the last dot; 0.3 per dot further
    sensor_gate_af: Range = (6.0, 9.0)
    sensor_other_af: Range = (40.0, 70.0)

    def __post_init__(self) -> None:
        whole("RandomChain", "n_dots", self.n_dots, minimum=1)
        for name in ("plunger_af", "cross_talk", "mutual_af", "next_mutual", "other_af",
                     "sensor_mutual_af", "sensor_gate_af", "sensor_other_af"):
            span("RandomChain", name, getattr(self, name))

    def device(self, rng: np.random.Generator) -> Device:
        n = self.n_dots
        dist = np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
        gate_caps = np.zeros((n + 1, n + 1))
        gate_caps[:n, :n] = (rng.uniform(*self.plunger_af, n)[:, None]
                             * rng.uniform(*self.cross_talk) ** dist)
        gate_caps[n, n] = rng.uniform(*self.sensor_gate_af)
        reach = 0.3 ** np.arange(n)[::-1]  # from the sensor's end of the chain
        gate_caps[n, :n] = 0.2 * gate_caps[n, n] * reach
        gate_caps[:n, n] = 0.05 * gate_caps[n, n] * reach
        nearest = rng.uniform(*self.mutual_af, max(n - 1, 0))
        mutual = np.zeros((n + 1, n + 1))
        for i, value in enumerate(nearest):
            mutual[i, i + 1] = mutual[i + 1, i] = value
        for i in range(n - 2):
            mutual[i, i + 2] = mutual[i + 2, i] = (rng.uniform(*self.next_mutual)
                                                   * min(nearest[i], nearest[i + 1]))
        mutual[n, :n] = mutual[:n, n] = rng.uniform(*self.sensor_mutual_af) * reach
        other = np.append(rng.uniform(*self.other_af, n), rng.uniform(*self.sensor_other_af))
        return Device.from_capacitances(
            [f"D{i + 1}" for i in range(n)], [f"P{i + 1}" for i in range(n)] + ["SG"],
            gate_caps, mutual, other, sensors=["S"],
            plungers=[f"P{i + 1}" for i in range(n)] + ["SG"], name=f"random {n}-dot chain")


@dataclass(frozen=True)
class DiagramSettings:
    """What every sample of a training set is: a sensor diagram of a random
    device along the virtual plungers of two neighbouring dots, centred on a
    random configuration, `half_width_cells` charging energies either side."""

    devices: RandomChain = field(default_factory=RandomChain)
    resolution: int = 64
    half_width_cells: float = 1.5
    electrons: tuple[int, int] = (2, 4)  # electrons per dot at the centre, inclusive
    sensor: Sensor = field(default_factory=lambda: Sensor("S", tunnel_rate_hz=3e11))
    noise: Noise | None = None
    tolerance: float = 0.5

    def __post_init__(self) -> None:
        whole("DiagramSettings", "resolution", self.resolution, minimum=1)
        span("DiagramSettings", "electrons", self.electrons)


@dataclass(frozen=True, eq=False)
class Sample:
    seed: int
    device: Device
    dots: tuple[str, str]
    diagram: ChargeDiagram
    signal: SensorSignal


def sample(settings: DiagramSettings, seed: int) -> Sample:
    """The sample of one seed."""
    device_stream, noise_stream = np.random.SeedSequence(seed).spawn(2)
    rng = np.random.default_rng(device_stream)
    device = settings.devices.device(rng)
    first = int(rng.integers(0, device.n_dots - 1)) if device.n_dots > 1 else 0
    dots = (device.dots[first], device.dots[min(first + 1, device.n_dots - 1)])
    low, high = settings.electrons
    centre = operating_point(device, rng.integers(low, high + 1, device.n_dots))
    axes = []
    for dot in dots:
        k = device.dot_index(dot)
        span = settings.half_width_cells * device.charging_energies[k, k] / device.lever_arms[k, k]
        axes.append(virtual_axis(device, dot, -span, span, settings.resolution))
    scan = sensor_scan(device, *axes, around=centre, sensor=settings.sensor)
    diagram = solve(scan, tolerance=settings.tolerance, warn=False)
    signal = sensor_signal(diagram, settings.sensor, settings.noise, noise_stream, warn=False)
    return Sample(seed, device, dots, diagram, signal)


@dataclass(frozen=True, eq=False)
class Batch:
    """Samples stacked: signals (n, res, res) in e²/h, occupations
    (n, res, res, n_dots), and per sample its seed, swept dots and the
    number of points whose induced occupation went below zero."""

    seeds: NDArray[np.int64]
    signals: NDArray[np.float64]
    occupations: NDArray[np.float64]
    swept: NDArray[np.int64]
    below_zero_points: NDArray[np.int64]


def _stack(samples: Sequence[Sample]) -> Batch:
    return Batch(
        np.array([s.seed for s in samples], dtype=np.int64),
        np.stack([s.signal.values for s in samples]),
        np.stack([s.diagram.occupations for s in samples]),
        np.array([[s.device.dot_index(d) for d in s.dots] for s in samples], dtype=np.int64),
        np.array([s.diagram.below_zero_points for s in samples], dtype=np.int64))


def generate(settings: DiagramSettings, seeds: Sequence[int]) -> Batch:
    """One sample per seed, on this machine."""
    if len(seeds) == 0:
        raise ValueError("seeds is empty: a training set needs at least one seed")
    return _stack([sample(settings, int(seed)) for seed in seeds])


def generate_on_dask(client: Client, settings: DiagramSettings, seeds: Sequence[int],
                     per_task: int = 32) -> Batch:
    """One sample per seed, per_task seeds per Dask task; the same samples
    as generate, in the order of the seeds."""
    if len(seeds) == 0:
        raise ValueError("seeds is empty: a training set needs at least one seed")
    whole("generate_on_dask", "per_task", per_task, minimum=1)
    blocks = [list(seeds[i:i + per_task]) for i in range(0, len(seeds), per_task)]
    futures = client.map(generate, [settings] * len(blocks), blocks, pure=False)
    parts: list[Batch] = client.gather(futures)
    return Batch(*(np.concatenate([getattr(p, name) for p in parts])
                   for name in ("seeds", "signals", "occupations", "swept",
                                "below_zero_points")))


# --- large scans in row blocks ----------------------------------------------

def lazy_voltages(scan: Scan, block_rows: int) -> LazyArray:
    """The scan's point matrix as a lazy dask array of row blocks of
    block_rows points; each block is built where it is used."""
    whole("lazy_voltages", "block_rows", block_rows, minimum=1)
    da = _dask("dask.array")
    index = da.arange(scan.n_points, chunks=block_rows)
    return da.map_blocks(_points_of, index, scan, dtype=np.float64, new_axis=1,
                         chunks=(index.chunks[0], (scan.device.n_gates,)))


def _points_of(index: NDArray[np.int64], scan: Scan) -> NDArray[np.float64]:
    if len(index) == 0:
        return np.empty((0, scan.device.n_gates))
    return scan.points(int(index[0]), int(index[-1]) + 1)


def solve_block(v_g: NDArray[np.float64], c_gd: NDArray[np.float64],
                c_dd_inv: NDArray[np.float64], tolerance: float) -> NDArray[np.float64]:
    """One velmora call on one block. Arrays that arrive in a Dask message
    can sit at any byte offset of its buffer; velmora reads those through
    an aligned copy of its own."""
    return velmora.ground_state(v_g, c_gd, c_dd_inv, tolerance)


def solve_blocks(v_g: LazyArray | NDArray[np.float64], c_gd: NDArray[np.float64],
                 c_dd_inv: NDArray[np.float64], tolerance: float,
                 block_rows: int) -> LazyArray:
    """Lazy (n_points, n_dots) ground states of v_g, one velmora call per row
    block. Every point is solved on its own, so the blocks give exactly the
    rows that a single call over the whole grid gives."""
    whole("solve_blocks", "block_rows", block_rows, minimum=1)
    da = _dask("dask.array")
    if isinstance(v_g, np.ndarray):
        v_g = da.from_array(v_g, chunks=(block_rows, v_g.shape[1]))
    v_g = v_g.rechunk({1: -1})  # a block must hold every gate of its points
    return da.map_blocks(
        solve_block, v_g, c_gd, c_dd_inv, float(tolerance), dtype=np.float64,
        chunks=(v_g.chunks[0], (c_gd.shape[0],)), meta=np.empty((0, 0), dtype=np.float64))


def available_processors() -> int:
    return len(os.sched_getaffinity(0))


def plan_local_cluster(n_workers: int | None = None,
                       processors: int | None = None) -> tuple[int, int]:
    """(worker processes, velmora threads per process) so that their product
    does not exceed the processors available to this process."""
    processors = processors or available_processors()
    if n_workers is None:
        n_workers = min(4, processors)
    n_workers = max(1, min(n_workers, processors))
    return n_workers, max(1, processors // n_workers)


@contextmanager
def local_cluster(n_workers: int | None = None,
                  threads_per_process: int | None = None) -> Iterator[Client]:
    """A dask.distributed Client of a LocalCluster of worker processes sized
    by plan_local_cluster, closed (workers ended) on exit.

    velmora's pool reads VELMORA_NUM_THREADS when it starts, at a process's
    first call, so the setting goes into the workers' environment, set by
    the nanny before the worker starts. A Dask nanny also sets
    OMP_NUM_THREADS=1, which velmora falls back to without
    VELMORA_NUM_THREADS."""
    distributed = _dask("dask.distributed")
    planned_workers, planned_threads = plan_local_cluster(n_workers)
    threads = threads_per_process or planned_threads
    cluster = distributed.LocalCluster(
        n_workers=planned_workers,
        threads_per_worker=1,  # one velmora call at a time per process
        processes=True,
        host="127.0.0.1",  # scheduler and workers on this machine only
        env={"VELMORA_NUM_THREADS": str(threads)},
        dashboard_address=None,
    )
    try:
        with distributed.Client(cluster) as client:
            yield client
    finally:
        cluster.close()
