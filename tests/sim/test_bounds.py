"""Sizes and inputs at every entry of the layer: each size has a ceiling,
refused before anything of that size is allocated or looped over, and each
input that would be misread or fail deep inside is refused where it enters,
with the parameter, its value and what it must be."""

from __future__ import annotations

import dataclasses
import pickle
import tracemalloc
import warnings

import numpy as np
import pytest

import velmora_sim as vs
from velmora_sim.measurement import DotJump, jump_offsets
from velmora_sim.training import batches, datasets, labels, samplers
from sim_support import quadruple_dot_with_sensor

QUAD = quadruple_dot_with_sensor()
SMALL = samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=2, layouts=("chain",)),
                                  scan=samplers.ScanSampler(resolution=8), noise=None,
                                  artefacts=None)
TELEGRAPH = vs.TelegraphNoise(coupling_mev=0.01, mean_time_low_s=0.1, mean_time_high_s=0.1)
DEVICES = ("a device holds at most 128 dots and sensors together; velmora's search grows "
           "with every dot near a transition")
SEEDS = ("; give an integer from 0 to 2**63 - 1 or a numpy.random.SeedSequence (one seed, one "
         "result; numpy.random.SeedSequence() draws fresh entropy, and its .entropy gives the "
         "same result again)")


def _p1(num=3):
    return vs.gate_axis(QUAD, "P1", 0.0, 1.0, num)


CASES = [
    # Sizes, each with its ceiling.
    (lambda: samplers.ArraySampler(n_dots=1000), ValueError,
     f"ArraySampler: n_dots = 1000; it must be at most 127 ({DEVICES})"),
    (lambda: samplers.ArraySampler(n_dots=126, n_sensors=3, layouts=("chain",)), ValueError,
     f"ArraySampler: n_sensors = 3; with 126 dots the number of sensors must be at most 2 "
     f"({DEVICES})"),
    (lambda: samplers.ArraySampler(n_dots=2, n_sensors=7), ValueError,
     "ArraySampler: n_sensors = 7; it must be at most 6, the sites one step out from the edge "
     "of the 1 x 2 lattice of 2 dots"),
    (lambda: vs.Device.from_capacitances([f"D{i}" for i in range(129)], ["P"], [[1.0]], {},
                                         [1.0]), vs.DeviceError,
     "Device: len(dots) + len(sensors) = 129 + 0; a device holds at most 128 dots and sensors "
     "together (velmora's search of a point grows with every dot near a transition: a 10 x 10 "
     "grid is already at the edge of what it proves)"),
    (lambda: samplers.NoiseSampler(telegraph=10**7), ValueError,
     "NoiseSampler: telegraph = 10000000; the number of fluctuators of a sensor must be at "
     "most 8 (the signal mixes the joint states of those switching during a point, a cost "
     "that triples with each)"),
    (lambda: vs.Noise(telegraph=(TELEGRAPH,) * 9), ValueError,
     "Noise: len(telegraph) = 9; the number of fluctuators of a sensor must be at most 8 "
     "(the signal mixes the joint states of those switching during a point, a cost that "
     "triples with each)"),
    (lambda: samplers.ArtefactSampler(jumps=10**8), ValueError,
     "ArtefactSampler: jumps = 100000000; the number of dot jumps of a scan must be at most "
     "100 (each breaks every line of its dot)"),
    (lambda: jump_offsets(QUAD, 10, [DotJump("D1", 1, 0.1)] * 101), ValueError,
     "jump_offsets: len(jumps) = 101; the number of jumps of one scan must be at most 100 "
     "(each breaks every line of its dot)"),
    (lambda: vs.solve(vs.Scan(QUAD, _p1()), charge_noise=[DotJump("D1", 1, 0.1)] * 10**6),
     ValueError,
     "solve: len(charge_noise) = 1000000; the number of sources of charge noise must be at "
     "most 100 (each is an array of offsets over the whole scan)"),
    (lambda: vs.solve(vs.Scan(QUAD, _p1()), charge_noise=DotJump("D1", 3, 0.1)), ValueError,
     "DotJump on D1: start = 3; it must be below the sweep's 3 points, or the jump begins "
     "after the scan ends"),
    (lambda: vs.Scan(QUAD, _p1()).project(np.eye(5), start=2, stop=1), ValueError,
     "Scan.project: stop = 1; the point after the last (after start = 2) must be a whole "
     "number, at least 3"),
    (lambda: vs.Scan(QUAD, _p1()).project(np.eye(5), start=-1), ValueError,
     "Scan.project: start = -1; the first point must be a whole number, at least 0"),
    (lambda: vs.Scan(QUAD, _p1()).project(np.eye(5), stop=4), ValueError,
     "Scan.project: stop = 4; it must be at most the scan's 3 points"),
    (lambda: _p1(3e8), ValueError,
     "gate_axis P1: num = 3e+08; the number of points must be at most 1,000,000 (a sweep "
     "of an instrument has far fewer; a larger scan is solved in row blocks, "
     "velmora_sim.training.batches)"),
    (lambda: vs.Axis("x", "mV", np.broadcast_to(0.0, (10**8,)), np.ones(5)), ValueError,
     "axis x: len(values) = 100000000; the number of points must be at most 1,000,000 (a "
     "sweep of an instrument has far fewer; a larger scan is solved in row blocks, "
     "velmora_sim.training.batches)"),
    (lambda: samplers.ScanSampler(resolution=10**7), ValueError,
     "ScanSampler: resolution = 10000000; it must be at most 1,000,000 (the points of a "
     "scan's axis)"),
    # Seeds: their range, and one sample each.
    (lambda: datasets.training_set(SMALL, [2**63]), ValueError,
     "training set: seed = 9223372036854775808" + SEEDS),
    (lambda: vs.sensor_signal(vs.solve(vs.Scan(QUAD, _p1())), vs.Sensor("S"), seed=2**64),
     ValueError, "sensor_signal: seed = 18446744073709551616" + SEEDS),
    (lambda: datasets.training_set(SMALL, [3, 1, 3]), ValueError,
     "training set: seeds[2] = 3; it is seeds[0] again, and each seed must be distinct: one "
     "seed is one sample, and it labels that sample"),
    # Temperatures, capped as the sensor's.
    (lambda: vs.Device.from_capacitances(["D1"], ["P1"], [[8.0]], {}, [30.0],
                                         temperature_k=1e6), vs.DeviceError,
     "Device: temperature_k = 1e+06 K; the array's charge states merge above about 10 K "
     "(there k_B T = 0.86 meV, as large as a few-meV charging energy): electrons in a "
     "dilution refrigerator are at 0.01-0.3 K (100 mK is temperature_k=0.1)"),
    # Dot jumps: no negative index, no empty or reversed span, none past the scan.
    (lambda: DotJump("D1", -1, 0.1), ValueError,
     "DotJump: start = -1; the point at which the jump begins must be a whole number, at "
     "least 0"),
    (lambda: DotJump("D1", 5, 0.1, stop=3), ValueError,
     "DotJump: stop = 3; it must come after start = 5 (the trap changes back at stop, not "
     "included), or be None for a jump to the end of the scan"),
    (lambda: DotJump("D1", 5, 0.1, stop=5), ValueError,
     "DotJump: stop = 5; it must come after start = 5 (the trap changes back at stop, not "
     "included), or be None for a jump to the end of the scan"),
    (lambda: jump_offsets(QUAD, 10, [DotJump("D2", 10, 0.1)]), ValueError,
     "DotJump on D2: start = 10; it must be below the sweep's 10 points, or the jump begins "
     "after the scan ends"),
    # Types and shapes that would fail later or deep inside.
    (lambda: samplers.TrainingSettings(array=3), TypeError,
     "TrainingSettings: array = 3; it must be an ArraySampler, e.g. array=ArraySampler()"),
    (lambda: samplers.TrainingSettings(noise=samplers.ArtefactSampler()), TypeError,
     "TrainingSettings: noise is an ArtefactSampler; it must be a NoiseSampler or None, e.g. "
     "noise=NoiseSampler()"),
    (lambda: samplers.TrainingSettings(tolerance=-1), ValueError,
     "TrainingSettings: tolerance = -1; velmora's tolerance around one half must be finite and "
     "at least 0"),
    (lambda: labels.triple_points(np.zeros((2, 2, 2)), np.zeros((2, 3)), np.eye(2),
                                  np.zeros((2, 2)), (1, 1)), ValueError,
     "triple_points: pair = (1, 1); it must be two distinct dots of the array, indices 0 to 1"),
    (lambda: labels.triple_points(np.zeros((2, 2, 2)), np.zeros((2, 2)), np.eye(2),
                                  np.zeros((2, 2)), (0, 1)), ValueError,
     "triple_points: coupling has shape (2, 2); with 2 dots it must be (2, 3)"),
    (lambda: vs.measurement.latched_occupations(np.zeros((4, 2)), [1.0, 1.0], 1e-3,
                                                np.random.default_rng(0)), ValueError,
     "latched_occupations: occupations has shape (4, 2); it must be (ny, nx, n_dots), the "
     "occupations of a 2-D scan (ChargeDiagram.occupations)"),
    (lambda: vs.Noise().signal(-5, 0), ValueError,
     "Noise.signal: n_points = -5; the number of points of the sweep must be a whole number, "
     "at least 1"),
    (lambda: vs.Noise(pink=vs.PinkNoise(amplitude_mev=0.001)).slow_potential(10**15, 0),
     MemoryError, "Noise.slow_potential: the noise of 1000000000000000 points needs about "
                  "5.82e+04 TiB, more than this machine's "),
    (lambda: labels.transition_masks(np.zeros(5)), ValueError,
     "transition_masks: occupations has shape (5,); it must be (ny, nx, n_dots), the "
     "occupations of a 2-D scan (ChargeDiagram.occupations)"),
    (lambda: batches.solve_blocks([[0.0]], np.ones((1, 1)), np.ones((1, 1)), 0.5, 1), TypeError,
     "solve_blocks: v_g is a list; it must be a NumPy or Dask array of gate voltages, "
     "(n_points, n_gates) mV (e.g. lazy_voltages)"),
    (lambda: vs.Device.from_energies(["D1", "D2"], ["P1", "P2"],
                                     np.array([[3.0, 0.5], [0.5, 3.0 + 0.2j]]),
                                     [[0.1, 0.02], [0.02, 0.1]]), vs.DeviceError,
     "charging_energies_mev holds (3+0.2j) meV at (D2, D2); every entry must be a real number"),
    (lambda: vs.Device.from_capacitances(["D1"], ["P1"], [[8.0 + 1j]], {}, [30.0]),
     vs.DeviceError, "gate_caps_af holds (8+1j) aF at (D1, P1); every entry must be a real number"),
    (lambda: vs.Scan(QUAD, _p1(), _p1()), ValueError,
     "Scan: axes P1 and P1 run along one direction of gate space; the two axes of a scan need "
     "two independent directions (the second would only repeat the first)"),
    (lambda: vs.Axis("vP1", "mV", [0.0, 1.0], np.zeros(5)), ValueError,
     "axis vP1: direction = 0 mV on every gate; an axis of 2 points must move some gate, or "
     "every point is the same"),
]


@pytest.mark.parametrize("call, error, message", CASES)
def test_a_bad_input_is_refused_at_once_by_name(call, error, message):
    # Refused before any allocation of the size asked for: a few MB at most
    # (a 3e8-point axis was 4.9 GB when its MemoryError came).
    tracemalloc.start()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a ComplexWarning is no refusal
            with pytest.raises(error) as refused:
                call()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    if error is MemoryError:  # its message ends with this machine's memory
        assert str(refused.value).startswith(message)
        assert str(refused.value).endswith(": use fewer points")
    else:
        assert str(refused.value) == message
    assert peak < 16 * 2**20


def test_a_sample_too_large_for_the_machine_is_refused_before_it_is_drawn(monkeypatch):
    monkeypatch.setattr(vs._checks, "physical_memory_bytes", lambda: 8 * 2**30)
    settings = dataclasses.replace(SMALL, scan=samplers.ScanSampler(resolution=100_000))
    with pytest.raises(MemoryError) as refused:
        samplers.training_sample(settings, 0)
    # 10^10 pixels of 2 dots and 1 sensor: 8 x (12 + 4 + 4) + 2 + 1 bytes each.
    assert str(refused.value) == (
        "training_sample: a sample of 100000 x 100000 pixels needs about 1.48 TiB, more than "
        "this machine's 8 GiB: lower ScanSampler(resolution=...)")


@dataclasses.dataclass(frozen=True, kw_only=True)
class _SometimesSingular(samplers.ArraySampler):
    """Draws of which a share come out with P2 acting on every dot and
    sensor exactly as P1 does: their lever arms are singular."""

    singular: float = 0.5

    def _draw(self, rng):
        device, positions, lattice = super()._draw(rng)
        if rng.random() < self.singular:
            caps = device.gate_caps_af.copy()
            caps[:, 1] = caps[:, 0]
            device = vs.Device.from_capacitances(
                device.dots, device.gates, caps, device.mutual_caps_af, device.other_caps_af,
                sensors=device.sensors, plungers=device.plungers, name=device.name)
        return device, positions, lattice


def _first_draw_singular(sampler, seed):
    rng = np.random.default_rng(np.random.SeedSequence(seed).spawn(6)[0])
    try:
        sampler._draw(rng)[0].virtual_gate_matrix
    except vs.DeviceError:
        return True
    return False


def test_a_device_drawn_singular_is_drawn_again_the_same_way_for_its_seed():
    sampler = _SometimesSingular(n_dots=2, layouts=("chain",))
    settings = dataclasses.replace(SMALL, array=sampler)
    seeds = range(8, 16)
    singular = [seed for seed in seeds if _first_draw_singular(sampler, seed)]
    assert 0 < len(singular) < len(seeds)
    # The set completes, one sample per seed, the singular ones redrawn.
    data = datasets.training_set(settings, seeds)
    assert data.sizes["sample"] == len(seeds)
    assert np.isfinite(data["signal"].values).all()
    for seed in singular:
        first, again = (samplers.training_sample(settings, seed) for _ in range(2))
        np.testing.assert_array_equal(first.device.gate_caps_af, again.device.gate_caps_af)
        np.testing.assert_array_equal(first.signals[0].values, again.signals[0].values)
        np.testing.assert_array_equal(data["signal"].sel(sample=seeds.index(seed)).values[0],
                                      first.signals[0].values.astype(np.float32))
        # The redrawn device has virtual gates: each moves its own dot only.
        device = first.device
        plungers = [device.gate_index(g) for g in device.plunger_gates()]
        moved = device.lever_arms @ device.virtual_gate_matrix
        np.testing.assert_allclose(moved, np.diag(np.diag(device.lever_arms[:, plungers])),
                                   atol=1e-12)


def test_a_sampler_whose_every_draw_is_singular_gives_up_by_name():
    sampler = _SometimesSingular(n_dots=2, layouts=("chain",), singular=1.0)
    with pytest.raises(ValueError) as refused:
        sampler.draw(np.random.default_rng(0))
    assert str(refused.value) == (
        "ArraySampler: 10 devices drawn in a row had singular lever arms of their plungers (no "
        "virtual gates to scan along); the ranges must let each plunger move its own dot more "
        "than the others (cross_talk = (0.15, 0.35), plunger_af = (5.0, 9.0))")


def test_the_lever_arms_of_48_dots_are_not_taken_for_singular():
    # Seeds 0 and 3 (a 6 x 8 grid, a 2 x 24 ladder) have lever arms of
    # condition number 14 and 17, which the determinant's scale called
    # singular; their virtual gates move each dot alone.
    sampler = samplers.ArraySampler(n_dots=48)
    for seed in (0, 3):
        device, _, _ = sampler.draw(np.random.default_rng(np.random.SeedSequence(seed)
                                                            .spawn(6)[0]))
        plungers = [device.gate_index(g) for g in device.plunger_gates()]
        square = device.lever_arms[:, plungers]
        assert np.linalg.cond(square) < 100
        np.testing.assert_allclose(device.lever_arms @ device.virtual_gate_matrix,
                                   np.diag(np.diag(square)), atol=1e-12)


def test_every_problem_of_a_device_is_named_at_once():
    # A made-up 4-dot device with three problems: a charging energy of 0,
    # a negative lever arm and a plunger that is no gate.
    energies = np.full((4, 4), 0.3) + np.diag([2.7, 2.7, -0.3, 2.7])
    arms = 0.02 + np.diag([0.06, 0.06, 0.06, 0.06])
    arms[0, 1] = -0.01
    with pytest.raises(vs.DeviceError) as refused:
        vs.Device.from_energies(["D1", "D2", "D3", "D4"], ["P1", "P2", "P3", "P4"], energies,
                                arms, plungers=["P1", "P2", "P3", "P9"], name="made up")
    assert refused.value.problems == (
        "charging_energies_mev: the charging energy of D3 must be positive (0 meV)",
        "lever_arms: the lever arm of gate P2 on D1 is negative (-0.01)",
        "plungers: 'P9' (for D4) is not a gate of the device (P1, P2, P3, P4)")
    assert str(refused.value) == "3 problems with the device, each to fix:\n- " + "\n- ".join(
        refused.value.problems)
    # A DeviceError travels from a worker with every problem.
    assert pickle.loads(pickle.dumps(refused.value)).problems == refused.value.problems


def test_a_set_too_large_to_hold_is_refused_before_its_first_sample(monkeypatch):
    monkeypatch.setattr(vs._checks, "physical_memory_bytes", lambda: 8 * 2**30)
    settings = dataclasses.replace(SMALL, scan=samplers.ScanSampler(resolution=256))
    # 10^6 samples of 256 x 256 pixels, 2 dots and 1 sensor: 48 bytes a pixel.
    with pytest.raises(MemoryError) as refused:
        datasets.training_set(settings, range(10**6))
    assert str(refused.value) == (
        "training_set: a set of 1000000 samples held in memory at once needs about 2.86 TiB, "
        "more than this machine's 8 GiB: write it block by block (write_training_set) or "
        "draw it lazily (lazy_training_set)")
