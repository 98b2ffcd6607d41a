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

from collections.abc import Mapping
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .device import Device, DeviceError, Voltages


@dataclass(frozen=True, eq=False)
class Axis:
    """One axis of a scan: `values` in `unit` along `label`; a step of 1 along
    it adds `direction` (mV per unit, one entry per gate) to the gates."""

    label: str
    unit: str
    values: NDArray[np.float64]
    direction: NDArray[np.float64]

    def __post_init__(self) -> None:
        values = np.array(self.values, dtype=np.float64)
        if values.ndim != 1 or len(values) < 1:
            raise ValueError(f"axis {self.label}: the values must be a non-empty 1-D sequence")
        values.flags.writeable = False
        direction = np.array(self.direction, dtype=np.float64)
        direction.flags.writeable = False
        object.__setattr__(self, "values", values)
        object.__setattr__(self, "direction", direction)

    @property
    def title(self) -> str:
        """Axis label with its unit, e.g. "vP1 (mV)"."""
        return f"{self.label} ({self.unit})"


def _values(start: float, stop: float, num: int) -> NDArray[np.float64]:
    if num < 1:
        raise ValueError(f"a scan axis needs at least one point, not {num}")
    return np.linspace(float(start), float(stop), int(num))


def gate_axis(device: Device, gate: str, start: float, stop: float, num: int) -> Axis:
    """Gate `gate` swept from start to stop mV (relative to the operating
    point) in num points."""
    direction = np.zeros(device.n_gates)
    direction[device.gate_index(gate)] = 1.0
    return Axis(gate, "mV", _values(start, stop, num), direction)


def virtual_gate_matrix(device: Device) -> NDArray[np.float64]:
    """Gate voltages (rows: gates) of one mV on each virtual plunger
    (columns: dots, then sensors). Virtual plunger k moves the potential of
    dot k by its plunger's lever arm per mV and every other dot's and
    sensor's potential by exactly nothing."""
    plungers = [device.gate_index(g) for g in device.plunger_gates()]
    arms = device.lever_arms
    square = arms[:, plungers]
    if abs(np.linalg.det(square)) < 1e-12 * np.abs(square).max() ** square.shape[0]:
        raise DeviceError("the lever-arm matrix of the plungers is singular: no virtual gates")
    matrix = np.zeros((device.n_gates, len(plungers)))
    matrix[plungers, :] = np.linalg.solve(square, np.diag(np.diag(square)))
    return matrix


def virtual_axis(device: Device, dot: str, start: float, stop: float, num: int) -> Axis:
    """The virtual plunger of a dot or sensor swept from start to stop mV,
    labelled "v" + its plunger's name."""
    k = device.dot_index(dot)
    plunger = device.plunger_gates()[k]
    return Axis(f"v{plunger}", "mV", _values(start, stop, num),
                virtual_gate_matrix(device)[:, k])


@dataclass(frozen=True, eq=False)
class Scan:
    """A 1-D or 2-D sweep of a device around an operating point (mV per
    gate); the first axis runs fastest."""

    device: Device
    origin: NDArray[np.float64]
    axes: tuple[Axis, ...]
    _voltages: NDArray[np.float64] | None = field(default=None, init=False, repr=False)

    def __post_init__(self) -> None:
        if len(self.axes) not in (1, 2):
            raise ValueError(f"a scan has one or two axes, not {len(self.axes)}")
        for axis in self.axes:
            if axis.direction.shape != (self.device.n_gates,):
                raise ValueError(f"axis {axis.label} moves {axis.direction.shape[0]} gates; the "
                                 f"device has {self.device.n_gates}")
        origin = self.device.voltages(self.origin)
        origin.flags.writeable = False
        object.__setattr__(self, "origin", origin)

    @property
    def shape(self) -> tuple[int, ...]:
        """Grid shape: (points of the second axis, points of the first)."""
        return tuple(len(axis.values) for axis in reversed(self.axes))

    @property
    def n_points(self) -> int:
        return int(np.prod(self.shape))

    @property
    def voltages(self) -> NDArray[np.float64]:
        """Point matrix (n_points, n_gates) in mV, in sweep order; built once."""
        if self._voltages is None:
            first = self.axes[0]
            v = np.multiply.outer(first.values, first.direction) + self.origin
            if len(self.axes) == 2:
                second = self.axes[1]
                v = (v[None, :, :] + np.multiply.outer(second.values, second.direction)[:, None, :])
            v = np.ascontiguousarray(v.reshape(-1, self.device.n_gates))
            v.flags.writeable = False
            object.__setattr__(self, "_voltages", v)
        assert self._voltages is not None
        return self._voltages


def scan(device: Device, *axes: Axis, around: Voltages | None = None) -> Scan:
    """A scan along one or two axes around the operating point `around`
    ({gate: mV} or a vector over the gates; unnamed gates at 0 mV)."""
    return Scan(device, device.voltages(around), tuple(axes))



def operating_point(device: Device, electrons: Mapping[str, float] | ArrayLike,
                    around: Voltages | None = None) -> dict[str, float]:
    """Gate voltages (mV) at the centre of a charge configuration: the
    plungers of the dots set so that the gates induce exactly `electrons`
    ({dot: n} or one entry per dot) on the array, every other gate as in
    `around`. There each dot sits in the middle of its Coulomb plateau, as
    far from its transitions as it can be, and a scan around it keeps the
    induced charges positive for about half a cell in every direction."""
    target = np.zeros(device.n_dots)
    if isinstance(electrons, Mapping):
        for dot, n in electrons.items():
            index = device.dot_index(dot)
            if index >= device.n_dots:
                raise DeviceError(f"{dot!r} is a sensor; the configuration is the array's")
            target[index] = float(n)
    else:
        target = np.array(electrons, dtype=np.float64)
        if target.shape != (device.n_dots,):
            raise DeviceError(f"electrons has shape {target.shape}; it needs one entry per "
                              f"dot ({device.n_dots})")
    volts = device.voltages(around)
    plungers = [device.gate_index(g) for g in device.plunger_gates()[: device.n_dots]]
    c_gd = device.c_gd
    others = np.ones(device.n_gates, dtype=bool)
    others[plungers] = False
    volts[plungers] = np.linalg.solve(c_gd[:, plungers], target - c_gd[:, others] @ volts[others])
    return {gate: float(v) for gate, v in zip(device.gate_names, volts)}
