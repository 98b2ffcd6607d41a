"""Vectorised NumPy reference for velmora's two ground-state solvers.

This is a benchmark baseline: it follows the same rules as the compiled
module, bit for bit, but spends its time in NumPy array operations instead of
a per-point loop.

Every sum is accumulated in ascending index order, one rounded product and
one rounded sum at a time, exactly as the compiled solver does. That is why
the matrix-vector products are written as explicit loops over the (small)
number of dots and gates instead of calls to ``@``: a BLAS product may
reorder or fuse the operations and change the last bits of a candidate
energy, and candidate energies are compared for exact equality.

Work is vectorised over points, and for points with ambiguous dots over
points x candidates, in chunks that bound the memory used.
"""

from __future__ import annotations

import numpy as np

__all__ = ["ground_state", "ground_state_isolated", "round_half_away"]

DBL_MAX = float(np.finfo(np.float64).max)

# Rows of points handled together in the classification and rounding stage.
POINT_CHUNK = 1 << 15
# Upper bound on n_dots * rows * candidates held at once during enumeration
# (about 32 MiB of offsets, plus a few arrays of rows * candidates).
ENUM_BUDGET = 1 << 18
# A set of points sharing one pattern of ambiguous dots is solved with the
# pattern-specific path when it holds at least this many rows x candidates;
# the rest are solved grouped only by their number of ambiguous dots.
PATTERN_MIN_WORK = 1 << 12
# Rows x candidates per block on the pattern-specific path.
PATTERN_BLOCK = 1 << 16
PATTERN_MIN_ROWS = 64


def round_half_away(x):
    """Nearest integer, halfway cases away from zero (C's round), exactly.

    ``np.round`` rounds halves to even, so it cannot be used. ``x - trunc(x)``
    is exact for every finite double, so comparing it with 0.5 decides the
    halfway cases correctly; infinities give NaN there, fail the comparison
    and pass through unchanged, NaN stays NaN and -0.0 stays -0.0.
    """
    x = np.asarray(x, dtype=np.float64)
    t = np.trunc(x)
    with np.errstate(invalid="ignore"):
        frac = x - t
    return np.where(np.abs(frac) >= 0.5, t + np.copysign(1.0, x), t)


def _round_nonneg(x):
    """round_half_away for arrays holding only values >= +0, +inf or NaN."""
    r = np.floor(x)
    with np.errstate(invalid="ignore"):
        frac = x - r
    r += frac >= 0.5
    return r


def _as_matrix(a, name):
    a = np.asarray(a)
    if a.dtype != np.float64 or a.ndim != 2:
        raise TypeError(f"{name} must be a 2-D float64 array")
    return a


def _induced(v, c_gd):
    """c_gd . v for every row v of `v`, summed over gates in ascending order.

    Returns the transposed (n_dots, rows) array, so that every later
    element-wise operation runs along long contiguous rows. The sum starts
    from the first product instead of from 0.0; the two differ only in the
    sign of a zero, which the clamp that always follows removes.
    """
    rows = v.shape[0]
    n_dots, n_gates = c_gd.shape
    if n_gates == 0:
        return np.zeros((n_dots, rows))
    q = np.empty((n_dots, rows))
    tmp = np.empty(rows)
    for d in range(n_dots):
        np.multiply(v[:, 0], c_gd[d, 0], out=q[d])
        for g in range(1, n_gates):
            np.multiply(v[:, g], c_gd[d, g], out=tmp)
            q[d] += tmp
    return q


def _classify(x, tolerance):
    """Masks (ambiguous, fixed) of shape x.shape, or (None, None) when no dot
    can be ambiguous."""
    if not tolerance > 0.0:
        # half_distance is never negative (or NaN), so no dot is ambiguous.
        return None, None
    with np.errstate(invalid="ignore"):
        hd = np.abs((x - np.trunc(x)) - 0.5)
    amb = tolerance > hd
    fixed = hd >= tolerance
    return amb, fixed


def _offset_bounds(x, amb, fixed):
    """Per-dot (lo, hi) offsets: floor/ceil offsets for ambiguous dots, the
    rounding offset twice for fixed dots, 0.0 twice for dots of neither class."""
    with np.errstate(invalid="ignore"):
        fl = np.floor(x) - x
        ce = np.ceil(x) - x
        ro = round_half_away(x) - x
    base = np.where(fixed, ro, 0.0)
    lo = np.where(amb, fl, base)
    hi = np.where(amb, ce, base)
    return lo, hi


def _accumulate(acc, term):
    """acc + term, in place when the result keeps acc's shape."""
    if acc.shape == np.broadcast_shapes(acc.shape, term.shape):
        acc += term
        return acc
    return acc + term


def _energy(offs, c_dd_inv):
    """sum_d off[d] * (sum_e C[d, e] * off[e]) with both sums ascending.

    `offs` is a list, one array per dot, all broadcastable to each other.
    Like the induced occupation the sums start from their first term, which
    changes at most the sign of a zero, and a zero energy compares equal to a
    negative one.
    """
    n = len(offs)
    energy = None
    for d in range(n):
        row = c_dd_inv[d]
        w = row[0] * offs[0]
        for e in range(1, n):
            w = _accumulate(w, row[e] * offs[e])
        term = offs[d] * w
        energy = term if energy is None else _accumulate(energy, term)
    return energy


def _select(energy, offs, x_rows, accept_mask=None):
    """Pick, per row, the first candidate of least accepted energy and return
    x + its offsets (x itself where no candidate is accepted)."""
    rows, n_cand = energy.shape
    ok = energy < DBL_MAX  # False for NaN, +inf and DBL_MAX itself
    if accept_mask is not None:
        ok &= accept_mask
    masked = np.where(ok, energy, np.inf)
    best = np.argmin(masked, axis=1)
    r = np.arange(rows)
    accepted = ok[r, best]
    out = np.empty_like(x_rows)
    for d, off in enumerate(offs):
        od = np.broadcast_to(off, (rows, n_cand))[r, best]
        out[:, d] = x_rows[:, d] + np.where(accepted, od, 0.0)
    return out


def _candidate_totals(offs, x_rows):
    """sum_d (x_d + off_d) in ascending d, per row and candidate."""
    total = None
    for d, off in enumerate(offs):
        term = x_rows[:, d : d + 1] + off
        total = term if total is None else total + term
    return total


def _solve_generic(x_rows, amb_rows, fixed_rows, k, c_dd_inv, n_charge):
    """Rows that all have k ambiguous dots, possibly different ones."""
    n = x_rows.shape[1]
    n_cand = 1 << k
    lo, hi = _offset_bounds(x_rows, amb_rows, fixed_rows)
    # Position of each ambiguous dot among the point's ambiguous dots; the
    # lowest-indexed one is the most significant bit of the candidate number.
    rank = np.cumsum(amb_rows, axis=1) - 1
    shift = np.where(amb_rows, k - 1 - rank, 0)
    itype = np.int32 if k < 31 else np.int64
    m = np.arange(n_cand, dtype=itype)[None, :]
    shift = shift.astype(itype)
    offs = []
    for d in range(n):
        bit = ((m >> shift[:, d : d + 1]) & 1).astype(bool)
        offs.append(np.where(bit, hi[:, d : d + 1], lo[:, d : d + 1]))
    return _finish(offs, x_rows, c_dd_inv, n_charge)


def _prefix_sums(lo_terms, hi_terms, amb_pattern):
    """Sums over dots in ascending order of one term per dot, for every
    candidate of a set of rows that share `amb_pattern`.

    lo_terms[e] / hi_terms[e] (shape (rows,)) is the term of dot e when it
    takes its lower / upper choice (equal for fixed dots). Returns
    (2**k, rows) in candidate order. The partial sum after dot e depends only
    on the choices of the ambiguous dots up to e, so it is computed once per
    distinct prefix (a binary tree, 2**(j+1) values after the j-th ambiguous
    dot) instead of once per candidate. The additions performed for any one
    candidate are exactly those of a plain left-to-right sum.
    """
    rows = lo_terms.shape[1]
    acc = None
    for e in range(lo_terms.shape[0]):
        lo = lo_terms[e]
        if amb_pattern[e]:
            hi = hi_terms[e]
            if acc is None:
                acc = np.stack([lo, hi])
            else:
                width = acc.shape[0]
                nxt = np.empty((width, 2, rows))
                np.add(acc, lo, out=nxt[:, 0])
                np.add(acc, hi, out=nxt[:, 1])
                acc = nxt.reshape(2 * width, rows)
        elif acc is None:
            acc = lo[None, :].copy()
        else:
            acc += lo
    return acc


def _solve_pattern(x_rows, amb_pattern, fixed_rows, c_dd_inv, n_charge):
    """Rows that share one set of ambiguous dots (a boolean vector).

    Works on (candidates, rows) arrays, rows along the contiguous axis, so
    that the per-dot values broadcast along long inner loops.
    """
    rows, n = x_rows.shape
    k = int(np.count_nonzero(amb_pattern))
    n_cand = 1 << k
    amb_rows = np.broadcast_to(amb_pattern, x_rows.shape)
    lo, hi = _offset_bounds(x_rows, amb_rows, fixed_rows)
    lo = np.ascontiguousarray(lo.T)  # (n, rows)
    hi = np.ascontiguousarray(hi.T)
    # Bit position (in the candidate number) of each dot's choice.
    rank = np.cumsum(amb_pattern) - 1
    energy = np.empty((n_cand, rows))
    term = np.empty((n_cand, rows))
    for d in range(n):
        # w_d = sum_e C[d, e] * off_e for every candidate.
        cd = c_dd_inv[d][:, None]
        w = _prefix_sums(cd * lo, cd * hi, amb_pattern)
        # energy += off_d * w_d
        dst = energy if d == 0 else term
        if amb_pattern[d]:
            j = int(rank[d])
            shape = (1 << j, 2, 1 << (k - 1 - j), rows)
            lohi = np.stack([lo[d], hi[d]])[None, :, None, :]
            np.multiply(w.reshape(shape), lohi, out=dst.reshape(shape))
        else:
            np.multiply(w, lo[d], out=dst)
        if d:
            energy += term
    ok = energy < DBL_MAX  # False for NaN, +inf and DBL_MAX itself
    if n_charge is not None:
        xt = x_rows.T
        totals = _prefix_sums(xt + lo, xt + hi, amb_pattern)
        ok &= (totals - n_charge) < 1e-6
    np.copyto(energy, np.inf, where=~ok)
    best = np.argmin(energy, axis=0)
    accepted = ok[best, np.arange(rows)]
    out = np.empty_like(x_rows)
    for d in range(n):
        if amb_pattern[d]:
            bit = ((best >> (k - 1 - int(rank[d]))) & 1).astype(bool)
            od = np.where(bit, hi[d], lo[d])
        else:
            od = lo[d]
        out[:, d] = x_rows[:, d] + np.where(accepted, od, 0.0)
    return out


def _finish(offs, x_rows, c_dd_inv, n_charge):
    rows = x_rows.shape[0]
    energy = _energy(offs, c_dd_inv)
    n_cand = max(o.shape[1] for o in offs)
    energy = np.broadcast_to(energy, (rows, n_cand))
    accept = None
    if n_charge is not None:
        with np.errstate(invalid="ignore"):
            accept = (_candidate_totals(offs, x_rows) - n_charge) < 1e-6
        accept = np.broadcast_to(accept, (rows, n_cand))
    return _select(energy, offs, x_rows, accept)


def _rows_per_chunk(n, n_cand):
    return max(1, ENUM_BUDGET // max(1, n * n_cand))


def _enumerate(x, amb, fixed, c_dd_inv, n_charge, out_rows, out):
    """Solves the rows of `x` (all with at least one ambiguous dot) by
    enumeration and writes them to out[out_rows]."""
    n = x.shape[1]
    if c_dd_inv.shape[1] != n or c_dd_inv.shape[0] != n:
        raise ValueError(f"c_dd_inv must be {n} x {n}, got {c_dd_inv.shape}")
    weights = (np.int64(1) << np.arange(n, dtype=np.int64)) if n < 63 else None
    if weights is not None:
        codes = amb.astype(np.int64) @ weights
        patterns, inverse, counts = np.unique(codes, return_inverse=True, return_counts=True)
        ks = amb.sum(axis=1)
        leftover = np.zeros(x.shape[0], dtype=bool)
        for pi, code in enumerate(patterns):
            rows = np.flatnonzero(inverse == pi)
            pattern = amb[rows[0]]
            k = int(pattern.sum())
            if counts[pi] * (1 << k) < PATTERN_MIN_WORK:
                leftover[rows] = True
                continue
            step = max(PATTERN_MIN_ROWS, PATTERN_BLOCK >> k)
            for s in range(0, rows.size, step):
                sel = rows[s : s + step]
                out[out_rows[sel]] = _solve_pattern(x[sel], pattern, fixed[sel], c_dd_inv, n_charge)
        rest = np.flatnonzero(leftover)
    else:
        ks = amb.sum(axis=1)
        rest = np.arange(x.shape[0])
    if rest.size:
        rest_k = ks[rest]
        for k in np.unique(rest_k):
            k = int(k)
            rows = rest[rest_k == k]
            step = _rows_per_chunk(n, 1 << k)
            for s in range(0, rows.size, step):
                sel = rows[s : s + step]
                out[out_rows[sel]] = _solve_generic(x[sel], amb[sel], fixed[sel], k, c_dd_inv, n_charge)


def _solve(v_g, c_gd, c_dd_inv, tolerance, occupation):
    n_points = v_g.shape[0]
    n_dots, n_gates = c_gd.shape
    if v_g.shape[1] != n_gates:
        raise ValueError(f"c_gd is {c_gd.shape} but v_g has {v_g.shape[1]} columns")
    out = np.empty((n_points, n_dots))
    if n_points == 0 or n_dots == 0:
        return out
    tolerance = float(tolerance)
    for s in range(0, n_points, POINT_CHUNK):
        e = min(n_points, s + POINT_CHUNK)
        # Dots along axis 0, points along axis 1 until the enumeration.
        xt, n_charge = occupation(v_g[s:e])
        rounding = _round_nonneg if n_charge is None else round_half_away
        amb, fixed = _classify(xt, tolerance)
        if amb is None or not (any_amb := amb.any(axis=0)).any():
            out[s:e] = rounding(xt).T
            continue
        plain = np.flatnonzero(~any_amb)
        if plain.size:
            out[s + plain] = rounding(xt[:, plain]).T
        rows = np.flatnonzero(any_amb)
        _enumerate(
            np.ascontiguousarray(xt[:, rows].T),
            np.ascontiguousarray(amb[:, rows].T),
            np.ascontiguousarray(fixed[:, rows].T),
            c_dd_inv, n_charge, s + rows, out,
        )
    return out


def ground_state(v_g, c_gd, c_dd_inv, tolerance):
    """Open system: same arguments and result as velmora.ground_state."""
    v_g = _as_matrix(v_g, "v_g")
    c_gd = _as_matrix(c_gd, "c_gd")
    c_dd_inv = _as_matrix(c_dd_inv, "c_dd_inv")

    def occupation(v):
        q = _induced(v, c_gd)
        # NaN, -0 and -inf become +0; +inf stays.
        np.copyto(q, 0.0, where=~(q > 0.0))
        return q, None

    with np.errstate(invalid="ignore", over="ignore"):
        return _solve(v_g, c_gd, c_dd_inv, tolerance, occupation)


def ground_state_isolated(v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance):
    """Isolated system: same arguments and result as
    velmora.ground_state_isolated (for a cdd with one column per dot)."""
    v_g = _as_matrix(v_g, "v_g")
    c_gd = _as_matrix(c_gd, "c_gd")
    cdd = _as_matrix(cdd, "cdd")
    c_dd_inv = _as_matrix(c_dd_inv, "c_dd_inv")
    n_charge = float(n_charge)
    n_dots = c_gd.shape[0]
    if cdd.shape[1] != n_dots:
        raise ValueError(f"cdd must have {n_dots} columns, got {cdd.shape}")

    # Share of the charge deficit that each dot receives: column sum of cdd
    # over the total of all entries (row-major, ascending), both from 0.0.
    total = 0.0
    for r in range(cdd.shape[0]):
        for c in range(cdd.shape[1]):
            total += float(cdd[r, c])
    share = np.empty(n_dots)
    with np.errstate(invalid="ignore", divide="ignore"):
        for c in range(n_dots):
            col = 0.0
            for r in range(cdd.shape[0]):
                col += float(cdd[r, c])
            share[c] = np.float64(col) / np.float64(total)

    def occupation(v):
        q = _induced(v, c_gd)
        induced_total = q[0].copy()
        for d in range(1, n_dots):
            induced_total += q[d]
        deficit = n_charge - induced_total
        x = q + share[:, None] * deficit[None, :]
        s = np.where(x > 0.0, x, 0.0)
        x = np.where(n_charge < s, n_charge, s)
        return x, n_charge

    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        return _solve(v_g, c_gd, c_dd_inv, tolerance, occupation)
