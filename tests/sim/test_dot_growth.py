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
    """The size factor by hand: m(n) = n - n²/2s from one electron (an
    empty dot as large as its first electron's) to s, then s/2."""
    def size(k: float) -> float:
        k = min(max(k, 1.0), saturation)
        m = k - k * k / (2.0 * saturation)
        return float(np.sqrt(m)) if law == "sqrt" else m
    return (1 + rate * size(n)) / (1 + rate * size(saturation))


def _factors(growth: DotGrowth, n: tuple[int, ...]) -> np.ndarray:
    rates = np.broadcast_to(np.ravel(growth.rate), (len(n),))
    return np.array([_factor(k, r, growth.saturation, growth.law) for k, r in zip(n, rates)])


def _maxwell(device: vs.Device, f: np.ndarray) -> np.ndarray:
    """The Maxwell matrix in aF with every capacitance of dot d times f_d,
    mutual ones times the product of the two dots' factors."""
    mutual = np.asarray(device.mutual_caps_af) * f[:, None] * f[None, :]
    total = (np.asarray(device.gate_caps_af).sum(axis=1) + np.asarray(device.other_caps_af)) * f \
        + mutual.sum(axis=1)
    return np.diag(total) - mutual


def _charging(device: vs.Device, growth: DotGrowth, n: tuple[int, ...]) -> np.ndarray:
    """e² C(n)⁻¹ in meV."""
    return E_AF_MV * np.linalg.inv(_maxwell(device, _factors(growth, n)))


def _line_positions(growth: DotGrowth, rate: float, count: int) -> list[float]:
    """A lone dot's first `count` lines in its full size's induced charge:
    the first where the one-electron dot's own half cell is paid,
    1 / (2 f(1)), then each cell e / C_g(k), 1 / f(k) of a full dot's."""
    s, law = growth.saturation, growth.law
    lines = [0.5 / _factor(1, rate, s, law)]
    for k in range(1, count):
        lines.append(lines[-1] + 1.0 / _factor(k, rate, s, law))
    return lines[:count]


def _confinement(device: vs.Device, growth: DotGrowth, n: tuple[int, ...]) -> float:
    """Σ_d E_d b_d(n_d) in meV: what puts each lone dot's lines where
    `_line_positions` says, with the capacitances' energy n²/f(n) E_d."""
    full = E_AF_MV * np.diag(np.linalg.inv(_maxwell(device, np.ones(len(n)))))
    rates = np.broadcast_to(np.ravel(growth.rate), (len(n),))
    total = 0.0
    for count, rate, charging in zip(n, rates, full):
        u = _line_positions(growth, rate, count)
        f = _factor(count, rate, growth.saturation, growth.law)
        total += charging * (2.0 * sum(u) - count ** 2 / f)
    return total


def _energy(device: vs.Device, growth: DotGrowth, n: tuple[int, ...], q: np.ndarray
            ) -> np.ndarray:
    """nᵀK(n)n - 2 nᵀK(n) q(n) + confinement at every point (q: the full
    dots' induced charges, points × dots; each dot's own is f_d times it): the free energy with the gates held by their sources,
    twice over, as velmora counts it."""
    k = _charging(device, growth, n)
    vector = np.array(n, dtype=float)
    # velmora raises a negative induced charge to zero; f_d > 0 keeps its sign.
    own = np.maximum(q, 0.0) * _factors(growth, n)
    return vector @ k @ vector - 2.0 * own @ (k @ vector) + _confinement(device, growth, n)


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
    fn, fm = _factors(growth, n), _factors(growth, m)
    bn, bm = _confinement(device, growth, n), _confinement(device, growth, m)
    n, m = np.array(n, float), np.array(m, float)
    c_g = np.asarray(device.gate_caps_af) / E_AF_MV
    row = -2.0 * ((kn @ n) * fn - (km @ m) * fm) @ c_g
    return row[0], row[1], -(n @ kn @ n - m @ km @ m + bn - bm)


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
    # Each pair of configurations has its own line: D1's tilt as the mutual
    # capacitance grows with D1 (a few per cent here).
    assert len({round(s, 3) for s in slopes}) == 3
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


def _transitions(values: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """Where along a sweep a dot's count steps up (mV, midway between the
    two points), one entry per electron added."""
    steps = np.flatnonzero(np.diff(counts) > 0)
    assert np.all(np.diff(counts)[steps] == 1)
    return 0.5 * (values[steps] + values[steps + 1])


@pytest.mark.parametrize("growth", [DotGrowth(0.5, saturation=4), DotGrowth(2.0, saturation=4),
                                    DotGrowth(0.3, saturation=3, law="linear"),
                                    DotGrowth(0.2, saturation=6)])
def test_a_lone_dot_s_cells_are_e_over_its_gate_capacitance_and_shrink_as_it_fills(growth):
    """A lone dot's first line sits at C_g V / e = 1 / (2 f(1)) (the first
    electron pays half the one-electron dot's charging energy), each cell
    after it e / C_g(n) wide, narrowing smoothly to the full dot's e / C_g
    at the saturation and no kink there (the widths' steps shrink too);
    the many-electron lines keep their spacing, shifted by the few-electron
    cells' excess."""
    device = vs.Device(dots=("D1",), gates=("P1",), gate_caps_af=[[16.0]],
                       mutual_caps_af=[[0.0]], other_caps_af=[40.0], growth=growth)
    scan = vs.Scan(device, vs.gate_axis(device, "P1", 0.0, 120.0, 24001))
    lines = _transitions(scan.axes[0].values, vs.solve(scan).occupations[:, 0])
    s, cell = growth.saturation, E_AF_MV / 16.0
    rate = float(np.ravel(growth.rate)[0])
    factor = [_factor(j, rate, s, growth.law) for j in range(len(lines) + 1)]
    expected = cell * np.array(_line_positions(growth, rate, len(lines)))
    assert len(lines) >= s + 3
    np.testing.assert_allclose(lines, expected, atol=0.006)
    widths = np.diff(lines) / cell
    np.testing.assert_allclose(widths, [1.0 / factor[k] for k in range(1, len(lines))],
                               atol=1e-3)
    assert np.all(np.diff(widths[: s]) < 0) and np.allclose(widths[s - 1:], 1.0, atol=1e-3)
    assert np.all(np.diff(np.abs(np.diff(widths[: s]))) < 0)
    # The operating point of k electrons is its plateau's middle, of k - 1/2
    # its line.
    for k in range(1, len(lines)):
        middle = vs.operating_point(device, [float(k)])["P1"]
        assert abs(middle - 0.5 * (expected[k - 1] + expected[k])) < 1e-5
        assert abs(vs.operating_point(device, [k - 0.5])["P1"] - expected[k - 1]) < 1e-5


@pytest.mark.parametrize("law", ["sqrt", "linear"])
def test_a_double_dot_s_cells_shrink_with_each_dot_s_electrons(law):
    """Both dots of a coupled double dot, each swept with the other empty:
    the cells narrow with every electron up to the saturation and keep the
    full dot's width beyond, within a point."""
    growth = DotGrowth(0.8 if law == "sqrt" else 0.25, saturation=4, law=law)
    device = _device(growth)
    constant = _device(None)
    for dot, gate, other in ((0, "P1", "P2"), (1, "P2", "P1")):
        def widths(model: vs.Device) -> np.ndarray:
            scan = vs.Scan(model, vs.gate_axis(model, gate, 0.0, 80.0, 4001),
                           around={other: -25.0})
            occupations = vs.solve(scan, warn=False).occupations
            assert not occupations[:, 1 - dot].any()
            return np.diff(_transitions(scan.axes[0].values, occupations[:, dot]))
        grown, full = widths(device), widths(constant)
        step = 80.0 / 4000
        assert len(grown) >= 6
        assert np.all(np.diff(grown[:4]) < -2 * step), grown
        np.testing.assert_allclose(grown[4:], full[4: len(grown)], atol=2 * step)
        assert grown[0] > 1.1 * full[0]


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
    # group's matrices: D1 within 0.003 e (sqrt) and 0.007 e (linear), D2
    # within 0.005 e and 0.013 e where it holds up to 0.04 e.
    np.testing.assert_allclose(diagram.mean_occupations[:, 0], expected[:, 0],
                               atol=0.003 if law == "sqrt" else 0.008)
    np.testing.assert_allclose(diagram.mean_occupations[:, 1], expected[:, 1],
                               atol=0.006 if law == "sqrt" else 0.014)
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


def test_training_sets_keep_each_sample_s_growth():
    """The set holds what rebuilds each sample's growth, and its record the
    range it was drawn from; a set without growth says none."""
    import dataclasses
    from velmora_sim.training import TrainingSettings, datasets, training_sample
    settings = TrainingSettings()
    grown = dataclasses.replace(settings, array=dataclasses.replace(settings.array,
                                                                    growth_rate=(0.5, 3.0)))
    for drawn, seeds in ((grown, [4, 7]), (settings, [4])):
        data = datasets.training_set(drawn, seeds)
        for i, seed in enumerate(seeds):
            growth = training_sample(drawn, seed).device.growth
            rates = data["growth_rate"].values[i]
            if growth is None:
                assert not rates.any() and int(data["growth_saturation"][i]) == 0
                assert int(data["growth_law"][i]) == 0
                continue
            rebuilt = DotGrowth(rates.tolist(), saturation=int(data["growth_saturation"][i]),
                                law=("sqrt", "linear")[int(data["growth_law"][i]) - 1])
            np.testing.assert_array_equal(rebuilt.rate, growth.rate)
            assert (rebuilt.saturation, rebuilt.law) == (growth.saturation, growth.law)
            assert np.all((rates >= 0.5) & (rates <= 3.0)) and len(set(rates)) == len(rates)
        assert ("growth_rate=(0.5, 3.0)" in data.attrs["settings"]) == (drawn is grown)
