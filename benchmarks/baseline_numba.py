"""Compiled per-point reference for velmora's two ground-state solvers, built
with numba (a benchmark-only dependency).

One parallel loop over blocks of points (``prange``); inside a block the
points are solved one after another with scratch vectors allocated once per
block. The arithmetic is the compiled module's, operation for operation:
sums in ascending index order, no fast-math (so no reassociation and no fused
multiply-add), the first candidate of least energy wins.
"""

from __future__ import annotations

import numba
import numpy as np
from numba import prange

__all__ = ["ground_state", "ground_state_isolated", "warm_up"]

DBL_MAX = float(np.finfo(np.float64).max)
BLOCK = 64  # points per parallel work item


@numba.njit(inline="always")
def _round(x):
    # Halfway cases away from zero; x - trunc(x) is exact for finite x and
    # NaN for infinities, which then pass through.
    t = np.trunc(x)
    f = x - t
    if abs(f) >= 0.5:
        return t + np.copysign(1.0, x)
    return t


@numba.njit(inline="always")
def _half_distance(x):
    return abs((x - np.trunc(x)) + -0.5)


@numba.njit(inline="always")
def _solve_point(x, tol, c_dd_inv, n_charge, isolated, amb, lo, hi, off, best, out_row):
    """Classifies, enumerates and writes one point. `x` holds the clamped
    continuous occupation."""
    n = x.shape[0]
    k = 0
    for d in range(n):
        if tol > _half_distance(x[d]):
            amb[k] = d
            k += 1
    if k == 0:
        for d in range(n):
            out_row[d] = _round(x[d])
        return
    for d in range(n):
        h = _half_distance(x[d])
        if tol > h:
            lo[d] = np.floor(x[d]) - x[d]
            hi[d] = np.ceil(x[d]) - x[d]
        elif h >= tol:
            lo[d] = _round(x[d]) - x[d]
            hi[d] = lo[d]
        else:
            lo[d] = 0.0
            hi[d] = 0.0
        off[d] = lo[d]
        best[d] = 0.0
    best_energy = DBL_MAX
    n_cand = np.int64(1) << k
    for m in range(n_cand):
        for j in range(k):
            d = amb[j]
            if (m >> (k - 1 - j)) & 1:
                off[d] = hi[d]
            else:
                off[d] = lo[d]
        energy = 0.0
        for d in range(n):
            w = 0.0
            for e in range(n):
                w += c_dd_inv[d, e] * off[e]
            energy += off[d] * w
        if not energy < best_energy:
            continue
        if isolated:
            total = 0.0
            for d in range(n):
                total += x[d] + off[d]
            if not (total - n_charge) < 1e-6:
                continue
        best_energy = energy
        for d in range(n):
            best[d] = off[d]
    for d in range(n):
        out_row[d] = x[d] + best[d]


@numba.njit(parallel=True)
def _open_kernel(v_g, c_gd, c_dd_inv, tol, out):
    n_points = v_g.shape[0]
    n, n_gates = c_gd.shape
    n_blocks = (n_points + BLOCK - 1) // BLOCK
    for b in prange(n_blocks):
        x = np.empty(n)
        amb = np.empty(n, dtype=np.int64)
        lo = np.empty(n)
        hi = np.empty(n)
        off = np.empty(n)
        best = np.empty(n)
        stop = min(n_points, (b + 1) * BLOCK)
        for p in range(b * BLOCK, stop):
            for d in range(n):
                q = 0.0
                for g in range(n_gates):
                    q += c_gd[d, g] * v_g[p, g]
                x[d] = q if q > 0.0 else 0.0
            _solve_point(x, tol, c_dd_inv, 0.0, False, amb, lo, hi, off, best, out[p])


@numba.njit(parallel=True)
def _isolated_kernel(v_g, n_charge, c_gd, share, c_dd_inv, tol, out):
    n_points = v_g.shape[0]
    n, n_gates = c_gd.shape
    n_blocks = (n_points + BLOCK - 1) // BLOCK
    for b in prange(n_blocks):
        q = np.empty(n)
        x = np.empty(n)
        amb = np.empty(n, dtype=np.int64)
        lo = np.empty(n)
        hi = np.empty(n)
        off = np.empty(n)
        best = np.empty(n)
        stop = min(n_points, (b + 1) * BLOCK)
        for p in range(b * BLOCK, stop):
            induced_total = 0.0
            for d in range(n):
                acc = 0.0
                for g in range(n_gates):
                    acc += c_gd[d, g] * v_g[p, g]
                q[d] = acc
                induced_total += acc
            deficit = n_charge - induced_total
            for d in range(n):
                xd = q[d] + share[d] * deficit
                s = xd if xd > 0.0 else 0.0
                x[d] = n_charge if n_charge < s else s
            _solve_point(x, tol, c_dd_inv, n_charge, True, amb, lo, hi, off, best, out[p])


@numba.njit
def _share(cdd):
    rows, cols = cdd.shape
    total = 0.0
    for r in range(rows):
        for c in range(cols):
            total += cdd[r, c]
    share = np.empty(cols)
    for c in range(cols):
        col = 0.0
        for r in range(rows):
            col += cdd[r, c]
        share[c] = col / total
    return share


def _as_matrix(a, name):
    a = np.asarray(a)
    if a.dtype != np.float64 or a.ndim != 2:
        raise TypeError(f"{name} must be a 2-D float64 array")
    return a


def _check_shapes(v_g, c_gd, c_dd_inv):
    n = c_gd.shape[0]
    if v_g.shape[1] != c_gd.shape[1]:
        raise ValueError(f"c_gd is {c_gd.shape} but v_g has {v_g.shape[1]} columns")
    if c_dd_inv.shape != (n, n):
        raise ValueError(f"c_dd_inv must be {n} x {n}, got {c_dd_inv.shape}")


def ground_state(v_g, c_gd, c_dd_inv, tolerance):
    """Open system: same arguments and result as velmora.ground_state."""
    v_g = _as_matrix(v_g, "v_g")
    c_gd = _as_matrix(c_gd, "c_gd")
    c_dd_inv = _as_matrix(c_dd_inv, "c_dd_inv")
    _check_shapes(v_g, c_gd, c_dd_inv)
    out = np.empty((v_g.shape[0], c_gd.shape[0]))
    _open_kernel(v_g, c_gd, c_dd_inv, float(tolerance), out)
    return out


def ground_state_isolated(v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance):
    """Isolated system: same arguments and result as
    velmora.ground_state_isolated (for a cdd with one column per dot)."""
    v_g = _as_matrix(v_g, "v_g")
    c_gd = _as_matrix(c_gd, "c_gd")
    cdd = _as_matrix(cdd, "cdd")
    c_dd_inv = _as_matrix(c_dd_inv, "c_dd_inv")
    _check_shapes(v_g, c_gd, c_dd_inv)
    if cdd.shape[1] != c_gd.shape[0]:
        raise ValueError(f"cdd must have {c_gd.shape[0]} columns, got {cdd.shape}")
    out = np.empty((v_g.shape[0], c_gd.shape[0]))
    share = _share(cdd)
    _isolated_kernel(v_g, float(n_charge), c_gd, share, c_dd_inv, float(tolerance), out)
    return out


def warm_up():
    """Compiles the kernels (for C-contiguous and any-layout inputs) so that
    timings do not include compilation."""
    eye = np.eye(2)
    v = np.array([[0.5, 0.5], [1.2, 0.3]])
    ground_state(v, eye, eye, 0.1)
    ground_state_isolated(v, 1.0, eye, eye, eye, 0.1)
