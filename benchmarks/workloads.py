"""Benchmark inputs: device models of dot arrays and gate-voltage sweeps.

Every workload is deterministic (fixed seeds) and built from a constant-
capacitance model of a linear chain of dots:

* each dot has its own plunger gate; a gate also couples to the other dots,
  decaying with distance (cross-talk);
* neighbouring dots share a mutual capacitance, next-nearest neighbours a
  much smaller one, and every dot couples to its leads;
* capacitances are in aF and voltages in mV, so that c_gd = C_g / e gives the
  induced occupation in electrons (e = 160.2 aF mV);
* c_dd_inv is the inverse of the dot-to-dot capacitance matrix, scaled to
  charging energies in meV per electron squared (the scale does not change
  which candidate wins).

The sweeps stay at positive voltages with positive lever arms, so the
continuous occupations are non-negative, and they span several electrons per
dot so that the answers are varied.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

E_CHARGE_AF_MV = 160.2176634  # elementary charge in aF * mV


@dataclass
class Device:
    c_gd: np.ndarray  # n_dots x n_gates, electrons per mV
    cdd: np.ndarray  # n_dots x n_dots, aF
    c_dd_inv: np.ndarray  # n_dots x n_dots, meV per electron^2

    @property
    def n_dots(self) -> int:
        return self.c_gd.shape[0]


def dot_chain(
    n_dots: int,
    seed: int,
    gate_cap: float = 12.0,
    crosstalk: float = 0.3,
    mutual_ratio: float = 0.3,
    lead_cap: float = 10.0,
) -> Device:
    rng = np.random.default_rng(seed)
    idx = np.arange(n_dots)
    dist = np.abs(idx[:, None] - idx[None, :])
    cg = gate_cap * crosstalk**dist * rng.uniform(0.85, 1.15, (n_dots, n_dots))
    cm = np.zeros((n_dots, n_dots))
    for i in range(n_dots - 1):
        c = mutual_ratio * gate_cap * rng.uniform(0.8, 1.2)
        cm[i, i + 1] = cm[i + 1, i] = c
    for i in range(n_dots - 2):
        c = 0.1 * mutual_ratio * gate_cap * rng.uniform(0.8, 1.2)
        cm[i, i + 2] = cm[i + 2, i] = c
    leads = lead_cap * rng.uniform(0.8, 1.2, n_dots)
    c_sum = cg.sum(axis=1) + cm.sum(axis=1) + leads
    cdd = np.diag(c_sum) - cm
    c_dd_inv = np.linalg.inv(cdd) * E_CHARGE_AF_MV  # e^2 / C in meV
    c_dd_inv = 0.5 * (c_dd_inv + c_dd_inv.T)  # exactly symmetric
    return Device(
        c_gd=np.ascontiguousarray(cg / E_CHARGE_AF_MV),
        cdd=np.ascontiguousarray(cdd),
        c_dd_inv=np.ascontiguousarray(c_dd_inv),
    )


def sweep(
    device: Device,
    side: int,
    groups: tuple[list[int], list[int]],
    span_mv: tuple[float, float],
    base_mv: np.ndarray,
) -> np.ndarray:
    """A side x side raster: the gates of groups[0] step together along x,
    those of groups[1] along y, every other gate stays at base_mv."""
    n_gates = device.c_gd.shape[1]
    xs = np.linspace(0.0, span_mv[0], side)
    ys = np.linspace(0.0, span_mv[1], side)
    X, Y = np.meshgrid(xs, ys, indexing="xy")
    v = np.empty((side * side, n_gates))
    v[:] = base_mv
    for g in groups[0]:
        v[:, g] += X.ravel()
    for g in groups[1]:
        v[:, g] += Y.ravel()
    return v


@dataclass
class Workload:
    name: str
    kind: str  # "open" or "isolated"
    description: str
    v_g: np.ndarray
    device: Device
    tolerance: float
    n_charge: float | None = None
    meta: dict = field(default_factory=dict)

    @property
    def n_points(self) -> int:
        return self.v_g.shape[0]

    @property
    def n_dots(self) -> int:
        return self.device.n_dots

    def args(self) -> tuple:
        d = self.device
        if self.kind == "open":
            return (self.v_g, d.c_gd, d.c_dd_inv, self.tolerance)
        return (self.v_g, self.n_charge, d.c_gd, d.cdd, d.c_dd_inv, self.tolerance)

    def run(self, module):
        """Calls module.ground_state or module.ground_state_isolated."""
        if self.kind == "open":
            return module.ground_state(*self.args())
        return module.ground_state_isolated(*self.args())


def _side(full: int, scale: float) -> int:
    return max(4, int(round(full * np.sqrt(scale))))


# Full-size raster sides. The enumeration sizes are chosen so that a
# compiled multi-threaded solver takes roughly 0.1 to 1 s on a 15-core
# machine.
SIDES = {
    "rounding_2dot": 2000,
    "enum_4dot": 1000,
    "enum_10dot": 160,
    "grid_12dot": 150,
    "isolated_4dot": 700,
}


def rounding_2dot(scale: float = 1.0) -> Workload:
    dev = dot_chain(2, seed=11)
    side = _side(SIDES["rounding_2dot"], scale)
    v = sweep(dev, side, ([0], [1]), (100.0, 100.0), np.zeros(2))
    return Workload(
        "rounding_2dot", "open",
        f"double dot, 2 gates, {side}x{side} sweep, tolerance 0 (rounding only)",
        v, dev, 0.0,
    )


def enum_4dot(scale: float = 1.0) -> Workload:
    dev = dot_chain(4, seed=12)
    side = _side(SIDES["enum_4dot"], scale)
    v = sweep(dev, side, ([1], [2]), (70.0, 70.0), np.array([25.0, 5.0, 5.0, 25.0]))
    return Workload(
        "enum_4dot", "open",
        f"4-dot chain, plungers 1/2 swept, {side}x{side} points, tolerance 0.6 (16 candidates)",
        v, dev, 0.6,
    )


def enum_10dot(scale: float = 1.0) -> Workload:
    dev = dot_chain(10, seed=13)
    side = _side(SIDES["enum_10dot"], scale)
    base = np.random.default_rng(113).uniform(5.0, 25.0, 10)
    v = sweep(dev, side, (list(range(5)), list(range(5, 10))), (45.0, 45.0), base)
    return Workload(
        "enum_10dot", "open",
        f"10-dot chain, left/right halves swept, {side}x{side} points, tolerance 0.6 (1024 candidates)",
        v, dev, 0.6,
    )


def grid_12dot(scale: float = 1.0) -> Workload:
    dev = dot_chain(12, seed=14)
    side = _side(SIDES["grid_12dot"], scale)
    base = np.random.default_rng(114).uniform(5.0, 25.0, 12)
    v = sweep(dev, side, (list(range(6)), list(range(6, 12))), (60.0, 60.0), base)
    return Workload(
        "grid_12dot", "open",
        f"12-dot chain, left/right halves swept, {side}x{side} points, tolerance 0.1",
        v, dev, 0.1,
    )


def isolated_4dot(scale: float = 1.0) -> Workload:
    dev = dot_chain(4, seed=12)
    side = _side(SIDES["isolated_4dot"], scale)
    v = sweep(dev, side, ([1], [2]), (70.0, 70.0), np.array([25.0, 5.0, 5.0, 25.0]))
    return Workload(
        "isolated_4dot", "isolated",
        f"4-dot chain holding 6 electrons, plungers 1/2 swept, {side}x{side} points, tolerance 0.6",
        v, dev, 0.6, n_charge=6.0,
    )


def search_chain(n_dots: int, side: int, tolerance: float = 0.5) -> Workload:
    """A chain whose gates hold about 1.3 electrons on every dot, with the
    plungers of the two middle dots swept around that operating point: every
    dot has a fractional occupation, so at tolerance 0.5 every one of them is
    ambiguous and the candidates number 2^n_dots."""
    dev = dot_chain(n_dots, seed=21)
    base = np.linalg.solve(dev.c_gd, np.full(n_dots, 1.3))
    a, b = n_dots // 2 - 1, n_dots // 2
    base[a] -= 20.0
    base[b] -= 20.0
    v = sweep(dev, side, ([a], [b]), (60.0, 60.0), base)
    return Workload(
        f"chain_{n_dots}dot", "open",
        f"{n_dots}-dot chain at 1.3 electrons a dot, middle plungers swept, "
        f"{side}x{side} points, tolerance {tolerance:g}",
        v, dev, tolerance,
    )


ALL = [rounding_2dot, enum_4dot, enum_10dot, grid_12dot, isolated_4dot]


def all_workloads(scale: float = 1.0) -> list[Workload]:
    return [make(scale) for make in ALL]


def describe(w: Workload, result: np.ndarray) -> str:
    """One line of statistics about a workload's answers (a sanity check that
    they are varied)."""
    distinct = np.unique(result, axis=0).shape[0]
    return (
        f"{w.name}: {w.n_points} points x {w.n_dots} dots; occupations "
        f"{result.min():g}..{result.max():g}, {distinct} distinct configurations"
    )


# Many-dot arrays, as the devices of the field are built: dots on a line, on
# two lines (a ladder) or on a square grid, one plunger gate over each dot.
# Capacitances in aF; every figure is drawn from a range measured on such
# devices, with one seed per array so that the benchmark is repeatable.
SELF_CAP_AF = (50.0, 100.0)       # total capacitance of a dot
NEAREST_MUTUAL = (0.05, 0.22)     # mutual capacitance of neighbours, fraction of the self capacitance
NEXT_NEAREST_MUTUAL = (0.01, 0.05)  # of next-nearest neighbours (diagonal or two apart)
PLUNGER_FRACTION = (0.35, 0.5)    # a plunger's capacitance to its own dot, fraction of the self capacitance
CROSSTALK_PER_PITCH = 0.3         # a plunger's capacitance to a dot one pitch further away falls by this
INDUCED_ELECTRONS = (1.1, 2.9)    # every dot's occupation at the operating point


def array_positions(layout: str, shape: tuple[int, ...]) -> np.ndarray:
    """Dot positions in units of the dot pitch: a chain of n dots, a 2 x n
    ladder (numbered column by column, so that neighbours stay close in the
    numbering) or an a x b grid (row by row)."""
    if layout == "chain":
        (n,) = shape
        return np.stack([np.arange(n, dtype=float), np.zeros(n)], axis=1)
    if layout == "ladder":
        rows, cols = shape
        return np.array([(c, r) for c in range(cols) for r in range(rows)], dtype=float)
    if layout == "grid":
        rows, cols = shape
        return np.array([(c, r) for r in range(rows) for c in range(cols)], dtype=float)
    raise ValueError(f"unknown layout {layout!r}")


def dot_array(layout: str, shape: tuple[int, ...], seed: int) -> Device:
    """A constant-capacitance model of a dot array with one plunger per dot."""
    rng = np.random.default_rng(seed)
    pos = array_positions(layout, shape)
    n = pos.shape[0]
    dist = np.linalg.norm(pos[:, None, :] - pos[None, :, :], axis=2)
    c_self = rng.uniform(*SELF_CAP_AF, n)
    scale = np.sqrt(np.outer(c_self, c_self))
    # Neighbours one pitch apart; next-nearest ones at a diagonal (sqrt 2) or
    # two pitches along a line.
    nearest = np.isclose(dist, 1.0)
    next_nearest = np.isclose(dist, np.sqrt(2.0)) | np.isclose(dist, 2.0)
    ratio = np.where(nearest, rng.uniform(*NEAREST_MUTUAL, (n, n)), 0.0)
    ratio += np.where(next_nearest, rng.uniform(*NEXT_NEAREST_MUTUAL, (n, n)), 0.0)
    ratio = np.triu(ratio, 1)
    cm = (ratio + ratio.T) * scale
    cdd = np.diag(c_self) - cm
    if np.linalg.eigvalsh(cdd).min() <= 0.0:
        raise ValueError("drawn capacitance matrix is not positive definite")
    plunger = rng.uniform(*PLUNGER_FRACTION, n) * c_self
    cg = plunger[None, :] * CROSSTALK_PER_PITCH ** dist * rng.uniform(0.9, 1.1, (n, n))
    c_dd_inv = np.linalg.inv(cdd) * E_CHARGE_AF_MV
    c_dd_inv = 0.5 * (c_dd_inv + c_dd_inv.T)
    return Device(
        c_gd=np.ascontiguousarray(cg / E_CHARGE_AF_MV),
        cdd=np.ascontiguousarray(cdd),
        c_dd_inv=np.ascontiguousarray(c_dd_inv),
    )


def middle_plungers(layout: str, shape: tuple[int, ...]) -> tuple[int, int]:
    """The two neighbouring dots nearest the middle of the array."""
    pos = array_positions(layout, shape)
    centre = pos.mean(axis=0)
    order = np.argsort(np.linalg.norm(pos - centre, axis=1), kind="stable")
    a = int(order[0])
    dist = np.linalg.norm(pos - pos[a], axis=1)
    b = int(np.flatnonzero(np.isclose(dist, 1.0))[0])
    return min(a, b), max(a, b)


def many_dot_array(layout: str, shape: tuple[int, ...], side: int = 100, seed: int = 18,
                   tolerance: float = 0.5) -> Workload:
    """A dot array at its operating point (every dot induced to 1.1 to 2.9
    electrons), the plungers of the two middle dots swept over side x side
    points, each across two of its own transitions. "ladder_by_rows" is the
    "ladder" device with its dots numbered row by row instead of rung by rung
    (the same physics, its answers permuted): the search must find the rungs
    itself."""
    if layout == "ladder_by_rows":
        w = many_dot_array("ladder", shape, side, seed, tolerance)
        rows, cols = shape
        old_at = np.argsort([(i % rows) * cols + i // rows for i in range(rows * cols)])
        d = w.device
        dev = Device(c_gd=np.ascontiguousarray(d.c_gd[old_at]),
                     cdd=np.ascontiguousarray(d.cdd[np.ix_(old_at, old_at)]),
                     c_dd_inv=np.ascontiguousarray(d.c_dd_inv[np.ix_(old_at, old_at)]))
        return Workload(w.name.replace("ladder", layout, 1), w.kind,
                        w.description.replace("ladder", "ladder numbered row by row", 1), w.v_g,
                        dev, tolerance, meta=dict(w.meta, layout=layout))
    dev = dot_array(layout, shape, seed)
    n = dev.n_dots
    rng = np.random.default_rng(seed + 1)
    target = rng.uniform(*INDUCED_ELECTRONS, n)
    base = np.linalg.solve(dev.c_gd, target)
    a, b = middle_plungers(layout, shape)
    span = (2.0 / dev.c_gd[a, a], 2.0 / dev.c_gd[b, b])
    base[a] -= 0.5 * span[0]
    base[b] -= 0.5 * span[1]
    v = sweep(dev, side, ([a], [b]), span, base)
    label = "x".join(str(s) for s in shape)
    return Workload(
        f"{layout}_{label}", "open",
        f"{layout} {label} ({n} dots), plungers {a} and {b} swept, {side}x{side} points, "
        f"tolerance {tolerance:g}",
        v, dev, tolerance, meta={"layout": layout, "shape": list(shape), "swept": [a, b]},
    )
