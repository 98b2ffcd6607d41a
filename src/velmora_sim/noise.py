"""Noise of a charge-sensor measurement and its readout, in the order the
points are swept.

Charge noise acts on the sensor's electrochemical potential (meV), before
the Coulomb peak turns it into a conductance: 1/f noise from many slow
fluctuators, random telegraph switching of single two-level fluctuators
near the sensor, and a slow drift. Charge noise on the array's dots moves
the transitions themselves (`charge_noise`). The readout then filters the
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
from dataclasses import KW_ONLY, dataclass

import numpy as np
from numpy.typing import NDArray

from .arrays import columns_dot
from .charge_noise import DotChargeNoise, offset_charges
from .device import Device
from .dwell_averages import pink_noise, telegraph_fractions
from . import checks
from .readout import (Pickup, ReadoutFilter, Settling, low_pass, pickup_wave,
                      settling_curve)
from .scans import Scan

Seed = checks.Seed


@dataclass(frozen=True)
class WhiteNoise:
    """Amplifier noise: independent Gaussian noise of standard deviation
    `sigma` (in the units of the signal) on every point. sigma is the
    spread of one point's reading, already averaged over its dwell: an
    amplifier of one-sided density S (units/√Hz) gives sigma = S / √(2 T)
    for a dwell T."""

    sigma: float

    def __post_init__(self) -> None:
        checks.positive("WhiteNoise", "sigma", self.sigma, zero=True,
                        meaning="the spread of one point's reading (in the signal's units)")


@dataclass(frozen=True)
class PinkNoise:
    """1/f charge noise on the sensor's potential: one-sided spectral density
    S(f) = amplitude² / f, `amplitude_mev` in meV/√Hz (its value at 1 Hz)."""

    amplitude_mev: float

    def __post_init__(self) -> None:
        checks.positive("PinkNoise", "amplitude_mev", self.amplitude_mev, "meV/√Hz",
                        zero=True, meaning="the 1/f noise of the sensor's potential at 1 Hz")


@dataclass(frozen=True)
class TelegraphNoise:
    """A two-level fluctuator that shifts the sensor's potential by
    `coupling_mev` while it is in its upper state; it stays in each state
    for exponentially distributed times of mean `mean_time_low_s` and
    `mean_time_high_s`. Each point records the fraction of its dwell the
    fluctuator spends in its upper state, drawn exactly at any switching
    rate (`dwell_averages.telegraph_fractions`)."""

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


@dataclass(frozen=True)
class Drift:
    """A slow drift of the sensor's potential: `rate_mev_per_s` meV per second
    of measurement time."""

    rate_mev_per_s: float

    def __post_init__(self) -> None:
        checks.finite("Drift", "rate_mev_per_s", self.rate_mev_per_s, "meV/s",
                      requirement="the drift of the sensor's potential must be finite")


_SOURCES: dict[str, tuple[type, str]] = {
    "white": (WhiteNoise, "WhiteNoise(sigma=...), in the signal's units"),
    "pink": (PinkNoise, "PinkNoise(amplitude_mev=...), in meV/√Hz at 1 Hz"),
    "drift": (Drift, "Drift(rate_mev_per_s=...), in meV/s"),
    "dots": (DotChargeNoise, "DotChargeNoise(amplitude_mev=...), in meV/√Hz at 1 Hz"),
    "readout_filter": (ReadoutFilter, "ReadoutFilter(time_constant_s=...)"),
    "row_settling": (Settling, "Settling(amplitude=..., time_constant_s=...)"),
    "scan_settling": (Settling, "Settling(amplitude=..., time_constant_s=...)"),
    "pickup": (Pickup, "Pickup(frequency_hz=..., amplitude=...)"),
}

# Spawn keys of the streams, one per source, fixed so that adding a source
# never changes another's draws.
_WHITE, _PINK, _TELEGRAPH, _DOTS, _PICKUP = range(5)


@dataclass(frozen=True)
class Noise:
    """Every noise source and readout artefact of a measurement, each
    optional.

    Parameters
    ----------
    dwell_s : float
        Time spent on one point in s (default 1 ms); every source runs in
        this sweep time.
    white, pink, telegraph, drift
        Amplifier noise on the signal; 1/f noise, two-level fluctuators (one
        `TelegraphNoise` or a sequence of them) and drift on the sensor's
        potential.
    dots : DotChargeNoise, optional
        1/f charge noise on the array's dots; it enters the ground state
        (`offset_charges`, passed to `solve`).
    readout_filter : ReadoutFilter, optional
        The readout's first-order low-pass.
    row_settling, scan_settling : Settling, optional
        The readout's step response at every row start, and once at the
        start of the scan (the first rows).
    pickup : Pickup, optional
        Periodic pickup on the signal.
    """

    dwell_s: float = 1e-3
    white: WhiteNoise | None = None
    pink: PinkNoise | None = None
    # Held as a tuple; a single TelegraphNoise is accepted and wrapped.
    telegraph: tuple[TelegraphNoise, ...] = ()
    drift: Drift | None = None
    _: KW_ONLY
    dots: DotChargeNoise | None = None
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
        object.__setattr__(self, "telegraph", tuple(telegraph))
        for name, (kind, example) in _SOURCES.items():
            value = getattr(self, name)
            if value is not None and not isinstance(value, kind):
                raise TypeError(f"Noise: {name} = {checks.value_text(value)}; it must be a "
                                f"{kind.__name__} or None: give it as {name}={example}")

    def _stream(self, seed: Seed, *key: int) -> np.random.Generator:
        # The child of the seed's sequence at this key, derived without
        # changing the sequence passed in: the same seed object gives the
        # same streams every time.
        seed = checks.seed("Noise", seed)
        parent = seed if isinstance(seed, np.random.SeedSequence) else \
            np.random.SeedSequence(int(seed))
        return np.random.default_rng(np.random.SeedSequence(
            parent.entropy, spawn_key=(*parent.spawn_key, *key), pool_size=parent.pool_size))

    def telegraph_fractions(self, n_points: int, seed: Seed) -> NDArray[np.float64]:
        """(fluctuators, n_points): the fraction of each point's dwell that
        each fluctuator spends in its upper state, in sweep order."""
        rows = [telegraph_fractions(n_points, self.dwell_s, f.mean_time_low_s,
                                    f.mean_time_high_s, self._stream(seed, _TELEGRAPH, k))
                for k, f in enumerate(self.telegraph)]
        return np.array(rows).reshape(len(rows), n_points)

    def slow_potential(self, n_points: int, seed: Seed) -> NDArray[np.float64]:
        """Shift of the sensor's potential in meV at each point by 1/f noise
        and drift, averaged over each dwell."""
        if self.pink is not None:
            shift = pink_noise(n_points, self.pink.amplitude_mev, self._stream(seed, _PINK))
        else:
            shift = np.zeros(n_points)
        if self.drift is not None:
            # The drift at the middle of each dwell is its average.
            shift += (np.arange(n_points) + 0.5) * (self.dwell_s * self.drift.rate_mev_per_s)
        return shift

    def potential(self, n_points: int, seed: Seed) -> NDArray[np.float64]:
        """Shift of the sensor's potential in meV at each of n_points points,
        in sweep order, averaged over each dwell: 1/f noise + telegraph
        switching + drift."""
        shift = self.slow_potential(n_points, seed)
        couplings = np.array([f.coupling_mev for f in self.telegraph])
        if len(couplings):
            shift += columns_dot(self.telegraph_fractions(n_points, seed).T, couplings)
        return shift

    def signal(self, n_points: int, seed: Seed) -> NDArray[np.float64] | None:
        """White noise added to the measured signal, or None without it."""
        if self.white is None:
            return None
        return self._stream(seed, _WHITE).normal(0.0, self.white.sigma, n_points)

    def dot_potentials(self, device: Device, n_points: int,
                       seed: Seed) -> NDArray[np.float64] | None:
        """(n_points, n_dots): the shift of each dot's potential in meV by
        its charge noise, in sweep order; None without `dots`."""
        if self.dots is None:
            return None
        return self.dots.potentials(device, n_points, self._stream(seed, _DOTS))

    def offset_charges(self, scan: Scan, seed: Seed) -> NDArray[np.float64] | None:
        """(n_points, n_dots): the offset charges in electrons that shift the
        dots' potentials as their charge noise does, for
        `solve(scan, offset_charges=...)`; None without `dots`."""
        shifts = self.dot_potentials(scan.device, scan.n_points, seed)
        return None if shifts is None else offset_charges(scan.device, shifts)

    def readout(self, values: NDArray[np.float64], row_length: int,
                seed: Seed) -> NDArray[np.float64]:
        """The signal (sweep order, rows of row_length points) after the
        readout: filtered, with the settling at each row start and at the
        scan's start and the pickup added (white noise is `signal`)."""
        n_points = len(values)
        if self.readout_filter is not None:
            values = low_pass(values, self.dwell_s, self.readout_filter.time_constant_s)
        if self.row_settling is not None:
            values = values + settling_curve(n_points, row_length, self.dwell_s,
                                             self.row_settling)
        if self.scan_settling is not None:
            values = values + settling_curve(n_points, n_points, self.dwell_s,
                                             self.scan_settling)
        if self.pickup is not None:
            phase = self._stream(seed, _PICKUP).uniform(0.0, 2.0 * np.pi)
            values = values + pickup_wave(n_points, self.dwell_s, self.pickup, phase)
        return values

