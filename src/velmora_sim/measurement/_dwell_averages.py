"""Noise as an instrument records it: each point is the average of a
continuous-time process over that point's dwell, not a sample of it.

Two processes are needed:

- Gaussian 1/f noise. Averaging over a dwell T multiplies the spectrum by
  sinc²(π f T) and folds every frequency above the point rate back into the
  band (the points are a sampled, averaged series). For S(f) = A²/f the sum
  over the folded copies has a closed form (`averaged_one_over_f`); the
  series is drawn in the frequency domain with exactly that spectrum.
- A two-state fluctuator (random telegraph process) of mean times τ₀ (low)
  and τ₁ (high). Its switching is equivalent to Poisson events at the rate
  Λ = 1/τ₀ + 1/τ₁ at which the state is drawn afresh, high with the
  stationary probability p = τ₁ / (τ₀ + τ₁) (the two-state chain's jump
  matrix, uniformised at Λ, has both rows equal to the stationary
  distribution). Over one dwell the number of events N is Poisson(Λ T);
  between them the N + 1 segments have Dirichlet(1, …, 1) lengths,
  independent of their states; the first segment keeps the state the point
  starts in, the others are high with probability p each. The time the
  fluctuator spends high is then Beta(K, N + 1 - K) for K high segments:
  the exact distribution of the dwell average and of the state at the end
  of the dwell, drawn with a few variates a point whatever the switching
  rate, and chained from point to point through the end state.
"""

from __future__ import annotations

import functools
from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

from ._streams import normals

# Above this many events per dwell (Λ T), the dwell average is drawn as a
# Gaussian of the exact mean and variance: its skewness is then below 1e-6,
# and the Poisson, binomial and beta variates of the exact draw would need
# counts beyond 64-bit integers soon after.
GAUSSIAN_EVENTS = 1e12


def _hurwitz_zeta_3(x: NDArray[np.float64]) -> NDArray[np.float64]:
    """sum_{k >= 0} (x + k)^-3 for x > 0: eight terms, then the
    Euler-Maclaurin tail (error below 1e-9 of the sum)."""
    total = np.zeros_like(x)
    for k in range(8):
        y = x + k
        total += 1.0 / (y * y * y)
    y = 1.0 / (x + 8.0)
    # Named with its type: NumPy 1.26's stubs type this product as Any.
    sum_: NDArray[np.float64] = total + y * y * (0.5 + y * (0.5 + y * (0.25 - y * y / 12.0)))
    return sum_


def averaged_one_over_f(x: NDArray[np.float64]) -> NDArray[np.float64]:
    """One-sided spectral density of dwell-averaged points of 1/f noise.

    The sum over every frequency that folds onto f of S(f') sinc²(π f' T),
    for S(f) = A² / f, is sin²(π x) / π² · (ζ(3, x) + ζ(3, 1 - x)). It
    tends to 1/x (plain 1/f) as x -> 0 and is 0.853 / x at the point
    rate's Nyquist frequency.

    Parameters
    ----------
    x : array_like of float
        Frequency times dwell, x = f T, in (0, 1/2].

    Returns
    -------
    numpy.ndarray of float64
        The density in units of A² T, shaped as `x`.
    """
    x = np.asarray(x, dtype=np.float64)
    return np.asarray(np.sin(np.pi * x) ** 2 / np.pi**2
                      * (_hurwitz_zeta_3(x) + _hurwitz_zeta_3(1.0 - x)), dtype=np.float64)


@functools.lru_cache(maxsize=8)
def _unit_scale(n_points: int) -> NDArray[np.float32]:
    """The standard deviation of the real and imaginary parts of each
    Fourier coefficient of n_points dwell averages of 1/f noise of unit
    density: E|X_k|^2 = n P_k / (4 T) for each part of coefficient k of a
    one-sided periodogram P_k = 2 T |X_k|^2 / n, and with
    P_k = T averaged_one_over_f(k / n) the dwell cancels. Kept for the
    last few lengths, since a training set draws many series of one."""
    scale = np.zeros(n_points // 2 + 1)
    k = np.arange(1, len(scale))
    scale[1:] = np.sqrt(n_points / 4.0 * averaged_one_over_f(k / n_points))
    result = scale.astype(np.float32)
    result.flags.writeable = False
    return result


def pink_noise(n_points: int, amplitude: float, rng: np.random.Generator, *,
               count: int | None = None) -> NDArray[np.float64]:
    """Consecutive dwell averages of Gaussian 1/f noise.

    Parameters
    ----------
    n_points : int
        Points of the series.
    amplitude : float
        √S at 1 Hz of the one-sided density S(f) = amplitude² / f, in the
        series' unit per √Hz (meV/√Hz for a potential).
    rng : numpy.random.Generator
        Source of the Fourier coefficients.
    count : int, optional
        That many independent series; None (default) for one.

    Returns
    -------
    numpy.ndarray of float64, shape (n_points,) or (count, n_points)
        The dwell averages, in the unit of `amplitude` times √Hz.

    Notes
    -----
    Drawn in the frequency domain: each Fourier coefficient is complex
    Gaussian with the variance that gives a periodogram of mean
    `averaged_one_over_f`; there is no power at zero frequency and the
    series is periodic over n_points. 1/f noise has no time scale of its
    own: the points' statistics do not depend on the dwell (only x = k / n
    enters), which is why it is not an argument.
    """
    spectrum = pink_spectrum(n_points, rng, 1 if count is None else count)
    # The amplitude is applied in double precision, where no physical value
    # overflows; the product converts the series on the way, in one pass.
    scaled: NDArray[np.float64] = np.multiply(np.fft.irfft(spectrum, n_points, axis=-1),
                                              amplitude, dtype=np.float64)
    return scaled[0] if count is None else scaled


def pink_spectrum(n_points: int, rng: np.random.Generator,
                  count: int) -> NDArray[np.complex64]:
    """The Fourier coefficients of `pink_noise` of unit amplitude, count
    rows of n_points // 2 + 1: ``numpy.fft.irfft(spectrum, n_points)`` gives
    the series. The transform is linear, so a caller that mixes several
    series (the dots' charge noise) mixes their coefficients and transforms
    only the mixtures."""
    n_freq = n_points // 2 + 1
    # Single precision is plenty for noise and halves the cost of the
    # transform.
    spectrum = normals(rng, (count, 2 * n_freq), single=True).view(np.complex64)
    spectrum *= _unit_scale(n_points)
    if n_points % 2 == 0 and n_points > 1:
        # The Nyquist coefficient is real; it carries P = T |X|^2 / n.
        spectrum[:, -1] = np.float32(np.sqrt(2.0)) * spectrum[:, -1].real
    return spectrum


def telegraph_fractions(n_points: int, dwell_s: float, mean_time_low_s: float,
                        mean_time_high_s: float, rng: np.random.Generator, *,
                        count: int | None = None) -> NDArray[np.float64]:
    """The share of each of consecutive dwells that a two-state fluctuator
    spends in its upper state.

    Exact at every switching rate (see the module notes), at a cost of a
    few variates a point; the fluctuator starts in its stationary
    distribution.

    Parameters
    ----------
    n_points : int
        Consecutive dwells (points).
    dwell_s : float
        Time of one dwell T, s.
    mean_time_low_s, mean_time_high_s : float
        Mean times τ₀ and τ₁ in the lower and the upper state, s.
    rng : numpy.random.Generator
        Source of the events and states.
    count : int, optional
        That many independent series; None (default) for one.

    Returns
    -------
    numpy.ndarray of float64, shape (n_points,) or (count, n_points)
        Fractions in 0 … 1.
    """
    rows = 1 if count is None else count
    shape = (rows, n_points)
    p = mean_time_high_s / (mean_time_low_s + mean_time_high_s)
    # Events per dwell, Λ T, as a sum of two ratios so that a dwell of
    # seconds over a mean time of 1e-300 s is a large number, not an
    # overflow.
    events = dwell_s / mean_time_low_s + dwell_s / mean_time_high_s
    start = rng.random(rows) < p
    if not events <= GAUSSIAN_EVENTS:  # also an infinite rate
        # Mean p; variance of the average of a stationary two-state process
        # over Λ T of its correlation times: p (1 - p) 2 (u - 1 + e^-u) / u^2
        # -> 2 p (1 - p) / u. The end states are independent of the start.
        sigma = np.sqrt(2.0 * p * (1.0 - p) / events)
        fractions = np.clip(rng.normal(p, sigma, shape), 0.0, 1.0)
        return fractions[0] if count is None else fractions
    if -np.expm1(-events) < SPARSE_SHARE:
        fractions = np.array([_sparse_row(n_points, events, p, bool(first), rng)
                              for first in start]).reshape(shape)
    else:
        n_events = rng.poisson(events, shape)
        last_state = rng.random(shape) < p  # of the last segment, if there are events
        # The state at the start of point i is the last segment's state of
        # the latest earlier point that had an event, or the initial state.
        has_event = n_events > 0
        latest = np.where(has_event, np.arange(n_points), -1)
        np.maximum.accumulate(latest, axis=1, out=latest)
        end = np.where(latest >= 0,
                       np.take_along_axis(last_state, np.maximum(latest, 0), axis=1),
                       start[:, None])
        begin = np.concatenate([start[:, None], end[:, :-1]], axis=1)
        del latest, end, has_event
        fractions = _shares(n_events, begin, last_state, p, rng)
    result: NDArray[np.float64] = fractions[0] if count is None else fractions
    return result


# Below this share of points with an event, only those points are drawn.
SPARSE_SHARE = 0.25


def _shares(n_events: NDArray[np.int64], begin: NDArray[np.bool_],
            last_state: NDArray[np.bool_], p: float,
            rng: np.random.Generator) -> NDArray[np.float64]:
    """The time share in the upper state of dwells with n_events events,
    starting in begin and, with events, ending in last_state: high segments
    are the first, with events the last, and a binomial share of the N - 1
    in between; their total length is Beta(K, N + 1 - K)."""
    high = np.where(n_events > 0, last_state, False).astype(np.int64)
    high += begin
    several = n_events > 1  # only these have segments in between
    high[several] += rng.binomial(n_events[several] - 1, p)
    fractions = (high > 0).astype(np.float64)  # every segment low, or every one high
    mixed = (high > 0) & (high < n_events + 1)
    fractions[mixed] = rng.beta(high[mixed], (n_events + 1 - high)[mixed])
    return fractions


def _sparse_row(n_points: int, events: float, p: float, start: bool,
                rng: np.random.Generator) -> NDArray[np.float64]:
    """One series where few points see an event: which points do is a
    uniform choice of a binomial number of them, their event counts the
    Poisson law given at least one (by inversion of its table); between
    them the fluctuator holds the last state drawn."""
    has_one = -np.expm1(-events)
    chosen = int(rng.binomial(n_points, has_one))
    points = np.sort(rng.choice(n_points, size=chosen, replace=False))
    states = np.empty(chosen + 1)
    states[0] = start
    if chosen == 0:
        return np.full(n_points, float(start))
    # P(N = k) / P(N >= 1) for k = 1..40; N >= 40 has a share below 1e-50
    # while fewer than a quarter of the points see an event.
    k = np.arange(1, 41)
    table = np.cumsum(np.exp(-events + k * np.log(events) - np.cumsum(np.log(k)))) / has_one
    n_events = np.minimum(np.searchsorted(table, rng.random(chosen), side="right") + 1, 40)
    last_state = rng.random(chosen) < p
    states[1:] = last_state
    begin = np.concatenate([[start], last_state[:-1]])
    # Each state holds from the point after the event that drew it (the
    # first from the start) to the point of the next event.
    fractions = np.repeat(states, np.diff(points, prepend=-1, append=n_points - 1))
    fractions[points] = _shares(n_events, begin, last_state, p, rng)
    return fractions


def average_over_states(function: Callable[[NDArray[np.float64]], NDArray[np.float64]],
                        base: NDArray[np.float64], fractions: NDArray[np.float64],
                        shifts: NDArray[np.float64]) -> NDArray[np.float64]:
    """The dwell average of a function of an argument that fluctuators
    shift while they are in their upper state.

    Parameters
    ----------
    function : callable
        Maps an array of arguments to an array of values of its shape (the
        sensor's conductance of its potential, meV to e²/h).
    base : numpy.ndarray of float64, shape (n_points,)
        The argument at each point with every fluctuator in its lower
        state.
    fractions : numpy.ndarray of float64, shape (n_fluctuators, n_points)
        The share of each dwell each fluctuator spends in its upper state.
    shifts : numpy.ndarray of float64, shape (n_fluctuators,)
        Each fluctuator's shift of the argument in its upper state.

    Returns
    -------
    numpy.ndarray of float64, shape (n_points,)
        The function averaged over each dwell.

    Notes
    -----
    Within a dwell the argument takes the value of each joint state of the
    fluctuators for some of the time; the joint state's share is the
    product of the fluctuators' fractions, which is exact where at most one
    of them switches during the point and in the limit of fast switching.
    Only the fluctuators that switch during a point (a fraction strictly
    between 0 and 1) branch there, so the cost is one evaluation a point
    while they switch rarely.
    """
    fixed = base.copy()
    for fraction, shift in zip(fractions, shifts):
        fixed[fraction >= 1.0] += shift
    if len(fractions) == 0:
        return np.asarray(function(fixed), dtype=np.float64)
    # Which fluctuators switch during each point, as the bits of a code,
    # taken only at the points where any of them does.
    switching = (fractions > 0.0) & (fractions < 1.0)
    branching_points = np.flatnonzero(switching.any(axis=0))
    if len(branching_points) < len(base) // 2:
        # Most points see no switch: one evaluation over all of them, the
        # mixtures only where a fluctuator switches.
        result = np.asarray(function(fixed), dtype=np.float64)
        points_of_groups = branching_points
    else:
        result = np.empty_like(base)
        points_of_groups = np.arange(len(base))
    codes = np.zeros(len(points_of_groups), dtype=np.int64)
    for j, row in enumerate(switching):
        codes[row[points_of_groups]] |= 1 << j
    order = np.argsort(codes, kind="stable")
    present, starts = np.unique(codes[order], return_index=True)
    bounds = np.append(starts, len(order))
    for group, lo, hi in zip(present, bounds[:-1], bounds[1:]):
        points = points_of_groups[order[lo:hi]]
        branching = [j for j in range(len(fractions)) if int(group) >> j & 1]
        total = np.zeros(len(points))
        for states in range(1 << len(branching)):
            weight = np.ones(len(points))
            argument = fixed[points]
            for bit, j in enumerate(branching):
                f = fractions[j, points]
                if states >> bit & 1:
                    weight *= f
                    argument = argument + shifts[j]
                else:
                    weight *= 1.0 - f
            total += weight * function(argument)
        result[points] = total
    return result
