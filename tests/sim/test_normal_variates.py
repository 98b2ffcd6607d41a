"""The Gaussian variates of the measurement's bulk noise series (the 1/f
noise's Fourier coefficients): the compiled generator of `_streams.normals`
follows the standard normal law in its body, at the ziggurat's base edge and
deep in its tails, draws independent variates, and one stream gives one
series."""

from __future__ import annotations

import math

import numpy as np
import pytest

from velmora_sim.measurement import _streams

COUNT = 2_000_000
# The ziggurat's base edge (3.654), where its rectangles give way to the
# tail's own method, is a place a faulty tail would show first.
EDGE = 3.6541528853610088


def _phi(x: float) -> float:
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


@pytest.fixture(scope="module", params=[False, True], ids=["float64", "float32"])
def variates(request) -> np.ndarray:
    return _streams.normals(np.random.default_rng(20270101), COUNT, single=request.param)


@pytest.mark.parametrize("x", [-5.0, -EDGE, -3.0, -2.0, -1.0, -0.3, 0.0, 0.5, 1.0, 2.5,
                               3.3, EDGE, 4.5])
def test_the_share_below_each_point_is_the_normal_law(variates, x):
    expected = _phi(x)
    sigma = math.sqrt(expected * (1.0 - expected) / COUNT)
    assert np.count_nonzero(variates < x) / COUNT == pytest.approx(expected, abs=5 * sigma)


def test_the_moments_are_the_normal_law(variates):
    x = variates.astype(np.float64)
    # Standard errors of the mean, the variance and the fourth moment of N(0, 1).
    assert abs(x.mean()) < 5 / math.sqrt(COUNT)
    assert x.var() == pytest.approx(1.0, abs=5 * math.sqrt(2 / COUNT))
    assert np.mean(x**4) == pytest.approx(3.0, abs=5 * math.sqrt(96 / COUNT))


@pytest.mark.parametrize("lag", [1, 2, 3, 256])
def test_the_variates_are_uncorrelated(variates, lag):
    # Lags 1 and 2 meet neighbours drawn by the two interleaved generators and
    # by one of them; 256 meets the same place of consecutive blocks.
    x = variates.astype(np.float64)
    assert abs(np.mean(x[:-lag] * x[lag:])) < 5 / math.sqrt(COUNT)
    # Independence, not only no correlation: squares are uncorrelated too.
    squares = x * x - 1.0
    assert abs(np.mean(squares[:-lag] * squares[lag:])) < 5 * 2 / math.sqrt(COUNT)


def test_the_tails_beyond_the_base_edge_are_the_normal_law():
    # Beyond the base edge r the variates come from the tail's own method.
    # Each side holds the law's share, spread as the law's: the mean excess
    # over r is φ(r) / Q(r) - r, 0.336 (the exponential of rate r that the
    # method proposes would give 0.274). Ten times the draws of the other
    # tests, for some 5000 variates there.
    count = 10 * COUNT
    x = _streams.normals(np.random.default_rng(7), count)
    tail = 1.0 - _phi(EDGE)
    for side in (x > EDGE, x < -EDGE):
        expected = count * tail
        assert np.count_nonzero(side) == pytest.approx(expected, abs=5 * math.sqrt(expected))
    beyond = np.abs(x[np.abs(x) > EDGE]) - EDGE
    excess = math.exp(-EDGE**2 / 2) / math.sqrt(2 * math.pi) / tail - EDGE
    assert beyond.mean() == pytest.approx(excess, abs=5 * beyond.std() / math.sqrt(beyond.size))


def test_one_stream_gives_one_series_and_moves_on_by_four_words():
    first = np.random.default_rng(5)
    again = np.random.default_rng(5)
    series = _streams.normals(first, (3, 1000), single=True)
    assert series.shape == (3, 1000) and series.dtype == np.float32
    np.testing.assert_array_equal(series, _streams.normals(again, (3, 1000), single=True))
    # Double precision: the same variates before rounding.
    np.testing.assert_array_equal(
        series, _streams.normals(np.random.default_rng(5), (3, 1000)).astype(np.float32))
    reference = np.random.default_rng(5)
    reference.bit_generator.random_raw(4)
    assert first.bit_generator.random_raw() == reference.bit_generator.random_raw()
    # The stream moved on: its next series is another.
    assert not np.array_equal(_streams.normals(again, 1000), series[0])
    assert _streams.normals(np.random.default_rng(6), 0).shape == (0,)
