"""What the readout chain does to a sensor's signal, in sweep time (point i
is measured from i · dwell to (i + 1) · dwell; the fast sweep flies back to
the start of its row at once).

- `ReadoutFilter`: the first-order low-pass of the readout (a lock-in's
  time constant, the RC of the lines, a digitiser's filter). Each point
  records the filter's output averaged over its dwell, so a step of the
  signal is blurred along the fast axis over a few time constants, and the
  filter carries the end of one row into the start of the next.
- `Settling`: a step response of the readout that starts again at every row
  (the fly-back of the fast gate, a bias tee or the amplifier recovering)
  or once at the start of the scan (the slow axis settling over its first
  rows): amplitude · exp(-t / τ) above the signal, t from the start.
- `Pickup`: periodic interference (mains at 50 or 60 Hz and its harmonics,
  a ground loop, a pulse tube) added to the signal as a sine at a fixed
  frequency in sweep time, with a random phase per scan.

Each acts on the signal in its unit, e²/h; white amplifier noise is added
after them (`WhiteNoise`).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .. import _checks as checks
from ._signal import first_order, repeating_decay, sampled_sine


@dataclass(frozen=True, kw_only=True)
class ReadoutFilter:
    """First-order low-pass filter of the readout.

    A lock-in's time constant, the RC of the lines or a digitiser's filter:
    each point records the filter's output averaged over its dwell, so a
    step of the signal is blurred along the fast axis, and the end of one
    row carries into the start of the next.

    Parameters
    ----------
    time_constant_s : float
        Its time constant τ in s (3 dB bandwidth 1 / (2π τ)). Typical: a
        lock-in at 0.1–10 ms for dc transport and charge sensing with 1–100
        ms points; 0.1–10 µs for rf reflectometry with µs points. A τ of a
        few dwells blurs every step along the fast axis over several points.

    Raises
    ------
    ValueError
        If `time_constant_s` is not positive and finite.
    TypeError
        If `time_constant_s` is not a real number.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> lock_in = vs.ReadoutFilter(time_constant_s=3e-3)
    >>> round(lock_in.bandwidth_hz, 2)
    53.05
    >>> noise = vs.Noise(dwell_s=1e-3, readout_filter=lock_in)
    """

    time_constant_s: float

    def __post_init__(self) -> None:
        checks.positive("ReadoutFilter", "time_constant_s", self.time_constant_s, "s",
                        meaning="the filter's time constant")

    @property
    def bandwidth_hz(self) -> float:
        """The 3 dB bandwidth 1 / (2π τ) in Hz."""
        return float(1.0 / (2.0 * np.pi * self.time_constant_s))


@dataclass(frozen=True, kw_only=True)
class Settling:
    """A decaying offset of the readout after a start.

    The fly-back of the fast gate, a bias tee or the amplifier recovering
    leave amplitude · exp(-t / τ) above the signal after every row start
    (`Noise.row_settling`), and the slow axis settles over the scan's first
    rows (`Noise.scan_settling`); each point records its average over its
    dwell.

    Parameters
    ----------
    amplitude_e2h : float
        The offset at t = 0 in e²/h (the sensor signal's unit); it may be
        negative. Measured row starts sit 2–7 % of the signal's full scale
        above the row's trend.
    time_constant_s : float
        Its decay time τ in s. Measured row starts settle over the first
        ~17 points, τ about 5 dwells; the first rows of a scan over a few
        rows' time.

    Raises
    ------
    ValueError
        If `amplitude_e2h` is not finite or `time_constant_s` is not positive
        and finite.
    TypeError
        If a parameter is not a real number.

    Examples
    --------
    Every row start 0.02 e²/h high, settling over five 1 ms points:

    >>> import velmora_sim as vs
    >>> row_start = vs.Settling(amplitude_e2h=0.02, time_constant_s=5e-3)
    >>> noise = vs.Noise(dwell_s=1e-3, row_settling=row_start)
    """

    amplitude_e2h: float
    time_constant_s: float

    def __post_init__(self) -> None:
        checks.finite("Settling", "amplitude_e2h", self.amplitude_e2h, "e²/h",
                      requirement="the offset at the start must be finite")
        checks.positive("Settling", "time_constant_s", self.time_constant_s, "s",
                        meaning="its decay time")


@dataclass(frozen=True, kw_only=True)
class Pickup:
    """Periodic pickup added to the signal.

    Mains at 50 or 60 Hz and its harmonics, a ground loop or a pulse tube
    add amplitude · sin(2π f t + φ) in sweep time, with φ drawn uniformly
    per scan; each point records its average over its dwell.

    Parameters
    ----------
    frequency_hz : float
        Its frequency f in Hz of sweep time: mains at 50 or 60 Hz or a
        harmonic, a pulse tube at 1–2 Hz, a switching supply at kHz. Above
        half the point rate it appears folded back (aliased).
    amplitude_e2h : float
        Its peak amplitude in e²/h (the sensor signal's unit), at least 0;
        measured lines stand a few to ten times above the white-noise
        floor.

    Raises
    ------
    ValueError
        If `frequency_hz` is not positive and finite or `amplitude_e2h` is
        negative or not finite.
    TypeError
        If a parameter is not a real number.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> mains = vs.Pickup(frequency_hz=50.0, amplitude_e2h=0.002)
    >>> noise = vs.Noise(dwell_s=1e-3, pickup=mains)
    """

    frequency_hz: float
    amplitude_e2h: float

    def __post_init__(self) -> None:
        checks.positive("Pickup", "frequency_hz", self.frequency_hz, "Hz",
                        meaning="its frequency")
        checks.positive("Pickup", "amplitude_e2h", self.amplitude_e2h, "e²/h", zero=True,
                        meaning="its peak amplitude")


def _decay(dwell_s: float, time_constant_s: float) -> tuple[float, float]:
    """(a, b) of a first-order response over one dwell T: a = exp(-T / τ), the
    factor one dwell leaves of an offset; b = (τ / T)(1 - a), the share of
    an offset at the start of a dwell in the dwell's average."""
    ratio = dwell_s / time_constant_s
    return float(np.exp(-ratio)), float(-np.expm1(-ratio) / ratio)


def low_pass(values: NDArray[np.float64], dwell_s: float,
             time_constant_s: float) -> NDArray[np.float64]:
    """The dwell averages of a first-order low-pass filter's output.

    The input holds values[i] during point i; the filter has settled on
    values[0] before the first point.

    Parameters
    ----------
    values : array_like of float, shape (n_points,)
        The input in sweep order, in any unit (the output has it too);
        flattened.
    dwell_s : float
        Time of one point, s.
    time_constant_s : float
        The filter's time constant τ, s.

    Returns
    -------
    numpy.ndarray of float64, shape (n_points,)
        What each point records: the filter's output averaged over its
        dwell.

    Notes
    -----
    With y the output at the end of each point and a, b as in `_decay`,
    y[i] = x[i] + a (y[i-1] - x[i]) and the point records
    x[i] + b (y[i-1] - x[i]): the exact response, evaluated point by point
    in compiled code (`_signal.first_order`).
    """
    x = np.asarray(values, dtype=np.float64).ravel()
    a, b = _decay(dwell_s, time_constant_s)
    return first_order(x, a, b)


def settling_curve(n_points: int, row_length: int, dwell_s: float,
                   settling: Settling) -> NDArray[np.float64]:
    """A settling transient, restarting every row_length points.

    Parameters
    ----------
    n_points : int
        Points of the sweep, in sweep order.
    row_length : int
        Points between two starts (a row; n_points for the scan's start).
    dwell_s : float
        Time of one point, s.
    settling : Settling
        Its amplitude (e²/h) and time constant τ (s).

    Returns
    -------
    numpy.ndarray of float64, shape (n_points,)
        amplitude · exp(-t / τ) in e²/h averaged over each dwell, t from the
        latest start.
    """
    a, b = _decay(dwell_s, settling.time_constant_s)
    # One row's transient, repeated: every row restarts it. Each point's
    # decay is its neighbour's times a, with a power every few dozen points
    # (`_signal.repeating_decay`): a power per point cost more than the rest
    # of the readout.
    return repeating_decay(n_points, min(row_length, n_points), settling.amplitude_e2h * b, a)


def pickup_wave(n_points: int, dwell_s: float, pickup: Pickup,
                phase: float, *, starts_s: NDArray[np.float64] | None = None
                ) -> NDArray[np.float64]:
    """A pickup's sine as the points record it.

    Parameters
    ----------
    n_points : int
        Points of the sweep, in sweep order.
    dwell_s : float
        Time of one point T, s.
    pickup : Pickup
        Its frequency f (Hz) and peak amplitude (e²/h).
    phase : float
        Its phase at t = 0, rad (`Noise` draws it per scan).
    starts_s : numpy.ndarray of float64, shape (n_points,), optional
        When each point starts, s (default None: point i at i · dwell_s);
        with a dead time between rows the phase runs on through it.

    Returns
    -------
    numpy.ndarray of float64, shape (n_points,)
        amplitude · sin(2π f t + phase) in e²/h averaged over each dwell:
        the sine at the dwell's middle times sinc(π f T), so that a
        frequency above half the point rate appears folded back.
    """
    half = np.pi * pickup.frequency_hz * dwell_s
    attenuation = float(np.sinc(half / np.pi))  # NumPy's sinc is sin(πx) / (πx)
    amplitude = pickup.amplitude_e2h * attenuation
    if starts_s is None:
        # Evenly spaced dwells: the phase advances by 2π f T a point, by a
        # rotation with an exact sine every few dozen points
        # (`_signal.sampled_sine`), not a sine a point.
        return sampled_sine(n_points, 2.0 * half, half + phase, amplitude)
    t_mid = np.asarray(starts_s, dtype=np.float64) + 0.5 * dwell_s
    return np.asarray(amplitude * np.sin(2.0 * np.pi * pickup.frequency_hz * t_mid + phase),
                      dtype=np.float64)
