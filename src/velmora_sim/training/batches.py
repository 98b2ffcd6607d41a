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

from ..model._solver import open_ground_states
from ..model.scans import Scan
from .._checks import kind, whole

# Dask is optional and untyped: its arrays and clients are typed Any here.
LazyArray = Any
Client = Any


def _dask(module: str) -> Any:
    return importlib.import_module(module)


def lazy_voltages(scan: Scan, block_rows: int) -> LazyArray:
    """The scan's point matrix, built block by block where it is used.

    Parameters
    ----------
    scan : Scan
        The scan whose points are wanted.
    block_rows : int
        Points per block, at least 1.

    Returns
    -------
    dask.array.Array
        (n_points, n_gates) gate voltages in mV, in the scan's sweep order,
        chunked into row blocks of `block_rows` points.

    Raises
    ------
    ValueError
        For a block_rows below 1 or not whole.
    """
    whole("lazy_voltages", "block_rows", block_rows, minimum=1)
    da = _dask("dask.array")
    index = da.arange(scan.n_points, chunks=block_rows)
    return da.map_blocks(_points_of, index, scan, dtype=np.float64, new_axis=1,
                         chunks=(index.chunks[0], (scan.device.n_gates,)))


def _points_of(index: NDArray[np.int64], scan: Scan) -> NDArray[np.float64]:
    if len(index) == 0:
        return np.empty((0, scan.device.n_gates))
    return scan.project(np.eye(scan.device.n_gates), start=int(index[0]),
                        stop=int(index[-1]) + 1)


def solve_block(v_g: NDArray[np.float64], c_gd: NDArray[np.float64],
                c_dd_inv: NDArray[np.float64], tolerance: float) -> NDArray[np.float64]:
    """The ground states of one block, one velmora call.

    Arrays that arrive in a Dask message can sit at any byte offset of its
    buffer; velmora reads those through an aligned copy of its own.

    Parameters
    ----------
    v_g : (n_points, n_gates) ndarray
        Gate voltages, mV.
    c_gd : (n_dots, n_gates) ndarray
        Induced charge per mV of each gate on each dot, electrons/mV.
    c_dd_inv : (n_dots, n_dots) ndarray
        The array's charging energies, meV.
    tolerance : float
        velmora's tolerance, finite, at least 0.

    Returns
    -------
    (n_points, n_dots) ndarray
        Electrons on each dot at each point.
    """
    return open_ground_states(v_g, c_gd, c_dd_inv, tolerance)


def solve_blocks(v_g: LazyArray | NDArray[np.float64], c_gd: NDArray[np.float64],
                 c_dd_inv: NDArray[np.float64], tolerance: float,
                 block_rows: int) -> LazyArray:
    """The ground states of many points, one velmora call per row block.

    Every point is solved on its own, so the blocks give exactly the rows
    that a single call over the whole grid gives.

    Parameters
    ----------
    v_g : (n_points, n_gates) dask or NumPy array
        Gate voltages, mV (e.g. `lazy_voltages`); a NumPy array is split
        into blocks of `block_rows` points, a dask array keeps its row
        blocks.
    c_gd : (n_dots, n_gates) ndarray
        Induced charge per mV of each gate on each dot, electrons/mV.
    c_dd_inv : (n_dots, n_dots) ndarray
        The array's charging energies, meV.
    tolerance : float
        velmora's tolerance, finite, at least 0.
    block_rows : int
        Points per block of a NumPy `v_g`, at least 1.

    Returns
    -------
    dask.array.Array
        (n_points, n_dots) electrons on each dot, lazy.

    Raises
    ------
    ValueError
        For a block_rows below 1 or not whole, or a `v_g` that is not 2-D.
    TypeError
        If `v_g` is neither a NumPy nor a Dask array.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> from velmora_sim.training import batches
    >>> device = vs.Device.from_capacitances(["D1"], ["P1"], [[8.0]], {}, [30.0])
    >>> scan = vs.Scan(device, vs.gate_axis(device, "P1", 0.0, 100.0, 1000))
    >>> lazy = batches.solve_blocks(batches.lazy_voltages(scan, 300), device.c_gd,
    ...                             device.c_dd_inv, 0.5, 300)
    >>> lazy.numblocks, lazy.compute().shape
    ((4, 1), (1000, 1))
    """
    whole("solve_blocks", "block_rows", block_rows, minimum=1)
    da = _dask("dask.array")
    if not isinstance(v_g, (np.ndarray, da.Array)):
        raise TypeError(f"solve_blocks: v_g is {kind(v_g)}; it must be a NumPy or Dask array "
                        f"of gate voltages, (n_points, n_gates) mV (e.g. lazy_voltages)")
    if v_g.ndim != 2:
        raise ValueError(f"solve_blocks: v_g has shape {v_g.shape}; it must be "
                         f"(n_points, n_gates) gate voltages in mV")
    if isinstance(v_g, np.ndarray):
        v_g = da.from_array(v_g, chunks=(block_rows, v_g.shape[1]))
    v_g = v_g.rechunk({1: -1})  # a block must hold every gate of its points
    return da.map_blocks(
        solve_block, v_g, c_gd, c_dd_inv, float(tolerance), dtype=np.float64,
        chunks=(v_g.chunks[0], (c_gd.shape[0],)), meta=np.empty((0, 0), dtype=np.float64))


def plan_local_cluster(*, n_workers: int | None = None,
                       processors: int | None = None) -> tuple[int, int]:
    """Worker processes and velmora threads that fill the processors.

    Parameters
    ----------
    n_workers : int, optional
        Worker processes wanted (at most `processors`, at least 1); by
        default up to 4.
    processors : int, optional
        Processors to fill; by default those this process may run on.

    Returns
    -------
    n_workers : int
        Worker processes.
    threads_per_process : int
        velmora threads in each, so that the product does not exceed the
        processors.

    Examples
    --------
    >>> from velmora_sim.training.batches import plan_local_cluster
    >>> plan_local_cluster(n_workers=3, processors=15)
    (3, 5)
    """
    processors = processors or len(os.sched_getaffinity(0))
    if n_workers is None:
        n_workers = min(4, processors)
    n_workers = max(1, min(n_workers, processors))
    return n_workers, max(1, processors // n_workers)


@contextmanager
def local_cluster(*, n_workers: int | None = None,
                  threads_per_process: int | None = None) -> Iterator[Client]:
    """A Dask cluster of worker processes on this machine, for a with block.

    Sized by `plan_local_cluster`: one task at a time per process (velmora
    holds the GIL for a whole call), each with a velmora pool of
    `threads_per_process` threads. velmora's pool reads
    VELMORA_NUM_THREADS when it starts, at a process's first call, so the
    setting goes into the workers' environment, set by the nanny before
    the worker starts. A Dask nanny also sets OMP_NUM_THREADS=1, which
    velmora falls back to without VELMORA_NUM_THREADS.

    Parameters
    ----------
    n_workers : int, optional
        Worker processes (see `plan_local_cluster`).
    threads_per_process : int, optional
        velmora threads in each; by default the processors over the
        workers.

    Returns
    -------
    contextlib.AbstractContextManager of dask.distributed.Client
        A Client of the cluster; leaving the with block closes it and ends
        the workers.

    Examples
    --------
    Four small samples stored by two worker processes, two samples a task:

    >>> import tempfile
    >>> from pathlib import Path
    >>> from velmora_sim.training import batches, datasets, samplers
    >>> settings = samplers.TrainingSettings(scan=samplers.ScanSampler(resolution=16))
    >>> with tempfile.TemporaryDirectory() as folder, batches.local_cluster(n_workers=2) as client:
    ...     stored = datasets.write_training_set(Path(folder) / "set.zarr", settings, range(4),
    ...                                          block=2, client=client, progress=False)
    ...     print(stored.name)
    set.zarr
    """
    distributed = _dask("dask.distributed")
    planned_workers, planned_threads = plan_local_cluster(n_workers=n_workers)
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
