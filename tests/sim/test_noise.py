"""Noise: the measured spectra and statistics of every source match its
parameters, the sources follow the sweep order, and one seed gives one
diagram bit for bit."""

from __future__ import annotations

import numpy as np
import pytest

import velmora_sim as vs
from velmora_sim.noise import pink_noise, telegraph_states
from sim_support import quadruple_dot_with_sensor


def _periodogram(series: np.ndarray, dt: float) -> tuple[np.ndarray, np.ndarray]:
    """One-sided power spectral density estimate of each row, averaged."""
    n = series.shape[-1]
    power = 2.0 * dt / n * np.abs(np.fft.rfft(series, axis=-1)) ** 2
    return np.fft.rfftfreq(n, dt)[1:-1], power.mean(axis=0)[1:-1]


@pytest.mark.parametrize("amplitude, dt", [(2e-3, 1e-3), (5e-4, 1e-2)])
def test_pink_noise_has_a_one_over_f_spectrum_of_the_given_level(amplitude, dt):
    rng = np.random.default_rng(7)
    series = np.array([pink_noise(4096, dt, amplitude, rng) for _ in range(200)])
    frequencies, power = _periodogram(series, dt)
    slope, intercept = np.polyfit(np.log(frequencies), np.log(power), 1)
    assert slope == pytest.approx(-1.0, abs=0.03)
    # Level: S(f) f = amplitude^2, averaged over the band.
    assert np.mean(power * frequencies) == pytest.approx(amplitude**2, rel=0.05)


def test_pink_noise_is_not_white():
    # The fit above could not pass for white noise: its slope is 0.
    rng = np.random.default_rng(3)
    frequencies, power = _periodogram(rng.standard_normal((200, 4096)), 1e-3)
    slope, _ = np.polyfit(np.log(frequencies), np.log(power), 1)
    assert abs(slope) < 0.03


def _runs(states: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Lengths (in samples) of the runs of 0 and of 1, the first and last
    runs (cut by the ends) left out."""
    edges = np.flatnonzero(np.diff(states)) + 1
    lengths = np.diff(edges)
    values = states[edges[:-1]]
    return lengths[values == 0], lengths[values == 1]


@pytest.mark.parametrize("low_s, high_s", [(0.05, 0.02), (0.01, 0.08)])
def test_telegraph_dwell_times_are_exponential_with_the_given_means(low_s, high_s):
    dt = 1e-3
    states = telegraph_states(2_000_000, dt, low_s, high_s, np.random.default_rng(11))
    assert set(np.unique(states)) == {0.0, 1.0}
    low, high = _runs(states)
    # Sampled every dt, the process is a Markov chain that leaves a state
    # with probability p = (rate out / total rate) (1 - exp(-total rate dt)):
    # runs are geometric, of mean 1 / p and standard deviation sqrt(1 - p) / p
    # (the continuous dwell's mean tau / dt, and its equal standard
    # deviation, as dt -> 0).
    total = 1 / low_s + 1 / high_s
    for runs, mean in ((low, low_s), (high, high_s)):
        p = (1 / mean) / total * (1 - np.exp(-total * dt))
        assert runs.mean() == pytest.approx(1 / p, rel=0.02)
        assert runs.std() == pytest.approx(np.sqrt(1 - p) / p, rel=0.04)
        assert 1 / p == pytest.approx(mean / dt, rel=0.1)
    assert states.mean() == pytest.approx(high_s / (low_s + high_s), abs=0.01)


def _measure(noise: vs.Noise | None, seed: int | np.random.SeedSequence = 5,
             side: int = 60) -> vs.SensorSignal:
    device = quadruple_dot_with_sensor()
    sensor = vs.Sensor("S", temperature_k=0.1, tunnel_rate_hz=3e11)
    around = vs.operating_point(device, [3, 3, 3, 3], {"SG": 60.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D3", -40.0, 40.0, side),
                          vs.virtual_axis(device, "D4", -40.0, 40.0, side),
                          around=around, sensor=sensor)
    return vs.sensor_signal(vs.solve(scan), sensor, noise, seed)


def test_white_noise_has_the_given_variance_and_no_memory():
    noisy = _measure(vs.Noise(white=vs.WhiteNoise(0.02)), side=300)
    clean = _measure(None, side=300)
    added = (noisy.values - clean.values).ravel()
    assert added.std() == pytest.approx(0.02, rel=0.02)
    centred = added - added.mean()
    assert abs(np.mean(centred[:-1] * centred[1:]) / np.mean(centred**2)) < 0.01
    # White noise acts on the signal, not on the sensor's potential.
    np.testing.assert_array_equal(noisy.potential_mev, clean.potential_mev)


def test_drift_moves_the_potential_linearly_in_measurement_time():
    noise = vs.Noise(dwell_s=2e-3, drift=vs.Drift(rate_uev_per_s=50.0))
    shift = (_measure(noise).potential_mev - _measure(None).potential_mev).ravel()
    np.testing.assert_allclose(shift, np.arange(shift.size) * 2e-3 * 50e-3, atol=1e-12)


def test_charge_noise_follows_the_sweep_order():
    # Consecutive points in time (along the fast axis) differ less than
    # neighbours along the slow axis, which are a whole line apart in time.
    noise = vs.Noise(pink=vs.PinkNoise(amplitude_uev=3.0),
                     telegraph=(vs.TelegraphNoise(0.02, 0.3, 0.1),))
    shift = _measure(noise, side=120).potential_mev - _measure(None, side=120).potential_mev
    along_fast = np.mean(np.diff(shift, axis=1) ** 2)
    along_slow = np.mean(np.diff(shift, axis=0) ** 2)
    assert along_slow > 3 * along_fast


ALL_NOISE = vs.Noise(dwell_s=1e-3, white=vs.WhiteNoise(0.01), pink=vs.PinkNoise(2.0),
                     telegraph=(vs.TelegraphNoise(0.03, 0.2, 0.05),
                                vs.TelegraphNoise(0.01, 0.02, 0.02)),
                     drift=vs.Drift(10.0))


def test_one_seed_one_diagram_bit_for_bit():
    first, again = _measure(ALL_NOISE, seed=42), _measure(ALL_NOISE, seed=42)
    assert np.array_equal(first.values, again.values)
    assert first.values.tobytes() == again.values.tobytes()
    assert not np.array_equal(first.values, _measure(ALL_NOISE, seed=43).values)
    # A SeedSequence passed twice is not used up by the first diagram.
    sequence = np.random.SeedSequence(42)
    assert np.array_equal(_measure(ALL_NOISE, seed=sequence).values,
                          _measure(ALL_NOISE, seed=sequence).values)


def test_each_source_draws_from_its_own_stream():
    # Removing the telegraph fluctuators leaves the white and 1/f draws as
    # they were.
    without = vs.Noise(dwell_s=1e-3, white=vs.WhiteNoise(0.01), pink=vs.PinkNoise(2.0),
                       drift=vs.Drift(10.0))
    n = 500
    assert np.array_equal(ALL_NOISE.signal(n, 9), without.signal(n, 9))
    telegraph_part = ALL_NOISE.potential(n, 9) - without.potential(n, 9)
    assert set(np.round(np.unique(telegraph_part), 12)) <= {0.0, 0.01, 0.03, 0.04}


@pytest.mark.parametrize("make, message", [
    (lambda: vs.Noise(dwell_s=0.0), "dwell_s must be positive, not 0.0"),
    (lambda: vs.Noise(white=vs.WhiteNoise(-1.0)), "white noise needs sigma >= 0, not -1.0"),
    (lambda: vs.Noise(pink=vs.PinkNoise(-2.0)), "1/f noise needs amplitude_uev >= 0, not -2.0"),
    (lambda: vs.Noise(telegraph=(vs.TelegraphNoise(0.1, 0.0, 1.0),)),
     "a telegraph fluctuator needs positive mean times in both states"),
])
def test_wrong_noise_parameters_are_refused(make, message):
    with pytest.raises(ValueError) as refused:
        make()
    assert str(refused.value) == message
