"""Two-level fluctuators whose dwell times are mixtures of exponentials,
and the ones that act on the array's dots.

A charge trap switches between two states; in each it stays for a random
time. A trap with one rate out of each state has exponential dwells (a
Lorentzian spectrum); a trap with internal structure (a defect of several
configurations per charge state, or two traps of one charge) has dwells
that are a mixture of exponentials, a hyperexponential law: with
probability w_k the dwell is exponential of mean τ_k. Measured traces show
it: a high level holding 51 % of its dwells under 10 µs at a 64 µs mean
(a single exponential would hold 14.5 %).

The switching is drawn event by event, as an alternating renewal process
started in its stationary state (the first state high with probability
m₁ / (m₀ + m₁), m the mean dwells, its first dwell from the residual law,
again hyperexponential with weights ∝ w_k τ_k), and each point records the
exact share of its dwell that the trap spends high: the time integral of
the state between the point's start and end.

Fluctuators beside the dots (`DotFluctuator`) shift the dots' potentials
while they are in their upper state: each line of the dots they reach
jumps by coupling / lever arm and stays there for the trap's dwell. With
dwells of the order of a row's time the jumps persist over several rows:
the heavy-tailed, row-to-row correlated wander of measured lines, beside
the Gaussian 1/f noise of many traps (`charge_noise.DotChargeNoise`).
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import _checks as checks
from .._checks import Seed
from ..model.device import Device
from ..model.scans import Scan
from . import _streams as streams
from ._array_dots import per_dot
from .charge_noise import offset_charges

# Switches over a scan above which a fluctuator is refused: drawn one by
# one, they would need gigabytes; such a trap averages within every point.
MAX_SWITCHES = 50_000_000


@dataclass(frozen=True, kw_only=True)
class DwellTimes:
    """The law of a fluctuator's dwell times in one state: a mixture of
    exponentials (a single one by default).

    Parameters
    ----------
    mean_times_s : float or sequence of float
        Mean τ_k of each exponential in s, finite and positive.
    weights : sequence of float, optional
        Probability w_k of each, positive, one per mean; scaled to sum to 1
        (default: equal weights).

    Raises
    ------
    TypeError
        If a parameter is not a number or a sequence of numbers.
    ValueError
        If a mean or a weight is not positive and finite, or the weights
        do not match the means.

    Examples
    --------
    The measured high level: half its dwells short (3 µs), half long
    (125 µs), a 64 µs mean with 52 % of the dwells under 10 µs:

    >>> from velmora_sim.measurement.fluctuators import DwellTimes
    >>> high = DwellTimes(mean_times_s=(3e-6, 125e-6), weights=(0.5, 0.5))
    >>> round(high.mean_s * 1e6, 1), round(float(high.cdf(10e-6)), 2)
    (64.0, 0.52)
    """

    mean_times_s: float | Sequence[float]
    weights: Sequence[float] | None = None

    def __post_init__(self) -> None:
        means = self.mean_times_s
        if isinstance(means, (str, bytes)):
            raise TypeError(f"DwellTimes: mean_times_s = {means!r}; it must be a mean time "
                            f"in s or a sequence of them")
        means = (means,) if not isinstance(means, Sequence) else tuple(means)
        if not means:
            raise ValueError("DwellTimes: mean_times_s = (); it needs at least one mean time "
                             "(s)")
        means = tuple(checks.positive("DwellTimes", f"mean_times_s[{k}]", value, "s",
                                      meaning="a mean dwell time")
                      for k, value in enumerate(means))
        if self.weights is None:
            weights = tuple(1.0 / len(means) for _ in means)
        else:
            if isinstance(self.weights, (str, bytes)) or not isinstance(self.weights, Sequence):
                raise TypeError(f"DwellTimes: weights = {checks.value_text(self.weights)}; it "
                                f"must be a sequence of probabilities, one per mean time")
            if len(self.weights) != len(means):
                raise ValueError(f"DwellTimes: weights = {checks.value_text(self.weights)}; "
                                 f"it must give one probability per mean time ({len(means)})")
            raw = [checks.positive("DwellTimes", f"weights[{k}]", value,
                                   meaning="a probability of a mean time")
                   for k, value in enumerate(self.weights)]
            weights = tuple(w / sum(raw) for w in raw)
        object.__setattr__(self, "mean_times_s", means)
        object.__setattr__(self, "weights", weights)

    @property
    def _arrays(self) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        return (np.asarray(self.mean_times_s, dtype=np.float64),
                np.asarray(self.weights, dtype=np.float64))

    @property
    def mean_s(self) -> float:
        """The mean dwell Σ w_k τ_k in s."""
        tau, w = self._arrays
        return float(np.dot(w, tau))

    def cdf(self, time_s: ArrayLike) -> NDArray[np.float64]:
        """P(dwell ≤ t) = Σ w_k (1 - exp(-t / τ_k)).

        Parameters
        ----------
        time_s : array_like of float
            Times t in s.

        Returns
        -------
        numpy.ndarray of float64
            The probabilities, shaped like `time_s`.
        """
        tau, w = self._arrays
        t = np.asarray(time_s, dtype=np.float64)
        return np.asarray(np.tensordot(-np.expm1(-t[..., None] / tau), w, axes=1),
                          dtype=np.float64)

    def laplace(self, s: ArrayLike) -> NDArray[np.complex128]:
        """The Laplace transform E[exp(-s τ)] = Σ w_k / (1 + s τ_k).

        Parameters
        ----------
        s : array_like of complex
            Arguments in 1/s (i ω for the spectrum).

        Returns
        -------
        numpy.ndarray of complex128
            The transform, shaped like `s`.
        """
        tau, w = self._arrays
        z = np.asarray(s, dtype=np.complex128)
        return np.asarray(np.tensordot(1.0 / (1.0 + z[..., None] * tau), w, axes=1),
                          dtype=np.complex128)

    def draw(self, count: int, rng: np.random.Generator, *,
             residual: bool = False) -> NDArray[np.float64]:
        """Dwell times drawn from the law.

        Parameters
        ----------
        count : int
            How many.
        rng : numpy.random.Generator
            Source of the draws.
        residual : bool, optional
            Draw from the residual law of a dwell already under way at a
            random time instead (weights ∝ w_k τ_k), the first dwell of a
            stationary trace (default False).

        Returns
        -------
        numpy.ndarray of float64, shape (count,)
            Dwell times in s.
        """
        tau, w = self._arrays
        if residual:
            w = w * tau / np.dot(w, tau)
        which = rng.choice(len(tau), size=count, p=w) if len(tau) > 1 else np.zeros(count, int)
        return np.asarray(rng.exponential(1.0, count) * tau[which], dtype=np.float64)


def _dwell_law(where: str, name: str, value: object) -> DwellTimes:
    if isinstance(value, DwellTimes):
        return value
    if isinstance(value, (int, float, np.floating, np.integer)) and not isinstance(value, bool):
        return DwellTimes(mean_times_s=float(value))
    raise TypeError(f"{where}: {name} = {checks.value_text(value)}; it must be a mean dwell "
                    f"time in s or a DwellTimes (a mixture of exponentials)")


def _take_dwell_laws(fluctuator: SensorFluctuator | DotFluctuator, where: str) -> None:
    """A fluctuator's `low` and `high` as DwellTimes (a number is one
    exponential of that mean)."""
    for state in ("low", "high"):
        object.__setattr__(fluctuator, state, _dwell_law(where, state,
                                                         getattr(fluctuator, state)))


def _high_share(low: float | DwellTimes, high: float | DwellTimes) -> float:
    assert isinstance(low, DwellTimes) and isinstance(high, DwellTimes)
    return high.mean_s / (low.mean_s + high.mean_s)


def point_starts(n_points: int, dwell_s: float, *, row_length: int | None = None,
                 dead_time_s: float = 0.0) -> NDArray[np.float64]:
    """When each point of a sweep starts, in s: i dwell_s, plus the dead
    time of every row start before it (the fly-back between rows).

    Parameters
    ----------
    n_points : int
        Points of the sweep, in sweep order.
    dwell_s : float
        Time of one point, s.
    row_length : int, optional
        Points of a row (default None: one row, no dead time).
    dead_time_s : float, optional
        Time between the end of one row and the start of the next, s
        (default 0).

    Returns
    -------
    numpy.ndarray of float64, shape (n_points,)
        The start times in s.
    """
    index = np.arange(n_points)
    starts = index * float(dwell_s)
    if row_length and dead_time_s:
        starts = starts + (index // int(row_length)) * float(dead_time_s)
    return np.asarray(starts, dtype=np.float64)


def switching_fractions(starts_s: NDArray[np.float64], dwell_s: float, low: DwellTimes,
                        high: DwellTimes, rng: np.random.Generator) -> NDArray[np.float64]:
    """The share of each point's dwell that a fluctuator spends high.

    Parameters
    ----------
    starts_s : numpy.ndarray of float64, shape (n_points,)
        When each point starts, s, increasing (`point_starts`).
    dwell_s : float
        Time of one point, s.
    low, high : DwellTimes
        The laws of the dwells in the lower and the upper state.
    rng : numpy.random.Generator
        Source of the switching.

    Returns
    -------
    numpy.ndarray of float64, shape (n_points,)
        Fractions in 0 … 1: the exact time average of the state over each
        point's dwell.

    Raises
    ------
    ValueError
        If the fluctuator would switch more than 50 million times over the
        sweep.
    """
    n = len(starts_s)
    if n == 0:
        return np.zeros(0)
    span = float(starts_s[-1] + dwell_s)
    m0, m1 = low.mean_s, high.mean_s
    expected = 2.0 * span / (m0 + m1)
    if expected > MAX_SWITCHES:
        raise ValueError(
            f"switching_fractions: the fluctuator switches about {expected:.3g} times over "
            f"the sweep ({span:g} s at mean dwells of {m0:g} s and {m1:g} s); at most "
            f"{MAX_SWITCHES:.0e} are drawn one by one: a trap this fast averages out within "
            f"each point, give it as TelegraphNoise")
    first_high = bool(rng.random() < m1 / (m0 + m1))
    first = (high if first_high else low).draw(1, rng, residual=True)
    # Draw pairs of dwells (the other state, then this one) until the sweep
    # is covered.
    pieces = [first]
    covered = float(first[0])
    while covered < span:
        count = int(1.2 * (span - covered) / (m0 + m1)) + 16
        pair = np.empty(2 * count)
        pair[0::2] = (low if first_high else high).draw(count, rng)
        pair[1::2] = (high if first_high else low).draw(count, rng)
        pieces.append(pair)
        covered += float(pair.sum())
    durations = np.concatenate(pieces)
    switches = np.cumsum(durations)
    # Segment j runs from switches[j-1] (0 for j = 0) to switches[j]; it is
    # high for even j when the trace starts high, for odd j otherwise.
    is_high = (np.arange(len(durations)) % 2 == 0) == first_high
    high_before = np.concatenate([[0.0], np.cumsum(durations * is_high)])

    def time_high(t: NDArray[np.float64]) -> NDArray[np.float64]:
        segment = np.searchsorted(switches, t, side="right")
        began = np.where(segment > 0, switches[np.maximum(segment - 1, 0)], 0.0)
        return np.asarray(high_before[segment] + (t - began) * is_high[segment],
                          dtype=np.float64)

    shares = (time_high(starts_s + dwell_s) - time_high(starts_s)) / dwell_s
    return np.asarray(np.clip(shares, 0.0, 1.0), dtype=np.float64)


def renewal_spectrum(frequency_hz: ArrayLike, low: DwellTimes, high: DwellTimes, *,
                     coupling: float = 1.0) -> NDArray[np.float64]:
    """One-sided power spectral density of a stationary two-level
    fluctuator of levels 0 and `coupling` with any dwell laws.

    Parameters
    ----------
    frequency_hz : array_like of float
        Frequencies f in Hz, positive.
    low, high : DwellTimes
        The laws of the dwells in the two states.
    coupling : float, optional
        The upper level (default 1); the density scales as its square.

    Returns
    -------
    numpy.ndarray of float64
        S(f) in coupling² / Hz: 4 c² / (ω² (m₀ + m₁)) Re[(1 - φ₀)(1 - φ₁) /
        (1 - φ₀ φ₁)], φ the Laplace transforms of the dwell laws at i ω; for
        exponential dwells the Lorentzian 4 c² p (1 - p) τ_c / (1 + ω² τ_c²),
        τ_c = 1 / (1/m₀ + 1/m₁), p = m₁ / (m₀ + m₁).
    """
    omega = 2.0 * np.pi * np.asarray(frequency_hz, dtype=np.float64)
    phi0, phi1 = low.laplace(1j * omega), high.laplace(1j * omega)
    ratio = (1.0 - phi0) * (1.0 - phi1) / (1.0 - phi0 * phi1)
    return np.asarray(4.0 * coupling**2 * ratio.real / (omega**2 * (low.mean_s + high.mean_s)),
                      dtype=np.float64)


@dataclass(frozen=True, kw_only=True)
class SensorFluctuator:
    """A two-level fluctuator near the sensor whose dwells need not be
    single exponentials.

    While it is in its upper state it shifts the sensor's potential by
    `coupling_mev`, as `TelegraphNoise` does; its dwell laws are mixtures
    of exponentials, and its trace is drawn switch by switch
    (`switching_fractions`).

    Parameters
    ----------
    coupling_mev : float
        Shift of the sensor's potential in the upper state, meV; either
        sign. Typical: 0.01–0.1 meV.
    low, high : float or DwellTimes
        The dwell law in the lower and the upper state: a mean time in s
        (exponential dwells) or a `DwellTimes` mixture.

    Raises
    ------
    TypeError
        If `coupling_mev` is not a number, or `low` or `high` is neither a
        number nor a `DwellTimes`.
    ValueError
        If `coupling_mev` is not finite, or a mean time is not positive.

    Examples
    --------
    The measured trace: a high level with half its dwells of 3 µs and half
    of 125 µs:

    >>> from velmora_sim.measurement.fluctuators import DwellTimes, SensorFluctuator
    >>> trap = SensorFluctuator(coupling_mev=0.02, low=40e-6,
    ...                         high=DwellTimes(mean_times_s=(3e-6, 125e-6)))
    >>> round(trap.high_share, 3)
    0.615
    """

    coupling_mev: float
    low: float | DwellTimes
    high: float | DwellTimes

    def __post_init__(self) -> None:
        checks.finite("SensorFluctuator", "coupling_mev", self.coupling_mev, "meV",
                      requirement="the shift of the sensor's potential in the upper state "
                                  "must be finite")
        _take_dwell_laws(self, "SensorFluctuator")

    @property
    def high_share(self) -> float:
        """The share of time spent in the upper state, m₁ / (m₀ + m₁)."""
        return _high_share(self.low, self.high)

    @property
    def mean_time_low_s(self) -> float:
        """The mean dwell in the lower state, s (as `TelegraphNoise`'s)."""
        assert isinstance(self.low, DwellTimes)
        return self.low.mean_s

    @property
    def mean_time_high_s(self) -> float:
        """The mean dwell in the upper state, s (as `TelegraphNoise`'s)."""
        assert isinstance(self.high, DwellTimes)
        return self.high.mean_s

    def fractions(self, starts_s: NDArray[np.float64], dwell_s: float,
                  rng: np.random.Generator) -> NDArray[np.float64]:
        """The share of each point's dwell spent in the upper state.

        Parameters
        ----------
        starts_s : numpy.ndarray of float64, shape (n_points,)
            When each point starts, s (`point_starts`).
        dwell_s : float
            Time of one point, s.
        rng : numpy.random.Generator
            Source of the switching.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,)
            Fractions in 0 … 1 (`switching_fractions`).
        """
        low, high = self.low, self.high
        assert isinstance(low, DwellTimes) and isinstance(high, DwellTimes)
        return switching_fractions(starts_s, dwell_s, low, high, rng)


@dataclass(frozen=True, kw_only=True)
class DotFluctuator:
    """A two-level fluctuator beside the array's dots: while it is in its
    upper state it shifts the potentials of the dots it reaches.

    Parameters
    ----------
    couplings_mev : float or mapping of str to float
        Shift of each dot's electrochemical potential in the upper state,
        meV, either sign: {dot: shift} (the dots not named are not reached)
        or one shift for every dot. A dot's lines jump by shift / lever arm
        along its plunger. Typical: 0.005–0.05 meV, a fraction of a line
        width to a few.
    low, high : float or DwellTimes
        The dwell law in the lower and the upper state: a mean time in s
        (exponential dwells) or a `DwellTimes` mixture. A trap that is high
        for a few % of the time gives rare jumps and heavy tails (excess
        kurtosis (1 - 6 p (1 - p)) / (p (1 - p)) for a share p); mean dwells
        of a few rows' time make the wander correlated from row to row.

    Raises
    ------
    TypeError
        If a coupling is not a number, or `low` or `high` is neither a
        number nor a `DwellTimes`.
    ValueError
        If a coupling is not finite, or a mean time is not positive.

    Examples
    --------
    A trap beside D1 (and a little D2), high 5 % of the time, for about
    four rows of 0.1 s:

    >>> from velmora_sim.measurement.fluctuators import DotFluctuator
    >>> trap = DotFluctuator(couplings_mev={"D1": 0.02, "D2": 0.005},
    ...                      low=7.6, high=0.4)
    >>> round(trap.high_share, 3)
    0.05
    """

    couplings_mev: float | Mapping[str, float]
    low: float | DwellTimes
    high: float | DwellTimes

    def __post_init__(self) -> None:
        if isinstance(self.couplings_mev, Mapping):
            object.__setattr__(self, "couplings_mev", {
                dot: checks.finite("DotFluctuator", f"couplings_mev[{dot!r}]", value, "meV",
                                   requirement="the shift of a dot's potential must be finite")
                for dot, value in self.couplings_mev.items()})
        else:
            checks.finite("DotFluctuator", "couplings_mev", self.couplings_mev, "meV",
                          requirement="the shift of a dot's potential must be finite")
        _take_dwell_laws(self, "DotFluctuator")

    @property
    def high_share(self) -> float:
        """The share of time spent in the upper state, m₁ / (m₀ + m₁)."""
        return _high_share(self.low, self.high)

    def shifts_mev(self, device: Device) -> NDArray[np.float64]:
        """The shift of each dot's potential in the upper state.

        Parameters
        ----------
        device : Device
            The device whose array's dots it reaches.

        Returns
        -------
        numpy.ndarray of float64, shape (n_dots,)
            Shifts in meV, in the device's dot order.

        Raises
        ------
        ValueError
            If the couplings name a sensor.
        DeviceError
            If they name a dot the device does not have.
        """
        return per_dot(device, self.couplings_mev, 0.0, "DotFluctuator", "couplings_mev",
                       "a fluctuator near a sensor is TelegraphNoise")


def dot_fluctuator_potentials(device: Device, fluctuators: Sequence[DotFluctuator],
                              starts_s: NDArray[np.float64], dwell_s: float,
                              rng: np.random.Generator) -> NDArray[np.float64]:
    """The shift of each dot's potential by fluctuators beside the dots.

    Parameters
    ----------
    device : Device
        The device whose array's dots they reach.
    fluctuators : sequence of DotFluctuator
        The fluctuators, each drawn independently.
    starts_s : numpy.ndarray of float64, shape (n_points,)
        When each point starts, s (`point_starts`).
    dwell_s : float
        Time of one point, s.
    rng : numpy.random.Generator
        Source of the switching.

    Returns
    -------
    numpy.ndarray of float64, shape (n_points, n_dots)
        Each dot's shift in meV averaged over each point's dwell: Σ over the
        fluctuators of its share of the dwell spent high times its shift.
        With `charge_noise.offset_charges` they enter the ground state.

    Raises
    ------
    TypeError
        If an entry is not a `DotFluctuator`.
    ValueError
        As `DotFluctuator.shifts_mev` and `switching_fractions`.
    """
    total = np.zeros((len(starts_s), device.n_dots))
    for k, fluctuator in enumerate(fluctuators):
        if not isinstance(fluctuator, DotFluctuator):
            raise TypeError(f"dot_fluctuator_potentials: fluctuators[{k}] is "
                            f"{checks.kind(fluctuator)}; it must be a DotFluctuator")
        low, high = fluctuator.low, fluctuator.high
        assert isinstance(low, DwellTimes) and isinstance(high, DwellTimes)
        shares = switching_fractions(starts_s, dwell_s, low, high, rng)
        total += shares[:, None] * fluctuator.shifts_mev(device)[None, :]
    return total


# Fluctuators beside one array: each is one pass over the sweep; lines
# that jump in a hundred independent ways are a diagram no one measures,
# and many weak traps are the dots' 1/f noise (DotChargeNoise).
MAX_DOT_FLUCTUATORS = 100


@dataclass(frozen=True, kw_only=True)
class DotFluctuators:
    """Two-level fluctuators beside the array's dots, as what moves the
    dots' offset charges over a scan (`solve(scan, charge_noise=...)`).

    Parameters
    ----------
    fluctuators : DotFluctuator or sequence of DotFluctuator
        The fluctuators, each drawn independently (held as a tuple), at most
        100.
    dwell_s : float, optional
        Time spent on one point in s (default 1 ms, as `Noise`'s); the
        fluctuators switch in this sweep time.
    dead_time_s : float, optional
        Time between the end of one row and the start of the next in s, at
        least 0 (default 0): the fluctuators keep switching during the
        fly-back.

    Raises
    ------
    TypeError
        If `fluctuators` holds anything but `DotFluctuator`.
    ValueError
        If there are more than 100, or a time is out of its range.

    Examples
    --------
    >>> from velmora_sim.measurement.fluctuators import DotFluctuator, DotFluctuators
    >>> traps = DotFluctuators(fluctuators=DotFluctuator(couplings_mev={"D1": 0.02},
    ...                                                 low=3.8, high=0.2))
    >>> len(traps.fluctuators)
    1
    """

    fluctuators: DotFluctuator | Sequence[DotFluctuator]
    dwell_s: float = 1e-3
    dead_time_s: float = 0.0

    def __post_init__(self) -> None:
        chosen: object = self.fluctuators
        if isinstance(chosen, DotFluctuator):
            chosen = (chosen,)
        if isinstance(chosen, (str, bytes)) or not isinstance(chosen, Sequence) or \
                not all(isinstance(f, DotFluctuator) for f in chosen):
            raise TypeError(f"DotFluctuators: fluctuators = {checks.value_text(chosen)}; it "
                            f"must be a DotFluctuator or a sequence of them")
        checks.count("DotFluctuators", "len(fluctuators)", len(chosen),
                     most=MAX_DOT_FLUCTUATORS, meaning="the number of fluctuators",
                     reason="many weak traps are the dots' 1/f noise, DotChargeNoise")
        object.__setattr__(self, "fluctuators", tuple(chosen))
        checks.positive("DotFluctuators", "dwell_s", self.dwell_s, "s",
                        meaning="the time spent on one point")
        checks.positive("DotFluctuators", "dead_time_s", self.dead_time_s, "s", zero=True,
                        meaning="the time between rows")

    def potentials(self, scan: Scan, seed: Seed) -> NDArray[np.float64]:
        """The shift of each dot's potential over a scan.

        Parameters
        ----------
        scan : Scan
            The scan; its points in sweep order, a row along its first axis.
        seed : int or numpy.random.SeedSequence
            The measurement's seed; the same seed gives the same shifts.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points, n_dots)
            Each dot's shift in meV, averaged over each point's dwell
            (`dot_fluctuator_potentials`).

        Raises
        ------
        ValueError
            As `dot_fluctuator_potentials`.
        """
        rng = streams.stream("DotFluctuators", seed, streams.DOT_FLUCTUATORS)
        starts = point_starts(scan.n_points, self.dwell_s,
                              row_length=len(scan.axes[0].values), dead_time_s=self.dead_time_s)
        return dot_fluctuator_potentials(scan.device, self.fluctuators,  # type: ignore[arg-type]
                                         starts, self.dwell_s, rng)

    def offset_charges(self, scan: Scan, seed: Seed) -> NDArray[np.float64]:
        """The offset charges that shift the dots' potentials as the
        fluctuators do: what `solve` asks of them.

        Parameters
        ----------
        scan : Scan
            The scan to be solved; its points in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed; the same seed gives the same offsets.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points, n_dots)
            Offset charges in electrons, -K⁻¹ δμ
            (`charge_noise.offset_charges`).

        Raises
        ------
        ValueError
            As `potentials`.
        """
        return offset_charges(scan.device, self.potentials(scan, seed))
