"""Labels of what a measurement shows: the contrast of every transition,
the masks of the visible ones and a summary per sample, so that a training
set never teaches a line the signal does not hold.

The contrast of a transition at a pixel, for one sensor, is the step of
the noiseless signal across it over the noise a step detector would see
there (`measurement.step_noise`: a difference of the means of `window`
pixels on either side, across the line)::

    contrast = gain · |g(μ_m) - g(μ_n)| / σ_D,
    σ_G² = white + (g'(μ_n)² + g'(μ_m)²) / 2 · potential,
    v_k = (δg_k(μ_n)² + δg_k(μ_m)²) / 2 · fluctuator_k,

with g the sensor's conductance (peak height times its peaks), μ_n its
potential with the pixel's configuration n as the sweep saw it and μ_m with
the configuration m across the line (μ_m - μ_n is the sensor's mutual
charging energies times m - n), g' the peak's slope, δg_k = g(μ + c_k) - g(μ) the
step of the k-th telegraph fluctuator, and white, potential, fluctuator_k,
quiet_k and gain the detector's terms along the axis that crosses the line
there (`step_noise.detector_noise`). σ_D is the noise the detector sees
most of the time (`step_noise.detector_spread`): the Gaussian part σ_G
with each fluctuator's jumps (variance v_k) in the share 1 - quiet_k of
the windows in which it switches, √(σ_G² + Σ v_k) when they all switch in
every window, σ_G when they rarely do. A pixel's contrast is the largest
over the sensors and over the axes along which its configuration changes;
it is visible when that is at least the threshold. The pixels are those
where the charge the sweep saw changes: latching holds a dot's charge past
its ground state's step, the signal steps where the charge does, and the
masks of the visible transitions follow the line where it shows (the masks
of all transitions stay the ground state's). A segment's contrast is, per
sensor, the median of the contrasts at nine points along it, each with the
nearest pixel's potential and along the axis that crosses it more steeply.
Without noise, every step is visible (contrast inf) and a step of exactly
zero is not (contrast 0).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .. import _checks as checks
from ..measurement.noise import Noise
from ..measurement.sensor import Sensor, SensorSignal
from ..measurement.step_noise import DetectorNoise, detector_noise, detector_spread
from ..model.diagrams import ChargeDiagram
from .labels import Segments, transition_masks

# Points along a segment where its contrast is taken.
_SEGMENT_POINTS = np.linspace(0.1, 0.9, 9)


@dataclass(frozen=True, kw_only=True)
class VisibilitySettings:
    """How the visibility labels are taken.

    Parameters
    ----------
    window : int, optional
        Pixels on each side of a transition that the step detector
        averages, at least 1 (default 3).
    threshold : float, optional
        The least contrast of a visible transition, finite and at least 0
        (default 4: a detector with a threshold of about 2.5 of its own
        noise finds 93 % of the pixels of a step of contrast 4, and a pure
        noise pixel passes it 1.2 % of the time).

    Raises
    ------
    ValueError
        For a value out of its range.
    """

    window: int = 3
    threshold: float = 4.0

    def __post_init__(self) -> None:
        checks.whole("VisibilitySettings", "window", self.window, minimum=1,
                     meaning="the pixels on each side of a transition")
        checks.positive("VisibilitySettings", "threshold", self.threshold, zero=True,
                        meaning="the least contrast of a visible transition")


@dataclass(frozen=True, kw_only=True)
class Visibility:
    """The visibility labels of one sample.

    Parameters
    ----------
    contrast : (ny, nx) ndarray of float32
        Each transition pixel's contrast (the module's description), 0
        off the transitions, at the transitions the sweep saw.
    lead, interdot : ndarray of bool
        The visible lead (n_dots, ny, nx) and interdot (n_pairs, ny, nx)
        transitions where the signal shows them: a part of the ground
        state's masks, but where latching moved a line.
    segment_contrast : (k, n_sensors) ndarray
        Each segment's contrast for each sensor.
    segment_visible : (k,) ndarray of bool
        Its largest contrast over the sensors is at least the threshold.
    visible_share : float
        The share of the transition pixels the sweep saw that are visible
        (1 without transitions).
    """

    contrast: NDArray[np.float32]
    lead: NDArray[np.bool_]
    interdot: NDArray[np.bool_]
    segment_contrast: NDArray[np.float64]
    segment_visible: NDArray[np.bool_]
    visible_share: float


def _contrast(sensor: Sensor, period: float, terms: DetectorNoise,
              before: NDArray[np.float64], after: NDArray[np.float64],
              couplings: Sequence[float]) -> NDArray[np.float64]:
    """The module's contrast between sensor potentials `before` and `after`."""
    height = sensor.peak_conductance_e2h

    def g(mu: NDArray[np.float64]) -> NDArray[np.float64]:
        return height * sensor.peaks(mu, period)

    step = np.abs(g(after) - g(before)) * terms.gain
    h = 1e-4 * sensor.width_mev
    slopes = [(g(mu + h) - g(mu - h)) / (2 * h) for mu in (before, after)]
    gaussian = terms.white_e2h2 + 0.5 * (slopes[0] ** 2 + slopes[1] ** 2) * terms.potential_mev2
    jumps = np.zeros((step.size, len(couplings)))
    for k, (shift, share) in enumerate(zip(couplings, terms.fluctuators)):
        moved = [g(mu + shift) - g(mu) for mu in (before, after)]
        jumps[:, k] = (0.5 * (moved[0] ** 2 + moved[1] ** 2) * share).ravel()
    spread = detector_spread(np.broadcast_to(gaussian, step.shape).ravel(), jumps,
                             terms.quiet).reshape(step.shape)
    with np.errstate(divide="ignore", invalid="ignore"):
        contrast = np.where(step > 0, step / spread, 0.0)
    return np.asarray(contrast, dtype=np.float64)


def visibility_labels(ground: ChargeDiagram, seen: ChargeDiagram,
                      signals: Sequence[SensorSignal], noises: Sequence[Noise | None],
                      segments: Segments,
                      lead: NDArray[np.bool_], interdot: NDArray[np.bool_], *,
                      settings: VisibilitySettings | None = None) -> Visibility:
    """The visibility labels of a 2-D scan read by its sensors.

    Parameters
    ----------
    ground : ChargeDiagram
        The ground states the labels are of (a 2-D scan).
    seen : ChargeDiagram
        The occupations the sweep saw, which the signals read
        (`measurement.swept`; `ground` itself without latching).
    signals : sequence of SensorSignal
        Each sensor's signal: its potential with the noise that acted on
        it sets each step's operating point (the drift and the slow part of
        the 1/f noise move it over the scan).
    noises : sequence of Noise or None
        Each sensor's noise and readout, in the same order.
    segments : Segments
        The scan's transition segments (`labels.transition_segments`).
    lead, interdot : ndarray of bool
        The scan's transition masks (`labels.transition_masks` of `ground`).
    settings : VisibilitySettings, optional
        The detector's window and the threshold.

    Returns
    -------
    Visibility
        Its masks where the signal shows each transition: at the steps of
        the occupations the sweep saw, which lag the ground state's where
        latching held the charge (`lead` and `interdot` themselves without
        it). The segments are the ground state's, each step taken with the
        configurations on either side of it.
    """
    settings = VisibilitySettings() if settings is None else settings
    scan = ground.scan
    device = scan.device
    n = device.n_dots
    occ = ground.occupations
    # What the sweep saw: latching holds a dot's charge past its ground
    # state's step, and the signal steps where the charge does.
    shown = seen.occupations
    latched = shown is not occ and not np.array_equal(shown, occ)
    ny, nx = occ.shape[:2]
    window = settings.window
    contrast = np.zeros((ny, nx))
    segment_contrast = np.zeros((len(segments), len(signals)))
    start, stop = segments.start_pixel, segments.stop_pixel
    direction = stop - start
    segment_axis = np.where(np.abs(direction[:, 1]) >= np.abs(direction[:, 0]), 0, 1)
    where = (start[:, None, :] + _SEGMENT_POINTS[None, :, None] * direction[:, None, :])
    ix = np.clip(np.rint(where[..., 0]).astype(int), 0, nx - 1)
    iy = np.clip(np.rint(where[..., 1]).astype(int), 0, ny - 1)
    for j, (signal, noise) in enumerate(zip(signals, noises)):
        sensor = signal.sensor
        s = device.sensor_index(sensor.name)
        mutual = device.charging_energies_mev[s, :n]
        period = float(device.charging_energies_mev[s, s])
        # The potential as measured, with each pixel's whole configuration
        # in place of its thermal expectation.
        base = signal.potential_mev - (seen.mean_occupations - shown) @ mutual
        couplings = [] if noise is None else [f.coupling_mev for f in noise.telegraph]
        terms = [detector_noise(noise, window=window, row_length=nx, n_points=nx * ny,
                                axis=axis) for axis in (0, 1)]
        # Each segment's nine points along the axis that crosses it more
        # steeply, with its lower configuration and its step.
        ends = base[iy, ix] + (segments.lower[:, None, :] - shown[iy, ix]) @ mutual
        rises = np.broadcast_to(((segments.upper - segments.lower) @ mutual)[:, None],
                                ends.shape)
        for axis in (0, 1):
            here = (slice(None), slice(0, nx - 1)) if axis == 0 else (slice(0, ny - 1),)
            there = (slice(None), slice(1, nx)) if axis == 0 else (slice(1, ny),)
            change = shown[there] - shown[here]
            moved = np.any(change != 0, axis=-1)
            mu = base[here][moved]
            crossed = segment_axis == axis
            # The pixels' steps and the segments' points in one call.
            steps = _contrast(sensor, period, terms[axis],
                              np.concatenate([mu, ends[crossed].ravel()]),
                              np.concatenate([mu + change[moved] @ mutual,
                                              (ends + rises)[crossed].ravel()]), couplings)
            target = contrast[here]
            target[moved] = np.maximum(target[moved], steps[:len(mu)])
            segment_contrast[crossed, j] = np.median(
                steps[len(mu):].reshape(-1, len(_SEGMENT_POINTS)), axis=1)
    visible = contrast >= settings.threshold
    if latched:
        lead, interdot = transition_masks(shown)
    on_lines = lead.any(axis=0) | interdot.any(axis=0)
    total = int(np.count_nonzero(on_lines))
    share = 1.0 if total == 0 else int(np.count_nonzero(on_lines & visible)) / total
    best = segment_contrast.max(axis=1) if len(signals) else np.zeros(len(segments))
    return Visibility(contrast=contrast.astype(np.float32), lead=lead & visible,
                      interdot=interdot & visible, segment_contrast=segment_contrast,
                      segment_visible=best >= settings.threshold, visible_share=share)
