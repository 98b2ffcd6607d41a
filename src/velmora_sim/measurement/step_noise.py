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
squares is taken. The 1/f noise is linearised about the operating point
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

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .. import _checks as checks
from .noise import Noise

# Frequencies of the integral per decade: enough for the kernel along y,
# which turns once every 1 / (row time), up to the dwell's rate.
_PER_DECADE = 4000
# The readout sources that are linear filters of the step (no draws).
_FILTERS = ("readout_filter", "amplifier", "ac_coupling")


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
    """

    white_e2h2: float
    potential_mev2: float
    fluctuators: NDArray[np.float64]
    gain: float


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
    averaged: NDArray[np.float64] = kernel * np.sinc(frequencies_hz * dwell_s) ** 2
    return averaged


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
        return DetectorNoise(0.0, 0.0, np.zeros(0), 1.0)
    dwell = noise.dwell_s
    spacing = dwell if axis == 0 else row_length * dwell + noise.dead_time_s
    duration = n_points * dwell + (n_points // max(row_length, 1)) * noise.dead_time_s
    low, high = 1.0 / duration, 50.0 / dwell
    count = int(_PER_DECADE * math.log10(high / low)) + 2
    f = np.geomspace(low, high, count)
    seen = _through_kernel(f, spacing, dwell, window)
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
    return DetectorNoise(white, potential, np.array(shares, dtype=np.float64), gain)
