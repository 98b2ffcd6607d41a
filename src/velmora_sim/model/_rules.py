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
    """Each dot's part of a charge missing from a closed array's total.

    Parameters
    ----------
    cdd : numpy.ndarray, shape (n_dots, n_dots)
        The array's Maxwell matrix in aF (`Device.cdd`).

    Returns
    -------
    numpy.ndarray, shape (n_dots,)
        The column sums of `cdd` over the sum of all its entries (summing to
        1), summed in velmora's order: row by row for the total, down each
        column for the sums.
    """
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
    """The occupation velmora clamps, as an affine map of the gate voltages.

    Parameters
    ----------
    c_gd : numpy.ndarray, shape (n_dots, n_gates)
        Induced charge per mV of each gate on each dot (electrons/mV).
    cdd : numpy.ndarray, shape (n_dots, n_dots)
        The array's Maxwell matrix in aF.
    n_charge : float or None
        The array's total charge in electrons when it is closed, else None.

    Returns
    -------
    matrix : numpy.ndarray, shape (n_dots, n_gates)
        Electrons per mV: ``c_gd`` for open dots; for a fixed total, with
        the share of the missing charge taken out.
    offset : numpy.ndarray, shape (n_dots,)
        Electrons: 0 for open dots, the share of `n_charge` for a fixed
        total. ``matrix @ v + offset`` equals velmora's occupation to
        rounding, not bit for bit.
    """
    if n_charge is None:
        return np.asarray(c_gd, dtype=np.float64), np.zeros(len(c_gd))
    share = charge_share(cdd)
    matrix = c_gd - np.outer(share, np.asarray(c_gd).sum(axis=0))
    return matrix, share * n_charge


def continuous_occupation(induced: NDArray[np.float64], n_charge: float | None,
                          share: Vector | None = None) -> NDArray[np.float64]:
    """velmora's continuous occupation, with its arithmetic.

    Parameters
    ----------
    induced : numpy.ndarray, shape (points, n_dots)
        The induced charges ``c_gd · v`` in electrons.
    n_charge : float or None
        The array's total charge in electrons when it is closed, else None.
    share : numpy.ndarray, shape (n_dots,), optional
        `charge_share` of the array, needed with `n_charge`.

    Returns
    -------
    numpy.ndarray, shape (points, n_dots)
        The occupations in electrons: the correction of a fixed total, then
        the clamp to 0 (and to `n_charge`).
    """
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
    by rounding.

    Parameters
    ----------
    occupation : numpy.ndarray of float
        Continuous occupations in electrons, any shape.
    tolerance : float
        velmora's tolerance around one half, in electrons.

    Returns
    -------
    numpy.ndarray of bool
        True within `tolerance` of a half-integer, shaped like `occupation`.
    """
    fraction = occupation - np.trunc(occupation)
    return np.asarray(tolerance > np.abs(fraction + -0.5))


def accepts(total: NDArray[np.float64] | float, n_charge: float) -> NDArray[np.bool_]:
    """Whether a candidate of this total may win with `n_charge` electrons
    fixed.

    Parameters
    ----------
    total : float or numpy.ndarray of float
        Candidates' totals in electrons.
    n_charge : float
        The array's total charge in electrons.

    Returns
    -------
    numpy.ndarray of bool
        True where the total exceeds `n_charge` by less than
        ACCEPTANCE_MARGIN: one-sided, a shortfall always passes; NaN fails.
    """
    return np.asarray(np.asarray(total) - n_charge < ACCEPTANCE_MARGIN)


def falls_short(total: NDArray[np.float64], n_charge: float) -> NDArray[np.bool_]:
    """The points holding fewer than `n_charge` electrons.

    Parameters
    ----------
    total : numpy.ndarray of float
        Each point's total in electrons.
    n_charge : float
        The array's total charge in electrons.

    Returns
    -------
    numpy.ndarray of bool
        True where the total falls short of `n_charge` by ACCEPTANCE_MARGIN
        or more, the margin velmora allows above it.
    """
    return np.asarray(np.asarray(total) < n_charge - ACCEPTANCE_MARGIN)


def kept_continuous(occupations: NDArray[np.float64]) -> NDArray[np.bool_]:
    """Where velmora refused every candidate and returned the continuous
    occupation (a fixed total only).

    Parameters
    ----------
    occupations : numpy.ndarray, shape (points, n_dots)
        velmora's occupations in electrons.

    Returns
    -------
    numpy.ndarray of bool, shape (points,)
        True where some dot holds no whole number of electrons.
    """
    occupations = np.asarray(occupations, dtype=np.float64)
    return np.asarray((occupations != np.round(occupations)).any(axis=-1))
