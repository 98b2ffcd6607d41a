"""Randomised training samples: the device, the scan, the sensors, the
noise and every artefact drawn from documented distributions, one seed
giving one sample exactly.

Every range is (low, high) and drawn uniformly unless its name says
``log``: then its logarithm is uniform (rates and times that span decades).
One seed is split (`numpy.random.SeedSequence.spawn`) into one stream per
concern, in a fixed order: the device, the scan, the sensors, the noise's
settings, the artefacts' settings, the artefacts' own draws, then one noise
stream per sensor; the traps beside the dots come from a child of the
noise's stream. Changing the distribution of one concern leaves every
other concern's draws as they were.

The device is a lattice of dots (`ArraySampler`): a chain (1 × n), a
ladder (2 × n/2) or a grid (the squarest r × c with r, c ≥ 2), with each
dot jittered off its site. Every capacitance falls with the distance: a
plunger reaches a dot r sites away by its own capacitance times a
cross-talk ratio to the power r, two dots couple by a nearest-neighbour
mutual capacitance times a decay to the power r - 1. Sensing dots sit
beside dots on the lattice's edge, one site out. Every device drawn is a
network of positive capacitances, so it is always valid.

The scan (`ScanSampler`) sweeps the virtual plungers of two neighbouring
dots (a pair beside a sensor), rotated in their plane, around a random configuration, each axis a
random number of charging cells wide, its centre shifted off the
configuration's centre; the image has the same number of pixels for every
sample (the sampler varies the mV per pixel instead).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import _checks as checks
from .._checks import finite, positive, span, value_text, whole
from ..measurement.artefacts import (DotJump, Latching, ScanDraw, artefact_kinds,
                                     imperfect_virtual_gates)
from ..measurement.charge_noise import DotChargeNoise
from ..measurement.noise import (Drift, Noise, PinkNoise, SensorDraw, TelegraphNoise, WhiteNoise,
                                 noise_sources)
from ..measurement import pipeline
from ..measurement.fluctuators import DotFluctuator, DotFluctuators
from ..measurement.readout import Pickup, ReadoutFilter, Settling
from ..measurement.readout_artefacts import LinearSettling, RowResets
from ..measurement.sensor import Sensor, SensorSignal, sensor_signal, tune_sensor
from ..model._thermal import ConfigurationLimitError
from ..model.device import Device, DeviceError
from ..model.diagrams import ChargeDiagram, solve
from ..model.scans import Axis, Scan, operating_point
from ..model.dot_growth import ConfigurationEnergies, DotGrowth
from .labels import Segments, transition_masks, transition_segments, triple_points
from .lattices import lattice_shape, layouts
from .visibility import Visibility, VisibilitySettings, visibility_labels

Range = tuple[float, float]
# The layer's own layouts, those an ArraySampler draws by default.
LAYOUTS = ("chain", "ladder", "grid")
# Devices drawn for one sample before its seed is given up: a draw whose
# plungers' lever arms are singular (no virtual gates to scan along) is
# drawn again from the same stream, so the redraw is the same for a seed
# wherever it runs. Continuous ranges make such a draw a rarity; ten in a
# row mean ranges that always give one (cross_talk = (1, 1): every plunger
# reaches every dot alike).
MAX_DEVICE_DRAWS = 10
# Samples drawn for one seed before it is given up: a sample with a point
# of more configurations within the thermal cutoff than the thermal
# expectations take (`ConfigurationLimitError`) is drawn again from the
# seed's next stream of redraws, so the redraw is the same for a seed
# wherever it runs. The default ranges meet such a point about never; ten
# in a row mean ranges (a temperature, couplings) that always do.
MAX_SAMPLE_DRAWS = 10
# The spawn key of a seed's redraws (beside its concerns' keys 0, 1, ...):
# attempt k draws from SeedSequence(seed, spawn_key=(REDRAW_KEY, k)).
REDRAW_KEY = 2**32 - 1


Size = int | tuple[int, ...] | None


def _uniform(rng: np.random.Generator, bounds: Range, size: Size = None) -> NDArray[np.float64]:
    return rng.uniform(bounds[0], bounds[1], size)


def _log_uniform(rng: np.random.Generator, bounds: Range, size: Size = None
                 ) -> NDArray[np.float64]:
    # Named with its type: NumPy 1.26's stubs type this ufunc result as Any.
    drawn: NDArray[np.float64] = np.exp(rng.uniform(math.log(bounds[0]), math.log(bounds[1]), size))
    return drawn


def _check_fields(owner: object, names: tuple[str, ...], *, positive: tuple[str, ...] = (),
                  fractions: tuple[str, ...] = ()) -> None:
    kind = type(owner).__name__
    for name in names:
        span(kind, name, getattr(owner, name), above=name in positive,
             most=1.0 if name in fractions else None)


@dataclass(frozen=True, kw_only=True)
class ArraySampler:
    """Random arrays of `n_dots` dots with `n_sensors` sensing dots.

    A draw whose plungers' lever arms are singular (no virtual gates) is
    drawn again from the same stream, up to `MAX_DEVICE_DRAWS` times: the
    same seed gives the same device wherever it is drawn.

    Every range is (low, high), drawn uniformly, low ≤ high; capacitances
    in aF, at least 0; ratios per lattice site of distance, in 0 … 1.

    Parameters
    ----------
    n_dots : int, optional
        Dots of the array, at least 2; with the sensors at most 128 (the
        layer's ceiling of a device).
    n_sensors : int, optional
        Sensing dots beside the array's edge, at least 1 and at most the
        sites one step out from the edge of each lattice.
    layouts : tuple of str, optional
        Drawn with equal probability among those that `n_dots` allows:
        "chain", "ladder", "grid" by default, or any registered layout
        (`lattices.register_lattice`; see `lattice_shape`).
    jitter : float, optional
        Each dot's offset from its site, uniform in ±jitter sites per axis,
        0 ≤ jitter < 0.5.
    plunger_af : (low, high), optional
        Each plunger to its own dot, aF, above 0.
    cross_talk : (low, high), optional
        The ratio per site with which a plunger reaches further dots.
    mutual_af : (low, high), optional
        Mutual capacitance of neighbouring dots, aF.
    mutual_decay : (low, high), optional
        Its ratio per further site.
    other_af : (low, high), optional
        Each dot to its leads and the ground plane, aF.
    sensor_mutual_af : (low, high), optional
        A sensor to its nearest dot, aF (×0.3 per further site).
    sensor_gate_af : (low, high), optional
        A sensor to its own gate, aF, above 0.
    sensor_other_af : (low, high), optional
        A sensor to its leads and ground, aF.
    tunnel_coupling_mev : (low, high), optional
        Tunnel coupling of each pair of neighbouring dots, meV: it rounds
        the interdot lines (thermal expectations of the occupations).
    temperature_k : (low, high), optional
        Electron temperature of the array, K (at most 10): it broadens
        every transition. Both are on by default, at GaAs values
        (`platform_settings` has the other platforms'; docs/simulation.md
        the sources); (0.0, 0.0) turns either off.
    growth_rate : (low, high), optional
        Each dot's growth of its capacitances with √electrons
        (`model.dot_growth.DotGrowth`, law "sqrt", saturation 4), drawn
        per dot, at least 0: the few-electron lines bend and their cells
        narrow as the dots fill. Off by default ((0.0, 0.0): no growth,
        nothing drawn); (2.0, 4.0) matches the bent lines of a measured
        GaAs double dot (0.6 mV rms off a constant-capacitance honeycomb)
        and gives a one-electron dot's cell 1.33 to 1.40 times a full
        dot's (docs/simulation.md).

    Raises
    ------
    ValueError
        For a range or a count out of its bounds (dots and sensors together
        at most 128; sensors at most the sites beside the lattice's edge), a
        layout that is not registered, or layouts of which none holds
        `n_dots` dots.
    TypeError
        If `layouts` is a single string rather than a tuple of them.

    Examples
    --------
    >>> from velmora_sim.training.samplers import ArraySampler
    >>> ArraySampler(n_dots=6, layouts=("ladder", "grid")).shapes()
    [(2, 3)]
    """

    n_dots: int = 4
    n_sensors: int = 1
    layouts: tuple[str, ...] = LAYOUTS
    jitter: float = 0.1
    plunger_af: Range = (5.0, 9.0)
    cross_talk: Range = (0.15, 0.35)
    mutual_af: Range = (6.0, 14.0)
    mutual_decay: Range = (0.05, 0.15)
    other_af: Range = (15.0, 35.0)
    sensor_mutual_af: Range = (0.06, 0.4)
    sensor_gate_af: Range = (6.0, 9.0)
    sensor_other_af: Range = (40.0, 70.0)
    tunnel_coupling_mev: Range = (0.002, 0.02)
    temperature_k: Range = (0.06, 0.16)
    growth_rate: Range = (0.0, 0.0)

    def __post_init__(self) -> None:
        devices = (f"a device holds at most {checks.MAX_DOTS} dots and sensors together; "
                   f"velmora's search grows with every dot near a transition")
        n_dots = checks.count("ArraySampler", "n_dots", self.n_dots, minimum=2,
                              most=checks.MAX_DOTS - 1,
                              reason=devices)
        checks.count("ArraySampler", "n_sensors", self.n_sensors, minimum=1,
                     most=checks.MAX_DOTS - n_dots, meaning=f"with {n_dots} dots the number "
                     f"of sensors", reason=devices)
        if isinstance(self.layouts, str):
            # A bare string would be read letter by letter.
            raise TypeError(f"ArraySampler: layouts = {self.layouts!r}; it must be a tuple "
                            f"of layouts, e.g. layouts=({self.layouts!r},)")
        unknown = [layout for layout in self.layouts if layout not in layouts()]
        if unknown:
            raise ValueError(f"ArraySampler: layouts = {tuple(self.layouts)!r}; each must be "
                             f"one of {', '.join(layouts())} ({unknown[0]!r} is not)")
        if not self.shapes():
            raise ValueError(f"ArraySampler: layouts = {self.layouts!r}; none of them holds "
                             f"{self.n_dots} dots")
        for rows, cols in self.shapes():
            beside = sum(len(_outward(i // cols, i % cols, rows, cols))
                         for i in range(rows * cols))
            if self.n_sensors > beside:
                raise ValueError(f"ArraySampler: n_sensors = {self.n_sensors}; it must be at "
                                 f"most {beside}, the sites one step out from the edge of "
                                 f"the {rows} x {cols} lattice of {self.n_dots} dots")
        if not (0 <= positive("ArraySampler", "jitter", self.jitter, "sites", zero=True) < 0.5):
            raise ValueError(f"ArraySampler: jitter = {value_text(self.jitter)} sites; it must "
                             f"be below 0.5, or dots would swap sites")
        _check_fields(self, ("plunger_af", "cross_talk", "mutual_af", "mutual_decay",
                             "other_af", "sensor_mutual_af", "sensor_gate_af",
                             "sensor_other_af", "tunnel_coupling_mev", "temperature_k",
                             "growth_rate"),
                      fractions=("cross_talk", "mutual_decay"),
                      positive=("plunger_af", "sensor_gate_af"))

    def shapes(self) -> list[tuple[int, int]]:
        """The lattices the layouts give.

        Returns
        -------
        list of tuple of int
            The distinct (rows, columns), in the order of `layouts`.
        """
        found: list[tuple[int, int]] = []
        for layout in self.layouts:
            shape = lattice_shape(layout, self.n_dots)
            if shape is not None and shape not in found:
                found.append(shape)
        return found

    def draw(self, rng: np.random.Generator
             ) -> tuple[Device, NDArray[np.float64], tuple[int, int]]:
        """A random device and where its dots sit.

        Parameters
        ----------
        rng : numpy.random.Generator
            The stream the device is drawn from.

        Returns
        -------
        device : Device
            Dots D1 … Dn under plungers P1 … Pn, sensors S1 … Sm under
            their gates SG1 … SGm.
        positions : (n_dots + n_sensors, 2) ndarray
            The dots' and then the sensors' positions in lattice sites
            (row, column).
        lattice : tuple of int
            The lattice's (rows, columns).

        Raises
        ------
        ValueError
            If `MAX_DEVICE_DRAWS` draws in a row have singular lever arms
            of their plungers.
        """
        for _ in range(MAX_DEVICE_DRAWS):
            device, positions, lattice = self._draw(rng)
            try:
                device.virtual_gate_matrix
            except DeviceError:
                continue  # no virtual gates: drawn again from the same stream
            return device, positions, lattice
        raise ValueError(f"ArraySampler: {MAX_DEVICE_DRAWS} devices drawn in a row had "
                         f"singular lever arms of their plungers (no virtual gates to scan "
                         f"along); the ranges must let each plunger move its own dot more "
                         f"than the others (cross_talk = {value_text(self.cross_talk)}, "
                         f"plunger_af = {value_text(self.plunger_af)})")

    def _draw(self, rng: np.random.Generator
              ) -> tuple[Device, NDArray[np.float64], tuple[int, int]]:
        """One draw of `draw`, its lever arms not yet checked."""
        shapes = self.shapes()
        rows, cols = shapes[int(rng.integers(len(shapes)))]
        n, m = self.n_dots, self.n_sensors
        sites = np.array([(i // cols, i % cols) for i in range(n)], dtype=np.float64)
        sites += rng.uniform(-self.jitter, self.jitter, sites.shape)
        # Sensors one site out from dots of the edge, at distinct places.
        edge = [(i, d) for i in range(n) for d in _outward(i // cols, i % cols, rows, cols)]
        chosen = rng.choice(len(edge), size=min(m, len(edge)), replace=False)
        sensor_sites = np.array([sites[edge[c][0]] + edge[c][1] for c in chosen])
        everything = np.vstack([sites, sensor_sites])
        distance = np.linalg.norm(everything[:, None] - everything[None, :], axis=-1)

        total = n + m
        gate_caps_af = np.zeros((total, total))
        ratio = _uniform(rng, self.cross_talk)
        gate_caps_af[:n, :n] = _uniform(rng, self.plunger_af, n)[None, :] * ratio ** distance[:n, :n]
        sensor_gates = _uniform(rng, self.sensor_gate_af, m)
        reach = 0.3 ** np.maximum(distance[n:, :n] - 1.0, 0.0)  # sensors × dots
        gate_caps_af[n:, n:] = np.diag(sensor_gates)
        gate_caps_af[n:, :n] = 0.2 * sensor_gates[:, None] * reach  # plungers on sensors
        gate_caps_af[:n, n:] = 0.05 * (sensor_gates[:, None] * reach).T  # sensor gates on dots
        mutual = np.zeros((total, total))
        nearest = _uniform(rng, self.mutual_af, (n, n))
        decay = _uniform(rng, self.mutual_decay)
        dots = (nearest + nearest.T) / 2 * decay ** np.maximum(distance[:n, :n] - 1.0, 0.0)
        np.fill_diagonal(dots, 0.0)
        mutual[:n, :n] = dots
        mutual[n:, :n] = _uniform(rng, self.sensor_mutual_af, m)[:, None] * reach
        mutual[:n, n:] = mutual[n:, :n].T
        other = np.concatenate([_uniform(rng, self.other_af, n),
                                _uniform(rng, self.sensor_other_af, m)])
        # A 2 × c lattice is a ladder and, from 2 × 2 on, a grid too: the name
        # is the first of the layouts asked for that gives it.
        layout = next(layout for layout in self.layouts
                      if lattice_shape(layout, n) == (rows, cols))
        pairs = neighbour_pairs(everything, n)
        tunnel = ({(f"D{a + 1}", f"D{b + 1}"): float(_uniform(rng, self.tunnel_coupling_mev))
                   for a, b in pairs} if self.tunnel_coupling_mev[1] > 0 else None)
        device = Device.from_capacitances(
            [f"D{i + 1}" for i in range(n)],
            [f"P{i + 1}" for i in range(n)] + [f"SG{k + 1}" for k in range(m)],
            gate_caps_af, mutual, other, sensors=[f"S{k + 1}" for k in range(m)],
            plungers=[f"P{i + 1}" for i in range(n)] + [f"SG{k + 1}" for k in range(m)],
            name=f"random {rows}x{cols} {layout}", tunnel_couplings_mev=tunnel,
            temperature_k=float(_uniform(rng, self.temperature_k)),
            # Drawn last and only when on: the devices of sets without it
            # are drawn as before.
            growth=(DotGrowth(_uniform(rng, self.growth_rate, n).tolist())
                    if self.growth_rate[1] > 0
                    else None))
        return device, everything, (rows, cols)


def _outward(row: int, col: int, rows: int, cols: int) -> list[NDArray[np.float64]]:
    """Unit steps from a site to outside the lattice."""
    steps = []
    if row == 0:
        steps.append(np.array([-1.0, 0.0]))
    if row == rows - 1:
        steps.append(np.array([1.0, 0.0]))
    if col == 0:
        steps.append(np.array([0.0, -1.0]))
    if col == cols - 1:
        steps.append(np.array([0.0, 1.0]))
    return steps


def neighbour_pairs(positions: NDArray[np.float64], n_dots: int) -> list[tuple[int, int]]:
    """Pairs of dots on neighbouring sites.

    Parameters
    ----------
    positions : (n, 2) ndarray
        Positions in lattice sites, the dots first (as `ArraySampler.draw`
        gives them).
    n_dots : int
        How many of the positions are dots.

    Returns
    -------
    list of tuple of int
        Every (a, b), a < b, of dots less than 1.25 sites apart: the
        lattice's neighbours (1 site ± the jitter); a square's diagonal
        (1.41 sites) only where the jitter draws its dots that close.
    """
    return [(a, b) for a in range(n_dots) for b in range(a + 1, n_dots)
            if np.linalg.norm(positions[a] - positions[b]) < 1.25]


@dataclass(frozen=True, kw_only=True)
class ScanSampler:
    """Random 2-D scans along the virtual plungers of two neighbouring dots.

    Parameters
    ----------
    resolution : int or (int, int), optional
        Pixels along each axis, or (x, y) pixels of a rectangular scan (the
        same for every sample), each at least 2 and at most 1,000,000 (a
        sample's memory is checked before it is drawn).
    half_width_cells : (low, high), optional
        Each axis runs this many charging cells (E_C / lever arm, mV) either
        side of its centre, drawn per axis; above 0.
    centre_shift_cells : float, optional
        The centre moves off the configuration's centre by up to this many
        cells along each axis, at least 0.
    rotation_deg : float, optional
        The axes turn in the plane of the two virtual plungers by up to this
        angle (in cell units), either way; degrees, at least 0.
    electrons : (low, high), optional
        Electrons on each dot at the centre configuration, whole numbers,
        inclusive, at least 0.
    max_triple_points : int, optional
        Room for triple points in a training set, at least 0; those beyond
        are dropped (their count is kept).
    max_segments : int, optional
        Room for transition segments in a training set, at least 0; those
        beyond are dropped (their count is kept).

    Raises
    ------
    ValueError
        For a value out of its bounds.
    """

    resolution: int | tuple[int, int] = 64
    half_width_cells: Range = (1.0, 2.5)
    centre_shift_cells: float = 0.5
    rotation_deg: float = 12.0
    electrons: Range = (4, 7)
    max_triple_points: int = 64
    max_segments: int = 160

    def __post_init__(self) -> None:
        whole("ScanSampler", "max_segments", self.max_segments, minimum=0)
        sizes = self.resolution if isinstance(self.resolution, tuple) else (self.resolution,)
        if len(sizes) not in (1, 2):
            raise ValueError(f"ScanSampler: resolution = {value_text(self.resolution)}; it "
                             f"must be one number of pixels per axis or an (x, y) pair")
        for size in sizes:
            checks.count("ScanSampler", "resolution", size, minimum=2,
                         most=checks.MAX_AXIS_POINTS, reason="the points of a scan's axis")
        whole("ScanSampler", "max_triple_points", self.max_triple_points, minimum=0)
        _check_fields(self, ("half_width_cells", "electrons"), positive=("half_width_cells",))
        positive("ScanSampler", "centre_shift_cells", self.centre_shift_cells, "cells", zero=True)
        positive("ScanSampler", "rotation_deg", self.rotation_deg, "°", zero=True)

    @property
    def shape(self) -> tuple[int, int]:
        """Pixels along (x, y)."""
        if isinstance(self.resolution, tuple):
            return int(self.resolution[0]), int(self.resolution[1])
        return int(self.resolution), int(self.resolution)

    def draw(self, device: Device, positions: NDArray[np.float64],
             gate_error: NDArray[np.float64], rng: np.random.Generator
             ) -> tuple[tuple[int, int], dict[str, float], tuple[Axis, Axis]]:
        """The pair of dots swept, the configuration the scan is centred on
        and its two axes.

        As on the bench, the pair is one of neighbouring dots beside a
        sensor (a dot of it within 1.6 sites of one), so that some sensor
        sees both dots' lines; any neighbouring pair if none is.

        Parameters
        ----------
        device : Device
            The device scanned (`ArraySampler.draw`).
        positions : (n_dots + n_sensors, 2) ndarray
            Its dots' and sensors' positions in lattice sites.
        gate_error : (n_dots + n_sensors, n_dots + n_sensors) ndarray
            The error of the virtual gates the axes follow, mV per mV
            (`ArtefactSampler.draw`).
        rng : numpy.random.Generator
            The sample's stream for the scan.

        Returns
        -------
        swept : tuple of int
            The dots whose virtual plungers the x and y axes follow.
        centre : dict of str to float
            The operating point of the centre configuration, {gate: mV},
            the sensors not yet tuned.
        axes : tuple of Axis
            The x (fast) and y axes, in mV.
        """
        n = device.n_dots
        pairs = neighbour_pairs(positions, n)
        near = np.linalg.norm(positions[:n, None] - positions[None, n:], axis=-1).min(axis=1) < 1.6
        pairs = [pair for pair in pairs if near[pair[0]] or near[pair[1]]] or pairs
        a, b = pairs[int(rng.integers(len(pairs)))]
        if rng.random() < 0.5:
            a, b = b, a
        low, high = (int(round(v)) for v in self.electrons)
        # The labels are the closed forms of the array with its sensors left
        # out of the ground state (holding no charge), so the samples are
        # solved so.
        centre = operating_point(device, rng.integers(low, high + 1, n), include_sensors=False)
        arms = device.lever_arms
        plungers = [device.gate_index(g) for g in device.plunger_gates()]
        cells = np.array([device.charging_energies_mev[k, k] / arms[k, plungers[k]] for k in (a, b)])
        half = _uniform(rng, self.half_width_cells, 2) * cells
        shift = _uniform(rng, (-self.centre_shift_cells, self.centre_shift_cells), 2)
        angle = math.radians(float(_uniform(rng, (-self.rotation_deg, self.rotation_deg))))
        # Two virtual plungers (with the artefacts' error), rotated in their
        # plane.
        virtual = imperfect_virtual_gates(device, gate_error)
        unit = virtual[:, [a, b]] * cells  # one cell along each virtual plunger
        cos, sin = math.cos(angle), math.sin(angle)
        directions = [(cos * unit[:, 0] + sin * unit[:, 1]) / cells[0],
                      (-sin * unit[:, 0] + cos * unit[:, 1]) / cells[1]]
        labels = [f"v{device.plunger_gates()[k]}" for k in (a, b)]
        x, y = (Axis(label=labels[i], unit="mV",
                     values=np.linspace(shift[i] * cells[i] - half[i],
                                        shift[i] * cells[i] + half[i], self.shape[i]),
                     direction=directions[i]) for i in range(2))
        return (a, b), centre, (x, y)


@dataclass(frozen=True, kw_only=True)
class SensorSampler:
    """Random sensor settings, one draw per sensor.

    Parameters
    ----------
    peak_conductance_e2h : (low, high), optional
        Height of the sensor's Coulomb peaks, e²/h, above 0.
    temperature_k : (low, high), optional
        The sensor's electron temperature, K, above 0.
    tunnel_rate_log_hz : (low, high), optional
        Total tunnel rate to the sensor's leads, 1/s, log-uniform, above 0.
    flank : (low, high), optional
        Where on its peak the sensor sits at the scan's centre, in half
        widths from the top, at least 0; the rising or the falling flank
        with equal probability.

    Raises
    ------
    ValueError
        For a range out of its bounds.
    """

    peak_conductance_e2h: Range = (0.2, 1.0)
    temperature_k: Range = (0.06, 0.16)
    tunnel_rate_log_hz: Range = (2e11, 8e11)
    flank: Range = (0.7, 1.1)

    def __post_init__(self) -> None:
        _check_fields(self, ("peak_conductance_e2h", "temperature_k", "tunnel_rate_log_hz",
                             "flank"), positive=("peak_conductance_e2h", "temperature_k",
                                                 "tunnel_rate_log_hz"))

    def draw(self, name: str, rng: np.random.Generator) -> tuple[Sensor, float]:
        """A random sensor and where on its peak it sits.

        Parameters
        ----------
        name : str
            The sensing dot of the device.
        rng : numpy.random.Generator
            The stream the settings are drawn from.

        Returns
        -------
        sensor : Sensor
        detuning_mev : float
            Its operating point from the top of its peak, meV (as
            `tune_sensor` takes it).
        """
        sensor = Sensor(name, peak_conductance_e2h=float(_uniform(rng, self.peak_conductance_e2h)),
                        temperature_k=float(_uniform(rng, self.temperature_k)),
                        tunnel_rate_hz=float(_log_uniform(rng, self.tunnel_rate_log_hz)))
        side = 1.0 if rng.random() < 0.5 else -1.0
        return sensor, side * float(_uniform(rng, self.flank)) * sensor.width_mev / 2


@dataclass(frozen=True, kw_only=True)
class NoiseSampler:
    """Random noise and readout of a measurement, every source on.

    Every source of `Noise` is always on, its size drawn from the ranges
    below. Sizes in the signal's unit (e²/h) are fractions of the sensor's
    peak conductance; times are in dwells (points). Each range is (low,
    high), drawn uniformly, or log-uniformly where its name says ``log``.

    Parameters
    ----------
    dwell_log_s : (float, float), optional
        Time per pixel, s, log-uniform (one for every sensor of a scan).
    white_fraction : (float, float), optional
        White noise's σ, in peak conductances.
    pink_mev : (float, float), optional
        1/f amplitude on the sensor's potential at 1 Hz, meV/√Hz (0.02–0.15
        µeV/√Hz by default).
    telegraph : int, optional
        Up to this many fluctuators per sensor (0 … telegraph, uniform), at
        most 8.
    telegraph_coupling_mev : (float, float), optional
        Each fluctuator's shift of the sensor's potential, meV.
    telegraph_time_log_s : (float, float), optional
        Mean times in each state, s, log-uniform.
    drift_mev_per_s : (float, float), optional
        Drift of the sensor's potential, meV/s (0–5 µeV/s by default).
    dot_charge_mev : (float, float), optional
        1/f charge noise on every dot's potential at 1 Hz, meV/√Hz (one
        value for the array, shared by its sensors' scans; 0.5–5 µeV/√Hz
        by default).
    dot_charge_correlation : (float, float), optional
        Its correlation between neighbouring dots on the lattice (at most
        1/4, which every lattice of up to four neighbours allows).
    filter_dwells_log : (float, float), optional
        The readout's low-pass time constant in dwells, log-uniform.
    row_settling_fraction, row_settling_dwells : (float, float), optional
        The offset at each row start in peak conductances and its decay
        time in dwells.
    scan_settling_fraction, scan_settling_rows : (float, float), optional
        The offset at the start of the scan in peak conductances and its
        decay time in rows.
    pickup_log_hz : (float, float), optional
        The pickup's frequency in Hz, log-uniform (aliased above half the
        point rate, as measured).
    pickup_white : (float, float), optional
        Its amplitude in units of the white noise's σ.
    row_ramp_fraction, row_ramp_dwells : (float, float), optional
        A row start settling as a linear ramp (`LinearSettling`): its
        offset in peak conductances and its length in dwells.
    row_reset_white, row_reset_correlation : (float, float), optional
        An offset of each row from a reset at its start (`RowResets`): its
        σ in units of the white noise's σ, and the correlation of
        neighbouring rows' offsets (below 0.99).
    dot_traps : int, optional
        Up to this many two-level fluctuators beside the dots (0 …
        dot_traps, uniform), at most 8: the jumps of the lines' wander.
    dot_trap_coupling_mev : (float, float), optional
        Each trap's shift of its nearest dot's potential, meV, either sign
        (half of it on the dot's neighbours).
    dot_trap_share : (float, float), optional
        The share of time a trap spends in its upper state, in (0, 1).
    dot_trap_rows_log : (float, float), optional
        A trap's mean dwell in its upper state, in rows' time, log-uniform.

    Raises
    ------
    ValueError
        If a range is not a (low, high) pair of finite numbers with
        0 ≤ low ≤ high (low above 0 for times and frequencies),
        `dot_charge_correlation` reaches above 1/4, or `telegraph` is not a whole
        number from 0 to 8.
    TypeError
        If `telegraph` is not a number.

    Examples
    --------
    Quieter sensors than the default, charge noise on the dots as before:

    >>> from velmora_sim.training.samplers import NoiseSampler, TrainingSettings
    >>> quiet = NoiseSampler(white_fraction=(0.002, 0.01), pink_mev=(0.0001, 0.0005))
    >>> settings = TrainingSettings(noise=quiet)
    """

    dwell_log_s: Range = (3e-4, 3e-3)
    white_fraction: Range = (0.00003, 0.0005)
    pink_mev: Range = (0.00002, 0.00015)
    telegraph: int = 1
    telegraph_coupling_mev: Range = (0.0005, 0.003)
    telegraph_time_log_s: Range = (0.01, 1.0)
    drift_mev_per_s: Range = (0.0, 0.005)
    dot_charge_mev: Range = (0.0005, 0.005)
    dot_charge_correlation: Range = (0.0, 0.2)
    filter_dwells_log: Range = (0.02, 0.3)
    row_settling_fraction: Range = (0.0, 0.003)
    row_settling_dwells: Range = (2.0, 8.0)
    row_ramp_fraction: Range = (0.003, 0.015)
    row_ramp_dwells: Range = (15.0, 35.0)
    row_reset_white: Range = (2.5, 5.0)
    row_reset_correlation: Range = (0.25, 0.6)
    dot_traps: int = 4
    dot_trap_coupling_mev: Range = (0.05, 0.2)
    dot_trap_share: Range = (0.01, 0.08)
    dot_trap_rows_log: Range = (1.0, 4.0)
    scan_settling_fraction: Range = (0.0, 0.05)
    scan_settling_rows: Range = (0.5, 3.0)
    pickup_log_hz: Range = (1.0, 1000.0)
    pickup_white: Range = (0.1, 0.5)

    def __post_init__(self) -> None:
        checks.count("NoiseSampler", "telegraph", self.telegraph, most=checks.MAX_FLUCTUATORS,
                     meaning="the number of fluctuators of a sensor",
                     reason="the signal mixes the joint states of those switching during a "
                             "point, a cost that triples with each")
        checks.count("NoiseSampler", "dot_traps", self.dot_traps, most=checks.MAX_FLUCTUATORS,
                     meaning="the number of fluctuators beside the dots",
                     reason="each is a trace drawn switch by switch over the whole scan")
        span("NoiseSampler", "row_reset_correlation", self.row_reset_correlation, most=0.99)
        span("NoiseSampler", "dot_trap_share", self.dot_trap_share, above=True, most=0.99)
        _check_fields(self, ("dwell_log_s", "white_fraction", "pink_mev",
                             "telegraph_coupling_mev", "telegraph_time_log_s",
                             "drift_mev_per_s", "dot_charge_mev", "filter_dwells_log",
                             "row_settling_fraction", "row_settling_dwells",
                             "scan_settling_fraction", "scan_settling_rows", "pickup_log_hz",
                             "pickup_white", "row_ramp_fraction", "row_ramp_dwells",
                             "row_reset_white", "dot_trap_coupling_mev", "dot_trap_rows_log"),
                      positive=("dwell_log_s", "telegraph_time_log_s", "filter_dwells_log",
                                "row_settling_dwells", "scan_settling_rows", "pickup_log_hz",
                                "row_ramp_dwells", "dot_trap_rows_log"))
        span("NoiseSampler", "dot_charge_correlation", self.dot_charge_correlation, most=0.25)

    def dot_charge(self, neighbours: Sequence[tuple[str, str]],
             rng: np.random.Generator) -> DotChargeNoise:
        """The array's charge noise, correlated between the lattice's
        neighbours.

        Parameters
        ----------
        neighbours : sequence of (str, str)
            The pairs of neighbouring dots, by name.
        rng : numpy.random.Generator
            The sample's stream for the noise's settings.

        Returns
        -------
        DotChargeNoise
            One amplitude (`dot_charge_mev`) and one correlation
            (`dot_charge_correlation`) for the whole array.
        """
        return DotChargeNoise(amplitude_mev=float(_uniform(rng, self.dot_charge_mev)),
                              correlation=float(_uniform(rng, self.dot_charge_correlation)),
                              neighbours=tuple(neighbours))

    def draw(self, sensors: Sequence[Sensor], neighbours: Sequence[tuple[str, str]],
             row_points: int, rng: np.random.Generator
             ) -> tuple[float, DotChargeNoise, tuple[Noise, ...]]:
        """The scan's dwell, the array's charge noise and each sensor's noise
        and readout.

        Parameters
        ----------
        sensors : sequence of Sensor
            The sensors that read the scan; their peak conductances scale
            the sizes drawn in the signal's unit.
        neighbours : sequence of (str, str)
            The pairs of neighbouring dots of the lattice, by name.
        row_points : int
            Pixels a row, the unit of `scan_settling_rows`.
        rng : numpy.random.Generator
            The sample's stream for the noise's settings.

        Returns
        -------
        dwell_s : float
            Time per pixel, s, one for every sensor.
        charge_noise : DotChargeNoise
            The array's charge noise, the same whichever sensor reads it.
        noises : tuple of Noise
            One per sensor, every source on: the layer's own as the ranges
            say, then every registered source with a draw of its own
            (`noise.NoiseSource.draw`).
        """
        dwell_s = float(_log_uniform(rng, self.dwell_log_s))
        dots = self.dot_charge(neighbours, rng)
        noises = [self.noise(sensor.peak_conductance_e2h, dwell_s, row_points, rng)
                  for sensor in sensors]
        # Registered sources that bring a draw of their own, after every
        # sensor's sources of the layer: those draw what they drew before.
        for k, sensor in enumerate(sensors):
            context = SensorDraw(sensor.peak_conductance_e2h, dwell_s, row_points)
            drawn = {source.name: source.draw(rng, context) for source in noise_sources()
                     if source.draw is not None}
            if drawn:
                noises[k] = noises[k].replace(**drawn)
        return dwell_s, dots, tuple(noises)

    def noise(self, peak_conductance_e2h: float, dwell_s: float, row_points: int,
              rng: np.random.Generator) -> Noise:
        """One sensor's noise and readout.

        Parameters
        ----------
        peak_conductance_e2h : float
            The sensor's peak conductance, e²/h: the unit of the sizes
            drawn in the signal's unit.
        dwell_s : float
            Time per pixel, s (drawn once per scan from `dwell_log_s`).
        row_points : int
            Pixels a row, the unit of `scan_settling_rows`.
        rng : numpy.random.Generator
            The sample's stream for the noise's settings.

        Returns
        -------
        Noise
            Every source on the sensor and the readout, its size drawn.
        """
        fluctuators = tuple(
            TelegraphNoise(coupling_mev=float(_uniform(rng, self.telegraph_coupling_mev)),
                           mean_time_low_s=float(_log_uniform(rng, self.telegraph_time_log_s)),
                           mean_time_high_s=float(_log_uniform(rng, self.telegraph_time_log_s)))
            for _ in range(int(rng.integers(self.telegraph + 1))))
        sigma = float(_uniform(rng, self.white_fraction)) * peak_conductance_e2h
        return Noise(
            dwell_s=dwell_s, white=WhiteNoise(sigma_e2h=sigma),
            pink=PinkNoise(amplitude_mev=float(_uniform(rng, self.pink_mev))),
            telegraph=fluctuators,
            drift=Drift(rate_mev_per_s=float(_uniform(rng, self.drift_mev_per_s))),
            readout_filter=ReadoutFilter(
                time_constant_s=float(_log_uniform(rng, self.filter_dwells_log)) * dwell_s),
            row_settling=Settling(
                amplitude_e2h=float(_uniform(rng, self.row_settling_fraction)) * peak_conductance_e2h,
                time_constant_s=float(_uniform(rng, self.row_settling_dwells)) * dwell_s),
            scan_settling=Settling(
                amplitude_e2h=float(_uniform(rng, self.scan_settling_fraction)) * peak_conductance_e2h,
                time_constant_s=float(_uniform(rng, self.scan_settling_rows)) * row_points
                * dwell_s),
            pickup=Pickup(frequency_hz=float(_log_uniform(rng, self.pickup_log_hz)),
                          amplitude_e2h=float(_uniform(rng, self.pickup_white)) * sigma),
            row_ramp=LinearSettling(
                amplitude_e2h=float(_uniform(rng, self.row_ramp_fraction)) * peak_conductance_e2h,
                duration_s=float(_uniform(rng, self.row_ramp_dwells)) * dwell_s),
            row_resets=RowResets(
                sigma_e2h=float(_uniform(rng, self.row_reset_white)) * sigma,
                correlation=float(_uniform(rng, self.row_reset_correlation))))

    def traps(self, dots: Sequence[str], neighbours: Sequence[tuple[str, str]],
              dwell_s: float, row_points: int, rng: np.random.Generator
              ) -> DotFluctuators | None:
        """Two-level fluctuators beside the dots: the jumps of the lines'
        wander.

        Parameters
        ----------
        dots : sequence of str
            The array's dots.
        neighbours : sequence of (str, str)
            The pairs of neighbouring dots; a trap reaches its nearest dot
            and, by half as much, that dot's neighbours.
        dwell_s : float
            Time per pixel, s.
        row_points : int
            Pixels a row, the unit of `dot_trap_rows_log`.
        rng : numpy.random.Generator
            The sample's stream for the noise's settings.

        Returns
        -------
        DotFluctuators or None
            None where no trap is drawn.
        """
        found = []
        for _ in range(int(rng.integers(self.dot_traps + 1))):
            dot = dots[int(rng.integers(len(dots)))]
            shift = float(_uniform(rng, self.dot_trap_coupling_mev))
            shift = shift if rng.random() < 0.5 else -shift
            couplings = {dot: shift}
            for a, b in neighbours:
                if dot in (a, b):
                    couplings[b if a == dot else a] = 0.5 * shift
            share = float(_uniform(rng, self.dot_trap_share))
            high = float(_log_uniform(rng, self.dot_trap_rows_log)) * row_points * dwell_s
            found.append(DotFluctuator(couplings_mev=couplings, low=high * (1 - share) / share,
                                       high=high))
        return DotFluctuators(fluctuators=tuple(found), dwell_s=dwell_s) if found else None


@dataclass(frozen=True, kw_only=True)
class ArtefactSampler:
    """Random artefacts of a measurement: latching, dot jumps, imperfect
    virtual gates and the sensor's background.

    Each range is (low, high), drawn uniformly, or log-uniformly where its
    name says ``log``; the artefacts themselves are those of `artefacts`.

    Parameters
    ----------
    latching : float, optional
        Probability that a dot is slow to its lead (per dot), 0 … 1.
    latching_rate_log_hz : (float, float), optional
        A slow dot's tunnel rate to its lead, 1/s, log-uniform: a dot lags
        1 / (1 - exp(-Γ dwell)) - 1 pixels on average (Γ dwell = 0.3 lags
        2.9 pixels, and half a row of 64 points once in 10⁴ lines). Other
        dots are fast (1000 per pixel).
    jumps : int, optional
        Up to this many dot jumps per scan (0 … jumps, uniform), each on a
        random dot at a random point of the sweep; at most 100.
    jump_offset_e : (float, float), optional
        Size of a jump, electrons of offset charge, either sign.
    jump_returns : float, optional
        Probability that a jump ends again at a later random point, 0 … 1.
    virtual_gate_error : (float, float), optional
        σ of the virtual-gate error between dots, mV per mV (uniform draw
        of σ, then Gaussian entries).
    sensor_crossing : float, optional
        Probability that a sensor is left uncompensated (per sensor), 0 …
        1: its background is `sensor_background`'s, and the sweep may slide
        it across its peaks.
    sensor_background : (float, float), optional
        σ of an uncompensated sensor's row of the virtual-gate error, in mV
        of its own plunger per mV swept (a plunger's own reach onto an
        uncompensated sensor is typically 0.1–0.3).
    sensor_slide : (float, float), optional
        A compensated sensor's residual background: its potential changes
        by this many half widths of its peak from one corner of the scan
        to the opposite one (shared between the axes at random, either
        sign), around its flank at the scan's centre; so it stays on that
        flank, the background a gentle slope.

    Raises
    ------
    ValueError
        If a probability is not finite or outside 0 … 1, a range is not a
        (low, high) pair of finite numbers with 0 ≤ low ≤ high (low above 0
        for `latching_rate_log_hz`), or `jumps` is not a whole number from 0
        to 100.
    TypeError
        If a probability or `jumps` is not a number.

    Examples
    --------
    Every dot slow to its lead, no jumps:

    >>> from velmora_sim.training.samplers import ArtefactSampler, TrainingSettings
    >>> slow = ArtefactSampler(latching=1.0, jumps=0)
    >>> settings = TrainingSettings(artefacts=slow)
    """

    latching: float = 0.2
    latching_rate_log_hz: Range = (300.0, 3e4)
    jumps: int = 1
    jump_offset_e: Range = (0.05, 0.3)
    jump_returns: float = 0.5
    virtual_gate_error: Range = (0.0, 0.04)
    sensor_crossing: float = 0.1
    sensor_background: Range = (0.05, 0.25)
    sensor_slide: Range = (0.4, 1.0)

    def __post_init__(self) -> None:
        checks.count("ArtefactSampler", "jumps", self.jumps, most=checks.MAX_JUMPS,
                     meaning="the number of dot jumps of a scan",
                     reason="each breaks every line of its dot")
        for name in ("latching", "jump_returns", "sensor_crossing"):
            value = getattr(self, name)
            if not (0.0 <= finite("ArtefactSampler", name, value) <= 1.0):
                raise ValueError(f"ArtefactSampler: {name} = {value_text(value)}; it is a "
                                 f"probability, in 0 … 1")
        _check_fields(self, ("latching_rate_log_hz", "jump_offset_e", "virtual_gate_error",
                             "sensor_background", "sensor_slide"),
                      positive=("latching_rate_log_hz",))

    def draw(self, device: Device, n_points: int, rng: np.random.Generator
             ) -> tuple[NDArray[np.float64], tuple[DotJump, ...], NDArray[np.float64],
                        NDArray[np.float64]]:
        """One scan's artefacts.

        Parameters
        ----------
        device : Device
            The device scanned.
        n_points : int
            Points of the scan, in sweep order.
        rng : numpy.random.Generator
            The sample's stream for the artefacts' settings.

        Returns
        -------
        gate_error : (n_dots + n_sensors, n_dots + n_sensors) ndarray
            The error of the virtual gates, mV per mV (sensor rows: the
            sensor's background; `imperfect_virtual_gates`).
        jumps : tuple of DotJump
            The dot jumps of the scan.
        rates_hz : (n_dots,) ndarray
            Each slow dot's tunnel rate to its lead, 1/s; NaN for a fast
            dot (1000 per pixel, whatever the dwell).
        slides : (n_sensors, 2) ndarray
            Each compensated sensor's residual background along x and y,
            in half widths of its peak over the scan's span (either sign);
            NaN for an uncompensated sensor (`sensor_crossing`).
        """
        n, m = device.n_dots, device.n_sensors
        gate_error = np.zeros((n + m, n + m))
        sigma = float(_uniform(rng, self.virtual_gate_error))
        gate_error[:n, :n] = rng.normal(0.0, sigma, (n, n))
        np.fill_diagonal(gate_error, 0.0)
        crossing = rng.random(m) < self.sensor_crossing
        gate_error[n:, :n] = rng.normal(0.0, float(_uniform(rng, self.sensor_background)), (m, n))
        gate_error[n:, :n] *= crossing[:, None]
        share = rng.uniform(0.0, 1.0, m)
        slide = _uniform(rng, self.sensor_slide, m) * rng.choice((-1.0, 1.0), (m, 2)).T
        slides = np.where(crossing[:, None], np.nan, (slide * np.stack([share, 1 - share])).T)
        jumps = []
        for _ in range(int(rng.integers(self.jumps + 1))):
            start = int(rng.integers(1, n_points))
            stop = (int(rng.integers(start + 1, n_points + 1))
                    if rng.random() < self.jump_returns else None)
            size = float(_uniform(rng, self.jump_offset_e))
            jumps.append(DotJump(dot=device.dots[int(rng.integers(n))], start=start,
                                 offset_e=size if rng.random() < 0.5 else -size, stop=stop))
        slow = rng.random(n) < self.latching
        rates_hz = np.where(slow, _log_uniform(rng, self.latching_rate_log_hz, n), np.nan)
        return gate_error, tuple(jumps), rates_hz, slides


@dataclass(frozen=True, kw_only=True)
class TrainingSettings:
    """What every sample of a training set is drawn from.

    Parameters
    ----------
    array : ArraySampler, optional
        The device: lattice, capacitances, tunnel couplings, temperature.
    scan : ScanSampler, optional
        The pair of dots swept, the scan's span, centre and rotation.
    sensors : SensorSampler, optional
        Each sensor's peak, temperature, tunnel rate and flank.
    noise : NoiseSampler or None, optional
        Each sensor's noise and readout; None leaves every noise source out.
    artefacts : ArtefactSampler or None, optional
        Latching, dot jumps, imperfect virtual gates, the sensor's
        background; None leaves every artefact out.
    tolerance : float, optional
        velmora's tolerance of the ground states (finite, at least 0; 0.5
        decides every dot near a transition by energy).
    visibility : VisibilitySettings, optional
        The step detector's window and the least contrast of a visible
        transition (`visibility`).

    Raises
    ------
    TypeError
        If a field is not of its sampler's class (or None where allowed).
    ValueError
        If `tolerance` is not finite and at least 0.

    Examples
    --------
    >>> from velmora_sim.training import samplers
    >>> settings = samplers.TrainingSettings(
    ...     array=samplers.ArraySampler(n_dots=2, layouts=("chain",)),
    ...     scan=samplers.ScanSampler(resolution=16), noise=None, artefacts=None)
    >>> samplers.training_sample(settings, 7).signals[0].values.shape
    (16, 16)
    """

    array: ArraySampler = field(default_factory=ArraySampler)
    scan: ScanSampler = field(default_factory=ScanSampler)
    sensors: SensorSampler = field(default_factory=SensorSampler)
    noise: NoiseSampler | None = field(default_factory=NoiseSampler)
    artefacts: ArtefactSampler | None = field(default_factory=ArtefactSampler)
    tolerance: float = 0.5
    visibility: VisibilitySettings = field(default_factory=VisibilitySettings)

    def __post_init__(self) -> None:
        for name, kind, optional in (("array", ArraySampler, False),
                                     ("visibility", VisibilitySettings, False),
                                     ("scan", ScanSampler, False),
                                     ("sensors", SensorSampler, False),
                                     ("noise", NoiseSampler, True),
                                     ("artefacts", ArtefactSampler, True)):
            value = getattr(self, name)
            if not isinstance(value, kind) and not (optional and value is None):
                # A number as itself, another object by its class (its repr
                # can run to lines).
                given = (f"= {value_text(value)}" if value is None or isinstance(
                    value, (int, float, str)) else f"is {checks.kind(value)}")
                raise TypeError(f"TrainingSettings: {name} {given}; it must be "
                                f"{'an' if kind.__name__[0] in 'AEIOU' else 'a'} "
                                f"{kind.__name__}{' or None' if optional else ''}, e.g. "
                                f"{name}={kind.__name__}()")
        positive("TrainingSettings", "tolerance", self.tolerance, zero=True,
                 meaning="velmora's tolerance around one half")

    def sample_bytes(self) -> int:
        """About how much memory one sample takes while it is drawn.

        Returns
        -------
        int
            Bytes: every point's numbers of 8 bytes (occupations, thermal
            means, offsets, voltages, each sensor's signal and potential)
            and its masks.
        """
        n, m = self.array.n_dots, self.array.n_sensors
        per_point = 8 * (6 * n + 4 * m + 4) + n + n * (n - 1) // 2
        nx, ny = self.scan.shape
        return nx * ny * per_point


# The spawn key of the stream that picks a mixture's member for a seed
# (beside the concerns' keys 0, 1, ... and the redraws' key).
MIXTURE_KEY = 2**32 - 2


@dataclass(frozen=True, kw_only=True)
class TrainingMixture:
    """Several training settings mixed in one set: each seed's sample is
    drawn from one of them (dot counts, layouts, scan shapes, platforms
    mixed), picked by a stream of its own, so the same seed always picks
    the same member.

    Parameters
    ----------
    members : tuple of TrainingSettings
        What the samples are drawn from, at least one. They must agree in
        what a stored set pads (noise and artefacts on or off alike, the
        fluctuators', jumps' and triple points' room), so that their
        samples stack into one set (`datasets.stack_sets`).
    weights : tuple of float, optional
        Each member's share, finite and at least 0, not all 0 (default:
        equal shares).

    Raises
    ------
    TypeError
        If a member is not a TrainingSettings, or `members` is not a tuple.
    ValueError
        If there is no member, the weights do not match the members or are
        out of range, or the members pad differently.

    Examples
    --------
    >>> from velmora_sim.training import samplers
    >>> mixed = samplers.TrainingMixture(members=(
    ...     samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=2)),
    ...     samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=3),
    ...                               scan=samplers.ScanSampler(resolution=(48, 32)))))
    >>> mixed.member(7).array.n_dots in (2, 3)
    True
    """

    members: tuple[TrainingSettings, ...]
    weights: tuple[float, ...] | None = None

    def __post_init__(self) -> None:
        if not isinstance(self.members, tuple):
            raise TypeError(f"TrainingMixture: members is {checks.kind(self.members)}; it must "
                            f"be a tuple of TrainingSettings")
        if not self.members:
            raise ValueError("TrainingMixture: members = (); it must hold at least one "
                             "TrainingSettings")
        for member in self.members:
            if not isinstance(member, TrainingSettings):
                raise TypeError(f"TrainingMixture: a member is {checks.kind(member)}; each "
                                f"must be a TrainingSettings")
        if self.weights is not None:
            if len(self.weights) != len(self.members):
                raise ValueError(f"TrainingMixture: weights = {value_text(self.weights)}; it "
                                 f"must give one share for each of the {len(self.members)} "
                                 f"members")
            for weight in self.weights:
                positive("TrainingMixture", "weights", weight, zero=True,
                         meaning="a member's share")
            if sum(self.weights) <= 0:
                raise ValueError(f"TrainingMixture: weights = {value_text(self.weights)}; "
                                 f"at least one share must be above 0")
        padded = {_padded(member) for member in self.members}
        if len(padded) > 1:
            raise ValueError("TrainingMixture: members = (...); they must pad alike (noise "
                             "and artefacts on or off alike, the same NoiseSampler(telegraph"
                             "=...), ArtefactSampler(jumps=...), ScanSampler("
                             "max_triple_points=..., max_segments=...) and visibility), so that "
                             "their samples stack into one set")

    def member(self, seed: int) -> TrainingSettings:
        """The settings a seed's sample is drawn from.

        Parameters
        ----------
        seed : int
            The sample's seed, an integer from 0 to 2**63 - 1.

        Returns
        -------
        TrainingSettings
        """
        seed = sample_seed("TrainingMixture.member", seed)
        if len(self.members) == 1:
            return self.members[0]
        weights = np.ones(len(self.members)) if self.weights is None else np.array(self.weights)
        rng = np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(MIXTURE_KEY,)))
        return self.members[int(rng.choice(len(self.members), p=weights / weights.sum()))]

    def sample_bytes(self) -> int:
        """About how much memory one sample takes while it is drawn, at
        most (`TrainingSettings.sample_bytes` of the largest member).

        Returns
        -------
        int
        """
        return max(member.sample_bytes() for member in self.members)


def _padded(settings: TrainingSettings) -> tuple[object, ...]:
    """What a stored set's padded dimensions are sized by."""
    return (settings.noise is None, settings.artefacts is None,
            None if settings.noise is None else settings.noise.telegraph,
            None if settings.artefacts is None else settings.artefacts.jumps,
            settings.scan.max_triple_points, settings.scan.max_segments,
            settings.visibility)


@dataclass(frozen=True, eq=False, kw_only=True)
class TrainingSample:
    """One sample and its labels, as `training_sample` draws it.

    Parameters
    ----------
    seed : int
        The sample's seed, which labels it.
    device : Device
        The random device.
    positions : (n_dots + n_sensors, 2) ndarray
        Its dots' and sensors' positions in lattice sites (row, column).
    lattice : tuple of int
        The lattice's (rows, columns).
    swept : tuple of int
        The dots (indices) whose virtual plungers the x and y axes follow.
    scan : Scan
        The scan, its axes in mV, around the operating point with the
        sensors tuned.
    ground : ChargeDiagram
        The ground states, with the jumps' and the dots' charge noise's
        offsets (the labels' source).
    measured : (ny, nx, n_dots) ndarray
        The occupations the sweep saw (latching holds charges behind).
    signals : tuple of SensorSignal
        One per sensor, e²/h.
    detunings_mev : (n_sensors,) ndarray
        Each sensor's operating point from the top of its peak, meV.
    noises : tuple of Noise or None
        Each sensor's noise and readout (None without noise).
    charge_noise : DotChargeNoise or None
        The charge noise on the array's dots, in its ground state (None
        without noise).
    tunnel_rates_hz : (n_dots,) ndarray
        Each dot's tunnel rate to its lead, 1/s (inf without artefacts).
    dwell_s : float
        Time per pixel, s.
    jumps : tuple of DotJump
        The dot jumps of the scan.
    artefacts : tuple
        The artefacts of the registered kinds drawn for the scan
        (`artefacts.register_artefact`), none by default.
    gate_error : (n_dots + n_sensors, n_dots + n_sensors) ndarray
        The error of the virtual gates, mV per mV (sensor rows: its
        background).
    lead : (n_dots, ny, nx) ndarray of bool
        Lead transitions of each dot (`labels.transition_masks`).
    interdot : (n_pairs, ny, nx) ndarray of bool
        Interdot transitions of each pair of `labels.dot_pairs`.
    triple_points : (m, 2) ndarray
        The swept pair's triple points, mV along the scan's axes, without
        the jumps' offsets.
    triple_kinds : (m,) ndarray of int8
        +1 electron-like, -1 hole-like.
    segments : Segments
        The transition segments of the device without the jumps' and the
        charge noise's offsets (`labels.transition_segments`).
    visibility : Visibility
        What the signals show of the transitions (`visibility`).
    """

    seed: int
    device: Device
    positions: NDArray[np.float64]
    lattice: tuple[int, int]
    swept: tuple[int, int]
    scan: Scan
    ground: ChargeDiagram
    measured: NDArray[np.float64]
    signals: tuple[SensorSignal, ...]
    detunings_mev: NDArray[np.float64]
    noises: tuple[Noise | None, ...]
    charge_noise: DotChargeNoise | None
    tunnel_rates_hz: NDArray[np.float64]
    dwell_s: float
    jumps: tuple[DotJump, ...]
    artefacts: tuple[Any, ...] = ()
    gate_error: NDArray[np.float64]
    lead: NDArray[np.bool_]
    interdot: NDArray[np.bool_]
    triple_points: NDArray[np.float64]
    triple_kinds: NDArray[np.int8]
    segments: Segments
    visibility: Visibility


def sample_seed(where: str, seed: object) -> int:
    """A sample's seed, checked: an integer from 0 to 2**63 - 1, which also
    labels it.

    Parameters
    ----------
    where : str
        The caller, named in the message.
    seed : object
        The seed given.

    Returns
    -------
    int

    Raises
    ------
    TypeError, ValueError
        For anything but an integer from 0 to 2**63 - 1 (a SeedSequence too:
        it cannot label a sample).
    """
    checked = checks.seed(where, seed)
    if not isinstance(checked, int):
        raise TypeError(f"{where}: seed is {checks.kind(seed)}; a training sample's seed is "
                        f"an integer from 0 to 2**63 - 1, which labels it")
    return checked


def training_sample(settings: TrainingSettings | TrainingMixture, seed: int) -> TrainingSample:
    """The sample of one seed, the same one wherever it is computed.

    Each sampler draws its part from its own stream of the seed (the
    module's description); the measurement is the measurement wing's chain
    (`velmora_sim.measurement.pipeline`): the ground state with the dot
    jumps and the dots' charge noise, the occupations the sweep sees with
    latching, and every sensor's signal with its noise.

    Parameters
    ----------
    settings : TrainingSettings or TrainingMixture
        What the sample is drawn from (a mixture: its member for the seed,
        `TrainingMixture.member`).
    seed : int
        At least 0; it labels the sample.

    Returns
    -------
    TrainingSample
        The device, scan, ground states, signals, every parameter drawn and
        the labels.

    Raises
    ------
    TypeError, ValueError
        For a seed that is not an integer from 0 to 2**63 - 1, or settings
        that are not a TrainingSettings.
    MemoryError
        If a sample of the settings' resolution cannot fit in this
        machine's memory.
    """
    seed = sample_seed("training_sample", seed)
    if isinstance(settings, TrainingMixture):
        settings = settings.member(seed)
    if not isinstance(settings, TrainingSettings):
        raise TypeError(f"training_sample: settings is {checks.kind(settings)}; it must be "
                        f"a TrainingSettings or a TrainingMixture")
    checks.fits_in_memory("training_sample", settings.sample_bytes(),
                          f"a sample of {settings.scan.shape[0]} x "
                          f"{settings.scan.shape[1]} pixels",
                          "lower ScanSampler(resolution=...)")
    for attempt in range(MAX_SAMPLE_DRAWS):
        streams = (np.random.SeedSequence(seed) if attempt == 0 else
                   np.random.SeedSequence(seed, spawn_key=(REDRAW_KEY, attempt)))
        try:
            return _sample(settings, seed, streams)
        except ConfigurationLimitError:
            continue  # too many configurations at a point: drawn again, the same for the seed
    raise ValueError(f"training_sample: seed = {seed}; {MAX_SAMPLE_DRAWS} samples drawn in a "
                     f"row had a point of more configurations within the thermal cutoff than "
                     f"the thermal expectations take; the ranges must give fewer (lower "
                     f"ArraySampler(temperature_k = {value_text(settings.array.temperature_k)} "
                     f"K) or tunnel_coupling_mev = "
                     f"{value_text(settings.array.tunnel_coupling_mev)} meV)")


def _sample(settings: TrainingSettings, seed: int, streams: np.random.SeedSequence
            ) -> TrainingSample:
    """One draw of `training_sample` from the streams of one attempt."""
    concerns = streams.spawn(6)
    device_rng, scan_rng, sensor_rng, noise_rng, artefact_rng, _ = (
        np.random.default_rng(s) for s in concerns)
    device, positions, lattice = settings.array.draw(device_rng)
    n, m = device.n_dots, device.n_sensors
    res, rows = settings.scan.shape  # pixels a row, rows
    gate_error, jumps, slow_hz, slides = (
        settings.artefacts.draw(device, res * rows, artefact_rng) if settings.artefacts
        else (np.zeros((n + m, n + m)), (), np.full(n, np.nan), np.full((m, 2), np.nan)))
    swept, centre, axes = settings.scan.draw(device, positions, gate_error, scan_rng)
    drawn = [settings.sensors.draw(name, sensor_rng) for name in device.sensors]
    sensors = [sensor for sensor, _ in drawn]
    detunings = [detuning for _, detuning in drawn]
    axes = _compensated(device, axes, sensors, slides)
    around = _tuned(device, centre, axes, sensors, detunings)
    scan = Scan(device, *axes, around=around)
    dwell: float = 1e-3
    dots: DotChargeNoise | None = None
    traps: DotFluctuators | None = None
    noises: tuple[Noise | None, ...] = (None,) * m
    if settings.noise is not None:
        neighbours = [(device.dots[i], device.dots[j]) for i, j in neighbour_pairs(positions, n)]
        dwell, dots, noises = settings.noise.draw(sensors, neighbours, res, noise_rng)
        # From a child of the noise's stream: a registered source's draw
        # (the last of the noise's) leaves the traps, and so the lines, as
        # they were drawn.
        traps = settings.noise.traps(device.dots, neighbours, dwell, res,
                                     np.random.default_rng(concerns[3].spawn(1)[0]))
    rates = np.where(np.isnan(slow_hz), 1e3 / dwell, slow_hz)
    if not settings.artefacts:
        rates = np.full(n, np.inf)

    # The measurement's chain, each stage with the sample's own stream:
    # the dots' charge noise is read with the first sensor's noise seed
    # (one array: the same whichever sensor reads it), latching with the
    # sample's own draws, every sensor with its noise seed.
    noise_seeds = streams.spawn(m)
    extras = _registered_artefacts(settings, streams, ScanDraw(device, scan.n_points, dwell))
    charge_noise = (*jumps, *(() if dots is None else (dots,)),
                    *(() if traps is None else (traps,)),
                    *(artefact for artefact, stage in extras if stage == "offsets"))
    ground = solve(scan, tolerance=settings.tolerance, warn=False, charge_noise=charge_noise,
                   seed=noise_seeds[0], include_sensors=False)
    latching = Latching(tunnel_rates_hz=rates) if np.isfinite(rates).any() else None
    seen = pipeline.swept(ground, [*(() if latching is None else (latching,)),
                                   *(artefact for artefact, stage in extras if stage == "swept")],
                          dwell_s=dwell, seed=seed)
    # Unwarned, as solve above: a sensor that passes over its peak or a far
    # dot lost in the noise is part of the variety a training set needs.
    signals = tuple(sensor_signal(seen, sensor, noise=noise, seed=noise_seed, warn=False)
                    for sensor, noise, noise_seed in zip(sensors, noises, noise_seeds))
    lead, interdot, points, kinds, segments = _labels(scan, ground, swept)
    seen_labels = visibility_labels(ground, seen, signals, noises, segments, lead, interdot,
                                    settings=settings.visibility)
    return TrainingSample(
        seed=int(seed), device=device, positions=positions, lattice=lattice, swept=swept,
        scan=scan, ground=ground, measured=seen.occupations, signals=signals,
        detunings_mev=np.array(detunings), noises=tuple(noises), charge_noise=dots,
        tunnel_rates_hz=rates, dwell_s=dwell, jumps=tuple(jumps),
        artefacts=tuple(artefact for artefact, _ in extras), gate_error=gate_error,
        lead=lead, interdot=interdot, triple_points=points, triple_kinds=kinds,
        segments=segments, visibility=seen_labels)


def _registered_artefacts(settings: TrainingSettings, streams: np.random.SeedSequence,
                          context: ScanDraw) -> list[tuple[Any, str]]:
    """Each registered kind of artefact's draw for a sample, with its stage:
    each from its own child of the sample's artefact stream, so that the
    layer's own artefacts draw what they drew before. None without
    artefacts."""
    if settings.artefacts is None:
        return []
    drawn = []
    for kind in artefact_kinds():
        rng = np.random.default_rng(np.random.SeedSequence(
            streams.entropy, spawn_key=(*streams.spawn_key, 4, kind.key)))
        artefact = kind.draw(rng, context)
        if artefact is not None:
            drawn.append((artefact, kind.stage))
    return drawn


def _compensated(device: Device, axes: tuple[Axis, Axis], sensors: Sequence[Sensor],
                 slides: NDArray[np.float64]) -> tuple[Axis, Axis]:
    """The axes with each compensated sensor's virtual gate added, so that
    its potential changes by its slide (half widths of its peak over each
    axis's span) and by no more: the residual of a good compensation."""
    n = device.n_dots
    virtual = device.virtual_gate_matrix
    plungers = [device.gate_index(g) for g in device.plunger_gates()]
    directions = [np.array(axis.direction, dtype=np.float64) for axis in axes]
    for k, sensor in enumerate(sensors):
        if np.isnan(slides[k]).any():
            continue  # uncompensated: its background is the gate error's
        s = n + k
        arm = float(device.lever_arms[s, plungers[s]])
        for i, axis in enumerate(axes):
            spread = float(axis.values[-1] - axis.values[0])
            target = slides[k, i] * sensor.width_mev / 2 / spread if spread else 0.0
            now = float(device.lever_arms[s] @ directions[i])
            directions[i] = directions[i] + virtual[:, s] * (target - now) / arm
    x, y = (Axis(label=axis.label, unit=axis.unit, values=axis.values, direction=direction)
            for axis, direction in zip(axes, directions))
    return x, y


def _tuned(device: Device, centre: dict[str, float], axes: tuple[Axis, Axis],
           sensors: Sequence[Sensor], detunings: Sequence[float]) -> NDArray[np.float64]:
    """The operating point (mV per gate) whose scan has each sensor on its
    drawn flank at the scan's centre, tuned one after the other: each
    moves its own virtual gate, which leaves the array and the other
    sensors where they are."""
    shift = sum(float(np.mean(axis.values)) * np.asarray(axis.direction) for axis in axes)
    point = device.voltages(centre) + shift
    for sensor, detuning in zip(sensors, detunings):
        point = device.voltages(tune_sensor(device, point, sensor, detuning_mev=detuning,
                                            include_sensors=False))
    return np.asarray(point - shift)


def _labels(scan: Scan, ground: ChargeDiagram, swept: tuple[int, int]
            ) -> tuple[NDArray[np.bool_], NDArray[np.bool_], NDArray[np.float64],
                       NDArray[np.int8], Segments]:
    """The masks of the ground states the scan went through (jumps and
    charge noise included), and the triple points of the swept pair and the
    transition segments of the device without them."""
    device = scan.device
    lead, interdot = transition_masks(ground.occupations)
    coupling = scan.coupling(device.c_gd)
    limits = np.array([[axis.values[0], axis.values[-1]] for axis in scan.axes])
    # With dots that grow, the triple points and the segments meet
    # configurations with their own matrices, as the ground state does.
    energies = ConfigurationEnergies.of_scan(scan)
    points, kinds = triple_points(ground.occupations, coupling, device.c_dd_inv, limits, swept,
                                  energies=energies)
    segments = transition_segments(ground.occupations, coupling, device.c_dd_inv,
                                   scan.axes[0].values, scan.axes[1].values, energies=energies)
    return lead, interdot, points, kinds, segments


# Each platform's ranges where they differ from GaAs's (the defaults):
# `capacitance` scales every capacitance of the array and its sensors (a
# smaller dot: charging energies grow as 1 / scale), `plunger` the
# plungers' own capacitances on top (lever arms), the rest are the
# samplers' ranges. docs/simulation.md gives each value's source.
_PLATFORMS: dict[str, dict[str, object]] = {
    "GaAs": {"capacitance": 1.0, "plunger": 1.0},
    "Si/SiGe": {"capacitance": 0.6, "plunger": 1.0, "temperature_k": (0.05, 0.2),
                "tunnel_coupling_mev": (0.005, 0.05), "dot_charge_mev": (0.0003, 0.002)},
    "Si-MOS": {"capacitance": 0.3, "plunger": 1.5, "temperature_k": (0.08, 0.3),
               "tunnel_coupling_mev": (0.005, 0.1), "dot_charge_mev": (0.0005, 0.005)},
    "Ge": {"capacitance": 0.8, "plunger": 1.2, "temperature_k": (0.05, 0.2),
           "tunnel_coupling_mev": (0.005, 0.05), "dot_charge_mev": (0.0003, 0.003)},
}
PLATFORMS = tuple(_PLATFORMS)


def _scaled(bounds: Range, factor: float) -> Range:
    return (bounds[0] * factor, bounds[1] * factor)


def platform_settings(platform: str, *, n_dots: int = 4, n_sensors: int = 1,
                      resolution: int = 64) -> TrainingSettings:
    """Training settings whose ranges cover measured devices of a platform.

    Parameters
    ----------
    platform : {"GaAs", "Si/SiGe", "Si-MOS", "Ge"}
        The material system ("GaAs" gives the samplers' own defaults):
        its charging energies and lever arms, electron temperature, tunnel
        couplings and charge noise (docs/simulation.md gives each range's
        source).
    n_dots, n_sensors : int, optional
        As in `ArraySampler`.
    resolution : int, optional
        As in `ScanSampler`.

    Returns
    -------
    TrainingSettings

    Raises
    ------
    ValueError
        For a platform not in `PLATFORMS`, or a count out of its bounds.

    Examples
    --------
    >>> from velmora_sim.training.samplers import platform_settings
    >>> platform_settings("Si-MOS").array.temperature_k
    (0.08, 0.3)
    """
    if platform not in _PLATFORMS:
        raise ValueError(f"platform_settings: platform = {value_text(platform)}; it must be "
                         f"one of {', '.join(PLATFORMS)}")
    chosen = _PLATFORMS[platform]
    base = ArraySampler()
    scale = float(chosen["capacitance"])  # type: ignore[arg-type]
    plunger = float(chosen["plunger"])  # type: ignore[arg-type]
    array = ArraySampler(
        n_dots=n_dots, n_sensors=n_sensors,
        plunger_af=_scaled(base.plunger_af, scale * plunger),
        mutual_af=_scaled(base.mutual_af, scale), other_af=_scaled(base.other_af, scale),
        sensor_mutual_af=_scaled(base.sensor_mutual_af, scale),
        sensor_gate_af=_scaled(base.sensor_gate_af, scale * plunger),
        sensor_other_af=_scaled(base.sensor_other_af, scale),
        tunnel_coupling_mev=chosen.get("tunnel_coupling_mev", base.tunnel_coupling_mev),  # type: ignore[arg-type]
        temperature_k=chosen.get("temperature_k", base.temperature_k))  # type: ignore[arg-type]
    sensors = SensorSampler(temperature_k=array.temperature_k)
    noise = NoiseSampler(dot_charge_mev=chosen.get(  # type: ignore[arg-type]
        "dot_charge_mev", NoiseSampler().dot_charge_mev))
    return TrainingSettings(array=array, scan=ScanSampler(resolution=resolution),
                            sensors=sensors, noise=noise)
