"""The shape of a sensing dot's Coulomb peak, from its physics.

A sensing dot conducts through one level at a time. With tunnel rates
Γ_L and Γ_R to its two leads (Γ = Γ_L + Γ_R) the level is a Breit-Wigner
resonance of transmission Γ_L Γ_R / ((E - ε)² / ħ² + Γ² / 4), ε the level's
energy from the leads' Fermi level (the sensor's electrochemical potential
μ_s). The linear conductance averages it over the Fermi window -∂f/∂E of
the leads at temperature T:

    G(ε) / (e²/h) = 2π ħ (Γ_L Γ_R / Γ) · (L_γ ∗ w_T)(ε),

with L_γ the Lorentzian of unit area and half width γ = ħΓ / 2 and
w_T(x) = 1 / (4 k_B T cosh²(x / 2 k_B T)) the Fermi window. Their
convolution has a closed form in the trigamma function ψ',

    (L_γ ∗ w_T)(ε) = Re ψ'(1/2 + (γ + i ε) / (2π k_B T)) / (2π² k_B T),

which holds the two limits: a thermally broadened peak, cosh⁻²(ε / 2 k_B T)
of full width 3.525 k_B T, when ħΓ ≪ k_B T (sequential tunnelling), and a
Lorentzian of full width ħΓ when ħΓ ≫ k_B T; in between the width is
neither their sum nor either of them.

Asymmetric peaks: the rate through a barrier grows with the energy of the
level that tunnels through it, since the barrier it sees is lower and
thinner. For a saddle-point barrier (a gate-defined constriction) the
transmission is a logistic function of energy, so one barrier (of share s
of the total rate at the Fermi level) has

    Γ_b(ε) = 2 s Γ₀ / (1 + exp(-ε / E_b)),

equal to s Γ₀ at ε = 0, growing e-fold per E_b below and saturating at
2 s Γ₀ above; the other barrier keeps (1 - s) Γ₀. The rates enter the
formula above at the level's energy ε (the level moves with the gates, its
barrier with it): the peak is then steeper on one side than on the other,
with the cosh⁻² flank of a thermal peak on the slow side.

The sensor's levels repeat every charging energy E_ss; the peaks of all of
them are summed (nearby levels exactly, the far ones by their asymptotic
tails).
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from functools import cached_property, lru_cache

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import _checks as checks
from .._units import HBAR_MEV_S, K_B_MEV_PER_K

# Full width at half maximum of the Fermi window w_T, in units of k_B T:
# 4 arccosh(sqrt 2).
THERMAL_FWHM_KT = 4.0 * math.acosh(math.sqrt(2.0))
# The trigamma function's asymptotic series is taken at |z| >= 10, where
# its next term is below 1e-12 of the value, reached by up to this many
# steps of its recurrence.
_RECURRENCE_STEPS = 10
# The levels summed exactly on each side of the nearest one, K, at least
# one; the rest contribute their asymptotic tails. K is the least for
# which the levels beyond sit (K + 1/2) E away, at least 30 k_B T and 30
# abs(E_b) (what the tails leave out is then below e^-30) and 16 times the
# widths 3 k_B T (the Fermi window's moments, m₄^(1/4) = 2.6 k_B T) and γ
# (the expansion's next term, of order (width / ε)^8, then below 1e-9 of
# the top).
_TAIL_DECAYS = 30.0
_TAIL_WIDTHS = 16.0


def _trigamma(z: NDArray[np.complex128]) -> NDArray[np.complex128]:
    """ψ'(z) for Re z > 0: the asymptotic series 1/z + 1/(2z²) + Σ B_2k /
    z^(2k+1) at |z| >= 10, reached by up to ten steps of the recurrence
    ψ'(z) = ψ'(z + 1) + 1 / z² (only where |z| is smaller: a far level
    needs none)."""
    z = np.asarray(z, dtype=np.complex128)
    steps = np.ceil(np.clip(_RECURRENCE_STEPS - np.abs(z), 0.0, _RECURRENCE_STEPS))
    total = np.zeros_like(z)
    near = np.flatnonzero(steps > 0)
    if len(near):
        z_near, steps_near = z.flat[near], steps.flat[near]
        part = np.zeros(len(near), dtype=np.complex128)
        for n in range(_RECURRENCE_STEPS):
            taken = steps_near > n
            part[taken] += 1.0 / (z_near[taken] + n) ** 2
        total.flat[near] = part
    w = 1.0 / (z + steps)
    w2 = w * w
    series = w * (1.0 + w * (0.5 + w * (1.0 / 6.0 + w2 * (-1.0 / 30.0 + w2 * (
        1.0 / 42.0 + w2 * (-1.0 / 30.0 + w2 * 5.0 / 66.0))))))
    result: NDArray[np.complex128] = total + series
    return result


def fermi_lorentz(energy_mev: ArrayLike, half_width_mev: ArrayLike,
                  kt_mev: float) -> NDArray[np.float64]:
    """The Lorentzian of unit area convolved with the Fermi window.

    Parameters
    ----------
    energy_mev : array_like of float
        The level's energy ε from the Fermi level, meV.
    half_width_mev : array_like of float
        The Lorentzian's half width at half maximum γ = ħΓ / 2, meV, at least
        0; broadcast against `energy_mev`.
    kt_mev : float
        k_B T in meV, at least 0 (not both it and γ zero).

    Returns
    -------
    numpy.ndarray of float64
        (L_γ ∗ w_T)(ε) in 1/meV: Re ψ'(1/2 + (γ + iε) / (2π k_B T)) /
        (2π² k_B T), the Lorentzian itself at T = 0 and the Fermi window
        1 / (4 k_B T cosh²(ε / 2 k_B T)) at γ = 0.
    """
    energy = np.asarray(energy_mev, dtype=np.float64)
    gamma = np.asarray(half_width_mev, dtype=np.float64)
    if kt_mev == 0.0:
        return np.asarray(gamma / np.pi / (energy * energy + gamma * gamma), dtype=np.float64)
    if not np.any(gamma):
        # The Fermi window itself, whose far tails the trigamma's real part
        # holds only to an absolute precision.
        half = np.minimum(np.abs(energy) / (2.0 * kt_mev), 350.0)
        return np.asarray(1.0 / (4.0 * kt_mev * np.cosh(half) ** 2), dtype=np.float64)
    scale = 2.0 * np.pi * kt_mev
    z = np.asarray(0.5 + (gamma + 1j * energy) / scale, dtype=np.complex128)
    return np.asarray(_trigamma(z).real / (np.pi * scale), dtype=np.float64)


def _hurwitz_zetas(a: NDArray[np.float64]) -> tuple[NDArray[np.float64], ...]:
    """(ζ(2, a), ζ(4, a), ζ(6, a)), ζ(s, a) = Σ_{k>=0} (a + k)^-s, for a >= 1.5:
    six terms, then the Euler-Maclaurin tail to its B_6 term (error below
    1e-9 of each sum); integer powers by products, which NumPy's power
    computes far more slowly."""
    sums = [np.zeros_like(a) for _ in range(3)]
    for k in range(6):
        inverse = 1.0 / (a + k)
        square = inverse * inverse
        power = square
        for total in sums:
            total += power
            power = power * square
    inverse = 1.0 / (a + 6.0)
    square = inverse * inverse
    result = []
    for total, s in zip(sums, (2, 4, 6)):
        # b^-(s-1) / (s-1) + b^-s / 2 + s b^-(s+1) / 12 - s(s+1)(s+2) b^-(s+3) / 720
        # + s(s+1)(s+2)(s+3)(s+4) b^-(s+5) / 30240, at b = a + 6.
        lead = inverse * square ** ((s - 2) // 2)  # b^-(s-1)
        tail = lead * (1.0 / (s - 1) + inverse * (0.5 + inverse * (
            s / 12.0 + square * (-s * (s + 1) * (s + 2) / 720.0
                                 + square * s * (s + 1) * (s + 2) * (s + 3) * (s + 4)
                                 / 30240.0))))
        result.append(total + tail)
    return tuple(result)


def _maximum(function: Callable[[NDArray[np.float64]], NDArray[np.float64]], lo: float,
             hi: float) -> float:
    """Where a function of one variable is largest on [lo, hi]: the best of
    801 points, then a golden-section search of the bracket around it (the
    peaks' functions are unimodal there)."""
    grid = np.linspace(lo, hi, 801)
    k = int(np.argmax(function(grid)))
    a, b = float(grid[max(k - 1, 0)]), float(grid[min(k + 1, len(grid) - 1)])
    ratio = 0.5 * (math.sqrt(5.0) - 1.0)
    for _ in range(80):
        left, right = b - ratio * (b - a), a + ratio * (b - a)
        values = function(np.array([left, right]))
        if values[0] >= values[1]:
            b = right
        else:
            a = left
    return 0.5 * (a + b)


@dataclass(frozen=True, kw_only=True)
class PeakShape:
    """A sensing dot's Coulomb peak from its temperature and tunnel rates.

    Thermally broadened (cosh⁻²) when ħΓ ≪ k_B T, Lorentzian when
    ħΓ ≫ k_B T, their exact convolution in between, and asymmetric when one
    barrier's rate depends on the level's energy (the module's docstring
    has the formulas).

    Parameters
    ----------
    temperature_k : float
        Electron temperature T in K, finite and at least 0.
    tunnel_rate_hz : float
        Total tunnel rate Γ₀ = Γ_L + Γ_R to both leads in 1/s with the level
        at the Fermi level, finite and at least 0; not both it and
        `temperature_k` zero.
    barrier_energy_mev : float, optional
        E_b in meV, the energy over which the energy-dependent barrier's
        rate grows e-fold (below its saturation), either sign (negative: the
        rate grows towards lower energies), nonzero; default ``inf``, rates
        that do not depend on energy and a symmetric peak. Typical: one to
        a few k_B T gives the measured asymmetry of GaAs sensing dots.
    barrier_share : float, optional
        Share s of the total rate Γ₀ that goes through the energy-dependent
        barrier at the Fermi level, in (0, 1) (default 0.5). A small share
        (an opaque barrier) lets it set the current and the shape.

    Raises
    ------
    TypeError
        If a parameter is not a real number.
    ValueError
        If a parameter is out of its range, or the peak has no width.

    Examples
    --------
    >>> from velmora_sim.measurement.peak_shape import PeakShape
    >>> thermal = PeakShape(temperature_k=0.1, tunnel_rate_hz=0.0)
    >>> round(thermal.width_mev / (8.617333262e-2 * 0.1), 3)  # 3.525 k_B T
    3.525
    >>> asymmetric = PeakShape(temperature_k=0.1, tunnel_rate_hz=1e9,
    ...                        barrier_energy_mev=0.004, barrier_share=0.1)
    >>> low, high = asymmetric.half_widths_mev
    >>> high > low
    True
    """

    temperature_k: float
    tunnel_rate_hz: float
    barrier_energy_mev: float = math.inf
    barrier_share: float = 0.5

    def __post_init__(self) -> None:
        checks.positive("PeakShape", "temperature_k", self.temperature_k, "K", zero=True,
                        meaning="an electron temperature")
        checks.positive("PeakShape", "tunnel_rate_hz", self.tunnel_rate_hz, "Hz", zero=True,
                        meaning="a tunnel rate")
        energy = checks.real("PeakShape", "barrier_energy_mev", self.barrier_energy_mev, "meV")
        if math.isnan(energy) or energy == 0.0:
            raise ValueError(
                f"PeakShape: barrier_energy_mev = {checks.value_text(energy)} meV; the energy "
                f"over which a barrier's rate grows e-fold must be nonzero (inf for rates that "
                f"do not depend on energy)")
        share = checks.finite("PeakShape", "barrier_share", self.barrier_share,
                              requirement="the energy-dependent barrier's share of the tunnel "
                                          "rate must be finite and between 0 and 1")
        if not 0.0 < share < 1.0:
            raise ValueError(f"PeakShape: barrier_share = {checks.value_text(share)}; the "
                             f"energy-dependent barrier's share of the tunnel rate must be "
                             f"between 0 and 1")
        if self.temperature_k == 0 and self.tunnel_rate_hz == 0:
            raise ValueError("PeakShape: temperature_k = 0 K and tunnel_rate_hz = 0 Hz; the "
                             "peak has no width: give it a temperature or a tunnel rate")

    @property
    def kt_mev(self) -> float:
        """k_B T in meV."""
        return float(K_B_MEV_PER_K * self.temperature_k)

    @property
    def symmetric(self) -> bool:
        """Whether the rates do not depend on the level's energy."""
        return math.isinf(self.barrier_energy_mev)

    def _rates(self, energy: NDArray[np.float64]) -> tuple[NDArray[np.float64],
                                                            NDArray[np.float64]]:
        """(g_b, g_o): both barriers' rates over Γ₀ at each level energy."""
        s = float(self.barrier_share)
        if self.symmetric:
            return np.full(energy.shape, s), np.full(energy.shape, 1.0 - s)
        # 2 s / (1 + exp(-ε / E_b)) = s (1 + tanh(ε / 2 E_b)): no exponential
        # to overflow.
        varying = s * (1.0 + np.tanh(energy / (2.0 * self.barrier_energy_mev)))
        return varying, np.full(energy.shape, 1.0 - s)

    def _unnormalised(self, energy: NDArray[np.float64]) -> NDArray[np.float64]:
        """(g_b g_o / (g_b + g_o)) (L_γ(ε) ∗ w_T)(ε), 1/meV."""
        g_b, g_o = self._rates(energy)
        total = g_b + g_o
        gamma = 0.5 * HBAR_MEV_S * self.tunnel_rate_hz * total
        return np.asarray(g_b * g_o / total * fermi_lorentz(energy, gamma, self.kt_mev),
                          dtype=np.float64)

    @cached_property
    def _top(self) -> tuple[float, float]:
        """(ε of the top, its unnormalised value)."""
        if self.symmetric:
            return 0.0, float(self._unnormalised(np.zeros(1))[0])
        scale = self._rough_width_mev
        top = _maximum(lambda e: self._unnormalised(e), -4.0 * scale, 4.0 * scale)
        return top, float(self._unnormalised(np.array([top]))[0])

    @property
    def _rough_width_mev(self) -> float:
        return THERMAL_FWHM_KT * self.kt_mev + HBAR_MEV_S * self.tunnel_rate_hz

    @property
    def top_mev(self) -> float:
        """The level energy ε in meV at which the peak is highest (0 for a
        symmetric peak)."""
        return self._top[0]

    def level(self, energy_mev: ArrayLike) -> NDArray[np.float64]:
        """The peak of one level, 1 at its top.

        Parameters
        ----------
        energy_mev : array_like of float
            The level's energy ε from the leads' Fermi level, meV.

        Returns
        -------
        numpy.ndarray of float64
            G(ε) / G(top), shaped like `energy_mev`.
        """
        energy = np.asarray(energy_mev, dtype=np.float64)
        return np.asarray(self._unnormalised(energy) / self._top[1], dtype=np.float64)

    def _half_maximum(self, direction: float) -> float:
        top = self.top_mev
        step = 0.25 * self._rough_width_mev
        far = step
        while self.level(np.array([top + direction * far]))[0] > 0.5:
            far *= 2.0
        near = 0.0
        for _ in range(64):
            middle = 0.5 * (near + far)
            if self.level(np.array([top + direction * middle]))[0] > 0.5:
                near = middle
            else:
                far = middle
        return 0.5 * (near + far)

    @cached_property
    def half_widths_mev(self) -> tuple[float, float]:
        """The half widths at half maximum below and above the top, meV."""
        return self._half_maximum(-1.0), self._half_maximum(1.0)

    @cached_property
    def steepest_rise_mev(self) -> float:
        """The level energy ε in meV below the top where the peak rises most
        steeply: -ħΓ / (2√3) for a Lorentzian, -2 artanh(1/√3) k_B T = -1.317
        k_B T for cosh⁻²."""
        top = self.top_mev
        step = 1e-4 * self._rough_width_mev

        def slope(energy: NDArray[np.float64]) -> NDArray[np.float64]:
            return np.asarray(self.level(energy + step) - self.level(energy - step),
                              dtype=np.float64)

        return _maximum(slope, top - 4.0 * self._rough_width_mev, top)

    def valley_mev(self, charging_mev: float) -> float:
        """Where the sum of the peaks is lowest between a top and the next.

        Parameters
        ----------
        charging_mev : float
            The sensor's charging energy E in meV, finite and positive.

        Returns
        -------
        float
            The potential μ in meV, between `top_mev` and `top_mev` + E
            (E / 2 for a symmetric peak).

        Raises
        ------
        ValueError
            If `charging_mev` is not finite and positive.
        """
        period = checks.positive("PeakShape.valley_mev", "charging_mev", charging_mev, "meV",
                                 meaning="the sensor's charging energy")
        if self.symmetric:
            return 0.5 * period
        return _valley(self, period)

    @property
    def width_mev(self) -> float:
        """Full width at half maximum of one level's peak in meV:
        3.525 k_B T for a thermal peak, ħΓ for a Lorentzian one."""
        low, high = self.half_widths_mev
        return low + high

    @property
    def area_mev(self) -> float:
        """∫ level(ε) dε in meV, the peak's area at height 1."""
        if self.symmetric:
            # The convolution has unit area: the area is 1 / its top.
            return float(self.barrier_share * (1.0 - self.barrier_share) / self._top[1])
        # Rates that depend on energy: the integral of the closed form,
        # by the trapezoid rule over a wide, fine grid.
        scale = self._rough_width_mev
        grid = self.top_mev + np.linspace(-400.0, 400.0, 400_001) * scale
        values = self.level(grid)
        return float(np.sum(0.5 * (values[1:] + values[:-1]) * np.diff(grid)))

    def peaks(self, potential_mev: ArrayLike, charging_mev: float) -> NDArray[np.float64]:
        """The peaks of every level of a sensor of charging energy E.

        Parameters
        ----------
        potential_mev : array_like of float
            The sensor's electrochemical potential μ in meV, any shape; its
            levels sit at μ - k E for every integer k.
        charging_mev : float
            The sensor's charging energy E in meV, finite and positive.

        Returns
        -------
        numpy.ndarray of float64
            Σ_k level(μ - k E), shaped like `potential_mev` (1 at a peak's
            top when the peaks are far apart).

        Raises
        ------
        ValueError
            If `charging_mev` is not finite and positive.

        Notes
        -----
        The nearest level and K on each side are summed exactly, the least
        K >= 1 with (K + 1/2) E >= 30 max(k_B T, abs(E_b)) and >= 16
        max(3 k_B T, γ) (γ at its largest); the levels beyond contribute
        their large-ε expansion (γ/π)(1/ε² + (3 m₂ - γ²)/ε⁴ + (5 m₄ - 10 γ² m₂
        + γ⁴)/ε⁶), m₂ = π²(k_B T)²/3 and m₄ = 7π⁴(k_B T)⁴/15 the Fermi
        window's moments, with the rates at their limits, summed in closed
        form (Hurwitz zeta functions). What is left out is of order
        exp(-30) and, from the expansion's next term, below 1e-9 of the
        top.
        """
        period = checks.positive("PeakShape.peaks", "charging_mev", charging_mev, "meV",
                                 meaning="the sensor's charging energy")
        mu = np.asarray(potential_mev, dtype=np.float64)
        nearest = np.round(mu / period)
        x = mu - nearest * period  # the nearest level's energy, in [-E/2, E/2]
        slow = max(self.kt_mev, 0.0 if self.symmetric else abs(self.barrier_energy_mev))
        # The widest half width: γ = ħΓ/2 is at most ħΓ₀ (1 + s) / 2, with
        # the energy-dependent barrier saturated.
        rates = 1.0 if self.symmetric else 1.0 + float(self.barrier_share)
        widest = max(3.0 * self.kt_mev, 0.5 * HBAR_MEV_S * self.tunnel_rate_hz * rates)
        near = max(1, math.ceil(max(_TAIL_DECAYS * slow, _TAIL_WIDTHS * widest) / period - 0.5))
        total = np.zeros_like(x)
        for k in range(-near, near + 1):
            total += self._unnormalised(x - k * period)
        kt = self.kt_mev
        m2 = np.pi**2 * kt**2 / 3.0
        m4 = 7.0 * np.pi**4 * kt**4 / 15.0
        for side in (1.0, -1.0):
            # The levels beyond the near ones on this side sit at
            # ε = side (j E + side x), j > near.
            limit = np.array([side * 1e300])
            g_b, g_o = self._rates(limit)
            weight = float(g_b[0] * g_o[0] / (g_b[0] + g_o[0]))
            if weight == 0.0:
                continue
            gamma = 0.5 * HBAR_MEV_S * self.tunnel_rate_hz * float(g_b[0] + g_o[0])
            zeta2, zeta4, zeta6 = _hurwitz_zetas(near + 1.0 + side * x / period)
            terms = (zeta2 / period**2
                     + (3.0 * m2 - gamma**2) * zeta4 / period**4
                     + (5.0 * m4 - 10.0 * gamma**2 * m2 + gamma**4) * zeta6 / period**6)
            total += weight * gamma / np.pi * terms
        return np.asarray(total / self._top[1], dtype=np.float64)


@lru_cache(maxsize=64)
def _valley(shape: PeakShape, period: float) -> float:
    # Kept for the last few shapes: a training set reads many scans with one
    # sensor.
    top = shape.top_mev
    return _maximum(lambda mu: -shape.peaks(mu, period), top, top + period)
