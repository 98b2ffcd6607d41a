"""What the layer must know of velmora's own rules, written once.

velmora does not solve the constant-interaction model as it stands: it
first turns a point's induced charge into a continuous occupation by its
own rules, and only then rounds or scores candidates. The layer's reports
(where a scan leaves the model, which points hold fewer electrons than
asked) depend on those rules, so they are stated here and nowhere else in
the layer, and tests/sim/test_rules.py holds them against velmora's own
answers: if velmora's rules change, that test fails rather than the reports
going silently wrong.

- Open dots: the induced occupation c_gd · v is raised to zero where it is
  negative (NaN becomes zero, +inf stays).
- A closed group of dots holding n_charge electrons: the charge missing
  from the induced total, n_charge − Σ_d (c_gd · v)_d, is shared out in
  proportion to the column sums of cdd over the sum of all its entries;
  the result is clamped to 0 … n_charge.
- A dot within `tolerance` of a half-integer is ambiguous (rounded down or
  up by energy); every other dot is rounded half away from zero.
- With a fixed total, a candidate is discarded when its total exceeds
  n_charge by ACCEPTANCE_MARGIN or more; one that falls short is kept. This
  is checked only among the candidates of a point with an ambiguous dot; a
  point where every candidate is discarded keeps its continuous occupation.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

Vector = NDArray[np.float64]

# A candidate total may exceed n_charge by less than this and still win.
ACCEPTANCE_MARGIN = 1e-6


def charge_share(cdd: NDArray[np.float64]) -> Vector:
    """Each dot's part of a missing charge: the column sums of cdd over the
    sum of all its entries, summed in velmora's order (row by row for the
    total, down each column for the sums)."""
    cdd = np.asarray(cdd, dtype=np.float64)
    total = 0.0
    for value in cdd.ravel():
        total += float(value)
    columns = np.zeros(cdd.shape[1])
    for row in cdd:
        columns = columns + row
    return np.asarray(columns / total, dtype=np.float64)


def induced_map(c_gd: NDArray[np.float64], cdd: NDArray[np.float64],
                n_charge: float | None) -> tuple[NDArray[np.float64], Vector]:
    """(matrix, offset) with matrix @ v + offset the occupation velmora
    clamps at gate voltages v: c_gd · v for open dots; for a fixed total
    the missing charge shared out is added, which keeps it affine in v (equal
    to velmora's to rounding, not bit for bit)."""
    if n_charge is None:
        return np.asarray(c_gd, dtype=np.float64), np.zeros(len(c_gd))
    share = charge_share(cdd)
    matrix = c_gd - np.outer(share, np.asarray(c_gd).sum(axis=0))
    return matrix, share * n_charge


def continuous_occupation(induced: NDArray[np.float64], n_charge: float | None,
                          share: Vector | None = None) -> NDArray[np.float64]:
    """(points, dots): velmora's continuous occupation from the induced
    charges c_gd · v, with its arithmetic: the correction of a fixed total
    (share from charge_share), then the clamp."""
    induced = np.asarray(induced, dtype=np.float64)
    if n_charge is None:
        return np.where(induced > 0.0, induced, 0.0)
    assert share is not None
    total = np.zeros(induced.shape[0])
    for d in range(induced.shape[1]):
        total = total + induced[:, d]
    missing = n_charge - total
    corrected = induced + share[None, :] * missing[:, None]
    raised = np.where(corrected > 0.0, corrected, 0.0)
    return np.where(n_charge < raised, n_charge, raised)


def is_ambiguous(occupation: NDArray[np.float64], tolerance: float) -> NDArray[np.bool_]:
    """Where a dot's continuous occupation is decided by energy rather than
    by rounding: within tolerance of a half-integer."""
    fraction = occupation - np.trunc(occupation)
    return np.asarray(tolerance > np.abs(fraction + -0.5))


def accepts(total: NDArray[np.float64] | float, n_charge: float) -> NDArray[np.bool_]:
    """Whether a candidate of this total may win with n_charge electrons
    fixed: one-sided, a shortfall always passes; NaN fails."""
    return np.asarray(np.asarray(total) - n_charge < ACCEPTANCE_MARGIN)


def falls_short(total: NDArray[np.float64], n_charge: float) -> NDArray[np.bool_]:
    """The points holding fewer than n_charge electrons, by the same margin
    velmora allows above it."""
    return np.asarray(np.asarray(total) < n_charge - ACCEPTANCE_MARGIN)


def kept_continuous(occupations: NDArray[np.float64]) -> NDArray[np.bool_]:
    """(points,): where velmora refused every candidate and returned the
    continuous occupation, which then is not whole numbers on some dot
    (a fixed total only)."""
    occupations = np.asarray(occupations, dtype=np.float64)
    return np.asarray((occupations != np.round(occupations)).any(axis=-1))
