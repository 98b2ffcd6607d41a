"""The noise that a step detector sees: how well a measurement shows one
step of the sensor's signal.

The detector is the plainest one: across a transition between pixel p and
the next pixel p + 1 along one axis of the scan, the mean of the `window`
pixels after it minus the mean of the `window` pixels before it::

    D = (1/w) Σ_{j=1..w} s[p + j] - (1/w) Σ_{j=0..w-1} s[p - j],

a kernel k of w weights -1/w then w weights +1/w at the pixels' times t_j
(along x one dwell apart, along y one row apart). Its noise is that of
every source the signal goes through, each a stationary process of
one-sided spectral density S(f), seen through the detector::

    var D = Σ_sources ∫ S(f) |F(f)|² sinc²(π f T) |Σ_j k_j e^(2πi f t_j)|² df

with T the dwell (each pixel records its dwell's average), F the readout's
first-order low-pass for what passes it (``1 / (1 + (2π f τ)²)`` in power),
and in signal units (e²/h):

- white noise of σ per point, added after the readout: 2 σ² / w exactly;
- 1/f noise of the sensor's potential, S = A² / f from 1 / (the scan's
  duration) up (the lowest frequency a scan holds), turned into signal by
  the peak's slope g' at the operating point: g'² · ∫ ...; along x with
  contiguous dwells and no filter this is 4 ln 2 · A² · g'², independent of
  the window (1/f noise has no time scale);
- each telegraph fluctuator of shift c and mean times τ_l, τ_h: the
  conductance is mixed over its two states, so the signal moves by
  δg = g(μ + c) - g(μ) times the share of the dwell spent high, whose
  spectrum is 4 p (1 - p) τ_c / (1 + (2π f τ_c)²), p = τ_h / (τ_l + τ_h),
  1/τ_c = 1/τ_l + 1/τ_h (a fluctuator of dwell mixtures by its mean times);
- the pickup of amplitude a at f₀: ``a² / 2 · |kernel at f₀|²``;
- the row resets (σ_r, neighbouring rows correlated ρ), along y only:
  ``σ_r² Σ_ij k_i k_j ρ^|i - j|`` (along x they cancel).

The slopes and δg differ on the two sides of a step; the mean of their
squares is taken.

Every source but the fluctuators is Gaussian (or nearly: the pickup is
small), and their variances add. A fluctuator is not: one that switches
rarely leaves the detector's output untouched in most windows and moves it
by up to δg in the few whose span holds a switch, so its variance, spread
thinly over rare large jumps, says little about what the detector sees.
Its output is a mixture: with the probability q that the detector's
pixels see it in one state throughout, nothing; otherwise a spread whose
variance is its share of var D over 1 - q. A dwell law that is a mixture
of exponentials (weights w_i, means m_i) makes the fluctuator a Markov
chain over the laws' phases (phase i entered with probability w_i, left at
the rate 1/m_i), held in phase i a share w_i m_i / (the two mean dwells)
of the time; q is that chain's probability of staying in one state through
each pixel's dwell T (exp(-T/m_i) in phase i) and of being back in it
after each gap between pixels, whatever it did unseen there
(``exp(Q · gap)``, Q the chain's generator): along x, where the pixels are
contiguous, the chance that the dwell in progress outlasts the 2w pixels. The detector's noise is
then the spread that it sees most of the time (`detector_spread`): the σ
of the Gaussian whose median absolute value is the mixture's, which is the
standard deviation when every source is Gaussian and the Gaussian part's
own when the jumps are rare. Those rare jumps are what they are, a
fluctuator's steps and not a transition's. The 1/f noise is linearised about the operating point
(at the top of a peak, where g' = 0, it is of second order and left out).
Drift, settling and ramps are deterministic within a window and are no
noise of the detector. The step itself passes the readout's filters
(`Noise`'s readout sources that have no stream of their own: the low-pass,
the amplifier's cascade, AC coupling): along x the detector sees it as
the filtered unit step gives (`step_gain`); along y, a row apart, whole.
Noise sources of one's own (registered) have no spectrum here and are left
out.
"""

from __future__ import annotations

import itertools
import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .. import _checks as checks
from .fluctuators import DwellTimes, SensorFluctuator
from .noise import Noise, TelegraphNoise

# Frequencies of the integral per decade. The kernel turns once every
# 1 / (pixel spacing) in frequency; along y, pixels a row apart, it turns
# many times before the dwell's average damps it, and above _TURNS turns
# it is taken by its mean over a turn, Σ k² = 2 / w (the spectra and the
# dwell's average barely change over one turn there, where a row holds at
# least _ROW_DWELLS dwells). Below, _PER_DECADE frequencies a decade resolve
# each turn by 20 or more.
_PER_DECADE = 1000
_TURNS = 20.0
_ROW_DWELLS = 10.0
_TAIL_PER_DECADE = 400
# The readout sources that are linear filters of the step (no draws).
_FILTERS = ("readout_filter", "amplifier", "ac_coupling")
# The median of |N| for a standard Gaussian N: the mixture's median absolute
# output over it is the spread of the Gaussian with that median.
_HALF_NORMAL_MEDIAN = 0.6744897501960817
# Newton's steps for that median: the mixture's share of |output| below m is
# increasing and concave in m, so steps from below its components' least
# median rise to it without overshooting; 8 leave it within 1e-5 of the
# exact median over mixtures of up to three fluctuators whose spreads span
# eight decades (the error function's approximation then sets the error).
_NEWTON_STEPS = 8
# Mixtures' components of less weight than this are left out.
_NEGLIGIBLE = 1e-9


@dataclass(frozen=True)
class DetectorNoise:
    """The variances of a step detector's output along one axis, before the
    peak's slopes at a step are known.

    Parameters
    ----------
    white_e2h2 : float
        From what is added in signal units (white noise, the pickup, the
        row resets), (e²/h)².
    potential_mev2 : float
        From the 1/f noise of the sensor's potential, meV²: times g'² (in
        (e²/h / meV)²) it is the signal's.
    fluctuators : numpy.ndarray, shape (k,)
        Per telegraph fluctuator, of the share of time high (1): times δg²
        it is the signal's.
    gain : float
        The share of a step of the signal that the detector's output shows
        after the readout's filters.
    quiet : numpy.ndarray, shape (k,)
        Per telegraph fluctuator, the probability that it does not switch
        within the detector's span (1 for one that never does, 0 for one
        that switches in every window).
    """

    white_e2h2: float
    potential_mev2: float
    fluctuators: NDArray[np.float64]
    gain: float
    quiet: NDArray[np.float64]


def _kernel(window: int) -> NDArray[np.float64]:
    return np.concatenate([np.full(window, -1.0 / window), np.full(window, 1.0 / window)])


def _through_kernel(frequencies_hz: NDArray[np.float64], spacing_s: float, dwell_s: float,
                    window: int) -> NDArray[np.float64]:
    """|K(f)|² of the detector whose pixels are `spacing_s` apart, each a
    dwell's average."""
    # Two adjacent sums of w phases, one subtracted: 4 sin⁴(w x) / (w sin x)²
    # with x = π f spacing (0 where sin x vanishes, as its limit).
    x = np.pi * frequencies_hz * spacing_s
    below = np.sin(x)
    safe = np.where(np.abs(below) > 1e-12, below, 1.0)
    kernel = np.where(np.abs(below) > 1e-12,
                      4.0 * np.sin(window * x) ** 4 / (window * safe) ** 2, 0.0)
    # The dwell's average: sinc²(π f T), 1 at f = 0.
    y = np.pi * frequencies_hz * dwell_s
    sinc = np.sin(y) / np.where(y > 0, y, 1.0)
    averaged: NDArray[np.float64] = kernel * np.where(y > 0, sinc, 1.0) ** 2
    return averaged


def detector_spread(gaussian: NDArray[np.float64], jumps: NDArray[np.float64],
                    quiet: NDArray[np.float64]) -> NDArray[np.float64]:
    """The spread of the detector's output that it sees most of the time.

    Parameters
    ----------
    gaussian : numpy.ndarray, shape (p,)
        The variance of the output's Gaussian part at each of p steps, in
        the signal's unit squared.
    jumps : numpy.ndarray, shape (p, k)
        Each fluctuator's share of the output's variance there (its δg²
        times `DetectorNoise.fluctuators`).
    quiet : numpy.ndarray, shape (k,)
        The probability that each does not switch within the detector's
        span (`DetectorNoise.quiet`).

    Returns
    -------
    numpy.ndarray, shape (p,)
        σ_D: the median of the output's absolute value over that of a
        standard Gaussian's (the module's description); the square root of
        the variances' sum when no fluctuator is slow enough to sit still
        over a span, of `gaussian` alone when they all always do.
    """
    gaussian = np.asarray(gaussian, dtype=np.float64)
    jumps = np.asarray(jumps, dtype=np.float64).reshape(len(gaussian), -1)
    quiet = np.clip(np.asarray(quiet, dtype=np.float64), 0.0, 1.0)
    # Given a switch, a fluctuator's share of the variance over 1 - q; a
    # fluctuator that always switches is a Gaussian part of its own.
    moving = quiet < 1.0
    within = np.where(moving, jumps / np.where(moving, 1.0 - quiet, 1.0), 0.0)
    weights, variances = [], []
    for switched in itertools.product((False, True), repeat=len(quiet)):
        chosen = np.array(switched, dtype=bool)
        weight = float(np.prod(np.where(chosen, 1.0 - quiet, quiet)))
        if weight > _NEGLIGIBLE:
            weights.append(weight)
            variances.append(gaussian + within[:, chosen].sum(axis=1))
    spreads = np.sqrt(np.stack(variances, axis=1))
    share = np.array(weights) / sum(weights)
    if len(share) == 1:
        result: NDArray[np.float64] = spreads[:, 0]
        return result
    # Components without noise hold the output at its step: all of their
    # weight lies below any m > 0, and where it is half or more the median
    # is 0. Their z is taken as large (erf 1) and their slope as 0.
    silent = spreads == 0
    held = silent.astype(np.float64) @ share
    live = np.where(silent, 0.0, 1.0 / (math.sqrt(2.0) * np.where(silent, 1.0, spreads)))
    scale = np.where(silent, 1e300, live)
    least = np.where(silent, np.inf, spreads).min(axis=1)
    median = _HALF_NORMAL_MEDIAN * np.where(np.isfinite(least), least, 0.0)
    for _ in range(_NEWTON_STEPS):
        # Beyond z = 9, erf(z) is 1 and exp(-z²) 0 to double precision.
        z = np.minimum(median[:, None] * scale, 9.0)
        fall = np.exp(-z * z)
        # erf(z) to 1.5e-7 (Abramowitz and Stegun 7.1.26; NumPy has none),
        # its exp(-z²) the slope's too.
        t = 1.0 / (1.0 + 0.3275911 * z)
        poly = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741
                                                          + t * (-1.453152027
                                                                 + t * 1.061405429))))
        below = (poly * fall) @ share  # the share above m
        slope = (fall * live) @ share * (2.0 / math.sqrt(math.pi))
        step = (0.5 - below) / np.where(slope > 0, slope, 1.0)
        median = np.where(slope > 0, np.maximum(median - step, 0.0), median)
    result = np.where(held >= 0.5, 0.0, median / _HALF_NORMAL_MEDIAN)
    return result


def _phases(fluctuator: TelegraphNoise | SensorFluctuator
            ) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], int]:
    """A fluctuator as the Markov chain it is over the phases of its dwell
    laws: a dwell of a mixture of exponentials is a phase i entered with its
    weight w_i and left at the rate 1 / m_i, into a phase of the other state.
    Returns the generator, the stationary share of each phase (w_i m_i over
    the two mean dwells), each phase's rate, and the lower state's count of
    phases."""
    if isinstance(fluctuator, SensorFluctuator):
        laws = (fluctuator.low, fluctuator.high)
    else:
        laws = (DwellTimes(mean_times_s=fluctuator.mean_time_low_s),
                DwellTimes(mean_times_s=fluctuator.mean_time_high_s))
    means, weights = [], []
    for law in laws:
        assert isinstance(law, DwellTimes)
        means.append(np.asarray(law.mean_times_s, dtype=np.float64))
        weights.append(np.asarray(law.weights, dtype=np.float64))
    rates = 1.0 / np.concatenate(means)
    n_low = len(means[0])
    generator = np.zeros((len(rates), len(rates)))
    generator[:n_low, n_low:] = rates[:n_low, None] * weights[1][None, :]
    generator[n_low:, :n_low] = rates[n_low:, None] * weights[0][None, :]
    generator[np.diag_indices(len(rates))] = -rates
    held = np.concatenate([w * m for w, m in zip(weights, means)])
    return generator, held / held.sum(), rates, n_low


def _transitions(generator: NDArray[np.float64], time_s: float) -> NDArray[np.float64]:
    """exp(generator · time) by scaling and squaring of its Taylor series."""
    a = generator * time_s
    norm = float(np.abs(a).sum(axis=1).max())
    halvings = max(0, int(math.ceil(math.log2(norm))) + 1) if norm > 0 else 0
    a = a / 2.0 ** halvings
    term = np.eye(len(a))
    result = term.copy()
    for k in range(1, 18):
        term = term @ a / k
        result = result + term
    for _ in range(halvings):
        result = result @ result
    return result


def quiet_share(fluctuator: TelegraphNoise | SensorFluctuator, *, dwell_s: float,
                spacing_s: float, pixels: int) -> float:
    """The probability that a fluctuator's state holds through every dwell
    of the pixels a detector averages, from a random start.

    Parameters
    ----------
    fluctuator : TelegraphNoise or SensorFluctuator
        Its dwell laws.
    dwell_s : float
        Each pixel's dwell, s.
    spacing_s : float
        From one pixel's start to the next's, s, at least `dwell_s`.
    pixels : int
        The detector's pixels, 2 · window.

    Returns
    -------
    float
        The share of detector outputs in which the fluctuator is seen in
        one state throughout (the module's description): it may switch and
        switch back between pixels unseen.
    """
    generator, held, rates, n_low = _phases(fluctuator)
    stay = np.exp(-dwell_s * rates)
    gap = spacing_s - dwell_s
    between = _transitions(generator, gap) if gap > 0 else np.eye(len(rates))
    total = 0.0
    for state in (slice(0, n_low), slice(n_low, len(rates))):
        seen = held[state] * stay[state]
        for _ in range(pixels - 1):
            seen = (seen @ between[state, state]) * stay[state]
        total += float(seen.sum())
    return total


def _frequencies(low: float, high: float, spacing_s: float, dwell_s: float,
                 window: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The integral's frequencies from `low` to `high` and |K(f)|² there
    (the module's constants say how)."""
    cut = min(high, _TURNS / spacing_s) if spacing_s >= _ROW_DWELLS * dwell_s else high
    cut = max(cut, low)
    f = np.geomspace(low, cut, int(_PER_DECADE * math.log10(cut / low)) + 2)
    seen = _through_kernel(f, spacing_s, dwell_s, window)
    if cut >= high:
        return f, seen
    tail = np.geomspace(cut, high, int(_TAIL_PER_DECADE * math.log10(high / cut)) + 2)[1:]
    y = np.pi * tail * dwell_s
    averaged = 2.0 / window * (np.sin(y) / y) ** 2
    return np.concatenate([f, tail]), np.concatenate([seen, averaged])


def step_gain(noise: Noise | None, window: int, row_length: int) -> float:
    """The share of a step along the fast axis that the detector sees
    after the readout's filters.

    Parameters
    ----------
    noise : Noise or None
        The sensor's noise and readout.
    window : int
        Pixels on each side.
    row_length : int
        Pixels a row.

    Returns
    -------
    float
        1 without filters; below 1 when a filter carries the step on into
        the pixels after it.
    """
    if noise is None:
        return 1.0
    filters = {name: value for name, value in noise.sources.items() if name in _FILTERS}
    if not filters:
        return 1.0
    # The step in the middle of a settled row: many pixels before it, so
    # that the filters start settled on the level before.
    before = max(4 * window, row_length // 2)
    step = np.zeros(before + window)
    step[before:] = 1.0
    chain = Noise(dwell_s=noise.dwell_s, **filters)
    filtered = chain.readout(step, len(step), 0)
    seen = filtered[before - window:before + window]
    return float(seen @ _kernel(window))


def detector_noise(noise: Noise | None, *, window: int, row_length: int, n_points: int,
                   axis: int) -> DetectorNoise:
    """The noise of the detector across a step along one axis of a scan.

    Parameters
    ----------
    noise : Noise or None
        The sensor's noise and readout (None: noiseless).
    window : int
        Pixels on each side of the step, at least 1.
    row_length : int
        Pixels a row (the fast axis).
    n_points : int
        Pixels of the scan: its duration is the lowest frequency of the
        1/f noise.
    axis : {0, 1}
        0 across a step along x (the fast axis, pixels a dwell apart), 1
        along y (a row apart).

    Returns
    -------
    DetectorNoise
        The module's formula, term by term.

    Raises
    ------
    ValueError
        If `window` is not a whole number of at least 1.
    """
    window = checks.whole("detector_noise", "window", window, minimum=1,
                          meaning="the pixels on each side of a step")
    if noise is None:
        return DetectorNoise(0.0, 0.0, np.zeros(0), 1.0, np.zeros(0))
    dwell = noise.dwell_s
    spacing = dwell if axis == 0 else row_length * dwell + noise.dead_time_s
    duration = n_points * dwell + (n_points // max(row_length, 1)) * noise.dead_time_s
    low, high = 1.0 / duration, 50.0 / dwell
    f, seen = _frequencies(low, high, spacing, dwell, window)
    lowpass = noise.readout_filter
    filtered = seen if lowpass is None else seen / (1.0 + (2 * np.pi * f
                                                           * lowpass.time_constant_s) ** 2)
    log_f = np.log(f)

    def integral(density: NDArray[np.float64]) -> float:
        # ∫ S |K|² df = ∫ S |K|² f d(ln f), by trapezoids.
        values = density * f
        return float(np.sum(0.5 * (values[1:] + values[:-1]) * np.diff(log_f)))

    kernel = _kernel(window)
    white = 0.0
    if noise.white is not None:
        white += float(noise.white.sigma_e2h ** 2 * kernel @ kernel)
    if noise.pickup is not None:
        at = _through_kernel(np.array([noise.pickup.frequency_hz]), spacing, dwell, window)[0]
        white += 0.5 * noise.pickup.amplitude_e2h ** 2 * at
    resets = noise.row_resets
    if resets is not None and axis == 1:
        lags = np.abs(np.subtract.outer(np.arange(2 * window), np.arange(2 * window)))
        white += float(resets.sigma_e2h ** 2 * kernel @ (resets.correlation ** lags) @ kernel)
    potential = 0.0
    if noise.pink is not None:
        potential = noise.pink.amplitude_mev ** 2 * integral(filtered / f)
    shares = []
    for fluctuator in noise.telegraph:
        t_low, t_high = fluctuator.mean_time_low_s, fluctuator.mean_time_high_s
        p = t_high / (t_low + t_high)
        tau = 1.0 / (1.0 / t_low + 1.0 / t_high)
        shares.append(integral(filtered * 4 * p * (1 - p) * tau
                               / (1.0 + (2 * np.pi * f * tau) ** 2)))
    gain = step_gain(noise, window, row_length) if axis == 0 else 1.0
    quiet = np.array([quiet_share(f, dwell_s=dwell, spacing_s=spacing, pixels=2 * window)
                      for f in noise.telegraph], dtype=np.float64)
    return DetectorNoise(white, potential, np.array(shares, dtype=np.float64), gain, quiet)
