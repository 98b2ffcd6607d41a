"""Artefacts of real measurements against their physics: the lag of a
latching line from the tunnel rate, dot jumps as exact shifts of the
offset charge, virtual gates with a given error."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pytest

import velmora
import velmora_sim as vs
from sim_support import quadruple_dot_with_sensor
from velmora_sim.measurement import artefacts
from velmora_sim.measurement.noise import SourceParameter
from velmora_sim.training import datasets, samplers

ROWS, COLUMNS, STEP_AT = 4000, 200, 10  # no lag runs off the row


def _lags(rate_per_pixel: float, seed: int = 0) -> np.ndarray:
    # One dot; every row crosses its 0 -> 1 lead transition at column STEP_AT.
    occupations = np.zeros((ROWS, COLUMNS, 1))
    occupations[:, STEP_AT:] = 1.0
    dwell = 1e-3
    measured = artefacts.latched_occupations(occupations, [rate_per_pixel / dwell], dwell,
                                             np.random.default_rng(seed))
    assert np.all(np.diff(measured[..., 0], axis=1) >= 0)  # the electron, once in, stays
    return (measured[:, :, 0] == 0).sum(axis=1) - STEP_AT


@pytest.mark.parametrize("rate_per_pixel", [0.1, 0.7, 3.0])
def test_a_slow_lead_lags_the_line_geometrically_at_its_rate(rate_per_pixel):
    # Each pixel after the transition the electron has arrived with
    # probability p = 1 - exp(-Γ dwell): P(lag = k) = (1 - p)^k p, mean (1 - p) / p.
    lags = _lags(rate_per_pixel)
    p = 1.0 - np.exp(-rate_per_pixel)
    mean = (1.0 - p) / p
    sigma = np.sqrt(1.0 - p) / p / np.sqrt(ROWS)
    assert abs(lags.mean() - mean) < 5 * sigma
    for k in range(3):
        assert np.mean(lags == k) == pytest.approx((1 - p) ** k * p, abs=0.03)


def test_a_fast_lead_follows_and_an_interdot_transition_is_not_delayed():
    assert np.all(_lags(50.0) == 0)
    occupations = np.zeros((3, 8, 2))
    occupations[:, :4, 0] = 1.0
    occupations[:, 4:, 1] = 1.0  # (1, 0) -> (0, 1) at column 4
    measured = artefacts.latched_occupations(occupations, [1e-3, 1e-3], 1e-3,
                                             np.random.default_rng(1))
    np.testing.assert_array_equal(measured, occupations)


def test_a_dot_jump_is_an_exact_shift_of_the_dot_s_offset_charge():
    device = quadruple_dot_with_sensor()
    centre = vs.operating_point(device, [3, 3, 3, 3])
    scan = vs.Scan(device, vs.virtual_axis(device, "D2", -25, 25, 30),
                   vs.virtual_axis(device, "D3", -25, 25, 30), around=centre)
    jump = artefacts.DotJump("D3", start=400, offset_e=0.3, stop=700)
    diagram = vs.solve(scan, charge_noise=[jump], include_sensors=False)
    # The same as gate voltages that induce 0.3 more electrons on D3 alone.
    plungers = [device.gate_index(f"P{k}") for k in range(1, 5)]
    shift = np.zeros(device.n_gates)
    shift[plungers] = np.linalg.solve(device.c_gd[:, plungers], [0, 0, 0.3, 0])
    v = scan.voltages.copy()
    v[400:700] += shift
    expected = velmora.ground_state(np.ascontiguousarray(v), device.c_gd, device.c_dd_inv, 0.5)
    np.testing.assert_array_equal(diagram.occupations.reshape(-1, 4), expected)
    plain = vs.solve(scan, include_sensors=False).occupations.reshape(-1, 4)
    assert not np.array_equal(plain[400:700], expected[400:700])
    np.testing.assert_array_equal(plain[:400], expected[:400])


def test_a_virtual_gate_error_moves_the_other_dots_by_the_error():
    device = quadruple_dot_with_sensor()
    error = np.zeros((5, 5))
    error[2, 1] = 0.05  # virtual P2 reaches D3
    error[4, 1] = -0.02  # and the sensor: its background
    matrix = artefacts.imperfect_virtual_gates(device, error)
    own = np.array([device.lever_arms[k, device.gate_index(g)]
                    for k, g in enumerate(device.plunger_gates())])
    np.testing.assert_allclose(device.lever_arms @ matrix, np.diag(own) @ (np.eye(5) + error),
                               atol=1e-12)


@pytest.mark.parametrize("call, message", [
    (lambda: artefacts.latched_occupations(np.zeros((2, 2, 2)), [1.0], 1e-3,
                                           np.random.default_rng()),
     "latched_occupations: tunnel_rates_hz = [1.0]; it must give one positive rate per dot "
     "(2), in 1/s"),
    (lambda: artefacts.latched_occupations(np.zeros((2, 2, 1)), [1.0], 0.0,
                                           np.random.default_rng()),
     "latched_occupations: dwell_s = 0 s; the time per pixel must be finite and positive"),
    (lambda: artefacts.jump_offsets(quadruple_dot_with_sensor(), 4,
                                    [artefacts.DotJump("S", 1, 0.1)]),
     "DotJump: dot = 'S'; it is a sensor, and a jump shifts the offset charge of one of the "
     "array's dots"),
    (lambda: artefacts.DotJump("D1", 1, float("nan")),
     "DotJump: offset_e = nan e; the jump of the dot's offset charge must be finite"),
    (lambda: artefacts.Latching(tunnel_rates_hz={"D1": -1.0}),
     "Latching: tunnel_rates_hz['D1'] = -1 Hz; a dot's tunnel rate to its lead must be finite "
     "and positive"),
    (lambda: artefacts.Latching(tunnel_rates_hz={"S": 10.0}).rates_hz(
        quadruple_dot_with_sensor()),
     "Latching: tunnel_rates_hz names 'S', a sensor; latching holds back the charges of the "
     "array's dots"),
    (lambda: artefacts.imperfect_virtual_gates(quadruple_dot_with_sensor(), np.zeros((4, 4))),
     "imperfect_virtual_gates: error has shape (4, 4); it must be a finite 5 × 5 matrix over "
     "the dots and sensors"),
])
def test_wrong_artefacts_are_refused_with_their_message(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message


@dataclass(frozen=True)
class FrozenOffset:
    """A charge frozen in beside one dot for a whole scan: its offset charge
    is shifted by offset_e at every point."""

    dot: str
    offset_e: float

    def offset_charges(self, scan, seed):
        return artefacts.jump_offsets(scan.device, scan.n_points,
                                      [artefacts.DotJump(self.dot, 0, self.offset_e)])


@pytest.fixture
def frozen_offset():
    kind = artefacts.register_artefact(artefacts.ArtefactKind(
        name="frozen_offset", kind=FrozenOffset, stage="offsets", key=1,
        draw=lambda rng, scan: FrozenOffset(
            scan.device.dots[int(rng.integers(scan.device.n_dots))],
            float(rng.uniform(0.05, 0.3))),
        parameters=(SourceParameter("frozen_offset", "offset_e", "e",
                                    "a dot's offset charge frozen in for the scan"),)))
    yield kind
    artefacts.unregister_artefact("frozen_offset")


# Variables that follow from the ground states; every other one is drawn
# before the registered artefacts and must not move.
GROUND_VARIABLES = {"signal", "occupation", "latched", "lead_transition", "interdot_transition",
                    "triple_point", "triple_kind", "triple_count", "below_zero_points",
                    # What the signal shows of the transitions, and the segments
                    # between the configurations the scan went through.
                    "visible_lead_transition", "visible_interdot_transition",
                    "transition_contrast", "visible_share", "segment_start", "segment_stop",
                    "segment_start_pixel", "segment_stop_pixel", "segment_kind", "segment_dot",
                    "segment_other_dot", "segment_contrast", "segment_visible",
                    "segment_count", "visible_segment_count"}


def test_a_registered_artefact_enters_training_sets_and_their_ground_states(frozen_offset):
    settings = samplers.TrainingSettings(scan=samplers.ScanSampler(resolution=12))
    with_kind = [samplers.training_sample(settings, seed) for seed in (3, 8)]
    data = datasets.samples_dataset(with_kind, settings)
    assert data["frozen_offset"].dims == ("sample",)
    assert data["frozen_offset"].attrs["units"] == "e"
    assert np.all((data["frozen_offset"] >= 0.05) & (data["frozen_offset"] <= 0.3))
    artefacts.unregister_artefact("frozen_offset")
    try:
        without = [samplers.training_sample(settings, seed) for seed in (3, 8)]
    finally:
        artefacts.register_artefact(frozen_offset)
    for sample, plain in zip(with_kind, without):
        (frozen,) = sample.artefacts
        # The ground state is solved with the frozen offset on top of the
        # jumps and the dots' charge noise, drawn as before.
        np.testing.assert_allclose(
            sample.ground.offset_charges - frozen.offset_charges(sample.scan, 0),
            plain.ground.offset_charges, rtol=0, atol=1e-12)
    # Samples drawn without the kind hold none of it: NaN in its variable.
    plain_data = datasets.samples_dataset(without, settings)
    assert np.isnan(plain_data["frozen_offset"]).all()
    moved = {name for name in plain_data.data_vars
             if not np.array_equal(plain_data[name], data[name], equal_nan=True)}
    assert moved - {"frozen_offset"} <= GROUND_VARIABLES and "occupation" in moved
    # Without artefacts, none of any kind.
    quiet = samplers.TrainingSettings(scan=samplers.ScanSampler(resolution=12), artefacts=None)
    assert samplers.training_sample(quiet, 3).artefacts == ()


def test_an_artefact_kind_that_clashes_is_refused(frozen_offset):
    for change, message in ((dict(name="frozen_offset"),
                             "register_artefact: name = 'frozen_offset'; it is taken (or empty): "
                             "the kinds are frozen_offset"),
                            (dict(key=1), "register_artefact: key = 1; frozen_offset draws from "
                                          "it, and each kind draws from a key of its own"),
                            (dict(stage="signal"), "register_artefact: stage = 'signal'; it must "
                                                   "be one of offsets, swept")):
        fields = dict(name="other", kind=FrozenOffset, stage="offsets", key=2,
                      draw=frozen_offset.draw)
        fields.update(change)
        with pytest.raises(ValueError) as refused:
            artefacts.register_artefact(artefacts.ArtefactKind(**fields))
        assert str(refused.value) == message
