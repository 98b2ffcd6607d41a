"""Labels of training samples: the transition masks are the changes of the
configuration labels, split by kind, and the triple points sit where the
constant-interaction model puts them."""

from __future__ import annotations

import numpy as np
import pytest

from velmora_sim.training import labels, samplers
from velmora_sim.plotting import label_configurations, label_edges


def test_each_change_has_its_kind():
    # Two dots. Along x: (1,0) -> (0,1) and (2,0) -> (0,2) keep the total
    # (interdot), (0,1) -> (0,2) is D2's lead. Along y: (1,0) -> (2,0) is
    # D1's lead, (0,1) -> (2,0) changes both dots and the total (both leads).
    occupations = np.array([[[1, 0], [0, 1], [0, 2]],
                            [[2, 0], [2, 0], [0, 2]]], dtype=float)
    lead, interdot = labels.transition_masks(occupations)
    np.testing.assert_array_equal(lead[0], [[1, 1, 0], [0, 0, 0]])
    np.testing.assert_array_equal(lead[1], [[0, 1, 0], [0, 0, 0]])
    np.testing.assert_array_equal(interdot[0], [[1, 0, 0], [0, 1, 0]])


@pytest.mark.parametrize("n_dots", [4, 6, 9])
def test_the_masks_are_the_changes_of_the_configuration_labels(n_dots):
    settings = samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=n_dots),
                                         scan=samplers.ScanSampler(resolution=40))
    for seed in range(4):
        sample = samplers.training_sample(settings, seed)
        occupations = sample.ground.occupations
        changes = label_edges(label_configurations(occupations)[0])
        np.testing.assert_array_equal(sample.lead.any(axis=0) | sample.interdot.any(axis=0),
                                      changes)
        assert sample.lead.any() and changes.sum() > 40
        # A lead mark changes the total charge; an interdot mark keeps it,
        # and moves charge between exactly its pair.
        total = occupations.sum(axis=-1)
        step = np.zeros(total.shape, dtype=bool)
        step[:, :-1] |= total[:, 1:] != total[:, :-1]
        step[:-1] |= total[1:] != total[:-1]
        assert np.all(step[sample.lead.any(axis=0)])
        for p, (a, b) in enumerate(labels.dot_pairs(n_dots)):
            for d in set(range(n_dots)) - {a, b}:
                # The third dot never moves at a pixel marked only interdot (a, b).
                only = sample.interdot[p] & ~sample.lead.any(axis=0) & ~np.delete(
                    sample.interdot, p, axis=0).any(axis=0)
                moved = np.zeros(total.shape, dtype=bool)
                moved[:, :-1] |= occupations[:, 1:, d] != occupations[:, :-1, d]
                moved[:-1] |= occupations[1:, :, d] != occupations[:-1, :, d]
                assert not np.any(only & moved)


def _meeting_points(occupations: np.ndarray) -> list[np.ndarray]:
    """Centres (pixel units) of the 2 × 2 blocks holding three different
    configurations."""
    codes = occupations @ np.array([1, 100])
    blocks = np.stack([codes[:-1, :-1], codes[:-1, 1:], codes[1:, :-1], codes[1:, 1:]], -1)
    distinct = np.array([[len(set(b)) for b in row] for row in blocks])
    return [np.array([ix + 0.5, iy + 0.5]) for iy, ix in np.argwhere(distinct == 3)]


def test_triple_points_of_a_double_dot_are_the_closed_form_ones_within_a_pixel():
    settings = samplers.TrainingSettings(
        array=samplers.ArraySampler(n_dots=2, layouts=("chain",)),
        scan=samplers.ScanSampler(resolution=201, rotation_deg=20.0),
        noise=None, artefacts=None)
    for seed in range(3):
        sample = samplers.training_sample(settings, seed)
        device, scan = sample.device, sample.scan
        # Closed form in induced charge (n1 + C1 (C2 - Cm) / 2D, ...), D = C1 C2 -
        # Cm², and the hole-like one Cm (C1 - Cm, C2 - Cm) / D further, with C the
        # dots' Maxwell matrix; q = coupling @ (x, y, 1) gives the voltages.
        c1, c2 = np.diag(device.cdd)
        cm = -device.cdd[0, 1]
        det = c1 * c2 - cm * cm
        electron = np.array([c1 * (c2 - cm), c2 * (c1 - cm)]) / (2 * det)
        hole = electron + cm * np.array([c1 - cm, c2 - cm]) / det
        _, coupling = scan.coordinates(device.c_gd)
        x, y = scan.axes[0].values, scan.axes[1].values
        found = sample.triple_points
        assert len(found) >= 8
        for point, kind in zip(found, sample.triple_kinds):
            q = coupling @ np.array([*point, 1.0])
            offset = electron if kind == 1 else hole
            np.testing.assert_allclose(q - np.floor(q - offset + 0.5), offset, atol=1e-9)
        # Each one where three configurations meet on the pixels, within a pixel.
        step = np.array([x[1] - x[0], y[1] - y[0]])
        pixels = (found - [x[0], y[0]]) / step
        inner = np.all((pixels > 2) & (pixels < np.array([len(x), len(y)]) - 3), axis=1)
        meetings = _meeting_points(sample.ground.occupations)
        for point in pixels[inner]:
            assert min(np.linalg.norm(m - point) for m in meetings) <= 1.0
        # And no meeting point of the pixels is missing from the list.
        for meeting in meetings:
            assert np.linalg.norm(pixels - meeting, axis=1).min() <= 1.5


def _grown_double_dot(seed: int) -> samplers.TrainingSample:
    """A double dot of 1-5 electrons whose capacitances grow with them up to
    4, without noise: its ground states are the self-consistent model's.
    (Every induced charge stays above zero, where the planes hold.)"""
    settings = samplers.TrainingSettings(
        array=samplers.ArraySampler(n_dots=2, layouts=("chain",), growth_rate=(0.4, 0.8)),
        scan=samplers.ScanSampler(resolution=161, electrons=(3, 3), half_width_cells=(1.4, 1.6),
                                  centre_shift_cells=0.3),
        noise=None, artefacts=None)
    return samplers.training_sample(settings, seed)


def _segments_hold_the_ground_states(sample: samplers.TrainingSample) -> None:
    """Along every long segment, a quarter, half and three quarters of the
    way, the ground states two pixels either side are its two
    configurations; three segments meet at each triple point the labels
    list (but within a pixel of the scan's edge, where the scan clips the
    others to nothing)."""
    segments, occ = sample.segments, sample.ground.occupations
    direction = segments.stop_pixel - segments.start_pixel
    lengths = np.linalg.norm(direction, axis=1)
    checked = 0
    for k in np.flatnonzero(lengths > 20):
        normal = np.array([-direction[k, 1], direction[k, 0]]) / lengths[k]
        for share in (0.25, 0.5, 0.75):
            at = segments.start_pixel[k] + share * direction[k]
            sides = np.rint([at + 2 * normal, at - 2 * normal]).astype(int)
            if np.any((sides < 0) | (sides >= occ.shape[1::-1])):
                continue  # a side off the scan
            seen = {tuple(occ[y, x]) for x, y in sides}
            assert seen == {tuple(segments.lower[k]), tuple(segments.upper[k])}
            checked += 1
    assert checked >= 15
    ends = np.concatenate([segments.start_mv, segments.stop_mv])
    xs, ys = sample.scan.axes[0].values, sample.scan.axes[1].values
    pixel = np.array([xs[1] - xs[0], ys[1] - ys[0]])
    low, high = np.array([xs[0], ys[0]]) + pixel, np.array([xs[-1], ys[-1]]) - pixel
    inside = [p for p in sample.triple_points if np.all((p > low) & (p < high))]
    assert len(inside) >= max(len(sample.triple_points) - 2, 4)
    for point in inside:
        assert np.sum(np.linalg.norm(ends - point, axis=1) < 1e-6) == 3


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_segments_of_growing_dots_follow_their_own_cells(seed):
    sample = _grown_double_dot(seed)
    segments = sample.segments
    assert sample.device.growth is not None and len(segments) >= 8
    _segments_hold_the_ground_states(sample)
    # The lines bend: one dot's lead segments run at several slopes, where
    # constant capacitances would give one.
    direction = segments.stop_pixel - segments.start_pixel
    lengths = np.linalg.norm(direction, axis=1)
    lead = segments.kind == labels.LEAD
    for dot in (0, 1):
        mine = lead & (segments.dot == dot) & (lengths > 5)
        angles = np.arctan2(direction[mine, 1], direction[mine, 0]) % np.pi
        assert np.ptp(angles) > 0.02, angles


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_segments_bend_where_a_dot_s_induced_charge_crosses_zero(seed):
    """A double dot of constant capacitances scanned from empty: where a
    dot's induced charge is below zero velmora takes it as zero, so the
    other dot's lines bend there; the segments are labelled on both sides."""
    settings = samplers.TrainingSettings(
        array=samplers.ArraySampler(n_dots=2, layouts=("chain",)),
        scan=samplers.ScanSampler(resolution=161, electrons=(0, 1), half_width_cells=(2.0, 2.5)),
        noise=None, artefacts=None)
    sample = samplers.training_sample(settings, seed)
    scan, segments = sample.scan, sample.segments
    corners = np.array([[x, y, 1.0] for x in scan.axes[0].values[[0, -1]]
                        for y in scan.axes[1].values[[0, -1]]])
    assert np.any(corners @ scan.coupling(scan.device.c_gd).T < -0.5)
    _segments_hold_the_ground_states(sample)
    pieces: dict[tuple[tuple[float, ...], tuple[float, ...]], list[np.ndarray]] = {}
    for lower, upper, start, stop in zip(segments.lower, segments.upper, segments.start_mv,
                                         segments.stop_mv):
        pieces.setdefault((tuple(lower), tuple(upper)), []).append(stop - start)
    # The empty array's two lead lines are there, each in two pieces that
    # meet at an angle.
    for empty_to_one in (((0.0, 0.0), (1.0, 0.0)), ((0.0, 0.0), (0.0, 1.0))):
        assert len(pieces[empty_to_one]) == 2
        a, b = (v / np.linalg.norm(v) for v in pieces[empty_to_one])
        assert abs(a[0] * b[1] - a[1] * b[0]) > 0.01
