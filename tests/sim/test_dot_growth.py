"""Dots whose capacitances grow with their electrons, against the physics:
every configuration's energy taken with its own capacitance matrix,
computed here from the capacitances by hand (scaled network, Maxwell
matrix, its inverse), never through the layer's own matrices."""

from __future__ import annotations

import itertools

import numpy as np
import pytest

import velmora_sim as vs
from velmora_sim.model.dot_growth import ConfigurationEnergies, DotGrowth
from velmora_sim.training import labels

E_AF_MV = 160.21766  # e in aF·mV


def _device(growth: DotGrowth | None, n_dots: int = 2) -> vs.Device:
    gates = [f"P{i + 1}" for i in range(n_dots)]
    gate_caps = np.full((n_dots, n_dots), 2.0) + np.diag(np.full(n_dots, 14.0))
    mutual = np.zeros((n_dots, n_dots))
    for a in range(n_dots - 1):
        mutual[a, a + 1] = mutual[a + 1, a] = 9.0
    return vs.Device(dots=tuple(f"D{i + 1}" for i in range(n_dots)), gates=tuple(gates),
                     gate_caps_af=gate_caps, mutual_caps_af=mutual,
                     other_caps_af=np.full(n_dots, 40.0), growth=growth)


def _factor(n: float, rate: float, saturation: int, law: str) -> float:
    h = (lambda x: np.sqrt(x)) if law == "sqrt" else (lambda x: x)
    return float((1 + rate * h(min(n, saturation))) / (1 + rate * h(saturation)))


def _charging(device: vs.Device, growth: DotGrowth, n: tuple[int, ...]) -> np.ndarray:
    """e² C(n)⁻¹ in meV: leads and ground times f_d, mutual times the mean
    of the two dots' factors, gates unchanged."""
    f = np.array([_factor(k, float(np.ravel(growth.rate)[0]), growth.saturation, growth.law)
                  for k in n])
    mutual = np.asarray(device.mutual_caps_af) * 0.5 * (f[:, None] + f[None, :])
    total = np.asarray(device.gate_caps_af).sum(axis=1) + mutual.sum(axis=1) \
        + np.asarray(device.other_caps_af) * f
    return E_AF_MV * np.linalg.inv(np.diag(total) - mutual)


def _energy(device: vs.Device, growth: DotGrowth, n: tuple[int, ...], q: np.ndarray
            ) -> np.ndarray:
    """nᵀK(n)n - 2 nᵀK(n) q at every point (q: points × dots, all >= 0): the
    free energy with the gates held by their sources."""
    k = _charging(device, growth, n)
    vector = np.array(n, dtype=float)
    return vector @ k @ vector - 2.0 * q @ (k @ vector)


def _scan(device: vs.Device, stop: float, count: int) -> vs.Scan:
    # A third dot's plunger sits where it holds an electron or two.
    origin = {"P3": 25.0} if device.n_gates > 2 else None
    return vs.Scan(device, vs.gate_axis(device, "P1", 0.0, stop, count),
                   vs.gate_axis(device, "P2", 0.0, stop, count), around=origin)


def _induced(scan: vs.Scan, device: vs.Device) -> np.ndarray:
    x, y = np.meshgrid(scan.axes[0].values, scan.axes[1].values)
    v = np.zeros((x.size, device.n_gates))
    v[:, 0], v[:, 1] = x.ravel(), y.ravel()
    if device.n_gates > 2:
        v[:, 2] = 25.0
    return v @ (np.asarray(device.gate_caps_af) / E_AF_MV).T


@pytest.mark.parametrize("n_dots, growth, count", [
    (2, DotGrowth(0.4, saturation=3), 61),
    (2, DotGrowth(1.5, saturation=2, law="linear"), 61),
    (3, DotGrowth(0.6, saturation=2), 17),
])
def test_the_ground_state_is_the_least_of_every_configuration_s_own_energy(n_dots, growth,
                                                                           count):
    device = _device(growth, n_dots)
    scan = _scan(device, 60.0, count)
    q = _induced(scan, device)
    configurations = list(itertools.product(range(9), repeat=n_dots))
    energies = np.stack([_energy(device, growth, n, q) for n in configurations])
    expected = np.array(configurations, dtype=float)[np.argmin(energies, axis=0)]
    found = vs.solve(scan).occupations.reshape(-1, n_dots)
    wrong = np.flatnonzero((found != expected).any(axis=1))
    # A point exactly on a boundary may take either side: only points
    # whose least two energies differ measurably count.
    ordered = np.sort(energies, axis=0)
    clear = ordered[1] - ordered[0] > 1e-9
    assert not np.any(clear[wrong]), (len(wrong), found[wrong][:3], expected[wrong][:3])
    assert len(np.unique(found, axis=0)) > 4 ** n_dots / 2  # the few-electron cells are there


def test_no_growth_solves_bit_for_bit_as_constant_capacitances():
    constant = vs.Device.from_energies(["D1", "D2"], ["P1", "P2"], [[3.0, 0.5], [0.5, 3.0]],
                                       [[0.1, 0.02], [0.02, 0.1]], sensors=[],)
    still = vs.Device.from_energies(["D1", "D2"], ["P1", "P2"], [[3.0, 0.5], [0.5, 3.0]],
                                    [[0.1, 0.02], [0.02, 0.1]], growth=DotGrowth(0.0))
    offsets = np.random.default_rng(3).normal(0, 0.05, (81 * 81, 2))
    for options in ({}, {"offset_charges": offsets}, {"tolerance": 0.3}):
        a = vs.solve(_scan(constant, 120.0, 81), warn=False, **options).occupations
        b = vs.solve(_scan(still, 120.0, 81), warn=False, **options).occupations
        assert a.tobytes() == b.tobytes()


def test_a_sensor_in_the_ground_state_keeps_the_array_s_lines():
    """With a sensor taking part, the array's few-electron lines are nearly
    those of the same array with the sensor left out (the sensor's one
    change of count moves them by its small mutual energy)."""
    def device(sensor: bool) -> vs.Device:
        names = ["D1", "D2"] + (["S"] if sensor else [])
        energies = np.array([[3.0, 0.5, 0.05], [0.5, 3.0, 0.05], [0.05, 0.05, 1.0]])
        arms = np.array([[0.1, 0.02, 0.01], [0.02, 0.1, 0.01], [0.01, 0.01, 0.1]])
        k = len(names)
        return vs.Device.from_energies(names[:2], ["P1", "P2", "PS"], energies[:k, :k],
                                       arms[:k], sensors=names[2:],
                                       growth=DotGrowth(0.5, saturation=3))
    with_sensor = device(True)
    scan = vs.Scan(with_sensor, vs.gate_axis(with_sensor, "P1", 0.0, 60.0, 41),
                   vs.gate_axis(with_sensor, "P2", 0.0, 60.0, 41), around={"PS": 5.05})
    diagram = vs.solve(scan)
    assert np.ptp(diagram.sensor_occupations) <= 1
    left_out = vs.solve(scan, include_sensors=False).occupations
    # 97 % agree, as with constant capacitances: the sensor's one step moves
    # the lines by its mutual energy alone.
    assert (diagram.occupations == left_out).all(axis=-1).mean() > 0.96
    assert len(np.unique(left_out.reshape(-1, 2), axis=0)) >= 9


def _boundary(device, growth, n, m):
    """(a, b, c) of the line a v1 + b v2 = c where configurations n and m of
    the double dot have equal energies (both sides' q >= 0)."""
    kn, km = _charging(device, growth, n), _charging(device, growth, m)
    n, m = np.array(n, float), np.array(m, float)
    c_g = np.asarray(device.gate_caps_af) / E_AF_MV
    row = -2.0 * (kn @ n - km @ m) @ c_g
    return row[0], row[1], -(n @ kn @ n - m @ km @ m)


def test_lines_and_triple_points_follow_each_configuration_pair_s_closed_form():
    growth = DotGrowth(0.5, saturation=3)
    device = _device(growth)
    scan = _scan(device, 50.0, 201)
    occupations = vs.solve(scan).occupations
    x, y = np.meshgrid(scan.axes[0].values, scan.axes[1].values)
    step = float(scan.axes[0].values[1] - scan.axes[0].values[0])
    slopes = []
    for n, m in (((0, 0), (1, 0)), ((1, 0), (2, 0)), ((2, 0), (3, 0))):
        a, b, c = _boundary(device, growth, n, m)
        slopes.append(-a / b)
        # Every pixel more than a pixel from the line on n's side holds n
        # (within D2's first cell), on m's side m.
        distance = (a * x + b * y - c) / np.hypot(a, b)
        near_d2_empty = (occupations[..., 1] == 0) & (y < 10.0)
        for side, configuration in ((distance < -1.5 * step, n), (distance > 1.5 * step, m)):
            region = side & near_d2_empty & (np.abs(distance) < 4.0)
            assert region.sum() > 20
            held = occupations[region][:, 0]
            assert np.all(held == configuration[0])
    # The model bends D1's lines: each later transition is less steep than
    # the constant-capacitance line of the saturated dot would be.
    assert len({round(s, 3) for s in slopes}) == 3
    assert abs(slopes[0] - slopes[2]) > 0.05 * abs(slopes[2])
    # The triple point of (0, 0), (1, 0), (0, 1), solved from two boundaries,
    # is where the labels put it.
    lines = [_boundary(device, growth, (0, 0), (1, 0)), _boundary(device, growth, (0, 0), (0, 1))]
    expected = np.linalg.solve([line[:2] for line in lines], [line[2] for line in lines])
    points, kinds = labels.triple_points(occupations, scan.coupling(device.c_gd),
                                         device.c_dd_inv, np.array([[0, 50.0], [0, 50.0]]),
                                         (0, 1), energies=ConfigurationEnergies.of_scan(scan))
    nearest = points[np.argmin(np.hypot(*(points - expected).T))]
    np.testing.assert_allclose(nearest, expected, atol=1e-9)
    assert kinds[np.argmin(np.hypot(*(points - expected).T))] == 1


@pytest.mark.parametrize("build, message", [
    (lambda: DotGrowth(-0.1), "DotGrowth: rate = -0.1; it must be a finite number at least 0 "
     "(the capacitances' growth per unit of h(n)), or one per dot"),
    (lambda: DotGrowth("fast"), "DotGrowth: rate = 'fast'; it must be a finite number at least "
     "0 (the capacitances' growth per unit of h(n)), or one per dot"),
    (lambda: DotGrowth(0.3, saturation=0), "DotGrowth: saturation = 0 electrons; it must be a "
     "whole number from 1 to 20, the electrons from which a dot stops growing"),
    (lambda: DotGrowth(0.3, law="cubic"), "DotGrowth: law = 'cubic'; it must be 'sqrt' (radius "
     "growing with the electrons' area) or 'linear'"),
    (lambda: _device(DotGrowth([0.1, 0.2, 0.3])), "growth: DotGrowth has 3 rates; it needs one "
     "for every dot or one per dot of the array (2)"),
    (lambda: _device(0.3), "growth is a float; it must be a DotGrowth "
     "(velmora_sim.model.dot_growth) or None"),
    (lambda: vs.solve(_scan(_device(DotGrowth(0.3)), 10.0, 3), n_charge=2),
     "solve: n_charge = 2 electrons with dots that grow (Device(growth=...)); the "
     "self-consistent ground state is taken for open dots only: leave n_charge out or the "
     "growth off"),
])
def test_growth_messages(build, message):
    with pytest.raises(ValueError) as caught:
        build()
    assert str(caught.value) == message


@pytest.mark.parametrize("law, rate", [("sqrt", 0.5), ("linear", 0.6)])
def test_thermal_expectations_follow_every_configuration_s_own_energy(law, rate):
    """Along D1's first three lines, warm enough to broaden them over several
    points: the expectations against the Gibbs mean over every
    configuration, each with its own energy (half of velmora's form is the
    physical energy)."""
    import dataclasses
    growth = DotGrowth(rate, saturation=3, law=law)
    device = dataclasses.replace(_device(growth), temperature_k=1.5)
    scan = vs.Scan(device, vs.gate_axis(device, "P1", 0.0, 30.0, 161))
    diagram = vs.solve(scan)
    v = np.zeros((161, 2))
    v[:, 0] = scan.axes[0].values
    q = v @ (np.asarray(device.gate_caps_af) / E_AF_MV).T
    configurations = list(itertools.product(range(9), range(4)))
    energies = np.stack([0.5 * _energy(device, growth, n, q) for n in configurations])
    weights = np.exp(-(energies - energies.min(axis=0)) / (8.617333e-2 * 1.5))
    expected = (np.array(configurations, float).T @ weights / weights.sum(axis=0)).T
    # Each dot's cheaper step is scored by its own energy; what is left is
    # the moves of an electron on each dot at once, with the ground state's
    # group's matrices (here up to 0.0045 e where D2 holds 0.02 e).
    np.testing.assert_allclose(diagram.mean_occupations, expected, atol=6e-3)
    np.testing.assert_allclose(diagram.mean_occupations[:, 0], expected[:, 0], atol=3e-3)
    # Broadened: many points sit between whole electrons.
    assert np.count_nonzero(np.abs(expected[:, 0] - np.rint(expected[:, 0])) > 0.05) > 20


def test_the_samplers_draw_a_growth_per_dot_and_label_with_it():
    import dataclasses
    from velmora_sim.training import TrainingSettings, training_sample
    from velmora_sim.training.samplers import ArraySampler
    rng = np.random.default_rng(5)
    device, _, _ = ArraySampler(growth_rate=(0.1, 0.5)).draw(rng)
    assert device.growth is not None and device.growth.law == "sqrt"
    assert np.all((device.growth.rate >= 0.1) & (device.growth.rate <= 0.5))
    assert len(device.growth.rate) == device.n_dots
    assert ArraySampler().draw(np.random.default_rng(5))[0].growth is None
    settings = TrainingSettings()
    grown = dataclasses.replace(settings, array=dataclasses.replace(settings.array,
                                                                    growth_rate=(0.3, 0.3)))
    sample = training_sample(grown, 2)
    assert sample.device.growth is not None
    # Each labelled triple point sits where three ground-state cells of the
    # noiseless diagram meet; triple points of constant capacitances would not.
    occupations = vs.solve(sample.scan, warn=False).occupations
    xs, ys = sample.scan.axes[0].values, sample.scan.axes[1].values
    step = xs[1] - xs[0], ys[1] - ys[0]
    codes = occupations @ (16.0 ** np.arange(occupations.shape[-1]))
    inside = [(x, y) for x, y in sample.triple_points
              if xs[0] + 3 * step[0] < x < xs[-1] - 3 * step[0]
              and ys[0] + 3 * step[1] < y < ys[-1] - 3 * step[1]]
    assert inside
    for x, y in inside:
        i, j = int(np.rint((y - ys[0]) / step[1])), int(np.rint((x - xs[0]) / step[0]))
        assert len(np.unique(codes[i - 2:i + 3, j - 2:j + 3])) >= 3
    constant, _ = labels.triple_points(sample.ground.occupations, sample.scan.coupling(
        sample.device.c_gd), sample.device.c_dd_inv, np.array([[xs[0], xs[-1]], [ys[0], ys[-1]]]),
        sample.swept)
    moved = [np.min(np.hypot(*((constant - point) / step).T)) for point in inside]
    assert max(moved) > 2.0, moved
