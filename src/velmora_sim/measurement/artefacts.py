"""Artefacts of real measurements, each optional and seeded.

- **Latching** (`latched_occupations`): a dot exchanges electrons with its
  lead at a finite tunnel rate Γ. When a sweep crosses one of its lead
  transitions, the electron arrives (or leaves) only after a random,
  exponentially distributed time; measured at one pixel every `dwell_s`,
  the dot keeps its old charge at each later pixel with probability
  exp(-Γ dwell_s), so the line lags along the sweep by a geometrically
  distributed number of pixels, of mean 1 / (exp(Γ dwell_s) - 1). A dot
  with Γ dwell_s ≫ 1 follows its ground state; Γ dwell_s ≲ 1 draws the
  streaks of a slow lead. An interdot transition moves an electron between
  two dots through their own tunnel coupling, taken as fast: it is not
  delayed. Each row starts in its ground state: the instrument's return to
  the start of the row gives the dots time to settle.
- **Dot jumps** (`DotJump`, `jump_offsets`): a charge trap beside a dot
  changes state partway through a scan and shifts the dot's offset charge
  by a fraction of an electron from that point of the sweep on (until it
  changes back): every line of that dot moves at once, the familiar
  sudden break of a diagram.
- **Imperfect virtual gates** (`imperfect_virtual_gates`): the virtual-gate
  matrix is built from lever arms measured with some error, so a virtual
  plunger also moves the other dots a little (tilted lines).
- **Sensor background**: the same error on the sensor's row, the sensor's
  imperfectly compensated cross-talk: the sweep slides the sensor along its
  Coulomb peak and tilts (and bends) the signal across the scan.
- **Several sensors**: every sensor of a device reads the same charge
  configurations, each through its own couplings and peak.

Dot jumps move the offset charges the ground state is solved with:
`solve(scan, charge_noise=[DotJump(...), ...])` hands them to velmora as
extra coordinates, one call, and the ground states are exact for the
shifted offset charges. Latching acts after the ground state, on the
occupations the sweep sees (`Latching`, `measurement.swept`); `measurement.measure` runs both
in a measurement's chain.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import KW_ONLY, dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import _checks as checks
from .._checks import Seed
from ..model.device import Device
from ..model.scans import Scan
from . import _streams as streams
from ._array_dots import per_dot


def latched_occupations(occupations: NDArray[np.float64], tunnel_rates_hz: ArrayLike,
                        dwell_s: float, rng: np.random.Generator) -> NDArray[np.float64]:
    """The occupations a sweep measures when dots reach their leads slowly.

    A dot exchanges electrons with its lead at a finite tunnel rate Γ: where
    the sweep crosses one of its lead transitions, the electron arrives (or
    leaves) only after an exponentially distributed time, so the line lags
    along the fast axis by a geometric number of pixels of mean
    1 / (exp(Γ dwell_s) - 1). Typical: Γ dwell_s from 0.1 (a lag of about
    ten pixels, a slow lead) to well above 1 (no lag).

    Parameters
    ----------
    occupations : numpy.ndarray of float, shape (ny, nx, n_dots)
        Ground states of a 2-D scan in electrons; the second axis (x) is
        swept fastest.
    tunnel_rates_hz : array_like of float, shape (n_dots,)
        Each dot's tunnel rate to its lead, 1/s; ``inf`` for a dot that
        always follows its ground state.
    dwell_s : float
        Time per pixel, s.
    rng : numpy.random.Generator
        Source of the tunnelling times.

    Returns
    -------
    numpy.ndarray of float64, shape (ny, nx, n_dots)
        At each pixel, a dot whose ground-state count differs from what it
        holds takes the new count with probability 1 - exp(-Γ dwell_s), or
        at once when the change is an interdot transition; each row starts
        in its ground state.

    Raises
    ------
    ValueError
        If `occupations` is not 3-D, `tunnel_rates_hz` does not give one
        positive rate per dot, or `dwell_s` is not positive and finite.
    """
    occ = np.asarray(occupations, dtype=np.float64)
    if occ.ndim != 3:
        raise ValueError(f"latched_occupations: occupations has shape {occ.shape}; it must be "
                         f"(ny, nx, n_dots), the occupations of a 2-D scan "
                         f"(ChargeDiagram.occupations)")
    ny, nx, n_dots = occ.shape
    rates = np.asarray(tunnel_rates_hz, dtype=np.float64)
    if rates.shape != (n_dots,) or np.any(np.isnan(rates)) or np.any(rates <= 0):
        raise ValueError(f"latched_occupations: tunnel_rates_hz = "
                         f"{checks.value_text(tunnel_rates_hz)}; it must give one positive "
                         f"rate per dot ({n_dots}), in 1/s")
    checks.positive("latched_occupations", "dwell_s", dwell_s, "s",
                    meaning="the time per pixel")
    arrive = -np.expm1(-rates * dwell_s)  # probability per pixel
    measured = occ.copy()
    slow = np.flatnonzero(arrive < 1.0)  # the others always follow
    if len(slow) == 0:
        return measured
    draws = rng.random((ny, nx, len(slow)))
    # A dot takes its ground-state count at every pixel where it follows
    # (the electron has tunnelled, or an interdot transition moved it) and
    # holds it until the next such pixel: it reads the ground state of the
    # last pixel at which it followed. The first pixel of a row follows.
    step = np.zeros_like(occ)
    step[:, 1:] = occ[:, 1:] - occ[:, :-1]
    interdot = ((step != 0) & (step.sum(axis=2) == 0)[..., None])[..., slow]
    follow = (draws < arrive[slow]) | interdot
    follow[:, 0] = True
    columns = np.where(follow, np.arange(nx)[None, :, None], 0)
    np.maximum.accumulate(columns, axis=1, out=columns)
    measured[..., slow] = np.take_along_axis(occ[..., slow], columns, axis=1)
    return measured


@dataclass(frozen=True, kw_only=True)
class Latching:
    """Dots that reach their leads slowly: their lines lag along the sweep
    (`latched_occupations`).

    Parameters
    ----------
    tunnel_rates_hz : float, mapping of str to float, or array_like of float
        Each dot's tunnel rate Γ to its lead in 1/s, finite and positive:
        one rate for every dot, {dot: rate} (dots not named follow their
        ground state at once), or one per dot in the device's order
        (``inf`` for a dot that follows at once). Typical: Γ · dwell from
        0.1 (a lag of about ten pixels) to well above 1 (no lag).

    Raises
    ------
    ValueError
        If a rate of a mapping or a single rate is not finite and positive
        (`rates_hz` checks an array of them against the device).
    TypeError
        If a rate is not a number.

    Examples
    --------
    D1 slow to its lead (Γ = 300 /s, a third of a 1 ms pixel: a lag of
    about three pixels), D2 fast:

    >>> from velmora_sim.measurement import Latching
    >>> slow = Latching(tunnel_rates_hz={"D1": 300.0})
    """

    tunnel_rates_hz: float | Mapping[str, float] | ArrayLike

    def __post_init__(self) -> None:
        rates = self.tunnel_rates_hz
        if isinstance(rates, Mapping):
            object.__setattr__(self, "tunnel_rates_hz", {
                dot: checks.positive("Latching", f"tunnel_rates_hz[{dot!r}]", value, "Hz",
                                     meaning="a dot's tunnel rate to its lead")
                for dot, value in rates.items()})
        elif np.ndim(rates) == 0:
            checks.positive("Latching", "tunnel_rates_hz", rates, "Hz",
                            meaning="a dot's tunnel rate to its lead")

    def rates_hz(self, device: Device) -> NDArray[np.float64]:
        """Each dot's tunnel rate on a device.

        Parameters
        ----------
        device : Device
            The device whose array's dots latch.

        Returns
        -------
        numpy.ndarray of float64, shape (n_dots,)
            Γ in 1/s in the device's dot order (``inf`` for a dot that
            follows at once).

        Raises
        ------
        ValueError
            If a mapping names a sensor, or an array does not give one
            positive rate per dot.
        """
        rates = self.tunnel_rates_hz
        if isinstance(rates, Mapping) or np.ndim(rates) == 0:
            return per_dot(device, rates,  # type: ignore[arg-type]
                           np.inf, "Latching", "tunnel_rates_hz",
                           "latching holds back the charges of the array's dots")
        return np.asarray(rates, dtype=np.float64)

    def occupations(self, occupations: NDArray[np.float64], device: Device, dwell_s: float,
                    seed: Seed) -> NDArray[np.float64]:
        """The occupations a sweep measures with these dots' slow leads.

        Parameters
        ----------
        occupations : numpy.ndarray of float, shape scan.shape + (n_dots,)
            Ground states of a scan in electrons, slow axis first (a 1-D
            scan is one row).
        device : Device
            The scan's device.
        dwell_s : float
            Time per pixel, s.
        seed : int or numpy.random.SeedSequence
            The measurement's seed; the tunnelling times are drawn from its
            latching stream.

        Returns
        -------
        numpy.ndarray of float64, shaped like `occupations`
            As `latched_occupations`.
        """
        occ = np.asarray(occupations, dtype=np.float64)
        rows = occ.reshape(-1, *occ.shape[-2:])
        measured = latched_occupations(rows, self.rates_hz(device), dwell_s,
                                       streams.stream("Latching", seed, streams.LATCHING))
        return measured.reshape(occ.shape)


@dataclass(frozen=True)
class DotJump:
    """A sudden jump of one dot's offset charge partway through a scan.

    A charge trap beside the dot changes state: every line of that dot
    moves at once from that point of the sweep on (until the trap changes
    back), the familiar sudden break of a diagram.

    Parameters
    ----------
    dot : str
        The dot of the array whose offset charge jumps.
    start : int
        The point of the sweep order (0 the first, the fast axis first) at
        which the jump begins, at least 0 (and below the scan's points,
        which `jump_offsets` checks).
    offset_e : float
        The change of the dot's offset charge, electrons; either sign.
        Typical: 0.05–0.3.
    stop : int, optional
        The point at which the trap changes back (not included), after
        `start`; None (default) to the end of the scan.

    Raises
    ------
    ValueError
        If `offset_e` is not finite, `start` is not a whole number of at
        least 0, or `stop` is not a whole number after `start`.
    TypeError
        If `dot` is not a string, or `start`, `stop` or `offset_e` is not a
        real number.

    Examples
    --------
    >>> from velmora_sim.measurement import DotJump
    >>> DotJump("D2", 4000, 0.2, stop=6500)
    DotJump(dot='D2', start=4000, offset_e=0.2, stop=6500)

    A jump moves the offset charges the ground state is solved with:
    ``vs.solve(scan, charge_noise=[DotJump("D2", 4000, 0.2)])``.
    """

    dot: str
    start: int
    offset_e: float
    _: KW_ONLY
    stop: int | None = None

    def __post_init__(self) -> None:
        if not isinstance(self.dot, str):
            raise TypeError(f"DotJump: dot = {checks.value_text(self.dot)}; it must be the name "
                            f"of a dot of the array (a string)")
        # A negative start would count from the end of the scan.
        start = checks.whole("DotJump", "start", self.start,
                             meaning="the point at which the jump begins")
        object.__setattr__(self, "start", start)
        if self.stop is not None:
            stop = checks.whole("DotJump", "stop", self.stop,
                                meaning="the point at which the trap changes back")
            if stop <= start:
                raise ValueError(f"DotJump: stop = {stop}; it must come after start = {start} "
                                 f"(the trap changes back at stop, not included), or be None "
                                 f"for a jump to the end of the scan")
            object.__setattr__(self, "stop", stop)
        checks.finite("DotJump", "offset_e", self.offset_e, "e",
                      requirement="the jump of the dot's offset charge must be finite")

    def offset_charges(self, scan: Scan, seed: Seed) -> NDArray[np.float64]:
        """The jump's offset charges over a scan, for `solve`'s
        `charge_noise`.

        Parameters
        ----------
        scan : Scan
            The scan; its points in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (unused: a jump is where it is).

        Returns
        -------
        numpy.ndarray of float64, shape (n_points, n_dots)
            The dot's offset charge in electrons from `start` to `stop`,
            zero elsewhere and on the other dots.

        Raises
        ------
        ValueError
            If the jump names a sensor or begins after the scan.
        """
        return jump_offsets(scan.device, scan.n_points, (self,))


def jump_offsets(device: Device, n_points: int, jumps: Sequence[DotJump]
                 ) -> NDArray[np.float64]:
    """The offset charges of dot jumps over a sweep.

    Parameters
    ----------
    device : Device
        The device whose dots jump.
    n_points : int
        Points of the sweep, in sweep order.
    jumps : sequence of DotJump
        The jumps; those on one dot add up where they overlap.

    Returns
    -------
    numpy.ndarray of float64, shape (n_points, n_dots)
        Each dot's offset charge in electrons at each point, for
        ``solve(scan, offset_charges=...)``.

    Raises
    ------
    ValueError
        If `n_points` is not a whole number of at least 1, there are more
        than 100 jumps, or a jump names a sensor or begins after the sweep.
    TypeError
        If a jump is not a DotJump.
    MemoryError
        If the offsets cannot fit in this machine's memory.
    DeviceError
        If a jump names a dot the device lacks.
    """
    n_points = checks.whole("jump_offsets", "n_points", n_points, minimum=1,
                            meaning="the number of points of the sweep")
    jumps = tuple(jumps)
    checks.count("jump_offsets", "len(jumps)", len(jumps), most=checks.MAX_JUMPS,
                 meaning="the number of jumps of one scan",
                 reason="each breaks every line of its dot")
    for jump in jumps:
        if not isinstance(jump, DotJump):
            raise TypeError(f"jump_offsets: a jump is {checks.kind(jump)}; each must be a "
                            f"DotJump")
        d = device.dot_index(jump.dot)
        if d >= device.n_dots:
            raise ValueError(f"DotJump: dot = {jump.dot!r}; it is a sensor, and a jump shifts "
                             f"the offset charge of one of the array's dots")
        if jump.start >= n_points:
            raise ValueError(f"DotJump on {jump.dot}: start = {jump.start}; it must be below "
                             f"the sweep's {n_points} points, or the jump begins after the "
                             f"scan ends")
    checks.fits_in_memory("jump_offsets", n_points * device.n_dots * 8,
                          f"the offsets of {n_points} points on {device.n_dots} dots",
                          "use fewer points")
    offsets = np.zeros((n_points, device.n_dots))
    for jump in jumps:
        offsets[jump.start:jump.stop, device.dot_index(jump.dot)] += jump.offset_e
    return offsets


def imperfect_virtual_gates(device: Device, error: NDArray[np.float64]) -> NDArray[np.float64]:
    """The virtual-gate matrix of a device, built from imperfectly known
    lever arms.

    Virtual gates are built from measured lever arms; an error in them
    makes a virtual plunger also move the other dots a little (tilted
    lines), and the sensor's imperfectly compensated cross-talk slides it
    along its Coulomb peak across the scan (the signal's background).

    Parameters
    ----------
    device : Device
        The device whose virtual gates are built.
    error : array_like of float, shape (n, n), n = dots + sensors
        error[j, k]: how far virtual plunger k also moves dot (or sensor) j,
        in mV of j's own plunger per mV; zero is the exact matrix. The
        sensors' rows are the sensor background. Typical: a few % between
        dots; 0.1–0.3 from a plunger onto an uncompensated sensor.

    Returns
    -------
    numpy.ndarray of float64, shape (n_gates, n)
        mV on each gate per mV of each virtual plunger.

    Raises
    ------
    ValueError
        If `error` is not a finite n × n matrix.
    """
    exact = device.virtual_gate_matrix
    n = exact.shape[1]
    error = np.asarray(error, dtype=np.float64)
    if error.shape != (n, n) or not np.all(np.isfinite(error)):
        raise ValueError(f"imperfect_virtual_gates: error has shape {error.shape}; it must be "
                         f"a finite {n} × {n} matrix over the dots and sensors")
    return np.asarray(exact @ (np.eye(n) + error))


@dataclass(frozen=True)
class ScanDraw:
    """What a training set's artefact is drawn for.

    Parameters
    ----------
    device : Device
        The device scanned.
    n_points : int
        Points of the scan, in sweep order.
    dwell_s : float
        Time per point, s.
    """

    device: Device
    n_points: int
    dwell_s: float


@dataclass(frozen=True, kw_only=True)
class ArtefactKind:
    """How one kind of artefact enters training sets: its registration.

    A measurement takes any artefact by its method alone: one with
    ``offset_charges(scan, seed)`` moves the dots' offset charges
    (``solve(..., charge_noise=...)``), one with ``occupations(occupations,
    device, dwell_s, seed)`` changes what the sweep sees
    (``measure(..., artefacts=...)``). The registration adds it to training
    sets: `ArtefactSampler` draws it with `draw`, and the sets keep its
    `parameters`.

    Parameters
    ----------
    name : str
        Its name among the registered kinds.
    kind : type
        The class of its values.
    stage : {"offsets", "swept"}
        Where it acts: on the dots' offset charges, or on what the sweep
        sees.
    draw : callable
        ``draw(rng, scan_draw)``: one scan's artefact of this kind, or None
        for none (`ScanDraw`).
    key : int
        Its stream of a sample's artefact settings: the draws of one kind
        never move another's.
    parameters : tuple of noise.SourceParameter, optional
        The numbers a training set keeps of it, one per sample (NaN where a
        sample has none).
    """

    name: str
    kind: type
    stage: str
    draw: Callable[[np.random.Generator, ScanDraw], Any]
    key: int
    parameters: tuple[Any, ...] = ()


_ARTEFACTS: dict[str, ArtefactKind] = {}
ARTEFACT_STAGES = ("offsets", "swept")


def register_artefact(artefact: ArtefactKind) -> ArtefactKind:
    """Make a kind of artefact part of every training set's draws.

    Parameters
    ----------
    artefact : ArtefactKind
        The registration.

    Returns
    -------
    ArtefactKind
        `artefact`, registered.

    Raises
    ------
    ValueError
        If its name or key is taken, or its stage is not one of the two.
    """
    if artefact.name in _ARTEFACTS or not artefact.name:
        raise ValueError(f"register_artefact: name = {artefact.name!r}; it is taken (or "
                         f"empty): the kinds are {', '.join(_ARTEFACTS) or 'none yet'}")
    if artefact.stage not in ARTEFACT_STAGES:
        raise ValueError(f"register_artefact: stage = {artefact.stage!r}; it must be one of "
                         f"{', '.join(ARTEFACT_STAGES)}")
    taken = {kind.key: kind.name for kind in _ARTEFACTS.values()}
    if artefact.key in taken:
        raise ValueError(f"register_artefact: key = {artefact.key!r}; {taken[artefact.key]} "
                         f"draws from it, and each kind draws from a key of its own")
    _ARTEFACTS[artefact.name] = artefact
    return artefact


def unregister_artefact(name: str) -> None:
    """Take a registered kind out again (one defined for a while, as a
    test's).

    Parameters
    ----------
    name : str
        The kind's name.

    Raises
    ------
    KeyError
        If no kind of that name is registered.
    """
    del _ARTEFACTS[name]


def artefact_kinds() -> tuple[ArtefactKind, ...]:
    """The registered kinds of artefact, in the order they were registered.

    Returns
    -------
    tuple of ArtefactKind
    """
    return tuple(_ARTEFACTS.values())

