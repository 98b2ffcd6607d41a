"""The sensing dot's peak shape against its physics: the Breit-Wigner
transmission averaged over the Fermi window by quadrature, its two limits
(the Fermi window's cosh⁻², the Lorentzian), its area and width by
quadrature, continuity across the crossover, and the sum over levels
against a direct sum."""

from __future__ import annotations

import math

import numpy as np
import pytest

from velmora_sim.measurement.peak_shape import PeakShape, fermi_lorentz
from velmora_sim.measurement.sensor import coulomb_peaks

K_B = 8.617333262e-2  # meV/K
HBAR = 6.582119569e-13  # meV s


def _fermi_window(x, kt):
    return 1.0 / (4.0 * kt * np.cosh(np.clip(x / (2.0 * kt), -350, 350)) ** 2)


def _quadrature(energies, gamma, kt, rates=None):
    """The linear conductance of one level by brute quadrature: the
    transmission Γ_b Γ_o / ((E - ε)² + (γ_ε)²) (γ = ħΓ/2, in meV) times the
    Fermi window, by the trapezoid rule over E on grids crowded at the
    level and at the Fermi level; rates(ε) gives (Γ_b, Γ_o) in units of the
    total at the Fermi level."""
    out = []
    spread = np.sinh(np.linspace(-14.0, 14.0, 40_001)) / np.sinh(14.0)
    for eps in energies:
        g_b, g_o = rates(eps) if rates else (0.5, 0.5)
        g = gamma * (g_b + g_o)
        if g == 0:
            out.append(g_b * g_o / (g_b + g_o) * _fermi_window(eps, kt))
            continue
        width = 1e5 * (kt + g) + abs(eps)
        grid = np.union1d(eps + width * spread, width * spread)
        integrand = (g / np.pi) / ((grid - eps) ** 2 + g * g) * _fermi_window(grid, kt)
        out.append(g_b * g_o / (g_b + g_o)
                   * np.sum(0.5 * (integrand[1:] + integrand[:-1]) * np.diff(grid)))
    return np.array(out)


@pytest.mark.parametrize("kt, gamma", [(0.01, 0.0003), (0.01, 0.01), (0.002, 0.03),
                                       (0.05, 0.05)])
def test_the_closed_form_is_the_lorentzian_averaged_over_the_fermi_window(kt, gamma):
    energies = np.array([0.0, 0.3, 1.0, 3.0, 10.0]) * (kt + gamma)
    expected = _quadrature(energies, gamma, kt)
    np.testing.assert_allclose(0.25 * fermi_lorentz(energies, gamma, kt), expected, rtol=2e-6)


def test_the_limits_are_the_fermi_window_and_the_lorentzian():
    x = np.linspace(-0.2, 0.2, 41)
    thermal = PeakShape(temperature_k=0.1, tunnel_rate_hz=0.0)
    kt = K_B * 0.1
    np.testing.assert_allclose(thermal.level(x), np.cosh(x / (2 * kt)) ** -2, rtol=1e-12)
    lorentz = PeakShape(temperature_k=0.0, tunnel_rate_hz=2e11)
    gamma = 0.5 * HBAR * 2e11
    np.testing.assert_allclose(lorentz.level(x), gamma**2 / (x**2 + gamma**2), rtol=1e-14)
    # The periodic sum of Lorentzians is the sensor's closed form.
    mu = np.linspace(-3.0, 3.0, 601)
    np.testing.assert_allclose(lorentz.peaks(mu, 1.7),
                               coulomb_peaks(mu, 1.7, lorentz.width_mev), rtol=1e-10)
    assert thermal.width_mev == pytest.approx(4 * math.acosh(math.sqrt(2)) * kt, rel=1e-12)
    assert lorentz.width_mev == pytest.approx(HBAR * 2e11, rel=1e-12)


@pytest.mark.parametrize("temperature_k, tunnel_rate_hz", [
    (0.1, 1e9), (0.1, 2.6e10), (0.1, 1e11), (0.03, 3e11), (0.2, 5e10)])
def test_area_and_width_are_those_of_the_convolution_by_quadrature(temperature_k,
                                                                     tunnel_rate_hz):
    shape = PeakShape(temperature_k=temperature_k, tunnel_rate_hz=tunnel_rate_hz)
    kt, gamma = K_B * temperature_k, 0.5 * HBAR * tunnel_rate_hz
    # The half-maximum points of the convolution by direct quadrature,
    # independent of the closed form, found by bisection.
    top = _quadrature([0.0], gamma, kt)[0]
    width = 0.0
    for _ in range(2):
        near, far = 0.0, 4.0 * (3.6 * kt + 2 * gamma)
        for _ in range(40):
            middle = 0.5 * (near + far)
            near, far = ((middle, far) if _quadrature([middle], gamma, kt)[0] > 0.5 * top
                         else (near, middle))
        width += near
    assert shape.width_mev == pytest.approx(width, rel=1e-6)
    # Area: ∫ level dε = 1 / top of the unit-area convolution, by quadrature
    # of the closed form over a wide grid (its Lorentzian tails reach far).
    # Points crowded at the top, spread out in the tails.
    edge = 2000.0 * (kt + gamma)
    wide = edge * np.sinh(np.linspace(-12.0, 12.0, 400_001)) / np.sinh(12.0)
    values = shape.level(wide)
    area = np.sum(0.5 * (values[1:] + values[:-1]) * np.diff(wide))
    assert shape.area_mev == pytest.approx(area + _lorentz_tail(shape, gamma, edge),
                                           rel=1e-6)


def _lorentz_tail(shape, gamma, edge):
    """The area beyond ±edge of a peak whose tails are (γ/π)/ε² over its top."""
    top = float(fermi_lorentz(np.zeros(1), gamma, shape.kt_mev)[0])
    return 2.0 * (gamma / np.pi) / edge / top


def test_the_width_crosses_over_continuously_from_thermal_to_lorentzian():
    kt = K_B * 0.1
    rates = np.geomspace(1e-3, 1e3, 61) * kt / HBAR
    widths = np.array([PeakShape(temperature_k=0.1, tunnel_rate_hz=r).width_mev
                       for r in rates])
    thermal = 4 * math.acosh(math.sqrt(2)) * kt
    assert widths[0] == pytest.approx(thermal, rel=2e-3)
    assert widths[-1] == pytest.approx(HBAR * rates[-1], rel=2e-3)
    # Monotonic, no step anywhere (the width grows at most as the rate, by 26 % a
    # step, and smoothly), and in
    # between neither the sum of the widths (what summing them gave) nor
    # either alone.
    steps = np.diff(widths) / widths[:-1]
    growth = rates[1] / rates[0] - 1.0
    assert np.all(steps > 0) and steps.max() < growth * (1 + 1e-9)
    assert np.abs(np.diff(steps)).max() < 0.1 * growth
    middle = np.argmin(np.abs(HBAR * rates - thermal))
    assert widths[middle] < 0.9 * (thermal + HBAR * rates[middle])
    assert widths[middle] > 1.2 * thermal
    # And a temperature approaching zero reaches the T = 0 Lorentzian.
    x = np.linspace(-0.1, 0.1, 21)
    cold = PeakShape(temperature_k=1e-5, tunnel_rate_hz=1e11).level(x)
    np.testing.assert_allclose(cold, PeakShape(temperature_k=0.0, tunnel_rate_hz=1e11).level(x),
                               rtol=1e-5)


@pytest.mark.parametrize("temperature_k, tunnel_rate_hz, barrier_energy_mev, share", [
    (0.1, 1e12, 0.1, 0.2),   # lifetime broadened: the measured asymmetry
    (0.1, 3e10, 0.02, 0.5),  # in between
    (0.1, 1e8, 0.004, 0.1),  # thermal: the sequential-tunnelling rate times cosh⁻²
    (0.1, 2e11, -0.05, 0.5),  # the rate growing towards lower energies
])
def test_an_asymmetric_peak_is_the_transmission_with_the_rates_at_the_levels_energy(
        temperature_k, tunnel_rate_hz, barrier_energy_mev, share):
    shape = PeakShape(temperature_k=temperature_k, tunnel_rate_hz=tunnel_rate_hz,
                      barrier_energy_mev=barrier_energy_mev, barrier_share=share)

    def rates(eps):
        return 2 * share / (1 + math.exp(-eps / barrier_energy_mev)), 1 - share

    kt, gamma = K_B * temperature_k, 0.5 * HBAR * tunnel_rate_hz
    energies = shape.top_mev + np.array([-2.0, -1.0, -0.5, 0.0, 0.5, 1.0, 2.0]) * shape.width_mev
    expected = _quadrature(energies, gamma, kt, rates)
    ratio = shape.level(energies) / expected
    np.testing.assert_allclose(ratio, ratio[3], rtol=2e-5)
    low, high = shape.half_widths_mev
    assert (high > 1.05 * low) == (barrier_energy_mev > 0)
    assert shape.level(np.array([shape.top_mev]))[0] == pytest.approx(1.0, rel=1e-12)
    assert np.all(shape.level(energies) <= 1.0 + 1e-12)


def test_the_measured_asymmetric_peak_and_its_cosh_flank():
    # A measured sensing-dot peak: half widths 9.5 and 17.9 mV (ratio 1.88),
    # its steep flank closer to cosh⁻² than to a Lorentzian.
    shape = PeakShape(temperature_k=0.1, tunnel_rate_hz=1e12, barrier_energy_mev=0.1,
                      barrier_share=0.2)
    low, high = shape.half_widths_mev
    assert high / low == pytest.approx(17.9 / 9.5, rel=0.02)
    # The steep flank from 10 % to 90 % of the top, fitted by each form
    # with a free centre, width, height and background (least squares, the
    # centre and width on a grid): the cosh⁻² fits it about twice as well.
    eps = shape.top_mev - np.linspace(0.0, 3.0, 300) * low
    values = shape.level(eps)
    flank = (values > 0.1) & (values < 0.9)
    x, y = eps[flank], values[flank]
    centres = shape.top_mev + np.linspace(-1.0, 1.0, 81)[:, None, None] * low
    widths = np.linspace(0.3, 3.0, 109)[None, :, None] * low
    u = (x[None, None, :] - centres) / widths

    def residual(basis):
        # The spread left by the best a basis + b, for every centre and width.
        b = basis - basis.mean(axis=-1, keepdims=True)
        c = y - y.mean()
        left = np.mean(c * c) - np.mean(b * c, axis=-1) ** 2 / np.mean(b * b, axis=-1)
        return math.sqrt(max(float(left.min()), 0.0))

    assert residual(np.cosh(u) ** -2) < 0.6 * residual(1.0 / (1.0 + u * u))


@pytest.mark.parametrize("shape", [
    PeakShape(temperature_k=0.1, tunnel_rate_hz=3e11),
    PeakShape(temperature_k=0.5, tunnel_rate_hz=1e10),
    PeakShape(temperature_k=0.1, tunnel_rate_hz=1e12, barrier_energy_mev=0.1, barrier_share=0.2),
])
def test_the_sum_over_levels_is_the_direct_sum_of_thousands(shape):
    period, n = 1.2, 4000
    mu = np.linspace(-0.7, 0.7, 15)
    direct = sum(shape.level(mu - k * period) for k in range(-n, n + 1))
    # What lies beyond n levels on each side falls as 1/ε² (Lorentzian
    # tails): Σ_{k>n} level(±k E) = n level(±n E) to 1/n.
    beyond = n * (shape.level(np.array([n * period]))[0]
                  + shape.level(np.array([-n * period]))[0])
    np.testing.assert_allclose(shape.peaks(mu, period) - direct, beyond,
                               rtol=2e-3, atol=1e-10)


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("make, error, message", [
    (lambda: PeakShape(temperature_k=-0.1, tunnel_rate_hz=0.0), ValueError,
     "PeakShape: temperature_k = -0.1 K; an electron temperature must be finite and at least 0"),
    (lambda: PeakShape(temperature_k=0.1, tunnel_rate_hz=NAN), ValueError,
     "PeakShape: tunnel_rate_hz = nan Hz; a tunnel rate must be finite and at least 0"),
    (lambda: PeakShape(temperature_k=0.0, tunnel_rate_hz=0.0), ValueError,
     "PeakShape: temperature_k = 0 K and tunnel_rate_hz = 0 Hz; the peak has no width: give "
     "it a temperature or a tunnel rate"),
    (lambda: PeakShape(temperature_k=0.1, tunnel_rate_hz=0.0, barrier_energy_mev=0.0),
     ValueError,
     "PeakShape: barrier_energy_mev = 0 meV; the energy over which a barrier's rate grows "
     "e-fold must be nonzero (inf for rates that do not depend on energy)"),
    (lambda: PeakShape(temperature_k=0.1, tunnel_rate_hz=0.0, barrier_share=1.0), ValueError,
     "PeakShape: barrier_share = 1; the energy-dependent barrier's share of the tunnel rate "
     "must be between 0 and 1"),
    (lambda: PeakShape(temperature_k=0.1, tunnel_rate_hz=0.0, barrier_share=INF), ValueError,
     "PeakShape: barrier_share = inf; the energy-dependent barrier's share of the tunnel rate "
     "must be finite and between 0 and 1"),
    (lambda: PeakShape(temperature_k="0.1", tunnel_rate_hz=0.0), TypeError,
     "PeakShape: temperature_k = '0.1'; it must be a real number (in K)"),
    (lambda: PeakShape(temperature_k=0.1, tunnel_rate_hz=1e9).peaks(np.zeros(3), 0.0),
     ValueError,
     "PeakShape.peaks: charging_mev = 0 meV; the sensor's charging energy must be finite and "
     "positive"),
])
def test_wrong_peak_shapes_are_refused(make, error, message):
    with pytest.raises(error) as refused:
        make()
    assert str(refused.value) == message


def test_the_steepest_rise_and_the_valley():
    kt = K_B * 0.1
    lorentz = PeakShape(temperature_k=0.0, tunnel_rate_hz=1e12)
    assert lorentz.steepest_rise_mev == pytest.approx(-HBAR * 1e12 / (2 * math.sqrt(3)),
                                                      rel=1e-5)
    thermal = PeakShape(temperature_k=0.1, tunnel_rate_hz=0.0)
    # -d/dx cosh⁻²(x / 2kT) is largest where tanh² = 1/3.
    assert thermal.steepest_rise_mev == pytest.approx(-2 * math.atanh(1 / math.sqrt(3)) * kt,
                                                      rel=1e-5)
    assert thermal.valley_mev(2.0) == 1.0
    shape = PeakShape(temperature_k=0.1, tunnel_rate_hz=1e12, barrier_energy_mev=0.1,
                      barrier_share=0.2)
    # The steepest point: the slope there beats its neighbours'; the valley
    # is the lowest point of a fine grid over a period.
    e = shape.steepest_rise_mev
    slope = np.gradient(shape.level(e + np.linspace(-0.02, 0.02, 401)), 1e-4)
    assert np.argmax(slope) == pytest.approx(200, abs=1)
    mu = shape.top_mev + np.linspace(0.0, 2.0, 20001)
    assert shape.valley_mev(2.0) == pytest.approx(mu[np.argmin(shape.peaks(mu, 2.0))], abs=2e-4)
