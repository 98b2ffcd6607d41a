"""The energy comparison of many ambiguous dots against other exact methods.

From seven ambiguous dots on, velmora searches the candidates with a
rounding-safe lower bound instead of scoring all 2^k of them; its answers
must be those of scoring every candidate (the plain-Python reference model
sums in velmora's order, so the comparison is bit for bit on any input),
ties and the total-charge rule included. Beyond what scoring every candidate
can check, a chain is checked against an exact minimum by dynamic
programming over the dots, in rational arithmetic.
"""

from __future__ import annotations

from fractions import Fraction

import numpy as np
import pytest

import velmora

import reference_model as rm

E_AF_MV = 160.2176634  # electron charge in aF * mV


def device(n: int, kind: str, seed: int):
    """Capacitances of an array of n dots (aF), as the module takes them:
    c_gd in electrons per mV, cdd in aF, c_dd_inv in meV."""
    rng = np.random.default_rng(seed)
    distance = np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
    gates = 10.0 * 0.25 ** distance * rng.uniform(0.8, 1.2, (n, n))
    if kind == "chain":
        mutual = np.where(distance == 1, rng.uniform(2.0, 4.0, (n, n)), 0.0)
    elif kind == "dense":
        mutual = 3.0 / distance.clip(1) ** 1.5 * rng.uniform(0.7, 1.3, (n, n))
    elif kind == "strong":
        # Mutual capacitances close to the dots' own: charging energies of
        # neighbours nearly as large as a dot's own.
        mutual = np.where(distance == 1, rng.uniform(14.0, 18.0, (n, n)), 0.0)
    else:
        raise ValueError(kind)
    mutual = np.triu(mutual, 1)
    mutual = mutual + mutual.T
    cdd = np.diag(gates.sum(axis=1) + mutual.sum(axis=1) + 4.0) - mutual
    c_dd_inv = E_AF_MV * np.linalg.inv(cdd)
    return gates / E_AF_MV, cdd, c_dd_inv


def points_near_fractional_occupations(c_gd, count, seed):
    """Gate voltages at which every dot holds between 1 and 2 electrons."""
    rng = np.random.default_rng(seed)
    n = c_gd.shape[0]
    target = rng.uniform(1.05, 1.95, (count, n))
    return np.ascontiguousarray(np.linalg.solve(c_gd, target.T).T)


def same_bits(a, b) -> bool:
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(np.asarray(b, dtype=np.float64))
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize("n, count", [(7, 12), (9, 8), (11, 3)])
@pytest.mark.parametrize("kind", ["chain", "dense", "strong"])
@pytest.mark.parametrize("tolerance", [0.5, 0.6])
def test_open_system_matches_scoring_every_candidate(n, count, kind, tolerance):
    c_gd, _, c_dd_inv = device(n, kind, seed=n * 31 + len(kind))
    v_g = points_near_fractional_occupations(c_gd, count, seed=n)
    got = velmora.ground_state(v_g, c_gd, c_dd_inv, tolerance)
    want = rm.ground_state(v_g.tolist(), c_gd.tolist(), c_dd_inv.tolist(), tolerance)
    assert same_bits(got, want)


@pytest.mark.parametrize("n, count", [(7, 12), (10, 4)])
@pytest.mark.parametrize("kind", ["chain", "dense", "strong"])
@pytest.mark.parametrize("extra", [-2, 0, 1])
def test_isolated_system_matches_scoring_every_candidate(n, count, kind, extra):
    """Totals below, at and above the occupation's own: the acceptance test
    removes the lowest candidates at some points."""
    c_gd, cdd, c_dd_inv = device(n, kind, seed=n * 17 + len(kind))
    v_g = points_near_fractional_occupations(c_gd, count, seed=n + 1)
    n_charge = float(round(1.5 * n) + extra)
    got = velmora.ground_state_isolated(v_g, n_charge, c_gd, cdd, c_dd_inv, 0.5)
    want = rm.ground_state_isolated(
        v_g.tolist(), n_charge, c_gd.tolist(), cdd.tolist(), c_dd_inv.tolist(), 0.5)
    assert same_bits(got, want)


@pytest.mark.parametrize(
    "name, c_dd_inv",
    [
        # Not positive definite: no bound exists, every candidate is scored.
        ("indefinite", np.diag([1.0, -0.5] * 4) + 0.1),
        # A skew part changes no energy in exact arithmetic, only roundings.
        ("asymmetric", np.eye(8) + np.triu(np.full((8, 8), 0.3), 1) - np.tril(np.full((8, 8), 0.1), -1)),
        ("infinite entry", np.where(np.eye(8) > 0, 1.0, 0.0) + np.diag([np.inf] + [0.0] * 7)),
        ("NaN entry", np.eye(8) + np.pad([[np.nan]], ((3, 4), (5, 2)))),
    ],
)
def test_matrices_without_a_trustworthy_bound_give_the_same_answers(name, c_dd_inv):
    c_gd = np.eye(8)
    rng = np.random.default_rng(8)
    v_g = rng.uniform(0.0, 3.0, (6, 8))
    v_g[0, :4] = 1.5  # exact half-integers: ties
    v_g[1, 2] = -0.0
    got = velmora.ground_state(v_g, c_gd, c_dd_inv, 0.6)
    want = rm.ground_state(v_g.tolist(), c_gd.tolist(), c_dd_inv.tolist(), 0.6)
    assert same_bits(got, want), name


@pytest.mark.parametrize("n_charge", [-0.0, 0.0, 3.0, 7.5, np.nan, np.inf])
def test_isolated_totals_at_the_edges_match_scoring_every_candidate(n_charge):
    """Totals that clamp every dot to a signed zero, or leave it unbounded,
    through the general isolated path (a cdd of one column)."""
    c_gd, cdd, c_dd_inv = device(9, "dense", seed=5)
    v_g = points_near_fractional_occupations(c_gd, 6, seed=6)
    one_column = cdd.sum(axis=1, keepdims=True)
    for cdd_used in (cdd, one_column):
        got = velmora.ground_state_isolated(v_g, n_charge, c_gd, cdd_used, c_dd_inv, 0.6)
        want = rm.ground_state_isolated(v_g.tolist(), n_charge, c_gd.tolist(), cdd_used.tolist(),
                                        c_dd_inv.tolist(), 0.6, cdd_cols=cdd_used.shape[1])
        assert same_bits(got, want), (n_charge, cdd_used.shape)


@pytest.mark.parametrize("n, scale", [(12, 0.5), (24, 1.0), (28, 2.0 ** -1050)])
def test_exact_ties_between_every_candidate_go_to_the_first(n, scale):
    """Uncoupled dots at exact half-integers: all 2^n candidates have the
    same energy, and the first (every dot at its floor) wins. Every energy
    is exact here (subnormal ones too at 2^-1050), so the search proves it
    without scoring the 2.7e8 candidates of 28 dots."""
    v_g = np.full((3, n), 2.5)
    got = velmora.ground_state(v_g, np.eye(n), scale * np.eye(n), 0.5)
    assert (got == 2.0).all()
    isolated = velmora.ground_state_isolated(v_g, 2.0 * n + 1.0, np.eye(n), np.eye(n),
                                             scale * np.eye(n), 0.5)
    assert (isolated == 2.0).all()


@pytest.mark.parametrize("seed", range(4))
def test_many_exact_ties_on_coupled_dyadic_arrays_match_scoring_every_candidate(seed):
    """Entries in quarters and dots at halves and quarters: equal energies
    abound, among candidates that the search meets out of production order;
    the answers are the reference model's, which scores every candidate."""
    rng = np.random.default_rng(seed)
    n = 9
    c_dd_inv = np.diag(2.0 + 0.25 * rng.integers(0, 5, n))
    for i in range(n - 1):
        c_dd_inv[i, i + 1] = c_dd_inv[i + 1, i] = 0.25 * rng.integers(0, 2)
    fractions = np.where(rng.random((6, n)) < 0.6, 0.5, 0.25 * rng.integers(1, 4, (6, n)))
    v_g = rng.integers(0, 3, (6, n)) + fractions
    got = velmora.ground_state(v_g, np.eye(n), c_dd_inv, 0.5)
    want = rm.ground_state(v_g.tolist(), np.eye(n).tolist(), c_dd_inv.tolist(), 0.5)
    assert same_bits(got, want)
    n_charge = float(np.floor(v_g).sum(axis=1).min() + 2)
    cdd = np.eye(n)
    got = velmora.ground_state_isolated(v_g, n_charge, np.eye(n), cdd, c_dd_inv, 0.5)
    want = rm.ground_state_isolated(v_g.tolist(), n_charge, np.eye(n).tolist(), cdd.tolist(),
                                    c_dd_inv.tolist(), 0.5, cdd_cols=n)
    assert same_bits(got, want)


def chain_minimum(x: list[Fraction], diagonal: list[Fraction], coupling: list[Fraction]):
    """The first (in the order floor before ceiling, the first dot the most
    significant) of the integer occupations n in {floor x, ceil x} that
    minimise d.C.d, d = n - x, for the tridiagonal C with the given diagonal
    and symmetric coupling; exact rational arithmetic."""
    n = len(x)
    choices = [(Fraction(int(v)) - v, Fraction(int(v) + 1) - v) for v in x]
    # rest[i][s]: the least energy of the terms of dots i.. given choice s.
    rest = [[Fraction(0)] * 2 for _ in range(n)]
    for i in reversed(range(n)):
        for s in range(2):
            a = choices[i][s]
            value = diagonal[i] * a * a
            if i + 1 < n:
                value += min(2 * coupling[i] * a * choices[i + 1][t] + rest[i + 1][t]
                             for t in range(2))
            rest[i][s] = value
    result, previous = [], None
    for i in range(n):
        def total(s):
            link = 0 if previous is None else 2 * coupling[i - 1] * choices[i - 1][previous] * choices[i][s]
            return link + rest[i][s]
        s = 1 if total(1) < total(0) else 0
        result.append(x[i] + choices[i][s])
        previous = s
    return result


def test_forty_ambiguous_dots_give_the_exact_chain_minimum():
    """A 40-dot chain at tolerance 0.5, every dot ambiguous (2^40 candidates),
    against the exact minimum of dynamic programming: scoring every candidate
    would take days, the search takes milliseconds. The inputs are dyadic, so
    velmora's float64 energies are exact."""
    n = 40
    rng = np.random.default_rng(40)
    diagonal = rng.integers(16, 48, n) / 16
    coupling = rng.integers(1, 7, n - 1) / 16
    c_dd_inv = np.diag(diagonal) + np.diag(coupling, 1) + np.diag(coupling, -1)
    v_g = rng.integers(0, 3, (5, n)) + rng.integers(1, 4, (5, n)) / 4
    got = velmora.ground_state(v_g, np.eye(n), c_dd_inv, 0.5)
    for row, answer in zip(v_g, got):
        want = chain_minimum([Fraction(v) for v in row], [Fraction(v) for v in diagonal],
                             [Fraction(v) for v in coupling])
        assert answer.tolist() == [float(v) for v in want]
