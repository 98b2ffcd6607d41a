"""The readout chain's further artefacts against closed forms: filters of
higher order against their textbook frequency and step responses (the
latter averaged over each point's dwell by quadrature), their roll-off,
the first-order case against the existing low-pass, dead time against
hidden points, AC coupling's step response, the ramp's dwell averages and
the row offsets' statistics."""

from __future__ import annotations

import math

import numpy as np
import pytest

from velmora_sim.measurement.readout import low_pass
from velmora_sim.measurement.readout_artefacts import (
    CascadeFilter, FirstRowSpike, HighPass, LinearSettling, RowResets, _one_mode, filter_response,
    high_pass)


def _dwell_average(function, n_points: int, dwell: float) -> np.ndarray:
    """Midpoint quadrature of function(t) over each dwell, 2000 nodes."""
    nodes = (np.arange(2000) + 0.5) / 2000 * dwell
    starts = np.arange(n_points)[:, None] * dwell
    return function(starts + nodes[None, :]).mean(axis=1)


@pytest.mark.parametrize("order", [1, 2, 3, 5, 8])
def test_butterworth_magnitude_is_its_closed_form(order):
    f = np.geomspace(1.0, 1e6, 25)
    response = CascadeFilter(bandwidth_hz=1e3, order=order).response(f)
    np.testing.assert_allclose(np.abs(response) ** 2, 1 / (1 + (f / 1e3) ** (2 * order)),
                               rtol=1e-10)


@pytest.mark.parametrize("order, polynomial", [
    (2, [1, 3, 3]),          # θ_2(s) = s² + 3s + 3
    (3, [1, 6, 15, 15]),     # θ_3(s) = s³ + 6s² + 15s + 15
    (4, [1, 10, 45, 105, 105]),
])
def test_bessel_response_is_its_polynomial_and_3db_at_the_bandwidth(order, polynomial):
    bessel = CascadeFilter(bandwidth_hz=2e3, order=order, kind="bessel")
    assert abs(bessel.response(2e3)) ** 2 == pytest.approx(0.5, rel=1e-10)
    # H(s) = θ(0) / θ(s / ω₀): the poles are ω₀ times the polynomial's roots.
    scale = np.abs(np.prod(bessel.poles)) ** (1 / order) / np.abs(np.prod(np.roots(polynomial))) \
        ** (1 / order)
    f = np.geomspace(10.0, 1e5, 9)
    s = 2j * np.pi * f / scale
    np.testing.assert_allclose(bessel.response(f),
                               polynomial[-1] / np.polyval(polynomial, s), rtol=1e-9)


# Unit-step responses of normalised filters (ω_c = 1 rad/s), textbook forms.
def _butterworth_2(t):
    z = 1 / math.sqrt(2)
    return 1 - np.exp(-z * t) * (np.cos(z * t) + np.sin(z * t))


def _butterworth_3(t):
    # 1 / ((s + 1)(s² + s + 1))
    return 1 - np.exp(-t) - 2 / math.sqrt(3) * np.exp(-t / 2) * np.sin(math.sqrt(3) / 2 * t)


@pytest.mark.parametrize("order, step_response, dwell_in_periods", [
    (2, _butterworth_2, 0.05), (2, _butterworth_2, 1.3), (3, _butterworth_3, 0.2),
    (3, _butterworth_3, 4.0)])
def test_step_response_is_the_closed_form_averaged_over_each_dwell(order, step_response,
                                                                   dwell_in_periods):
    bandwidth = 100.0
    omega = 2 * np.pi * bandwidth
    dwell = dwell_in_periods / omega
    n, at = 400, 100
    step = np.zeros(n)
    step[at:] = 1.0
    recorded = filter_response(step, dwell, CascadeFilter(bandwidth_hz=bandwidth,
                                                          order=order).modes())
    expected = _dwell_average(lambda t: np.where(t > at * dwell,
                                                 step_response(omega * np.maximum(
                                                     t - at * dwell, 0.0)), 0.0), n, dwell)
    np.testing.assert_allclose(recorded, expected, atol=1e-6)


@pytest.mark.parametrize("tau_over_dwell", [0.05, 1.0, 7.0, 400.0])
def test_first_order_is_the_readout_filter(tau_over_dwell):
    x = np.random.default_rng(1).normal(size=3000)
    tau = tau_over_dwell * 1e-3
    first = CascadeFilter(bandwidth_hz=1 / (2 * np.pi * tau), order=1)
    (pole,), (residue,) = first.modes()
    # The mode-by-mode recurrence that every other filter takes agrees with
    # the real one; rows without dead time are one sweep.
    for row in (len(x), 77):
        np.testing.assert_allclose(_one_mode(x, pole, residue, 1e-3, row, 0.0, True).real,
                                   low_pass(x, 1e-3, tau), atol=1e-12)
    # And with no dead time the first order is the readout filter itself.
    np.testing.assert_array_equal(filter_response(x, 1e-3, first.modes(), row_length=77),
                                  low_pass(x, 1e-3, -1.0 / pole.real))


@pytest.mark.parametrize("order", [1, 3])
def test_white_noise_rolls_off_as_f_to_the_minus_2n(order):
    dwell, n = 1e-5, 2**15
    rng = np.random.default_rng(4)
    amplifier = CascadeFilter(bandwidth_hz=500.0, order=order)
    # A 4-term Blackman-Harris window: the series is not periodic, and a
    # plain periodogram's leakage from its ends falls only as f^-2.
    k = np.arange(n) / n
    window = (0.35875 - 0.48829 * np.cos(2 * np.pi * k) + 0.14128 * np.cos(4 * np.pi * k)
              - 0.01168 * np.cos(6 * np.pi * k))
    periodogram = np.zeros(n // 2 + 1)
    for _ in range(16):
        out = filter_response(rng.normal(size=n), dwell, amplifier.modes())
        periodogram += np.abs(np.fft.rfft((out - out.mean()) * window)) ** 2
    f = np.fft.rfftfreq(n, dwell)
    band = (f > 2e3) & (f < 8e3)  # 4 to 16 bandwidths, far below the point rate
    slope = np.polyfit(np.log(f[band]), np.log(periodogram[band]), 1)[0]
    assert slope == pytest.approx(-2 * order, abs=0.15)


def test_dead_time_is_time_the_filter_runs_on_with_the_next_rows_first_value():
    # Dead time of three dwells: the same as three hidden points holding the
    # next row's first value.
    rng = np.random.default_rng(7)
    row, rows, dwell = 20, 6, 1e-3
    x = rng.normal(size=row * rows)
    modes = CascadeFilter(bandwidth_hz=60.0, order=3, kind="bessel").modes()
    with_dead = filter_response(x, dwell, modes, row_length=row, dead_time_s=3 * dwell)
    padded = []
    for r in range(rows):
        if r:
            padded.extend([x[r * row]] * 3)
        padded.extend(x[r * row:(r + 1) * row])
    hidden = filter_response(np.array(padded), dwell, modes)
    keep = np.concatenate([np.arange(row)] + [np.arange(row) + r * (row + 3)
                                                for r in range(1, rows)])
    np.testing.assert_allclose(with_dead, hidden[keep], atol=1e-12)


def test_ac_coupling_forgets_a_step_over_its_time_constant():
    dwell, tau, n, at = 1e-3, 5e-3, 200, 50
    step = np.zeros(n)
    step[at:] = 2.0
    recorded = high_pass(step, dwell, HighPass(time_constant_s=tau))
    expected = _dwell_average(lambda t: np.where(t > at * dwell,
                                                 2.0 * np.exp(-np.maximum(t - at * dwell, 0.0)
                                                              / tau), 0.0), n, dwell)
    np.testing.assert_allclose(recorded, expected, atol=1e-6)
    # A steady level reads zero.
    np.testing.assert_allclose(high_pass(np.full(10, 0.7), dwell, HighPass(time_constant_s=tau)),
                               0.0, atol=1e-15)


@pytest.mark.parametrize("duration_points", [0.4, 1.0, 17.0, 16.5])
def test_linear_settling_is_the_ramp_averaged_over_each_dwell(duration_points):
    dwell, row = 1e-3, 40
    ramp = LinearSettling(amplitude_e2h=0.03, duration_s=duration_points * dwell)
    curve = ramp.curve(3 * row, row, dwell)
    expected = _dwell_average(lambda t: 0.03 * np.maximum(1 - t / (duration_points * dwell),
                                                          0.0), row, dwell)
    for r in range(3):
        np.testing.assert_allclose(curve[r * row:(r + 1) * row], expected, atol=1e-9)


def test_row_offsets_have_their_spread_and_row_to_row_correlation():
    resets = RowResets(sigma_e2h=0.01, correlation=0.3)
    offsets = resets.offsets(40000, np.random.default_rng(9))
    assert offsets.std() == pytest.approx(0.01, rel=0.03)
    centred = offsets - offsets.mean()
    assert np.mean(centred[1:] * centred[:-1]) / np.var(offsets) == pytest.approx(0.3, abs=0.02)
    curve = resets.curve(25, 10, np.random.default_rng(9))
    first = resets.offsets(3, np.random.default_rng(9))
    np.testing.assert_array_equal(curve, np.repeat(first, 10)[:25])


def test_the_first_rows_carry_the_spike():
    np.testing.assert_array_equal(FirstRowSpike(amplitude_e2h=-0.2, rows=2).curve(7, 3),
                                  [-0.2] * 6 + [0.0])


INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize("make, error, message", [
    (lambda: CascadeFilter(bandwidth_hz=0.0), ValueError,
     "CascadeFilter: bandwidth_hz = 0 Hz; the 3 dB bandwidth must be finite and positive"),
    (lambda: CascadeFilter(bandwidth_hz=1e3, order=9), ValueError,
     "CascadeFilter: order = 9; the filter's order must be at most 8"),
    (lambda: CascadeFilter(bandwidth_hz=1e3, order=2.5), ValueError,
     "CascadeFilter: order = 2.5; the filter's order must be a whole number, at least 1"),
    (lambda: CascadeFilter(bandwidth_hz=1e3, kind="chebyshev"), ValueError,
     "CascadeFilter: kind = 'chebyshev'; it must be 'butterworth' or 'bessel'"),
    (lambda: HighPass(time_constant_s=-1.0), ValueError,
     "HighPass: time_constant_s = -1 s; the coupling's time constant must be finite and "
     "positive"),
    (lambda: LinearSettling(amplitude_e2h=INF, duration_s=1e-3), ValueError,
     "LinearSettling: amplitude_e2h = inf e²/h; the offset at the row start must be finite"),
    (lambda: LinearSettling(amplitude_e2h=0.1, duration_s=0.0), ValueError,
     "LinearSettling: duration_s = 0 s; the ramp's length must be finite and positive"),
    (lambda: FirstRowSpike(amplitude_e2h=NAN), ValueError,
     "FirstRowSpike: amplitude_e2h = nan e²/h; the offset of the first rows must be finite"),
    (lambda: FirstRowSpike(amplitude_e2h=0.1, rows=0), ValueError,
     "FirstRowSpike: rows = 0; the rows it covers must be a whole number, at least 1"),
    (lambda: RowResets(sigma_e2h=-0.1), ValueError,
     "RowResets: sigma_e2h = -0.1 e²/h; the spread of a row's offset must be finite and at least 0"),
    (lambda: RowResets(sigma_e2h=0.1, correlation=1.0), ValueError,
     "RowResets: correlation = 1; the correlation of neighbouring rows' offsets must be below 1 "
     "(1 is one offset for the whole scan)"),
    (lambda: vs.Noise(dead_time_s=-1e-3), ValueError,
     "Noise: dead_time_s = -0.001 s; the time between rows must be finite and at least 0"),
    (lambda: vs.Noise(amplifier=1e3), TypeError,
     "Noise: amplifier = 1000; it must be a CascadeFilter or None: give it as "
     "amplifier=CascadeFilter(bandwidth_hz=..., order=3), in Hz"),
    (lambda: RowResets(sigma_e2h="0.1"), TypeError,
     "RowResets: sigma_e2h = '0.1'; it must be a real number (in e²/h)"),
])
def test_wrong_readout_artefacts_are_refused(make, error, message):
    with pytest.raises(error) as refused:
        make()
    assert str(refused.value) == message


# The chain inside a measurement: Noise's registered sources and its dead
# time between rows.
import velmora_sim as vs  # noqa: E402
from velmora_sim.measurement import _streams as streams  # noqa: E402
from velmora_sim.measurement.fluctuators import (DwellTimes, SensorFluctuator,  # noqa: E402
                                                 point_starts)
from velmora_sim.measurement.readout import pickup_wave  # noqa: E402


def test_the_chain_applies_each_artefact_in_its_order():
    row, rows, dwell = 30, 8, 1e-3
    x = np.random.default_rng(2).normal(size=row * rows)
    amplifier = CascadeFilter(bandwidth_hz=80.0, order=3, kind="bessel")
    coupling = HighPass(time_constant_s=0.2)
    ramp = LinearSettling(amplitude_e2h=0.03, duration_s=17e-3)
    spike = FirstRowSpike(amplitude_e2h=0.1)
    resets = RowResets(sigma_e2h=0.01, correlation=0.3)
    noise = vs.Noise(dwell_s=dwell, amplifier=amplifier, ac_coupling=coupling, row_ramp=ramp,
                     first_rows=spike, row_resets=resets)
    expected = high_pass(filter_response(x, dwell, amplifier.modes()), dwell, coupling)
    expected = expected + ramp.curve(len(x), row, dwell) + spike.curve(len(x), row)
    expected = expected + resets.curve(len(x), row, streams.stream("test", 4, streams.ROW_RESETS))
    np.testing.assert_allclose(noise.readout(x, row, 4), expected, atol=1e-13)


def test_dead_time_advances_the_pickup_and_runs_the_filters_on():
    row, rows, dwell, dead = 25, 6, 1e-3, 7.3e-3
    x = np.random.default_rng(3).normal(size=row * rows)
    pickup = vs.Pickup(frequency_hz=50.0, amplitude_e2h=0.2)
    lowpass = vs.ReadoutFilter(time_constant_s=4e-3)
    noise = vs.Noise(dwell_s=dwell, dead_time_s=dead, pickup=pickup, readout_filter=lowpass)
    phase = streams.stream("test", 5, streams.PICKUP).uniform(0.0, 2.0 * np.pi)
    starts = point_starts(len(x), dwell, row_length=row, dead_time_s=dead)
    filtered = filter_response(x, dwell, CascadeFilter(bandwidth_hz=1 / (2 * np.pi * 4e-3),
                                                       order=1).modes(),
                               row_length=row, dead_time_s=dead)
    # The pickup is the sine at each point's middle in sweep time, dead
    # times included, times sinc(π f T).
    t_mid = starts + 0.5 * dwell
    sine = 0.2 * np.sinc(50.0 * dwell) * np.sin(2 * np.pi * 50.0 * t_mid + phase)
    np.testing.assert_allclose(noise.readout(x, row, 5), filtered + sine, atol=1e-12)
    np.testing.assert_allclose(pickup_wave(len(x), dwell, pickup, phase, starts_s=starts), sine,
                               atol=1e-15)
    # Without dead time the chain is the one it was.
    plain = vs.Noise(dwell_s=dwell, pickup=pickup, readout_filter=lowpass)
    np.testing.assert_array_equal(
        plain.readout(x, row, 5), low_pass(x, dwell, 4e-3) + pickup_wave(len(x), dwell, pickup,
                                                                          phase))


def test_fluctuators_keep_switching_through_the_dead_time():
    # Rows of 10 points of 1 ms with 1 s between them: a fluctuator of
    # 20 ms mean dwells forgets its state from one row to the next (row
    # means uncorrelated), while without dead time neighbouring rows are
    # correlated (e^-Λ·10 ms apart).
    row, rows = 10, 4000
    slow = vs.TelegraphNoise(coupling_mev=0.02, mean_time_low_s=0.02, mean_time_high_s=0.02)
    for fluctuator in (slow, SensorFluctuator(coupling_mev=0.02, low=0.02,
                                              high=DwellTimes(mean_times_s=(0.005, 0.035)))):
        lag = {}
        for dead in (0.0, 1.0):
            noise = vs.Noise(dwell_s=1e-3, dead_time_s=dead, telegraph=fluctuator)
            shares = noise.telegraph_fractions(row * rows, 7, row_length=row)[0]
            means = shares.reshape(rows, row).mean(axis=1) - 0.5
            lag[dead] = np.mean(means[1:] * means[:-1]) / np.mean(means**2)
        assert lag[1.0] == pytest.approx(0.0, abs=0.05)
        assert lag[0.0] > 0.3
