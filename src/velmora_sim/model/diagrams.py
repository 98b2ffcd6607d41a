"""Charge diagrams: the ground state of every point of a scan, solved by
velmora, with a report of where velmora's rules and the constant-interaction
model part.

velmora raises a negative induced occupation to zero before it scores any
configuration. A dot at zero electrons then stops pulling on its neighbours
as the gates push it further down, so their transitions no longer follow
the model. With a fixed total charge, velmora keeps a configuration that
holds fewer electrons than asked when it has the lowest energy of those
scored. Both are reported (and warned about) with the number of points and
the dots concerned, so that an operating point can be moved out of them.

Sensors take part in the ground state by default: their electrons are
counted and act on the array through the mutual capacitances (with a fixed
total, the array's total is fixed and the sensors stay open). With tunnel
couplings or a temperature in the device, the diagram also holds the
thermal expectations of every occupation (`_thermal`), taken around the
same continuous occupation as the ground state, velmora's rules included.
"""

from __future__ import annotations

import inspect
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import _checks as checks
from .._checks import Seed

from . import _rules as rules
from .._arrays import columns_dot, side_by_side
from .scans import Scan, allocating
from .._optional import xarray
from ._scan_coordinates import scan_dims, scan_variables
from ._sensor_charge import closed_array_with_sensors, sensor_background
from ._solver import closed_ground_states, open_ground_states
from .device import Device
from .dot_growth import ConfigurationEnergies, Problem, check_growth, group_device
from .dot_growth import ground_states as grown_ground_states
from ._thermal import thermal_occupations
from .._units import E_AF_MV


class InducedChargeWarning(UserWarning):
    """A scan drives the induced occupation of a dot below zero."""


class ChargeShortfallWarning(UserWarning):
    """A fixed-charge scan holds fewer electrons than asked at some points."""


class ChargeExcessWarning(UserWarning):
    """A fixed-charge scan holds more electrons than asked, or no whole
    number of electrons on some dot, at some points."""


def transition_tolerance(c_dd_inv: NDArray[np.float64]) -> float:
    """The tolerance that makes velmora decide every dot near a transition by
    energy rather than by rounding.

    A dot's transition sits at a half-integer of its induced charge only
    while its neighbours sit at whole electrons; a neighbour off by up to
    half an electron moves it by up to half the ratio of the mutual to the
    dot's own charging energy. The tolerance covers that shift plus a margin;
    0.5 covers every fractional occupation, so nothing wider is needed.

    Parameters
    ----------
    c_dd_inv : numpy.ndarray, shape (n_dots, n_dots)
        The array's charging energies in meV (`Device.c_dd_inv`).

    Returns
    -------
    float
        The tolerance for `solve`, in electrons, at most 0.5.
    """
    inv = np.asarray(c_dd_inv)
    off_diagonal = np.abs(inv).sum(axis=1) - np.abs(np.diag(inv))
    shift = 0.5 * np.max(off_diagonal / np.diag(inv))
    return float(min(0.5, shift + 0.1))


@dataclass(frozen=True, eq=False, kw_only=True)
class ChargeDiagram:
    """Occupations of a scan, shaped ``(*scan.shape, n_dots)``, and the report
    of where velmora's rules and the constant-interaction model part.

    `solve` builds it, by keyword; `induced` is the occupation velmora starts from
    before its clamp (the gates' induced charge, and for a fixed total the
    charge-corrected one).

    Parameters
    ----------
    scan : Scan
        The scan solved.
    occupations : numpy.ndarray, shape scan.shape + (n_dots,)
        The ground state's whole numbers of electrons on the array's dots.
    n_charge : float or None
        The array's total charge (electrons) when it was closed, else None.
    tolerance : float
        velmora's tolerance around one half it was solved with (electrons).
    below_zero : dict of str to int
        Per dot, the points where its induced occupation is negative.
    below_zero_points : int
        The points where any dot's induced occupation is negative.
    short_points : int
        The fixed-charge points holding fewer than `n_charge` electrons.
    offset_charges : numpy.ndarray, shape (n_points, n_dots), optional
        The offset charges in electrons, in sweep order, it was solved with
        (its charge noise's and the fixed ones, added up), or None.
    excess_points : int, optional
        The fixed-charge points whose whole-number configuration holds more
        than `n_charge` electrons (velmora rounds a point without an
        ambiguous dot and does not check its total there).
    unresolved_points : int, optional
        The fixed-charge points where velmora refused every configuration
        and kept the continuous occupation (not whole numbers).
    sensor_occupations : numpy.ndarray, shape scan.shape + (n_sensors,), optional
        The sensors' electrons when they took part in the ground state, else
        None.
    mean_occupations : numpy.ndarray, shape scan.shape + (n_dots,), optional
        Thermal expectations of the occupations with the device's tunnel
        couplings and temperature (default: `occupations`, as for a device
        with neither).
    mean_sensor_occupations : numpy.ndarray, shape scan.shape + (n_sensors,), optional
        The same for the sensors (default: `sensor_occupations`).
    """

    scan: Scan
    occupations: NDArray[np.float64]
    n_charge: float | None
    tolerance: float
    below_zero: dict[str, int]
    below_zero_points: int
    short_points: int
    offset_charges: NDArray[np.float64] | None = None
    excess_points: int = 0
    unresolved_points: int = 0
    sensor_occupations: NDArray[np.float64] | None = None
    mean_occupations: NDArray[np.float64] = None  # type: ignore[assignment]
    mean_sensor_occupations: NDArray[np.float64] | None = None

    def __post_init__(self) -> None:
        if self.mean_occupations is None:
            object.__setattr__(self, "mean_occupations", self.occupations)
        if self.mean_sensor_occupations is None:
            object.__setattr__(self, "mean_sensor_occupations", self.sensor_occupations)

    @property
    def induced(self) -> NDArray[np.float64]:
        """What velmora clamps, shaped like the occupations (computed on
        each access)."""
        open_sensors = self.sensor_occupations is not None and self.n_charge is None
        return induced_occupation(self.scan, self.n_charge,
                                  offset_charges=self.offset_charges, open_sensors=open_sensors).reshape(self.occupations.shape)

    @property
    def electrons(self) -> NDArray[np.float64]:
        """Total number of electrons on the array at every point, shaped like
        the scan."""
        return np.asarray(self.occupations.sum(axis=-1), dtype=np.float64)

    def occupation(self, dot: str) -> NDArray[np.float64]:
        """One dot's ground-state occupation.

        Parameters
        ----------
        dot : str
            Name of a dot, or of a sensor that took part in the ground state.

        Returns
        -------
        numpy.ndarray, shape scan.shape
            Its electrons at every point.

        Raises
        ------
        DeviceError
            If the device has no dot or sensor of that name.
        ValueError
            If the sensor took no part in the ground state.
        """
        return _pick(self.occupations, self.sensor_occupations, self.scan, dot)

    def mean_occupation(self, dot: str) -> NDArray[np.float64]:
        """One dot's thermal expectation of its occupation.

        Parameters
        ----------
        dot : str
            Name of a dot, or of a sensor that took part in the ground state.

        Returns
        -------
        numpy.ndarray, shape scan.shape
            Its mean electrons at every point.

        Raises
        ------
        DeviceError
            If the device has no dot or sensor of that name.
        ValueError
            If the sensor took no part in the ground state.
        """
        return _pick(self.mean_occupations, self.mean_sensor_occupations, self.scan, dot)

    def to_xarray(self) -> Any:
        """The diagram as an xarray Dataset (needs xarray).

        Returns
        -------
        xarray.Dataset
            ``occupation`` (electrons) over the scan's axes, slow axis
            first, and ``dot``; each axis's values (mV) as its coordinate;
            ``origin`` (mV per gate) and ``direction`` (mV per mV, one row per
            axis) to turn pixels into gate voltages; the report in ``attrs``.
        """
        xr = xarray()
        scan = self.scan
        dims = scan_dims(scan)
        coords, variables = scan_variables(scan)
        coords["dot"] = ("dot", list(scan.device.dots))
        variables["occupation"] = ((*dims, "dot"), np.asarray(self.occupations),
                                   {"units": "electrons", "long_name": "ground-state occupation"})
        attrs: dict[str, Any] = {"device": scan.device.name, "tolerance": self.tolerance,
                                 "below_zero_points": self.below_zero_points,
                                 "short_points": self.short_points}
        if self.n_charge is not None:
            attrs["n_charge"] = self.n_charge
        return xr.Dataset(variables, coords=coords, attrs=attrs)


def _pick(array: NDArray[np.float64], sensors: NDArray[np.float64] | None, scan: Scan,
          name: str) -> NDArray[np.float64]:
    device = scan.device
    k = device.dot_index(name)
    if k < device.n_dots:
        return array[..., k]
    if sensors is None:
        raise ValueError(f"sensor {name} took no part in the ground state "
                         f"(solve(..., include_sensors=False)); it has no occupation")
    return sensors[..., k - device.n_dots]


def _induced_map(scan: Scan, n_charge: float | None, open_sensors: bool = False
                 ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(matrix, offset): what velmora clamps is matrix @ v + offset (its
    rules are in the rules module). With open sensors in the ground state
    velmora is given the plain C_gd / e of the dots."""
    device = scan.device
    if open_sensors:
        return device.gate_caps_af[: device.n_dots] / E_AF_MV, np.zeros(device.n_dots)
    return rules.induced_map(device.c_gd, device.cdd, n_charge)


def induced_occupation(scan: Scan, n_charge: float | None, *,
                       offset_charges: NDArray[np.float64] | None = None,
                       open_sensors: bool = False) -> NDArray[np.float64]:
    """The occupation velmora clamps at every point of a scan.

    Parameters
    ----------
    scan : Scan
        The scan.
    n_charge : float or None
        The array's total charge (electrons) when it is closed, else None.
    offset_charges : numpy.ndarray, shape (n_points, n_dots), optional
        Offset charges in electrons, in sweep order (default None: none).
    open_sensors : bool, optional
        Whether the sensors took part in an open ground state, where velmora
        is given the plain C_gd / e of the dots (default False).

    Returns
    -------
    numpy.ndarray, shape (n_points, n_dots)
        The induced occupation in electrons, in sweep order.
    """
    matrix, offset = _induced_map(scan, n_charge, open_sensors)
    induced = scan.project(matrix) + offset
    if offset_charges is not None:
        # The offsets are gates of unit coupling to their own dot: the same
        # map applies to them (for a fixed total, the share of their sum is
        # taken back).
        induced += offset_charges
        if n_charge is not None:
            share = rules.charge_share(scan.device.cdd)
            induced -= np.outer(offset_charges.sum(axis=1), share)
    return induced


class ChargeNoise(Protocol):
    """Anything that moves the offset charges of the array's dots over a
    scan: charge noise on the dots, a charge trap that jumps, a moving
    background charge.

    `solve` asks each one for its offset charges with the measurement's
    seed and adds them up; the ground state is then exact for the shifted
    offsets. `velmora_sim.DotChargeNoise` and `velmora_sim.measurement.DotJump`
    are two.
    """

    def offset_charges(self, scan: Scan, seed: Seed) -> NDArray[np.float64] | None:
        """The offset charges in electrons at every point of `scan`.

        Parameters
        ----------
        scan : Scan
            The scan to be solved; its points in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed: the same seed gives the same offsets.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points, n_dots), or None
            One row per point in sweep order and one column per dot of the
            array, in electrons; None for none.
        """


# A protocol is never instantiated: it takes no arguments.
ChargeNoise.__signature__ = inspect.Signature()  # type: ignore[attr-defined]


def _checked_offsets(scan: Scan, offsets: ArrayLike, name: str) -> NDArray[np.float64]:
    offsets = np.array(offsets, dtype=np.float64)
    shape = (scan.n_points, scan.device.n_dots)
    if offsets.shape != shape:
        raise ValueError(f"solve: {name} has shape {offsets.shape}; it needs one row "
                         f"per point of the scan in sweep order and one column per dot "
                         f"{shape}")
    if not np.isfinite(offsets).all():
        raise ValueError(f"solve: {name} holds a non-finite value; every offset charge "
                         f"must be a finite number of electrons")
    return offsets


def _sources(charge_noise: object) -> tuple[ChargeNoise, ...]:
    """The charge noise as a tuple of sources, each checked for its method."""
    if charge_noise is None:
        return ()
    sources = (tuple(charge_noise) if isinstance(charge_noise, (list, tuple))
               else (charge_noise,))
    # Each source is a whole array of offsets over the scan, added in turn.
    checks.count("solve", "len(charge_noise)", len(sources), most=checks.MAX_JUMPS,
                 meaning="the number of sources of charge noise",
                 reason="each is an array of offsets over the whole scan")
    for source in sources:
        if not callable(getattr(source, "offset_charges", None)):
            raise TypeError(f"solve: charge_noise holds {checks.kind(source)}; each entry must "
                            f"move the dots' offset charges through an offset_charges(scan, "
                            f"seed) method, e.g. vs.DotChargeNoise(amplitude_mev=0.002)")
    return sources


def _total_offsets(scan: Scan, offset_charges: ArrayLike | None,
                   sources: tuple[ChargeNoise, ...], seed: Seed) -> NDArray[np.float64] | None:
    """The offset charges the ground state is solved with: the fixed ones,
    then every source's in turn, added up (None without any)."""
    total = None if offset_charges is None else _checked_offsets(scan, offset_charges,
                                                                 "offset_charges")
    for k, source in enumerate(sources):
        part = source.offset_charges(scan, seed)
        if part is None:
            continue
        name = f"charge_noise[{k}] ({checks.kind(source)})" if len(sources) > 1 else \
            f"charge_noise ({checks.kind(source)})"
        part = _checked_offsets(scan, part, f"the offset charges of {name}")
        total = part if total is None else total + part
    if total is not None:
        total.flags.writeable = False
    return total


@dataclass(frozen=True)
class _Report:
    """Where velmora's rules and the constant-interaction model part."""

    below_zero: dict[str, int]
    below_zero_points: int
    short_points: int = 0
    excess_points: int = 0
    unresolved_points: int = 0


def solve(scan: Scan, *, n_charge: float | None = None, tolerance: float = 0.5,
          warn: bool = True, charge_noise: ChargeNoise | Sequence[ChargeNoise] | None = None,
          seed: Seed = 0, offset_charges: ArrayLike | None = None,
          include_sensors: bool = True) -> ChargeDiagram:
    """Ground states of every point of a scan, with the report of where
    velmora's rules and the constant-interaction model part.

    With tunnel couplings or a temperature in the device, the diagram's
    `mean_occupations` (and `mean_sensor_occupations`) are the thermal
    expectations around these ground states.

    Parameters
    ----------
    scan : Scan
        The points to solve.
    n_charge : float, optional
        The array's total charge, a whole number of electrons, at least 0
        (3.0 is taken, 2.5 refused); default None: open dots.
    tolerance : float, optional
        velmora's tolerance around one half, in electrons (finite, at least 0;
        default 0.5: every dot with a fractional occupation is decided by
        energy; ``transition_tolerance(device.c_dd_inv)`` is cheaper for long
        arrays).
    warn : bool, optional
        Whether an InducedChargeWarning, ChargeShortfallWarning or
        ChargeExcessWarning says how many points left the model's domain
        (default True).
    charge_noise : ChargeNoise or sequence of ChargeNoise, optional
        What moves the dots' offset charges during the scan, drawn from
        `seed`: charge noise on the dots (`DotChargeNoise`), dot jumps
        (`velmora_sim.measurement.DotJump`), anything with an
        ``offset_charges(scan, seed)`` method (default None: none).
    seed : int or numpy.random.SeedSequence, optional
        The measurement's seed, from which `charge_noise` draws (default
        0): the same seed gives the same offsets, and `sensor_signal` with
        the same seed reads the same measurement.
    offset_charges : array_like of float, shape (n_points, n_dots), optional
        Fixed offset charges on every dot at every point in electrons, in
        sweep order, added to those of `charge_noise` (default None: none).
    include_sensors : bool, optional
        The sensors take part in the ground state (default): their electrons
        are counted and act on the array through the mutual capacitances;
        with `n_charge` the array's total is fixed and the sensors stay
        open. False leaves them out: they hold no charge of their own and
        the gates act on the array through them.

    Returns
    -------
    ChargeDiagram
        The occupations, shaped ``(*scan.shape, n_dots)``, and the report;
        its `offset_charges` are the total the scan was solved with.

    Raises
    ------
    TypeError
        If `scan` is not a Scan, `charge_noise` holds something without an
        ``offset_charges`` method, `seed` is not a seed, or a number is not
        a number.
    ValueError
        If `tolerance` or `n_charge` is out of its range, or an offset
        charge array has the wrong shape or a value that is not finite.
    ConfigurationLimitError
        If, with a temperature or tunnel couplings, a point holds more
        configurations within the thermal cutoff of its ground state than
        the expectations take (a ValueError; its `point` names the first
        such point in sweep order).
    MemoryError
        If the scan's arrays cannot fit in this machine's memory.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> device = vs.Device.from_energies(["D1", "D2"], ["P1", "P2"], [[3.0, 0.5], [0.5, 3.0]],
    ...                                  [[0.1, 0.02], [0.02, 0.1]])
    >>> scan = vs.Scan(device, vs.gate_axis(device, "P1", 0.0, 80.0, 81),
    ...                vs.gate_axis(device, "P2", 0.0, 80.0, 81))
    >>> diagram = vs.solve(scan)
    >>> diagram.occupations.shape
    (81, 81, 2)
    >>> int(diagram.electrons.max())
    6

    With charge noise on the dots, the lines wiggle from row to row (the
    noise drives D1 below zero at a point of the scan's first row, at 0 mV,
    which is left unwarned here):

    >>> noisy = vs.solve(scan, charge_noise=vs.DotChargeNoise(amplitude_mev=0.003), seed=1,
    ...                  warn=False)
    >>> noisy.offset_charges.shape
    (6561, 2)
    """
    if not isinstance(scan, Scan):
        raise TypeError(f"solve: scan is {checks.kind(scan)}; it must be a Scan "
                        f"(velmora_sim.Scan or sensor_scan)")
    tolerance = checks.positive("solve", "tolerance", tolerance, zero=True,
                                meaning="velmora's tolerance around one half")
    if n_charge is not None:
        n_charge = float(checks.whole("solve", "n_charge", n_charge,
                                      meaning="the number of electrons in the array"))
    if scan.device.growth is not None:
        check_growth(scan.device, n_charge)
    sources = _sources(charge_noise)
    seed = checks.seed("solve", seed)
    offsets = _total_offsets(scan, offset_charges, sources, seed)
    return _solve(scan, n_charge, tolerance, offsets, include_sensors, warn, stacklevel=4)


def _solve(scan: Scan, n_charge: float | None, tolerance: float,
           offsets: NDArray[np.float64] | None, include_sensors: bool, warn: bool,
           stacklevel: int) -> ChargeDiagram:
    """`solve` of checked arguments; its warnings are raised `stacklevel`
    frames up from the one that warns (`_warn_report`)."""
    device = scan.device
    n = device.n_dots
    with_sensors = bool(include_sensors) and device.n_sensors > 0
    open_sensors = with_sensors and n_charge is None
    # The coordinates (and offsets), the occupations and, below zero, the
    # induced charges.
    rows = n + (device.n_sensors if with_sensors else 0)
    per_point = len(scan.axes) + 1 + 2 * rows + (0 if offsets is None else n)
    with allocating(scan, per_point, "solve it"):
        occupations, sensor_occupations = _ground_states(scan, n_charge, tolerance, offsets,
                                                         with_sensors)
        means, sensor_means = _thermal(scan, occupations, sensor_occupations, n_charge,
                                       offsets)
        report = _report(scan, occupations, n_charge, offsets, open_sensors)
    if warn:
        _warn_report(report, scan.n_points, n_charge, tolerance, stacklevel)

    shape = (*scan.shape, device.n_dots)
    sensor_shape = (*scan.shape, device.n_sensors)
    return ChargeDiagram(
        scan=scan, occupations=occupations.reshape(shape), n_charge=n_charge,
        tolerance=tolerance, below_zero=report.below_zero,
        below_zero_points=report.below_zero_points, short_points=report.short_points,
        offset_charges=offsets, excess_points=report.excess_points,
        unresolved_points=report.unresolved_points,
        sensor_occupations=(None if sensor_occupations is None
                            else sensor_occupations.reshape(sensor_shape)),
        mean_occupations=means.reshape(shape),
        mean_sensor_occupations=(None if sensor_means is None
                                 else sensor_means.reshape(sensor_shape)))


def _ground_states(scan: Scan, n_charge: float | None, tolerance: float,
                   offsets: NDArray[np.float64] | None, with_sensors: bool
                   ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
    """velmora's ground states of the array's dots (and of the sensors when
    they take part), in sweep order."""
    device = scan.device
    n = device.n_dots
    if with_sensors and n_charge is not None:
        return closed_array_with_sensors(scan, n_charge, tolerance, offsets)
    open_sensors = with_sensors and n_charge is None
    # The sensors' counts have no floor (sensor_charge): velmora solves
    # them raised by a background of whole electrons, found once a solve.
    background = sensor_background(scan) if open_sensors else None
    problem = _problem(scan, offsets, background)
    v_g = _points(scan, offsets)
    if device.growth is not None:
        # n_charge is None here (refused with a growth in solve).
        model = ConfigurationEnergies(device, problem, n + (device.n_sensors if open_sensors else 0),
                                      constant=len(scan.axes))
        occupations = grown_ground_states(model, v_g, tolerance)
    else:
        given = problem(device)
        if n_charge is None:
            occupations = open_ground_states(v_g, given.coupling, given.energies, tolerance)
        else:
            occupations = closed_ground_states(v_g, n_charge, given.coupling, device.cdd,
                                               device.c_dd_inv, tolerance)
    del v_g
    if background is None:
        return occupations, None
    # The dots' columns as a view of velmora's answer: a copy of them cost
    # as much as a tenth of a small diagram's solve (a fresh array a call).
    return occupations[:, :n], occupations[:, n:] - background


def _problem(scan: Scan, offsets: NDArray[np.float64] | None,
             background: NDArray[np.float64] | None) -> Callable[[Device], Problem]:
    """What velmora is given for each set of the device's matrices, over
    the points of `_points`: the same induced charges from the scan's own
    coordinates, a narrower point matrix than the gate voltages. With open
    sensors, `background` is their `sensor_background` (None: no open
    sensors)."""
    n = scan.device.n_dots

    def problem(model: Device) -> Problem:
        if background is not None:
            c_gd = scan.coupling(model.gate_caps_af / E_AF_MV)
            c_gd[n:, -1] += background
            energies = model.charging_energies_mev
        else:
            c_gd, energies = scan.coupling(model.c_gd), model.c_dd_inv
        if offsets is not None:
            # Each dot's offset is one more gate, coupled to that dot alone.
            c_gd = np.hstack([c_gd, np.eye(c_gd.shape[0], n)])
        return Problem(c_gd, np.asarray(energies))
    return problem


def _points(scan: Scan, offsets: NDArray[np.float64] | None) -> NDArray[np.float64]:
    """The scan's own coordinates, then the offsets: the points velmora solves."""
    v_g, _ = scan.coordinates(np.zeros((0, scan.device.n_gates)))
    return v_g if offsets is None else side_by_side(v_g, offsets)


def _report(scan: Scan, occupations: NDArray[np.float64], n_charge: float | None,
            offsets: NDArray[np.float64] | None, open_sensors: bool) -> _Report:
    """The points below zero, short of the total, above it and unresolved."""
    device = scan.device
    matrix, offset = _induced_map(scan, n_charge, open_sensors)
    below_zero: dict[str, int] = {}
    below_zero_points = 0
    # The least induced occupation of each dot follows from the axes alone;
    # only a scan that goes below zero needs every point.
    if device.n_dots and (offsets is not None or (scan.minimum(matrix) + offset).min() < 0):
        negative = induced_occupation(scan, n_charge, offset_charges=offsets,
                                      open_sensors=open_sensors) < 0
        per_dot = negative.sum(axis=0)
        below_zero = {name: int(count) for name, count in zip(device.dots, per_dot) if count}
        below_zero_points = int(negative.any(axis=1).sum())
    if n_charge is None:
        return _Report(below_zero, below_zero_points)
    totals = columns_dot(occupations, np.ones(device.n_dots))
    kept = rules.kept_continuous(occupations)
    return _Report(below_zero, below_zero_points,
                   short_points=int(np.count_nonzero(rules.falls_short(totals, n_charge))),
                   excess_points=int(np.count_nonzero(~rules.accepts(totals, n_charge)
                                                      & ~kept)),
                   unresolved_points=int(np.count_nonzero(kept)))


def _warn_report(report: _Report, n_points: int, n_charge: float | None, tolerance: float,
                 stacklevel: int) -> None:
    """The report's warnings, each with the number of points it concerns."""
    if report.below_zero:
        dots = ", ".join(f"{name} ({count})" for name, count in report.below_zero.items())
        warnings.warn(
            f"{report.below_zero_points} of {n_points} points drive the induced occupation "
            f"below zero on {dots}; velmora raises it to zero there, so the neighbouring "
            f"dots' transitions differ from the constant-interaction model: move the "
            f"operating point so that these dots keep a positive induced charge",
            InducedChargeWarning, stacklevel=stacklevel)
    if report.short_points:
        warnings.warn(
            f"{report.short_points} of {n_points} points hold fewer than {n_charge:g} "
            f"electrons: velmora keeps a configuration that falls short of the total "
            f"when it has the lowest energy of those it scores",
            ChargeShortfallWarning, stacklevel=stacklevel)
    if report.excess_points:
        warnings.warn(
            f"{report.excess_points} of {n_points} points hold more than {n_charge:g} "
            f"electrons: where no dot is within tolerance ({tolerance:g}) of a half-integer, "
            f"velmora rounds every dot and does not check the total; tolerance=0.5 decides "
            f"every fractional occupation by energy among the configurations that hold at "
            f"most n_charge", ChargeExcessWarning, stacklevel=stacklevel)
    if report.unresolved_points:
        warnings.warn(
            f"{report.unresolved_points} of {n_points} points keep a non-integer "
            f"occupation: every configuration velmora scored there holds more than "
            f"{n_charge:g} electrons (raising negative induced charges to zero added to the "
            f"total), so it returns the continuous occupation; move the operating point so "
            f"that every dot keeps a positive induced charge", ChargeExcessWarning,
            stacklevel=stacklevel)


def _thermal(scan: Scan, occupations: NDArray[np.float64],
             sensors: NDArray[np.float64] | None, n_charge: float | None,
             offsets: NDArray[np.float64] | None
             ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
    """Thermal expectations of the array's and the sensors' occupations with
    the device's tunnel couplings and temperature; the ground states as
    they are without either.

    The energies are measured from velmora's continuous occupation, as the
    ground state's are: where velmora raises a dot's negative induced charge
    to zero (or caps a closed array's at n_charge), the expectations are
    taken around the raised occupation too, so that they and the ground
    state come from one model."""
    device = scan.device
    tunnel = np.asarray(device.tunnel_couplings_mev)
    if device.temperature_k == 0.0 and not tunnel.any():
        return occupations, sensors
    if device.growth is not None:
        return _grown_thermal(scan, occupations, sensors, offsets)
    ground, continuous, energies, couplings, closed, array = _thermal_inputs(
        scan, device, occupations, sensors, n_charge, offsets)
    means = thermal_occupations(ground, continuous, energies, couplings,
                                device.temperature_k, closed, floor=array)
    n = device.n_dots
    return means[:, :n], (None if sensors is None else means[:, n:])


def _thermal_inputs(scan: Scan, device: Device, occupations: NDArray[np.float64],
                    sensors: NDArray[np.float64] | None, n_charge: float | None,
                    offsets: NDArray[np.float64] | None) -> tuple[Any, ...]:
    """The ground state, velmora's continuous occupation, the charging
    energies, the couplings and which of them form the closed array and
    have a floor, for `thermal_occupations`, with `device`'s matrices."""
    n = device.n_dots
    tunnel = np.asarray(device.tunnel_couplings_mev)
    if sensors is None:
        ground, energies = occupations, device.c_dd_inv
        induced = scan.project(device.c_gd)
    else:
        ground, energies = side_by_side(occupations, sensors), device.charging_energies_mev
        induced = scan.project(device.gate_caps_af / E_AF_MV)
    if offsets is not None:
        induced[:, :n] += offsets
    # What velmora clamps: the array's induced charges as it was given them
    # (with a closed array beside open sensors, the sensors' electrons act
    # as gates on it), and the rule's own change of them.
    if sensors is not None and n_charge is not None:
        acting = scan.project(device.c_gd)
        if offsets is not None:
            acting += offsets
        energies_all = np.asarray(energies)
        per_sensor = -np.linalg.solve(energies_all[:n, :n], energies_all[:n, n:])
        acting += sensors @ per_sensor.T
    else:
        acting = induced[:, :n]
    # (continuous_occupation gives a new array: the change is taken in it.)
    if n_charge is None:
        raised = rules.continuous_occupation(acting, None)
        raised -= acting
    else:
        share = rules.charge_share(device.cdd)
        corrected = acting + np.outer(n_charge - acting.sum(axis=1), share)
        raised = rules.continuous_occupation(acting, n_charge, share)
        raised -= corrected
    continuous = induced
    continuous[:, :n] += raised
    m = ground.shape[1]
    couplings = np.zeros((m, m))
    couplings[:n, :n] = tunnel
    array = np.arange(m) < n
    return (ground, continuous, np.asarray(energies), couplings,
            array if n_charge is not None else None, array)


def _grown_thermal(scan: Scan, occupations: NDArray[np.float64],
                   sensors: NDArray[np.float64] | None, offsets: NDArray[np.float64] | None
                   ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
    """Thermal expectations of dots that grow (open array).

    Each point is taken with the matrices of its ground state's group, and
    the linear term of every dot's cheaper one-electron step (added or
    removed) set to that step's own-energy cost (`dot_growth`): the
    compiled search scores every configuration with one matrix, so the
    configurations across the nearest line, which have other matrices, are
    scored by their own energies to first order and the expectations cross
    one half where the ground state steps. Moves of two electrons or more
    keep the group's curvature."""
    device = scan.device
    n = device.n_dots
    open_sensors = sensors is not None
    background = None if sensors is None else sensor_background(scan)
    model = ConfigurationEnergies(device, _problem(scan, offsets, background),
                                  n + (device.n_sensors if open_sensors else 0),
                                  constant=len(scan.axes))
    points = _points(scan, offsets)
    solved = (occupations if sensors is None or background is None
              else np.hstack([occupations, sensors + background]))
    keys = model._keys(solved)
    means = np.empty((scan.n_points, model.n_solved))
    for key in np.unique(keys):
        rows = np.flatnonzero(keys == key)
        variant = group_device(device, int(key))
        ground, continuous, energies, couplings, _, array = _thermal_inputs(
            scan, variant, occupations, sensors, None, offsets)
        ground, continuous = ground[rows], continuous[rows]
        slope = (ground - continuous) @ energies.T
        at = solved[rows]
        base = model.energies(at, points[rows])
        for d in range(n):
            step = np.eye(model.n_solved)[d]
            up = 0.5 * (model.energies(at + step, points[rows]) - base)
            down = np.full(len(rows), np.inf)
            allowed = at[:, d] >= 1
            down[allowed] = 0.5 * (model.energies(at[allowed] - step, points[rows[allowed]])
                                   - base[allowed])
            sign = np.where(up <= down, 1.0, -1.0)
            slope[:, d] = sign * (np.minimum(up, down) - 0.5 * energies[d, d])
        matched = ground - np.linalg.solve(energies, slope.T).T
        means[rows] = thermal_occupations(ground, matched, energies, couplings,
                                          device.temperature_k, None, floor=array)
    return means[:, :n], (None if sensors is None else means[:, n:])
