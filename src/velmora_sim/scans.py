"""Gate scans: 1-D and 2-D sweeps around an operating point, along real
gates or along virtual gates.

A virtual gate moves one dot's (or sensor's) electrochemical potential and
leaves every other one in place: it is a column of the inverse of the
lever-arm matrix restricted to the plungers, scaled so that it moves its own
dot as much as that dot's plunger does. Its voltage is therefore read in mV
of that plunger. Sensors are part of the set, so a sweep of the array's
virtual gates keeps each sensor at its operating point.

The points of a scan run along the first axis fastest: that is the order in
which an instrument visits them (the sweep order the noise follows), and
the result reshapes to (len(second axis), len(first axis)), an image whose
rows follow the second axis.
"""

from __future__ import annotations

import weakref
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import checks
from .device import Device, DeviceError, Voltages
from .units import E_AF_MV


@dataclass(frozen=True, eq=False)
class Axis:
    """One axis of a scan: `values` in `unit` along `label`; a step of 1 along
    it adds `direction` (mV per unit, one entry per gate) to the gates."""

    label: str
    unit: str
    values: NDArray[np.float64]
    direction: NDArray[np.float64]
    # The device whose gates `direction` runs over, when the axis was built
    # from one (gate_axis, virtual_axis): a scan of another device refuses it.
    device: Device | None = field(default=None, kw_only=True, repr=False)

    def __post_init__(self) -> None:
        values = np.array(self.values, dtype=np.float64)
        if values.ndim != 1 or len(values) < 1:
            raise ValueError(f"axis {self.label}: the values must be a non-empty 1-D sequence")
        direction = np.array(self.direction, dtype=np.float64)
        for name, array in (("values", values), ("direction", direction)):
            bad = np.flatnonzero(~np.isfinite(array))
            if len(bad):
                raise ValueError(f"axis {self.label}: {name}[{bad[0]}] = {array[bad[0]]:g}; "
                                 f"every entry must be finite")
        values.flags.writeable = False
        direction.flags.writeable = False
        object.__setattr__(self, "values", values)
        object.__setattr__(self, "direction", direction)

    @property
    def title(self) -> str:
        """Axis label with its unit, e.g. "vP1 (mV)"."""
        return f"{self.label} ({self.unit})"


def _values(where: str, start: float, stop: float, num: int) -> NDArray[np.float64]:
    ends = [checks.finite(where, name, value, "mV",
                          requirement="the ends of a sweep must be finite voltages")
            for name, value in (("start", start), ("stop", stop))]
    points = checks.whole(where, "num", num, minimum=1, meaning="the number of points")
    return np.linspace(ends[0], ends[1], points)


def gate_axis(device: Device, gate: str, start: float, stop: float, num: int) -> Axis:
    """Gate `gate` swept from start to stop mV (relative to the operating
    point) in num points."""
    direction = np.zeros(device.n_gates)
    direction[device.gate_index(gate)] = 1.0
    return Axis(gate, "mV", _values(f"gate_axis {gate}", start, stop, num), direction,
                device=device)


_virtual_gates: weakref.WeakKeyDictionary[Device, NDArray[np.float64]] = \
    weakref.WeakKeyDictionary()


def virtual_gate_matrix(device: Device) -> NDArray[np.float64]:
    """Gate voltages (rows: gates) of one mV on each virtual plunger
    (columns: dots, then sensors). Virtual plunger k moves the potential of
    dot k by its plunger's lever arm per mV and every other dot's and
    sensor's potential by exactly nothing. Computed once per device."""
    cached = _virtual_gates.get(device)
    if cached is None:
        cached = _virtual_gates[device] = _virtual_gate_matrix(device)
    return cached


def _virtual_gate_matrix(device: Device) -> NDArray[np.float64]:
    plungers = [device.gate_index(g) for g in device.plunger_gates()]
    arms = device.lever_arms
    square = arms[:, plungers]
    if abs(np.linalg.det(square)) < 1e-12 * np.abs(square).max() ** square.shape[0]:
        raise DeviceError("the lever-arm matrix of the plungers is singular: no virtual gates")
    matrix = np.zeros((device.n_gates, len(plungers)))
    matrix[plungers, :] = np.linalg.solve(square, np.diag(np.diag(square)))
    matrix.flags.writeable = False
    return matrix


def virtual_axis(device: Device, dot: str, start: float, stop: float, num: int) -> Axis:
    """The virtual plunger of a dot or sensor swept from start to stop mV,
    labelled "v" + its plunger's name."""
    k = device.dot_index(dot)
    plunger = device.plunger_gates()[k]
    return Axis(f"v{plunger}", "mV", _values(f"virtual_axis {dot}", start, stop, num),
                virtual_gate_matrix(device)[:, k], device=device)


@dataclass(frozen=True, eq=False, init=False)
class Scan:
    """A 1-D or 2-D sweep of a device along `axes` around the operating
    point `around` ({gate: mV} or a vector over the gates; gates not named
    at 0 mV), held as `origin` (mV per gate); the first axis runs fastest."""

    device: Device
    origin: NDArray[np.float64]
    axes: tuple[Axis, ...]
    _voltages: NDArray[np.float64] | None = field(default=None, repr=False)

    def __init__(self, device: Device, *axes: Axis, around: Voltages | None = None) -> None:
        if len(axes) not in (1, 2):
            raise ValueError(f"a scan has one or two axes, not {len(axes)}")
        for axis in axes:
            if not isinstance(axis, Axis):
                raise TypeError(f"scan: an axis is {checks.kind(axis)}; a scan's axes must be "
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
        origin = device.voltages(around)
        origin.flags.writeable = False
        object.__setattr__(self, "device", device)
        object.__setattr__(self, "origin", origin)
        object.__setattr__(self, "axes", tuple(axes))
        object.__setattr__(self, "_voltages", None)

    @property
    def shape(self) -> tuple[int, ...]:
        """Grid shape: (points of the second axis, points of the first)."""
        return tuple(len(axis.values) for axis in reversed(self.axes))

    @property
    def n_points(self) -> int:
        return int(np.prod(self.shape))

    @property
    def voltages(self) -> NDArray[np.float64]:
        """Point matrix (n_points, n_gates) in mV, in sweep order; built once
        (column-major for a 2-D scan)."""
        if self._voltages is None:
            with allocating(self, self.device.n_gates, "hold its gate voltages"):
                v = self.points(0, self.n_points)
            v.flags.writeable = False
            object.__setattr__(self, "_voltages", v)
        assert self._voltages is not None
        return self._voltages

    def points(self, start: int, stop: int) -> NDArray[np.float64]:
        """Rows start..stop-1 of the point matrix, built on their own (a
        block of a large scan, where it is solved)."""
        return self.project(np.eye(self.device.n_gates), start, stop)

    def project(self, matrix: NDArray[np.float64], start: int = 0,
                stop: int | None = None) -> NDArray[np.float64]:
        """matrix @ v for the points start..stop-1 (all by default), as
        (points, rows of matrix): the matrix applied to the operating point
        and to each axis's direction once, then spread over the grid. With
        the identity it is the point matrix itself, exactly."""
        stop = self.n_points if stop is None else stop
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
        """(points, coupling) with coupling @ point = matrix @ v at every
        point: the scan in its own coordinates (each axis's value, then 1),
        one column per axis plus one, whatever the number of gates. velmora
        solves the same induced charges from them, with fewer columns to
        build and read."""
        count = len(self.axes[0].values)
        points = np.empty((len(self.axes) + 1, self.n_points))
        points[0].reshape(-1, count)[:] = self.axes[0].values
        if len(self.axes) == 2:
            points[1].reshape(-1, count)[:] = self.axes[1].values[:, None]
        points[-1] = 1.0
        coupling = np.column_stack([matrix @ axis.direction for axis in self.axes]
                                   + [matrix @ self.origin])
        return points.T, coupling

    def minimum(self, matrix: NDArray[np.float64]) -> NDArray[np.float64]:
        """The least value of each row of matrix @ v over the scan's points,
        without building them: matrix @ v is affine along each axis, so its
        minimum is the sum of the minima along the axes (rounding is
        monotonic, so this is exactly the least of the values project
        gives)."""
        first = self.axes[0]
        lowest = np.min(np.multiply.outer(first.values, matrix @ first.direction)
                        + matrix @ self.origin, axis=0)
        if len(self.axes) == 2:
            second = self.axes[1]
            lowest = lowest + np.min(np.multiply.outer(second.values,
                                                       matrix @ second.direction), axis=0)
        return np.asarray(lowest, dtype=np.float64)

    def __getstate__(self) -> dict[str, object]:
        # A scan travels to other processes without its point matrix, which
        # can be large and is rebuilt where it is needed.
        state = dict(self.__dict__)
        state["_voltages"] = None
        return state


def _same_device(a: Device, b: Device) -> bool:
    """The same device, or one with the same names and capacitances (as a
    copy sent to another process is)."""
    if a is b:
        return True
    return ((a.dots, a.sensors, a.gates, a.plungers)
            == (b.dots, b.sensors, b.gates, b.plungers)
            and all(np.array_equal(x, y) for x, y in ((a.gate_caps, b.gate_caps),
                                                      (a.mutual_caps, b.mutual_caps),
                                                      (a.other_caps, b.other_caps))))


@contextmanager
def allocating(scan: Scan, values_per_point: int, purpose: str) -> Iterator[None]:
    """Around the allocations of work on a whole scan: a scan whose arrays
    cannot fit in this machine's memory is refused before anything is
    allocated, and an allocation that fails says so in terms of the scan."""
    need = scan.n_points * values_per_point * 8
    size = " × ".join(str(len(axis.values)) for axis in scan.axes)
    labels = " × ".join(axis.label for axis in scan.axes)
    what = (f"the scan of {size} points ({labels}) needs about {_bytes(need)} to {purpose} "
            f"({values_per_point} numbers of 8 bytes a point)")
    advice = ("use fewer points, or solve it in row blocks "
              "(velmora_sim.batches.lazy_voltages and solve_blocks)")
    memory = checks.physical_memory_bytes()
    if need > memory:
        raise MemoryError(f"{what}, more than this machine's {_bytes(memory)}: {advice}")
    try:
        yield
    except MemoryError as error:
        raise MemoryError(f"{what}, and that much memory could not be had: {advice}") from error


def _bytes(count: int) -> str:
    for unit, size in (("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20)):
        if count >= size:
            return f"{count / size:.3g} {unit}"
    return f"{count} bytes"


def operating_point(device: Device, electrons: Mapping[str, float] | ArrayLike,
                    around: Voltages | None = None, *,
                    include_sensors: bool = True) -> dict[str, float]:
    """Gate voltages (mV) at the centre of a charge configuration: the
    plungers of the dots set so that the gates induce exactly `electrons`
    ({dot: n} or one entry per dot) on the array, every other gate as in
    `around`. There each dot sits in the middle of its Coulomb plateau, as
    far from its transitions as it can be, and a scan around it keeps the
    induced charges positive for about half a cell in every direction.
    Electron numbers must be finite and at least 0; a fractional one puts
    its dot between plateaus (2.5: on its transition).

    Parameters
    ----------
    include_sensors : bool, optional
        As in `diagrams.solve`. Sensors that take part in the ground state
        follow the charge their gates induce (they exchange electrons with
        their leads), so the gates act on the array directly, through
        C_gd / e (default); sensors left out hold no charge and pass the
        gates' field on (`Device.c_gd`).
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
    volts = device.voltages(around)
    plungers = [device.gate_index(g) for g in device.plunger_gates()[: device.n_dots]]
    c_gd = (device.gate_caps[: device.n_dots] / E_AF_MV if include_sensors and device.n_sensors
            else device.c_gd)
    others = np.ones(device.n_gates, dtype=bool)
    others[plungers] = False
    volts[plungers] = np.linalg.solve(c_gd[:, plungers], target - c_gd[:, others] @ volts[others])
    return {gate: float(v) for gate, v in zip(device.gates, volts)}
