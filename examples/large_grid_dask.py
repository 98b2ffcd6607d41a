"""A dense charge stability sweep solved on a Dask cluster, one row block per task
===============================================================================

The sweep is the open quadruple dot of device_models.py, its two inner
plungers rastered over side x side points. The point matrix is never built
on the client: it is a lazy dask array whose row blocks are computed where
they are solved (velmora_sim.training.batches.lazy_voltages), and each block goes
through one velmora.ground_state call on a worker
(velmora_sim.training.batches.solve_blocks, dask.array.map_blocks). The result stays distributed; the
script reduces it there (electrons per dot, how often each total charge
occurs) and, with --output, gathers it into a .npy file.

Without --scheduler the script starts a LocalCluster of worker processes on
this machine (velmora_sim.training.batches.local_cluster). velmora holds the GIL for a whole call and runs its own pool of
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

Run it from the repository's root::

    python examples/large_grid_dask.py [--side 2000] [--block-rows 250000] [--workers N]
    python examples/large_grid_dask.py --scheduler tcp://HOST:8786 [--side 8000]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import dask.array as da
import numpy as np
from dask.distributed import Client

import cloudpickle
import velmora_sim as vs
from device_models import quadruple_dot
from velmora_sim.training.batches import lazy_voltages, local_cluster, solve_blocks

if __name__ != "__main__":
    # Imported rather than run: ship this module's functions to the workers
    # by value, so that they need no copy of this file.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])

DEFAULT_BLOCK_ROWS = 250_000  # 250k points x 4 gates: 8 MB in, 8 MB out per task


def sweep_points(side: int, block_rows: int = DEFAULT_BLOCK_ROWS,
                 x_mv: tuple[float, float] = (0.0, 120.0),
                 y_mv: tuple[float, float] = (0.0, 120.0),
                 base_mv: float = 30.0) -> da.Array:
    """Lazy (side * side, 4) point matrix of the quadruple dot: P2 along x
    (fastest), P3 along y, P1 and P4 at base_mv. Row blocks of block_rows
    points; each block is built where it is used."""
    device = quadruple_dot()
    scan = vs.Scan(device, vs.gate_axis(device, "P2", *x_mv, side),
                   vs.gate_axis(device, "P3", *y_mv, side),
                   around={"P1": base_mv, "P4": base_mv})
    return lazy_voltages(scan, block_rows)


def _set_velmora_threads(count: int) -> str | None:
    # Runs on each worker: the pool reads the setting when it starts, at the
    # first call; later changes have no effect.
    os.environ["VELMORA_NUM_THREADS"] = str(count)
    return os.environ.get("VELMORA_NUM_THREADS")


def run(client: Client, side: int, block_rows: int, output: Path | None) -> None:
    device = quadruple_dot()
    v_g = sweep_points(side, block_rows)
    # Tolerance 0.5: every dot with a fractional occupation is decided by
    # energy.
    result = solve_blocks(v_g, device.c_gd, device.c_dd_inv, 0.5, block_rows)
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
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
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
        with local_cluster(n_workers=args.workers,
                           threads_per_process=args.threads_per_process) as client:
            workers = client.run(os.getenv, "VELMORA_NUM_THREADS")
            print(f"LocalCluster: {len(workers)} worker processes x "
                  f"{next(iter(workers.values()))} velmora threads")
            run(client, args.side, args.block_rows, args.output)


if __name__ == "__main__":
    main()
