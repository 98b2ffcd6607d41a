"""Noise of a charge-sensor measurement, in the order the points are swept.

Charge noise acts on the sensor's electrochemical potential (meV), before
the Coulomb peak turns it into a conductance: 1/f noise from many slow
fluctuators, random telegraph switching of single two-level fluctuators
near the sensor, and a slow drift. Amplifier noise adds white noise to the
measured signal itself. Every source draws from its own stream of one seed
(`numpy.random.SeedSequence`), so one seed gives one diagram exactly, and
adding or removing a source leaves the others' draws unchanged.

Time runs along the sweep order: point i is measured at i · dwell_s.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

Seed = int | np.random.SeedSequence


@dataclass(frozen=True)
class WhiteNoise:
    """Amplifier noise: independent Gaussian noise of standard deviation
    `sigma` (in the units of the signal) on every point."""

    sigma: float


@dataclass(frozen=True)
class PinkNoise:
    """1/f charge noise on the sensor's potential: one-sided spectral density
    S(f) = amplitude² / f, `amplitude_uev` in µeV/√Hz (its value at 1 Hz)."""

    amplitude_uev: float


@dataclass(frozen=True)
class TelegraphNoise:
    """A two-level fluctuator that shifts the sensor's potential by
    `coupling_mev` while it is in its upper state; it stays in each state
    for exponentially distributed times of mean `mean_time_low_s` and
    `mean_time_high_s`."""

    coupling_mev: float
    mean_time_low_s: float
    mean_time_high_s: float


@dataclass(frozen=True)
class Drift:
    """A slow drift of the sensor's potential: `rate_uev_per_s` µeV per second
    of measurement time."""

    rate_uev_per_s: float


@dataclass(frozen=True)
class Noise:
    """Every noise source of a measurement, each optional; `dwell_s` is the
    time spent on one point."""

    dwell_s: float = 1e-3
    white: WhiteNoise | None = None
    pink: PinkNoise | None = None
    telegraph: tuple[TelegraphNoise, ...] = ()
    drift: Drift | None = None

    def __post_init__(self) -> None:
        if not self.dwell_s > 0:
            raise ValueError(f"dwell_s must be positive, not {self.dwell_s}")
        object.__setattr__(self, "telegraph", tuple(self.telegraph))
        for fluctuator in self.telegraph:
            if not (fluctuator.mean_time_low_s > 0 and fluctuator.mean_time_high_s > 0):
                raise ValueError("a telegraph fluctuator needs positive mean times in both "
                                 "states")
        if self.white is not None and self.white.sigma < 0:
            raise ValueError(f"white noise needs sigma >= 0, not {self.white.sigma}")
        if self.pink is not None and self.pink.amplitude_uev < 0:
            raise ValueError(f"1/f noise needs amplitude_uev >= 0, not "
                             f"{self.pink.amplitude_uev}")

    def _streams(self, seed: Seed) -> list[np.random.Generator]:
        # Fixed order: white, 1/f, then one per fluctuator. The children are
        # those SeedSequence.spawn gives a fresh sequence, derived without
        # changing the sequence passed in: the same seed object gives the same
        # streams every time.
        parent = seed if isinstance(seed, np.random.SeedSequence) else \
            np.random.SeedSequence(seed)
        return [np.random.default_rng(np.random.SeedSequence(
                    parent.entropy, spawn_key=(*parent.spawn_key, i),
                    pool_size=parent.pool_size))
                for i in range(2 + len(self.telegraph))]

    def potential(self, n_points: int, seed: Seed) -> NDArray[np.float64]:
        """Shift of the sensor's potential in meV at each of n_points points,
        in sweep order: 1/f noise + telegraph switching + drift."""
        streams = self._streams(seed)
        if self.pink is not None:
            shift = pink_noise(n_points, self.dwell_s, self.pink.amplitude_uev * 1e-3,
                               streams[1])
        else:
            shift = np.zeros(n_points)
        for fluctuator, stream in zip(self.telegraph, streams[2:]):
            # Only the points in the upper state move, a run at a time.
            for start, stop in _upper_runs(n_points, self.dwell_s, fluctuator.mean_time_low_s,
                                           fluctuator.mean_time_high_s, stream):
                shift[start:stop] += fluctuator.coupling_mev
        if self.drift is not None:
            shift += np.arange(n_points) * (self.dwell_s * self.drift.rate_uev_per_s * 1e-3)
        return shift

    def signal(self, n_points: int, seed: Seed) -> NDArray[np.float64] | None:
        """White noise added to the measured signal, or None without it."""
        if self.white is None:
            return None
        return self._streams(seed)[0].normal(0.0, self.white.sigma, n_points)


def pink_noise(n_points: int, dt_s: float, amplitude: float,
               rng: np.random.Generator) -> NDArray[np.float64]:
    """n_points samples, dt_s apart, of Gaussian noise whose one-sided power
    spectral density is amplitude² / f (amplitude in units per √Hz).

    Built in the frequency domain: each Fourier coefficient is complex
    Gaussian with the variance that gives a periodogram of mean S(f) (no
    power at zero frequency). The series is periodic over n_points."""
    n_freq = n_points // 2 + 1
    frequencies = np.arange(n_freq) / (n_points * dt_s)
    # E|X_k|^2 = n S(f_k) / (2 dt) for the one-sided periodogram
    # P_k = 2 dt |X_k|^2 / n; the real and imaginary parts share it.
    scale = np.zeros(n_freq)
    scale[1:] = np.sqrt(n_points * amplitude**2 / (4.0 * dt_s * frequencies[1:]))
    # Single precision is plenty for noise and halves the cost of the
    # transform.
    spectrum = rng.standard_normal(2 * n_freq, dtype=np.float32).view(np.complex64)
    spectrum *= scale.astype(np.float32)
    if n_points % 2 == 0 and n_points > 1:
        # The Nyquist coefficient is real; it carries P = dt |X|^2 / n.
        spectrum[-1] = np.float32(np.sqrt(2.0)) * spectrum[-1].real
    return np.fft.irfft(spectrum, n_points).astype(np.float64)


def telegraph_states(n_points: int, dt_s: float, mean_time_low_s: float,
                     mean_time_high_s: float, rng: np.random.Generator) -> NDArray[np.float64]:
    """0 or 1 at each of n_points sampling times dt_s apart, for a two-state
    process with exponential dwell times: the exact continuous-time process,
    sampled. It starts in its stationary distribution."""
    states = np.zeros(n_points)
    for start, stop in _upper_runs(n_points, dt_s, mean_time_low_s, mean_time_high_s, rng):
        states[start:stop] = 1.0
    return states


def _upper_runs(n_points: int, dt_s: float, mean_time_low_s: float, mean_time_high_s: float,
                rng: np.random.Generator) -> list[tuple[int, int]]:
    """The (start, stop) sample ranges in which the process of
    telegraph_states is in its upper state."""
    duration = n_points * dt_s
    high = bool(rng.random() < mean_time_high_s / (mean_time_low_s + mean_time_high_s))
    means = np.array([mean_time_high_s, mean_time_low_s] if high
                     else [mean_time_low_s, mean_time_high_s])
    # Enough dwell times to cover the duration, drawn in blocks.
    pairs = int(duration / (mean_time_low_s + mean_time_high_s) * 1.2) + 16
    switches = np.empty(0)
    elapsed = 0.0
    while elapsed <= duration:
        dwell = rng.exponential(np.tile(means, pairs))
        block = elapsed + np.cumsum(dwell)
        switches = np.concatenate([switches, block])
        elapsed = float(block[-1])
    # Sample i (at i dt) has seen every switch at or before i dt: the first
    # sample after switch j is ceil(t_j / dt), found among the few switches
    # rather than the many samples.
    first_after = np.minimum(np.ceil(switches[switches <= duration] / dt_s), n_points)
    edges = np.concatenate([[0], first_after, [n_points]]).astype(np.intp).tolist()
    # Runs alternate between the states, starting with the first one.
    first_upper = 0 if high else 1
    return [(edges[i], edges[i + 1]) for i in range(first_upper, len(edges) - 1, 2)
            if edges[i + 1] > edges[i]]
