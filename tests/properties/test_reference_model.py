"""Self-checks of the reference model, runnable without the compiled module.

The property tests trust ``reference_model`` as their oracle, so the model
itself is pinned here: on hand-worked examples of both solvers, on
the rounding helpers (against exact decimal arithmetic), on the dot
classification and on the order in which candidates are produced.
"""

from __future__ import annotations

import decimal
import math
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference_model as rm
import worked_examples

I2 = [[1.0, 0.0], [0.0, 1.0]]

# (system, keyword arguments of the model's entry point, the single result
# row worked out by hand), from the table that the C++ and Python suites read.
WORKED_EXAMPLES = [
    pytest.param(example.system, example.kwargs(), example.expected, id=example.id)
    for example in worked_examples.EXAMPLES
]


def run_model(system, kwargs):
    if system == "open":
        return rm.ground_state(**kwargs)
    return rm.ground_state_isolated(**kwargs)


@pytest.mark.parametrize("system, kwargs, expected_row", WORKED_EXAMPLES)
def test_model_reproduces_worked_examples(system, kwargs, expected_row):
    assert run_model(system, kwargs) == [expected_row]


def test_isolated_correction_intermediate_values():
    # The first isolated example spells out its correction: Q = 0.4, column
    # sums (1, 1), total 2, deficit 0.6, so x = (0.5, 0.5) exactly, and both
    # dots become ambiguous.
    q = rm.mat_vec(I2, 2, [0.2, 0.2])
    cdd = [[2.0, -1.0], [-1.0, 2.0]]
    assert rm.total(q) == 0.4
    assert rm.column_sums(cdd, 2) == [1.0, 1.0]
    assert rm.matrix_total(cdd) == 2.0
    gamma = [rm.ieee_div(g, 2.0) * (1.0 - 0.4) for g in rm.column_sums(cdd, 2)]
    x = rm.add_stretched(q, gamma, 2)
    assert x == [0.5, 0.5]
    assert rm.ambiguous_dots(x, 0.1) == [0, 1]


# ---------------------------------------------------------------------------
# Rounding helpers against exact decimal arithmetic

_EXACT = decimal.Context(prec=2000, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)


def _decimal_integer(x: float, mode: str) -> float:
    # Decimal(x) is the exact binary value; it keeps the sign of a zero
    # result (-0.25 rounds to -0), as the C library does.
    return float(decimal.Decimal(x).quantize(decimal.Decimal(1), rounding=mode, context=_EXACT))


@pytest.mark.parametrize(
    "helper, mode",
    [
        (rm.c_round, decimal.ROUND_HALF_UP),  # half up in magnitude: away from zero
        (rm.c_floor, decimal.ROUND_FLOOR),
        (rm.c_ceil, decimal.ROUND_CEILING),
        (rm.c_trunc, decimal.ROUND_DOWN),
    ],
    ids=["round", "floor", "ceil", "trunc"],
)
@given(x=st.floats(allow_nan=False, allow_infinity=False))
@settings(max_examples=300, deadline=None)
def test_rounding_helpers_match_exact_decimal_rounding(helper, mode, x):
    got = helper(x)
    want = _decimal_integer(x, mode)
    assert got == want
    assert math.copysign(1.0, got) == math.copysign(1.0, want)


@pytest.mark.parametrize(
    "x",
    [0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
     4503599627370495.5, -4503599627370495.5, 0.0, -0.0, -0.25, 2.0**60, -(2.0**60)],
)
@pytest.mark.parametrize(
    "helper, mode",
    [(rm.c_round, decimal.ROUND_HALF_UP), (rm.c_floor, decimal.ROUND_FLOOR),
     (rm.c_ceil, decimal.ROUND_CEILING), (rm.c_trunc, decimal.ROUND_DOWN)],
    ids=["round", "floor", "ceil", "trunc"],
)
def test_rounding_helpers_on_boundary_values(helper, mode, x):
    got = helper(x)
    want = _decimal_integer(x, mode)
    assert got == want
    assert math.copysign(1.0, got) == math.copysign(1.0, want)


@pytest.mark.parametrize("helper", [rm.c_round, rm.c_floor, rm.c_ceil, rm.c_trunc])
@pytest.mark.parametrize("x", [math.inf, -math.inf])
def test_rounding_helpers_pass_infinities(helper, x):
    assert helper(x) == x


@pytest.mark.parametrize("helper", [rm.c_round, rm.c_floor, rm.c_ceil, rm.c_trunc])
def test_rounding_helpers_pass_nan(helper):
    assert math.isnan(helper(math.nan))


@given(x=st.integers(-64000, 64000).map(lambda k: Fraction(k, 64)))
@settings(max_examples=200, deadline=None)
def test_half_distance_is_distance_of_signed_fraction_from_half(x):
    # On exactly representable inputs the double evaluation is exact, so it
    # must agree with the rational formula |frac(x) - 1/2|, frac toward zero.
    value = float(x)
    assert Fraction(value) == x
    signed_fraction = x - int(x)  # int() truncates toward zero
    assert Fraction(rm.half_distance(value)) == abs(signed_fraction - Fraction(1, 2))


@given(x=st.floats(allow_nan=False, allow_infinity=False, min_value=0.0, max_value=2.0**40))
@settings(max_examples=300, deadline=None)
def test_offsets_land_exactly_on_integers_for_non_negative_entries(x):
    assert x + rm.floor_offset(x) == math.floor(x)
    assert x + rm.ceil_offset(x) == math.ceil(x)
    assert x + rm.round_offset(x) == rm.c_round(x)


@pytest.mark.parametrize(
    "a, b, want",
    [(1.0, 0.0, math.inf), (-1.0, 0.0, -math.inf), (1.0, -0.0, -math.inf),
     (-1.0, -0.0, math.inf), (3.0, 2.0, 1.5), (math.inf, 0.0, math.inf)],
)
def test_ieee_division_signed_infinities(a, b, want):
    assert rm.ieee_div(a, b) == want


@pytest.mark.parametrize("a, b", [(0.0, 0.0), (-0.0, 0.0), (math.nan, 0.0), (1.0, math.nan)])
def test_ieee_division_nan_cases(a, b):
    assert math.isnan(rm.ieee_div(a, b))


# ---------------------------------------------------------------------------
# Classification and enumeration order

AMBIGUOUS, FIXED, NEITHER = "ambiguous", "fixed", "neither"


@pytest.mark.parametrize(
    "x, tolerance, cls",
    [
        (2.5, 1e-300, AMBIGUOUS),     # exactly half: distance 0, any positive tolerance
        (2.5, 0.0, FIXED),            # strict test: 0 > 0 is false
        (2.5, -0.1, FIXED),
        (3.0, 0.5, FIXED),            # distance 0.5, tolerance 0.5: strict, so fixed
        (3.0, 0.6, AMBIGUOUS),
        (2.75, 0.25, FIXED),          # distance exactly 0.25
        (2.75, 0.375, AMBIGUOUS),
        (-0.5, 0.9, FIXED),           # negative entry: distance 1.0
        (-0.5, 1.0, FIXED),
        (-0.5, 1.5, AMBIGUOUS),
        (-0.25, 0.5, FIXED),          # signed fraction -0.25: distance 0.75
        (math.inf, 0.6, NEITHER),
        (math.nan, 0.6, NEITHER),
        (2.5, math.nan, NEITHER),
        (2.0, math.nan, NEITHER),
    ],
)
def test_classification_table(x, tolerance, cls):
    amb = rm.ambiguous_dots([x], tolerance) == [0]
    fixed = rm.fixed_dots([x], tolerance) == [0]
    got = AMBIGUOUS if amb else FIXED if fixed else NEITHER
    assert not (amb and fixed)
    assert got == cls
    assert rm.has_ambiguous_dot([x], tolerance) == amb


def _choices(n_cont, tolerance):
    """The floor/ceil pattern of every candidate over the ambiguous dots."""
    amb = rm.ambiguous_dots(n_cont, tolerance)
    out = []
    for cand in rm.charge_candidates(n_cont, tolerance, [0.0] * len(n_cont)):
        pattern = ""
        for i in amb:
            lo, hi = rm.floor_offset(n_cont[i]), rm.ceil_offset(n_cont[i])
            assert cand[i] in (lo, hi)
            pattern += "L" if cand[i] == lo else "H"
        out.append(pattern)
    return out


@given(k=st.integers(0, 7))
@settings(max_examples=20, deadline=None)
def test_odometer_lowest_indexed_dot_is_most_significant(k):
    # Distinct fractional parts keep floor and ceil apart for every dot.
    n_cont = [j + 0.5 for j in range(k)]
    expected = [
        "".join("H" if (m >> (k - 1 - j)) & 1 else "L" for j in range(k)) for m in range(2**k)
    ]
    assert _choices(n_cont, 0.1) == (expected if k else [])


def test_odometer_skips_fixed_and_unclassified_dots():
    # Dots 1 and 3 ambiguous; 0 and 2 fixed; 4 is +inf and in neither list.
    n_cont = [1.25, 0.5, 2.0, 3.5, math.inf]
    offsets = [list(c) for c in rm.charge_candidates(n_cont, 0.1, [0.0] * 5)]
    assert [(o[1], o[3]) for o in offsets] == [(-0.5, -0.5), (-0.5, 0.5), (0.5, -0.5), (0.5, 0.5)]
    for o in offsets:
        assert o[0] == rm.round_offset(1.25) == -0.25
        assert o[2] == 0.0
        assert o[4] == 0.0


def test_integral_entry_above_half_tolerance_gives_duplicate_candidates():
    offsets = [list(c) for c in rm.charge_candidates([3.0], 0.6, [0.0])]
    assert offsets == [[0.0], [0.0]]


@pytest.mark.parametrize("tolerance", [0.0, -1.0, math.nan])
def test_no_enumeration_without_ambiguity(tolerance):
    n_cont = [0.5, 2.5, 1.0]
    assert not rm.has_ambiguous_dot(n_cont, tolerance)
    assert list(rm.charge_candidates(n_cont, tolerance, [0.0] * 3)) == []


# ---------------------------------------------------------------------------
# Shape rules the model enforces


@pytest.mark.parametrize(
    "kwargs, fails",
    [
        (dict(v_g=[[1.0, 2.0]], c_gd=[[1.0]], c_dd_inv=[[1.0]], tolerance=0.1), True),
        # No points: nothing is solved, so nothing can fail.
        (dict(v_g=[], c_gd=[[1.0]], c_dd_inv=[[1.0]], tolerance=0.1, v_g_cols=2), False),
        # No dots: the gate-count check still applies.
        (dict(v_g=[[1.0]], c_gd=[], c_dd_inv=[], tolerance=0.1, c_gd_cols=2), True),
        (dict(v_g=[[1.0]], c_gd=[], c_dd_inv=[], tolerance=0.1, c_gd_cols=1), False),
        # Wrong c_dd_inv is only read at a point with an ambiguous dot.
        (dict(v_g=[[0.25]], c_gd=[[1.0]], c_dd_inv=[[1.0, 2.0]], tolerance=0.1), False),
        (dict(v_g=[[0.5]], c_gd=[[1.0]], c_dd_inv=[[1.0, 2.0]], tolerance=0.1), True),
        (dict(v_g=[[0.5]], c_gd=[[1.0]], c_dd_inv=[[1.0], [2.0]], tolerance=0.1), True),
    ],
)
def test_open_shape_rules(kwargs, fails):
    if fails:
        with pytest.raises(rm.ShapeMismatch):
            rm.ground_state(**kwargs)
    else:
        rm.ground_state(**kwargs)


@pytest.mark.parametrize(
    "n_dots, cdd_cols, fails",
    [(2, 2, False), (2, 1, False), (2, 3, True), (2, 0, True), (1, 3, True), (1, 0, True),
     (0, 0, False), (0, 1, False), (0, 2, True), (1, 1, False)],
)
def test_isolated_cdd_column_rules(n_dots, cdd_cols, fails):
    c_gd = [[1.0] for _ in range(n_dots)]
    cdd = [[1.0] * cdd_cols for _ in range(2)]
    kwargs = dict(v_g=[[0.25]], n_charge=1.0, c_gd=c_gd, cdd=cdd, c_dd_inv=[], tolerance=0.0,
                  c_gd_cols=1, cdd_cols=cdd_cols)
    if fails:
        with pytest.raises(rm.ShapeMismatch):
            rm.ground_state_isolated(**kwargs)
    else:
        assert len(rm.ground_state_isolated(**kwargs)[0]) == n_dots


def test_isolated_single_column_cdd_spreads_one_correction():
    # A one-column cdd's single correction entry goes to every dot: the
    # column sum equals the total, so each dot receives the whole deficit.
    out = rm.ground_state_isolated(v_g=[[0.25, 0.5]], n_charge=2.0, c_gd=I2, cdd=[[0.5], [1.5]],
                                   c_dd_inv=I2, tolerance=0.0)
    # Deficit 2 - 0.75 = 1.25 added to each dot: (1.5, 1.75), both round to 2.
    assert out == [[2.0, 2.0]]
