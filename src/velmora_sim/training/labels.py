"""Labels of a charge stability diagram for training: where each kind of
charge transition runs, and the triple points of the swept pair of dots.

A pixel is on a transition when its ground-state configuration differs
from that of its neighbour along either axis (the next pixel along the
first axis, or along the second). The change tells the kind:

- a *lead transition* of dot d: dot d's count changes and the array's
  total changes with it (an electron tunnels between dot d and its lead);
- an *interdot transition* of dots a and b: their counts change in
  opposite directions and the total stays (an electron moves from one dot
  to the other).

Every change of configuration is one of the two (a change that keeps the
total must move electrons between some pair), so the union of the masks is
exactly the set of pixels where the configuration changes; a pixel where
two lines meet is on both.

Triple points and transition segments are computed, not read off the
pixels, by one rule (`EnergyPlanes`): every configuration's energy is a
plane over the scan's plane, up to a term common to every configuration of
a point, for constant capacitances (E(n) = (n - q)ᵀ K (n - q), q the
induced charges, affine in the scan's coordinates, K the array's charging
energies) and for dots that grow (each configuration with its own
matrices). A triple point is where three configurations (n, n + e_a,
n + e_b, electron-like, or n + e_a + e_b, n + e_a, n + e_b, hole-like)
have the same energy: two linear equations in the two axes give the point;
it is kept when it lies inside the scan and the ground state there is no
lower. A segment is where two configurations one electron apart are
equal, clipped by the scan and by every configuration lower on part of it.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from ..model import _rules as rules
from ..model._solver import open_ground_states
from ..model.dot_growth import ConfigurationEnergies
from ..model.dot_growth import ground_states as grown_ground_states


def dot_pairs(n_dots: int) -> list[tuple[int, int]]:
    """Every pair of dots, in the order of the interdot masks.

    Parameters
    ----------
    n_dots : int
        Dots of the array, at least 0.

    Returns
    -------
    list of tuple of int
        Every (a, b), a < b, lexicographically.

    Examples
    --------
    >>> from velmora_sim.training import dot_pairs
    >>> dot_pairs(3)
    [(0, 1), (0, 2), (1, 2)]
    """
    return list(itertools.combinations(range(n_dots), 2))


def transition_masks(occupations: NDArray[np.float64]
                     ) -> tuple[NDArray[np.bool_], NDArray[np.bool_]]:
    """Where each kind of charge transition runs in an occupation map.

    Parameters
    ----------
    occupations : (ny, nx, n_dots) array_like
        Whole numbers of electrons per pixel (x along the second axis).

    Returns
    -------
    lead : (n_dots, ny, nx) bool
        lead[d]: pixels whose configuration differs from a neighbour's by a
        change of dot d's count that changes the total.
    interdot : (n_pairs, ny, nx) bool
        interdot[p] for the pair p of `dot_pairs`: pixels whose
        configuration differs from a neighbour's by opposite changes of the
        two dots' counts at a constant total.

    Raises
    ------
    ValueError
        If `occupations` is not 3-D.
    """
    occ = np.asarray(occupations)
    if occ.ndim != 3:
        raise ValueError(f"transition_masks: occupations has shape {occ.shape}; it must be "
                         f"(ny, nx, n_dots), the occupations of a 2-D scan "
                         f"(ChargeDiagram.occupations)")
    # Small integers: the counts' differences in a fraction of the memory.
    occ = occ.astype(np.int16)
    ny, nx, n_dots = occ.shape
    pairs = dot_pairs(n_dots)
    lead = np.zeros((n_dots, ny, nx), dtype=bool)
    interdot = np.zeros((len(pairs), ny, nx), dtype=bool)
    # Along the first axis (next column), then along the second (next row);
    # the mark goes on the pixel before the change.
    for delta, region in ((occ[:, 1:] - occ[:, :-1], (slice(None), slice(0, nx - 1))),
                          (occ[1:] - occ[:-1], (slice(0, ny - 1), slice(None)))):
        total = delta.sum(axis=-1)
        moved = total != 0
        for d in range(n_dots):
            lead[d][region] |= (delta[..., d] != 0) & moved
        for p, (a, b) in enumerate(pairs):
            interdot[p][region] |= (delta[..., a] * delta[..., b] < 0) & ~moved
    return lead, interdot


def _unique_configurations(configurations: NDArray[np.float64]) -> NDArray[np.float64]:
    """The distinct rows of a (p, n_dots) array, sorted lexicographically:
    what ``np.unique(configurations, axis=0)`` gives.

    A scan's map holds long runs of one configuration, so only the first
    pixel of each run is sorted, and by `numpy.lexsort` over the columns
    (np.unique's sort of whole rows as one structured value costs a
    hundred times more).
    """
    rows = np.asarray(configurations, dtype=np.float64)
    if len(rows) < 2:
        return rows.copy()
    starts = rows[np.concatenate([[True], np.any(rows[1:] != rows[:-1], axis=1)])]
    ordered = starts[np.lexsort(starts.T[::-1])]
    first = np.concatenate([[True], np.any(ordered[1:] != ordered[:-1], axis=1)])
    return np.ascontiguousarray(ordered[first])


def _energies(configurations: NDArray[np.float64], induced: NDArray[np.float64],
              charging: NDArray[np.float64]) -> NDArray[np.float64]:
    delta = configurations - induced
    return np.asarray(np.einsum("pi,ij,pj->p", delta, charging, delta), dtype=np.float64)


class EnergyPlanes:
    """The one rule both label kernels take (`triple_points` and
    `transition_segments`): each configuration's energy as a plane over the
    scan's plane, and the check that nothing lies lower at a point.

    Up to a term common to every configuration of a point, a
    configuration's energy is affine in the scan's coordinates p = (x, y)::

        E(n) = nᵀ K n - 2 nᵀ K C (x, y, 1),

    for constant capacitances (the charging energies K and the coupling C
    of the scan's coordinates onto the induced charges, velmora's
    (n - q)ᵀ K (n - q) less qᵀ K q) and for dots that grow, each
    configuration with its own K(n) and C(n) and the dots' confinement
    b(n) added (`ConfigurationEnergies`). Two
    planes meet in a transition's line and three in a triple point,
    whichever model the energies are of. velmora raises a negative induced
    charge to zero: for constant capacitances the scan is split into the
    regions of one set of dots so raised (`regions`), each with its own
    planes, so a line bends where a dot's induced charge crosses zero; for
    dots that grow the planes are those of the induced charges as they are.
    The check takes velmora's rules whole.

    Parameters
    ----------
    coupling : (n_dots, 3)
        Induced charges at (x, y, 1) of the scan's axes (`Scan.coordinates`).
    charging : (n_dots, n_dots)
        The array's charging energies K, meV (velmora's c_dd_inv).
    energies : ConfigurationEnergies, optional
        The model's energies for dots that grow with their electrons; None
        (or one without a growth) for constant capacitances.
    """

    def __init__(self, coupling: NDArray[np.float64], charging: NDArray[np.float64], *,
                 energies: ConfigurationEnergies | None = None) -> None:
        self.coupling = np.asarray(coupling, dtype=np.float64)
        self.charging = np.asarray(charging, dtype=np.float64)
        self.grown = energies if energies is not None and energies.growth is not None else None

    def regions(self, limits: NDArray[np.float64], shape: tuple[int, int]
                ) -> list[NDArray[np.bool_] | None]:
        """The scan's regions of one set of dots whose induced charge velmora
        takes as it is (the others' raised from below zero to zero).

        Parameters
        ----------
        limits : (2, 2) ndarray
            ((x_min, x_max), (y_min, y_max)) of the scan, mV.
        shape : (int, int)
            The scan's pixels along (x, y); the regions are those its
            pixels fall in (of at most 256 pixels a side, evenly spread).

        Returns
        -------
        list
            Per region, the dots taken as they are (bool, n_dots); a single
            None where no induced charge is raised anywhere, or for dots
            that grow (their planes are those of the induced charges as
            they are).
        """
        if self.grown is not None:
            return [None]
        # Induced charges are affine: their least over the scan is at a corner.
        corners = np.array([[x, y, 1.0] for x in limits[0] for y in limits[1]])
        if np.all(corners @ self.coupling.T >= 0):
            return [None]  # the usual scan: nothing raised
        # Otherwise the patterns of the pixels (at most 256 a side: a region
        # thinner than that holds no segment worth a label).
        x = np.linspace(limits[0, 0], limits[0, 1], min(shape[0], 256))
        y = np.linspace(limits[1, 0], limits[1, 1], min(shape[1], 256))
        q = (self.coupling[:, 0, None, None] * x[None, None, :]
             + self.coupling[:, 1, None, None] * y[None, :, None] + self.coupling[:, 2, None, None])
        free = (q >= 0).reshape(len(self.coupling), -1).T
        return list(_unique_configurations(free.astype(np.float64)) > 0.5)

    def inside(self, points: NDArray[np.float64], free: NDArray[np.bool_] | None
               ) -> NDArray[np.bool_]:
        """Whether each point lies in a region.

        Parameters
        ----------
        points : (p, 2) ndarray
            (x, y) along the scan's axes, mV.
        free : (n_dots,) ndarray of bool or None
            The region's dots taken as they are (`regions`); None is the
            whole plane.

        Returns
        -------
        (p,) ndarray of bool
        """
        if free is None:
            return np.ones(len(points), dtype=bool)
        q = np.column_stack([points, np.ones(len(points))]) @ self.coupling.T
        return np.asarray(np.all((q >= 0) == free, axis=1))

    def planes(self, configurations: NDArray[np.float64], *,
               free: NDArray[np.bool_] | None = None) -> NDArray[np.float64]:
        """Each configuration's plane.

        Parameters
        ----------
        configurations : (c, n_dots) ndarray
            Whole numbers of electrons, one configuration a row.
        free : (n_dots,) ndarray of bool, optional
            The region's dots taken as they are (`regions`); the others'
            induced charge is zero there. None: every dot's as it is.

        Returns
        -------
        (c, 3) ndarray
            E = plane · (x, y, 1): meV per mV along x and y, and meV, up to
            a term common to every configuration.
        """
        if self.grown is None:
            coupling = self.coupling if free is None else self.coupling * free[:, None]
            kn = configurations @ self.charging
            plane = -2.0 * kn @ coupling
        else:
            k, c = self.grown.matrices(configurations)
            kn = np.einsum("pij,pj->pi", k, configurations)
            plane = -2.0 * np.einsum("pi,pik->pk", kn, c)
            # The dots' confinement, which holds no point.
            plane[:, 2] += self.grown.offsets(configurations)
        plane[:, 2] += np.einsum("pi,pi->p", kn, configurations)
        return np.asarray(plane, dtype=np.float64)

    def no_lower(self, configurations: NDArray[np.float64], points: NDArray[np.float64]
                 ) -> NDArray[np.bool_]:
        """Whether the ground state at each point is no lower than that
        row's configuration, within rounding.

        Parameters
        ----------
        configurations : (p, n_dots) ndarray
            One configuration per point.
        points : (p, 2) ndarray
            (x, y) along the scan's axes, mV.

        Returns
        -------
        (p,) ndarray of bool
            True where velmora's ground state (the self-consistent one for
            dots that grow) scores no lower than the configuration, by
            velmora's own energy (negative induced charges raised to zero).
        """
        coordinates = np.column_stack([points, np.ones(len(points))])
        charge = np.abs(coordinates @ self.coupling.T).max(initial=0.0)
        tolerance = 1e-9 * np.abs(self.charging).max() * (1.0 + charge)
        if self.grown is not None:
            ground = grown_ground_states(self.grown, coordinates, 0.5)
            lowest = self.grown.energies(ground, coordinates)
            meeting = self.grown.energies(configurations, coordinates)
        else:
            ground = open_ground_states(coordinates, self.coupling, self.charging, 0.5)
            induced = rules.continuous_occupation(coordinates @ self.coupling.T, None)
            lowest = _energies(ground, induced, self.charging)
            meeting = _energies(configurations, induced, self.charging)
        return np.asarray(meeting <= lowest + tolerance)


def triple_points(occupations: NDArray[np.float64], coupling: NDArray[np.float64],
                  charging: NDArray[np.float64], limits: NDArray[np.float64],
                  pair: tuple[int, int], *, energies: ConfigurationEnergies | None = None
                  ) -> tuple[NDArray[np.float64], NDArray[np.int8]]:
    """The triple points of dots `pair` inside a 2-D scan.

    Parameters
    ----------
    occupations : (ny, nx, n_dots)
        The ground states of the scan; they give the configurations of the
        other dots and the range of counts to look at.
    coupling : (n_dots, 3)
        Induced charges q = coupling @ (x, y, 1) at the point (x, y) of the
        scan's axes (mV), as `Scan.coordinates` gives them.
    charging : (n_dots, n_dots)
        The array's charging energies K in meV (velmora's c_dd_inv).
    limits : (2, 2)
        ((x_min, x_max), (y_min, y_max)) of the scan, mV.
    pair : (a, b)
        The two dots whose triple points are wanted.
    energies : ConfigurationEnergies, optional
        The model's energies over the scan's coordinates
        (`ConfigurationEnergies.of_scan`), for dots whose capacitances grow
        with their electrons: each configuration then meets the others with
        its own matrices, and the ground state that keeps a point is the
        self-consistent one (default None: `coupling` and `charging` for
        every configuration). Both through `EnergyPlanes`, as the
        segments.

    Returns
    -------
    points : (m, 2)
        (x, y) of each triple point in mV along the scan's axes, sorted.
    kinds : (m,) int8
        +1 electron-like (n, n + e_a, n + e_b), -1 hole-like.

    Raises
    ------
    ValueError
        If an array has another shape than the above, or `pair` is not two
        distinct dots of the array.
    """
    given = np.asarray(occupations, dtype=np.float64)
    if given.ndim != 3:
        raise ValueError(f"triple_points: occupations has shape {given.shape}; it must be "
                         f"(ny, nx, n_dots), the occupations of a 2-D scan "
                         f"(ChargeDiagram.occupations)")
    n_dots = given.shape[-1]
    coupling, charging, limits = (np.asarray(v, dtype=np.float64)
                                  for v in (coupling, charging, limits))
    for name, array, shape in (("coupling", coupling, (n_dots, 3)),
                               ("charging", charging, (n_dots, n_dots)),
                               ("limits", limits, (2, 2))):
        if array.shape != shape:
            raise ValueError(f"triple_points: {name} has shape {array.shape}; with {n_dots} "
                             f"dots it must be {shape}")
    if (len(pair) != 2 or pair[0] == pair[1]
            or not all(isinstance(d, (int, np.integer)) and 0 <= d < n_dots for d in pair)):
        raise ValueError(f"triple_points: pair = {pair!r}; it must be two distinct dots of the "
                         f"array, indices 0 to {n_dots - 1}")
    occ = given.reshape(-1, n_dots)
    a, b = (int(d) for d in pair)
    rest_index = [d for d in range(n_dots) if d not in (a, b)]
    # The other dots' configurations, found through one integer per pixel.
    rest = occ[:, rest_index]
    width = int(rest.max(initial=0)) + 1
    codes = rest @ (float(width) ** np.arange(len(rest_index)))
    others = rest[np.unique(codes, return_index=True)[1]]
    counts_a = np.arange(int(occ[:, a].min()) - 1, int(occ[:, a].max()) + 1)
    counts_b = np.arange(int(occ[:, b].min()) - 1, int(occ[:, b].max()) + 1)
    grid = np.zeros((len(others), len(counts_a), len(counts_b), n_dots))
    grid[..., rest_index] = others[:, None, None, :]
    grid[..., a] = counts_a[None, :, None]
    grid[..., b] = counts_b[None, None, :]
    base = grid.reshape(-1, n_dots)
    e_a, e_b = np.eye(n_dots)[a], np.eye(n_dots)[b]
    # Electron-like: base, base + e_a, base + e_b; hole-like: base + e_a + e_b
    # and the same two.
    firsts = np.concatenate([base, base + e_a + e_b])
    seconds = np.concatenate([base + e_a, base + e_a])
    thirds = np.concatenate([base + e_b, base + e_b])
    kinds = np.repeat(np.array([1, -1], dtype=np.int8), len(base))
    valid = (firsts.min(axis=1) >= 0) & (seconds.min(axis=1) >= 0) & (thirds.min(axis=1) >= 0)
    firsts, seconds, thirds, kinds = firsts[valid], seconds[valid], thirds[valid], kinds[valid]
    rule = EnergyPlanes(coupling, charging, energies=energies)
    found = []
    for free in rule.regions(limits, (given.shape[1], given.shape[0])):
        planes = rule.planes(np.concatenate([firsts, seconds, thirds]), free=free)
        first, second, third = np.split(planes, 3)
        at, solvable = _crossing(_boundary(first, second), _boundary(first, third))
        inside = solvable & np.all((at >= limits[:, 0]) & (at <= limits[:, 1]), axis=1)
        inside[inside] = rule.inside(at[inside], free)
        found.append((at[inside], firsts[inside], kinds[inside]))
    points, firsts, kinds = (np.concatenate(parts) for parts in zip(*found))
    if len(points):
        keep = rule.no_lower(firsts, points)
        points, kinds = points[keep], kinds[keep]
    order = np.lexsort((points[:, 0], points[:, 1]))
    return points[order], kinds[order]


def _boundary(first: NDArray[np.float64], other: NDArray[np.float64]
              ) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """Where two rows of planes are equal: a x + b y = c."""
    row = first - other
    return row[:, 0], row[:, 1], -row[:, 2]


def _crossing(first: tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]],
              second: tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]
              ) -> tuple[NDArray[np.float64], NDArray[np.bool_]]:
    """Where a1 x + b1 y = c1 and a2 x + b2 y = c2 meet, and whether they do."""
    (a1, b1, c1), (a2, b2, c2) = first, second
    det = a1 * b2 - a2 * b1
    scale = np.maximum(np.abs(a1) + np.abs(b1), 1e-300) * np.maximum(np.abs(a2) + np.abs(b2),
                                                                      1e-300)
    solvable = np.abs(det) > 1e-12 * scale
    safe = np.where(solvable, det, 1.0)
    points = np.column_stack([(c1 * b2 - c2 * b1) / safe, (a1 * c2 - a2 * c1) / safe])
    return points, solvable


# Kinds of a transition segment, as a training set stores them.
LEAD, INTERDOT = 1, 2


@dataclass(frozen=True, kw_only=True)
class Segments:
    """The straight pieces of the transition lines inside a scan, each
    between two triple points or a triple point and the scan's edge.

    Parameters
    ----------
    start_mv, stop_mv : (k, 2) ndarray
        Its end points (x, y) along the scan's axes, mV.
    start_pixel, stop_pixel : (k, 2) ndarray
        The same in pixels: (x index, y index), fractional, 0 at the first
        pixel's centre.
    kind : (k,) int8
        `LEAD` (1) or `INTERDOT` (2).
    dot : (k,) int64
        The dot whose count rises across it (the lead's dot; for an
        interdot segment the dot the electron moves to).
    other_dot : (k,) int64
        The dot the electron leaves across an interdot segment, -1 for a
        lead segment.
    lower, upper : (k, n_dots) ndarray
        The configurations on its two sides (upper = lower + e_dot, or
        lower + e_dot - e_other_dot).
    """

    start_mv: NDArray[np.float64]
    stop_mv: NDArray[np.float64]
    start_pixel: NDArray[np.float64]
    stop_pixel: NDArray[np.float64]
    kind: NDArray[np.int8]
    dot: NDArray[np.int64]
    other_dot: NDArray[np.int64]
    lower: NDArray[np.float64]
    upper: NDArray[np.float64]

    def __len__(self) -> int:
        return len(self.kind)


def _one_move_pairs(present: NDArray[np.float64]
                    ) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """Every (c, c + move) of configurations both in `present`, as indices
    into it, a move being one electron onto a dot (+e_d) or from one dot
    to another (e_a - e_b): ordered by c, then by move (the leads' d, then
    (a, b) with a ≠ b, lexicographically)."""
    n_dots = present.shape[1]
    step = present[None, :, :] - present[:, None, :]  # [i, j]: present[j] - present[i]
    rises, falls = (step == 1).sum(axis=2), (step == -1).sum(axis=2)
    moved = (step != 0).sum(axis=2)
    lead = (rises == 1) & (moved == 1)
    interdot = (rises == 1) & (falls == 1) & (moved == 2)
    i, j = np.nonzero(lead | interdot)
    change = step[i, j]
    a = np.argmax(change == 1, axis=1)
    b = np.argmax(change == -1, axis=1)
    move = np.where(lead[i, j], a, n_dots + a * (n_dots - 1) + b - (b > a))
    order = np.lexsort((move, i))
    return i[order], j[order]


def _rows_of(rows: NDArray[np.float64], table: NDArray[np.float64]) -> NDArray[np.intp]:
    """The index in `table` of each of `rows`, every one of which is in it
    (both unique): one stable sort puts each row right after its match."""
    both = np.concatenate([table, rows])
    order = np.lexsort(both.T[::-1])
    ranked = both[order]
    # A run of equal rows starts with the table's (stable sort, table first).
    starts = np.concatenate([[True], np.any(ranked[1:] != ranked[:-1], axis=1)])
    match = order[np.maximum.accumulate(np.where(starts, np.arange(len(order)), 0))]
    found = np.empty(len(rows), dtype=np.intp)
    mine = order >= len(table)
    found[order[mine] - len(table)] = match[mine]
    return found


def _pieces(rule: EnergyPlanes, planes: NDArray[np.float64], free: NDArray[np.bool_] | None,
            low_at: NDArray[np.intp], up_at: NDArray[np.intp], limits: NDArray[np.float64]
            ) -> tuple[NDArray[np.bool_], NDArray[np.float64], NDArray[np.float64]]:
    """The piece of each pair's boundary inside one region of the scan:
    whether there is one, and its two ends (mV). `planes` are every
    competitor's in that region, the pair's at `low_at` and `up_at`."""
    k = len(low_at)
    centre = limits.mean(axis=1)
    # E(lower) - E(upper) = grad · (p - centre) + value.
    difference = planes[low_at] - planes[up_at]
    grad = difference[:, :2]
    value = grad @ centre + difference[:, 2]
    norm = np.linalg.norm(grad, axis=1)
    ok = norm > 0
    direction = np.column_stack([-grad[:, 1], grad[:, 0]]) / np.where(ok, norm, 1.0)[:, None]
    foot = centre - (value / np.where(ok, norm, 1.0) ** 2)[:, None] * grad
    # Clip the line foot + t · direction to the rectangle.
    t_lo, t_hi = np.full(k, -np.inf), np.full(k, np.inf)
    for axis, (a, b) in enumerate(limits):
        d = direction[:, axis]
        flat = np.abs(d) < 1e-15
        with np.errstate(divide="ignore", invalid="ignore"):
            ta, tb = (a - foot[:, axis]) / d, (b - foot[:, axis]) / d
        inside = (foot[:, axis] >= a) & (foot[:, axis] <= b)
        t_lo = np.where(flat, np.where(inside, t_lo, np.inf), np.maximum(t_lo, np.minimum(ta, tb)))
        t_hi = np.where(flat, np.where(inside, t_hi, -np.inf), np.minimum(t_hi, np.maximum(ta, tb)))
    if free is not None:
        # And to the region: each dot's induced charge q = a + b t along the
        # line stays on its side of zero.
        side = np.where(free, 1.0, -1.0)
        a = side * (foot @ rule.coupling[:, :2].T + rule.coupling[:, 2])
        b = side * (direction @ rule.coupling[:, :2].T)
        with np.errstate(divide="ignore", invalid="ignore"):
            bound = -a / b
        t_lo = np.maximum(t_lo, np.where(b > 0, bound, -np.inf).max(axis=1))
        t_hi = np.minimum(t_hi, np.where(b < 0, bound, np.inf).min(axis=1))
        t_hi = np.where(np.any((b == 0) & (a < 0), axis=1), -np.inf, t_hi)
    ok &= t_hi > t_lo
    t_lo, t_hi = np.where(ok, t_lo, 0.0), np.where(ok, t_hi, 0.0)
    # Each competitor's lead over the pair along the line, at both ends
    # (the pair's own planes left out: they are equal there).
    own = planes[low_at]
    leads = []
    for t in (t_lo, t_hi):
        end = foot + t[:, None] * direction
        lead_over = (end @ planes[:, :2].T + planes[:, 2]) - (
            np.einsum("ki,ki->k", end, own[:, :2]) + own[:, 2])[:, None]
        lead_over[np.arange(k), low_at] = 1.0
        lead_over[np.arange(k), up_at] = 1.0
        leads.append(lead_over)
    f0, f1 = leads
    scale = 1e-9 * (np.abs(rule.charging).max() + 1.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        root = np.where(f0 != f1, f0 / (f0 - f1), 0.0)  # fraction along [t_lo, t_hi]
    start = np.where((f0 < -scale) & (f1 > -scale), root, 0.0).max(axis=1)
    stop = np.where((f0 > -scale) & (f1 < -scale), root, 1.0).min(axis=1)
    both_below = np.any((f0 < -scale) & (f1 < -scale), axis=1)
    ok &= ~both_below & (stop > start + 1e-9)
    length = t_hi - t_lo
    a_t, b_t = t_lo + start * length, t_lo + stop * length
    first = foot + a_t[:, None] * direction
    last = foot + b_t[:, None] * direction
    return ok, first, last


def transition_segments(occupations: NDArray[np.float64], coupling: NDArray[np.float64],
                        charging: NDArray[np.float64], x_mv: NDArray[np.float64],
                        y_mv: NDArray[np.float64], *, energies: ConfigurationEnergies | None = None
                        ) -> Segments:
    """Every transition segment of a 2-D scan, from the model's energies.

    Each pair of configurations one electron apart (a lead or an interdot
    move) that both appear in `occupations` has a boundary where their
    energies are equal: where their planes (`EnergyPlanes`, the rule the
    triple points take too) meet. The scan's rectangle clips that line, and
    every other configuration that is lower on part of it cuts that part
    away (its difference is affine along the line too). What is left is
    the segment, kept if the ground state at its middle is no lower than
    the two: its end points are triple points or on the scan's edge. With
    dots that grow, every configuration has its own matrices, so each
    segment has its own slope and the lines bend from cell to cell.

    Parameters
    ----------
    occupations : (ny, nx, n_dots)
        Ground states of the scan: which configurations to look at.
    coupling : (n_dots, 3)
        Induced charges at (x, y, 1) (`Scan.coordinates`).
    charging : (n_dots, n_dots)
        The array's charging energies K, meV (velmora's c_dd_inv).
    x_mv, y_mv : 1-D arrays
        The scan's axes, evenly spaced, mV.
    energies : ConfigurationEnergies, optional
        The model's energies over the scan's coordinates, for dots that
        grow (`ConfigurationEnergies.of_scan`), as `triple_points` takes
        them (default None: `coupling` and `charging` for every
        configuration).

    Returns
    -------
    Segments
        Sorted by kind, dot, other dot, then start.

    Raises
    ------
    ValueError
        If `occupations` is not 3-D.
    """
    occ = np.asarray(occupations, dtype=np.float64)
    if occ.ndim != 3:
        raise ValueError(f"transition_segments: occupations has shape {occ.shape}; it must be "
                         f"(ny, nx, n_dots), the occupations of a 2-D scan "
                         f"(ChargeDiagram.occupations)")
    x_mv, y_mv = np.asarray(x_mv, np.float64), np.asarray(y_mv, np.float64)
    limits = np.array([[x_mv[0], x_mv[-1]], [y_mv[0], y_mv[-1]]])
    rule = EnergyPlanes(coupling, charging, energies=energies)
    n_dots = occ.shape[-1]
    present = _unique_configurations(occ.reshape(-1, n_dots))
    lower, upper = _one_move_pairs(present)
    # Each boundary appears once per order of the pair: kept with lower <
    # upper in total, or for interdot the order whose dot index rises first.
    change = present[upper] - present[lower]
    once = (change.sum(axis=1) == 1) | (np.argmax(change > 0, axis=1)
                                        < np.argmax(change < 0, axis=1))
    lower, upper = lower[once], upper[once]
    empty = Segments(start_mv=np.zeros((0, 2)), stop_mv=np.zeros((0, 2)),
                     start_pixel=np.zeros((0, 2)), stop_pixel=np.zeros((0, 2)),
                     kind=np.zeros(0, np.int8), dot=np.zeros(0, np.int64),
                     other_dot=np.zeros(0, np.int64), lower=np.zeros((0, n_dots)),
                     upper=np.zeros((0, n_dots)))
    if not len(lower):
        return empty
    # Competitors: every configuration present and one electron from one.
    competitors = _unique_configurations(np.concatenate(
        [present] + [present + s * np.eye(n_dots)[d] for d in range(n_dots) for s in (-1, 1)]))
    competitors = competitors[competitors.min(axis=1) >= 0]
    where = _rows_of(present, competitors)
    low_at, up_at = where[lower], where[upper]
    pieces = [_pieces(rule, rule.planes(competitors, free=free), free, low_at, up_at, limits)
              for free in rule.regions(limits, (len(x_mv), len(y_mv)))]
    ok, first, last = (np.concatenate(parts) for parts in zip(*pieces))
    low = np.tile(present[lower], (len(pieces), 1))
    up = np.tile(present[upper], (len(pieces), 1))
    k = len(low)
    change = up - low
    if ok.any():
        # The ground state at each middle is no lower than the pair.
        keep = np.zeros(k, dtype=bool)
        keep[ok] = rule.no_lower(low[ok], (first + last)[ok] / 2)
        ok = keep
    if not ok.any():
        return empty
    low, up, change, first, last = low[ok], up[ok], change[ok], first[ok], last[ok]
    lead = change.sum(axis=1) == 1
    dot = np.argmax(change > 0, axis=1).astype(np.int64)
    other = np.where(lead, -1, np.argmax(change < 0, axis=1)).astype(np.int64)
    kind = np.where(lead, LEAD, INTERDOT).astype(np.int8)
    step = np.array([x_mv[1] - x_mv[0], y_mv[1] - y_mv[0]])
    origin = np.array([x_mv[0], y_mv[0]])
    # Starts ranked to a millionth of a pixel: many start on one edge of the
    # scan, and rounding must not reorder them.
    ranked = np.round((first - origin) / step, 6)
    order = np.lexsort((ranked[:, 1], ranked[:, 0], other, dot, kind))
    first, last = first[order], last[order]
    return Segments(start_mv=first, stop_mv=last, start_pixel=(first - origin) / step,
                    stop_pixel=(last - origin) / step, kind=kind[order], dot=dot[order],
                    other_dot=other[order], lower=low[order], upper=up[order])
