"""Large scans in row blocks, on one machine or over a Dask cluster (needs
dask[array,distributed]), and the local cluster to run them (and training
sets, `datasets.write_training_set`) on.

Every point is solved on its own, so the blocks give exactly the rows that
a single velmora call over the whole scan gives. Since velmora holds the
GIL for a whole call and runs its own pool, a worker process should run one
task at a time with a velmora pool of processors / worker processes threads
(`local_cluster` sets that up).
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np
from numpy.typing import NDArray

import velmora

from .scans import Scan
from .checks import whole

# Dask is optional and untyped: its arrays and clients are typed Any here.
LazyArray = Any
Client = Any


def _dask(module: str) -> Any:
    return importlib.import_module(module)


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
