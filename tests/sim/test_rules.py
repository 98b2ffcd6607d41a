"""The layer's statement of velmora's rules (velmora_sim.model._rules) against
velmora's own answers: at random points of a triple dot, the continuous
occupation it predicts is the one velmora rounds, enumerates or keeps, bit
for bit, and its acceptance test is the one velmora applies."""

from __future__ import annotations

import numpy as np
import pytest

import velmora
from velmora_sim.model import _rules as rules

CDD = np.array([[50.0, -10.0, -2.0], [-10.0, 45.0, -8.0], [-2.0, -8.0, 60.0]])  # aF
C_DD_INV = 160.2176634 * np.linalg.inv(CDD)


def _points() -> np.ndarray:
    # Random occupations across zero and a few electrons, and exact
    # half-integers and integers (the edges of the rounding).
    rng = np.random.default_rng(17)
    edges = rng.integers(-2, 9, (300, 3)) * 0.5
    return np.vstack([rng.uniform(-1.5, 4.5, (6000, 3)), edges, -edges])


def _rounded(x: np.ndarray) -> np.ndarray:
    """Rounding half away from zero, exactly (x - trunc(x) is exact)."""
    whole = np.trunc(x)
    return whole + np.sign(x) * (np.abs(x - whole) >= 0.5)


@pytest.mark.parametrize("tolerance", [0.0, 0.2, 0.5])
@pytest.mark.parametrize("n_charge", [None, 4.0, 4.0 - 0.9e-6, 4.0 - 1.1e-6, 3.7])
def test_the_layers_rules_give_velmoras_answers(n_charge, tolerance):
    induced = _points()
    # The identity as c_gd: velmora's induced occupation is the point itself.
    if n_charge is None:
        result = velmora.ground_state(induced, np.eye(3), C_DD_INV, tolerance)
    else:
        result = velmora.ground_state_isolated(induced, n_charge, np.eye(3), CDD, C_DD_INV,
                                               tolerance)
    continuous = rules.continuous_occupation(induced, n_charge, rules.charge_share(CDD))
    ambiguous = rules.is_ambiguous(continuous, tolerance)
    decided = ambiguous.any(axis=1)

    # A point without an ambiguous dot is rounded, and its total is never
    # checked: with a fixed charge it may hold more than n_charge.
    np.testing.assert_array_equal(result[~decided], _rounded(continuous[~decided]))
    # At an ambiguous point the least total a candidate can have rounds every
    # ambiguous dot down; velmora keeps the continuous occupation, bit for
    # bit, exactly where the acceptance test refuses even that one.
    least = np.where(ambiguous, np.floor(continuous), _rounded(continuous))
    kept = rules.kept_continuous(result)
    if n_charge is None:
        assert not kept.any()
    else:
        refused = ~rules.accepts(least.sum(axis=1), n_charge)
        np.testing.assert_array_equal(kept, decided & refused)
        assert np.array_equal(result[kept].view(np.int64), continuous[kept].view(np.int64))
        assert rules.accepts(result[decided & ~kept].sum(axis=1), n_charge).all()
        if tolerance < 0.5:
            assert (result[~decided].sum(axis=1) - n_charge >= rules.ACCEPTANCE_MARGIN).any()
    # Every other ambiguous point holds a candidate: each ambiguous dot one
    # of its two neighbouring integers, every other dot rounded.
    chosen = decided & ~kept
    low, high = np.floor(continuous), np.ceil(continuous)
    in_window = (result == low) | (result == high)
    np.testing.assert_array_equal(np.where(ambiguous, in_window, result == _rounded(continuous))
                                  [chosen], True)
    assert decided.any() or tolerance == 0.0

