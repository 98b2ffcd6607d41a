"""A dense charge stability sweep solved on a Dask cluster, one row block per task.

    python examples/large_grid_dask.py [--side 2000] [--block-rows 250000] [--workers N]
    python examples/large_grid_dask.py --scheduler tcp://HOST:8786 [--side 8000]

The sweep is the open quadruple dot of device_models.py, its two inner
plungers rastered over side x side points. The point matrix is never built
on the client: it is a lazy dask array whose row blocks are computed where
they are solved, and each block goes through one velmora.ground_state call
on a worker (dask.array.map_blocks). The result stays distributed; the
script reduces it there (electrons per dot, how often each total charge
occurs) and, with --output, gathers it into a .npy file.

Without --scheduler the script starts a LocalCluster of worker processes on
this machine. velmora holds the GIL for a whole call and runs its own pool of
threads, so each worker process gets one Dask thread and a velmora pool of
(processors / worker processes) threads: the processes times the threads
fill the machine without oversubscribing it.

The pool size has to reach the worker before its first velmora call, so it
goes into the workers' environment as VELMORA_NUM_THREADS. Note that a Dask
nanny sets OMP_NUM_THREADS=1 in every worker it spawns, and velmora falls
back to OMP_NUM_THREADS when VELMORA_NUM_THREADS is absent: a worker left
without VELMORA_NUM_THREADS runs velmora on a single thread. On a cluster of
your own, start the workers with it set, e.g.

    VELMORA_NUM_THREADS=8 dask worker tcp://HOST:8786 --nworkers 4 --nthreads 1

(4 processes x 8 threads on a 32-processor node). --threads-per-process sets
it on already running workers instead, which works only for workers that
have not called velmora yet.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

import dask.array as da
import numpy as np
from dask.distributed import Client, LocalCluster

import cloudpickle
import velmora
from device_models import quadruple_dot

if __name__ != "__main__":
    # Imported rather than run: ship this module's functions to the workers
    # by value, so that they need no copy of this file.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])

DEFAULT_BLOCK_ROWS = 250_000  # 250k points x 4 gates: 8 MB in, 8 MB out per task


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
    """A client of a LocalCluster of worker processes sized by
    plan_local_cluster, closed (workers ended) on exit."""
    planned_workers, planned_threads = plan_local_cluster(n_workers)
    threads = threads_per_process or planned_threads
    cluster = LocalCluster(
        n_workers=planned_workers,
        threads_per_worker=1,  # one velmora call at a time per process
        processes=True,
        host="127.0.0.1",  # scheduler and workers on this machine only
        # Set by the nanny in the worker's environment before the worker
        # process starts, so before velmora is imported there.
        env={"VELMORA_NUM_THREADS": str(threads)},
        dashboard_address=None,
    )
    try:
        with Client(cluster) as client:
            yield client
    finally:
        cluster.close()


def sweep_points(side: int, block_rows: int = DEFAULT_BLOCK_ROWS,
                 x_mv: tuple[float, float] = (0.0, 120.0),
                 y_mv: tuple[float, float] = (0.0, 120.0),
                 base_mv: float = 30.0) -> da.Array:
    """Lazy (side * side, 4) point matrix of the quadruple dot: P2 along x
    (fastest), P3 along y, P1 and P4 at base_mv. Row blocks of block_rows
    points; each block is built where it is used."""
    n_gates = quadruple_dot().n_gates
    xs = np.linspace(*x_mv, side)
    ys = np.linspace(*y_mv, side)
    index = da.arange(side * side, chunks=block_rows)
    columns = []
    for gate in range(n_gates):
        if gate == 1:
            columns.append(da.from_array(xs, chunks=-1)[index % side])
        elif gate == 2:
            columns.append(da.from_array(ys, chunks=-1)[index // side])
        else:
            columns.append(da.full(side * side, base_mv, chunks=block_rows))
    return da.stack(columns, axis=1).rechunk((block_rows, n_gates))


def _solve_block(v_g: np.ndarray, c_gd: np.ndarray, c_dd_inv: np.ndarray,
                 tolerance: float) -> np.ndarray:
    # Arrays that arrive in a Dask message can sit at any byte offset of the
    # message buffer; velmora reads those through an aligned copy of its own.
    return velmora.ground_state(v_g, c_gd, c_dd_inv, tolerance)


def solve_grid(v_g: da.Array | np.ndarray, c_gd: np.ndarray, c_dd_inv: np.ndarray,
               tolerance: float, block_rows: int = DEFAULT_BLOCK_ROWS) -> da.Array:
    """Lazy (n_points, n_dots) ground states of v_g, one velmora.ground_state
    call per row block. Every point is solved on its own, so the blocks give
    exactly the rows that a single call over the whole grid gives."""
    if isinstance(v_g, np.ndarray):
        v_g = da.from_array(v_g, chunks=(block_rows, v_g.shape[1]))
    # A block must hold every gate of its points.
    v_g = v_g.rechunk({1: -1})
    n_dots = c_gd.shape[0]
    return da.map_blocks(
        _solve_block, v_g, c_gd, c_dd_inv, float(tolerance),
        dtype=np.float64,
        chunks=(v_g.chunks[0], (n_dots,)),
        meta=np.empty((0, 0), dtype=np.float64),
    )


def _set_velmora_threads(count: int) -> str | None:
    # Runs on each worker: the pool reads the setting when it starts, at the
    # first call; later changes have no effect.
    os.environ["VELMORA_NUM_THREADS"] = str(count)
    return os.environ.get("VELMORA_NUM_THREADS")


def run(client: Client, side: int, block_rows: int, output: Path | None) -> None:
    device = quadruple_dot()
    v_g = sweep_points(side, block_rows)
    # Tolerance 0.5: every dot with a fractional occupation is decided by
    # energy (16 candidates at most per point).
    result = solve_grid(v_g, device.c_gd, device.c_dd_inv, 0.5, block_rows)
    electrons = result.sum(axis=0)
    totals = da.unique(result.sum(axis=1), return_counts=True)

    start = time.perf_counter()
    if output is not None:
        occupations, electrons, totals = client.compute([result, electrons, totals], sync=True)
        np.save(output, occupations)
    else:
        electrons, totals = client.compute([electrons, totals], sync=True)
    seconds = time.perf_counter() - start

    n_points = side * side
    print(f"{n_points} points in {v_g.numblocks[0]} blocks solved in {seconds:.2f} s "
          f"({n_points / seconds / 1e6:.1f} M points/s)")
    print("mean electrons per dot:", np.round(np.asarray(electrons) / n_points, 3))
    print("share of the points by total charge:",
          ", ".join(f"{total:g}: {count / n_points:.1%}" for total, count in zip(*totals)))
    if output is not None:
        print(f"wrote {output}")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=2000,
                        help="points along each voltage axis (default: %(default)s)")
    parser.add_argument("--block-rows", type=int, default=DEFAULT_BLOCK_ROWS,
                        help="points per task (default: %(default)s)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler, e.g. tcp://host:8786; "
                             "without it a LocalCluster is started")
    parser.add_argument("--workers", type=int,
                        help="worker processes of the LocalCluster (default: up to 4)")
    parser.add_argument("--threads-per-process", type=int,
                        help="velmora threads in each worker process (default: processors / "
                             "workers for a LocalCluster; on a remote cluster, whatever the "
                             "workers were started with)")
    parser.add_argument("--output", type=Path, help="gather the result into this .npy file")
    args = parser.parse_args(argv)

    if args.scheduler:
        with Client(args.scheduler) as client:
            if args.threads_per_process:
                client.run(_set_velmora_threads, args.threads_per_process)
            run(client, args.side, args.block_rows, args.output)
    else:
        with local_cluster(args.workers, args.threads_per_process) as client:
            workers = client.run(os.getenv, "VELMORA_NUM_THREADS")
            print(f"LocalCluster: {len(workers)} worker processes x "
                  f"{next(iter(workers.values()))} velmora threads")
            run(client, args.side, args.block_rows, args.output)


if __name__ == "__main__":
    main()
