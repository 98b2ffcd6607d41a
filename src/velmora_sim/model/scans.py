"""Gate scans: 1-D and 2-D sweeps around an operating point, along real
gates or along virtual gates.

A virtual gate moves one dot's (or sensor's) electrochemical potential and
leaves every other one in place: it is a column of the inverse of the
lever-arm matrix restricted to the plungers, scaled so that it moves its own
dot as much as that dot's plunger does (`Device.virtual_gate_matrix`). Its
voltage is therefore read in mV of that plunger. Sensors are part of the set, so a sweep of the array's
virtual gates keeps each sensor at its operating point.

The points of a scan run along the first axis fastest: that is the order in
which an instrument visits them (the sweep order the noise follows), and
the result reshapes to (len(second axis), len(first axis)), an image whose
rows follow the second axis.
"""

from __future__ import annotations

import math
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass, field, fields
from functools import cached_property

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import _checks as checks
from .device import Device, DeviceError, Voltages
from .._units import E_AF_MV


@dataclass(frozen=True, eq=False)
class Axis:
    """One axis of a scan: values along a direction in gate space.

    A step of 1 along the axis adds `direction` to the gate voltages, so a
    point at value x of the axis is ``x * direction`` away from the scan's
    operating point. `gate_axis` and `virtual_axis` build the axes users
    need; an Axis built by hand sweeps any direction.

    Parameters
    ----------
    label : str
        Name of the axis, as plots and datasets show it (a gate's name, or
        "v" and the plunger's name for a virtual plunger).
    unit : str
        Unit of `values` (mV for every axis the layer builds).
    values : array_like of float, shape (n,)
        The axis's values, finite, at least one.
    direction : array_like of float, shape (n_gates,)
        Gate voltages in mV added by one unit of the axis, one entry per gate
        of the device, finite.
    device : Device, optional
        The device whose gates `direction` runs over, when the axis was
        built from one: a scan of another device refuses it (default None:
        any device with as many gates).

    Raises
    ------
    ValueError
        If `values` is empty, not 1-D or longer than 1,000,000 points, an
        entry of `values` or `direction` is not finite, or `direction` is
        zero on every gate of an axis of more than one point.
    """

    label: str
    unit: str
    values: NDArray[np.float64]
    direction: NDArray[np.float64]
    device: Device | None = field(default=None, kw_only=True, repr=False)

    def __post_init__(self) -> None:
        given = np.asarray(self.values)
        if given.ndim == 1:
            _check_points(f"axis {self.label}", "len(values)", len(given))
        values = np.array(given, dtype=np.float64)
        if values.ndim != 1 or len(values) < 1:
            raise ValueError(f"axis {self.label}: the values must be a non-empty 1-D sequence")
        direction = np.array(self.direction, dtype=np.float64)
        for name, array in (("values", values), ("direction", direction)):
            bad = np.flatnonzero(~np.isfinite(array))
            if len(bad):
                raise ValueError(f"axis {self.label}: {name}[{bad[0]}] = {array[bad[0]]:g}; "
                                 f"every entry must be finite")
        if len(values) > 1 and not direction.any():
            # (One point at the operating point itself is a scan of one point.)
            raise ValueError(f"axis {self.label}: direction = 0 mV on every gate; an axis of "
                             f"{len(values)} points must move some gate, or every point is "
                             f"the same")
        values.flags.writeable = False
        direction.flags.writeable = False
        object.__setattr__(self, "values", values)
        object.__setattr__(self, "direction", direction)

    @property
    def title(self) -> str:
        """Axis label with its unit, e.g. "vP1 (mV)"."""
        return f"{self.label} ({self.unit})"


def _check_points(where: str, name: str, value: object) -> int:
    """The points of one axis, at most the layer's ceiling: refused before
    anything of that length is allocated."""
    return checks.count(where, name, value, minimum=1, most=checks.MAX_AXIS_POINTS,
                        meaning="the number of points",
                        reason="a sweep of an instrument has far fewer; a larger scan is "
                               "solved in row blocks, velmora_sim.training.batches")


def _values(where: str, start: float, stop: float, num: int) -> NDArray[np.float64]:
    ends = [checks.finite(where, name, value, "mV",
                          requirement="the ends of a sweep must be finite voltages")
            for name, value in (("start", start), ("stop", stop))]
    points = _check_points(where, "num", num)
    return np.linspace(ends[0], ends[1], points)


def gate_axis(device: Device, gate: str, start: float, stop: float, num: int) -> Axis:
    """A real gate swept on its own.

    Parameters
    ----------
    device : Device
        The device whose gate is swept.
    gate : str
        Name of the gate.
    start, stop : float
        Ends of the sweep in mV, relative to the scan's operating point.
    num : int
        Number of points, at least 1 (evenly spaced, both ends included).

    Returns
    -------
    Axis
        Labelled with the gate's name, in mV.

    Raises
    ------
    DeviceError
        If the device has no gate of that name.
    ValueError
        If an end is not finite or `num` is not a whole number from 1 to
        1,000,000.
    """
    direction = np.zeros(device.n_gates)
    direction[device.gate_index(gate)] = 1.0
    return Axis(label=gate, unit="mV", values=_values(f"gate_axis {gate}", start, stop, num),
                direction=direction, device=device)


def virtual_axis(device: Device, dot: str, start: float, stop: float, num: int) -> Axis:
    """The virtual plunger of a dot or sensor swept on its own.

    It moves that dot's electrochemical potential as its plunger does and
    leaves every other dot's and sensor's in place
    (`Device.virtual_gate_matrix`).

    Parameters
    ----------
    device : Device
        The device whose dot is swept.
    dot : str
        Name of the dot or sensor.
    start, stop : float
        Ends of the sweep in mV of the dot's plunger, relative to the scan's
        operating point.
    num : int
        Number of points, at least 1 (evenly spaced, both ends included).

    Returns
    -------
    Axis
        Labelled "v" + the plunger's name, in mV.

    Raises
    ------
    DeviceError
        If the device has no dot or sensor of that name, or its plungers'
        lever-arm matrix is singular.
    ValueError
        If an end is not finite or `num` is not a whole number from 1 to
        1,000,000.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> device = vs.Device.from_energies(["D1", "D2"], ["P1", "P2"], [[3.0, 0.5], [0.5, 3.0]],
    ...                                  [[0.1, 0.02], [0.02, 0.1]])
    >>> vs.virtual_axis(device, "D1", -20.0, 20.0, 81).title
    'vP1 (mV)'
    """
    k = device.dot_index(dot)
    plunger = device.plunger_gates()[k]
    return Axis(label=f"v{plunger}", unit="mV",
                values=_values(f"virtual_axis {dot}", start, stop, num),
                direction=device.virtual_gate_matrix[:, k], device=device)


@dataclass(frozen=True, eq=False, init=False)
class Scan:
    """A 1-D or 2-D sweep of a device around an operating point.

    The points run along the first axis fastest (the sweep order); the
    scan's arrays reshape to `shape`, (points of the second axis, points of
    the first).

    Parameters
    ----------
    device : Device
        The device swept.
    *axes : Axis
        One or two axes (`gate_axis`, `virtual_axis`), built for this device
        or one with the same names and capacitances.
    around : {gate: mV} or array_like of float, shape (n_gates,), optional
        The operating point, gate voltages in mV; gates not named are at
        0 mV (default None: every gate at 0 mV).

    Attributes
    ----------
    origin : numpy.ndarray, shape (n_gates,)
        The operating point in mV per gate (read-only).
    axes : tuple of Axis
        The axes, fast one first.

    Raises
    ------
    TypeError
        If an axis is not an Axis, or a voltage in `around` is not a number.
    ValueError
        If there are not one or two axes, an axis was built for another
        device or moves another number of gates, or two axes run along one
        direction of gate space.
    DeviceError
        If `around` names a gate the device lacks or holds a voltage that is
        not finite.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> device = vs.Device.from_energies(["D1", "D2"], ["P1", "P2"], [[3.0, 0.5], [0.5, 3.0]],
    ...                                  [[0.1, 0.02], [0.02, 0.1]])
    >>> scan = vs.Scan(device, vs.gate_axis(device, "P1", 0.0, 80.0, 5),
    ...                vs.gate_axis(device, "P2", 0.0, 80.0, 3), around={"P1": 10.0})
    >>> scan.shape
    (3, 5)
    >>> scan.voltages[:2]
    array([[10.,  0.],
           [30.,  0.]])
    """

    device: Device
    origin: NDArray[np.float64]
    axes: tuple[Axis, ...]

    def __init__(self, device: Device, *axes: Axis, around: Voltages | None = None) -> None:
        if len(axes) not in (1, 2):
            raise ValueError(f"a scan has one or two axes, not {len(axes)}")
        for axis in axes:
            if not isinstance(axis, Axis):
                raise TypeError(f"Scan: an axis is {checks.kind(axis)}; a scan's axes must be "
                                f"Axis objects (gate_axis, virtual_axis)")
            if axis.device is not None and not _same_device(axis.device, device):
                raise ValueError(
                    f"axis {axis.label} was built for the device {axis.device.name!r}, not "
                    f"for this scan's device {device.name!r}"
                    f"{' (another one of that name)' if axis.device.name == device.name else ''}: "
                    f"build each axis from the device it sweeps")
            if axis.direction.shape != (device.n_gates,):
                raise ValueError(f"axis {axis.label} moves {axis.direction.shape[0]} gates; the "
                                 f"device has {device.n_gates}")
        if len(axes) == 2 and np.linalg.matrix_rank(np.vstack([a.direction for a in axes])) < 2:
            raise ValueError(f"Scan: axes {axes[0].label} and {axes[1].label} run along one "
                             f"direction of gate space; the two axes of a scan need two "
                             f"independent directions (the second would only repeat the "
                             f"first)")
        origin = device.voltages(around)
        origin.flags.writeable = False
        object.__setattr__(self, "device", device)
        object.__setattr__(self, "origin", origin)
        object.__setattr__(self, "axes", tuple(axes))

    @property
    def shape(self) -> tuple[int, ...]:
        """Grid shape: (points of the second axis, points of the first)."""
        return tuple(len(axis.values) for axis in reversed(self.axes))

    @property
    def n_points(self) -> int:
        """Number of points of the scan."""
        # Python's own product of a tuple of ints: read many times a sample,
        # where NumPy's reduction cost more than its use.
        return math.prod(self.shape)

    @cached_property
    def voltages(self) -> NDArray[np.float64]:
        """Gate voltages of every point in mV, (n_points, n_gates) in sweep
        order: `project` of the identity, built once and read-only
        (column-major for a 2-D scan)."""
        with allocating(self, self.device.n_gates, "hold its gate voltages"):
            v = self.project(np.eye(self.device.n_gates))
        v.flags.writeable = False
        return v

    def project(self, matrix: NDArray[np.float64], *, start: int = 0,
                stop: int | None = None) -> NDArray[np.float64]:
        """A linear map of the gate voltages at a block of points.

        The matrix is applied to the operating point and to each axis's
        direction once, then spread over the grid; with the identity it is
        the point matrix itself, exactly.

        Parameters
        ----------
        matrix : numpy.ndarray, shape (rows, n_gates)
            What to apply to the gate voltages, per mV (e.g. ``Device.c_gd``,
            electrons per mV, or ``Device.lever_arms``, meV per mV).
        start, stop : int, optional
            The points start..stop-1 in sweep order (default: every point),
            e.g. a row block of a large scan where it is solved.

        Returns
        -------
        numpy.ndarray, shape (stop - start, rows)
            ``matrix @ v`` at each point, in the unit of `matrix` times mV.

        Raises
        ------
        ValueError
            If `start` and `stop` are not whole numbers with
            0 <= start < stop <= n_points.
        MemoryError
            If the block cannot fit in this machine's memory.
        """
        start = checks.whole("Scan.project", "start", start, meaning="the first point")
        stop = self.n_points if stop is None else checks.whole(
            "Scan.project", "stop", stop, minimum=start + 1,
            meaning=f"the point after the last (after start = {start})")
        if stop > self.n_points:
            raise ValueError(f"Scan.project: stop = {stop}; it must be at most the scan's "
                             f"{self.n_points} points")
        rows = int(np.shape(matrix)[0])
        # The block and the whole lines of the second axis it is cut from.
        checks.fits_in_memory("Scan.project", 2 * (stop - start) * rows * 8,
                              f"the map of {stop - start} points onto {rows} rows",
                              "project a block of the points at a time (start=, stop=)")
        first = self.axes[0]
        count = len(first.values)
        origin = matrix @ self.origin
        first_step = matrix @ first.direction
        if len(self.axes) == 1:
            lines = np.multiply.outer(first.values[start:stop], first_step) + origin
            return np.ascontiguousarray(lines)
        # Whole lines of the second axis that hold the requested rows, built
        # one output column at a time into a column-major result (NumPy is
        # slow over a short last axis; velmora reads any strides in place).
        second = self.axes[1]
        lo, hi = start // count, -(-stop // count)
        second_step = matrix @ second.direction
        out = np.empty((len(origin), hi - lo, count))
        for j in range(len(origin)):
            np.add((first.values * first_step[j] + origin[j])[None, :],
                   (second.values[lo:hi] * second_step[j])[:, None], out=out[j])
        columns = out.reshape(len(origin), -1)
        return columns[:, start - lo * count: stop - lo * count].T

    def coordinates(self, matrix: NDArray[np.float64]
                    ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """The scan in its own coordinates, and the map from them.

        Each point is given by each axis's value and then 1, one column per
        axis plus one whatever the number of gates; velmora solves the same
        induced charges from them as from the gate voltages, with fewer
        columns to build and read.

        Parameters
        ----------
        matrix : numpy.ndarray, shape (rows, n_gates)
            What to apply to the gate voltages, per mV.

        Returns
        -------
        points : numpy.ndarray, shape (n_points, len(axes) + 1)
            Each axis's value (mV) at every point in sweep order, then 1.
        coupling : numpy.ndarray, shape (rows, len(axes) + 1)
            `matrix` applied to each axis's direction, then to the
            operating point: ``coupling @ point == matrix @ v`` at every
            point.

        Raises
        ------
        MemoryError
            If the points cannot fit in this machine's memory.
        """
        count = len(self.axes[0].values)
        with allocating(self, len(self.axes) + 1, "hold its coordinates"):
            points = np.empty((len(self.axes) + 1, self.n_points))
        points[0].reshape(-1, count)[:] = self.axes[0].values
        if len(self.axes) == 2:
            points[1].reshape(-1, count)[:] = self.axes[1].values[:, None]
        points[-1] = 1.0
        return points.T, self.coupling(matrix)

    def coupling(self, matrix: NDArray[np.float64]) -> NDArray[np.float64]:
        """The map from the scan's own coordinates (`coordinates`) through
        `matrix`: ``coupling @ point == matrix @ v`` at every point.

        Parameters
        ----------
        matrix : numpy.ndarray, shape (rows, n_gates)
            What to apply to the gate voltages, per mV.

        Returns
        -------
        numpy.ndarray, shape (rows, len(axes) + 1)
            `matrix` applied to each axis's direction, then to the
            operating point.
        """
        return np.column_stack([matrix @ axis.direction for axis in self.axes]
                               + [matrix @ self.origin])

    def minimum(self, matrix: NDArray[np.float64]) -> NDArray[np.float64]:
        """The least value of a linear map of the gate voltages over the
        scan, without building its points.

        ``matrix @ v`` is affine along each axis, so its minimum is the sum
        of the minima along the axes; rounding is monotonic, so this is
        exactly the least of the values `project` gives.

        Parameters
        ----------
        matrix : numpy.ndarray, shape (rows, n_gates)
            What to apply to the gate voltages, per mV.

        Returns
        -------
        numpy.ndarray, shape (rows,)
            The least value of each row of ``matrix @ v``, in the unit of
            `matrix` times mV.
        """
        first = self.axes[0]
        lowest = np.min(np.multiply.outer(first.values, matrix @ first.direction)
                        + matrix @ self.origin, axis=0)
        if len(self.axes) == 2:
            second = self.axes[1]
            lowest = lowest + np.min(np.multiply.outer(second.values,
                                                       matrix @ second.direction), axis=0)
        return np.asarray(lowest, dtype=np.float64)

    def __getstate__(self) -> dict[str, object]:
        # A scan travels to other processes without what it derives (its
        # point matrix can be large): each cached value is rebuilt where it
        # is needed.
        return {f.name: getattr(self, f.name) for f in fields(self)}


def _same_device(a: Device, b: Device) -> bool:
    """The same device, or one with the same names and capacitances (as a
    copy sent to another process is)."""
    if a is b:
        return True
    return ((a.dots, a.sensors, a.gates, a.plungers)
            == (b.dots, b.sensors, b.gates, b.plungers)
            and all(np.array_equal(x, y) for x, y in ((a.gate_caps_af, b.gate_caps_af),
                                                      (a.mutual_caps_af, b.mutual_caps_af),
                                                      (a.other_caps_af, b.other_caps_af))))


@contextmanager
def allocating(scan: Scan, values_per_point: int, purpose: str) -> Iterator[None]:
    """Around the allocations of work on a whole scan.

    A scan whose arrays cannot fit in this machine's memory is refused
    before anything is allocated, and an allocation that fails says so in
    terms of the scan.

    Parameters
    ----------
    scan : Scan
        The scan worked on.
    values_per_point : int
        How many numbers of 8 bytes the work holds per point.
    purpose : str
        What the memory is for, as the message says it ("solve it").

    Raises
    ------
    MemoryError
        If the work needs more than this machine's physical memory, or an
        allocation inside fails.
    """
    need = scan.n_points * values_per_point * 8
    memory = checks.physical_memory_bytes()
    if need > memory:
        raise MemoryError(f"{_needs(scan, need, values_per_point, purpose)}, more than this "
                          f"machine's {checks.byte_text(memory)}: {_ROW_BLOCKS}")
    try:
        yield
    except MemoryError as error:
        raise MemoryError(f"{_needs(scan, need, values_per_point, purpose)}, and that much "
                          f"memory could not be had: {_ROW_BLOCKS}") from error


_ROW_BLOCKS = ("use fewer points, or solve it in row blocks "
               "(velmora_sim.training.batches.lazy_voltages and solve_blocks)")


def _needs(scan: Scan, need: int, values_per_point: int, purpose: str) -> str:
    """What a refused allocation of `allocating` needed, in terms of the
    scan (written only when it is refused: every solve passes through)."""
    size = " × ".join(str(len(axis.values)) for axis in scan.axes)
    labels = " × ".join(axis.label for axis in scan.axes)
    return (f"the scan of {size} points ({labels}) needs about {checks.byte_text(need)} to "
            f"{purpose} ({values_per_point} numbers of 8 bytes a point)")


def operating_point(device: Device, electrons: Mapping[str, float] | ArrayLike, *,
                    around: Voltages | None = None,
                    include_sensors: bool = True) -> dict[str, float]:
    """Gate voltages at the centre of a charge configuration.

    The plungers of the dots are set so that the gates induce exactly
    `electrons` on the array (on dots that grow with their electrons, what
    puts each dot as far into its plateaus: `DotGrowth.induced`), every
    other gate as in `around`. There each
    dot sits in the middle of its Coulomb plateau, as far from its
    transitions as it can be, and a scan around it keeps the induced
    charges positive for about half a cell in every direction.

    Parameters
    ----------
    device : Device
        The device.
    electrons : {dot: electrons} or array_like of float, shape (n_dots,)
        Electrons on each dot of the array, finite and at least 0 (dots not
        named: 0); a fractional number puts its dot between plateaus (2.5:
        on its transition).
    around : {gate: mV} or array_like of float, shape (n_gates,), optional
        The voltages in mV of the gates that are not the dots' plungers
        (default None: 0 mV); the sensors' plungers keep theirs.
    include_sensors : bool, optional
        As in `diagrams.solve`. Sensors that take part in the ground state
        follow the charge their gates induce (they exchange electrons with
        their leads), so the gates act on the array directly, through
        C_gd / e (default); sensors left out hold no charge and pass the
        gates' field on (`Device.c_gd`).

    Returns
    -------
    dict of str to float
        {gate: mV} for every gate of the device.

    Raises
    ------
    DeviceError
        If `electrons` names a sensor or a name the device lacks, has the
        wrong shape, or holds a negative or non-finite number, or `around`
        is not a valid set of gate voltages.
    TypeError
        If a number of electrons or a voltage given by name is not a number.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> device = vs.Device.from_energies(["D1", "D2"], ["P1", "P2"], [[3.0, 0.5], [0.5, 3.0]],
    ...                                  [[0.1, 0.02], [0.02, 0.1]])
    >>> centre = vs.operating_point(device, {"D1": 1, "D2": 1})
    >>> sorted(centre)
    ['P1', 'P2']
    """
    target = np.zeros(device.n_dots)
    if isinstance(electrons, Mapping):
        for dot, n in electrons.items():
            index = device.dot_index(dot)
            if index >= device.n_dots:
                raise DeviceError(f"{dot!r} is a sensor; the configuration is the array's")
            target[index] = checks.real("operating_point", f"electrons of {dot}", n)
    else:
        target = np.array(electrons, dtype=np.float64)
        if target.shape != (device.n_dots,):
            raise DeviceError(f"electrons has shape {target.shape}; it needs one entry per "
                              f"dot ({device.n_dots})")
    for dot, n in zip(device.dots, target):
        if not n >= 0 or not np.isfinite(n):
            raise DeviceError(f"operating_point: electrons of {dot} = {n:g}; a configuration "
                              f"holds a finite number of electrons, at least 0, on every dot")
    if device.growth is not None:
        # The middle of a growing dot's plateau, in the full dots' induced
        # charge its coupling gives (model.dot_growth).
        target = device.growth.induced(target)
    volts = device.voltages(around)
    plungers = [device.gate_index(g) for g in device.plunger_gates()[: device.n_dots]]
    c_gd = (device.gate_caps_af[: device.n_dots] / E_AF_MV if include_sensors and device.n_sensors
            else device.c_gd)
    others = np.ones(device.n_gates, dtype=bool)
    others[plungers] = False
    volts[plungers] = np.linalg.solve(c_gd[:, plungers], target - c_gd[:, others] @ volts[others])
    return {gate: float(v) for gate, v in zip(device.gates, volts)}
