"""Training sets: one seed one sample wherever it is computed, every kind
of variation drawn, stored with units, and the same set back from Zarr,
NetCDF and a lazy Dask dataset."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

from velmora_sim.training import datasets, samplers

xr = pytest.importorskip("xarray")

SETTINGS = samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=4, n_sensors=2),
                                     scan=samplers.ScanSampler(resolution=24))


def _assert_same(first, second):
    assert set(first.data_vars) == set(second.data_vars)
    for name in first.data_vars:
        np.testing.assert_array_equal(first[name].values, second[name].values, err_msg=name)
        assert first[name].dims == second[name].dims and first[name].attrs == second[name].attrs
    np.testing.assert_array_equal(first["seed"], second["seed"])


@pytest.fixture(scope="module")
def five():
    return datasets.training_set(SETTINGS, range(5))


def test_one_seed_one_sample_in_any_order(five):
    backwards = datasets.training_set(SETTINGS, [4, 3, 2, 1, 0])
    _assert_same(five, backwards.isel(sample=slice(None, None, -1)))
    assert not np.array_equal(five["signal"][0], five["signal"][1])


@pytest.mark.parametrize("suffix", [".zarr", ".nc"])
def test_a_set_written_in_blocks_reads_back_as_generated(five, tmp_path, suffix):
    path = datasets.write_training_set(tmp_path / f"set{suffix}", SETTINGS, range(5), block=2,
                                       progress=False)
    opened = (xr.open_zarr(path, consolidated=False) if suffix == ".zarr"
              else xr.open_dataset(path, engine="h5netcdf"))
    with opened as back:
        _assert_same(five, back.load())
        assert back["signal"].attrs["units"] == "e²/h"
        assert list(back["pair"].values) == ["D1-D2", "D1-D3", "D1-D4", "D2-D3", "D2-D4",
                                             "D3-D4"]


def test_a_set_stacks_its_samples(five):
    one = samplers.training_sample(SETTINGS, 3)
    # Signals are stored in single precision.
    np.testing.assert_array_equal(five["signal"][3],
                                  np.array([s.values for s in one.signals], dtype=np.float32))
    np.testing.assert_array_equal(five["occupation"][3], one.ground.occupations)
    np.testing.assert_array_equal(five["swept_dot"][3], one.swept)
    assert five["seed"].values.tolist() == [0, 1, 2, 3, 4]


def test_random_devices_differ_and_are_charge_diagrams_of_the_swept_pair():
    clean = dataclasses.replace(SETTINGS, noise=None, artefacts=None)
    samples = [samplers.training_sample(clean, seed) for seed in range(8)]
    charging = {tuple(np.round(np.diag(s.device.charging_energies_mev), 9)) for s in samples}
    assert len(charging) == 8
    for s in samples:
        # Centred on a configuration with a few electrons per dot, a cell
        # and more either side: no induced charge goes below zero.
        assert s.ground.below_zero_points == 0
        for dot in s.swept:
            n = s.ground.occupations[..., dot]
            assert n.max() - n.min() >= 2  # the sweep crosses transitions of both dots
        # Without noise every sensor sees every transition.
        changes = np.any(np.diff(s.ground.occupations, axis=1) != 0, axis=-1)
        for signal in s.signals:
            assert np.all(np.abs(np.diff(signal.values, axis=1))[changes] > 1e-9)


@pytest.mark.parametrize("n_dots, layouts, name", [
    (6, ("grid",), "random 2x3 grid"),      # a 2 x 3 lattice is a grid when a grid was asked
    (6, ("ladder",), "random 2x3 ladder"),
    (9, ("grid",), "random 3x3 grid"),
    (4, ("chain",), "random 1x4 chain"),
])
def test_a_random_device_is_named_after_the_layout_asked_for(n_dots, layouts, name):
    sampler = samplers.ArraySampler(n_dots=n_dots, layouts=layouts)
    device, _, _ = sampler.draw(np.random.default_rng(3))
    assert device.name == name


def test_a_lazy_set_is_the_same_set(five):
    lazy = datasets.lazy_training_set(SETTINGS, range(5), block=2)
    assert lazy["signal"].chunks[0] == (2, 2, 1)
    _assert_same(five, lazy.compute())


def test_samples_vary_in_device_scan_sensors_noise_and_artefacts():
    data = datasets.training_set(SETTINGS, range(24))
    assert data["signal"].shape == (24, 2, 24, 24)
    assert {tuple(v) for v in data["lattice"].values} == {(1, 4), (2, 2)}
    assert len({tuple(v) for v in data["swept_dot"].values}) >= 4
    spans = data["x_mv"][:, -1] - data["x_mv"][:, 0]
    assert spans.max() > 1.5 * spans.min()
    # Rotated axes: the x axis also moves the y axis's plunger.
    assert len(np.unique(np.round(data["direction"].values, 6), axis=0)) == 24
    for name in ("detuning", "sensor_temperature", "white_sigma", "dwell"):
        assert len(np.unique(data[name].values)) == data[name].size, name
    assert 0 < (data["jump_count"] > 0).sum() < 24
    assert 0 < data["latched"].any(("y", "x")).sum() < 24
    assert np.isfinite(data["dot_tunnel_rate"]).all()
    assert (data["virtual_gate_error"] != 0).any(("plunger", "plunger_other")).all()
    assert data["below_zero_points"].max() == 0
    # Latched pixels only where some dot is slow, and only after a transition.
    slow = (data["dot_tunnel_rate"] * data["dwell"] < 100).any("dot")
    assert not data["latched"].any(("y", "x"))[~slow].any()


@pytest.mark.parametrize("call, message", [
    (lambda: datasets.training_set(SETTINGS, []),
     "seeds is empty: a training set needs at least one seed"),
    (lambda: datasets.write_training_set("set.h5", SETTINGS, [1]),
     "write_training_set: path = 'set.h5'; it must end in .zarr (a Zarr store) or .nc (a "
     "NetCDF-4 file)"),
    (lambda: datasets.training_set(SETTINGS, [None]),
     "training set: seed = None; give an integer from 0 to 2**63 - 1 or a numpy.random.SeedSequence "
     "(one seed, one result; numpy.random.SeedSequence() draws fresh entropy, and its .entropy "
     "gives the same result again)"),
    (lambda: samplers.training_sample(SETTINGS, np.random.SeedSequence(3)),
     "training_sample: seed is a SeedSequence; a training sample's seed is an integer from 0 "
     "to 2**63 - 1, which labels it"),
    (lambda: samplers.ArraySampler(jitter=0.7),
     "ArraySampler: jitter = 0.7 sites; it must be below 0.5, or dots would swap sites"),
    (lambda: datasets.write_training_set("set.nc", SETTINGS, [1], block=0),
     "write_training_set: block = 0; it must be a whole number, at least 1"),
    (lambda: samplers.ArraySampler(n_dots=5, layouts=("ladder", "grid")),
     "ArraySampler: layouts = ('ladder', 'grid'); none of them holds 5 dots"),
    (lambda: samplers.ArraySampler(layouts=("chain", "ring")),
     "ArraySampler: layouts = ('chain', 'ring'); each must be one of chain, ladder, grid "
     "('ring' is not)"),
    (lambda: samplers.ArraySampler(layouts="chain"),
     "ArraySampler: layouts = 'chain'; it must be a tuple of layouts, e.g. "
     "layouts=('chain',)"),
    (lambda: samplers.lattice_shape("ring", 4),
     "lattice_shape: layout = 'ring'; it must be one of chain, ladder, grid"),
    (lambda: samplers.ArraySampler(cross_talk=(0.2, 1.5)),
     "ArraySampler: cross_talk = (0.2, 1.5); it must stay at most 1"),
    (lambda: samplers.ArraySampler(cross_talk=0.2),
     "ArraySampler: cross_talk = 0.2; it must be a (low, high) pair of numbers"),
    (lambda: samplers.ArraySampler(mutual_af=(-1.0, 5.0)),
     "ArraySampler: mutual_af = (-1, 5); it must stay at least 0"),
    (lambda: samplers.ArraySampler(other_af=(10.0, float("nan"))),
     "ArraySampler: other_af = (10, nan); both ends must be finite"),
    (lambda: samplers.ArraySampler(n_dots=1),
     "ArraySampler: n_dots = 1; it must be a whole number, at least 2"),
    (lambda: samplers.ScanSampler(resolution=64.5),
     "ScanSampler: resolution = 64.5; it must be a whole number, at least 2"),
    (lambda: samplers.ScanSampler(electrons=(4, 2)),
     "ScanSampler: electrons = (4, 2); it runs from high to low: give it as (low, high)"),
    (lambda: samplers.ScanSampler(half_width_cells=(0.0, 2.0)),
     "ScanSampler: half_width_cells = (0, 2); it must stay above 0"),
    (lambda: samplers.ScanSampler(rotation_deg=float("inf")),
     "ScanSampler: rotation_deg = inf °; it must be finite and at least 0"),
    (lambda: samplers.ArtefactSampler(latching=1.5),
     "ArtefactSampler: latching = 1.5; it is a probability, in 0 … 1"),
    (lambda: samplers.NoiseSampler(dwell_log_s=(1e-3, 1e-4)),
     "NoiseSampler: dwell_log_s = (0.001, 0.0001); it runs from high to low: give it as "
     "(low, high)"),
])
def test_wrong_settings_are_refused_with_their_message(call, message):
    with pytest.raises((ValueError, TypeError)) as caught:
        call()
    assert str(caught.value) == message


def test_tunnel_coupling_and_temperature_round_the_lines_the_labels_keep_sharp():
    settings = samplers.TrainingSettings(
        array=samplers.ArraySampler(n_dots=2, layouts=("chain",),
                                    tunnel_coupling_mev=(0.03, 0.05), temperature_k=(0.08, 0.1)),
        scan=samplers.ScanSampler(resolution=24), noise=None, artefacts=None)
    sample = samplers.training_sample(settings, 2)
    mean, ground = sample.ground.mean_occupations, sample.ground.occupations
    fractional = np.abs(mean - ground).max(axis=-1) > 0.05
    assert fractional.any() and 0.5 < sample.device.temperature_k * 10 <= 1.0
    # Broadened only near the lines of the labels (within two pixels).
    lines = sample.lead.any(axis=0) | sample.interdot.any(axis=0)
    near = lines.copy()
    for _ in range(2):
        near[1:] |= near[:-1]
        near[:-1] |= near[1:]
        near[:, 1:] |= near[:, :-1]
        near[:, :-1] |= near[:, 1:]
    assert not np.any(fractional & ~near)
    np.testing.assert_array_equal(ground, np.round(ground))
    # The set keeps what rounded them.
    data = datasets.training_set(settings, [2])
    coupling = float(data["tunnel_coupling"].sel(pair="D1-D2")[0])
    assert 0.03 <= coupling <= 0.05 and coupling == sample.device.tunnel_couplings_mev[0, 1]
    assert float(data["array_temperature"][0]) == sample.device.temperature_k
