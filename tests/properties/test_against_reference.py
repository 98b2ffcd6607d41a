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


@st.composite
def matrices(draw, rows: int, cols: int, elements, layouts=LAYOUTS, adjust=None):
    """(array in a random layout, its logical content as lists of rows)."""
    layout = draw(st.sampled_from(layouts))
    if layout == "broadcast_rows":
        row = draw(st.lists(elements, min_size=cols, max_size=cols))
        content = [list(row) for _ in range(rows)]
    elif layout == "broadcast_columns":
        col = draw(st.lists(elements, min_size=rows, max_size=rows))
        content = [[c] * cols for c in col]
    else:
        flat = draw(st.lists(elements, min_size=rows * cols, max_size=rows * cols))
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


def _internal_failure_check(exc: BaseException):
    kind = type(exc)
    assert not isinstance(exc, Exception), f"shape failure surfaced as {kind.__name__}: {exc!r}"
    assert kind.__mro__[1] is BaseException, f"{kind} must derive directly from BaseException"
    assert len(exc.args) == 1 and isinstance(exc.args[0], str) and exc.args[0], exc.args


def compare(call_velmora, call_model, n_points: int, n_dots: int):
    try:
        expected = call_model()
    except rm.ShapeMismatch as model_error:
        try:
            result = call_velmora()
        except BaseException as exc:  # the internal failure is not an Exception
            _internal_failure_check(exc)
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
    # Exact equality does not see the sign of zero; rounding a small negative
    # occupation (a negative n_charge) yields -0.0, and +0.0 elsewhere.
    zeros = want == 0.0
    np.testing.assert_array_equal(np.signbit(actual[zeros]), np.signbit(want[zeros]))


def assert_unchanged(arrays_and_content):
    for array, content, rows, cols in arrays_and_content:
        np.testing.assert_array_equal(array, np.array(content, dtype=np.float64).reshape(rows, cols))


# ---------------------------------------------------------------------------
# Case strategies


@st.composite
def open_cases(draw, mode: str):
    special = mode == "special"
    n_points = draw(st.integers(0, 8))
    n_gates = draw(st.integers(0, 4))
    n_dots = draw(st.integers(0, 6))
    gates_c, cinv_rows, cinv_cols = n_gates, n_dots, n_dots
    if mode == "shapes":
        gates_c = draw(st.sampled_from([n_gates, n_gates, max(n_gates - 1, 0), n_gates + 1]))
        cinv_rows = draw(st.sampled_from([n_dots, n_dots + 1, max(n_dots - 1, 0), 1]))
        cinv_cols = draw(st.sampled_from([n_dots, n_dots + 1, max(n_dots - 1, 0), 1]))
    v_g = draw(matrices(n_points, n_gates, with_specials(VOLTAGE_VALUES, special)))
    c_gd = draw(matrices(n_dots, gates_c, with_specials(COUPLING_VALUES, special)))
    c_dd_inv = draw(matrices(cinv_rows, cinv_cols, with_specials(INVERSE_VALUES, special)))
    tolerance = draw(SPECIAL_TOLERANCES if special else TOLERANCES)
    return dict(
        v_g=v_g, c_gd=c_gd, c_dd_inv=c_dd_inv, tolerance=tolerance,
        dims=dict(n_points=n_points, n_gates=n_gates, n_dots=n_dots, gates_c=gates_c,
                  cinv_rows=cinv_rows, cinv_cols=cinv_cols),
    )


@pytest.mark.parametrize("mode", ["dyadic", "special", "shapes"])
@SETTINGS
@given(data=st.data())
def test_ground_state_matches_reference(mode, data):
    case = data.draw(open_cases(mode))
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
    n_points = draw(st.integers(0, 8))
    n_gates = draw(st.integers(0, 4))
    n_dots = draw(st.integers(0, 6))
    gates_c, cinv_rows, cinv_cols = n_gates, n_dots, n_dots
    # A one-column cdd is a supported shortcut: its one correction entry
    # goes to every dot.
    cdd_rows = n_dots
    cdd_cols = draw(st.sampled_from([n_dots, n_dots, n_dots, 1]))
    if mode == "shapes":
        gates_c = draw(st.sampled_from([n_gates, n_gates, max(n_gates - 1, 0), n_gates + 1]))
        cinv_rows = draw(st.sampled_from([n_dots, n_dots + 1, max(n_dots - 1, 0), 1]))
        cinv_cols = draw(st.sampled_from([n_dots, n_dots + 1, max(n_dots - 1, 0), 1]))
        cdd_rows = draw(st.integers(0, 7))
        cdd_cols = draw(st.sampled_from([n_dots, n_dots + 1, max(n_dots - 1, 0), 1, 0]))
    v_g = draw(matrices(n_points, n_gates, with_specials(VOLTAGE_VALUES, special)))
    c_gd = draw(matrices(n_dots, gates_c, with_specials(COUPLING_VALUES, special)))
    totals = [0.25, 0.5, 1.0, 2.0, 4.0, 8.0, -1.0, -2.0] + ([0.0] if special else [])
    cdd_total = draw(st.sampled_from(totals))
    cdd = draw(matrices(cdd_rows, cdd_cols, st.sampled_from(CAPACITANCE_VALUES), layouts=FREE_LAYOUTS,
                        adjust=power_of_two_total(cdd_total)))
    # Sometimes the very same array object serves as cdd and as c_dd_inv:
    # two read-only uses of one array must coexist.
    if (cinv_rows, cinv_cols) == (cdd_rows, cdd_cols) and draw(st.booleans()):
        c_dd_inv = cdd
    else:
        c_dd_inv = draw(matrices(cinv_rows, cinv_cols, with_specials(INVERSE_VALUES, special)))
    n_charge = draw(SPECIAL_CHARGES if special else CHARGES)
    tolerance = draw(SPECIAL_TOLERANCES if special else TOLERANCES)
    return dict(
        v_g=v_g, c_gd=c_gd, cdd=cdd, c_dd_inv=c_dd_inv, n_charge=n_charge, tolerance=tolerance,
        dims=dict(n_points=n_points, n_gates=n_gates, n_dots=n_dots, gates_c=gates_c,
                  cdd_rows=cdd_rows, cdd_cols=cdd_cols, cinv_rows=cinv_rows, cinv_cols=cinv_cols),
    )


@pytest.mark.parametrize("mode", ["dyadic", "special", "shapes"])
@SETTINGS
@given(data=st.data())
def test_ground_state_isolated_matches_reference(mode, data):
    case = data.draw(isolated_cases(mode))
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


def test_internal_failure_leaves_the_module_usable():
    # A shape failure must not leave anything behind: the same arrays work
    # in the next call.
    v_g = np.array([[0.5, 0.25]])
    c_gd = np.eye(2)
    with pytest.raises(BaseException) as info:
        velmora.ground_state(v_g, c_gd[:, :1], np.eye(2), 0.1)
    _internal_failure_check(info.value)
    np.testing.assert_array_equal(
        velmora.ground_state(v_g, c_gd, np.eye(2), 0.1),
        np.array(rm.ground_state(v_g.tolist(), c_gd.tolist(), np.eye(2).tolist(), 0.1)),
    )
    v_g[0, 0] = 1.0  # still writeable: no borrow outlived the call
