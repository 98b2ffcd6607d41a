"""Thermal expectations of the occupations, with tunnelling between dots.

velmora gives the ground state n0 of every point. Near a transition other
configurations lie within a few k_B T or a few tunnel couplings t of it,
and a measurement sees their thermal mixture. At every point this module
builds the configurations near n0 (an electron added to or taken from a
dot, moved between two tunnel-coupled dots or, with a fixed total, between
any two of the array's dots, and combinations of up to three such moves
where each is cheap), with their constant-interaction energies

    E(n) = 1/2 (n - n_cont)^T e^2 C^-1 (n - n_cont)

on the diagonal of a small Hamiltonian (the physical energy: half of
velmora's quadratic form) and -t_ij between configurations that differ by
one electron moved between tunnel-coupled dots i and j. The dots exchange
electrons with leads at zero electrochemical potential, so the Gibbs state
over configurations of any number of electrons is exp(-H / k_B T) / Z;
with a fixed total the array's moves keep the total and only the sensors
exchange electrons with their leads.

Energies follow from one matrix-vector product per point: with
g = e^2 C^-1 (n0 - n_cont), a change d of the occupations costs
d . g + 1/2 d^T e^2 C^-1 d. A configuration is kept where it lies within
`cutoff` of the ground state at some point of the group it belongs to
(30 k_B T + 25 t: a thermal weight below e^-30, a mixing below 1/625 of an
electron); points with no such neighbour keep n0 exactly. Points are
grouped by which moves are cheap, and each group's Hamiltonians are
diagonalised together (in closed form for two configurations).

Left out: spin and excited orbital states (one level per dot), and the
lifetime broadening of the dots' levels by their leads.
"""

from __future__ import annotations

import itertools

import numpy as np
from numpy.typing import NDArray

from .._units import K_B_MEV_PER_K

Array = NDArray[np.float64]

# Thermal weights below exp(-30) and mixings below (1/25)^2 are dropped.
THERMAL_CUTOFF_KT = 30.0
COUPLING_CUTOFF_T = 25.0
# An electron moved between dots whose mutual charging energy exceeds this
# fraction of the largest charging energy is a move of its own.
MUTUAL_MOVE = 0.02
# Tunnelling lowers a configuration's level by less than this many t.
LOWERING_T = 4.0
# Combinations of at most this many cheap moves are added as configurations.
MAX_MOVES = 3


def cutoff_mev(temperature_k: float, couplings_mev: Array) -> float:
    """The energy above the ground state beyond which a configuration is
    left out.

    Parameters
    ----------
    temperature_k : float
        Electron temperature in K.
    couplings_mev : numpy.ndarray
        Tunnel couplings in meV.

    Returns
    -------
    float
        THERMAL_CUTOFF_KT k_B T + COUPLING_CUTOFF_T t_max, in meV.
    """
    t_max = float(np.max(couplings_mev, initial=0.0))
    return THERMAL_CUTOFF_KT * K_B_MEV_PER_K * temperature_k + COUPLING_CUTOFF_T * t_max


def _moves(n: int, closed: NDArray[np.bool_], couplings: Array, energies: Array) -> Array:
    """Every single move as a row of occupation changes: an electron on or
    off each dot that exchanges with a lead, and an electron moved between
    each ordered pair of the dots whose total is fixed, of the
    tunnel-coupled dots and of the dots whose mutual charging energy makes
    the move cheaper than taking the electron off one and putting it on the
    other (so that every configuration within the cutoff is reached by
    moves that each lie within it)."""
    rows = []
    for i in np.flatnonzero(~closed):
        for sign in (1.0, -1.0):
            row = np.zeros(n)
            row[i] = sign
            rows.append(row)
    scale = float(np.max(np.diag(energies), initial=0.0))
    for a, b in itertools.permutations(range(n), 2):
        if closed[a] != closed[b]:
            continue  # it would change the fixed total
        if (closed[a] or couplings[a, b] > 0 or energies[a, b] > MUTUAL_MOVE * scale):
            row = np.zeros(n)
            row[a], row[b] = -1.0, 1.0
            rows.append(row)
    return np.array(rows, dtype=np.float64).reshape(-1, n)


def thermal_occupations(ground: Array, induced: Array, energies: Array, couplings: Array,
                        temperature_k: float, closed: NDArray[np.bool_] | None = None,
                        floor: NDArray[np.bool_] | None = None) -> Array:
    """Gibbs expectations of the occupations around the ground states.

    Parameters
    ----------
    ground : numpy.ndarray, shape (n_points, n_dots)
        The ground states in electrons.
    induced : numpy.ndarray, shape (n_points, n_dots)
        The induced charges of the constant-interaction model in electrons.
    energies : numpy.ndarray, shape (n_dots, n_dots)
        e² C⁻¹ in meV.
    couplings : numpy.ndarray, shape (n_dots, n_dots)
        Tunnel couplings in meV (zero for dots not coupled).
    temperature_k : float
        Electron temperature in K.
    closed : numpy.ndarray of bool, shape (n_dots,), optional
        The dots whose total is fixed (default None: none).
    floor : numpy.ndarray of bool, shape (n_dots,), optional
        The dots that hold no fewer than zero electrons (default None: all;
        a sensor's count has no floor).

    Returns
    -------
    numpy.ndarray, shape (n_points, n_dots)
        The expectations in electrons; without couplings and at zero
        temperature, `ground` itself.
    """
    n_points, n = ground.shape
    closed = np.zeros(n, dtype=bool) if closed is None else np.asarray(closed, dtype=bool)
    floor = np.ones(n, dtype=bool) if floor is None else np.asarray(floor, dtype=bool)
    cut = cutoff_mev(temperature_k, couplings)
    if cut == 0.0 or n_points == 0:
        return ground
    kt = K_B_MEV_PER_K * temperature_k
    moves = _moves(n, closed, couplings, energies)
    # The energy of each single move at every point: one product with the
    # points' g and a constant per move.
    g = (ground - induced) @ energies
    own = 0.5 * np.einsum("mi,ij,mj->m", moves, energies, moves)
    cost = g @ moves.T + own
    # A move that takes an electron from an empty dot is no configuration.
    emptied = ((ground <= 0) & floor).astype(np.float64) @ (moves < 0).T.astype(np.float64)
    # A move matters within the thermal cutoff, or the distance by which
    # tunnelling can lower another configuration below the ground state;
    # a move along a tunnel coupling also within the coupling cutoff.
    t_max = float(np.max(couplings, initial=0.0))
    base = THERMAL_CUTOFF_KT * kt + LOWERING_T * t_max
    along = np.array([couplings[np.flatnonzero(m < 0), np.flatnonzero(m > 0)].max(initial=0.0)
                      if (m != 0).sum() == 2 else 0.0 for m in moves])
    cheap = (cost < base + COUPLING_CUTOFF_T * along) & (emptied == 0)
    active = np.flatnonzero(cheap.any(axis=1))
    result = ground.copy()
    if len(active) == 0:
        return result
    for members in _same_rows(cheap[active]):
        points = active[members]
        chosen = np.flatnonzero(cheap[points[0]])
        states = _configurations(moves[chosen], ground[points], floor)
        energy = g[points] @ states.T + 0.5 * np.einsum("si,ij,sj->s", states, energies,
                                                           states)
        hopping = _hopping(states, couplings)
        # At each point: the configurations within the thermal cutoff of the
        # lowest, or close enough that tunnelling can bring their levels
        # below it (by less than 2t per coupled neighbour), and those
        # within the coupling cutoff that tunnelling links to them (twice
        # over: a chain of two tunnelling steps).
        relative = energy - energy.min(axis=1, keepdims=True)
        keep = relative <= THERMAL_CUTOFF_KT * kt + LOWERING_T * t_max
        if t_max > 0:
            near = relative < COUPLING_CUTOFF_T * t_max
            linked = (hopping != 0).astype(np.float64)
            for _ in range(2):
                keep |= near & (keep.astype(np.float64) @ linked > 0)
        keep[:, 0] = True
        # Points that keep the same configurations are diagonalised together.
        for inside in _same_rows(keep):
            chosen_states = np.flatnonzero(keep[inside[0]])
            result[points[inside]] += _mean_change(
                states[chosen_states], energy[np.ix_(inside, chosen_states)],
                hopping[np.ix_(chosen_states, chosen_states)], kt)
    return result


def _same_rows(mask: NDArray[np.bool_]) -> list[NDArray[np.intp]]:
    """The row numbers of each set of equal rows of a boolean matrix: the
    rows packed into 64-bit words and sorted on them (NumPy's unique over
    rows sorts byte strings, a hundred times slower)."""
    rows, width = mask.shape
    words = -(-width // 64) or 1
    padded = np.zeros((rows, words * 64), dtype=np.uint8)
    padded[:, :width] = mask
    keys = np.packbits(padded, axis=1).view(">u8")  # (rows, words)
    order = np.lexsort(keys.T[::-1])
    ordered = keys[order]
    starts = np.flatnonzero(np.concatenate(
        [[True], np.any(ordered[1:] != ordered[:-1], axis=1)]))
    return np.split(order, starts[1:])


def _hopping(states: Array, couplings: Array) -> Array:
    """-t_ij between the configurations that differ by one electron moved
    between dots i and j (their difference is +1 on j, -1 on i)."""
    m = len(states)
    difference = states[None, :, :] - states[:, None, :]
    one_move = (np.abs(difference).sum(axis=2) == 2) & (difference.sum(axis=2) == 0)
    hopping = np.zeros((m, m))
    for a, b in zip(*np.nonzero(one_move)):
        i = int(np.flatnonzero(difference[a, b] < 0)[0])
        j = int(np.flatnonzero(difference[a, b] > 0)[0])
        hopping[a, b] = -couplings[i, j]
    return hopping


def _configurations(moves: Array, ground: Array, floor: NDArray[np.bool_]) -> Array:
    """The changes reached by up to MAX_MOVES distinct cheap moves, the
    ground state's (zero) first, each once, none leaving a dot with a
    negative occupation at any of the points."""
    n = moves.shape[1]
    found = {tuple(np.zeros(n)): 0}
    # Many cheap moves at once (a hot device) are combined in fewer ways.
    most = MAX_MOVES if len(moves) <= 10 else 2 if len(moves) <= 40 else 1
    for size in range(1, min(most, len(moves)) + 1):
        for combination in itertools.combinations(range(len(moves)), size):
            change = moves[list(combination)].sum(axis=0)
            found.setdefault(tuple(change), len(found))
    states = np.array(list(found), dtype=np.float64)
    valid = np.all((ground.min(axis=0) + states >= 0) | ~floor, axis=1)
    # Named with its type: NumPy 1.26's stubs type a masked selection as Any.
    kept: NDArray[np.float64] = states[valid]
    return kept


def _mean_change(states: Array, energy: Array, hopping: Array, kt: float) -> Array:
    """Thermal expectation of the change of occupation over the given
    configurations (states: (m, n); energy: (points, m) meV; hopping: the
    Hamiltonian's off-diagonal, (m, m) meV)."""
    m = len(states)
    relative = energy - energy.min(axis=1, keepdims=True)
    if not hopping.any():
        if kt == 0.0:
            weights = np.eye(m)[np.argmin(relative, axis=1)]
        else:
            weights = np.exp(-relative / kt)
        weights /= weights.sum(axis=1, keepdims=True)
        change: Array = weights @ states
        return change
    if m == 2:
        # Two configurations, detuned by eps and coupled by t: the upper one
        # holds 1/2 (1 - eps/Omega tanh(Omega / 2kT)), Omega = sqrt(eps^2 + 4t^2).
        eps = energy[:, 1] - energy[:, 0]
        omega = np.hypot(eps, 2.0 * hopping[0, 1])
        polarisation = np.ones_like(eps) if kt == 0.0 else np.tanh(omega / (2.0 * kt))
        upper = 0.5 * (1.0 - eps / omega * polarisation)
        two: Array = np.outer(upper, states[1] - states[0]) + states[0]
        return two
    hamiltonian = np.empty((len(energy), m, m))
    hamiltonian[:] = hopping
    diagonal = np.arange(m)
    hamiltonian[:, diagonal, diagonal] = relative
    levels, vectors = np.linalg.eigh(hamiltonian)
    if kt == 0.0:
        populations = np.zeros_like(levels)
        populations[:, 0] = 1.0
    else:
        populations = np.exp(-(levels - levels[:, :1]) / kt)
        populations /= populations.sum(axis=1, keepdims=True)
    probabilities = np.einsum("pck,pk->pc", vectors * vectors, populations)
    mean: Array = probabilities @ states
    return mean
