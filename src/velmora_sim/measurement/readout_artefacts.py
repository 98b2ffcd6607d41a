"""More of what a readout chain does to a sensor's signal, in sweep time.

- `LinearSettling`: a row start that settles as a linear ramp, as measured
  maps show it (about 17 points back to the trend), rather than as an
  exponential (`readout.Settling`).
- `FirstRowSpike`: the first row (or rows) of a scan off by an offset,
  where the slow gate has just stepped from where it was parked.
- `RowResets`: a reset at every row (a sample-and-hold, an integrator or
  an AWG sweep restarted) leaves each row with its own offset; measured up
  to 16–18 × the white noise in fast AWG-swept maps, correlated from row to
  row as a first-order autoregression.
- `HighPass`: AC coupling (a bias tee, a coupling capacitor): a
  first-order high-pass, whose output relaxes back to zero under a steady
  signal.
- `CascadeFilter`: a low-pass of order n, Butterworth (flattest pass band)
  or Bessel (cleanest steps), rolling off as f^-2n in power above its
  bandwidth (a measured amplifier chain rolls off as f^-6: order 3).

The filters are linear systems driven by the signal held over each point's
dwell; each point records the output averaged over its dwell, computed
exactly mode by mode (`filter_response`). Rows may be separated by a dead
time (the fly-back of the fast gate), during which the filters keep
evolving with the input held at the next row's first value (the gate
waits at the start of the row) and a pickup keeps its phase running
(`fluctuators.point_starts` gives the points' start times).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import cached_property

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import _checks as checks
from .readout import low_pass

# Blocks of the exact recurrence: within one, the powers a^-j of a mode's
# one-point factor stay below e^21.
_BLOCK_DECAY = 21.0
# The filter kinds and the orders taken: beyond 8 the poles of a Bessel
# filter from its polynomial's roots lose digits, and no readout chain
# needs more.
_KINDS = ("butterworth", "bessel")
MAX_ORDER = 8


@dataclass(frozen=True, kw_only=True)
class LinearSettling:
    """A row start that settles as a linear ramp.

    After every row start the reading sits `amplitude_e2h` above the signal
    and falls linearly to it over `duration_s`: amplitude · max(1 - t / D,
    0), t from the row start, averaged over each point's dwell.

    Parameters
    ----------
    amplitude_e2h : float
        The offset at the row start in e²/h (the signal's unit), either
        sign. Measured: 2–7 % of the signal's full scale.
    duration_s : float
        The ramp's length D in s, positive. Measured: about 17 points.

    Raises
    ------
    TypeError
        If a parameter is not a real number.
    ValueError
        If `amplitude_e2h` is not finite or `duration_s` is not positive and
        finite.

    Examples
    --------
    >>> from velmora_sim.measurement.readout_artefacts import LinearSettling
    >>> ramp = LinearSettling(amplitude_e2h=0.02, duration_s=17e-3)  # 17 points of 1 ms
    """

    amplitude_e2h: float
    duration_s: float

    def __post_init__(self) -> None:
        checks.finite("LinearSettling", "amplitude_e2h", self.amplitude_e2h, "e²/h",
                      requirement="the offset at the row start must be finite")
        checks.positive("LinearSettling", "duration_s", self.duration_s, "s",
                        meaning="the ramp's length")

    def curve(self, n_points: int, row_length: int, dwell_s: float) -> NDArray[np.float64]:
        """The ramp at every point, restarting every row.

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        row_length : int
            Points of one row.
        dwell_s : float
            Time of one point, s.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,)
            The offset in e²/h averaged over each dwell.
        """
        d = self.duration_s
        t: NDArray[np.float64] = np.asarray((np.arange(n_points) % row_length) * float(dwell_s),
                                            dtype=np.float64)

        def integral(time: NDArray[np.float64]) -> NDArray[np.float64]:
            # ∫_0^time max(1 - s / D, 0) ds
            clipped = np.minimum(time, d)
            return np.asarray(clipped - clipped * clipped / (2.0 * d), dtype=np.float64)

        after: NDArray[np.float64] = integral(np.asarray(t + dwell_s, dtype=np.float64))
        before: NDArray[np.float64] = integral(t)
        return np.asarray(self.amplitude_e2h * (after - before) / dwell_s, dtype=np.float64)


@dataclass(frozen=True, kw_only=True)
class FirstRowSpike:
    """The first rows of a scan off by an offset.

    Before a scan the slow gate is parked elsewhere; its first rows read
    while the readout still recovers from the step, a spike in the series
    of row offsets.

    Parameters
    ----------
    amplitude_e2h : float
        The offset of those rows in e²/h, either sign.
    rows : int, optional
        How many rows carry it, at least 1 (default 1).

    Raises
    ------
    TypeError
        If a parameter is not a number.
    ValueError
        If `amplitude_e2h` is not finite or `rows` is not a whole number of at
        least 1.

    Examples
    --------
    >>> from velmora_sim.measurement.readout_artefacts import FirstRowSpike
    >>> spike = FirstRowSpike(amplitude_e2h=0.05)
    >>> spike.curve(6, 3)
    array([0.05, 0.05, 0.05, 0.  , 0.  , 0.  ])
    """

    amplitude_e2h: float
    rows: int = 1

    def __post_init__(self) -> None:
        checks.finite("FirstRowSpike", "amplitude_e2h", self.amplitude_e2h, "e²/h",
                      requirement="the offset of the first rows must be finite")
        object.__setattr__(self, "rows", checks.whole("FirstRowSpike", "rows", self.rows,
                                                      minimum=1, meaning="the rows it covers"))

    def curve(self, n_points: int, row_length: int) -> NDArray[np.float64]:
        """The offset at every point.

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        row_length : int
            Points of one row.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,)
            `amplitude_e2h` on the first `rows` rows, 0 after, in e²/h.
        """
        values = np.zeros(n_points)
        values[: self.rows * row_length] = self.amplitude_e2h
        return values


@dataclass(frozen=True, kw_only=True)
class RowResets:
    """An offset of its own on every row, from a reset at each row start.

    The offsets form a stationary first-order autoregression over the rows:
    o_r = ρ o_(r-1) + √(1 - ρ²) σ ξ_r, ξ standard Gaussian, so each has the
    standard deviation σ and neighbouring rows the correlation ρ.

    Parameters
    ----------
    sigma_e2h : float
        Standard deviation σ of a row's offset in e²/h, at least 0.
        Measured: 1.7–2.3 × the white noise in slow maps, up to 16–18 × in
        fast AWG-swept ones.
    correlation : float, optional
        Correlation ρ of neighbouring rows' offsets, in [0, 1) (default 0).
        Measured: 0.2–0.34.

    Raises
    ------
    TypeError
        If a parameter is not a real number.
    ValueError
        If `sigma_e2h` is negative or not finite, or `correlation` is outside
        [0, 1).

    Examples
    --------
    >>> import numpy as np
    >>> from velmora_sim.measurement.readout_artefacts import RowResets
    >>> resets = RowResets(sigma_e2h=0.004, correlation=0.3)
    >>> resets.curve(6, 3, np.random.default_rng(1)).shape
    (6,)
    """

    sigma_e2h: float
    correlation: float = 0.0

    def __post_init__(self) -> None:
        checks.positive("RowResets", "sigma_e2h", self.sigma_e2h, "e²/h", zero=True,
                        meaning="the spread of a row's offset")
        rho = checks.positive("RowResets", "correlation", self.correlation, zero=True,
                              meaning="the correlation of neighbouring rows' offsets")
        if rho >= 1.0:
            raise ValueError(f"RowResets: correlation = {checks.value_text(rho)}; the "
                             f"correlation of neighbouring rows' offsets must be below 1 "
                             f"(1 is one offset for the whole scan)")

    def offsets(self, n_rows: int, rng: np.random.Generator) -> NDArray[np.float64]:
        """The offset of each row.

        Parameters
        ----------
        n_rows : int
            Rows of the scan.
        rng : numpy.random.Generator
            Source of the offsets.

        Returns
        -------
        numpy.ndarray of float64, shape (n_rows,)
            Offsets in e²/h.
        """
        xi = rng.standard_normal(n_rows)
        rho = float(self.correlation)
        out = np.empty(n_rows)
        if n_rows:
            out[0] = xi[0]
        scale = math.sqrt(1.0 - rho * rho)
        for r in range(1, n_rows):
            out[r] = rho * out[r - 1] + scale * xi[r]
        return np.asarray(self.sigma_e2h * out, dtype=np.float64)

    def curve(self, n_points: int, row_length: int,
              rng: np.random.Generator) -> NDArray[np.float64]:
        """The offset at every point.

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        row_length : int
            Points of one row.
        rng : numpy.random.Generator
            Source of the offsets.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,)
            Each row's offset over its points, e²/h.
        """
        rows = -(-n_points // row_length)
        return np.repeat(self.offsets(rows, rng), row_length)[:n_points]


@dataclass(frozen=True, kw_only=True)
class CascadeFilter:
    """A low-pass filter of order n: Butterworth or Bessel.

    Butterworth: the power gain 1 / (1 + (f / f_c)^2n), flat in its pass band,
    overshooting on steps. Bessel: H(s) = θ_n(0) / θ_n(s / ω₀), θ_n the
    reverse Bessel polynomial, the most nearly constant delay: steps
    without ringing. Both have their 3 dB point at `bandwidth_hz` and roll
    off as f^-2n in power above it.

    Parameters
    ----------
    bandwidth_hz : float
        The 3 dB bandwidth f_c in Hz, positive.
    order : int, optional
        The order n, 1 to 8 (default 3, the f^-6 roll-off of a measured
        amplifier chain). Order 1 is the first-order low-pass of
        `readout.ReadoutFilter` (τ = 1 / (2π f_c)).
    kind : {"butterworth", "bessel"}, optional
        The pole placement (default "butterworth").

    Raises
    ------
    TypeError
        If a parameter is of the wrong type.
    ValueError
        If `bandwidth_hz` is not positive and finite, `order` is not a whole
        number from 1 to 8, or `kind` is neither.

    Examples
    --------
    >>> from velmora_sim.measurement.readout_artefacts import CascadeFilter
    >>> amplifier = CascadeFilter(bandwidth_hz=1e4, order=3)
    >>> round(abs(amplifier.response(1e4)) ** 2, 6)
    0.5
    """

    bandwidth_hz: float
    order: int = 3
    kind: str = "butterworth"

    def __post_init__(self) -> None:
        checks.positive("CascadeFilter", "bandwidth_hz", self.bandwidth_hz, "Hz",
                        meaning="the 3 dB bandwidth")
        order = checks.whole("CascadeFilter", "order", self.order, minimum=1,
                             meaning="the filter's order")
        if order > MAX_ORDER:
            raise ValueError(f"CascadeFilter: order = {order}; the filter's order must be at "
                             f"most {MAX_ORDER}")
        object.__setattr__(self, "order", order)
        if self.kind not in _KINDS:
            raise ValueError(f"CascadeFilter: kind = {checks.value_text(self.kind)}; it must "
                             f"be 'butterworth' or 'bessel'")

    @cached_property
    def poles(self) -> NDArray[np.complex128]:
        """The poles in rad/s, in the left half plane."""
        n = self.order
        omega = 2.0 * np.pi * self.bandwidth_hz
        if self.kind == "butterworth":
            k = np.arange(1, n + 1)
            return np.asarray(omega * np.exp(1j * np.pi * (2 * k + n - 1) / (2 * n)),
                              dtype=np.complex128)
        unit = _bessel_unit_delay_poles(n)
        # Scaled so that |H| = 1/√2 at the bandwidth: the 3 dB frequency of
        # the unit-delay filter by bisection (|H| falls monotonically).
        lo, hi = 1e-3, 1e3
        for _ in range(200):
            mid = math.sqrt(lo * hi)
            if abs(_all_pole_response(unit, 1j * mid)) ** 2 > 0.5:
                lo = mid
            else:
                hi = mid
        return np.asarray(unit * (omega / math.sqrt(lo * hi)), dtype=np.complex128)

    def response(self, frequency_hz: ArrayLike) -> NDArray[np.complex128]:
        """The frequency response H(i 2π f), 1 at f = 0.

        Parameters
        ----------
        frequency_hz : array_like of float
            Frequencies in Hz.

        Returns
        -------
        numpy.ndarray of complex128
            H at each frequency, shaped like `frequency_hz`.
        """
        s = 2j * np.pi * np.asarray(frequency_hz, dtype=np.float64)
        return _all_pole_response(self.poles, s)

    def modes(self) -> tuple[NDArray[np.complex128], NDArray[np.complex128]]:
        """The filter as a sum of first-order modes.

        Returns
        -------
        (numpy.ndarray of complex128, numpy.ndarray of complex128)
            The poles p_j and residues r_j of H(s) = Σ r_j / (s - p_j), both
            in rad/s, for `filter_response`.
        """
        p = self.poles
        gain = np.prod(-p)
        residues = np.array([gain / np.prod(p[j] - np.delete(p, j)) for j in range(len(p))])
        return p, residues


def _all_pole_response(poles: NDArray[np.complex128], s: ArrayLike) -> NDArray[np.complex128]:
    z = np.asarray(s, dtype=np.complex128)
    value = np.ones(z.shape, dtype=np.complex128)
    for p in poles:
        value = value * (-p) / (z - p)
    return value


def _bessel_unit_delay_poles(n: int) -> NDArray[np.complex128]:
    """Roots of the reverse Bessel polynomial θ_n(s) = Σ a_k s^k,
    a_k = (2n - k)! / (2^(n-k) k! (n - k)!): a filter of unit delay at f = 0."""
    coefficients = [math.factorial(2 * n - k) / (2 ** (n - k) * math.factorial(k)
                                                  * math.factorial(n - k))
                    for k in range(n, -1, -1)]
    return np.asarray(np.roots(coefficients), dtype=np.complex128)


@dataclass(frozen=True, kw_only=True)
class HighPass:
    """AC coupling: a first-order high-pass of the readout.

    A bias tee or a coupling capacitor passes changes and forgets the
    level: H(s) = s τ / (1 + s τ). A steady signal relaxes to zero over τ,
    a step leaves an undershoot that decays over τ, and a slope across a
    scan is flattened.

    Parameters
    ----------
    time_constant_s : float
        τ in s, positive (corner frequency 1 / (2π τ)). Typical: ms to s
        for a bias tee; longer than a row for maps that still show their
        background.

    Raises
    ------
    TypeError
        If `time_constant_s` is not a real number.
    ValueError
        If `time_constant_s` is not positive and finite.

    Examples
    --------
    >>> from velmora_sim.measurement.readout_artefacts import HighPass
    >>> bias_tee = HighPass(time_constant_s=0.5)
    """

    time_constant_s: float

    def __post_init__(self) -> None:
        checks.positive("HighPass", "time_constant_s", self.time_constant_s, "s",
                        meaning="the coupling's time constant")


def _one_mode(u: NDArray[np.float64], pole: complex, residue: complex, dwell_s: float,
              row_length: int, dead_time_s: float, settled: bool) -> NDArray[np.complex128]:
    """The dwell averages of one mode z' = p z + r u, u held over each
    point (and over each dead time at the next row's first value)."""
    n = len(u)
    a = complex(np.exp(pole * dwell_s))
    pt = pole * dwell_s
    # (a - 1) / (p T), written so that a slow mode keeps its digits.
    share = complex(np.expm1(pt) / pt) if pt != 0 else 1.0
    beta = residue * dwell_s * share  # r (a - 1) / p
    own = residue / pole * (share - 1.0)  # the input's part of a point's average
    dead = complex(np.exp(pole * dead_time_s))
    decay = -math.log(abs(a)) if abs(a) < 1.0 else 0.0
    block = int(min(row_length, max(1.0, math.floor(_BLOCK_DECAY / decay)) if decay else
                    row_length))
    rows = -(-n // row_length)
    blocks_per_row = -(-row_length // block)
    padded = np.zeros(rows * blocks_per_row * block)
    index = (np.arange(n) // row_length) * (blocks_per_row * block) + np.arange(n) % row_length
    padded[index] = u
    chunks = padded.reshape(-1, block)
    j = np.arange(block)
    scale = np.power(a, -j.astype(np.complex128))
    # State at the start of point j of a block that starts from rest:
    # β a^(j-1) Σ_{i<j} a^-i u_i; and at the block's end.
    sums = np.cumsum(chunks * scale, axis=1)
    rest = np.zeros(chunks.shape, dtype=np.complex128)
    rest[:, 1:] = beta * sums[:, :-1] * np.power(a, j[1:] - 1.0)
    # A row's last block may hold fewer points than the others: its state
    # is carried on from its last real point, not through the padding.
    lengths = np.full(blocks_per_row, block)
    lengths[-1] = row_length - (blocks_per_row - 1) * block
    lengths = np.tile(lengths, rows)
    ends = beta * sums[np.arange(len(chunks)), lengths - 1] * np.power(a, lengths - 1.0)
    carries = np.power(a, lengths.astype(np.float64))
    state = -residue / pole * u[0] if settled else 0.0
    first_of_row = u[::row_length].tolist()
    # The blocks one after another: the only sequential step, one complex
    # number per block (as Python numbers: NumPy's scalars cost more).
    entering_states = []
    end_list, carry_list = ends.tolist(), carries.tolist()
    held_share = residue / pole * (dead - 1.0)
    for b in range(len(chunks)):
        if b % blocks_per_row == 0 and b > 0:
            state = dead * state + held_share * first_of_row[b // blocks_per_row]
        entering_states.append(state)
        state = carry_list[b] * state + end_list[b]
    entering = np.array(entering_states, dtype=np.complex128)
    states = rest + entering[:, None] * np.power(a, j)[None, :]
    averages = states * share + own * chunks
    return np.asarray(averages.ravel()[index], dtype=np.complex128)


def filter_response(values: ArrayLike, dwell_s: float,
                    modes: tuple[NDArray[np.complex128], NDArray[np.complex128]], *,
                    row_length: int | None = None, dead_time_s: float = 0.0,
                    settled: bool = True) -> NDArray[np.float64]:
    """The dwell averages of a linear filter's output, exactly.

    Parameters
    ----------
    values : array_like of float, shape (n_points,)
        The input, held over each point's dwell, in sweep order; any unit.
    dwell_s : float
        Time of one point, s.
    modes : (poles, residues)
        The filter's transfer function Σ r_j / (s - p_j) in rad/s
        (`CascadeFilter.modes`); complex poles in conjugate pairs.
    row_length : int, optional
        Points of a row (default None: the whole sweep is one row).
    dead_time_s : float, optional
        Time between rows, s (default 0), with the input held at the next
        row's first value.
    settled : bool, optional
        Whether the filter has settled on the first value before the sweep
        (default True); otherwise it starts from rest.

    Returns
    -------
    numpy.ndarray of float64, shape (n_points,)
        What each point records: the output averaged over its dwell.

    Notes
    -----
    Each mode obeys z_(i+1) = a z_i + β u_i over a point (a = e^(pT),
    β = r (a - 1) / p) and records z_i (a - 1) / (pT) + (r / p)((a - 1) /
    (pT) - 1) u_i; over a dead time D, z ↦ e^(pD) z + (r / p)(e^(pD) - 1) u.
    Within blocks over which the modulus of a^-j stays below e^21 the recurrence is a
    cumulative sum; the blocks are chained one by one.
    """
    u = np.asarray(values, dtype=np.float64).ravel()
    if len(u) == 0:
        return u.copy()
    length = len(u) if row_length is None else int(row_length)
    dead = float(dead_time_s) if row_length is not None else 0.0
    poles, residues = (np.asarray(part, dtype=np.complex128).ravel() for part in modes)
    if settled and not dead and len(poles) == 1:
        # One real pole of unit gain (to rounding, as a first-order
        # CascadeFilter's roots give it) with no dead time: the readout
        # chain's first-order filter, computed by its real recurrence.
        rate = -poles[0].real
        if (rate > 0.0 and abs(poles[0].imag) <= 1e-12 * rate
                and abs(residues[0] - rate) <= 1e-12 * rate):
            return low_pass(u, float(dwell_s), 1.0 / rate)
    total = np.zeros(len(u), dtype=np.complex128)
    for pole, residue in zip(poles, residues):
        total += _one_mode(u, complex(pole), complex(residue), float(dwell_s), length, dead,
                           settled)
    return np.asarray(total.real, dtype=np.float64)


def high_pass(values: ArrayLike, dwell_s: float, coupling: HighPass, *,
              row_length: int | None = None, dead_time_s: float = 0.0) -> NDArray[np.float64]:
    """The dwell averages of AC coupling's output.

    Parameters
    ----------
    values : array_like of float, shape (n_points,)
        The input in sweep order; any unit.
    dwell_s : float
        Time of one point, s.
    coupling : HighPass
        Its time constant τ.
    row_length : int, optional
        Points of a row (default None: one row).
    dead_time_s : float, optional
        Time between rows, s (default 0).

    Returns
    -------
    numpy.ndarray of float64, shape (n_points,)
        The output averaged over each dwell, having settled on the first
        value (0 there) before the sweep: s τ / (1 + s τ) = 1 - 1 / (1 + s τ),
        the input less its first-order low-pass.
    """
    u = np.asarray(values, dtype=np.float64).ravel()
    rate = 1.0 / coupling.time_constant_s
    low = filter_response(u, dwell_s, (np.array([-rate + 0j]), np.array([rate + 0j])),
                          row_length=row_length, dead_time_s=dead_time_s)
    return np.asarray(u - low, dtype=np.float64)
