"""A plain-Python restatement of the per-point ground-state rules.

This module is the oracle for the property tests: it re-derives, with lists
and the ``math`` module only, what ``velmora.ground_state`` and
``velmora.ground_state_isolated`` must return for a given set of logical
matrices (lists of rows).  It is deliberately slow and literal: every rule is
written out in the same order the solver applies it, so a disagreement with
the compiled module points at one specific rule.

Arithmetic conventions mirrored from the C++ core:

* every sum starts from 0.0 and runs over ascending indices;
* products and sums are rounded one at a time (no fused multiply-add);
* NaN and infinities flow through the arithmetic, they never raise.

Python's float arithmetic is IEEE double precision, but a few operations
raise instead of returning NaN/inf (division by zero, ``math.floor`` of an
infinity) and ``round`` rounds halves to even; the helpers below restore the
C library semantics for those.
"""

from __future__ import annotations

import math
from typing import Callable, Iterator, List, Sequence

Matrix = List[List[float]]
Vector = List[float]

#: Starting value of the best energy: the largest finite double, so that an
#: energy equal to it, an infinite one or a NaN one is never accepted.
LARGEST_FINITE = 1.7976931348623157e308

#: Slack of the one-sided total-charge test of the isolated solver.
TOTAL_CHARGE_SLACK = 1e-6

#: Magnitude from which every double is already an integer.
_INTEGRAL_FROM = 2.0**52


class ShapeMismatch(Exception):
    """Raised by the model wherever the compiled solver fails on shapes.

    The compiled module reports these as a ValueError with the solver's
    message; the model only needs to say *that* the call fails.
    """


# ---------------------------------------------------------------------------
# C library rounding functions on doubles


def c_trunc(x: float) -> float:
    """``trunc`` of the C library: toward zero, keeps the sign of zero."""
    if not math.isfinite(x) or abs(x) >= _INTEGRAL_FROM:
        return x
    return math.copysign(float(math.trunc(x)), x)


def c_floor(x: float) -> float:
    """``floor`` of the C library, returning a double (inf/NaN pass)."""
    if not math.isfinite(x) or abs(x) >= _INTEGRAL_FROM:
        return x
    if x == 0.0:
        return x  # floor(-0.0) is -0.0
    return float(math.floor(x))


def c_ceil(x: float) -> float:
    """``ceil`` of the C library: ceil(-0.25) is -0.0, inf/NaN pass."""
    if not math.isfinite(x) or abs(x) >= _INTEGRAL_FROM:
        return x
    r = float(math.ceil(x))
    return math.copysign(r, x) if r == 0.0 else r


def c_round(x: float) -> float:
    """``round`` of the C library: nearest integer, halves away from zero.

    ``math.floor(x + 0.5)`` is wrong for negatives and for 0.49999999999999994
    (whose sum with 0.5 rounds up to 1.0); this version works on the exact
    fractional part instead.  For |x| < 2**52 both ``x - trunc(x)`` and
    ``trunc(x) ± 1`` are exact, so no intermediate rounding can tip a case.
    The sign of the input is kept, so round(-0.25) is -0.0 as in C.
    """
    if not math.isfinite(x) or abs(x) >= _INTEGRAL_FROM:
        return x
    t = float(math.trunc(x))
    if abs(x - t) >= 0.5:
        t += math.copysign(1.0, x)
    return math.copysign(t, x)


def ieee_div(a: float, b: float) -> float:
    """IEEE division: x/0 is a signed infinity and 0/0 is NaN, no exception."""
    if b != 0.0 or math.isnan(b):
        return a / b
    if a == 0.0 or math.isnan(a):
        return math.nan
    negative = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
    return -math.inf if negative else math.inf


# ---------------------------------------------------------------------------
# Shape-checked array operations, failing where the solver's array layer fails


def n_rows(m: Matrix) -> int:
    return len(m)


def n_cols(m: Matrix, cols_if_empty: int) -> int:
    # A list of zero rows cannot tell its column count, so callers pass it.
    return len(m[0]) if m else cols_if_empty


def mat_vec(m: Matrix, m_cols: int, v: Vector) -> Vector:
    """m · v; the column count of m must be the length of v."""
    if m_cols != len(v):
        raise ShapeMismatch(
            f"{len(m)}x{m_cols} and {len(v)}x1 are not compatible for matrix multiplication"
        )
    out = []
    for row in m:
        acc = 0.0
        for j in range(m_cols):
            acc += row[j] * v[j]
        out.append(acc)
    return out


def dot(a: Vector, b: Vector) -> float:
    """Inner product; the lengths must agree."""
    if len(a) != len(b):
        raise ShapeMismatch("assertion failed: self.len() == rhs.len()")
    acc = 0.0
    for x, y in zip(a, b):
        acc += x * y
    return acc


def total(v: Sequence[float]) -> float:
    acc = 0.0
    for x in v:
        acc += x
    return acc


def column_sums(m: Matrix, m_cols: int) -> Vector:
    sums = []
    for j in range(m_cols):
        acc = 0.0
        for row in m:
            acc += row[j]
        sums.append(acc)
    return sums


def matrix_total(m: Matrix) -> float:
    # All entries, row after row, each in ascending column order.
    acc = 0.0
    for row in m:
        for x in row:
            acc += x
    return acc


def add_stretched(q: Vector, gamma: Vector, n_dots: int) -> Vector:
    """q + gamma with a one-entry operand stretched to the other's length.

    Any other length mismatch fails.  A result whose length is not n_dots
    (one dot against a many-column ``cdd``, or one dot against a zero-column
    one) cannot be written into the result row, so the point fails as well;
    the model reports that here rather than later, since nothing observable
    happens in between.
    """
    if len(q) == len(gamma):
        out = [a + b for a, b in zip(q, gamma)]
    elif len(gamma) == 1:
        out = [a + gamma[0] for a in q]
    elif len(q) == 1:
        out = [q[0] + b for b in gamma]
    else:
        raise ShapeMismatch(f"incompatible shapes {len(q)} and {len(gamma)}")
    if len(out) != n_dots:
        raise ShapeMismatch(f"could not broadcast {len(out)} entries into a row of {n_dots}")
    return out


# ---------------------------------------------------------------------------
# Candidate enumeration


def half_distance(x: float) -> float:
    """|(x - trunc(x)) - 0.5|, in exactly this order of operations."""
    return abs((x - c_trunc(x)) + -0.5)


def floor_offset(x: float) -> float:
    return c_floor(x) - x


def ceil_offset(x: float) -> float:
    return c_ceil(x) - x


def round_offset(x: float) -> float:
    return c_round(x) - x


def is_ambiguous(x: float, tolerance: float) -> bool:
    # Strict, and a NaN on either side is never ambiguous.
    return tolerance > half_distance(x)


def is_fixed(x: float, tolerance: float) -> bool:
    # An ordered comparison: a NaN on either side is not fixed either.
    return half_distance(x) >= tolerance


def has_ambiguous_dot(n_cont: Vector, tolerance: float) -> bool:
    return any(is_ambiguous(x, tolerance) for x in n_cont)


def ambiguous_dots(n_cont: Vector, tolerance: float) -> List[int]:
    return [i for i, x in enumerate(n_cont) if is_ambiguous(x, tolerance)]


def fixed_dots(n_cont: Vector, tolerance: float) -> List[int]:
    return [i for i, x in enumerate(n_cont) if is_fixed(x, tolerance)]


OffsetFn = Callable[[float], float]
_CHOICES: Sequence[OffsetFn] = (floor_offset, ceil_offset)


def charge_candidates(n_cont: Vector, tolerance: float, offset: Vector) -> Iterator[Vector]:
    """Write each candidate into ``offset`` in place and yield it.

    Odometer over the ambiguous dots: every dot starts at its floor offset,
    the highest-indexed ambiguous dot turns fastest, and the enumeration ends
    once the lowest-indexed one would advance past its ceiling offset.
    Dots in neither class (an infinite entry) are never written, so they keep
    whatever ``offset`` held, which the solvers zero-fill.
    """
    amb = ambiguous_dots(n_cont, tolerance)
    fixed = fixed_dots(n_cont, tolerance)
    k = len(amb)
    if k == 0:
        return
    cursor = [0] * k
    while True:
        for j, dot_index in enumerate(amb):
            offset[dot_index] = _CHOICES[cursor[j]](n_cont[dot_index])
        for dot_index in fixed:
            offset[dot_index] = round_offset(n_cont[dot_index])
        yield offset
        # Advance: from the last ambiguous dot towards the first.
        pos = k - 1
        while pos >= 0 and cursor[pos] == 1:
            cursor[pos] = 0
            pos -= 1
        if pos < 0:
            return
        cursor[pos] = 1


def candidate_energy(c_dd_inv: Matrix, c_dd_inv_cols: int, offset: Vector) -> float:
    """offset · (c_dd_inv · offset), no factor one half."""
    w = mat_vec(c_dd_inv, c_dd_inv_cols, offset)
    return dot(offset, w)


# ---------------------------------------------------------------------------
# Per-point solvers


def clamp_open(x: float) -> float:
    # max(x, 0): NaN and -inf become 0, -0 becomes +0, +inf stays.
    return x if x > 0.0 else 0.0


def solve_point_open(
    v: Vector, c_gd: Matrix, n_gates_c: int, c_dd_inv: Matrix, c_dd_inv_cols: int, tolerance: float
) -> Vector:
    n_cont = [clamp_open(x) for x in mat_vec(c_gd, n_gates_c, v)]
    if not has_ambiguous_dot(n_cont, tolerance):
        return [c_round(x) for x in n_cont]
    n = len(n_cont)
    offset = [0.0] * n
    best = [0.0] * n
    best_energy = LARGEST_FINITE
    for cand in charge_candidates(n_cont, tolerance, offset):
        energy = candidate_energy(c_dd_inv, c_dd_inv_cols, cand)
        if energy < best_energy:
            best_energy = energy
            best = list(cand)
    return [x + d for x, d in zip(n_cont, best)]


def clamp_isolated(x: float, n_charge: float) -> float:
    s = x if x > 0.0 else 0.0
    return n_charge if n_charge < s else s


def solve_point_isolated(
    v: Vector,
    n_charge: float,
    c_gd: Matrix,
    n_gates_c: int,
    cdd: Matrix,
    cdd_cols: int,
    c_dd_inv: Matrix,
    c_dd_inv_cols: int,
    tolerance: float,
) -> Vector:
    n_dots = len(c_gd)
    q = mat_vec(c_gd, n_gates_c, v)
    induced_total = total(q)
    gamma = column_sums(cdd, cdd_cols)
    s_total = matrix_total(cdd)
    deficit = n_charge - induced_total
    # Division by the total first, then the deficit: the order is part of
    # the rounding behaviour when the values are not exactly representable.
    gamma = [ieee_div(g, s_total) for g in gamma]
    gamma = [g * deficit for g in gamma]
    x = add_stretched(q, gamma, n_dots)
    x = [clamp_isolated(e, n_charge) for e in x]
    if not has_ambiguous_dot(x, tolerance):
        return [c_round(e) for e in x]
    offset = [0.0] * n_dots
    best = [0.0] * n_dots
    best_energy = LARGEST_FINITE
    for cand in charge_candidates(x, tolerance, offset):
        energy = candidate_energy(c_dd_inv, c_dd_inv_cols, cand)
        if not energy < best_energy:
            continue
        t = total([a + b for a, b in zip(x, cand)])
        if not (t - n_charge < TOTAL_CHARGE_SLACK):
            continue
        best_energy = energy
        best = list(cand)
    return [e + d for e, d in zip(x, best)]


# ---------------------------------------------------------------------------
# Whole-grid entry points, mirroring the Python functions


def ground_state(
    v_g: Matrix,
    c_gd: Matrix,
    c_dd_inv: Matrix,
    tolerance: float,
    *,
    v_g_cols: int = 0,
    c_gd_cols: int = 0,
    c_dd_inv_cols: int = 0,
) -> Matrix:
    """Result rows of ``velmora.ground_state`` for logical matrices.

    The ``*_cols`` arguments give the column count of a matrix that has no
    rows (a list cannot carry it); they are ignored otherwise.
    """
    n_gates_v = n_cols(v_g, v_g_cols)
    n_gates_c = n_cols(c_gd, c_gd_cols)
    cinv_cols = n_cols(c_dd_inv, c_dd_inv_cols)
    rows = []
    for point in v_g:
        assert len(point) == n_gates_v
        rows.append(solve_point_open(point, c_gd, n_gates_c, c_dd_inv, cinv_cols, tolerance))
    return rows


def ground_state_isolated(
    v_g: Matrix,
    n_charge: float,
    c_gd: Matrix,
    cdd: Matrix,
    c_dd_inv: Matrix,
    tolerance: float,
    *,
    v_g_cols: int = 0,
    c_gd_cols: int = 0,
    cdd_cols: int = 0,
    c_dd_inv_cols: int = 0,
) -> Matrix:
    """Result rows of ``velmora.ground_state_isolated`` for logical matrices."""
    n_gates_v = n_cols(v_g, v_g_cols)
    n_gates_c = n_cols(c_gd, c_gd_cols)
    cdd_c = n_cols(cdd, cdd_cols)
    cinv_cols = n_cols(c_dd_inv, c_dd_inv_cols)
    rows = []
    for point in v_g:
        assert len(point) == n_gates_v
        rows.append(
            solve_point_isolated(
                point, n_charge, c_gd, n_gates_c, cdd, cdd_c, c_dd_inv, cinv_cols, tolerance
            )
        )
    return rows
