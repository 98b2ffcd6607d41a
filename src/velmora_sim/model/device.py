"""Constant-interaction model of a quantum-dot device: dots, charge sensors
and gates by name, their capacitances, and the arrays velmora takes.

A device is held as capacitances in aF, the numbers of an electrostatic
model: every gate to every dot and sensor, the mutual capacitances between
dots and sensors, and each one's capacitance to its leads and the ground
plane. A device described by what is measured (charging energies and lever
arms) is converted into capacitances once, in `Device.from_energies`; every
other quantity is derived from the capacitances.

Sensors are dots too. By default they take part in the ground state with
the array (`diagrams.solve`), so every electron on a sensor acts on the
array through their mutual capacitances. Left out, a sensor keeps no charge
of its own while the array's electrons move: the array's energies are then
the array block of the inverse of the whole Maxwell matrix, and the gates
act on the array also through the sensors (`c_gd`, `c_dd_inv`, `cdd`).

Beyond the electrostatics a device carries the tunnel couplings between
pairs of its array's dots (meV) and its electron temperature (K), which
`diagrams.solve` turns into thermal expectations of the occupations.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import KW_ONLY, dataclass, field
from functools import cached_property
from typing import Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import _checks as checks
from .dot_growth import DotGrowth
from .._units import (E_AF_MV, K_B_MEV_PER_K, capacitances_from_energies,
                      energies_from_capacitances)

Matrix = NDArray[np.float64]
PairValues = Mapping[tuple[str, str], float]
Voltages = Union[Mapping[str, float], ArrayLike]


class DeviceError(ValueError):
    """A device description that no capacitance network can have; the
    message says which entry is wrong and why, every problem found at once
    (one a line, and each in `problems`).

    Parameters
    ----------
    *problems : str
        What is wrong, one message each.

    Attributes
    ----------
    problems : tuple of str
        Every problem found, in the order of the description's fields.
    """

    def __init__(self, *problems: str) -> None:
        super().__init__(*problems)
        self.problems = problems

    def __str__(self) -> str:
        if len(self.problems) <= 1:
            return "".join(self.problems)
        return (f"{len(self.problems)} problems with the device, each to fix:\n"
                + "\n".join(f"- {problem}" for problem in self.problems))


class _Problems:
    """The problems of a description, gathered so that one DeviceError names
    them all: a made-up device is fixed in one round trip, not one per
    entry."""

    def __init__(self) -> None:
        self.found: list[str] = []

    def add(self, problem: str) -> None:
        self.found.append(problem)

    def __bool__(self) -> bool:
        return bool(self.found)

    def raise_any(self) -> None:
        if self.found:
            raise DeviceError(*self.found)


def _names(problems: _Problems, kind: str, names: Iterable[str]) -> tuple[str, ...]:
    result = tuple(names)
    for name in result:
        if not isinstance(name, str) or not name:
            problems.add(f"{kind} names must be non-empty strings, not {name!r}")
    return result


def _check_size(problems: _Problems, n_dots: int, n_sensors: int) -> None:
    """Refuses more dots and sensors than the layer's ceiling at once: a
    description that large is not checked entry by entry."""
    if n_dots + n_sensors > checks.MAX_DOTS:
        problems.add(f"Device: len(dots) + len(sensors) = {n_dots} + {n_sensors}; a device "
                     f"holds at most {checks.MAX_DOTS} dots and sensors together (velmora's "
                     f"search of a "
                     f"point grows with every dot near a transition: a 10 x 10 grid is "
                     f"already at the edge of what it proves)")
        problems.raise_any()


def _matrix(problems: _Problems, what: str, values: ArrayLike, shape: tuple[int, ...],
            meaning: str, labels: Sequence[Sequence[str]], unit: str) -> Matrix | None:
    """The entries as float64, or None (and the problem noted) where they
    are not a finite real array of that shape."""
    try:
        given = np.asarray(values)
        if np.iscomplexobj(given):
            bad = np.argwhere(np.imag(given) != 0)
            if len(bad):
                where = ", ".join(labels[axis][i] for axis, i in enumerate(bad[0])
                                  if given.shape == shape)
                place = f" at ({where})" if where else ""
                problems.add(f"{what} holds {given[tuple(bad[0])]} {unit}{place}; every "
                             f"entry must be a real number")
                return None
            given = given.real
        array = np.array(given, dtype=np.float64)
    except (TypeError, ValueError):
        problems.add(f"{what} = {checks.value_text(values)}; it must be an array of numbers "
                     f"({unit or 'eV/V'})")
        return None
    if array.shape != shape:
        problems.add(f"{what} has shape {array.shape}; it needs {meaning}")
        return None
    bad = np.argwhere(~np.isfinite(array))
    if len(bad):
        where = ", ".join(labels[axis][i] for axis, i in enumerate(bad[0]))
        problems.add(f"{what} holds {array[tuple(bad[0])]} {unit} at ({where}); "
                     f"every entry must be finite")
        return None
    return array


def _symmetric(problems: _Problems, what: str, array: Matrix, names: Sequence[str],
               unit: str) -> bool:
    i, j = (int(k) for k in np.unravel_index(np.argmax(np.abs(array - array.T)), array.shape))
    if abs(array[i, j] - array[j, i]) > 1e-9 * max(1.0, np.abs(array).max()):
        problems.add(f"{what} is not symmetric: {names[i]}–{names[j]} is "
                     f"{array[i, j]:g} {unit}, {names[j]}–{names[i]} is "
                     f"{array[j, i]:g} {unit}")
        return False
    return True


def _pairs(matrix: Matrix, where: NDArray[np.bool_]) -> list[tuple[int, int]]:
    """The pairs (a < b) of a matrix between pairs where either entry is
    marked, each once."""
    return sorted({(int(min(a, b)), int(max(a, b))) for a, b in zip(*np.nonzero(where))})


def _pairs_to_matrix(problems: _Problems, what: str, pairs: PairValues,
                     names: Sequence[str]) -> Matrix:
    """A matrix from values by pairs of names; the pairs that name no dot
    or sensor of the device, or one twice, are left out and noted."""
    index = {name: i for i, name in enumerate(names)}
    matrix = np.zeros((len(names), len(names)))
    for pair, value in pairs.items():
        unknown = [name for name in pair if name not in index]
        for name in unknown:
            problems.add(f"{what}: {name!r} is not a dot or sensor of the device "
                         f"({', '.join(names)})")
        if unknown:
            continue
        a, b = index[pair[0]], index[pair[1]]
        if a == b:
            problems.add(f"{what}: {pair[0]!r} is paired with itself")
            continue
        matrix[a, b] = matrix[b, a] = value
    return matrix


@dataclass(frozen=True, eq=False)
class Device:
    """Dots, sensors and gates with their capacitances in aF.

    Rows of the matrices run over the dots first and the sensors after
    them; columns of `gate_caps_af` over the gates. Every array is checked,
    made read-only and kept; the derived ones (`c_gd`, `lever_arms`, ...)
    are computed once, on first use. `from_capacitances` takes the mutual
    capacitances by pairs of names and `from_energies` takes what is
    measured.

    Parameters
    ----------
    dots : sequence of str
        Names of the array's dots, at least one.
    gates : sequence of str
        Names of the gates, at least one; dots, sensors and gates have
        distinct names.
    gate_caps_af : array_like of float, shape (n_dots + n_sensors, n_gates)
        Capacitance of every gate to every dot and sensor in aF, at least 0.
    mutual_caps_af : array_like of float, shape (n_dots + n_sensors, n_dots + n_sensors)
        Mutual capacitances between dots and sensors in aF: symmetric, zero
        diagonal, at least 0.
    other_caps_af : array_like of float, shape (n_dots + n_sensors,)
        Each dot's and sensor's capacitance to its leads and the ground
        plane in aF, at least 0.
    sensors : sequence of str, optional
        Names of the charge sensors, which are dots too (default: none).
    plungers : sequence of str, optional
        For each dot and sensor in that order, the gate that tunes it (its
        virtual gate is built on it); empty (default) means the gate with
        the largest lever arm on it.
    name : str, optional
        Name of the device, as messages and datasets show it.
    tunnel_couplings_mev : array_like of float, shape (n_dots, n_dots), optional
        Tunnel coupling t of each pair of the array's dots in meV
        (symmetric, zero diagonal, at least 0; default None: none): the
        matrix element between two configurations that differ by one
        electron moved between them, which opens a gap of 2t at their
        interdot line.
    temperature_k : float, optional
        Electron temperature of the device in K (finite, at least 0; default
        0: the ground state alone), which sets the thermal weights of the
        configurations near each point's ground state.
    growth : DotGrowth, optional
        How the array's dots' capacitances grow with their electrons
        (`velmora_sim.model.dot_growth`; default None: constant
        capacitances). The capacitances given are those of dots at the
        growth's saturation; `solve` then takes every configuration with
        its own matrices.

    Attributes
    ----------
    maxwell_af : numpy.ndarray, shape (n_dots + n_sensors, n_dots + n_sensors)
        The Maxwell capacitance matrix in aF.
    charging_energies_mev : numpy.ndarray, shape (n_dots + n_sensors, n_dots + n_sensors)
        e² C⁻¹ in meV over dots and sensors: charging energies on the
        diagonal, mutual charging energies off it.

    Raises
    ------
    DeviceError
        If a name is empty or used twice, an array has the wrong shape or
        holds a value no capacitance network has (not finite, negative, an
        asymmetric matrix, a group of dots with no capacitance to anything),
        or a plunger is not a gate of the device.
    """

    dots: tuple[str, ...]
    gates: tuple[str, ...]
    gate_caps_af: Matrix
    mutual_caps_af: Matrix
    other_caps_af: Matrix
    _: KW_ONLY
    sensors: tuple[str, ...] = ()
    plungers: tuple[str, ...] = ()
    name: str = "device"
    tunnel_couplings_mev: Matrix | None = None
    temperature_k: float = 0.0
    growth: DotGrowth | None = None

    maxwell_af: Matrix = field(init=False, repr=False)
    charging_energies_mev: Matrix = field(init=False, repr=False)

    def __post_init__(self) -> None:
        set_ = object.__setattr__
        problems = _Problems()
        dots = _names(problems, "dot", self.dots)
        sensors = _names(problems, "sensor", self.sensors)
        gates = _names(problems, "gate", self.gates)
        _check_size(problems, len(dots), len(sensors))
        if not dots:
            problems.add("a device needs at least one dot")
        if not gates:
            problems.add("a device needs at least one gate")
        problems.raise_any()  # every array is sized by these
        seen: set[str] = set()
        for name in dots + sensors + gates:
            if name in seen:
                problems.add(f"the name {name!r} is used twice; dots, sensors and gates "
                             f"need distinct names")
            seen.add(name)
        set_(self, "dots", dots)
        set_(self, "sensors", sensors)
        set_(self, "gates", gates)
        every = dots + sensors
        n, g = len(every), len(gates)

        gate_caps_af = _matrix(problems, "gate_caps_af", self.gate_caps_af, (n, g),
                            f"one row per dot and sensor ({n}) and one column per gate ({g})",
                            (every, gates), "aF")
        mutual = _matrix(problems, "mutual_caps_af", self.mutual_caps_af, (n, n),
                         f"one row and one column per dot and sensor ({n} × {n})",
                         (every, every), "aF")
        other = _matrix(problems, "other_caps_af", self.other_caps_af, (n,),
                        f"one entry per dot and sensor ({n})", (every,), "aF")
        before = len(problems.found)
        if gate_caps_af is not None:
            for d, gate in zip(*np.nonzero(gate_caps_af < 0)):
                problems.add(f"gate_caps_af: the capacitance of gate {gates[gate]} to "
                             f"{every[d]} is negative ({gate_caps_af[d, gate]:g} aF)")
        if mutual is not None:
            _check_pairs(problems, "mutual_caps_af", mutual, every, "aF", "mutual capacitance")
        if other is not None:
            for d in np.flatnonzero(other < 0):
                problems.add(f"other_caps_af: the capacitance of {every[d]} to its leads and "
                             f"ground is negative ({other[d]:g} aF)")
        if (gate_caps_af is not None and mutual is not None and other is not None
                and len(problems.found) == before):
            _check_grounded(problems, every, gate_caps_af, mutual, other)

        plungers = tuple(self.plungers)
        _check_plungers(problems, every, gates, plungers)
        set_(self, "plungers", plungers)
        set_(self, "temperature_k", _temperature(problems, self.temperature_k))
        if self.growth is not None:
            if not isinstance(self.growth, DotGrowth):
                problems.add(f"growth is {checks.kind(self.growth)}; it must be a DotGrowth "
                             f"(velmora_sim.model.dot_growth) or None")
            elif (problem := self.growth._check(len(dots))) is not None:
                problems.add(problem)
        tunnel: Matrix | None = np.zeros((len(dots), len(dots)))
        if self.tunnel_couplings_mev is not None:
            tunnel = _matrix(problems, "tunnel_couplings_mev", self.tunnel_couplings_mev,
                             (len(dots), len(dots)), f"one row and one column per dot of the "
                             f"array ({len(dots)} × {len(dots)})", (dots, dots), "meV")
            if tunnel is not None:
                _check_pairs(problems, "tunnel_couplings_mev", tunnel, dots, "meV",
                             "tunnel coupling")
        problems.raise_any()
        assert gate_caps_af is not None and mutual is not None and other is not None
        assert tunnel is not None
        tunnel.flags.writeable = False
        set_(self, "tunnel_couplings_mev", tunnel)

        mutual = 0.5 * (mutual + mutual.T)
        maxwell_af = np.diag(gate_caps_af.sum(axis=1) + mutual.sum(axis=1) + other) - mutual
        energies = _energies(every, maxwell_af)
        for name, array in (("gate_caps_af", gate_caps_af), ("mutual_caps_af", mutual),
                            ("other_caps_af", other), ("maxwell_af", maxwell_af),
                            ("charging_energies_mev", energies)):
            array = np.ascontiguousarray(array)
            array.flags.writeable = False
            set_(self, name, array)

    # --- constructors -------------------------------------------------------

    @classmethod
    def from_capacitances(cls, dots: Sequence[str], gates: Sequence[str],
                          gate_caps_af: ArrayLike, mutual_caps_af: ArrayLike | PairValues,
                          other_caps_af: ArrayLike, *, sensors: Sequence[str] = (),
                          plungers: Sequence[str] = (), name: str = "device",
                          tunnel_couplings_mev: PairValues | ArrayLike | None = None,
                          temperature_k: float = 0.0,
                          growth: DotGrowth | None = None) -> Device:
        """A device from its capacitances in aF.

        Parameters
        ----------
        dots, gates : sequence of str
            Names of the array's dots and of the gates.
        gate_caps_af : array_like of float, shape (n_dots + n_sensors, n_gates)
            Capacitance of every gate to every dot and sensor in aF.
        mutual_caps_af : {(name, name): aF} or array_like of float
            Mutual capacitances between dots and sensors in aF, by pairs of
            names (pairs not named: 0) or as a symmetric matrix with a zero
            diagonal.
        other_caps_af : array_like of float, shape (n_dots + n_sensors,)
            Each dot's and sensor's capacitance to its leads and the ground
            plane in aF.
        sensors : sequence of str, optional
            Names of the charge sensors (default: none).
        plungers : sequence of str, optional
            The plunger of each dot and sensor, as in `Device`.
        name : str, optional
            Name of the device.
        tunnel_couplings_mev : {(dot, dot): meV} or array_like of float, shape (n_dots, n_dots), optional
            Tunnel coupling t between pairs of the array's dots in meV (by
            names, or as a symmetric matrix with a zero diagonal). Pairs not
            named are not coupled.
        temperature_k : float, optional
            Electron temperature of the device in K (default 0: the ground
            state alone).
        growth : DotGrowth, optional
            How the dots' capacitances grow with their electrons, as in
            `Device` (default None: constant).

        Returns
        -------
        Device

        Raises
        ------
        DeviceError
            As `Device`, and if a pair names a dot or sensor the device
            lacks, or a tunnel coupling names a sensor.

        Examples
        --------
        >>> import velmora_sim as vs
        >>> device = vs.Device.from_capacitances(
        ...     ["D1", "D2"], ["P1", "P2"], gate_caps_af=[[8.0, 1.0], [1.0, 7.0]],
        ...     mutual_caps_af={("D1", "D2"): 10.0}, other_caps_af=[30.0, 30.0])
        >>> device.c_dd_inv.round(3)
        array([[3.415, 0.711],
               [0.711, 3.486]])
        """
        problems = _Problems()
        every = tuple(dots) + tuple(sensors)
        if isinstance(mutual_caps_af, Mapping):
            mutual_caps_af = _pairs_to_matrix(problems, "mutual_caps_af", mutual_caps_af, every)
        tunnel = _couplings(problems, tunnel_couplings_mev, dots)
        # The arrays go to Device as given: its checks convert them (and
        # refuse complex or non-numeric entries by name).
        return _joined(problems, lambda: cls(
            dots=tuple(dots), gates=tuple(gates), gate_caps_af=gate_caps_af,  # type: ignore[arg-type]
            mutual_caps_af=mutual_caps_af, other_caps_af=other_caps_af,  # type: ignore[arg-type]
            sensors=tuple(sensors), plungers=tuple(plungers), name=name,
            tunnel_couplings_mev=tunnel, temperature_k=temperature_k, growth=growth))

    @classmethod
    def from_energies(cls, dots: Sequence[str], gates: Sequence[str],
                      charging_energies_mev: ArrayLike, lever_arms: ArrayLike, *,
                      sensors: Sequence[str] = (), plungers: Sequence[str] = (),
                      name: str = "device",
                      tunnel_couplings_mev: PairValues | ArrayLike | None = None,
                      temperature_k: float = 0.0,
                      growth: DotGrowth | None = None) -> Device:
        """A device from what is measured: charging energies and lever arms.

        They are converted into capacitances once; every other quantity is
        derived from those.

        Parameters
        ----------
        dots, gates : sequence of str
            Names of the array's dots and of the gates.
        charging_energies_mev : array_like of float, shape (n_dots + n_sensors, n_dots + n_sensors)
            The charging energies of the dots and sensors on the diagonal
            (positive) and their mutual charging energies off it (at least
            0, symmetric), in meV.
        lever_arms : array_like of float, shape (n_dots + n_sensors, n_gates)
            How many meV each gate moves each dot's and sensor's
            electrochemical potential per mV (eV/V), at least 0.
        sensors : sequence of str, optional
            Names of the charge sensors, whose rows follow the dots' (default:
            none).
        plungers : sequence of str, optional
            The plunger of each dot and sensor, as in `Device`.
        name : str, optional
            Name of the device.
        tunnel_couplings_mev : {(dot, dot): meV} or array_like of float, optional
            Tunnel couplings in meV, as in `from_capacitances`.
        temperature_k : float, optional
            Electron temperature of the device in K, as in
            `from_capacitances`.
        growth : DotGrowth, optional
            How the dots' capacitances grow with their electrons, as in
            `Device` (default None: constant); the energies and lever arms
            given are those of dots at its saturation.

        Returns
        -------
        Device

        Raises
        ------
        DeviceError
            If the energies or lever arms have the wrong shape or are not
            finite, or no capacitance network has them (a charging energy
            that is not positive, an asymmetric or indefinite matrix, a
            negative mutual capacitance or lever arm, lever arms too large
            for the charging energies); the message names the entry and what
            to change.

        Examples
        --------
        >>> import velmora_sim as vs
        >>> device = vs.Device.from_energies(
        ...     ["D1", "D2"], ["P1", "P2"], charging_energies_mev=[[3.0, 0.5], [0.5, 3.0]],
        ...     lever_arms=[[0.1, 0.02], [0.02, 0.1]])
        >>> device.lever_arms.round(6)
        array([[0.1 , 0.02],
               [0.02, 0.1 ]])
        """
        problems = _Problems()
        sensor_names = _names(problems, "sensor", sensors)
        every = _names(problems, "dot", dots) + sensor_names
        gates = _names(problems, "gate", gates)
        _check_size(problems, len(every) - len(sensor_names), len(sensor_names))
        n, g = len(every), len(gates)
        if n == 0:
            problems.add("a device needs at least one dot")
            problems.raise_any()
        energies = _matrix(problems, "charging_energies_mev", charging_energies_mev, (n, n),
                           f"one row and one column per dot and sensor ({n} × {n})",
                           (every, every), "meV")
        arms = _matrix(problems, "lever_arms", lever_arms, (n, g),
                       f"one row per dot and sensor ({n}) and one column per gate ({g})",
                       (every, gates), "")
        if energies is not None:
            for d in np.flatnonzero(np.diag(energies) <= 0):
                problems.add(f"charging_energies_mev: the charging energy of {every[d]} must be "
                             f"positive ({energies[d, d]:g} meV)")
            if _symmetric(problems, "charging_energies_mev", energies, every, "meV"):
                for a, b in _pairs(energies, energies < 0):
                    problems.add(f"charging_energies_mev: the mutual charging energy of "
                                 f"{every[a]} and {every[b]} is negative "
                                 f"({energies[a, b]:g} meV)")
        if arms is not None:
            for d, gate in zip(*np.nonzero(arms < 0)):
                problems.add(f"lever_arms: the lever arm of gate {gates[gate]} on "
                             f"{every[d]} is negative ({arms[d, gate]:g})")
        # The fields the capacitances do not decide, checked with the rest.
        _check_plungers(problems, every, gates, tuple(plungers))
        _temperature(problems, temperature_k)
        tunnel = _couplings(problems, tunnel_couplings_mev, dots)
        problems.raise_any()
        assert energies is not None and arms is not None
        energies = 0.5 * (energies + energies.T)
        if np.linalg.eigvalsh(energies).min() <= 0:
            raise DeviceError("charging_energies_mev is not positive definite: the mutual charging "
                              "energies are too large for the charging energies")

        maxwell_af = capacitances_from_energies(energies)
        if not np.isfinite(maxwell_af).all():
            weakest = int(np.argmin(np.diag(energies)))
            raise DeviceError(f"charging_energies_mev: the charging energy of {every[weakest]} = "
                              f"{energies[weakest, weakest]:g} meV is too small for any capacitance "
                              f"(e²/E_C would not be a finite number of aF); charging "
                              f"energies are in meV")
        mutual = -(maxwell_af - np.diag(np.diag(maxwell_af)))
        for a, b in _pairs(mutual, mutual < -1e-9 * np.abs(maxwell_af).max()):
            problems.add(f"charging_energies_mev: these energies imply a negative mutual "
                         f"capacitance of {every[a]} and {every[b]} "
                         f"({mutual[a, b]:.3g} aF); no capacitance network has them")
        mutual = np.maximum(mutual, 0.0)
        gate_caps_af = maxwell_af @ arms
        other = np.diag(maxwell_af) - gate_caps_af.sum(axis=1) - mutual.sum(axis=1)
        too_large = np.flatnonzero(other < -1e-9 * np.abs(maxwell_af).max())
        for d in too_large:
            problems.add(f"lever_arms: the lever arms on {every[d]} are too large for "
                         f"the charging energies: its capacitance to leads and ground "
                         f"would be {other[d]:.3g} aF")
        # A lever arm too large carries too much onto the dots beside it:
        # those follow from it and are not named until it is fixed.
        if not len(too_large):
            for a, b in zip(*np.nonzero(gate_caps_af < -1e-9 * np.abs(maxwell_af).max())):
                problems.add(_carried_field(every, gates, energies, arms, maxwell_af, gate_caps_af,
                                            a, b))
        problems.raise_any()
        return cls(dots=tuple(dots), gates=gates, gate_caps_af=np.maximum(gate_caps_af, 0.0),
                   mutual_caps_af=mutual, other_caps_af=np.maximum(other, 0.0),
                   sensors=tuple(sensors), plungers=tuple(plungers),
                   name=name, tunnel_couplings_mev=tunnel, temperature_k=temperature_k,
                   growth=growth)

    # --- sizes and names ----------------------------------------------------

    @property
    def n_dots(self) -> int:
        """Number of the array's dots."""
        return len(self.dots)

    @property
    def n_sensors(self) -> int:
        """Number of charge sensors."""
        return len(self.sensors)

    @property
    def n_gates(self) -> int:
        """Number of gates."""
        return len(self.gates)

    @property
    def all_names(self) -> tuple[str, ...]:
        """Dots, then sensors: the order of the rows of every matrix."""
        return self.dots + self.sensors

    def dot_index(self, name: str) -> int:
        """The row of a dot or a sensor in the device's matrices.

        Parameters
        ----------
        name : str
            Name of the dot or sensor.

        Returns
        -------
        int
            Its row: dots first, then sensors.

        Raises
        ------
        DeviceError
            If the device has no dot or sensor of that name.
        """
        return _index(self.all_names, name, "dot or sensor")

    def sensor_index(self, name: str) -> int:
        """The row of a sensor in the device's matrices.

        Parameters
        ----------
        name : str
            Name of the sensor.

        Returns
        -------
        int
            Its row, after the dots'.

        Raises
        ------
        DeviceError
            If the device has no sensor of that name (a dot is refused).
        """
        if name not in self.sensors:
            raise DeviceError(f"{name!r} is not a sensor of the device "
                              f"({', '.join(self.sensors) or 'it has none'})")
        return self.dot_index(name)

    def gate_index(self, name: str) -> int:
        """The column of a gate in `gate_caps_af` and `lever_arms`.

        Parameters
        ----------
        name : str
            Name of the gate.

        Returns
        -------
        int
            Its column.

        Raises
        ------
        DeviceError
            If the device has no gate of that name.
        """
        return _index(self.gates, name, "gate")

    def voltages(self, values: Voltages | None) -> NDArray[np.float64]:
        """Gate voltages as a vector over the gates.

        Parameters
        ----------
        values : {gate: mV} or array_like of float, shape (n_gates,), or None
            Gate voltages in mV, by name (gates not named are at 0 mV) or
            one per gate; None is every gate at 0 mV.

        Returns
        -------
        numpy.ndarray, shape (n_gates,)
            A new vector of the gate voltages in mV.

        Raises
        ------
        DeviceError
            If a name is not a gate of the device, the vector has the wrong
            shape, or a voltage is not finite.
        TypeError
            If a voltage given by name is not a number.
        """
        if values is None:
            return np.zeros(self.n_gates)
        if isinstance(values, Mapping):
            vector = np.zeros(self.n_gates)
            for gate, value in values.items():
                vector[self.gate_index(gate)] = checks.real("gate voltages", gate, value, "mV")
        else:
            vector = np.array(values, dtype=np.float64)
            if vector.shape != (self.n_gates,):
                raise DeviceError(f"gate voltages have shape {vector.shape}; they need one "
                                  f"entry per gate ({self.n_gates})")
        bad = np.flatnonzero(~np.isfinite(vector))
        if len(bad):
            raise DeviceError(f"gate voltages: {self.gates[bad[0]]} = "
                              f"{vector[bad[0]]:g} mV; every gate voltage must be finite")
        return vector

    # --- measured quantities ------------------------------------------------

    @cached_property
    def lever_arms(self) -> Matrix:
        """Lever arms in eV/V (meV per mV), dots and sensors × gates: how far
        each gate moves each electrochemical potential."""
        return _frozen(self.charging_energies_mev @ self.gate_caps_af / E_AF_MV)

    def plunger_gates(self) -> tuple[str, ...]:
        """The plunger of every dot and sensor.

        Returns
        -------
        tuple of str
            For each dot and sensor in row order, its plunger as given, or
            the gate with the largest lever arm on it.

        Raises
        ------
        DeviceError
            If one gate would be the plunger of two dots or sensors.
        """
        return self._plunger_gates

    @cached_property
    def _plunger_gates(self) -> tuple[str, ...]:
        # Every axis, operating point and sensor tuning asks: found once (a
        # refusal is not kept, so it is raised again at every call).
        if self.plungers:
            return self.plungers
        arms = self.lever_arms
        chosen = tuple(self.gates[int(np.argmax(row))] for row in arms)
        problems = _Problems()
        _distinct_plungers(problems, self.all_names, chosen, "the largest lever arm")
        problems.raise_any()
        return chosen

    @cached_property
    def virtual_gate_matrix(self) -> Matrix:
        """Gate voltages in mV (rows: gates) of one mV on each virtual
        plunger (columns: dots, then sensors). Virtual plunger k moves the
        potential of dot k by its plunger's lever arm per mV and every other
        dot's and sensor's potential by exactly nothing. Raises a
        DeviceError if the lever-arm matrix of the plungers is singular."""
        plungers = [self.gate_index(g) for g in self.plunger_gates()]
        square = self.lever_arms[:, plungers]
        # Singular to working precision, as numpy.linalg.matrix_rank decides:
        # the least singular value within rounding of the largest. (The
        # determinant against max|entry|**n, used before, shrinks with every
        # dot: well-conditioned lever arms of 48 dots fell below it.)
        values = np.linalg.svd(square, compute_uv=False)
        if values[-1] <= values[0] * square.shape[0] * np.finfo(np.float64).eps:
            condition = values[0] / values[-1] if values[-1] > 0 else math.inf
            raise DeviceError(f"the lever-arm matrix of the plungers is singular (condition "
                              f"number {condition:.3g}): no virtual gates")
        matrix = np.zeros((self.n_gates, len(plungers)))
        matrix[plungers, :] = np.linalg.solve(square, np.diag(np.diag(square)))
        matrix.flags.writeable = False
        return matrix

    # --- velmora's arrays ---------------------------------------------------

    @cached_property
    def c_gd(self) -> Matrix:
        """Induced charge per mV of each gate on each dot (electrons/mV),
        n_dots × n_gates: C_gd / e, plus what each gate induces through the
        sensors, which hold their charge (a floating conductor passes a
        gate's field on). Without sensors, just C_gd / e."""
        n = self.n_dots
        caps = self.gate_caps_af[:n]
        if self.n_sensors:
            coupling = self.maxwell_af[:n, n:]
            caps = caps - coupling @ np.linalg.solve(self.maxwell_af[n:, n:], self.gate_caps_af[n:])
        return _frozen(caps / E_AF_MV)

    @cached_property
    def c_dd_inv(self) -> Matrix:
        """The array's charging energies in meV, n_dots × n_dots: the dot
        block of e² C⁻¹, with every sensor's charge held."""
        return _frozen(self.charging_energies_mev[: self.n_dots, : self.n_dots])

    @cached_property
    def cdd(self) -> Matrix:
        """The array's Maxwell matrix in aF, n_dots × n_dots, whose inverse
        gives `c_dd_inv`: with sensors, the Schur complement of their block."""
        n = self.n_dots
        block = self.maxwell_af[:n, :n]
        if self.n_sensors:
            coupling = self.maxwell_af[:n, n:]
            block = block - coupling @ np.linalg.solve(self.maxwell_af[n:, n:], coupling.T)
        return _frozen(0.5 * (block + block.T))


def _couplings(problems: _Problems, values: PairValues | ArrayLike | None,
               dots: Sequence[str]) -> Matrix | None:
    """Tunnel couplings given by pairs of the array's dots as a matrix; a
    matrix as given (Device checks it)."""
    if values is None or not isinstance(values, Mapping):
        return values  # type: ignore[return-value]
    dots = tuple(dots)
    known = {}
    for pair, value in values.items():
        unknown = [name for name in pair if name not in dots]
        for name in unknown:
            problems.add(f"tunnel_couplings_mev: {name!r} is not a dot of the array "
                         f"({', '.join(dots)}); sensors have no tunnel couplings")
        if not unknown:
            known[pair] = value
    return _pairs_to_matrix(problems, "tunnel_couplings_mev", known, dots)


def _joined(problems: _Problems, build: Callable[[], Device]) -> Device:
    """The device built, with the problems found before it (names of pairs)
    reported together with its own."""
    try:
        device = build()
    except DeviceError as error:
        raise DeviceError(*problems.found, *error.problems) from None
    problems.raise_any()
    return device


def _check_pairs(problems: _Problems, what: str, matrix: Matrix, names: Sequence[str],
                 unit: str, quantity: str) -> None:
    """A matrix of a quantity between pairs (mutual capacitances, tunnel
    couplings): zero diagonal, symmetric, none negative."""
    for d in np.flatnonzero(np.diag(matrix) != 0):
        problems.add(f"{what}: the diagonal must be zero, but {names[int(d)]} has "
                     f"{matrix[d, d]:g} {unit}")
    if _symmetric(problems, what, matrix, names, unit):
        for a, b in _pairs(matrix, matrix < 0):
            problems.add(f"{what}: the {quantity} of {names[a]} and {names[b]} is negative "
                         f"({matrix[a, b]:g} {unit})")


def _temperature(problems: _Problems, value: float) -> float:
    """The electron temperature in K, or 0 with the problem noted."""
    try:
        kelvin = float(value)
    except (TypeError, ValueError):
        problems.add(f"temperature_k must be a number of kelvin, not {value!r}")
        return 0.0
    if not np.isfinite(kelvin) or kelvin < 0:
        problems.add(f"temperature_k must be finite and non-negative, not {kelvin:g} K")
    elif kelvin > checks.MAX_TEMPERATURE_K:
        problems.add(
            f"Device: temperature_k = {kelvin:g} K; the array's charge states merge above "
            f"about {checks.MAX_TEMPERATURE_K:g} K (there k_B T = "
            f"{K_B_MEV_PER_K * checks.MAX_TEMPERATURE_K:.2f} meV, as large as a few-meV "
            f"charging energy): electrons in a dilution refrigerator are at 0.01-0.3 K "
            f"(100 mK is temperature_k=0.1)")
    return kelvin


def _check_plungers(problems: _Problems, every: Sequence[str], gates: Sequence[str],
                    plungers: Sequence[str]) -> None:
    """One gate of the device per dot and sensor, each the plunger of one."""
    if not plungers:
        return
    if len(plungers) != len(every):
        problems.add(f"plungers names {len(plungers)} gates; it needs one per "
                     f"dot and sensor ({len(every)})")
        return
    unknown = [(owner, gate) for owner, gate in zip(every, plungers) if gate not in gates]
    for owner, gate_name in unknown:
        problems.add(f"plungers: {gate_name!r} (for {owner}) is not a gate "
                     f"of the device ({', '.join(gates)})")
    if not unknown:
        _distinct_plungers(problems, every, plungers, "plungers")


def _index(names: tuple[str, ...], name: str, kind: str) -> int:
    try:
        return names.index(name)
    except ValueError:
        raise DeviceError(f"{name!r} is not a {kind} of the device "
                          f"({', '.join(names)})") from None


def _frozen(array: Matrix) -> Matrix:
    """A read-only C-contiguous copy: derived arrays are computed once and
    shared by every caller."""
    result = np.array(array, dtype=np.float64, order="C")
    result.flags.writeable = False
    return result


def _energies(names: Sequence[str], maxwell_af: Matrix) -> Matrix:
    """e² C⁻¹ in meV, refused where the capacitances are too small (or too
    far apart) for floating point to invert them."""
    with np.errstate(all="ignore"):
        energies = energies_from_capacitances(maxwell_af)
    if np.isfinite(energies).all() and np.linalg.eigvalsh(energies).min() > 0:
        return energies
    d = int(np.argmin(np.diag(maxwell_af)))
    raise DeviceError(f"the capacitances of {names[d]} add up to {maxwell_af[d, d]:g} aF, too "
                      f"little to invert: its charging energy e²/C would not be a finite "
                      f"number of meV. Capacitances are in aF (a gate-defined dot has tens "
                      f"of aF in total)")


def _carried_field(names: Sequence[str], gates: Sequence[str], energies: Matrix,
                   arms: Matrix, maxwell_af: Matrix, gate_caps_af: Matrix, dot: int,
                   gate: int) -> str:
    """Why a gate's lever arm on a dot needs a negative capacitance, and
    what to change. With no capacitance of its own to the dot, the gate
    still moves it through the dot's mutual capacitances to the dots the
    gate reaches: the least lever arm a capacitance network allows is that
    carried field (for a double dot, alpha_11 E_m / E_C1)."""
    least = arms[dot, gate] - gate_caps_af[dot, gate] / maxwell_af[dot, dot]
    carried = -maxwell_af[dot] * arms[:, gate]
    carried[dot] = 0.0
    via = int(np.argmax(carried))
    others = carried.sum() - carried[via] > 0.05 * carried[via]
    route = f"{names[via]} and the other dots it reaches" if others else f"{names[via]} alone"
    g, d, v = gates[gate], names[dot], names[via]
    return (f"lever_arms: gate {g}'s lever arm on {d}, {arms[dot, gate]:.4g} eV/V, is less "
            f"than {g} moves {d} through {route}: {g} moves {v} by {arms[via, gate]:.4g} eV/V, "
            f"and their mutual charging energy of {energies[dot, via]:.4g} meV passes "
            f"{least:.4g} eV/V of that on to {d} even with no capacitance of {g} to {d}, so "
            f"{arms[dot, gate]:.4g} eV/V would need a negative capacitance of {g} to {d} "
            f"({gate_caps_af[dot, gate]:.3g} aF). Give {g} a lever arm of at least {least:.4g} "
            f"eV/V on {d}, or make the mutual charging energy of {v} and {d} smaller")


def _check_grounded(problems: _Problems, names: Sequence[str], gate_caps_af: Matrix,
                    mutual: Matrix, other: Matrix) -> None:
    """The Maxwell matrix of non-negative capacitances is positive definite
    exactly when every group of mutually coupled dots has some capacitance
    to a gate, a lead or the ground plane."""
    grounded = (gate_caps_af.sum(axis=1) + other) > 0
    unvisited = set(range(len(names)))
    while unvisited:
        group, todo = [], [unvisited.pop()]
        while todo:
            i = todo.pop()
            group.append(i)
            for j in np.flatnonzero(mutual[i] > 0):
                if int(j) in unvisited:
                    unvisited.remove(int(j))
                    todo.append(int(j))
        if not grounded[group].any():
            members = ", ".join(names[i] for i in sorted(group))
            problems.add(f"the Maxwell capacitance matrix is singular: {members} "
                         f"{'has' if len(group) == 1 else 'have'} no capacitance to any "
                         f"gate, lead or ground")


def _distinct_plungers(problems: _Problems, owners: Sequence[str], plungers: Sequence[str],
                       source: str) -> None:
    first: dict[str, str] = {}
    for owner, gate in zip(owners, plungers):
        if gate in first:
            problems.add(f"{source}: gate {gate} would be the plunger of both "
                         f"{first[gate]} and {owner}; name one plunger per dot and "
                         f"sensor with plungers=")
        else:
            first[gate] = owner
