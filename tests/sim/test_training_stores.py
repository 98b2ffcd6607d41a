"""Training-set stores: whatever stops the writing (an interrupt, a full
disk, a killed process) at whichever point, both readers see exactly the
committed samples, each as a set made in one go has it, the project's
reader says how many of how many it holds, and resume=True finishes the set
value for value; paths that hold anything else are never touched."""

from __future__ import annotations

import errno
import os
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("h5netcdf")
pytest.importorskip("zarr")

from velmora_sim.training import datasets, samplers, stores  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from store_faults import BLOCK, SEEDS, SETTINGS, WINDOWS, fault  # noqa: E402

FAULTS = Path(__file__).resolve().parent / "store_faults.py"


@pytest.fixture(scope="module")
def whole():
    """The set made in one go, in memory."""
    return datasets.training_set(SETTINGS, SEEDS)


def plain(path):
    """The store as plain xarray opens it, with every warning an error (an
    unconsolidated Zarr store warns)."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if path.suffix == ".zarr":
            return xr.open_zarr(path).load()
        with xr.open_dataset(path, engine="h5netcdf") as data:
            return data.load()


def assert_samples(data, whole, n):
    """`data` holds exactly the first `n` samples of `whole`, bit for bit."""
    assert data.sizes["sample"] == n
    assert set(data.data_vars) == set(whole.data_vars)
    for name, variable in whole.data_vars.items():
        np.testing.assert_array_equal(data[name].values, variable.values[:n], err_msg=name)
        assert data[name].dtype == variable.dtype, name
    np.testing.assert_array_equal(data["seed"].values, SEEDS[:n])


def assert_stopped_then_resumed(path, whole, held):
    """A store stopped with `held` samples committed reads as such and
    resumes to the whole set."""
    assert_samples(plain(path), whole, held)
    with pytest.raises(ValueError) as refused:
        stores.open_training_set(path)
    assert str(refused.value) == (
        f"open_training_set: path = {str(path)!r} holds {held} of {len(SEEDS)} samples: its "
        f"writing stopped; finish it with write_training_set(..., resume=True), or open what "
        f"it holds with partial=True")
    with pytest.warns(stores.PartialTrainingSetWarning, match=f"holds {held} of 5 samples"):
        with stores.open_training_set(path, partial=True) as data:
            assert_samples(data.load(), whole, held)
            assert data.attrs["samples_written"] == held
    datasets.write_training_set(path, SETTINGS, SEEDS, resume=True, progress=False)
    assert_samples(plain(path), whole, len(SEEDS))
    with stores.open_training_set(path) as data:
        assert_samples(data.load(), whole, len(SEEDS))
        assert (data.attrs["samples_written"], data.attrs["samples_meant"]) == (5, 5)


def interrupt():
    raise KeyboardInterrupt


def disk_full():
    raise OSError(errno.ENOSPC, "No space left on device")


# Every window with an interrupt; a full disk where it strikes in practice,
# while a block's rows are stored.
STOPS = [(window, interrupt) for window in WINDOWS] + [("grown", disk_full)]


@pytest.mark.parametrize("window, stop", STOPS,
                         ids=[f"{w}-{stop.__name__}" for w, stop in STOPS])
@pytest.mark.parametrize("suffix", [".zarr", ".nc"])
def test_a_stopped_write_holds_its_committed_blocks_and_resumes(tmp_path, whole, suffix,
                                                                window, stop):
    path = tmp_path / f"set{suffix}"
    with fault(window, stop), pytest.raises((KeyboardInterrupt, OSError)):
        datasets.write_training_set(path, SETTINGS, SEEDS, block=BLOCK, progress=False)
    assert_stopped_then_resumed(path, whole, BLOCK)


# Zarr killed with half its arrays grown; NetCDF killed with every row of
# the block handed to HDF5, its commit not made.
@pytest.mark.parametrize("suffix, window", [(".zarr", "grown"), (".nc", "written")])
def test_a_killed_writer_leaves_its_committed_blocks(tmp_path, whole, suffix, window):
    path = tmp_path / f"set{suffix}"
    child = subprocess.run([sys.executable, str(FAULTS), str(path), window],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == -9, child.stderr
    assert_stopped_then_resumed(path, whole, BLOCK)


def test_a_set_written_in_one_go_is_complete_and_consolidated(tmp_path, whole):
    path = datasets.write_training_set(tmp_path / "set.zarr", SETTINGS, SEEDS, block=BLOCK,
                                       progress=False)
    assert (path / ".zmetadata").is_file()
    with stores.open_training_set(path) as data:
        assert_samples(data.load(), whole, 5)
        assert data.attrs == plain(path).attrs
    record = stores.read_record(path)
    assert record.complete and (record.block, record.samples_meant) == (BLOCK, 5)
    assert record.seeds_sha256 == stores.seeds_digest(SEEDS)
    assert record.settings == repr(SETTINGS)
    assert record.versions.startswith("velmora ") and "zarr " in record.versions
    # Resuming a complete set changes nothing.
    before = {p: p.stat().st_mtime_ns for p in path.rglob("*")}
    datasets.write_training_set(path, SETTINGS, SEEDS, resume=True, progress=False)
    assert {p: p.stat().st_mtime_ns for p in path.rglob("*")} == before


@pytest.mark.parametrize("suffix", [".zarr", ".nc"])
def test_a_path_that_holds_no_training_set_is_left_as_it_is(tmp_path, suffix):
    path = tmp_path / f"results{suffix}"
    if suffix == ".zarr":
        (path / "sub").mkdir(parents=True)
        (path / "notes.txt").write_text("mine")
        (path / "sub" / "data.bin").write_bytes(b"\0" * 8)
    else:
        xr.Dataset({"t": ("x", np.arange(3.0))}).to_netcdf(path, engine="h5netcdf")
    before = sorted((p.relative_to(tmp_path), p.read_bytes() if p.is_file() else None)
                    for p in [path, *path.rglob("*")])
    for flags in ({}, {"overwrite": True}, {"resume": True}):
        with pytest.raises(FileExistsError) as refused:
            datasets.write_training_set(path, SETTINGS, SEEDS, progress=False, **flags)
        assert str(refused.value) == (
            f"write_training_set: path = {str(path)!r}; it exists and holds no training set, "
            f"so it is left as it is: give another path")
    assert sorted((p.relative_to(tmp_path), p.read_bytes() if p.is_file() else None)
                  for p in [path, *path.rglob("*")]) == before
    with pytest.raises(ValueError, match="it holds no training set"):
        stores.open_training_set(path)


@pytest.mark.parametrize("suffix", [".zarr", ".nc"])
def test_a_training_set_is_replaced_only_with_overwrite(tmp_path, whole, suffix):
    path = datasets.write_training_set(tmp_path / f"set{suffix}", SETTINGS, [7, 8],
                                       progress=False)
    with pytest.raises(FileExistsError) as refused:
        datasets.write_training_set(path, SETTINGS, SEEDS, progress=False)
    assert str(refused.value) == (
        f"write_training_set: path = {str(path)!r}; it holds a training set (2 of 2 samples): "
        f"pass resume=True to continue it, or overwrite=True to replace it")
    datasets.write_training_set(path, SETTINGS, SEEDS, block=BLOCK, overwrite=True,
                                progress=False)
    with stores.open_training_set(path) as data:
        assert_samples(data.load(), whole, 5)


def test_resume_refuses_a_set_made_otherwise(tmp_path):
    path = tmp_path / "set.nc"
    with fault("sample", interrupt), pytest.raises(KeyboardInterrupt):
        datasets.write_training_set(path, SETTINGS, SEEDS, block=BLOCK, progress=False)
    where = f"write_training_set: resume = True; the set at {str(path)!r}"
    other = samplers.TrainingSettings(array=SETTINGS.array,
                                      scan=samplers.ScanSampler(resolution=12))
    digest = stores.seeds_digest(SEEDS)[:12]
    cases = [
        (dict(settings=other), ValueError,
         f"{where} was drawn from other settings ({SETTINGS!r}); resume it with the settings "
         f"that made it, or replace it with overwrite=True"),
        (dict(seeds=SEEDS[::-1]), ValueError,
         f"{where} was meant for other seeds (5 seeds, SHA-256 {digest}…); resume it with the "
         f"same seeds in the same order"),
        (dict(block=3), ValueError,
         f"write_training_set: block = 3; the set at {str(path)!r} is written in blocks of 2: "
         f"resume it with block=2, or leave block out"),
        (dict(overwrite=True), ValueError,
         "write_training_set: resume = True and overwrite = True; give one: resume continues "
         "the set at path, overwrite replaces it"),
    ]
    for change, error, message in cases:
        arguments = {"settings": SETTINGS, "seeds": SEEDS, **change}
        with pytest.raises(error) as refused:
            datasets.write_training_set(path, arguments.pop("settings"), arguments.pop("seeds"),
                                        resume=True, progress=False, **arguments)
        assert str(refused.value) == message
    with pytest.raises(FileNotFoundError, match="nothing is there"):
        stores.open_training_set(tmp_path / "none.zarr")


@pytest.fixture(scope="module")
def mixed():
    """Hand-made sets of different sizes: a double dot with one sensor on a
    rectangular scan (6 rows of 8 pixels), and a triple dot with two sensors
    on a square one (10 × 10)."""
    small = samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=2, n_sensors=1),
                                      scan=samplers.ScanSampler(resolution=8))
    large = samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=3, n_sensors=2),
                                      scan=samplers.ScanSampler(resolution=10))
    return [datasets.training_set(small, [11, 12]).isel(y=slice(0, 6)),
            datasets.training_set(large, [13])]


def test_sets_of_different_sizes_share_one_layout_with_masks(mixed):
    stacked = datasets.stack_sets(mixed)
    layout = datasets.SetLayout.of(mixed)
    assert layout == datasets.SetLayout(("S1", "S2"), ("D1", "D2", "D3"),
                                        ("P1", "P2", "P3", "SG1", "SG2"), 10, 10)
    assert list(stacked["pair"].values) == ["D1-D2", "D1-D3", "D2-D3"]
    assert list(stacked["plunger"].values) == ["D1", "D2", "D3", "S1", "S2"]
    assert stacked["seed"].values.tolist() == [11, 12, 13]
    np.testing.assert_array_equal(stacked["dot_present"], [[1, 1, 0], [1, 1, 0], [1, 1, 1]])
    np.testing.assert_array_equal(stacked["sensor_present"], [[1, 0], [1, 0], [1, 1]])
    np.testing.assert_array_equal(stacked["gate_present"].values.sum(axis=1), [3, 3, 5])
    assert stacked["pixel_present"].sum(("y", "x")).values.tolist() == [48, 48, 100]
    offset = 0
    for part in mixed:
        for k in range(part.sizes["sample"]):
            own = part.isel(sample=k)
            mine = stacked.isel(sample=offset + k).sel(
                {dim: own[dim].values for dim in ("sensor", "dot", "dot_other", "pair", "gate",
                                                  "plunger", "plunger_other")}).isel(
                y=slice(0, own.sizes["y"]), x=slice(0, own.sizes["x"]))
            for name in part.data_vars:
                np.testing.assert_array_equal(mine[name].values, own[name].values,
                                              err_msg=name)
        offset += part.sizes["sample"]
    # The padding: outside the double dot's rows and names.
    double = stacked.isel(sample=0)
    assert np.isnan(double["signal"].sel(sensor="S2")).all()
    assert np.isnan(double["signal"].sel(sensor="S1").isel(y=slice(6, None))).all()
    assert (double["occupation"].isel(y=slice(6, None)) == -1).all()
    assert (double["occupation"].sel(dot="D3") == -1).all()
    assert not double["lead_transition"].sel(dot="D3").any()
    assert np.isnan(double["y_mv"].isel(y=slice(6, None))).all()
    assert np.isnan(double["charging_energy"].sel(dot="D3")).all()
    assert set(double["swept_dot"].values.tolist()) <= {0, 1}


def test_a_set_of_different_sizes_is_stored_and_read_back(tmp_path, mixed):
    stacked = datasets.stack_sets(mixed)
    for suffix in (".zarr", ".nc"):
        path = tmp_path / f"mixed{suffix}"
        record = stores.Record.new([11, 12, 13], 2, "hand-made", suffix)
        stores.create_store(path, stacked.isel(sample=slice(0, 2)), record)
        record = stores.append_block(path, stacked.isel(sample=slice(0, 2)), record)
        stores.append_block(path, stacked.isel(sample=slice(2, 3)), record)
        for back in (plain(path), stores.open_training_set(path).load()):
            assert set(back.data_vars) == set(stacked.data_vars)
            for name in stacked.data_vars:
                np.testing.assert_array_equal(back[name].values, stacked[name].values,
                                              err_msg=name)
            assert list(back["gate"].values) == ["P1", "P2", "P3", "SG1", "SG2"]


def test_a_set_that_does_not_fit_the_layout_is_refused(mixed):
    layout = datasets.SetLayout(("S1",), ("D1", "D2"), ("P1", "P2", "SG1"), 6, 8)
    with pytest.raises(ValueError) as refused:
        datasets.stack_sets(mixed, layout=layout)
    assert str(refused.value) == (
        f"stack_sets: layout = {layout!r}; the samples of seeds [13] (S2, D3, P3, SG2 outside "
        f"it; 10 × 10 pixels) do not fit in it")
    assert datasets.stack_sets(mixed[:1], layout=layout).sizes["y"] == 6


def test_a_netcdf_block_the_disk_has_no_room_for_is_not_begun(tmp_path, whole, monkeypatch):
    path = tmp_path / "set.nc"
    free = os.statvfs(tmp_path)
    writes = []
    statvfs = os.statvfs

    def full_after_one_block(folder):
        # Room for the empty file and the first block, then none.
        writes.append(folder)
        if len(writes) <= 2:
            return statvfs(folder)
        return os.statvfs_result((free.f_bsize, free.f_frsize, free.f_blocks, 10, 10,
                                  *tuple(free)[5:]))
    monkeypatch.setattr(os, "statvfs", full_after_one_block)
    with pytest.raises(OSError) as refused:
        datasets.write_training_set(path, SETTINGS, SEEDS, block=BLOCK, progress=False)
    assert refused.value.errno == errno.ENOSPC
    assert str(refused.value).startswith(
        f"[Errno 28] write_training_set: path = {str(path)!r}; its disk has 0.0 MB free and "
        f"the next block needs about ")
    assert str(refused.value).endswith(
        "MB: the set holds 2 of 5 samples; free some space, then go on with resume=True")
    monkeypatch.setattr(os, "statvfs", statvfs)
    assert_stopped_then_resumed(path, whole, BLOCK)
