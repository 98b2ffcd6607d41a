"""Dots that grow with their electrons: capacitances that depend on the
occupation, and the ground state solved self-consistently with them.

In the few-electron regime a dot's size follows its electrons: the first
electron sits in a small dot of large charging energy, the later ones
spread it out until the dot fills the confinement its gates make. A dot of
fixed electron density holding n electrons covers an area that grows with
n, so its radius, and with it its capacitances to its leads, its gates,
the ground plane and its neighbours, grows with √n (a disc's
capacitances scale with its radius); a dot squeezed along one direction
grows about linearly. Its size then levels off smoothly as the
confinement's walls are reached. `DotGrowth` describes that with one
factor per dot that scales all of its capacitances alike:

    f_d(n) = (1 + rate_d h(m(n))) / (1 + rate_d h(m(s))),
    m(n) = n - n² / (2 s) for 1 <= n <= s, m(s) = s / 2 beyond,

with s the saturation and h(x) = √x (``law="sqrt"``) or x (``"linear"``).
m counts electrons at first (m ≈ n) and stops growing with zero slope at
s, so the factor and every cell width it sets level off without a kink.
An empty dot takes its one-electron size (its well is there before its
first electron; n = 0 counts as 1). Dot d's capacitances to its gates, its
leads and ground are the device's times f_d(n_d), its mutual capacitance
to dot or sensor k the device's times f_d f_k (sensors do not grow: f = 1):
two conductors of sizes R_a, R_b a distance D apart have a mutual
capacitance of about 4πε R_a R_b / D, so it grows with both sizes. The
device's own capacitances are those of dots at the saturation or more; a
smaller dot has a larger charging energy e²/C_Σ and about the same lever
arms C_g / C_Σ.

The energy of a configuration is its own: with the gates held at their
voltages by their sources, in velmora's units (twice the free energy),

    E(n) = nᵀ K(n) n - 2 nᵀ K(n) c(n) + Σ_d E_d b_d(n_d),

with K(n) = e² C(n)⁻¹ (velmora's charging energies) and c(n) the
continuous occupation velmora starts from (the induced charge, raised to
zero where negative), both taken with configuration n's own matrices, and
E_d the device's charging energy of dot d (K's diagonal). The sources'
work is what removes the term cᵀ K c that velmora's (n - c)ᵀ K (n - c)
carries: within one group of configurations of equal matrices that term
is common to all, so velmora's ground state over a group is the minimum
of E over it, and across groups E alone is compared.

The last term is the work that grows the dot against its confinement,
which the capacitances alone do not carry (nᵀ K(n) n is the electrostatic
energy of a dot already of its size). It is fixed by what the constant-
interaction picture says of each electron added: the k-th electron pays
half the charging energy of the dot it makes, and a dot holding n
electrons has the addition energy e² / C_Σ(n), its cell in gate voltage
e / C_g(n) wide. For a lone dot the k-th line then sits where the full
dot's induced charge is

    u(1) = 1 / (2 f(1)),  u(k + 1) = u(k) + 1 / f(k),

so from the saturation on u(k) = k - 1/2 + Δ: the many-electron lines keep
the full dot's spacing, shifted out by Δ = Σ_{j<s} (1/f(j) - 1) +
(1/f(1) - 1)/2, the few-electron cells' excess. b(n) = 2 Σ_{k<=n} u(k) -
n² / f(n) gives exactly these lines, and rises by 2Δ an electron from the
saturation on. Within one group of matrices the dots below the saturation
hold their counts, so b is common to the group but for the full dots'
2 E_d Δ_d n_d; velmora carries that as a shift δ of their induced charges
(K δ = E Δ over what varies in the group), which moves no floor: a dot
holding its saturation or more has an induced charge far above δ.
Boundaries between two configurations are straight lines in gate space,
each pair of configurations with its own slope and position: a dot's
lines tilt as its neighbours fill (their mutual capacitance grows with
them) and its cells narrow as it fills, which is the curvature a measured
few-electron honeycomb shows.

`solve` finds the ground state as a fixed point: every point is solved by
velmora with the matrices of the occupation it was last found in, points
grouped by matrix into one call each, until each point's occupation has
the matrices it was solved with. A point whose occupations cycle between
groups is decided by comparing the energies E of the configurations it
visited. A point where two groups are each self-consistent (a bistable
strip beside a transition whose two sides have different matrices) is
decided by a descent over one-electron moves (adding, removing or moving
one electron) by E, each new configuration checked again by velmora with
its own matrices; the energy falls at every step, so the descent ends.
"""

from __future__ import annotations

import functools
from collections.abc import Callable, Sequence
from dataclasses import KW_ONLY, dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _rules as rules
from ._solver import open_ground_states

# The device imports this module for its growth: it is taken here by what
# it holds, not by its class.
Device = Any

Array = NDArray[np.float64]
LAWS = ("sqrt", "linear")
# A dot stops growing within a few electrons; beyond this the groups of
# matrices multiply without changing what the few-electron regime shows.
MAX_SATURATION = 20
# The descent's candidates scored together (configurations): a few MB.
DESCENT_BATCH = 1 << 16


@dataclass(frozen=True, eq=False)
class DotGrowth:
    """How each dot's capacitances grow with its electrons.

    Parameters
    ----------
    rate : float or sequence of float
        The growth of a dot's capacitances per unit of h(m(n)) (about
        √electrons for ``law="sqrt"``, electrons for ``"linear"``, while
        the dot is small), dimensionless, at least 0; one value for every
        dot or one per dot of the array. 0 is a dot of constant
        capacitances; the factor of a one-electron dot, f(1), falls from 1
        towards h(m(1)) / h(m(s)) as the rate grows (0.66 for √ and
        saturation 4). 2 to 4 match a measured GaAs double dot's bent lines
        (docs/simulation.md).
    saturation : int, optional
        The electrons from which a dot keeps the device's capacitances
        (default 4), 1 to 20; it levels off smoothly towards them.
    law : {"sqrt", "linear"}, optional
        h: √ for a dot of fixed density whose radius grows (default),
        linear for one that grows along one direction.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> from velmora_sim.model.dot_growth import DotGrowth
    >>> growth = DotGrowth(0.5, saturation=4)
    >>> [round(growth.factors([n])[0], 3) for n in range(6)]
    [0.86, 0.86, 0.945, 0.987, 1.0, 1.0]

    Each dot's cells in gate voltage, e / C_g(n), relative to a full dot's:

    >>> [round(1 / growth.factors([n])[0], 3) for n in range(1, 5)]
    [1.163, 1.059, 1.013, 1.0]
    """

    rate: float | Sequence[float]
    _: KW_ONLY
    saturation: int = 4
    law: str = "sqrt"

    def __post_init__(self) -> None:
        rate = np.array(self.rate, dtype=np.float64) if _numeric(self.rate) else None
        if rate is None or rate.ndim > 1 or not np.isfinite(rate).all() or (rate < 0).any():
            raise ValueError(f"DotGrowth: rate = {self.rate!r}; it must be a finite number at "
                             f"least 0 (the capacitances' growth per unit of h(n)), or one per "
                             f"dot")
        if (isinstance(self.saturation, bool) or not isinstance(self.saturation, (int, np.integer))
                or not 1 <= self.saturation <= MAX_SATURATION):
            raise ValueError(f"DotGrowth: saturation = {self.saturation!r} electrons; it must "
                             f"be a whole number from 1 to {MAX_SATURATION}, the electrons "
                             f"from which a dot stops growing")
        if self.law not in LAWS:
            raise ValueError(f"DotGrowth: law = {self.law!r}; it must be 'sqrt' (radius growing "
                             f"with the electrons' area) or 'linear'")
        rate.flags.writeable = False
        object.__setattr__(self, "rate", rate)
        object.__setattr__(self, "saturation", int(self.saturation))

    def _size(self, n: Array) -> Array:
        """h(m(n)): the dot's size measure, levelling off at `saturation`."""
        s = float(self.saturation)
        n = np.clip(n, 1.0, s)
        m = n - n * n / (2.0 * s)
        return np.sqrt(m) if self.law == "sqrt" else m

    def factors(self, occupation: ArrayLike) -> Array:
        """Each dot's capacitance factor f(n) relative to the device's.

        Parameters
        ----------
        occupation : array_like of float, shape (n_dots,) or (p, n_dots)
            Electrons on each dot of the array.

        Returns
        -------
        numpy.ndarray, the shape of `occupation`
            f_d(n_d), 1 at `saturation` electrons and above.
        """
        n = np.asarray(occupation, dtype=np.float64)
        rate = np.broadcast_to(self.rate, n.shape)
        full = 1.0 + rate * self._size(np.full(n.shape, float(self.saturation)))
        return np.asarray((1.0 + rate * self._size(n)) / full, dtype=np.float64)

    def lines(self, n_dots: int) -> tuple[Array, Array]:
        """Where a lone dot's lines sit, in its full size's induced charge.

        Parameters
        ----------
        n_dots : int
            The dots of the array.

        Returns
        -------
        first : numpy.ndarray, shape (saturation, n_dots)
            u(k) of the first `saturation` electrons, electrons of induced
            charge: 1 / (2 f(1)), then each cell 1 / f(k) wide.
        shift : numpy.ndarray, shape (n_dots,)
            Δ = u(s) - (s - 1/2), electrons: how far the many-electron
            lines sit beyond a dot of constant capacitances'.
        """
        s = self.saturation
        counts = np.broadcast_to(np.arange(1.0, s + 1.0)[:, None], (s, n_dots))
        cells = 1.0 / self.factors(counts)
        first = np.cumsum(np.vstack([0.5 * cells[:1], cells[:-1]]), axis=0)
        return first, first[-1] - (s - 0.5)

    def induced(self, electrons: ArrayLike) -> Array:
        """The full dots' induced charge at which each dot sits `electrons`
        into its plateaus: a whole number at its plateau's middle, a half
        on its line, as the constant-capacitance dot at c = n.

        Parameters
        ----------
        electrons : array_like of float, shape (n_dots,)
            Electrons on each dot, at least 0.

        Returns
        -------
        numpy.ndarray, shape (n_dots,)
            g(n) = ∫_0^n dx / f(round(x)), electrons: each half plateau
            1 / (2 f(k)) wide, n + Δ from the saturation on.
        """
        n = np.asarray(electrons, dtype=np.float64)
        s = self.saturation
        # Half plateaus: [0, 1/2) of plateau 0 (an empty dot's size is the
        # one-electron dot's), then [k - 1/2, k + 1/2) of plateau k.
        edges = np.concatenate([[0.0], np.arange(0.5, s + 0.5)])
        counts = np.broadcast_to(np.arange(0.0, s + 1.0)[:, None], (s + 1, n.shape[-1]))
        widths = 1.0 / self.factors(counts)
        covered = np.clip(n[None, :] - edges[:, None], 0.0,
                          np.append(np.diff(edges), np.inf)[:, None])
        covered[-1] = np.maximum(n - edges[-1], 0.0)
        return np.asarray((covered * widths).sum(axis=0))

    def confinement(self, occupation: ArrayLike) -> Array:
        """Each dot's confinement term b_d(n_d) in units of its charging
        energy (see the module's notes): what, added to the capacitances'
        energy, puts a lone dot's k-th line at induced charge u(k).

        Parameters
        ----------
        occupation : array_like of float, shape (p, n_dots)
            Electrons on each dot of the array.

        Returns
        -------
        numpy.ndarray, shape (p, n_dots)
            b_d(n_d), dimensionless: 2 Σ_{k<=n} u(k) - n² / f(n), rising by
            2Δ an electron from `saturation` on.
        """
        n = np.maximum(np.rint(np.asarray(occupation, dtype=np.float64)), 0.0)
        s = self.saturation
        first, shift = self.lines(n.shape[-1])
        total = np.vstack([np.zeros((1, n.shape[-1])), np.cumsum(first, axis=0)])
        capped = np.minimum(n, s)
        held = total[capped.astype(np.intp), np.arange(n.shape[-1])]
        return np.asarray(2.0 * held - capped * capped / self.factors(capped)
                          + 2.0 * shift * (n - capped))

    def _check(self, n_dots: int) -> str | None:
        """The problem with this growth on an array of `n_dots`, or None."""
        rate = np.asarray(self.rate)
        if rate.ndim == 1 and len(rate) != n_dots:
            return (f"growth: DotGrowth has {len(rate)} rates; it needs one for every dot or "
                    f"one per dot of the array ({n_dots})")
        return None

    def _keys(self, occupations: Array) -> NDArray[np.int64]:
        """One integer per point naming the group of matrices of its
        occupation: each dot's electrons up to `saturation`."""
        capped = np.clip(np.rint(occupations), 0, self.saturation).astype(np.int64)
        base = self.saturation + 1
        return np.asarray(capped @ (base ** np.arange(capped.shape[1], dtype=np.int64)))

    def _counts(self, key: int, n_dots: int) -> Array:
        """The electrons (capped at `saturation`) of a group's key."""
        base = self.saturation + 1
        return np.array([(key // base ** d) % base for d in range(n_dots)], dtype=np.float64)


def _numeric(value: object) -> bool:
    try:
        np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        return False
    return True


def grown_device(device: Device, occupation: ArrayLike) -> Device:
    """The device with its dots' capacitances for an occupation of the
    array (its growth left out, so it is a constant-capacitance device).

    Parameters
    ----------
    device : Device
        A device with a `growth`.
    occupation : array_like of float, shape (n_dots,)
        Electrons on each dot of the array.

    Returns
    -------
    Device
        Each dot's capacitances to its gates, leads and ground scaled by
        f_d, mutual capacitances by f_a f_b.
    """
    growth = device.growth
    if growth is None:
        return device
    f = np.ones(device.n_dots + device.n_sensors)
    f[: device.n_dots] = growth.factors(occupation)
    mutual = device.mutual_caps_af * (f[:, None] * f[None, :])
    return replace(device, gate_caps_af=device.gate_caps_af * f[:, None],
                   mutual_caps_af=mutual, other_caps_af=device.other_caps_af * f, growth=None)


@functools.lru_cache(maxsize=512)
def group_device(device: Device, key: int) -> Device:
    """`grown_device` of a group of matrices (`DotGrowth._keys`), kept for
    the next of a sample's solves, labels and expectations that asks for it
    (devices are immutable and hashed by identity).

    Parameters
    ----------
    device : Device
        A device with a `growth`.
    key : int
        The group.

    Returns
    -------
    Device
    """
    return grown_device(device, device.growth._counts(key, device.n_dots))


@dataclass(frozen=True)
class Problem:
    """What velmora is given for one group of matrices: the points' map
    onto the induced charges and the charging energies."""

    coupling: Array
    energies: Array


class ConfigurationEnergies:
    """The energies of configurations of a scan's points, each with its own
    matrices: the one energy the ground state, its triple points and its
    transitions' labels are decided by.

    E(n) = nᵀ K(n) n - 2 nᵀ K(n) c(n) + Σ_d E_d b_d(n_d) in meV, with K
    and c of configuration n's group and the dots' confinement terms (see
    the module's notes); it differs from velmora's
    (n - c)ᵀ K (n - c) by a term common to every configuration of a point,
    so compare energies of one point, never across points.

    Parameters
    ----------
    device : Device
        The device; without a growth every configuration has its matrices.
    problem : callable
        Maps a constant-capacitance device to the `Problem` of its points.
    n_solved : int
        The occupations' width (the array's dots, or dots and sensors).
    constant : int, optional
        The column of the problem's coordinates that holds 1 (default the
        last), which carries the full dots' shift for velmora's calls.
    """

    def __init__(self, device: Device, problem: Callable[[Device], Problem],
                 n_solved: int, *, constant: int = -1) -> None:
        self.device = device
        self.growth: DotGrowth | None = device.growth
        self.n_dots: int = device.n_dots
        self._problem = problem
        self.n_solved = n_solved
        self._constant = constant
        self._groups: dict[int, Problem] = {}
        self._solving: dict[int, Problem] = {}
        # The dots' own charging energies, which the confinement terms are
        # counted in: the device's, as the full dots have them.
        self._charging = np.diag(np.asarray(device.c_dd_inv)).copy()
        if self.growth is not None:
            # Each dot's confinement energy for 0..saturation electrons, and
            # its rise an electron beyond (meV): looked up, as the descent
            # asks for it at every move.
            s = self.growth.saturation
            counts = np.broadcast_to(np.arange(s + 1.0)[:, None], (s + 1, self.n_dots))
            self._confined = self.growth.confinement(counts) * self._charging
            self._rise = (self.growth.confinement(np.full((1, self.n_dots), s + 1.0))[0]
                          * self._charging - self._confined[-1])

    @classmethod
    def of_scan(cls, scan: Any) -> ConfigurationEnergies:
        """The energies of the array's dots over a scan's coordinates
        ``(axis values..., 1)``, the sensors holding their charge
        (`Device.c_gd`, `Device.c_dd_inv`), as the training labels take
        them.

        Parameters
        ----------
        scan : Scan
            The scan; its device's growth, if any, decides the matrices.

        Returns
        -------
        ConfigurationEnergies
        """
        return cls(scan.device, lambda device: Problem(scan.coupling(device.c_gd),
                                                       np.asarray(device.c_dd_inv)),
                   scan.device.n_dots)

    def _keys(self, configurations: Array) -> NDArray[np.int64]:
        """The group of each configuration (0 for every one without a growth)."""
        if self.growth is None:
            return np.zeros(len(configurations), dtype=np.int64)
        return self.growth._keys(configurations[:, : self.n_dots])

    def _group(self, key: int) -> Problem:
        """The `Problem` of one group of matrices."""
        if key not in self._groups:
            device = self.device if self.growth is None else group_device(self.device, key)
            self._groups[key] = self._problem(device)
        return self._groups[key]

    def _solved(self, key: int) -> Problem:
        """What velmora is given for one group: its `Problem` with every
        full dot's induced charge lowered by δ, so that velmora's
        (n - c)ᵀ K (n - c) carries the confinement's 2 E_d Δ_d n_d of the
        dots that vary within the group: K_VV δ_V = w_V over what varies
        (the full dots, w = E_d Δ_d, and any sensors taking part, w = 0);
        the other dots hold their counts, so what δ adds to them is common
        to the group. Where a full dot holds its electrons its induced
        charge is far above δ (< 1 e), so velmora's floor at zero is not
        moved; the sensors have none."""
        if key not in self._solving:
            group = self._group(key)
            assert self.growth is not None
            counts = self.growth._counts(key, self.n_dots)
            full = np.flatnonzero(counts >= self.growth.saturation)
            if len(full):
                _, shift = self.growth.lines(self.n_dots)
                varying = np.concatenate([full, np.arange(self.n_dots, self.n_solved)])
                work = np.zeros(len(varying))
                work[: len(full)] = self._charging[full] * shift[full]
                delta = np.linalg.solve(group.energies[np.ix_(varying, varying)], work)
                coupling = group.coupling.copy()
                coupling[varying, self._constant] -= delta
                group = Problem(coupling, group.energies)
            self._solving[key] = group
        return self._solving[key]

    def offsets(self, configurations: ArrayLike) -> Array:
        """The confinement term Σ_d E_d b_d(n_d) of every configuration, meV:
        the part of E that holds no point (zero without a growth).

        Parameters
        ----------
        configurations : array_like of float, shape (p, n_solved)
            Electrons on each dot, one configuration a row.

        Returns
        -------
        numpy.ndarray, shape (p,)
        """
        n = np.asarray(configurations, dtype=np.float64).reshape(-1, self.n_solved)
        if self.growth is None:
            return np.zeros(len(n))
        s = self.growth.saturation
        counts = np.maximum(np.rint(n[:, : self.n_dots]), 0.0)
        capped = np.minimum(counts, s)
        held = self._confined[capped.astype(np.intp), np.arange(self.n_dots)]
        return np.asarray(held.sum(axis=1) + (counts - capped) @ self._rise)

    def matrices(self, configurations: Array) -> tuple[Array, Array]:
        """The matrices of every configuration's group.

        Parameters
        ----------
        configurations : numpy.ndarray, shape (p, n_solved)
            Electrons on each dot, one configuration a row.

        Returns
        -------
        energies : numpy.ndarray, shape (p, n_solved, n_solved)
            Each one's charging energies K in meV.
        coupling : numpy.ndarray, shape (p, n_solved, k)
            Each one's map from the problem's coordinates onto its induced
            charges.
        """
        if not len(configurations):
            m = self.n_solved
            return np.zeros((0, m, m)), np.zeros((0, m, self._group(0).coupling.shape[1]))
        keys = self._keys(configurations)
        unique, inverse = np.unique(keys, return_inverse=True)
        groups = [self._group(int(key)) for key in unique]
        energies = np.stack([g.energies for g in groups])[inverse.ravel()]
        coupling = np.stack([g.coupling for g in groups])[inverse.ravel()]
        return energies, coupling

    def energies(self, configurations: ArrayLike, points: ArrayLike) -> Array:
        """E of each configuration at its point.

        Parameters
        ----------
        configurations : array_like of float, shape (p, n_solved)
            Electrons on each dot, one configuration a row.
        points : array_like of float, shape (p, k)
            The point of each configuration in the coordinates of the
            problem (for `of_scan`: the scan's axes' values in mV, then 1).

        Returns
        -------
        numpy.ndarray, shape (p,)
            The energies in meV.
        """
        n = np.asarray(configurations, dtype=np.float64)
        x = np.asarray(points, dtype=np.float64)
        keys = self._keys(n)
        result = np.empty(len(n))
        # One product per group of equal matrices (few), not a matrix per
        # configuration.
        for key in np.unique(keys):
            inside = keys == key
            group = self._group(int(key))
            continuous = rules.continuous_occupation(x[inside] @ group.coupling.T, None)
            here = n[inside]
            kn = here @ group.energies
            result[inside] = np.einsum("pi,pi->p", kn, here - 2.0 * continuous)
        result += self.offsets(n)
        return result


def ground_states(model: ConfigurationEnergies, points: Array, tolerance: float) -> Array:
    """The self-consistent ground state of every point (see the module's
    notes), in the order of `points`.

    Parameters
    ----------
    model : ConfigurationEnergies
        The device with a growth and its problem.
    points : numpy.ndarray, shape (n_points, k)
        The points in the problem's coordinates.
    tolerance : float
        velmora's tolerance around one half, in electrons.

    Returns
    -------
    numpy.ndarray, shape (n_points, n_solved)
        Electrons on each dot at each point.
    """
    def solve(rows: NDArray[np.intp], keys: NDArray[np.int64]) -> Array:
        found = np.empty((len(rows), model.n_solved))
        for key in np.unique(keys):
            inside = keys == key
            group = model._solved(int(key))
            found[inside] = open_ground_states(np.ascontiguousarray(points[rows[inside]]),
                                               group.coupling, group.energies, tolerance)
        return found

    def restricted(rows: NDArray[np.intp], keys: NDArray[np.int64]) -> Array:
        """velmora's minimum over each group's own configurations: the dots
        below the saturation held at the group's counts (their charge acts on
        the others as a gate), the rest free."""
        assert model.growth is not None
        found = np.empty((len(rows), model.n_solved))
        for key in np.unique(keys):
            inside = keys == key
            group = model._solved(int(key))
            counts = model.growth._counts(int(key), model.n_dots)
            held = np.zeros(model.n_solved, dtype=bool)
            held[: model.n_dots] = counts < model.growth.saturation
            free = ~held
            continuous = rules.continuous_occupation(points[rows[inside]] @ group.coupling.T,
                                                     None)
            result = np.zeros((int(inside.sum()), model.n_solved))
            result[:, held] = counts[held[: model.n_dots]]
            if free.any():
                k = group.energies
                pull = np.linalg.solve(k[np.ix_(free, free)], k[np.ix_(free, held)])
                shifted = continuous[:, free] + (continuous[:, held] - counts[held[: model.n_dots]]) @ pull.T
                result[:, free] = open_ground_states(np.ascontiguousarray(shifted),
                                                     np.eye(int(free.sum())),
                                                     np.ascontiguousarray(k[np.ix_(free, free)]),
                                                     tolerance)
            found[inside] = result
        return found

    assert model.growth is not None
    everywhere = np.arange(len(points))
    # The device's own matrices (the grown dots') to start from.
    saturated = model._keys(np.full((1, model.n_solved), float(model.growth.saturation)))[0]
    tried = [np.full(len(points), saturated, dtype=np.int64)]
    occupations = solve(everywhere, tried[0])
    visited = [occupations.copy()]
    active = everywhere
    keys = model._keys(occupations)
    cycling = np.zeros(len(points), dtype=bool)
    while True:
        moved = keys[active] != tried[-1][active]
        active = active[moved]
        if not len(active):
            break
        again = np.zeros(len(active), dtype=bool)
        for earlier in tried:
            again |= earlier[active] == keys[active]
        cycling[active[again]] = True
        active = active[~again]
        if not len(active):
            break
        attempt = tried[-1].copy()
        attempt[active] = keys[active]
        tried.append(attempt)
        occupations[active] = solve(active, keys[active])
        record = np.full_like(occupations, np.nan)
        record[active] = occupations[active]
        visited.append(record)
        keys[active] = model._keys(occupations[active])
    if cycling.any():
        # Each cycling point takes the configuration of least energy of
        # those it was found in.
        rows = np.flatnonzero(cycling)
        best = np.full(len(rows), np.inf)
        for record in visited:
            candidate = record[rows]
            known = ~np.isnan(candidate).any(axis=1)
            energy = np.full(len(rows), np.inf)
            energy[known] = model.energies(candidate[known], points[rows[known]])
            better = energy < best
            occupations[rows[better]] = candidate[better]
            best[better] = energy[better]
    return _descend(model, points, occupations, restricted)


def _moves(n_dots: int, n_solved: int) -> Array:
    """Every one-electron move of the array: one added, removed, or moved
    between two dots."""
    eye = np.eye(n_solved)[:n_dots]
    hops = [eye[a] - eye[b] for a in range(n_dots) for b in range(n_dots) if a != b]
    return np.vstack([eye, -eye, *hops]) if hops else np.vstack([eye, -eye])


def _descend(model: ConfigurationEnergies, points: Array, occupations: Array,
             solve: Callable[[NDArray[np.intp], NDArray[np.int64]], Array]) -> Array:
    """Moves each point to a configuration of lower energy until none is
    lower: the neighbouring configurations (one electron added, removed or
    moved), and the least configuration of each neighbouring group (one
    dot's count, capped at the saturation, one up or down, or one up and
    another down; `solve` gives it), which reaches a minimum of another
    group that lies more than one electron away."""
    assert model.growth is not None
    moves = _moves(model.n_dots, model.n_solved)
    steps = moves[:, : model.n_dots]
    saturation = float(model.growth.saturation)
    rows = np.arange(len(points))
    scale = 1e-12 * float(np.abs(model._group(int(model._keys(occupations[:1])[0])).energies).max())
    while len(rows):
        current = occupations[rows]
        energy = model.energies(current, points[rows])
        best = energy.copy()
        chosen = current.copy()
        capped = np.clip(np.rint(current[:, : model.n_dots]), 0.0, saturation)
        # The candidates of several moves at once (each move's neighbour,
        # then its neighbouring group's least configuration), their
        # energies in one call and the groups' minima in one call per
        # group, not one per move; then taken in the moves' order.
        per_batch = max(1, DESCENT_BATCH // len(rows))
        for start in range(0, len(moves), per_batch):
            batch = slice(start, start + per_batch)
            neighbours = current[None, :, :] + moves[batch, None, :]
            counts = capped[None, :, :] + steps[batch, None, :]
            valid = np.stack([neighbours[..., : model.n_dots].min(axis=-1) >= 0,
                              ((counts >= 0) & (counts <= saturation)).all(axis=-1)], axis=1)
            candidates = np.stack([neighbours, np.zeros_like(neighbours)], axis=1)
            if valid[:, 1].any():
                where = np.nonzero(valid[:, 1])
                candidates[where[0], 1, where[1]] = solve(rows[where[1]],
                                                          model.growth._keys(counts[where]))
            trials = np.full(valid.shape, np.inf)
            where = np.nonzero(valid)
            trials[where] = model.energies(candidates[where], points[rows[where[2]]])
            for move in range(valid.shape[0]):
                for kind in range(2):
                    trial = trials[move, kind]
                    better = trial < best - scale * (1.0 + np.abs(best))
                    chosen[better] = candidates[move, kind][better]
                    best[better] = trial[better]
        changed = np.flatnonzero(best < energy)
        rows, chosen = rows[changed], chosen[changed]
        occupations[rows] = chosen
    return occupations


def check_growth(device: Device, n_charge: float | None) -> None:
    """Refuses what the self-consistent solve does not cover.

    Parameters
    ----------
    device : Device
        A device with a growth.
    n_charge : float or None
        The array's total charge asked of `solve` (electrons), or None.

    Raises
    ------
    ValueError
        With a fixed total.
    """
    if n_charge is not None:
        raise ValueError(f"solve: n_charge = {n_charge:g} electrons with dots that grow "
                         f"(Device(growth=...)); the self-consistent ground state is taken "
                         f"for open dots only: leave n_charge out or the growth off")


__all__ = ["DotGrowth", "ConfigurationEnergies", "grown_device", "ground_states"]
