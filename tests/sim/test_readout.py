"""The readout: the low-pass filter's step response, the settling at row
starts and the pickup line, against the continuous-time closed forms
averaged over each point's dwell by quadrature."""

from __future__ import annotations

import numpy as np
import pytest

import velmora_sim as vs
from velmora_sim.measurement.readout import low_pass, pickup_wave, settling_curve
from sim_support import quadruple_dot_measurement

# The scans here sweep the sensor across its peaks on purpose (they test the
# noise, not a readout design); its warning about that is beside the point.
pytestmark = pytest.mark.filterwarnings("ignore::velmora_sim.SensorReadoutWarning")


def _dwell_average(function, n_points: int, dwell: float) -> np.ndarray:
    """Midpoint quadrature of function(t) over each dwell, 2000 nodes."""
    nodes = (np.arange(2000) + 0.5) / 2000 * dwell
    starts = np.arange(n_points)[:, None] * dwell
    return function(starts + nodes[None, :]).mean(axis=1)


@pytest.mark.parametrize("tau_over_dwell", [0.05, 1.0, 7.0, 400.0])
def test_low_pass_step_response_is_the_first_order_response_averaged_over_each_dwell(
        tau_over_dwell):
    dwell, n = 1e-3, 3000
    tau = tau_over_dwell * dwell
    step = np.zeros(n)
    step[1000:] = 1.0  # the step at t = 1000 dwells
    recorded = low_pass(step, dwell, tau)
    expected = _dwell_average(
        lambda t: -np.expm1(-np.maximum(t - 1000 * dwell, 0.0) / tau),
        n, dwell)
    np.testing.assert_allclose(recorded, expected, atol=2e-6)


def test_low_pass_is_linear_and_settled_on_the_first_point():
    rng = np.random.default_rng(3)
    x, y = rng.normal(size=777), rng.normal(size=777)
    np.testing.assert_allclose(low_pass(2 * x + 3 * y, 1e-3, 4e-3),
                               2 * low_pass(x, 1e-3, 4e-3) + 3 * low_pass(y, 1e-3, 4e-3),
                               atol=1e-12)
    np.testing.assert_allclose(low_pass(np.full(50, 0.3), 1e-3, 1e-2), 0.3, atol=1e-15)


def _measure(noise: vs.Noise | None, seed: int = 3,
             side: int = 80) -> vs.SensorSignal:
    return quadruple_dot_measurement(noise, seed, side)


def test_the_readout_filter_blurs_steps_along_the_fast_axis_only():
    clean = _measure(None).values
    filtered = _measure(vs.Noise(readout_filter=vs.ReadoutFilter(time_constant_s=3e-3))).values
    # Along each row, the filter of the whole sweep (carried across the
    # fly-back from the end of the row before).
    np.testing.assert_allclose(filtered.ravel(), low_pass(clean.ravel(), 1e-3, 3e-3),
                               atol=1e-12)
    step_fast = np.abs(np.diff(clean, axis=1)).max()
    assert np.abs(np.diff(filtered, axis=1)).max() < 0.5 * step_fast
    assert np.abs(np.diff(filtered, axis=0)).max() > 0.8 * np.abs(np.diff(clean, axis=0)).max()


def test_row_settling_decays_from_its_amplitude_at_every_row_start():
    amplitude, tau = 0.02, 5e-3
    clean = _measure(None)
    settled = _measure(vs.Noise(row_settling=vs.Settling(amplitude_e2h=amplitude,
                                                         time_constant_s=tau)))
    transient = settled.values - clean.values
    expected = _dwell_average(lambda t: amplitude * np.exp(-t / tau), transient.shape[1], 1e-3)
    np.testing.assert_allclose(transient, np.broadcast_to(expected, transient.shape),
                               atol=1e-9)
    # Fitted back: the decay time and the amplitude at the row start.
    slope, intercept = np.polyfit(np.arange(30) * 1e-3, np.log(transient[7, :30]), 1)
    assert -1 / slope == pytest.approx(tau, rel=1e-6)
    assert np.exp(intercept) == pytest.approx(amplitude * tau / 1e-3 * -np.expm1(-1e-3 / tau),
                                              rel=1e-6)


def test_scan_settling_decays_once_over_the_first_rows():
    clean = _measure(None)
    settled = _measure(vs.Noise(scan_settling=vs.Settling(amplitude_e2h=-0.03,
                                                          time_constant_s=0.2)))
    transient = (settled.values - clean.values).ravel()
    expected = _dwell_average(lambda t: -0.03 * np.exp(-t / 0.2), transient.size, 1e-3)
    np.testing.assert_allclose(transient, expected, atol=1e-9)


@pytest.mark.parametrize("row_length", [1, 63, 64, 65, 200, 40_000])
def test_settling_over_a_long_sweep_is_its_closed_form_at_every_point(row_length):
    # The transient is carried from point to point by its decay per dwell;
    # its closed form at each point is amplitude b a^k, k points after the
    # latest start. Rounding must not build up over 40,000 points, nor
    # break at a row start: a itself is rounded, so a^k is good to k
    # roundings (4e-12 at k = 40,000), and no worse.
    dwell, tau, amplitude = 1e-3, 2.0, 0.01
    curve = settling_curve(40_000, row_length, dwell,
                           vs.Settling(amplitude_e2h=amplitude, time_constant_s=tau))
    k = np.arange(40_000) % row_length
    expected = amplitude * tau / dwell * -np.expm1(-dwell / tau) * np.exp(-k * dwell / tau)
    np.testing.assert_allclose(curve, expected, rtol=2e-16 * max(row_length, 64), atol=0)


@pytest.mark.parametrize("frequency", [50.0, 433.0, 730.0])
def test_pickup_over_a_long_sweep_is_its_sine_at_every_point(frequency):
    # amplitude sinc(π f T) sin(2π f t + φ) at each dwell's middle, the
    # phase in extended precision: a rotation from point to point must
    # stay on it over 40,000 points (to the rounding of a phase of 10^5 rad).
    dwell, amplitude, phase = 1e-3, 0.003, 0.7
    wave = pickup_wave(40_000, dwell, vs.Pickup(frequency_hz=frequency, amplitude_e2h=amplitude),
                       phase)
    t_mid = (np.arange(40_000, dtype=np.longdouble) + 0.5) * np.longdouble(dwell)
    angle = 2 * np.pi * np.longdouble(frequency) * t_mid + phase
    expected = amplitude * np.sinc(frequency * dwell) * np.sin(angle).astype(np.float64)
    np.testing.assert_allclose(wave, expected, rtol=0, atol=1e-10 * amplitude)


@pytest.mark.parametrize("frequency, seen_at", [(50.0, 50.0), (730.0, 270.0)])
def test_pickup_is_a_line_of_its_power_at_its_frequency(frequency, seen_at):
    # 1 ms points: 730 Hz lies above the 500 Hz Nyquist frequency and folds
    # back to 270 Hz. A sine of peak a averaged over each dwell T carries the
    # power (a sinc(π f T))² / 2. The power is read from the pickup alone (with
    # white noise beside it, the cross term between the two in the line's bins
    # spreads the estimate by 5-60 % over seeds, wider than any useful tolerance); the white
    # noise is then added to see the line stand out of its floor.
    amplitude, dwell = 0.004, 1e-3
    pickup = vs.Pickup(frequency_hz=frequency, amplitude_e2h=amplitude)
    clean = _measure(None, side=100)

    def spectrum(noise: vs.Noise) -> np.ndarray:
        added = (_measure(noise, side=100).values - clean.values).ravel()
        return 2 * dwell / added.size * np.abs(np.fft.rfft(added)) ** 2

    alone = spectrum(vs.Noise(dwell_s=dwell, pickup=pickup))
    n = clean.values.size
    frequencies = np.fft.rfftfreq(n, dwell)
    line = np.argmax(alone[1:]) + 1
    assert frequencies[line] == pytest.approx(seen_at, abs=1 / (n * dwell))
    line_power = alone[line - 2:line + 3].sum() / (n * dwell)
    attenuation = np.sinc(frequency * dwell)
    assert line_power == pytest.approx((amplitude * attenuation) ** 2 / 2, rel=1e-3)

    noisy = spectrum(vs.Noise(dwell_s=dwell, white=vs.WhiteNoise(sigma_e2h=0.01), pickup=pickup))
    floor = 2 * dwell * 0.01**2  # the white noise's density
    assert np.argmax(noisy[1:]) + 1 == line
    assert noisy[line] > 20 * floor
    assert np.median(noisy[1:]) == pytest.approx(floor * np.log(2), rel=0.1)


def test_pickup_phase_is_drawn_per_scan():
    noise = vs.Noise(pickup=vs.Pickup(frequency_hz=50.0, amplitude_e2h=0.01))
    clean = _measure(None, side=40).values
    first, again, other = (_measure(noise, seed=s, side=40).values - clean for s in (1, 1, 2))
    assert np.array_equal(first, again)
    assert np.abs(first - other).max() > 0.005


NAN = float("nan")


@pytest.mark.parametrize("make, error, message", [
    (lambda: vs.ReadoutFilter(time_constant_s=0.0), ValueError,
     "ReadoutFilter: time_constant_s = 0 s; the filter's time constant must be finite and "
     "positive"),
    (lambda: vs.Settling(amplitude_e2h=NAN, time_constant_s=1e-3), ValueError,
     "Settling: amplitude_e2h = nan e²/h; the offset at the start must be finite"),
    (lambda: vs.Settling(amplitude_e2h=0.01, time_constant_s=-1.0), ValueError,
     "Settling: time_constant_s = -1 s; its decay time must be finite and positive"),
    (lambda: vs.Pickup(frequency_hz=float("inf"), amplitude_e2h=0.01), ValueError,
     "Pickup: frequency_hz = inf Hz; its frequency must be finite and positive"),
    (lambda: vs.Pickup(frequency_hz=50.0, amplitude_e2h=-0.01), ValueError,
     "Pickup: amplitude_e2h = -0.01 e²/h; its peak amplitude must be finite and at least 0"),
    (lambda: vs.Noise(pickup=50.0), TypeError,
     "Noise: pickup = 50; it must be a Pickup or None: give it as "
     "pickup=Pickup(frequency_hz=..., amplitude_e2h=...), in Hz and e²/h"),
    (lambda: vs.Noise(row_settling=vs.ReadoutFilter(time_constant_s=1.0)), TypeError,
     "Noise: row_settling = ReadoutFilter(time_constant_s=1.0); it must be a Settling or "
     "None: give it as row_settling=Settling(amplitude_e2h=..., time_constant_s=...), in e²/h "
     "and s"),
])
def test_wrong_readout_parameters_are_refused(make, error, message):
    with pytest.raises(error) as refused:
        make()
    assert str(refused.value) == message
