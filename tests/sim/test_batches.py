"""Training sets: every seed gives its own random device and diagram, the
same one every time, and the diagrams stay inside the model's domain."""

from __future__ import annotations

import numpy as np

import velmora_sim as vs
from velmora_sim import batches

SETTINGS = batches.DiagramSettings(resolution=32, noise=vs.Noise(
    white=vs.WhiteNoise(0.01), pink=vs.PinkNoise(2.0),
    telegraph=(vs.TelegraphNoise(0.02, 0.05, 0.02),), drift=vs.Drift(5.0)))


def test_one_seed_one_sample():
    first = batches.generate(SETTINGS, [3, 4, 5])
    again = batches.generate(SETTINGS, [5, 4, 3])
    np.testing.assert_array_equal(first.signals, again.signals[::-1])
    np.testing.assert_array_equal(first.occupations, again.occupations[::-1])
    assert not np.array_equal(first.signals[0], first.signals[1])


def test_random_devices_differ_and_are_charge_diagrams_of_the_swept_pair():
    samples = [batches.sample(SETTINGS, seed) for seed in range(8)]
    charging = {tuple(np.round(np.diag(s.device.charging_energies), 9)) for s in samples}
    assert len(charging) == 8
    for s in samples:
        # Centred on a configuration with a few electrons per dot, half a
        # cell and more either side: no induced charge goes below zero.
        assert s.diagram.below_zero_points == 0
        for dot in s.dots:
            n = s.diagram.occupation(dot)
            assert n.max() - n.min() >= 2  # the sweep crosses transitions of both dots
        # The sensor sees every transition.
        changes = np.any(np.diff(s.diagram.occupations, axis=1) != 0, axis=-1)
        clean = vs.sensor_signal(s.diagram, SETTINGS.sensor, warn=False).values
        assert np.all(np.abs(np.diff(clean, axis=1))[changes] > 1e-9)


def test_a_batch_stacks_its_samples():
    batch = batches.generate(SETTINGS, [11, 12])
    one = batches.sample(SETTINGS, 12)
    np.testing.assert_array_equal(batch.signals[1], one.signal.values)
    np.testing.assert_array_equal(batch.swept[1], [one.device.dot_index(d) for d in one.dots])
    assert batch.seeds.tolist() == [11, 12]
