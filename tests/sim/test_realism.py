"""The training samplers' realistic defaults: a compensated sensor stays on
its flank, slow dots lag as devices' tunnel rates make them, a sample the
thermal expectations refuse is drawn again for its seed, and the platforms'
ranges order their charging energies as the materials do."""

from __future__ import annotations

import numpy as np
import pytest

from velmora_sim.measurement.sensor import sensor_potential
from velmora_sim.model._thermal import ConfigurationLimitError
from velmora_sim.training import samplers


def _quiet(**artefacts: object) -> samplers.TrainingSettings:
    return samplers.TrainingSettings(
        scan=samplers.ScanSampler(resolution=24), noise=None,
        artefacts=samplers.ArtefactSampler(jumps=0, latching=0.0, **artefacts))


def test_a_compensated_sensor_stays_on_its_flank_over_the_whole_scan():
    # Its potential stays on one side of its level all over the scan (the
    # top never crossed), and the noiseless signal spans a gentle slope of
    # several steps.
    for seed in range(4):
        sample = samplers.training_sample(_quiet(sensor_crossing=0.0), seed)
        signal = sample.signals[0]
        period = float(sample.device.charging_energies_mev[-1, -1])
        mu = sensor_potential(sample.ground, signal.sensor)
        detuning = (mu + 0.5 * period) % period - 0.5 * period
        assert np.all(np.sign(detuning) == np.sign(sample.detunings_mev[0])), seed
        assert np.max(np.abs(detuning)) < 0.25 * period
        assert np.ptp(signal.values) / signal.sensor.peak_conductance_e2h > 0.1


def _crosses(sample: samplers.TrainingSample) -> bool:
    period = float(sample.device.charging_energies_mev[-1, -1])
    mu = sensor_potential(sample.ground, sample.signals[0].sensor)
    detuning = (mu + 0.5 * period) % period - 0.5 * period
    return bool(np.any(np.sign(detuning) != np.sign(sample.detunings_mev[0])))


def test_an_uncompensated_sensor_can_cross_its_peak():
    crossing = _quiet(sensor_crossing=1.0, sensor_background=(0.3, 0.3))
    assert any(_crosses(samplers.training_sample(crossing, seed)) for seed in range(4))


def test_slow_dots_lag_rarely_half_a_row():
    sampler = samplers.ArtefactSampler(latching=1.0)
    device, _, _ = samplers.ArraySampler().draw(np.random.default_rng(0))
    rng = np.random.default_rng(1)
    rates = np.concatenate([sampler.draw(device, 64 * 64, rng)[2] for _ in range(200)])
    assert np.all((300.0 <= rates) & (rates <= 3e4))
    # The shortest dwell of the defaults, 0.3 ms: a line's lag is geometric
    # with p = 1 - exp(-Γ dwell); half a row of 64 points is rare.
    p = 1.0 - np.exp(-rates * 3e-4)
    assert np.mean((1.0 - p) ** 32) < 0.01


def test_a_refused_sample_is_drawn_again_the_same_for_its_seed(monkeypatch):
    settings = _quiet()
    real = samplers.solve
    calls = {"n": 0}

    def refuse_first(*args, **kwargs):
        calls["n"] += 1
        if calls["n"] % 2 == 1:  # the first draw of each sample is refused
            raise ConfigurationLimitError("refused", 0, 1)
        return real(*args, **kwargs)

    plain = samplers.training_sample(settings, 5)
    monkeypatch.setattr(samplers, "solve", refuse_first)
    again = samplers.training_sample(settings, 5)
    twice = samplers.training_sample(settings, 5)
    assert np.array_equal(again.signals[0].values, twice.signals[0].values)
    assert not np.array_equal(again.signals[0].values, plain.signals[0].values)


def test_a_seed_refused_every_time_is_given_up_by_name(monkeypatch):
    def refuse(*args, **kwargs):
        raise ConfigurationLimitError("refused", 0, 1)

    monkeypatch.setattr(samplers, "solve", refuse)
    with pytest.raises(ValueError, match=r"^training_sample: seed = 3; 10 samples drawn in a "
                       r"row had a point of more configurations"):
        samplers.training_sample(_quiet(), 3)


def test_platforms_order_their_charging_energies_as_the_materials_do():
    energies = {}
    for platform in samplers.PLATFORMS:
        sample = samplers.training_sample(samplers.platform_settings(platform, resolution=16), 2)
        energies[platform] = float(np.mean(np.diag(sample.device.charging_energies_mev)[:4]))
    assert energies["GaAs"] < energies["Ge"] < energies["Si/SiGe"] < energies["Si-MOS"]


def test_an_unknown_platform_is_refused_by_name():
    with pytest.raises(ValueError, match=r"^platform_settings: platform = 'InAs'; it must be "
                       r"one of GaAs, Si/SiGe, Si-MOS, Ge$"):
        samplers.platform_settings("InAs")


def _mixture() -> samplers.TrainingMixture:
    return samplers.TrainingMixture(members=(
        samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=2, layouts=("chain",)),
                                  scan=samplers.ScanSampler(resolution=(20, 12))),
        samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=4, n_sensors=2),
                                  scan=samplers.ScanSampler(resolution=16))))


def test_a_rectangular_scan_has_its_pixels_along_each_axis():
    sample = samplers.training_sample(
        samplers.TrainingSettings(scan=samplers.ScanSampler(resolution=(20, 12))), 1)
    assert sample.signals[0].values.shape == (12, 20)
    assert sample.lead.shape[1:] == (12, 20)
    assert [axis.values.size for axis in sample.scan.axes] == [20, 12]


def test_a_mixed_set_holds_each_seeds_member_on_one_layout(tmp_path):
    datasets = pytest.importorskip("velmora_sim.training.datasets")
    stores = pytest.importorskip("velmora_sim.training.stores")
    mixture = _mixture()
    members = [mixture.member(seed) for seed in range(8)]
    assert {member.array.n_dots for member in members} == {2, 4}
    data = datasets.training_set(mixture, range(8))
    assert data["signal"].shape == (8, 2, 16, 20)
    np.testing.assert_array_equal(data["dot_present"].values.sum(axis=1),
                                  [member.array.n_dots for member in members])
    np.testing.assert_array_equal(
        data["pixel_present"].values.sum(axis=(1, 2)),
        [member.scan.shape[0] * member.scan.shape[1] for member in members])
    # Each sample is its member's own, wherever it sits in the set.
    for k in (0, 1):
        own = samplers.training_sample(members[k], k).signals[0].values
        ny, nx = own.shape
        np.testing.assert_array_equal(data["signal"].values[k, 0, :ny, :nx],
                                      own.astype(data["signal"].dtype))
    # Stored block by block, every block on the mixture's layout.
    path = datasets.write_training_set(tmp_path / "mixed.zarr", mixture, range(8), block=3)
    with stores.open_training_set(path) as stored:
        np.testing.assert_array_equal(np.nan_to_num(stored["signal"].values),
                                      np.nan_to_num(data["signal"].values))


@pytest.mark.parametrize("members, weights, message", [
    ((), None, r"^TrainingMixture: members = \(\); it must hold at least one TrainingSettings$"),
    ((samplers.TrainingSettings(),), (1.0, 2.0),
     r"^TrainingMixture: weights = \(1\.0, 2\.0\); it must give one share for each of the 1 members$"),
    ((samplers.TrainingSettings(), samplers.TrainingSettings(noise=None)), None,
     r"^TrainingMixture: members = \(\.\.\.\); they must pad alike"),
])
def test_a_mixture_that_cannot_be_drawn_is_refused(members, weights, message):
    with pytest.raises(ValueError, match=message):
        samplers.TrainingMixture(members=members, weights=weights)
