"""The helpers that find configurations, transition lines and triple points
on an occupation map, and the pictures drawn from them."""

from __future__ import annotations

import itertools

import numpy as np
import pytest

import velmora_sim as vs
from velmora_sim.plotting import (draw_expectation, draw_occupations, draw_signal,
                                  label_configurations, label_edges, label_junctions)
from sim_support import double_dot


@pytest.mark.parametrize("seed", range(4))
def test_transition_mask_marks_pixels_with_a_different_right_or_upper_neighbour(seed):
    labels = np.random.default_rng(seed).integers(0, 3, size=(7, 9))
    mask = label_edges(labels)
    for iy, ix in itertools.product(range(labels.shape[0]), range(labels.shape[1])):
        differs = ((ix + 1 < labels.shape[1] and labels[iy, ix + 1] != labels[iy, ix])
                   or (iy + 1 < labels.shape[0] and labels[iy + 1, ix] != labels[iy, ix]))
        assert mask[iy, ix] == differs, (iy, ix)


@pytest.mark.parametrize("centre", [(20.3, 31.7), (10.0, 10.0), (33.5, 8.25)])
def test_label_junctions_finds_where_three_regions_meet(centre):
    # Three sectors of 120 degrees around the centre.
    iy, ix = np.mgrid[0:44, 0:44].astype(float)
    angle = np.arctan2(iy - centre[0], ix - centre[1]) % (2 * np.pi)
    labels = (angle // (2 * np.pi / 3)).astype(int)
    points = label_junctions(labels)
    assert len(points) == 1
    assert np.hypot(points[0][0] - centre[0], points[0][1] - centre[1]) < 1.5


def test_label_junctions_ignores_two_region_boundaries():
    iy, ix = np.mgrid[0:30, 0:30]
    assert label_junctions((ix + iy > 25).astype(int)) == []


def test_label_configurations_round_trips():
    device = double_dot()
    occupations = vs.solve(vs.Scan(device, vs.gate_axis(device, "P1", 0, 80, 60),
                                   vs.gate_axis(device, "P2", 0, 80, 50))).occupations
    labels, configurations = label_configurations(occupations)
    assert labels.shape == occupations.shape[:2]
    assert np.array_equal(configurations[labels], occupations)
    assert len(np.unique(configurations, axis=0)) == len(configurations)


def test_pictures_carry_the_scan_s_axes_and_units():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    device = vs.Device.from_capacitances(["D1", "D2"], ["P1", "P2", "SG"],
                                         [[8.0, 1.2, 0.1], [1.1, 7.5, 0.3], [0.2, 0.5, 7.0]],
                                         {("D1", "D2"): 11.0, ("D2", "S"): 3.0},
                                         [30.0, 32.0, 50.0], sensors=["S"])
    sensor = vs.Sensor("S", tunnel_rate_hz=2e11)
    around = vs.operating_point(device, [2, 2])
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D1", -20, 20, 40),
                          vs.virtual_axis(device, "D2", -20, 20, 30), around=around,
                          sensor=sensor)
    diagram = vs.solve(scan)
    # The picture, not the readout, is under test: the sensor may cross a peak.
    signal = vs.sensor_signal(diagram, sensor, warn=False)
    fig, (left, right) = plt.subplots(1, 2)
    draw_occupations(left, diagram, title="occupations")
    draw_signal(right, signal, title="signal")
    assert (left.get_xlabel(), left.get_ylabel()) == ("vP1 (mV)", "vP2 (mV)")
    assert (right.get_xlabel(), right.get_ylabel()) == ("vP1 (mV)", "vP2 (mV)")
    assert left.get_xlim() == (-20.0, 20.0) and right.get_ylim() == (-20.0, 20.0)
    assert fig.axes[-1].get_ylabel() == "G (e²/h), sensor S"  # the colour bar
    labels = {text.get_text() for text in left.texts}
    assert "2,2" in labels
    plt.close(fig)


def test_an_expectation_map_shows_the_mean_and_the_ground_state_lines():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    device = vs.Device.from_energies(["D1", "D2"], ["P1", "P2"], [[3.0, 0.6], [0.6, 3.2]],
                                     [[0.10, 0.03], [0.03, 0.09]],
                                     tunnel_couplings_mev={("D1", "D2"): 0.02}, temperature_k=0.1)
    around = vs.operating_point(device, [2, 2])
    scan = vs.Scan(device, vs.virtual_axis(device, "D1", -20, 20, 40),
                   vs.virtual_axis(device, "D2", -20, 20, 30), around=around)
    diagram = vs.solve(scan)
    fig, ax = plt.subplots()
    draw_expectation(ax, diagram, "D1")
    mean, lines = (image.get_array() for image in ax.images)
    np.testing.assert_array_equal(mean, diagram.mean_occupation("D1"))
    labels, _ = label_configurations(diagram.occupations)
    np.testing.assert_array_equal(~np.ma.getmaskarray(lines), label_edges(labels))
    assert fig.axes[-1].get_ylabel() == "⟨n⟩ of D1 (electrons)"
    # The mean parts from the ground state near the lines, and only there.
    assert 0.05 < np.mean(np.abs(mean - diagram.occupation("D1")) > 1e-3) < 0.6
    plt.close(fig)
