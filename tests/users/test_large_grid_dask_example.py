"""examples/large_grid_dask.py and velmora_sim.training.batches on a LocalCluster of
two worker processes: block-wise solving gives exactly what one velmora call
gives, a training set computed on the cluster (written block by block, or
lazy) is the one computed here, and the workers run velmora with the thread
count they were given."""

from __future__ import annotations

import os
import sys

import cloudpickle
import numpy as np
import pytest

import velmora
import velmora_sim as vs
from users_support import EXAMPLES, finish_tool, import_example, start_tool
from velmora_sim.training import batches

devices = import_example("device_models")
example = import_example("large_grid_dask")

# Functions of this module that run on the workers travel by value: the
# worker processes need not be able to import the tests.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

WORKERS = 2
THREADS = 2


@pytest.fixture(scope="module")
def client():
    with batches.local_cluster(n_workers=WORKERS, threads_per_process=THREADS) as client:
        yield client


def _pool_threads_started_by_first_call() -> int:
    # Runs on a worker that has not called velmora yet: the pool starts with
    # the first call, and its threads are the ones the process gains.
    before = len(os.listdir("/proc/self/task"))
    velmora.ground_state(np.zeros((1, 1)), np.zeros((1, 1)), np.eye(1), 0.0)
    return len(os.listdir("/proc/self/task")) - before


def test_workers_run_velmora_with_the_planned_thread_count():
    # A cluster of its own, on which no worker has called velmora yet.
    with batches.local_cluster(n_workers=WORKERS, threads_per_process=THREADS) as client:
        workers = client.scheduler_info()["workers"]
        assert len(workers) == WORKERS
        assert client.run(os.getenv, "VELMORA_NUM_THREADS") == {
            address: str(THREADS) for address in workers}
        started = client.run(_pool_threads_started_by_first_call)
        assert list(started.values()) == [THREADS] * WORKERS


def _gather(client, collection) -> np.ndarray:
    # An array gathered from the workers can start at any byte of the message
    # it came in; the single reference call reads it as it comes.
    return client.compute(collection, sync=True)


def _quadruple_dot_grid(side: int, block_rows: int):
    device = devices.quadruple_dot()
    return device, example.sweep_points(side, block_rows)


@pytest.mark.parametrize("side, block_rows, tolerance", [
    (90, 1000, 0.5),   # 8100 points in 9 blocks, the last one short
    (64, 2048, 0.2),   # two blocks: one per worker
    (37, 10_000, 0.0),  # fewer points than one block
])
def test_solve_grid_equals_one_call_over_the_whole_grid(client, side, block_rows, tolerance):
    device, lazy_points = _quadruple_dot_grid(side, block_rows)
    v_g = _gather(client, lazy_points)
    assert v_g.shape == (side * side, device.n_gates)
    expected = velmora.ground_state(v_g, device.c_gd, device.c_dd_inv, tolerance)

    lazy = batches.solve_blocks(lazy_points, device.c_gd, device.c_dd_inv, tolerance, block_rows)
    assert lazy.numblocks == (-(-side * side // block_rows), 1)
    np.testing.assert_array_equal(client.compute(lazy, sync=True), expected)
    # From an in-memory point matrix as well.
    from_numpy = batches.solve_blocks(v_g, device.c_gd, device.c_dd_inv, tolerance, block_rows)
    np.testing.assert_array_equal(client.compute(from_numpy, sync=True), expected)


def test_sweep_points_rasters_the_inner_plungers(client):
    side = 25
    lazy = example.sweep_points(side, 100, x_mv=(0.0, 48.0), y_mv=(10.0, 34.0), base_mv=7.0)
    v_g = client.compute(lazy, sync=True)
    xx, yy = np.meshgrid(np.linspace(0.0, 48.0, side), np.linspace(10.0, 34.0, side))
    expected = np.column_stack([np.full(side * side, 7.0), xx.ravel(), yy.ravel(),
                                np.full(side * side, 7.0)])
    np.testing.assert_array_equal(v_g, expected)


def test_blocks_that_arrive_unaligned_are_solved():
    # Arrays unpickled from a Dask message can start at any byte of its
    # buffer; the block function must solve them all the same.
    device = devices.quadruple_dot()
    raw = np.zeros(device.c_gd.size * 8 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64).reshape(device.c_gd.shape)
    unaligned[...] = device.c_gd
    assert not unaligned.flags.aligned
    v_g = vs.Scan(device, vs.gate_axis(device, "P2", 0, 90, 40), vs.gate_axis(device, "P3", 0, 90, 40),
                  around={"P1": 30.0, "P4": 30.0}).voltages
    block = batches.solve_block(v_g, unaligned, device.c_dd_inv, 0.5)
    np.testing.assert_array_equal(block, velmora.ground_state(v_g, device.c_gd, device.c_dd_inv, 0.5))


def test_main_against_a_scheduler_address_writes_the_whole_result(client, tmp_path, capsys):
    output = tmp_path / "occupations.npy"
    example.main(["--scheduler", client.scheduler.address, "--side", "50", "--block-rows", "700",
                  "--output", str(output)])
    device = devices.quadruple_dot()
    v_g = _gather(client, example.sweep_points(50))
    np.testing.assert_array_equal(np.load(output),
                                  velmora.ground_state(v_g, device.c_gd, device.c_dd_inv, 0.5))
    printed = capsys.readouterr().out
    assert "2500 points in 4 blocks solved in" in printed
    assert "share of the points by total charge" in printed


@pytest.mark.parametrize("processors", [1, 2, 3, 4, 7, 15, 64])
@pytest.mark.parametrize("requested", [None, 1, 2, 3, 8, 100])
def test_local_cluster_plan_fits_the_processors(processors, requested):
    workers, threads = batches.plan_local_cluster(n_workers=requested,
                                                  processors=processors)
    assert workers >= 1 and threads >= 1
    assert workers * threads <= processors
    if requested is not None:
        assert workers == min(requested, processors)
    # Nothing left idle that a whole thread per process could use.
    assert workers * (threads + 1) > processors


def test_runs_as_a_script_on_its_own_local_cluster(tmp_path):
    # As a user runs it: the block function then travels from __main__.
    script = EXAMPLES / "large_grid_dask.py"
    result = finish_tool(start_tool([str(script), "--side", "40", "--block-rows", "500",
                                     "--workers", "2", "--threads-per-process", "1"], tmp_path),
                         timeout=120)
    assert result.returncode == 0, result.stderr
    assert "LocalCluster: 2 worker processes x 1 velmora threads" in result.stdout
    assert "1600 points in 4 blocks solved in" in result.stdout


def test_a_labelled_training_set_on_the_cluster_is_the_one_computed_here(client, tmp_path):
    xr = pytest.importorskip("xarray")
    from velmora_sim.training import datasets, samplers
    settings = samplers.TrainingSettings(scan=samplers.ScanSampler(resolution=16))
    here = datasets.training_set(settings, range(6))
    path = datasets.write_training_set(tmp_path / "set.zarr", settings, range(6), block=2,
                                       client=client, progress=False)
    lazy = datasets.lazy_training_set(settings, range(6), block=4)
    with xr.open_zarr(path, consolidated=False) as written:
        for there in (written.load(), client.compute(lazy, sync=True)):
            for name in here.data_vars:
                np.testing.assert_array_equal(there[name].values, here[name].values,
                                              err_msg=name)
