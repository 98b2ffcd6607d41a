"""Noise: each source's statistics and spectra match the closed forms of
the averages an instrument records over each point's dwell, the sources
follow the sweep order, and one seed gives one diagram bit for bit."""

from __future__ import annotations

import numpy as np
import pytest

import velmora_sim as vs
from velmora_sim.measurement._dwell_averages import pink_noise, telegraph_fractions
from sim_support import quadruple_dot_measurement

# The scans here sweep the sensor across its peaks on purpose (they test the
# noise, not a readout design); its warning about that is beside the point.
pytestmark = pytest.mark.filterwarnings("ignore::velmora_sim.SensorReadoutWarning")


def _periodogram(series: np.ndarray, dt: float) -> tuple[np.ndarray, np.ndarray]:
    """One-sided power spectral density estimate of each row, averaged."""
    n = series.shape[-1]
    power = 2.0 * dt / n * np.abs(np.fft.rfft(series, axis=-1)) ** 2
    return np.fft.rfftfreq(n, dt)[1:-1], power.mean(axis=0)[1:-1]


def test_pink_noise_has_a_one_over_f_spectrum_of_the_given_level():
    amplitude = 2e-3
    series = pink_noise(4096, amplitude, np.random.default_rng(7), count=200)
    frequencies, power = _periodogram(series, 1.0)
    low = frequencies < 0.05  # far below the point rate, where averaging does nothing
    slope, _ = np.polyfit(np.log(frequencies[low]), np.log(power[low]), 1)
    assert slope == pytest.approx(-1.0, abs=0.03)
    assert np.mean(power[low] * frequencies[low]) == pytest.approx(amplitude**2, rel=0.05)


def test_pink_noise_is_not_white():
    # The fit above could not pass for white noise: its slope is 0.
    frequencies, power = _periodogram(np.random.default_rng(3).standard_normal((200, 4096)), 1.0)
    slope, _ = np.polyfit(np.log(frequencies[frequencies < 0.05]),
                          np.log(power[frequencies < 0.05]), 1)
    assert abs(slope) < 0.05


def _sampled_one_over_f(n: int, dt: float, amplitude: float, rng, count: int) -> np.ndarray:
    """Point samples of 1/f noise, every frequency below their Nyquist
    frequency at its plain level A² / f."""
    f = np.fft.rfftfreq(n, dt)[1:]
    scale = np.sqrt(n * amplitude**2 / (4 * dt * f))
    spectrum = np.zeros((count, len(f) + 1), complex)
    spectrum[:, 1:] = scale * (rng.standard_normal((count, len(f)))
                               + 1j * rng.standard_normal((count, len(f))))
    spectrum[:, -1] = np.sqrt(2) * spectrum[:, -1].real
    return np.fft.irfft(spectrum, n, axis=-1)


def test_pink_noise_is_the_average_over_each_dwell_of_one_over_f_noise():
    # Brute force: 1/f noise sampled 16 times a dwell, averaged over each
    # dwell. Near the point rate's Nyquist frequency both fall 15 % below
    # the plain 1/f level (the dwell's sinc² and the folded-back power).
    amplitude, n, fine = 1e-3, 2048, 16
    rng = np.random.default_rng(5)
    brute = _sampled_one_over_f(n * fine, 1.0 / fine, amplitude, rng, 100)
    brute = brute.reshape(100, n, fine).mean(axis=2)
    frequencies, expected = _periodogram(brute, 1.0)
    _, power = _periodogram(pink_noise(n, amplitude, rng, count=400), 1.0)
    for band in np.array_split(np.arange(len(frequencies)), 8):
        assert power[band].mean() == pytest.approx(expected[band].mean(), rel=0.04)
    # ... which plain 1/f noise up to the point rate would not pass.
    top = frequencies > 0.45
    assert 0.75 < np.mean(power[top] * frequencies[top]) / amplitude**2 < 0.9


def _telegraph_closed_form(p: float, u: float) -> tuple[float, float]:
    """Variance of the average of a stationary two-state process over u of
    its correlation times 1 / (1/τ0 + 1/τ1), and the covariance of two
    consecutive such averages."""
    variance = p * (1 - p) * 2 * (u - 1 + np.exp(-u)) / u**2
    covariance = p * (1 - p) * (-np.expm1(-u)) ** 2 / u**2
    return variance, covariance


@pytest.mark.parametrize("switches", [1e-3, 1e-1, 1.0, 10.0, 1e3])
def test_dwell_averaged_telegraph_level_has_the_closed_form_mean_and_variance(switches):
    # Mean number of switches per point 2 T / (τ0 + τ1), with τ0 = 2 τ1.
    dwell = 1e-3
    high = dwell * 2 / (3 * switches)
    low = 2 * high
    p, u = 1 / 3, dwell * (1 / low + 1 / high)
    series = telegraph_fractions(400, dwell, low, high, np.random.default_rng(2), count=800)
    assert series.min() >= 0 and series.max() <= 1
    variance, covariance = _telegraph_closed_form(p, u)
    centred = series - p
    # Standard errors from the spread between the independent series.
    for per_series, expected in ((centred.mean(axis=1), 0.0),
                                 ((centred**2).mean(axis=1), variance),
                                 ((centred[:, 1:] * centred[:, :-1]).mean(axis=1), covariance)):
        error = per_series.std() / np.sqrt(len(per_series))
        assert abs(per_series.mean() - expected) < 5 * error + 1e-12
    assert (centred**2).mean() == pytest.approx(variance, rel=0.25 if switches < 1 else 0.03)


def _brute_force_fractions(n_points: int, dwell: float, low: float, high: float, rng):
    """The exact continuous process: alternating exponential dwell times,
    integrated over each point."""
    p = high / (low + high)
    state = rng.random() < p
    times, states, t = [0.0], [state], 0.0
    while t < n_points * dwell:
        t += rng.exponential(high if state else low)
        state = not state
        times.append(t)
        states.append(state)
    times, states = np.array(times), np.array(states, float)
    # Time spent high up to each switch, then up to each point's edges.
    up_to = np.concatenate([[0.0], np.cumsum(states[:-1] * np.diff(times))])
    edges = np.arange(n_points + 1) * dwell
    cumulative = np.interp(edges, times, up_to)
    return np.diff(cumulative) / dwell


@pytest.mark.parametrize("low, high", [(0.8e-3, 0.4e-3), (12e-3, 6e-3)])
def test_dwell_averaged_telegraph_level_has_the_distribution_of_the_continuous_process(
        low, high):
    # About 1.7 and 0.1 switches a point (the second drawn only at the
    # points that see an event).
    dwell = 1e-3
    brute = _brute_force_fractions(40_000, dwell, low, high, np.random.default_rng(8))
    brute = np.where(np.abs(brute - np.round(brute)) < 1e-9, np.round(brute), brute)
    drawn = telegraph_fractions(40_000, dwell, low, high, np.random.default_rng(9))
    # Points that never leave the state they start in: (1 - p) exp(-T / τ0)
    # all low, p exp(-T / τ1) all high.
    p = high / (low + high)
    for value, expected in ((0.0, (1 - p) * np.exp(-dwell / low)),
                            (1.0, p * np.exp(-dwell / high))):
        assert np.mean(drawn == value) == pytest.approx(expected, abs=0.01)
        assert np.mean(brute == value) == pytest.approx(expected, abs=0.01)
    grid = np.linspace(0, 1, 41)
    gap = np.abs(np.searchsorted(np.sort(drawn), grid) - np.searchsorted(np.sort(brute), grid))
    assert gap.max() / 40_000 < 0.02  # Kolmogorov-Smirnov distance


def test_telegraph_switching_faster_than_any_count_is_its_mean():
    fractions = telegraph_fractions(1000, 1.0, 1e-300, 2e-300, np.random.default_rng(1))
    np.testing.assert_allclose(fractions, 2 / 3, atol=1e-12)


def _measure(noise: vs.Noise | None, seed: int | np.random.SeedSequence = 5,
             side: int = 60) -> vs.SensorSignal:
    return quadruple_dot_measurement(noise, seed, side)


def test_a_fast_fluctuator_splits_the_coulomb_peak_instead_of_moving_it():
    # Switching a thousand times a point, a fluctuator spends p of every
    # point up: the recorded conductance is p G(mu + c) + (1 - p) G(mu), two
    # peaks of heights p and 1 - p, not one peak at mu + p c.
    coupling, p = 0.2, 0.25
    fluctuator = vs.TelegraphNoise(coupling_mev=coupling, mean_time_low_s=3e-9 * (1 - p) / p,
                                   mean_time_high_s=3e-9)
    clean = _measure(None)
    noisy = _measure(vs.Noise(telegraph=fluctuator))
    device = clean.scan.device
    s = device.sensor_index("S")
    sensor = clean.sensor
    period = device.charging_energies_mev[s, s]
    mu = clean.potential_mev

    def peak(x):
        return sensor.peak_conductance_e2h * vs.coulomb_peaks(x, period, sensor.width_mev)

    np.testing.assert_allclose(noisy.values, p * peak(mu + coupling) + (1 - p) * peak(mu),
                               atol=0.02 * sensor.peak_conductance_e2h)
    assert np.abs(noisy.values - peak(mu + p * coupling)).max() > 0.2 * sensor.peak_conductance_e2h


def test_white_noise_has_the_given_variance_and_no_memory():
    noisy = _measure(vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.02)), side=300)
    clean = _measure(None, side=300)
    added = (noisy.values - clean.values).ravel()
    assert added.std() == pytest.approx(0.02, rel=0.02)
    centred = added - added.mean()
    assert abs(np.mean(centred[:-1] * centred[1:]) / np.mean(centred**2)) < 0.01
    # White noise acts on the signal, not on the sensor's potential.
    np.testing.assert_array_equal(noisy.potential_mev, clean.potential_mev)


def test_drift_moves_the_potential_linearly_in_measurement_time():
    noise = vs.Noise(dwell_s=2e-3, drift=vs.Drift(rate_mev_per_s=0.05))
    shift = (_measure(noise).potential_mev - _measure(None).potential_mev).ravel()
    # Each point records the drift at the middle of its dwell.
    np.testing.assert_allclose(shift, (np.arange(shift.size) + 0.5) * 2e-3 * 0.05, atol=1e-12)


def test_charge_noise_follows_the_sweep_order():
    # Consecutive points in time (along the fast axis) differ less than
    # neighbours along the slow axis, which are a whole line apart in time.
    noise = vs.Noise(pink=vs.PinkNoise(amplitude_mev=0.003),
                     telegraph=vs.TelegraphNoise(coupling_mev=0.02, mean_time_low_s=0.3,
                                                 mean_time_high_s=0.1))
    shift = _measure(noise, side=120).potential_mev - _measure(None, side=120).potential_mev
    along_fast = np.mean(np.diff(shift, axis=1) ** 2)
    along_slow = np.mean(np.diff(shift, axis=0) ** 2)
    assert along_slow > 3 * along_fast


ALL_NOISE = vs.Noise(dwell_s=1e-3, white=vs.WhiteNoise(sigma_e2h=0.01),
                     pink=vs.PinkNoise(amplitude_mev=0.002),
                     telegraph=(vs.TelegraphNoise(coupling_mev=0.03, mean_time_low_s=0.2,
                                                  mean_time_high_s=0.05),
                                vs.TelegraphNoise(coupling_mev=0.01, mean_time_low_s=0.2e-3,
                                                  mean_time_high_s=0.2e-3)),
                     drift=vs.Drift(rate_mev_per_s=0.01),
                     readout_filter=vs.ReadoutFilter(time_constant_s=2e-3),
                     row_settling=vs.Settling(amplitude_e2h=0.01, time_constant_s=5e-3),
                     scan_settling=vs.Settling(amplitude_e2h=0.02, time_constant_s=0.1),
                     pickup=vs.Pickup(frequency_hz=50.0, amplitude_e2h=0.005))


def test_one_seed_one_diagram_bit_for_bit():
    first, again = _measure(ALL_NOISE, seed=42), _measure(ALL_NOISE, seed=42)
    assert first.values.tobytes() == again.values.tobytes()
    assert not np.array_equal(first.values, _measure(ALL_NOISE, seed=43).values)
    # A SeedSequence passed twice is not used up by the first diagram.
    sequence = np.random.SeedSequence(42)
    assert np.array_equal(_measure(ALL_NOISE, seed=sequence).values,
                          _measure(ALL_NOISE, seed=sequence).values)


def test_each_source_draws_from_its_own_stream():
    # Removing the telegraph fluctuators or the readout leaves the white and
    # 1/f draws as they were.
    without = vs.Noise(dwell_s=1e-3, white=vs.WhiteNoise(sigma_e2h=0.01),
                       pink=vs.PinkNoise(amplitude_mev=0.002),
                       drift=vs.Drift(rate_mev_per_s=0.01))
    n = 500
    assert np.array_equal(ALL_NOISE.signal(n, 9), without.signal(n, 9))
    assert np.array_equal(ALL_NOISE.slow_potential(n, 9), without.slow_potential(n, 9))
    telegraph_part = ALL_NOISE.potential(n, 9) - without.potential(n, 9)
    assert telegraph_part.min() >= -1e-12 and telegraph_part.max() <= 0.04 + 1e-12


def test_a_single_fluctuator_is_a_sequence_of_one():
    fluctuator = vs.TelegraphNoise(coupling_mev=0.02, mean_time_low_s=1e-3, mean_time_high_s=2e-3)
    single, sequence = vs.Noise(telegraph=fluctuator), vs.Noise(telegraph=[fluctuator])
    assert single.telegraph == sequence.telegraph == (fluctuator,)
    assert np.array_equal(single.potential(300, 4), sequence.potential(300, 4))


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("make, error, message", [
    (lambda: vs.Noise(dwell_s=0.0), ValueError,
     "Noise: dwell_s = 0 s; the time spent on one point must be finite and positive"),
    (lambda: vs.Noise(dwell_s=INF), ValueError,
     "Noise: dwell_s = inf s; the time spent on one point must be finite and positive"),
    (lambda: vs.WhiteNoise(sigma_e2h=-1.0), ValueError,
     "WhiteNoise: sigma_e2h = -1 e²/h; the spread of one point's reading must be finite and at "
     "least 0"),
    (lambda: vs.WhiteNoise(sigma_e2h=NAN), ValueError,
     "WhiteNoise: sigma_e2h = nan e²/h; the spread of one point's reading must be finite and at "
     "least 0"),
    (lambda: vs.PinkNoise(amplitude_mev=INF), ValueError,
     "PinkNoise: amplitude_mev = inf meV/√Hz; the 1/f noise of the sensor's potential at 1 Hz "
     "must be finite and at least 0"),
    (lambda: vs.TelegraphNoise(coupling_mev=0.1, mean_time_low_s=0.0, mean_time_high_s=1.0),
     ValueError,
     "TelegraphNoise: mean_time_low_s = 0 s; the mean time in the lower state must be finite "
     "and positive"),
    (lambda: vs.TelegraphNoise(coupling_mev=NAN, mean_time_low_s=1.0, mean_time_high_s=1.0),
     ValueError,
     "TelegraphNoise: coupling_mev = nan meV; the shift of the sensor's potential in the "
     "upper state must be finite"),
    (lambda: vs.Drift(rate_mev_per_s=-INF), ValueError,
     "Drift: rate_mev_per_s = -inf meV/s; the drift of the sensor's potential must be finite"),
    (lambda: vs.WhiteNoise(sigma_e2h="0.01"), TypeError,
     "WhiteNoise: sigma_e2h = '0.01'; it must be a real number (in e²/h)"),
    (lambda: vs.Noise(pink=1.0), TypeError,
     "Noise: pink = 1; it must be a PinkNoise or None: give it as "
     "pink=PinkNoise(amplitude_mev=...), in meV/√Hz at 1 Hz"),
    (lambda: vs.Noise(white=0.01), TypeError,
     "Noise: white = 0.01; it must be a WhiteNoise or None: give it as "
     "white=WhiteNoise(sigma_e2h=...), in e²/h"),
    (lambda: vs.Noise(telegraph=0.02), TypeError,
     "Noise: telegraph = 0.02; it must be a TelegraphNoise or a sequence of them (one per "
     "fluctuator)"),
    (lambda: vs.Noise(telegraph=[vs.TelegraphNoise(coupling_mev=0.1, mean_time_low_s=1.0,
                                                   mean_time_high_s=1.0), None]), TypeError,
     "Noise: telegraph = [TelegraphNoise(coupling_mev=0.1, mean_time_low_s=1.0, "
     "mean_time_high_s=1.0), None]; it must be a TelegraphNoise or a sequence of them (one "
     "per fluctuator)"),
    (lambda: vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.1)).signal(10, None), TypeError,
     "Noise: seed = None; give an integer from 0 to 2**63 - 1 or a numpy.random.SeedSequence (one "
     "seed, one result; numpy.random.SeedSequence() draws fresh entropy, and its .entropy "
     "gives the same result again)"),
])
def test_wrong_noise_parameters_are_refused(make, error, message):
    with pytest.raises(error) as refused:
        make()
    assert str(refused.value) == message
