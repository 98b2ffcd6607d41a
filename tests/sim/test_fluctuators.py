"""Two-level fluctuators against their closed forms: the dwell law of a
mixture of exponentials, the spectrum of one and of a sum (Lorentzians for
exponential dwells, the alternating-renewal form otherwise), both averaged
over each point's dwell and folded as sampled points are, the stationary
start, and the jumps of dots' lines: their share, kurtosis and row-to-row
correlation."""

from __future__ import annotations

import math

import numpy as np
import pytest

import velmora_sim as vs
from velmora_sim.measurement.fluctuators import (
    DotFluctuator, DotFluctuators, DwellTimes, SensorFluctuator, dot_fluctuator_potentials,
    point_starts, renewal_spectrum, switching_fractions)
from sim_support import double_dot

# The measured high level: 51 % of its dwells under 10 µs at a 64 µs mean.
MEASURED_HIGH = DwellTimes(mean_times_s=(3e-6, 125e-6), weights=(0.5, 0.5))


def _ks_distance(samples, cdf):
    x = np.sort(samples)
    n = len(x)
    model = cdf(x)
    return max(np.max(np.arange(1, n + 1) / n - model), np.max(model - np.arange(n) / n))


@pytest.mark.parametrize("law", [DwellTimes(mean_times_s=2e-3), MEASURED_HIGH,
                                 DwellTimes(mean_times_s=(1e-3, 1e-2, 1e-1),
                                            weights=(0.7, 0.2, 0.1))])
def test_dwell_times_follow_their_mixture_of_exponentials(law):
    rng = np.random.default_rng(5)
    n = 20000
    # Kolmogorov-Smirnov: 1.63 / √n is its 1 % point.
    assert _ks_distance(law.draw(n, rng), law.cdf) < 1.63 / math.sqrt(n)
    # The residual law of a dwell under way: density (1 - F(t)) / mean.
    residual = law.draw(n, rng, residual=True)
    tau, w = np.array(law.mean_times_s), np.array(law.weights)
    assert _ks_distance(residual, lambda t: 1.0 - np.exp(-t[:, None] / tau) @ (w * tau)
                        / law.mean_s) < 1.63 / math.sqrt(n)


def test_the_measured_high_level():
    assert MEASURED_HIGH.mean_s == pytest.approx(64e-6)
    assert float(MEASURED_HIGH.cdf(10e-6)) == pytest.approx(0.52, abs=0.01)
    # A single exponential of that mean holds far fewer short dwells.
    assert float(DwellTimes(mean_times_s=64e-6).cdf(10e-6)) == pytest.approx(
        1 - math.exp(-10 / 64))


def test_a_trace_holds_the_dwells_it_was_drawn_with():
    # Points much shorter than any dwell: the trace's levels and the lengths
    # of its runs are the dwells themselves, to a point.
    dwell, n = 0.2e-6, 2_000_000
    low = DwellTimes(mean_times_s=40e-6)
    shares = switching_fractions(point_starts(n, dwell), dwell, low, MEASURED_HIGH,
                                 np.random.default_rng(2))
    state = shares > 0.5
    edges = np.flatnonzero(np.diff(state.astype(np.int8))) + 1
    runs = np.diff(edges) * dwell
    high_runs = runs[state[edges[:-1]]]
    assert len(high_runs) > 3000
    # Runs of a few points are blurred by the points' edges: compare above 2 µs.
    kept = high_runs[high_runs > 2e-6]
    tail = lambda t: (MEASURED_HIGH.cdf(t) - MEASURED_HIGH.cdf(2e-6)) / (
        1 - MEASURED_HIGH.cdf(2e-6))
    assert _ks_distance(kept, tail) < 2.5 / math.sqrt(len(kept)) + 0.01
    assert state.mean() == pytest.approx(64 / (64 + 40), abs=0.03)


def _folded(frequencies, dwell, spectrum):
    """The spectrum of dwell averages sampled every dwell: each frequency
    times sinc²(π f T), summed over its aliases."""
    total = np.zeros_like(frequencies)
    for m in range(-600, 601):
        f = np.abs(frequencies + m / dwell)
        total += spectrum(f) * np.sinc(f * dwell) ** 2
    return total


@pytest.mark.parametrize("laws", [
    # one fluctuator, exponential dwells: a Lorentzian
    [(DwellTimes(mean_times_s=40e-6), DwellTimes(mean_times_s=20e-6), 1.0)],
    # the measured hyperexponential high level
    [(DwellTimes(mean_times_s=40e-6), MEASURED_HIGH, 1.0)],
    # a sum of three of different rates and couplings: a sum of Lorentzians
    [(DwellTimes(mean_times_s=5e-6), DwellTimes(mean_times_s=5e-6), 0.5),
     (DwellTimes(mean_times_s=100e-6), DwellTimes(mean_times_s=30e-6), 1.0),
     (DwellTimes(mean_times_s=1e-3), DwellTimes(mean_times_s=2e-3), 2.0)],
])
def test_the_spectrum_of_fluctuators_is_their_closed_form(laws):
    dwell, n, repeats = 1e-6, 2**13, 60
    rng = np.random.default_rng(11)
    starts = point_starts(n, dwell)
    periodogram = np.zeros(n // 2 + 1)
    for _ in range(repeats):
        trace = sum(c * switching_fractions(starts, dwell, lo, hi, rng) for lo, hi, c in laws)
        trace = trace - trace.mean()
        periodogram += 2 * dwell * np.abs(np.fft.rfft(trace)) ** 2 / n
    periodogram /= repeats
    frequencies = np.fft.rfftfreq(n, dwell)
    for k in (40, 200, 1000, 3000):
        band = slice(k - 20, k + 20)
        expected = _folded(frequencies[band], dwell,
                           lambda f: sum(renewal_spectrum(f, lo, hi, coupling=c) for lo, hi, c in laws))
        # 40 bins of 60 periodograms: 2 % standard error.
        assert periodogram[band].mean() == pytest.approx(expected.mean(), rel=0.06)


def test_the_renewal_spectrum_of_exponential_dwells_is_a_lorentzian():
    f = np.geomspace(1.0, 1e6, 13)
    m0, m1 = 2e-3, 5e-4
    tau, p = 1 / (1 / m0 + 1 / m1), m1 / (m0 + m1)
    np.testing.assert_allclose(
        renewal_spectrum(f, DwellTimes(mean_times_s=m0), DwellTimes(mean_times_s=m1),
                         coupling=0.3),
        4 * 0.09 * p * (1 - p) * tau / (1 + (2 * np.pi * f * tau) ** 2), rtol=1e-9)


def test_a_trace_starts_stationary():
    # The first point's share averaged over many traces is the stationary
    # share: the first dwell from the residual law, not a fresh one (which
    # for the measured level would start short far too often).
    dwell, low = 1e-6, DwellTimes(mean_times_s=40e-6)
    rng = np.random.default_rng(3)
    starts = point_starts(200, dwell)
    early = np.mean([switching_fractions(starts, dwell, low, MEASURED_HIGH, rng)[[0, 5, 50]]
                     for _ in range(4000)], axis=0)
    np.testing.assert_allclose(early, 64 / 104, atol=0.025)


def test_jumps_of_a_dot_are_rare_heavy_tailed_and_correlated_from_row_to_row():
    device = double_dot()
    # High 5 % of the time, mean dwells of 2 and 38 rows of 0.1 s (100
    # points of 1 ms each).
    trap = DotFluctuator(couplings_mev={"D1": 0.02}, low=3.8, high=0.2)
    row, n_rows, dwell = 100, 20000, 1e-3
    shifts = dot_fluctuator_potentials(device, [trap], point_starts(row * n_rows, dwell),
                                       dwell, np.random.default_rng(8))
    assert np.all(shifts[:, 1] == 0)
    per_row = shifts[:, 0].reshape(n_rows, row).mean(axis=1) / 0.02
    p = trap.high_share
    assert per_row.mean() == pytest.approx(p, rel=0.15)
    centred = per_row - per_row.mean()
    kurtosis = np.mean(centred**4) / np.mean(centred**2) ** 2 - 3
    # A two-level variable of share p: (1 - 6 p (1 - p)) / (p (1 - p)) = 15.1
    # for a point sample; averaging over a row (Λ T_row = 0.26) changes it a
    # little, and 20000 correlated rows estimate it to about 20 %. The 1/f
    # noise of many traps has none (Gaussian).
    two_level = (1 - 6 * p * (1 - p)) / (p * (1 - p))
    assert 0.6 * two_level < kurtosis < 1.4 * two_level
    # Row averages of a telegraph process of rate Λ = 1/m0 + 1/m1 over rows
    # of length R: lag-m correlation e^-(m-1)u (1 - e^-u)² / (2 (u - 1 +
    # e^-u)), u = Λ R; 0.72 here, within the measured lines' 0.48-0.64 for a
    # trap a little faster.
    u = (1 / 3.8 + 1 / 0.2) * row * dwell
    expected = (1 - math.exp(-u)) ** 2 / (2 * (u - 1 + math.exp(-u)))
    lag1 = np.mean(centred[1:] * centred[:-1]) / np.mean(centred**2)
    assert lag1 == pytest.approx(expected, abs=0.04)


def test_a_dots_line_jumps_by_the_coupling_over_the_lever_arm():
    # D1's lead line crosses the middle of every row of a sweep of vP1 (the
    # slow axis only repeats the row); a trap shifting D1 by 0.02 meV moves
    # it, in the ground state solved with the trap's offset charges, to
    # vP1 = 0.02 meV / α wherever the trap is high, and back where it is low.
    device = double_dot()
    rows, fast = 48, 401
    centre = vs.operating_point(device, {"D1": 0.5, "D2": 1.0})
    scan = vs.Scan(device, vs.virtual_axis(device, "D1", -0.5, 0.5, fast),
                   vs.virtual_axis(device, "D2", 0.0, 0.0, rows), around=centre)
    alpha = device.lever_arms[0, device.gate_index("P1")]
    traps = DotFluctuators(fluctuators=[DotFluctuator(couplings_mev={"D1": 0.02},
                                                      low=1.5, high=1.5)],
                           dwell_s=1e-3, dead_time_s=0.05)
    shifts = traps.potentials(scan, 5)
    filled = vs.solve(scan, offset_charges=traps.offset_charges(scan, 5)).occupation("D1")
    v = np.broadcast_to(scan.axes[0].values, (rows, fast))
    line = shifts[:, 0].reshape(rows, fast) / alpha
    clear = np.abs(v - line) > 1e-9
    np.testing.assert_array_equal(filled[clear], (v > line)[clear])
    high = np.all(shifts[:, 0].reshape(rows, fast) == 0.02, axis=1)
    low = np.all(shifts[:, 0].reshape(rows, fast) == 0.0, axis=1)
    assert high.sum() >= 4 and low.sum() >= 4  # whole rows in each state (18 expected)
    step = np.diff(scan.axes[0].values)[0]
    crossing = v[np.arange(rows), np.argmax(filled > 0, axis=1)]
    np.testing.assert_allclose(crossing[high], 0.02 / alpha, atol=1.01 * step)
    np.testing.assert_allclose(crossing[low], 0.0, atol=1.01 * step)
    # One seed, one trace; the fluctuators' stream is their own.
    np.testing.assert_array_equal(traps.potentials(scan, 5), shifts)
    assert not np.array_equal(traps.potentials(scan, 6), shifts)


def test_dead_time_between_rows_lets_the_fluctuator_run_on():
    starts = point_starts(6, 1e-3, row_length=3, dead_time_s=5e-3)
    np.testing.assert_allclose(starts, [0, 1e-3, 2e-3, 8e-3, 9e-3, 10e-3])


@pytest.mark.parametrize("make, error, message", [
    (lambda: DwellTimes(mean_times_s=0.0), ValueError,
     "DwellTimes: mean_times_s[0] = 0 s; a mean dwell time must be finite and positive"),
    (lambda: DwellTimes(mean_times_s=()), ValueError,
     "DwellTimes: mean_times_s = (); it needs at least one mean time (s)"),
    (lambda: DwellTimes(mean_times_s=(1e-3, 1e-2), weights=(1.0,)), ValueError,
     "DwellTimes: weights = (1.0,); it must give one probability per mean time (2)"),
    (lambda: DwellTimes(mean_times_s=(1e-3, 1e-2), weights=(1.0, -1.0)), ValueError,
     "DwellTimes: weights[1] = -1; a probability of a mean time must be finite and positive"),
    (lambda: DwellTimes(mean_times_s="1e-3"), TypeError,
     "DwellTimes: mean_times_s = '1e-3'; it must be a mean time in s or a sequence of them"),
    (lambda: DotFluctuator(couplings_mev={"D1": math.nan}, low=1.0, high=1.0), ValueError,
     "DotFluctuator: couplings_mev['D1'] = nan meV; the shift of a dot's potential must be "
     "finite"),
    (lambda: DotFluctuator(couplings_mev=0.01, low="slow", high=1.0), TypeError,
     "DotFluctuator: low = 'slow'; it must be a mean dwell time in s or a DwellTimes (a "
     "mixture of exponentials)"),
    (lambda: DotFluctuator(couplings_mev=0.01, low=-1.0, high=1.0), ValueError,
     "DwellTimes: mean_times_s[0] = -1 s; a mean dwell time must be finite and positive"),
    (lambda: DotFluctuator(couplings_mev={"S": 0.01}, low=1.0, high=1.0).shifts_mev(
        _device_with_sensor()), ValueError,
     "DotFluctuator: couplings_mev names 'S', a sensor; a fluctuator near a sensor is "
     "TelegraphNoise"),
    (lambda: dot_fluctuator_potentials(double_dot(), [0.01], point_starts(3, 1e-3), 1e-3,
                                       np.random.default_rng(0)), TypeError,
     "dot_fluctuator_potentials: fluctuators[0] is a float; it must be a DotFluctuator"),
    (lambda: switching_fractions(point_starts(1000, 1.0), 1.0, DwellTimes(mean_times_s=1e-5),
                                 DwellTimes(mean_times_s=1e-5), np.random.default_rng(0)),
     ValueError,
     "switching_fractions: the fluctuator switches about 1e+08 times over the sweep (1000 s at "
     "mean dwells of 1e-05 s and 1e-05 s); at most 5e+07 are drawn one by one: a trap this "
     "fast averages out within each point, give it as TelegraphNoise"),
    (lambda: DotFluctuators(fluctuators=[DotFluctuator(couplings_mev=0.01, low=1.0,
                                                       high=1.0)] * 101), ValueError,
     "DotFluctuators: len(fluctuators) = 101; the number of fluctuators must be at most 100 "
     "(many weak traps are the dots' 1/f noise, DotChargeNoise)"),
    (lambda: DotFluctuators(fluctuators=[0.01]), TypeError,
     "DotFluctuators: fluctuators = [0.01]; it must be a DotFluctuator or a sequence of them"),
    (lambda: DotFluctuators(fluctuators=(), dead_time_s=-1.0), ValueError,
     "DotFluctuators: dead_time_s = -1 s; the time between rows must be finite and at least 0"),
])
def test_wrong_fluctuators_are_refused(make, error, message):
    with pytest.raises(error) as refused:
        make()
    assert str(refused.value) == message


def _device_with_sensor() -> vs.Device:
    return vs.Device.from_energies(
        ["D1", "D2"], ["P1", "P2", "SG"],
        [[3.0, 0.6, 0.12], [0.6, 3.2, 0.2], [0.12, 0.2, 2.0]],
        [[0.10, 0.03, 0.007], [0.03, 0.09, 0.01], [0.005, 0.01, 0.09]], sensors=["S"])


def test_a_sensor_fluctuator_draws_the_trace_of_its_laws():
    trap = SensorFluctuator(coupling_mev=0.02, low=40e-6, high=MEASURED_HIGH)
    starts = point_starts(1000, 1e-6)
    np.testing.assert_array_equal(
        trap.fractions(starts, 1e-6, np.random.default_rng(4)),
        switching_fractions(starts, 1e-6, DwellTimes(mean_times_s=40e-6), MEASURED_HIGH,
                            np.random.default_rng(4)))
    assert trap.high_share == pytest.approx(64 / 104)
    with pytest.raises(ValueError) as refused:
        SensorFluctuator(coupling_mev=math.inf, low=1.0, high=1.0)
    assert str(refused.value) == ("SensorFluctuator: coupling_mev = inf meV; the shift of the "
                                  "sensor's potential in the upper state must be finite")


def test_a_sensor_fluctuator_mixes_the_peak_over_its_states():
    # In sensor_signal, the conductance at each point is the mixture of the
    # peak at the fluctuator's two states by the share of the dwell it
    # spends high (most points see no switch and read one state).
    from sim_support import quadruple_dot_with_sensor

    device = quadruple_dot_with_sensor()
    sensor = vs.Sensor("S", temperature_k=0.1, tunnel_rate_hz=3e11)
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 60.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D3", -2.0, 2.0, 40),
                          vs.virtual_axis(device, "D4", -2.0, 2.0, 30), around=centre,
                          sensor=sensor)
    trap = SensorFluctuator(coupling_mev=0.05, low=50e-6, high=MEASURED_HIGH)
    noise = vs.Noise(dwell_s=1e-4, telegraph=trap)
    diagram = vs.solve(scan)
    signal = vs.sensor_signal(diagram, sensor, noise=noise, seed=3, warn=False).values.ravel()
    shares = noise.telegraph_fractions(scan.n_points, 3, row_length=40)[0]
    mu = vs.sensor_potential(diagram, sensor).ravel()
    period = device.charging_energies_mev[-1, -1]
    expected = sensor.peak_conductance_e2h * (
        (1 - shares) * sensor.peaks(mu, period) + shares * sensor.peaks(mu + 0.05, period))
    np.testing.assert_allclose(signal, expected, rtol=1e-12)
    assert 0.1 < shares.mean() < 0.9 and np.any((shares > 0) & (shares < 1))


def test_a_trap_gives_the_measured_texture_of_line_wander():
    # A line's position is seen once a row, where the row crosses it: a
    # trap of share p and rate Λ = 1/m0 + 1/m1 gives the positions a lag-1
    # correlation e^(-Λ T_row) and the excess kurtosis (1 - 6p(1 - p)) /
    # (p(1 - p)). High 5 % of the time for 1.75 rows on average (low for
    # 33.25): 0.55 and 15.1, inside the measured 0.48-0.64 and 3-27.
    row, n_rows, dwell = 100, 20000, 1e-3
    row_time = row * dwell
    shares = switching_fractions(point_starts(row * n_rows, dwell), dwell,
                                 DwellTimes(mean_times_s=33.25 * row_time),
                                 DwellTimes(mean_times_s=1.75 * row_time),
                                 np.random.default_rng(2))
    seen = shares.reshape(n_rows, row)[:, row // 2]
    centred = seen - seen.mean()
    p, rate = 0.05, 1 / 33.25 + 1 / 1.75  # per row
    lag1 = np.mean(centred[1:] * centred[:-1]) / np.mean(centred**2)
    kurtosis = np.mean(centred**4) / np.mean(centred**2) ** 2 - 3
    assert lag1 == pytest.approx(math.exp(-rate), abs=0.06)
    assert kurtosis == pytest.approx((1 - 6 * p * (1 - p)) / (p * (1 - p)), rel=0.3)
    assert 0.48 - 0.06 < lag1 < 0.64 and 3 < kurtosis < 27
