"""Labels of what a measurement shows: the transition segments against the
double dot's closed forms, the step detector's noise against the noise the
measurement draws, and the visibility labels against a plain step detector
run on the noisy signals."""

from __future__ import annotations

import numpy as np
import pytest

from velmora_sim.measurement.noise import Noise, PinkNoise, TelegraphNoise, WhiteNoise
from velmora_sim.measurement.fluctuators import DwellTimes, SensorFluctuator
from velmora_sim.measurement.step_noise import detector_noise, detector_spread
from velmora_sim.training import datasets, labels, samplers
from velmora_sim.training.visibility import VisibilitySettings

WINDOW = 3


def _double_dot_sample(seed: int) -> samplers.TrainingSample:
    settings = samplers.TrainingSettings(
        array=samplers.ArraySampler(n_dots=2, layouts=("chain",)),
        scan=samplers.ScanSampler(resolution=201, rotation_deg=20.0),
        noise=None, artefacts=None)
    return samplers.training_sample(settings, seed)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_segment_ends_are_the_double_dot_s_triple_points_or_the_scan_s_edge(seed):
    sample = _double_dot_sample(seed)
    device, scan, segments = sample.device, sample.scan, sample.segments
    # Closed form in induced charge: the electron-like triple point of n at
    # n + (C1 (C2 - Cm), C2 (C1 - Cm)) / 2D, the hole-like one Cm (C1 - Cm,
    # C2 - Cm) / D further, D = C1 C2 - Cm², C the dots' Maxwell matrix.
    c1, c2 = np.diag(device.cdd)
    cm = -device.cdd[0, 1]
    det = c1 * c2 - cm * cm
    electron = np.array([c1 * (c2 - cm), c2 * (c1 - cm)]) / (2 * det)
    hole = electron + cm * np.array([c1 - cm, c2 - cm]) / det
    _, coupling = scan.coordinates(device.c_gd)
    x, y = scan.axes[0].values, scan.axes[1].values
    lows, highs = np.array([x[0], y[0]]), np.array([x[-1], y[-1]])
    assert len(segments) >= 20
    inner_ends = 0
    for end in np.concatenate([segments.start_mv, segments.stop_mv]):
        on_edge = np.any(np.isclose(end, lows, atol=1e-9) | np.isclose(end, highs, atol=1e-9))
        if on_edge:
            continue
        inner_ends += 1
        q = coupling @ np.array([*end, 1.0])
        off_e, off_h = q - np.floor(q - electron + 0.5), q - np.floor(q - hole + 0.5)
        assert min(np.abs(off_e - electron).max(), np.abs(off_h - hole).max()) < 1e-9
    assert inner_ends >= 20
    # Every interdot segment inside the scan runs from an electron-like to a
    # hole-like triple point: its length is the splitting in voltage.
    split = np.linalg.solve(coupling[:, :2], cm * np.array([c1 - cm, c2 - cm]) / det)
    interdot = segments.kind == labels.INTERDOT
    inside = np.all((segments.start_mv > lows + 1e-6) & (segments.start_mv < highs - 1e-6)
                    & (segments.stop_mv > lows + 1e-6) & (segments.stop_mv < highs - 1e-6), axis=1)
    lengths = np.linalg.norm(segments.stop_mv - segments.start_mv, axis=1)
    assert (interdot & inside).sum() >= 3
    np.testing.assert_allclose(lengths[interdot & inside], np.linalg.norm(split), rtol=1e-9)
    # The pixels agree: the lower configuration on one side and the upper
    # on the other, a pixel off the middle of each long segment.
    occ = sample.ground.occupations
    step = np.array([x[1] - x[0], y[1] - y[0]])
    for k in np.flatnonzero(lengths > 20 * step.max()):
        middle = (segments.start_pixel[k] + segments.stop_pixel[k]) / 2
        direction = segments.stop_pixel[k] - segments.start_pixel[k]
        normal = np.array([-direction[1], direction[0]]) / np.linalg.norm(direction)
        seen = {tuple(occ[int(round(p[1])), int(round(p[0]))])
                for p in (middle + 2 * normal, middle - 2 * normal)}
        assert seen == {tuple(segments.lower[k]), tuple(segments.upper[k])}


def test_segments_meet_at_the_triple_points_the_labels_list():
    sample = _double_dot_sample(0)
    ends = np.concatenate([sample.segments.start_mv, sample.segments.stop_mv])
    for point in sample.triple_points:
        # Three segments meet at each triple point (two lead, one interdot).
        assert np.sum(np.linalg.norm(ends - point, axis=1) < 1e-9) == 3


def _detector(values: np.ndarray, window: int, axis: int) -> np.ndarray:
    """Mean of the window after each boundary minus the mean before it."""
    a = values if axis == 0 else values.T
    c = np.concatenate([np.zeros((a.shape[0], 1)), np.cumsum(a, axis=1)], axis=1)
    p = np.arange(window - 1, a.shape[1] - window)
    return (c[:, p + 1 + window] - 2 * c[:, p + 1] + c[:, p + 1 - window]) / window


@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("window", [1, 3])
def test_the_detector_s_noise_is_that_of_the_noise_drawn(axis, window):
    # The formula against the spread of the detector run on the potentials
    # and fluctuator shares that Noise draws, over many seeds.
    nx = ny = 48
    noise = Noise(dwell_s=1e-3, pink=PinkNoise(amplitude_mev=1.0),
                  telegraph=TelegraphNoise(coupling_mev=1.0, mean_time_low_s=0.004,
                                           mean_time_high_s=0.006))
    pink, shares = [], []
    for seed in range(60):
        potential = noise.slow_potential(nx * ny, seed, row_length=nx).reshape(ny, nx)
        fractions, _ = noise.states(nx * ny, seed, row_length=nx)
        pink.append(_detector(potential, window, axis).ravel())
        shares.append(_detector(fractions[0].reshape(ny, nx), window, axis).ravel())
    terms = detector_noise(noise, window=window, row_length=nx, n_points=nx * ny, axis=axis)
    assert np.var(np.concatenate(pink)) == pytest.approx(terms.potential_mev2, rel=0.1)
    assert np.var(np.concatenate(shares)) == pytest.approx(terms.fluctuators[0], rel=0.1)
    if axis == 0:
        # 1/f noise has no time scale: 4 ln 2 A² whatever the window.
        assert terms.potential_mev2 == pytest.approx(4 * np.log(2), rel=1e-3)
    white = detector_noise(Noise(white=WhiteNoise(sigma_e2h=0.01)), window=window,
                           row_length=nx, n_points=nx * ny, axis=axis)
    assert white.white_e2h2 == pytest.approx(2 * 0.01 ** 2 / window)


def _quiet_and_spread(noise, jump, nx, ny, seeds, axis):
    """The drawn detector's output on white noise plus `jump` times the
    fluctuator's share of each dwell high, and the share of its windows
    over which the fluctuator's state holds (all shares 0 or all 1, to
    rounding)."""
    outputs, held = [], []
    for seed in seeds:
        fractions = noise.states(nx * ny, seed, row_length=nx)[0][0].reshape(ny, nx)
        white = noise.signal(nx * ny, seed).reshape(ny, nx)
        outputs.append(_detector(white + jump * fractions, WINDOW, axis).ravel())
        a = fractions if axis == 0 else fractions.T
        spans = np.lib.stride_tricks.sliding_window_view(a, 2 * WINDOW, axis=1)
        held.append((np.all(spans < 1e-9, axis=-1) | np.all(spans > 1 - 1e-9, axis=-1))
                    .ravel())
    return np.concatenate(outputs), np.mean(np.concatenate(held))


@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize(("dwells", "unit", "quiet_most"), [
    # Mean dwells in units of the detector's pixel spacing: slow ones that
    # hold over most windows, and a mixture of short dwells, switching back
    # unseen between the rows, and long ones; in units of the pixel's
    # dwell, a fast one that switches many times in every dwell (a
    # Gaussian part).
    pytest.param(((12.0,), (30.0,)), "spacing", 1.0, id="slow"),
    pytest.param(((0.5, 40.0), (25.0,)), "spacing", 1.0, id="mixed-dwells"),
    pytest.param(((0.02,), (0.03,)), "dwell", 1e-6, id="fast"),
])
def test_the_detector_s_usual_noise_is_that_of_the_noise_drawn(axis, dwells, unit, quiet_most):
    # A fluctuator whose jumps are ten times the white noise: its variance
    # is spread over rare large jumps, and the detector's usual spread (its
    # output's median absolute value) is set by the white noise. The
    # spread `detector_spread` gives against the drawn one.
    nx = ny = 48
    dwell = 1e-3
    spacing = dwell if axis == 0 or unit == "dwell" else nx * dwell
    low, high = (DwellTimes(mean_times_s=tuple(t * spacing for t in times)) for times in dwells)
    noise = Noise(dwell_s=dwell, white=WhiteNoise(sigma_e2h=0.01),
                  telegraph=(SensorFluctuator(coupling_mev=1.0, low=low, high=high),))
    jump = 0.1
    drawn, held = _quiet_and_spread(noise, jump, nx, ny, range(40), axis)
    terms = detector_noise(noise, window=WINDOW, row_length=nx, n_points=nx * ny, axis=axis)
    assert terms.quiet[0] == pytest.approx(held, abs=0.03)
    assert terms.quiet[0] <= quiet_most
    spread = detector_spread(np.array([terms.white_e2h2]),
                             np.array([[jump ** 2 * terms.fluctuators[0]]]), terms.quiet)[0]
    assert 1.4826 * np.median(np.abs(drawn - np.median(drawn))) == pytest.approx(spread, rel=0.06)
    if quiet_most == 1.0:
        # The variance would misjudge it.
        assert np.std(drawn) > 1.5 * spread


def _agreement(sample: samplers.TrainingSample, threshold: float,
               occupations: np.ndarray | None = None) -> np.ndarray:
    """A plain step detector on the noisy signals: at every pixel where the
    configuration (the ground state's, or `occupations`) changes to the
    next pixel along an axis, and nowhere else within the windows, the difference of the window means across it less
    its baseline, over the detector's own noise (the spread of its output,
    by the median absolute deviation, where the windows hold no change),
    against `threshold`. The baseline is the median output where the
    windows hold no change, along x at each column on its own: the
    readout's row-start transient is the same in every row, and a
    detector that took its slope for noise would miss steps that stand out
    of it. Returns (found visible, visible, found invisible, invisible)
    pixels."""
    occ = sample.ground.occupations if occupations is None else occupations
    ny, nx, n_dots = occ.shape
    code = occ @ (37.0 ** np.arange(n_dots))
    found, judged = np.zeros((ny, nx), bool), np.zeros((ny, nx), bool)
    for signal in sample.signals:
        for axis in (0, 1):
            codes = code if axis == 0 else code.T
            d = _detector(signal.values, WINDOW, axis)
            change = np.zeros(codes.shape, bool)
            change[:, :-1] = codes[:, 1:] != codes[:, :-1]
            counts = np.concatenate([np.zeros((len(codes), 1)), np.cumsum(change, axis=1)], 1)
            p = np.arange(WINDOW - 1, codes.shape[1] - WINDOW)
            within = counts[:, p + WINDOW] - counts[:, p - WINDOW + 1]
            quiet = np.where(within == 0, d, np.nan)
            centre = np.nanmedian(quiet)
            if axis == 0:
                columns = np.isfinite(quiet).any(axis=0)
                centre = np.full(quiet.shape[1], centre)
                centre[columns] = np.nanmedian(quiet[:, columns], axis=0)
            spread = 1.4826 * np.nanmedian(np.abs(quiet - centre))
            fires, alone = np.zeros(codes.shape, bool), np.zeros(codes.shape, bool)
            alone[:, p] = (within == 1) & change[:, p]
            fires[:, p] = alone[:, p] & (np.abs(d - centre) > threshold * spread)
            found |= fires if axis == 0 else fires.T
            judged |= alone if axis == 0 else alone.T
    visible = sample.visibility.lead.any(axis=0) | sample.visibility.interdot.any(axis=0)
    return np.array([(found & visible & judged).sum(), (visible & judged).sum(),
                     (found & ~visible & judged).sum(), (~visible & judged).sum()])


# The scan-start settling (up to 5 % of the peak, over a few rows) is left
# out of the signals the detector reads: it is deterministic, so the labels
# rightly take no noise from it, but it differs from row to row, so no
# baseline of a plain detector removes it, and the detector would take its
# slope over the first rows for steps.
SETTLED = {"scan_settling_fraction": (0.0, 0.0)}


def _white_dominated(flank: tuple[float, float]) -> samplers.TrainingSettings:
    """Sensors coupled strongly to the dots and read with white noise of
    0.5-5 % of their peak above the rest, no artefacts (lines where the
    ground state puts them)."""
    return samplers.TrainingSettings(
        array=samplers.ArraySampler(sensor_mutual_af=(0.8, 3.0)),
        sensors=samplers.SensorSampler(temperature_k=(0.05, 0.25),
                                       tunnel_rate_log_hz=(3e10, 1.5e11), flank=flank),
        noise=samplers.NoiseSampler(white_fraction=(0.005, 0.05), pink_mev=(0.0002, 0.002),
                                    **SETTLED),
        artefacts=None)


def _found(settings: samplers.TrainingSettings,
           measured: bool = False) -> tuple[float, float, np.ndarray]:
    # The detector fires at the labels' own threshold, 4 of its noise: a
    # pixel of contrast c is then found with the probability Φ(c - 4), so
    # labels that are right err alike on either side of the threshold. A
    # lower threshold finds most pixels just below it, a share set by how
    # many pixels lie there and not by the labels.
    threshold = VisibilitySettings().threshold
    samples = [samplers.training_sample(settings, seed) for seed in range(24)]
    total = sum(_agreement(sample, threshold, sample.measured if measured else None)
                for sample in samples)
    return total[0] / total[1], total[2] / total[3], total


@pytest.mark.parametrize("flank", [
    # Measured on these 24 seeds: 91.0 % and 7.1 % (on the flank), 91.8 %
    # and 3.2 % (detuned 2-5 half widths from the top, so that many lines
    # are invisible).
    pytest.param((0.4, 1.6), id="on-the-flank"),
    pytest.param((2.0, 5.0), id="detuned"),
])
def test_a_step_detector_finds_the_visible_transitions_and_not_the_invisible(flank):
    visible, invisible, total = _found(_white_dominated(flank))
    assert total[1] > 2000 and total[3] > 2000
    assert visible >= 0.9
    assert invisible <= 0.1


# The GaAs defaults: white noise so quiet that the sensor's telegraph
# fluctuators, its 1/f noise and the row resets set what the detector sees.
# Measured on these seeds: 97.6 % and 8.2 % (on the flank, where few pixels
# are invisible: 147), 94.6 % and 9.7 % (detuned).
@pytest.mark.parametrize("flank", [None, (2.0, 5.0)], ids=["defaults", "detuned"])
def test_the_detector_agrees_on_the_default_sets_too(flank):
    sensors = samplers.SensorSampler() if flank is None else samplers.SensorSampler(flank=flank)
    visible, invisible, total = _found(samplers.TrainingSettings(
        sensors=sensors, noise=samplers.NoiseSampler(**SETTLED), artefacts=None))
    assert total[1] > 2000 and total[3] > 100
    assert visible >= 0.9 and invisible <= 0.1


def test_latched_lines_are_labelled_visible_where_they_show():
    # Slow dots (100-1000 Hz at dwells of 0.3-3 ms) hold their charge for
    # pixels past the ground state's step: the signal steps there, and the
    # detector judged where the measured charge changes agrees with the
    # visible masks; where the ground state's lines lie, it would not.
    settings = samplers.TrainingSettings(
        noise=samplers.NoiseSampler(**SETTLED),
        artefacts=samplers.ArtefactSampler(latching=1.0, latching_rate_log_hz=(100.0, 1000.0),
                                           jumps=0, sensor_crossing=0.0))
    visible, invisible, total = _found(settings, measured=True)
    assert total[1] > 2000 and total[3] > 100
    assert visible >= 0.9 and invisible <= 0.1
    moved = []
    for seed in range(4):
        sample = samplers.training_sample(settings, seed)
        shown = sample.visibility.lead.any(axis=0) | sample.visibility.interdot.any(axis=0)
        lead, interdot = labels.transition_masks(sample.measured)
        assert not np.any(shown & ~(lead.any(axis=0) | interdot.any(axis=0)))
        ground = sample.lead.any(axis=0) | sample.interdot.any(axis=0)
        moved.append(np.mean(~ground[shown]))
    # The fixture shows the lag: many visible pixels are off the ground
    # state's lines.
    assert np.mean(moved) > 0.2


def test_the_training_set_holds_the_segments_and_the_visibility_labels():
    settings = samplers.TrainingSettings(scan=samplers.ScanSampler(resolution=24, max_segments=8))
    data = datasets.training_set(settings, range(3))
    for name in ("visible_lead_transition", "visible_interdot_transition",
                 "transition_contrast", "visible_share", "segment_start", "segment_stop",
                 "segment_start_pixel", "segment_stop_pixel", "segment_kind", "segment_dot",
                 "segment_other_dot", "segment_contrast", "segment_visible", "segment_count",
                 "visible_segment_count"):
        assert data[name].attrs["units"] and data[name].attrs["long_name"]
    assert data["segment_start"].sizes["segment"] == 8
    for i, seed in enumerate(range(3)):
        sample = samplers.training_sample(settings, seed)
        # Visible where the measured charge steps (the ground state's steps
        # but where latching held the charge).
        lead, interdot = labels.transition_masks(sample.measured)
        assert not np.any(data["visible_lead_transition"].values[i] & ~lead)
        assert not np.any(data["visible_interdot_transition"].values[i] & ~interdot)
        kept = min(8, len(sample.segments))
        np.testing.assert_array_equal(data["segment_start"].values[i, :kept],
                                      sample.segments.start_mv[:kept])
        assert data["segment_count"].values[i] == len(sample.segments)
        lines = lead.any(axis=0) | interdot.any(axis=0)
        shown = sample.visibility.lead.any(axis=0) | sample.visibility.interdot.any(axis=0)
        assert data["visible_share"].values[i] == pytest.approx(shown.sum() / lines.sum())


def test_a_higher_threshold_shows_fewer_transitions():
    seen = [samplers.training_sample(samplers.TrainingSettings(
        scan=samplers.ScanSampler(resolution=32),
        visibility=VisibilitySettings(threshold=threshold)), 3).visibility
        for threshold in (0.0, 4.0, 1e9)]
    assert seen[0].visible_share == 1.0 and seen[2].visible_share == 0.0
    assert 0.0 < seen[1].visible_share < 1.0


@pytest.mark.parametrize(("arguments", "message"), [
    ({"window": 0}, "VisibilitySettings: window = 0"),
    ({"threshold": -1.0}, "VisibilitySettings: threshold = -1"),
])
def test_visibility_settings_refuse_values_out_of_range(arguments, message):
    with pytest.raises(ValueError, match=message):
        VisibilitySettings(**arguments)
