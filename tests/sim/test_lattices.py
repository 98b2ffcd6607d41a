"""A new lattice is one shape function and one registration: training sets
draw arrays on it, named after it, with their neighbours and sensors where
the lattice puts them."""

from __future__ import annotations

import numpy as np
import pytest

from velmora_sim.training import lattices, samplers


@pytest.fixture
def three_rows():
    lattices.register_lattice("three_rows",
                              lambda n: (3, n // 3) if n % 3 == 0 and n >= 6 else None)
    yield "three_rows"
    lattices.unregister_lattice("three_rows")


def test_a_registered_lattice_is_drawn_with_its_sites_neighbours_and_sensors(three_rows):
    sampler = samplers.ArraySampler(n_dots=6, n_sensors=2, layouts=(three_rows,), jitter=0.05)
    assert sampler.shapes() == [(3, 2)]
    device, positions, lattice = sampler.draw(np.random.default_rng(5))
    assert lattice == (3, 2) and device.name == "random 3x2 three_rows"
    dots = positions[:6]
    np.testing.assert_allclose(dots, [(r, c) for r in range(3) for c in range(2)], atol=0.05)
    # A 3 x 2 grid of sites has 3 bonds along its rows and 4 along its
    # columns.
    assert len(samplers.neighbour_pairs(positions, 6)) == 7
    # Each sensor one site out from a dot on the edge.
    for sensor in positions[6:]:
        nearest = np.linalg.norm(dots - sensor, axis=1).min()
        assert nearest == pytest.approx(1.0, abs=0.08)
    sample = samplers.training_sample(samplers.TrainingSettings(
        array=sampler, scan=samplers.ScanSampler(resolution=8)), 3)
    assert sample.lattice == (3, 2) and sample.signals[1].values.shape == (8, 8)


def test_a_lattice_that_is_not_registered_or_taken_is_refused(three_rows):
    with pytest.raises(ValueError) as refused:
        samplers.ArraySampler(n_dots=6, layouts=("hexagon",))
    assert str(refused.value) == ("ArraySampler: layouts = ('hexagon',); each must be one of "
                                  "chain, ladder, grid, three_rows ('hexagon' is not)")
    with pytest.raises(ValueError) as refused:
        lattices.register_lattice("grid", lambda n: None)
    assert str(refused.value) == ("register_lattice: name = 'grid'; it is taken (or empty): "
                                  "the layouts are chain, ladder, grid, three_rows")
