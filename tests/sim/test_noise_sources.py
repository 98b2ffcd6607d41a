"""A new noise source is one class and one registration: it flows into
every signal from its own stream of the seed, leaves the other sources'
draws as they were, and, with a draw and parameters, into training sets."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pytest

import velmora_sim as vs
from sim_support import quadruple_dot_with_sensor
from velmora_sim.measurement import noise as noise_module
from velmora_sim.measurement.noise import (NoiseSource, SourceParameter,
                                           register_noise_source, unregister_noise_source)
from velmora_sim.training import datasets, samplers

ROWS, COLUMNS = 400, 30


@dataclass(frozen=True, kw_only=True)
class RowJitter:
    """A random offset of the sensor's potential, drawn anew at every row
    start (a gate's source settling somewhere else after each fly-back)."""

    sigma_mev: float


def _row_offsets(jitter: RowJitter, sweep: noise_module.Sweep) -> np.ndarray:
    rows = -(-sweep.n_points // sweep.row_length)
    offsets = sweep.rng.normal(0.0, jitter.sigma_mev, rows)
    return np.repeat(offsets, sweep.row_length)[: sweep.n_points]


@pytest.fixture
def row_jitter():
    source = register_noise_source(NoiseSource(
        name="row_jitter", kind=RowJitter, stage="potential", stream=9,
        example="RowJitter(sigma_mev=...), in meV", apply=_row_offsets,
        parameters=(SourceParameter("row_jitter_sigma", "sigma_mev", "meV",
                                    "row-start jitter of the sensor's potential"),),
        draw=lambda rng, sensor: RowJitter(sigma_mev=float(rng.uniform(0.001, 0.01)))))
    yield source
    unregister_noise_source("row_jitter")


def _scan() -> tuple[vs.Scan, vs.Sensor]:
    device = quadruple_dot_with_sensor()
    sensor = vs.Sensor("S", temperature_k=0.1, tunnel_rate_hz=3e11)
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 60.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D3", -5.0, 5.0, COLUMNS),
                          vs.virtual_axis(device, "D4", -5.0, 5.0, ROWS),
                          around=centre, sensor=sensor)
    return scan, sensor


def test_a_registered_source_moves_the_sensor_at_its_stage_and_nothing_else(row_jitter):
    scan, sensor = _scan()
    others = dict(white=vs.WhiteNoise(sigma_e2h=0.003), pink=vs.PinkNoise(amplitude_mev=0.001),
                  pickup=vs.Pickup(frequency_hz=50.0, amplitude_e2h=0.002))
    sigma = 0.02
    plain = vs.measure(scan, sensor, noise=vs.Noise(**others), seed=4, warn=False).signal
    jittered = vs.measure(scan, sensor, noise=vs.Noise(row_jitter=RowJitter(sigma_mev=sigma),
                                                       **others), seed=4, warn=False).signal
    # The potential moves by one offset per row, Gaussian of the given
    # sigma: every other source drew what it drew without it.
    shift = jittered.potential_mev - plain.potential_mev
    np.testing.assert_allclose(shift, shift[:, :1] * np.ones((1, COLUMNS)), rtol=0, atol=1e-12)
    assert shift[:, 0].std() == pytest.approx(sigma, rel=4 / np.sqrt(2 * ROWS))
    assert abs(shift[:, 0].mean()) < 4 * sigma / np.sqrt(ROWS)
    # The conductance is the peak at the moved potential, read out alike.
    without_source = vs.Noise(**others)
    moved = vs.coulomb_peaks(jittered.potential_mev.ravel(),
                             float(scan.device.charging_energies_mev[4, 4]), sensor.width_mev)
    recorded = without_source.readout(moved * sensor.peak_conductance_e2h, COLUMNS, 4)
    recorded += without_source.signal(scan.n_points, 4)
    np.testing.assert_allclose(jittered.values.ravel(), recorded, rtol=0, atol=1e-12)
    # Off (None), it is as if it were not there.
    off = vs.measure(scan, sensor, noise=vs.Noise(row_jitter=None, **others), seed=4,
                     warn=False).signal
    np.testing.assert_array_equal(off.values, plain.values)


def test_a_source_with_a_draw_enters_training_sets_and_leaves_the_rest_as_drawn(row_jitter):
    settings = samplers.TrainingSettings(scan=samplers.ScanSampler(resolution=12))
    with_source = datasets.training_set(settings, [3, 8])
    sigma = with_source["row_jitter_sigma"]
    assert sigma.dims == ("sample", "sensor") and sigma.attrs["units"] == "meV"
    assert np.all((sigma >= 0.001) & (sigma <= 0.01))
    unregister_noise_source("row_jitter")
    try:
        without = datasets.training_set(settings, [3, 8])
    finally:
        register_noise_source(row_jitter)
    assert "row_jitter_sigma" not in without
    changed = {name for name in without.data_vars
               if not np.array_equal(without[name], with_source[name], equal_nan=True)}
    # The signal, and what it shows of the transitions: the jitter moves the
    # sensor's operating point, which the contrasts read.
    assert "signal" in changed
    assert changed <= {"signal", "transition_contrast", "segment_contrast", "segment_visible",
                       "visible_segment_count", "visible_lead_transition",
                       "visible_interdot_transition", "visible_share"}


@dataclass(frozen=True, kw_only=True)
class HalfTimeTrap:
    """A fluctuator near the sensor that spends half of every dwell in its
    upper state, shifting the sensor's potential by coupling_mev there."""

    coupling_mev: float


def test_a_registered_fluctuator_mixes_the_peak_over_its_two_states():
    register_noise_source(NoiseSource(
        name="half_time_trap", kind=HalfTimeTrap, stage="states",
        apply=lambda trap, sweep: (np.full((1, sweep.n_points), 0.5),
                                   np.array([trap.coupling_mev]))))
    try:
        scan, sensor = _scan()
        coupling = 0.05
        noisy = vs.measure(scan, sensor, noise=vs.Noise(half_time_trap=HalfTimeTrap(
            coupling_mev=coupling)), warn=False).signal
    finally:
        unregister_noise_source("half_time_trap")
    clean = vs.measure(scan, sensor, warn=False).signal
    period = float(scan.device.charging_energies_mev[4, 4])
    # Half of each dwell at each potential: the conductance is the mean of
    # the peak at both, the potential recorded their mean.
    expected = 0.5 * sensor.peak_conductance_e2h * (
        vs.coulomb_peaks(clean.potential_mev, period, sensor.width_mev)
        + vs.coulomb_peaks(clean.potential_mev + coupling, period, sensor.width_mev))
    np.testing.assert_allclose(noisy.values, expected, rtol=1e-12, atol=0)
    np.testing.assert_allclose(noisy.potential_mev, clean.potential_mev + 0.5 * coupling,
                               rtol=0, atol=1e-12)


def test_an_unknown_source_is_named_with_those_there_are():
    with pytest.raises(TypeError) as refused:
        vs.Noise(row_jitter=RowJitter(sigma_mev=0.01))
    assert str(refused.value) == (
        "Noise: row_jitter = RowJitter(sigma_mev=0.01); no noise source of that name acts on "
        "the sensor or its readout: the sources are white, pink, drift, readout_filter, "
        "row_settling, scan_settling, pickup, amplifier, ac_coupling, row_ramp, first_rows, "
        "row_resets")


@pytest.mark.parametrize("change, message", [
    (dict(name="pink"), "register_noise_source: name = 'pink'; it is taken (or not a keyword): "
                        "the sources are white, pink, drift, readout_filter, row_settling, "
                        "scan_settling, pickup, amplifier, ac_coupling, row_ramp, first_rows, "
                        "row_resets, row_jitter"),
    (dict(name="other", stream=1), "stream key 1 of noise source other is taken by noise source "
                                   "pink; each source of randomness draws from a key of its "
                                   "own (the next free one is 10)"),
    (dict(name="other", stage="sensor"), "register_noise_source: stage = 'sensor'; it must be "
                                         "one of potential, states, readout, signal"),
])
def test_a_registration_that_clashes_is_refused(row_jitter, change, message):
    fields = dict(name=row_jitter.name, kind=RowJitter, stage="potential", apply=_row_offsets,
                  stream=None)
    fields.update(change)
    with pytest.raises(ValueError) as refused:
        register_noise_source(NoiseSource(**fields))
    assert str(refused.value) == message
    assert "other" not in {source.name for source in noise_module.noise_sources()}


def test_a_wrong_value_of_a_registered_source_says_how_to_give_it(row_jitter):
    with pytest.raises(TypeError) as refused:
        vs.Noise(row_jitter=0.01)
    assert str(refused.value) == ("Noise: row_jitter = 0.01; it must be a RowJitter or None: "
                                  "give it as row_jitter=RowJitter(sigma_mev=...), in meV")
