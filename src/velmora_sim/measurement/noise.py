"""Noise of a charge-sensor measurement and its readout, in the order the
points are swept.

Charge noise acts on the sensor's electrochemical potential (meV), before
the Coulomb peak turns it into a conductance: 1/f noise from many slow
fluctuators, random telegraph switching of single two-level fluctuators
near the sensor, and a slow drift. Charge noise on the array's dots moves
the transitions themselves: it acts on the ground state and is given to
`solve` (`charge_noise.DotChargeNoise`), not here. The readout then filters the
signal, settles after each row start and picks up periodic interference
(`readout`); amplifier noise adds white noise to the measured signal
itself. Every source draws from its own stream of one seed
(`numpy.random.SeedSequence`), so one seed gives one diagram exactly, and
adding or removing a source leaves the others' draws unchanged.

Time runs along the sweep order: point i is measured from i · dwell_s to
(i + 1) · dwell_s, and records the average over that time
(`dwell_averages`): a fluctuator that switches many times during a point
shows as its time average, not as a sample of its state.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .. import _checks as checks
from .._arrays import columns_dot
from . import _streams as streams
from ._dwell_averages import pink_noise, telegraph_fractions
from .readout import (Pickup, ReadoutFilter, Settling, low_pass, pickup_wave,
                      settling_curve)

Seed = checks.Seed


@dataclass(frozen=True, kw_only=True)
class WhiteNoise:
    """Amplifier noise: independent Gaussian noise on every point's reading.

    The amplifier chain and the shot noise of the sensor's current add
    white noise to the measured signal itself, after the readout.

    Parameters
    ----------
    sigma_e2h : float
        Standard deviation of one point's reading in e²/h (the sensor
        signal's unit), already averaged over its dwell: an amplifier of
        one-sided density S (e²/h/√Hz) gives sigma = S / √(2 T) for a
        dwell T. Typical: a few % of one electron's step of the signal.

    Raises
    ------
    ValueError
        If `sigma_e2h` is negative or not finite.
    TypeError
        If `sigma_e2h` is not a real number.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> vs.WhiteNoise(sigma_e2h=0.005)
    WhiteNoise(sigma_e2h=0.005)
    """

    sigma_e2h: float

    def __post_init__(self) -> None:
        checks.positive("WhiteNoise", "sigma_e2h", self.sigma_e2h, "e²/h", zero=True,
                        meaning="the spread of one point's reading")


@dataclass(frozen=True, kw_only=True)
class PinkNoise:
    """1/f charge noise on the sensor's electrochemical potential.

    Many slow charge traps near the sensing dot, each switching at its own
    rate, add up to a one-sided spectral density S(f) = A² / f of the
    sensor's potential, before the Coulomb peak turns it into a
    conductance. Each point records the noise averaged over its dwell
    (`dwell_averages.pink_noise`).

    Parameters
    ----------
    amplitude_mev : float
        A = √S at 1 Hz in meV/√Hz. Typical: 0.0005–0.005 meV/√Hz, i.e.
        0.5–5 µeV/√Hz (GaAs and Si/SiGe alike).

    Raises
    ------
    ValueError
        If `amplitude_mev` is negative or not finite.
    TypeError
        If `amplitude_mev` is not a real number.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> vs.PinkNoise(amplitude_mev=0.0015)  # 1.5 µeV/√Hz at 1 Hz
    PinkNoise(amplitude_mev=0.0015)
    """

    amplitude_mev: float

    def __post_init__(self) -> None:
        checks.positive("PinkNoise", "amplitude_mev", self.amplitude_mev, "meV/√Hz",
                        zero=True, meaning="the 1/f noise of the sensor's potential at 1 Hz")


@dataclass(frozen=True, kw_only=True)
class TelegraphNoise:
    """A two-level fluctuator near the sensor: random telegraph noise.

    One charge trap close to the sensing dot switches between two states;
    while it is in its upper state it shifts the sensor's potential by
    `coupling_mev`. It stays in each state for exponentially distributed
    times. Each point records the fraction of its dwell the fluctuator
    spends in its upper state, drawn exactly at any switching rate
    (`dwell_averages.telegraph_fractions`), and the conductance is mixed
    over the two states.

    Parameters
    ----------
    coupling_mev : float
        Shift of the sensor's potential in the upper state, meV; either
        sign. Typical: 0.01–0.1 meV.
    mean_time_low_s, mean_time_high_s : float
        Mean times in the lower and the upper state, s (positive).
        Typical: µs to s.

    Raises
    ------
    ValueError
        If `coupling_mev` is not finite or a mean time is not positive and
        finite.
    TypeError
        If a parameter is not a real number.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> vs.TelegraphNoise(coupling_mev=0.02, mean_time_low_s=0.5, mean_time_high_s=0.2)
    TelegraphNoise(coupling_mev=0.02, mean_time_low_s=0.5, mean_time_high_s=0.2)
    """

    coupling_mev: float
    mean_time_low_s: float
    mean_time_high_s: float

    def __post_init__(self) -> None:
        checks.finite("TelegraphNoise", "coupling_mev", self.coupling_mev, "meV",
                      requirement="the shift of the sensor's potential in the upper state "
                                  "must be finite")
        checks.positive("TelegraphNoise", "mean_time_low_s", self.mean_time_low_s, "s",
                        meaning="the mean time in the lower state")
        checks.positive("TelegraphNoise", "mean_time_high_s", self.mean_time_high_s, "s",
                        meaning="the mean time in the upper state")


@dataclass(frozen=True, kw_only=True)
class Drift:
    """A slow, steady drift of the sensor's electrochemical potential.

    The electrostatics relax slowly after a gate was moved or the device
    was cooled (charge settling in the oxide, the gates creeping): the
    sensor's potential moves at a constant rate in measurement time. Each
    point records the drift at the middle of its dwell, its average.

    Parameters
    ----------
    rate_mev_per_s : float
        Rate of the drift in meV per second of measurement time; either
        sign. Typical: at most 0.001 meV/s (1 µeV/s).

    Raises
    ------
    ValueError
        If `rate_mev_per_s` is not finite.
    TypeError
        If `rate_mev_per_s` is not a real number.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> vs.Drift(rate_mev_per_s=0.0005)  # 0.5 µeV/s
    Drift(rate_mev_per_s=0.0005)
    """

    rate_mev_per_s: float

    def __post_init__(self) -> None:
        checks.finite("Drift", "rate_mev_per_s", self.rate_mev_per_s, "meV/s",
                      requirement="the drift of the sensor's potential must be finite")


_SOURCES: dict[str, tuple[type, str]] = {
    "white": (WhiteNoise, "WhiteNoise(sigma_e2h=...), in e²/h"),
    "pink": (PinkNoise, "PinkNoise(amplitude_mev=...), in meV/√Hz at 1 Hz"),
    "drift": (Drift, "Drift(rate_mev_per_s=...), in meV/s"),
    "readout_filter": (ReadoutFilter, "ReadoutFilter(time_constant_s=...), in s"),
    "row_settling": (Settling, "Settling(amplitude_e2h=..., time_constant_s=...), in e²/h and s"),
    "scan_settling": (Settling, "Settling(amplitude_e2h=..., time_constant_s=...), in e²/h and s"),
    "pickup": (Pickup, "Pickup(frequency_hz=..., amplitude_e2h=...), in Hz and e²/h"),
}



@dataclass(frozen=True, kw_only=True)
class Noise:
    """Every noise source on the sensor and artefact of the readout, each
    optional, in the sweep's time.

    Point i of a scan is measured from i · `dwell_s` to (i + 1) · `dwell_s`,
    the fast axis first, and records the average of each source over its
    dwell. Every source draws from its own stream of one seed, so one seed
    gives one diagram exactly and adding or removing a source leaves the
    others' draws as they were. `sensor_signal` applies it; the methods
    below give each part on its own.

    Parameters
    ----------
    dwell_s : float, optional
        Time spent on one point in s (default 1 ms); every source runs in
        this sweep time.
    white : WhiteNoise, optional
        Amplifier noise on the measured signal (e²/h).
    pink : PinkNoise, optional
        1/f noise on the sensor's potential.
    telegraph : TelegraphNoise or sequence of TelegraphNoise, optional
        Two-level fluctuators shifting the sensor's potential, one entry
        each (held as a tuple; none by default).
    drift : Drift, optional
        A steady drift of the sensor's potential.
    readout_filter : ReadoutFilter, optional
        The readout's first-order low-pass.
    row_settling, scan_settling : Settling, optional
        The readout's step response at every row start, and once at the
        start of the scan (the first rows).
    pickup : Pickup, optional
        Periodic pickup on the signal.

    Raises
    ------
    ValueError
        If `dwell_s` is not positive and finite.
    TypeError
        If a source is not of its class (or None), or `telegraph` is not a
        `TelegraphNoise` or a sequence of them (at most 8).

    Examples
    --------
    >>> import velmora_sim as vs
    >>> noise = vs.Noise(dwell_s=2e-3, white=vs.WhiteNoise(sigma_e2h=0.004),
    ...                  pink=vs.PinkNoise(amplitude_mev=0.002),
    ...                  drift=vs.Drift(rate_mev_per_s=0.0005))
    >>> noise.potential(4, seed=1).shape  # the sensor's potential, meV
    (4,)
    """

    dwell_s: float = 1e-3
    white: WhiteNoise | None = None
    pink: PinkNoise | None = None
    # Held as a tuple; a single TelegraphNoise is accepted and wrapped.
    telegraph: tuple[TelegraphNoise, ...] = ()
    drift: Drift | None = None
    readout_filter: ReadoutFilter | None = None
    row_settling: Settling | None = None
    scan_settling: Settling | None = None
    pickup: Pickup | None = None

    def __post_init__(self) -> None:
        checks.positive("Noise", "dwell_s", self.dwell_s, "s",
                        meaning="the time spent on one point")
        telegraph: object = self.telegraph
        if isinstance(telegraph, TelegraphNoise):
            telegraph = (telegraph,)
        elif isinstance(telegraph, (str, bytes)) or not isinstance(telegraph, Sequence) or \
                not all(isinstance(t, TelegraphNoise) for t in telegraph):
            raise TypeError(f"Noise: telegraph = {checks.value_text(telegraph)}; it must be a "
                            f"TelegraphNoise or a sequence of them (one per fluctuator)")
        checks.count("Noise", "len(telegraph)", len(telegraph), most=checks.MAX_FLUCTUATORS,
                     meaning="the number of fluctuators of a sensor",
                     reason="the signal mixes the joint states of those switching during a "
                             "point, a cost that triples with each")
        object.__setattr__(self, "telegraph", tuple(telegraph))
        for name, (kind, example) in _SOURCES.items():
            value = getattr(self, name)
            if value is not None and not isinstance(value, kind):
                raise TypeError(f"Noise: {name} = {checks.value_text(value)}; it must be a "
                                f"{kind.__name__} or None: give it as {name}={example}")

    def _stream(self, seed: Seed, *key: int) -> np.random.Generator:
        return streams.stream("Noise", seed, *key)

    def _points(self, where: str, n_points: int, values_per_point: int) -> int:
        """The points of a sweep, checked before its noise is drawn: a whole
        number of at least 1 whose arrays fit in this machine's memory."""
        n = checks.whole(where, "n_points", n_points, minimum=1,
                         meaning="the number of points of the sweep")
        checks.fits_in_memory(where, n * values_per_point * 8, f"the noise of {n} points",
                              "use fewer points")
        return n

    def telegraph_fractions(self, n_points: int, seed: Seed) -> NDArray[np.float64]:
        """The share of each point's dwell that each fluctuator spends in
        its upper state.

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same draws.

        Returns
        -------
        numpy.ndarray of float64, shape (fluctuators, n_points)
            Fractions in 0 … 1, one row per `TelegraphNoise` of `telegraph`
            (no rows without them).

        Raises
        ------
        ValueError
            If `n_points` is not a whole number of at least 1.
        MemoryError
            If the noise of that many points cannot fit in this machine's
            memory.
        """
        n_points = self._points("Noise.telegraph_fractions", n_points,
                                2 * len(self.telegraph) + 1)
        rows = [telegraph_fractions(n_points, self.dwell_s, f.mean_time_low_s,
                                    f.mean_time_high_s, self._stream(seed, streams.TELEGRAPH, k))
                for k, f in enumerate(self.telegraph)]
        return np.array(rows).reshape(len(rows), n_points)

    def slow_potential(self, n_points: int, seed: Seed) -> NDArray[np.float64]:
        """The shift of the sensor's potential by 1/f noise and drift.

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same draws.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,)
            The shift in meV at each point, averaged over its dwell (zeros
            without `pink` and `drift`).

        Raises
        ------
        ValueError
            If `n_points` is not a whole number of at least 1.
        MemoryError
            If the noise of that many points cannot fit in this machine's
            memory.
        """
        # 1/f noise is drawn in the frequency domain: a few spectra a point.
        n_points = self._points("Noise.slow_potential", n_points, 8)
        if self.pink is not None:
            shift = pink_noise(n_points, self.pink.amplitude_mev, self._stream(seed, streams.PINK))
        else:
            shift = np.zeros(n_points)
        if self.drift is not None:
            # The drift at the middle of each dwell is its average.
            shift += (np.arange(n_points) + 0.5) * (self.dwell_s * self.drift.rate_mev_per_s)
        return shift

    def potential(self, n_points: int, seed: Seed) -> NDArray[np.float64]:
        """The shift of the sensor's potential by 1/f noise, telegraph
        switching and drift.

        `sensor_signal` mixes the conductance over the fluctuators' states
        instead of shifting it by their mean; this is the mean shift.

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same draws.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,)
            The shift in meV at each point, averaged over its dwell.

        Raises
        ------
        ValueError
            If `n_points` is not a whole number of at least 1.
        MemoryError
            If the noise of that many points cannot fit in this machine's
            memory.
        """
        shift = self.slow_potential(n_points, seed)
        couplings = np.array([f.coupling_mev for f in self.telegraph])
        if len(couplings):
            shift += columns_dot(self.telegraph_fractions(n_points, seed).T, couplings)
        return shift

    def signal(self, n_points: int, seed: Seed) -> NDArray[np.float64] | None:
        """The white noise added to the measured signal.

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same draws.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,), or None
            The noise in e²/h at each point; None without `white`.

        Raises
        ------
        ValueError
            If `n_points` is not a whole number of at least 1.
        MemoryError
            If the noise of that many points cannot fit in this machine's
            memory.
        """
        n_points = self._points("Noise.signal", n_points, 1)
        if self.white is None:
            return None
        return self._stream(seed, streams.WHITE).normal(0.0, self.white.sigma_e2h, n_points)

    def readout(self, values: NDArray[np.float64], row_length: int,
                seed: Seed) -> NDArray[np.float64]:
        """The signal after the readout: filtered, with the settling at each
        row start and at the scan's start and the pickup added.

        White noise is not added here (`signal` gives it).

        Parameters
        ----------
        values : numpy.ndarray of float64, shape (n_points,)
            The signal in e²/h in sweep order, as the sensor gives it.
        row_length : int
            Points of one row (the fast axis); the row settling starts
            again every row_length points.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same draws.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,)
            The signal in e²/h as the readout records it (`values` itself
            when no readout part is set).

        Raises
        ------
        ValueError
            If `row_length` is not a whole number of at least 1.
        """
        n_points = len(values)
        checks.whole("Noise.readout", "row_length", row_length, minimum=1,
                     meaning="the points of one row")
        if self.readout_filter is not None:
            values = low_pass(values, self.dwell_s, self.readout_filter.time_constant_s)
        if self.row_settling is not None:
            values = values + settling_curve(n_points, row_length, self.dwell_s,
                                             self.row_settling)
        if self.scan_settling is not None:
            values = values + settling_curve(n_points, n_points, self.dwell_s,
                                             self.scan_settling)
        if self.pickup is not None:
            phase = self._stream(seed, streams.PICKUP).uniform(0.0, 2.0 * np.pi)
            values = values + pickup_wave(n_points, self.dwell_s, self.pickup, phase)
        return values

