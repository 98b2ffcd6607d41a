"""velmora against the plain-Python reference model, on random inputs.

Inputs are small dyadic rationals (multiples of 1/8 or 1/64 with small
magnitudes, and a power-of-two total for ``cdd``), so every product and sum
the solver forms is exact and any summation order gives the same bits: the
comparison can then be exact, ties between candidate energies included.
Non-finite values and signed zeros are mixed in by the "special" strategies;
they propagate the same way whatever the order.

Each array is handed over in a random memory layout (C or Fortran order,
transposed, strided slice, reversed, broadcast, read-only); the solver must
read the logical elements whatever the strides.
"""

from __future__ import annotations

import functools
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velmora

import reference_model as rm
from test_reference_model import WORKED_EXAMPLES

SETTINGS = settings(
    max_examples=200,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

# ---------------------------------------------------------------------------
# Value strategies


def dyadic(lo: float, hi: float, denominator: int = 8):
    return st.integers(int(lo * denominator), int(hi * denominator)).map(
        lambda k: k / denominator
    )


def dyadic_values(lo: float, hi: float, denominator: int = 8, favoured=()):
    """Multiples of 1/denominator in [lo, hi], smallest magnitudes first.

    Matrix entries are drawn by the hundred per example, so they come from
    one ``sampled_from`` each (far cheaper to generate than mapped integers);
    the ``favoured`` values are listed first, so examples shrink towards them,
    and repeated, so they turn up more often.
    """
    values = [k / denominator for k in range(int(lo * denominator), int(hi * denominator) + 1)]
    values.sort(key=abs)
    return list(favoured) * 3 + values


SPECIAL_VALUES = [math.nan, math.inf, -math.inf, -0.0]

VOLTAGE_VALUES = dyadic_values(-2, 4, favoured=(0.5, 1.0, 0.0))
COUPLING_VALUES = dyadic_values(-2, 2, favoured=(0.0, 1.0, 0.5, -0.5, 0.25))
INVERSE_VALUES = dyadic_values(-2, 2, favoured=(0.0, 1.0, 0.5))
CAPACITANCE_VALUES = dyadic_values(-2, 2, favoured=(0.0, 1.0, -1.0, 2.0))

TOLERANCES = st.one_of(
    st.sampled_from([0.0, -0.25, 1 / 64, 0.125, 0.25, 0.375, 0.5, 0.625, 1.0, 2.0]),
    dyadic(0, 1, 64),
)
SPECIAL_TOLERANCES = st.one_of(TOLERANCES, st.sampled_from([math.nan, math.inf, -math.inf, 0.5]))

CHARGES = st.one_of(dyadic(0, 6, 4), st.sampled_from([0.0, 1.0, 2.0]))
SPECIAL_CHARGES = st.one_of(
    CHARGES, st.sampled_from([math.nan, math.inf, -math.inf, -0.0, -0.25, -1.5, -2.0])
)


def with_specials(values, special: bool):
    # Roughly one entry in eight is non-finite or a negative zero.
    if special:
        values = values + SPECIAL_VALUES * max(1, len(values) // (4 * len(SPECIAL_VALUES)))
    return st.sampled_from(values)


# Strategies are built once: hypothesis analyses every new strategy object,
# and building them afresh for each matrix of each example costs more than
# the test itself.
ELEMENTS = {
    (kind, special): with_specials(values, special)
    for kind, values in [("voltage", VOLTAGE_VALUES), ("coupling", COUPLING_VALUES),
                         ("inverse", INVERSE_VALUES), ("capacitance", CAPACITANCE_VALUES)]
    for special in (False, True)
}


@functools.lru_cache(maxsize=None)
def vectors(kind: str, special: bool, n: int):
    return st.lists(ELEMENTS[kind, special], min_size=n, max_size=n)


# ---------------------------------------------------------------------------
# Layouts

LAYOUTS = [
    "c_order",
    "fortran_order",
    "transposed",
    "sliced",
    "reversed",
    "reversed_rows",
    "read_only",
    "broadcast_rows",
    "broadcast_columns",
]
FREE_LAYOUTS = [name for name in LAYOUTS if not name.startswith("broadcast")]


def arrange(content, rows: int, cols: int, layout: str) -> np.ndarray:
    """An array with the logical elements ``content`` in the given layout."""
    dense = np.array(content, dtype=np.float64).reshape(rows, cols)
    if layout == "c_order":
        out = np.ascontiguousarray(dense)
    elif layout == "fortran_order":
        out = np.asfortranarray(dense)
    elif layout == "transposed":
        out = np.ascontiguousarray(dense.T).T
    elif layout == "sliced":
        # Poison the gaps: reading a wrong element shows up as a NaN.
        big = np.full((2 * rows + 1, 3 * cols + 2), np.nan)
        big[1::2, 2::3] = dense
        out = big[1::2, 2::3]
    elif layout == "reversed":
        out = np.ascontiguousarray(dense[::-1, ::-1])[::-1, ::-1]
    elif layout == "reversed_rows":
        out = np.asfortranarray(dense[::-1, :])[::-1, :]
    elif layout == "read_only":
        out = dense.copy()
        out.flags.writeable = False
    elif layout == "broadcast_rows":
        out = np.broadcast_to(dense[:1, :] if rows else np.zeros((1, cols)), (rows, cols))
    elif layout == "broadcast_columns":
        out = np.broadcast_to(dense[:, :1] if cols else np.zeros((rows, 1)), (rows, cols))
    else:  # pragma: no cover - table above is exhaustive
        raise AssertionError(layout)
    assert out.shape == (rows, cols)
    np.testing.assert_array_equal(out, dense)
    return out


LAYOUT_CHOICES = {False: st.sampled_from(LAYOUTS), True: st.sampled_from(FREE_LAYOUTS)}


def draw_matrix(draw, rows: int, cols: int, kind: str, special: bool = False,
                free_layout: bool = False, adjust=None):
    """(array in a random layout, its logical content as lists of rows)."""
    layout = draw(LAYOUT_CHOICES[free_layout])
    if layout == "broadcast_rows":
        row = draw(vectors(kind, special, cols))
        content = [list(row) for _ in range(rows)]
    elif layout == "broadcast_columns":
        col = draw(vectors(kind, special, rows))
        content = [[c] * cols for c in col]
    else:
        flat = draw(vectors(kind, special, rows * cols))
        content = [flat[r * cols:(r + 1) * cols] for r in range(rows)]
    if adjust is not None:
        content = adjust(content)
    return arrange(content, rows, cols, layout), content


def power_of_two_total(target: float):
    """Make the entries of a matrix add up to ``target`` by fixing its last one."""

    def adjust(content):
        if not content or not content[0]:
            return content
        content = [list(r) for r in content]
        rest = sum(x for r in content for x in r) - content[-1][-1]
        content[-1][-1] = target - rest
        return content

    return adjust


# ---------------------------------------------------------------------------
# Comparison


def _shape_failure_check(exc: BaseException):
    # Shapes that do not fit are the caller's input error: an ordinary
    # ValueError whose single argument is the solver's message.
    assert type(exc) is ValueError, f"shape failure surfaced as {type(exc).__name__}: {exc!r}"
    assert len(exc.args) == 1 and isinstance(exc.args[0], str) and exc.args[0], exc.args


def compare(call_velmora, call_model, n_points: int, n_dots: int):
    try:
        expected = call_model()
    except rm.ShapeMismatch as model_error:
        try:
            result = call_velmora()
        except BaseException as exc:  # checked to be exactly a ValueError
            _shape_failure_check(exc)
        else:
            raise AssertionError(
                f"velmora returned {result!r} where the shapes cannot work ({model_error})"
            )
        return
    try:
        actual = call_velmora()
    except BaseException as exc:
        raise AssertionError(f"velmora raised {type(exc).__name__}: {exc}") from None
    want = np.array(expected, dtype=np.float64).reshape(n_points, n_dots)
    assert isinstance(actual, np.ndarray)
    assert actual.dtype == np.float64
    assert actual.shape == (n_points, n_dots)
    assert actual.flags.c_contiguous and actual.flags.writeable
    np.testing.assert_array_equal(actual, want, strict=True)
    # Exact equality does not see the sign of zero.  Rounding a small negative
    # occupation (from a negative n_charge), or one capped at an n_charge of
    # -0.0, yields -0.0; the clamps give +0.0 everywhere else.
    zeros = want == 0.0
    np.testing.assert_array_equal(np.signbit(actual[zeros]), np.signbit(want[zeros]))


def assert_unchanged(arrays_and_content):
    for array, content, rows, cols in arrays_and_content:
        np.testing.assert_array_equal(array, np.array(content, dtype=np.float64).reshape(rows, cols))


# ---------------------------------------------------------------------------
# Case strategies


POINTS = st.integers(0, 8)
GATES = st.integers(0, 4)
DOTS = st.integers(0, 6)
CDD_ROWS = st.integers(0, 7)
GATE_SHIFT = st.sampled_from([0, 0, -1, 1])
DOT_COUNT = st.sampled_from(["same", "more", "fewer", "one"])
CDD_COLUMNS = {False: st.sampled_from(["same"] * 3 + ["one"]),
               True: st.sampled_from(["same", "more", "fewer", "one", "zero"])}
CDD_TOTALS = {False: st.sampled_from([0.25, 0.5, 1.0, 2.0, 4.0, 8.0, -1.0, -2.0]),
              True: st.sampled_from([0.25, 0.5, 1.0, 2.0, 4.0, 8.0, -1.0, -2.0, 0.0])}
BOOLEANS = st.booleans()


def resize(n: int, how: str) -> int:
    return {"same": n, "more": n + 1, "fewer": max(n - 1, 0), "one": 1, "zero": 0}[how]


@st.composite
def open_cases(draw, mode: str):
    special = mode == "special"
    n_points, n_gates, n_dots = draw(POINTS), draw(GATES), draw(DOTS)
    gates_c, cinv_rows, cinv_cols = n_gates, n_dots, n_dots
    if mode == "shapes":
        gates_c = max(n_gates + draw(GATE_SHIFT), 0)
        cinv_rows = resize(n_dots, draw(DOT_COUNT))
        cinv_cols = resize(n_dots, draw(DOT_COUNT))
    v_g = draw_matrix(draw, n_points, n_gates, "voltage", special)
    c_gd = draw_matrix(draw, n_dots, gates_c, "coupling", special)
    c_dd_inv = draw_matrix(draw, cinv_rows, cinv_cols, "inverse", special)
    tolerance = draw(SPECIAL_TOLERANCES if special else TOLERANCES)
    return dict(
        v_g=v_g, c_gd=c_gd, c_dd_inv=c_dd_inv, tolerance=tolerance,
        dims=dict(n_points=n_points, n_gates=n_gates, n_dots=n_dots, gates_c=gates_c,
                  cinv_rows=cinv_rows, cinv_cols=cinv_cols),
    )


MODES = ["dyadic", "special", "shapes"]
OPEN_CASES = {mode: open_cases(mode) for mode in MODES}


@pytest.mark.parametrize("mode", MODES)
@SETTINGS
@given(data=st.data())
def test_ground_state_matches_reference(mode, data):
    case = data.draw(OPEN_CASES[mode])
    dims = case["dims"]
    (v_a, v_l), (g_a, g_l), (i_a, i_l) = case["v_g"], case["c_gd"], case["c_dd_inv"]
    tol = case["tolerance"]
    compare(
        lambda: velmora.ground_state(v_a, g_a, i_a, tol),
        lambda: rm.ground_state(v_l, g_l, i_l, tol, v_g_cols=dims["n_gates"],
                                c_gd_cols=dims["gates_c"], c_dd_inv_cols=dims["cinv_cols"]),
        dims["n_points"],
        dims["n_dots"],
    )
    assert_unchanged([
        (v_a, v_l, dims["n_points"], dims["n_gates"]),
        (g_a, g_l, dims["n_dots"], dims["gates_c"]),
        (i_a, i_l, dims["cinv_rows"], dims["cinv_cols"]),
    ])


@st.composite
def isolated_cases(draw, mode: str):
    special = mode == "special"
    n_points, n_gates, n_dots = draw(POINTS), draw(GATES), draw(DOTS)
    gates_c, cinv_rows, cinv_cols = n_gates, n_dots, n_dots
    # A one-column cdd is a supported shortcut: its one correction entry
    # goes to every dot.
    cdd_rows = n_dots
    cdd_cols = resize(n_dots, draw(CDD_COLUMNS[mode == "shapes"]))
    if mode == "shapes":
        gates_c = max(n_gates + draw(GATE_SHIFT), 0)
        cinv_rows = resize(n_dots, draw(DOT_COUNT))
        cinv_cols = resize(n_dots, draw(DOT_COUNT))
        cdd_rows = draw(CDD_ROWS)
    v_g = draw_matrix(draw, n_points, n_gates, "voltage", special)
    c_gd = draw_matrix(draw, n_dots, gates_c, "coupling", special)
    cdd_total = draw(CDD_TOTALS[special])
    cdd = draw_matrix(draw, cdd_rows, cdd_cols, "capacitance", free_layout=True,
                      adjust=power_of_two_total(cdd_total))
    # Sometimes the very same array object serves as cdd and as c_dd_inv:
    # two read-only uses of one array must coexist.
    if (cinv_rows, cinv_cols) == (cdd_rows, cdd_cols) and draw(BOOLEANS):
        c_dd_inv = cdd
    else:
        c_dd_inv = draw_matrix(draw, cinv_rows, cinv_cols, "inverse", special)
    n_charge = draw(SPECIAL_CHARGES if special else CHARGES)
    tolerance = draw(SPECIAL_TOLERANCES if special else TOLERANCES)
    return dict(
        v_g=v_g, c_gd=c_gd, cdd=cdd, c_dd_inv=c_dd_inv, n_charge=n_charge, tolerance=tolerance,
        dims=dict(n_points=n_points, n_gates=n_gates, n_dots=n_dots, gates_c=gates_c,
                  cdd_rows=cdd_rows, cdd_cols=cdd_cols, cinv_rows=cinv_rows, cinv_cols=cinv_cols),
    )


ISOLATED_CASES = {mode: isolated_cases(mode) for mode in MODES}


@pytest.mark.parametrize("mode", MODES)
@SETTINGS
@given(data=st.data())
def test_ground_state_isolated_matches_reference(mode, data):
    case = data.draw(ISOLATED_CASES[mode])
    dims = case["dims"]
    (v_a, v_l), (g_a, g_l) = case["v_g"], case["c_gd"]
    (d_a, d_l), (i_a, i_l) = case["cdd"], case["c_dd_inv"]
    n_charge, tol = case["n_charge"], case["tolerance"]
    compare(
        lambda: velmora.ground_state_isolated(v_a, n_charge, g_a, d_a, i_a, tol),
        lambda: rm.ground_state_isolated(
            v_l, n_charge, g_l, d_l, i_l, tol, v_g_cols=dims["n_gates"],
            c_gd_cols=dims["gates_c"], cdd_cols=dims["cdd_cols"], c_dd_inv_cols=dims["cinv_cols"]),
        dims["n_points"],
        dims["n_dots"],
    )
    assert_unchanged([
        (v_a, v_l, dims["n_points"], dims["n_gates"]),
        (g_a, g_l, dims["n_dots"], dims["gates_c"]),
        (d_a, d_l, dims["cdd_rows"], dims["cdd_cols"]),
        (i_a, i_l, dims["cinv_rows"], dims["cinv_cols"]),
    ])


# ---------------------------------------------------------------------------
# Fixed cases


@pytest.mark.parametrize("system, kwargs, expected_row", WORKED_EXAMPLES)
@pytest.mark.parametrize("layout", FREE_LAYOUTS)
def test_worked_examples(system, kwargs, expected_row, layout):
    args = {
        name: arrange(value, len(value), len(value[0]), layout) if isinstance(value, list) else value
        for name, value in kwargs.items()
    }
    fn = velmora.ground_state if system == "open" else velmora.ground_state_isolated
    np.testing.assert_array_equal(fn(**args), np.array([expected_row]), strict=True)


def test_shape_failure_leaves_the_module_usable():
    # A shape failure must not leave anything behind: the same arrays work
    # in the next call.
    v_g = np.array([[0.5, 0.25]])
    c_gd = np.eye(2)
    with pytest.raises(BaseException) as info:
        velmora.ground_state(v_g, c_gd[:, :1], np.eye(2), 0.1)
    _shape_failure_check(info.value)
    np.testing.assert_array_equal(
        velmora.ground_state(v_g, c_gd, np.eye(2), 0.1),
        np.array(rm.ground_state(v_g.tolist(), c_gd.tolist(), np.eye(2).tolist(), 0.1)),
    )
    v_g[0, 0] = 1.0  # still writeable: no borrow outlived the call


# Hand-picked inputs at the edges of the rules, each compared with the model
# (the random strategies reach most of them only rarely).
BIG = rm.LARGEST_FINITE
INF, NAN = math.inf, math.nan
EYE2 = [[1.0, 0.0], [0.0, 1.0]]
DIAG4_BIG = [[BIG if i == j else 0.0 for j in range(4)] for i in range(4)]
EYE4 = [[1.0 if i == j else 0.0 for j in range(4)] for i in range(4)]

OPEN_EDGES = [
    # Every candidate energy is exactly the largest finite double: none is
    # accepted and the continuous occupation comes back unrounded.
    pytest.param([[0.5, 0.5, 0.5, 0.5]], EYE4, DIAG4_BIG, 0.1, id="energy-equal-to-start"),
    pytest.param([[0.5, 0.5]], EYE2, [[INF, 0.0], [0.0, 1.0]], 0.1, id="infinite-energy"),
    pytest.param([[0.5, 0.5]], EYE2, [[NAN, 0.0], [0.0, 1.0]], 0.1, id="nan-energy"),
    # An infinite occupation is in neither class: its offset stays 0 and the
    # other dot is still decided by energy.
    pytest.param([[1.0, 0.5]], [[INF, 0.0], [0.0, 1.0]], EYE2, 0.1, id="infinite-dot-beside-ambiguous"),
    pytest.param([[1.0, 0.5]], [[INF, 0.0], [0.0, 1.0]], [[1.0, 0.5], [0.5, 1.0]], 0.1,
                 id="infinite-dot-coupled"),
    pytest.param([[0.49999999999999994]], [[1.0]], [[1.0]], 0.0, id="just-below-half"),
    pytest.param([[4503599627370495.5]], [[1.0]], [[1.0]], 0.0, id="largest-half-rounds-away"),
    pytest.param([[4503599627370495.5]], [[1.0]], [[1.0]], 0.25, id="largest-half-enumerated"),
    pytest.param([[-0.0, NAN, -INF, 2.5]], EYE4, EYE4, 0.0, id="clamped-specials"),
    pytest.param([[3.0, 0.25]], EYE2, EYE2, 0.6, id="integral-dot-above-half-tolerance"),
    pytest.param([[3.0, 0.25]], EYE2, EYE2, 0.5, id="integral-dot-at-half-tolerance"),
    pytest.param([[0.5, 2.25]], EYE2, EYE2, INF, id="infinite-tolerance"),
    pytest.param([[0.5, 2.5]], EYE2, [[0.0, 0.0], [0.0, 0.0]], 0.1, id="zero-inverse-takes-floors"),
    pytest.param([[0.25, 0.5]], EYE2, [[1.0, 2.0, 3.0]], 0.0, id="unread-wrong-inverse"),
]


@pytest.mark.parametrize("v_g, c_gd, c_dd_inv, tolerance", OPEN_EDGES)
def test_open_edge_cases(v_g, c_gd, c_dd_inv, tolerance):
    arrays = [np.array(m, dtype=np.float64) for m in (v_g, c_gd, c_dd_inv)]
    compare(
        lambda: velmora.ground_state(*arrays, tolerance),
        lambda: rm.ground_state(v_g, c_gd, c_dd_inv, tolerance),
        len(v_g), len(c_gd),
    )


ISOLATED_EDGES = [
    pytest.param([[0.5, 0.5, 0.5, 0.5]], 2.0, EYE4, EYE4, DIAG4_BIG, 0.1, id="energy-equal-to-start"),
    # n_charge = -0.0 caps the positive entry at n_charge itself, -0.0,
    # which then rounds to -0.0.
    pytest.param([[1.0]], -0.0, [[1.0], [0.0]], EYE2, EYE2, 0.0, id="negative-zero-charge-cap"),
    pytest.param([[1.0]], -0.25, [[1.0], [0.0]], EYE2, EYE2, 0.0, id="negative-charge-rounds"),
    pytest.param([[1.0]], -0.25, [[1.0], [0.0]], EYE2, EYE2, 0.75, id="negative-charge-enumerated"),
    pytest.param([[0.25, 0.5]], NAN, EYE2, EYE2, EYE2, 0.0, id="nan-charge"),
    pytest.param([[0.25, 0.5]], NAN, EYE2, EYE2, EYE2, 0.75, id="nan-charge-enumerated"),
    pytest.param([[0.25, 0.5]], INF, EYE2, EYE2, EYE2, 0.1, id="infinite-charge"),
    pytest.param([[0.25, 0.5]], INF, EYE2, [[1.0, 0.0], [0.0, 0.0]], EYE2, 0.1,
                 id="infinite-charge-zero-column"),
    # Column sums, not row sums: the correction splits 2 : 1.
    pytest.param([[0.0, 0.0]], 1.5, EYE2, [[1.0, 0.0], [1.0, 1.0]], EYE2, 0.0, id="column-sums"),
    pytest.param([[0.0, 0.0]], 1.5, EYE2, [[1.0, 0.0], [1.0, 1.0]], EYE2, 0.3,
                 id="column-sums-enumerated"),
    pytest.param([[0.25, 0.5]], 1.0, EYE2, [[1.0, -1.0], [-1.0, 1.0]], EYE2, 0.1, id="zero-cdd-total"),
    pytest.param([[0.25, 0.5]], 1.0, EYE2, [[2.0], [-1.0]], EYE2, 0.1, id="one-column-cdd"),
    pytest.param([[0.75, 0.75]], 1.5, EYE2, EYE2, EYE2, 0.2, id="rounding-ignores-total"),
    pytest.param([[0.5, 0.5]], 1.0 + 2**-30, EYE2, EYE2, EYE2, 0.1, id="total-just-inside-slack"),
    pytest.param([[0.25, 0.25]], 0.5, EYE2, EYE2, [[1.0, 0.0], [0.0, 1.0], [0.0, 0.0]], 0.0,
                 id="unread-wrong-inverse"),
]


@pytest.mark.parametrize("v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance", ISOLATED_EDGES)
def test_isolated_edge_cases(v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance):
    arrays = [np.array(m, dtype=np.float64) for m in (v_g, c_gd, cdd, c_dd_inv)]
    compare(
        lambda: velmora.ground_state_isolated(arrays[0], n_charge, arrays[1], arrays[2], arrays[3],
                                              tolerance),
        lambda: rm.ground_state_isolated(v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance),
        len(v_g), len(c_gd),
    )


@pytest.mark.parametrize("n_dots, cdd_rows", [(3, 0), (3, 5), (0, 2)])
@pytest.mark.parametrize("tolerance", [0.0, 0.75])
def test_isolated_without_gates(n_dots, cdd_rows, tolerance):
    # No gates: q is all zeros, so x is n_charge spread by the column sums.
    v_g = np.zeros((2, 0))
    c_gd = np.zeros((n_dots, 0))
    cdd_content = [[float(i + j) / 8 for j in range(n_dots)] for i in range(cdd_rows)]
    cdd = np.array(cdd_content, dtype=np.float64).reshape(cdd_rows, n_dots)
    c_dd_inv = np.eye(n_dots)
    compare(
        lambda: velmora.ground_state_isolated(v_g, 1.75, c_gd, cdd, c_dd_inv, tolerance),
        lambda: rm.ground_state_isolated([[], []], 1.75, [[] for _ in range(n_dots)],
                                         cdd_content, c_dd_inv.tolist(), tolerance,
                                         v_g_cols=0, c_gd_cols=0, cdd_cols=n_dots,
                                         c_dd_inv_cols=n_dots),
        2, n_dots,
    )


@pytest.mark.parametrize("system", ["open", "isolated"])
@settings(max_examples=10, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), n_points=st.integers(300, 900), n_dots=st.integers(1, 5),
       tolerance=st.sampled_from([0.125, 0.375, 0.625]))
def test_many_points_spread_over_the_pool(system, seed, n_points, n_dots, tolerance):
    # Enough rows, of very unequal cost, for the grid to be split across the
    # worker threads; every row must still be the one its own point gives.
    rng = np.random.default_rng(seed)
    n_gates = 3
    v_g = rng.integers(-8, 33, size=(n_points, n_gates)) / 8
    c_gd = rng.integers(-4, 9, size=(n_dots, n_gates)) / 8
    c_dd_inv = rng.integers(-4, 9, size=(n_dots, n_dots)) / 8
    if system == "open":
        got = velmora.ground_state(v_g, c_gd, c_dd_inv, tolerance)
        want = rm.ground_state(v_g.tolist(), c_gd.tolist(), c_dd_inv.tolist(), tolerance,
                               v_g_cols=n_gates, c_gd_cols=n_gates, c_dd_inv_cols=n_dots)
    else:
        cdd = np.eye(n_dots)
        cdd[-1, -1] += 8 - n_dots  # total 8, so the correction stays exact
        got = velmora.ground_state_isolated(v_g, 3.0, c_gd, cdd, c_dd_inv, tolerance)
        want = rm.ground_state_isolated(v_g.tolist(), 3.0, c_gd.tolist(), cdd.tolist(),
                                        c_dd_inv.tolist(), tolerance, v_g_cols=n_gates,
                                        c_gd_cols=n_gates, cdd_cols=n_dots, c_dd_inv_cols=n_dots)
    np.testing.assert_array_equal(got, np.array(want).reshape(n_points, n_dots), strict=True)
