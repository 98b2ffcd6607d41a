"""Results through the Python boundary, on cases whose answers follow directly
from the rules: without ambiguous dots every occupation is the clamped
continuous occupation rounded half away from zero."""

import numpy as np
import pytest

import velmora
import worked_examples  # the table shared with the C++ and property tests


def _dyadic(rng, shape, low, high):
    # Multiples of 1/8: every product and sum below is exact, so halves stay
    # exact halves whatever the order of summation.
    return rng.integers(low * 8, high * 8, size=shape) / 8.0


def _round_half_up(x):
    # For the non-negative values left by the clamp: round half away from zero.
    return np.floor(x + 0.5)


@pytest.mark.parametrize("tolerance", [0.0, -0.25, float("nan")])
@pytest.mark.parametrize("seed", range(3))
def test_open_system_without_ambiguous_dots_rounds_the_clamped_occupation(seed, tolerance):
    rng = np.random.default_rng(seed)
    v_g = _dyadic(rng, (40, 3), -2, 4)
    c_gd = _dyadic(rng, (4, 3), -1, 2)
    # c_dd_inv is never read at such points, whatever its shape.
    result = velmora.ground_state(v_g, c_gd, np.zeros((1, 7)), tolerance)
    n_cont = np.maximum(v_g @ c_gd.T, 0.0)
    assert np.any(n_cont % 1 == 0.5), "the cases should contain exact halves"
    np.testing.assert_array_equal(result, _round_half_up(n_cont))


@pytest.mark.parametrize("n_charge", [0.0, 1.0, 3.0, 2.5])
@pytest.mark.parametrize("seed", range(3))
def test_isolated_system_without_ambiguous_dots_rounds_the_corrected_occupation(seed,
                                                                                n_charge):
    rng = np.random.default_rng(seed)
    n_dots = 4
    v_g = _dyadic(rng, (40, 2), -1, 3)
    c_gd = _dyadic(rng, (n_dots, 2), 0, 1)
    # Equal column sums: the deficit is shared equally, exactly.
    cdd = np.eye(n_dots) * 2.0
    q = v_g @ c_gd.T
    deficit = n_charge - q.sum(axis=1, keepdims=True)
    x = np.clip(q + deficit / n_dots, 0.0, n_charge)
    result = velmora.ground_state_isolated(v_g, n_charge, c_gd, cdd, np.eye(n_dots), 0.0)
    np.testing.assert_array_equal(result, _round_half_up(x))


def test_negative_n_charge_sets_every_dot_to_it_before_rounding():
    v_g = np.array([[0.3, 1.2], [2.0, -1.0]])
    result = velmora.ground_state_isolated(v_g, -1.5, np.eye(2), np.eye(2), np.eye(2), 0.25)
    # round(-1.5) is -2: halves go away from zero.
    np.testing.assert_array_equal(result, np.full((2, 2), -2.0))


@pytest.mark.parametrize("example", worked_examples.EXAMPLES, ids=lambda e: e.id)
def test_worked_examples(example):
    function = velmora.ground_state if example.system == "open" else velmora.ground_state_isolated
    arguments = {name: np.asarray(value, dtype=float) if isinstance(value, list) else value
                 for name, value in example.kwargs().items()}
    np.testing.assert_array_equal(function(**arguments), [example.expected])


def test_non_finite_occupations_flow_through():
    # One gate per point and one dot: no 0 * inf products.
    v_g = np.array([[np.nan], [np.inf], [-np.inf], [2.6]])
    result = velmora.ground_state(v_g, np.ones((1, 1)), np.eye(1), 0.0)
    np.testing.assert_array_equal(result, [[0.0], [np.inf], [0.0], [3.0]])


@pytest.mark.parametrize("function", [velmora.ground_state, velmora.ground_state_isolated])
def test_each_row_of_the_result_is_its_own_voltage_point(function):
    # Solved in parallel, the grid must give what each point gives alone.
    rng = np.random.default_rng(5)
    v_g = rng.uniform(-1, 3, size=(2000, 3))
    c_gd = rng.uniform(0, 1, size=(3, 3))
    cdd = np.eye(3) * 2 - 0.2
    c_dd_inv = np.linalg.inv(cdd)

    def run(points):
        if function is velmora.ground_state:
            return function(points, c_gd, c_dd_inv, 0.3)
        return function(points, 2.0, c_gd, cdd, c_dd_inv, 0.3)

    whole = run(v_g)
    for start in range(0, len(v_g), 97):
        np.testing.assert_array_equal(whole[start:start + 97], run(v_g[start:start + 97]))
    np.testing.assert_array_equal(whole[::-1], run(v_g[::-1]))
