"""Tunnel coupling, temperature and the sensor's own charge, against the
physics: closed forms of a two-level system and of a dot beside its lead,
exact diagonalisation over every configuration, and an exact brute-force
ground state of the array with its sensor."""

from __future__ import annotations

import itertools
import pickle

import numpy as np
import pytest

import velmora_sim as vs
from velmora_sim.model import induced_occupation
from sim_support import (double_dot, double_dot_with_sensor, exact_thermal_occupations,
                         quadruple_dot_with_sensor)

K_B = 8.617333262e-2  # meV/K
E = 160.2176634  # aF mV


def _physical_energy(occupations, induced, energies):
    delta = occupations - induced
    return 0.5 * np.einsum("...i,ij,...j->...", delta, energies, delta)


# --- the sensor's own charge -------------------------------------------------

def _brute_force_with_sensor(induced, energies, n_charge=None):
    """Lowest and second-lowest energies and the lowest configuration of
    the array (0..5 electrons per dot, n_charge in total if given) with the
    sensor's count free over every value within 3 of its induced charge."""
    centre = int(np.rint(induced[:, 2].mean()))
    spread = int(np.ceil(np.ptp(induced[:, 2]))) + 3
    configurations = np.array([c for c in itertools.product(
        range(6), range(6), range(centre - spread, centre + spread + 1))
        if n_charge is None or c[0] + c[1] == n_charge], float)
    energy = _physical_energy(configurations[None], induced[:, None], energies)
    order = np.argsort(energy, axis=1)[:, :2]
    first, second = np.take_along_axis(energy, order, axis=1).T
    return configurations[order[:, 0]], first, second


@pytest.mark.parametrize("n_charge", [None, 3])
def test_sensor_electrons_act_on_the_array_as_a_brute_force_says(n_charge):
    device = double_dot_with_sensor()
    around = vs.operating_point(device, [1.5, 1.5], around={"SG": 30.0})
    # P2 across D2's lines, SG across several of the sensor's electrons.
    scan = vs.Scan(device, vs.gate_axis(device, "P2", -12, 12, 70),
                   vs.gate_axis(device, "SG", -30, 30, 70), around=around)
    diagram = vs.solve(scan, n_charge=n_charge, warn=False)
    induced = scan.project(device.gate_caps_af / E)
    expected, first, second = _brute_force_with_sensor(induced, device.charging_energies_mev, n_charge)
    got = np.concatenate([diagram.occupations, diagram.sensor_occupations], axis=-1)
    got = got.reshape(-1, 3)
    tie = second - first < 1e-9 * np.abs(first).max()
    assert tie.sum() < 10 and np.ptp(expected[:, 2]) >= 1  # the sensor changes its count
    np.testing.assert_array_equal(got[~tie], expected[~tie])
    # Leaving the sensor out gets the array wrong where its electrons matter.
    left_out = vs.solve(scan, n_charge=n_charge, warn=False, include_sensors=False)
    wrong = np.any(left_out.occupations.reshape(-1, 2) != expected[:, :2], axis=1)
    assert wrong.sum() > 100


def test_a_sensor_left_out_has_no_occupation():
    device = double_dot_with_sensor()
    scan = vs.Scan(device, vs.gate_axis(device, "P1", 0, 10, 3))
    assert vs.solve(scan, include_sensors=False).sensor_occupations is None
    with pytest.raises(ValueError, match="sensor S took no part in the ground state"):
        vs.solve(scan, include_sensors=False).occupation("S")


# --- tunnel coupling and temperature -----------------------------------------

def _detuning_scan(device, n_charge_centre=(0.5, 0.5), num=401, half_width_mev=2.0):
    """A scan across the (1,0)-(0,1) interdot line of a double dot, along the
    detuning direction (vP1 up, vP2 down), through its middle."""
    around = vs.operating_point(device, list(n_charge_centre))
    arms = np.diag(device.lever_arms[:2, :2])
    span = half_width_mev / arms.sum()
    detuning = vs.Axis("detuning", "mV", np.linspace(-span, span, num),
                       device.virtual_gate_matrix[:, 0] - device.virtual_gate_matrix[:, 1])
    return vs.Scan(device, detuning, around=around)


@pytest.mark.parametrize("tunnel_mev, kelvin", [(0.02, 0.0), (0.05, 0.0), (0.02, 0.1),
                                                (0.05, 0.5), (0.01, 1.0), (0.0, 0.3)])
def test_interdot_polarisation_is_that_of_a_two_level_system(tunnel_mev, kelvin):
    device = double_dot(mutual_af=11.0)
    device = vs.Device(device.dots, device.gates, device.gate_caps_af, device.mutual_caps_af,
                       device.other_caps_af, tunnel_couplings_mev=[[0, tunnel_mev], [tunnel_mev, 0]],
                       temperature_k=kelvin)
    scan = _detuning_scan(device)
    diagram = vs.solve(scan, n_charge=1)
    induced = scan.project(device.c_gd)
    # eps: the energy of the electron on D2 over that on D1, from the
    # physical electrostatic energy 1/2 e^2 dT C^-1 d.
    eps = (_physical_energy(np.array([0.0, 1.0]), induced, device.c_dd_inv)
           - _physical_energy(np.array([1.0, 0.0]), induced, device.c_dd_inv))
    omega = np.sqrt(eps ** 2 + 4 * tunnel_mev ** 2)
    thermal = 1.0 if kelvin == 0 else np.tanh(omega / (2 * K_B * kelvin))
    ratio = np.divide(eps, omega, out=np.zeros_like(eps), where=omega > 0)
    expected = 0.5 * (1 - ratio * thermal)
    assert eps.min() < -10 * max(tunnel_mev, K_B * kelvin) and eps.max() > 0
    np.testing.assert_allclose(diagram.mean_occupation("D2"), expected, atol=2e-3)
    np.testing.assert_allclose(diagram.mean_occupations.sum(axis=-1), 1.0, atol=1e-12)
    # Within a few t and k_B T of the line the two configurations are all
    # there is: the closed form holds to rounding.
    near = np.abs(eps) < 4 * max(tunnel_mev, K_B * kelvin)
    np.testing.assert_allclose(diagram.mean_occupation("D2")[near], expected[near], atol=1e-9)


@pytest.mark.parametrize("kelvin", [0.05, 0.3, 1.0])
def test_a_dot_beside_its_lead_fills_by_the_fermi_function(kelvin):
    # One dot, charging energy 2.5 meV, lever arm 0.08: the electrochemical
    # potential of its first electron is E_C / 2 - alpha V. No factor of the
    # model's quadratic form enters.
    device = vs.Device.from_energies(["D"], ["P"], [[2.5]], [[0.08]], temperature_k=kelvin)
    volts = np.linspace(0.0, 31.25, 2001)
    scan = vs.Scan(device, vs.Axis("P", "mV", volts, [1.0]))
    diagram = vs.solve(scan)
    mu = 0.5 * 2.5 - 0.08 * volts
    fermi = 1.0 / (1.0 + np.exp(mu / (K_B * kelvin)))
    np.testing.assert_allclose(diagram.mean_occupation("D"), fermi, atol=1e-6)
    # Exactly, with the second electron's level E_C higher: the grand
    # canonical sum over 0..3 electrons, F(N) the sum of the first N levels.
    levels = mu[:, None] + 2.5 * np.arange(3)[None, :]
    free = np.concatenate([np.zeros((len(mu), 1)), np.cumsum(levels, axis=1)], axis=1)
    weights = np.exp(-(free - free.min(axis=1, keepdims=True)) / (K_B * kelvin))
    expected = weights @ np.arange(4) / weights.sum(axis=1)
    np.testing.assert_allclose(diagram.mean_occupation("D"), expected, atol=1e-12)
    # Centre unchanged: half an electron where mu crosses the lead's level.
    assert diagram.occupation("D")[np.argmin(np.abs(mu))] in (0.0, 1.0)


def _honeycomb(device, side=30):
    around = vs.operating_point(device, [1.5, 1.5], around={"SG": 30.0})
    return vs.Scan(device, vs.virtual_axis(device, "D1", -20, 20, side),
                   vs.virtual_axis(device, "D2", -20, 20, side), around=around)


# The documented bound: a configuration left out mixes in below (1/25)^2.
MIXING_BOUND = 1 / 625


@pytest.mark.parametrize("tunnel_mev, kelvin", [(0.05, 0.0), (0.05, 0.005), (0.03, 0.3),
                                                (0.0, 0.8)])
def test_expectations_are_those_of_exact_diagonalisation(tunnel_mev, kelvin):
    # Double dot with its sensor over a honeycomb, every configuration of
    # 0..4 electrons per dot and every sensor count within one of those the
    # scan reaches; k_B T from 0 through t / 100 to 5 t.
    device = double_dot_with_sensor(tunnel_mev, kelvin)
    scan = _honeycomb(device)
    diagram = vs.solve(scan, warn=False)
    induced = scan.project(device.gate_caps_af / E)
    s_range = np.arange(np.floor(induced[:, 2].min()) - 1, np.ceil(induced[:, 2].max()) + 2)
    couplings = np.zeros((3, 3))
    couplings[:2, :2] = device.tunnel_couplings_mev
    expected, gap = exact_thermal_occupations(induced, device.charging_energies_mev, couplings,
                                              K_B * kelvin, [np.arange(5), np.arange(5), s_range])
    got = np.concatenate([diagram.mean_occupations, diagram.mean_sensor_occupations], axis=-1)
    # At zero temperature a point where two numbers of electrons lie within
    # 10^-3 t of each other is decided by the levels' fourth-order shifts
    # from the configurations left out; everywhere else the bound holds.
    decided = gap > 1e-3 * tunnel_mev if kelvin == 0 else np.ones(len(gap), bool)
    assert decided.mean() > 0.99
    error = np.abs(got.reshape(-1, 3) - expected).max(axis=1)
    assert error[decided].max() < MIXING_BOUND
    assert np.abs(diagram.mean_occupations - diagram.occupations).max() > 0.2


def test_rounded_triple_points_shrink_to_the_corners_as_t_goes_to_zero():
    rounded = []
    for tunnel_mev in (0.2, 0.05, 0.01, 1e-9):
        diagram = vs.solve(_honeycomb(double_dot_with_sensor(tunnel_mev), side=80), warn=False)
        off = np.abs(diagram.mean_occupations - diagram.occupations).max(axis=-1) > 0.05
        rounded.append(int(off.sum()))
    assert rounded[0] > rounded[1] > rounded[2] > rounded[3] == 0


def test_zero_coupling_and_temperature_give_the_ground_state_bit_for_bit():
    device = quadruple_dot_with_sensor()
    cold = vs.Device(device.dots, device.gates, device.gate_caps_af, device.mutual_caps_af,
                     device.other_caps_af, sensors=device.sensors,
                     tunnel_couplings_mev=np.zeros((4, 4)), temperature_k=0.0)
    sensor = vs.Sensor("S", temperature_k=0.1, tunnel_rate_hz=3e11)
    around = vs.operating_point(device, [2, 2, 2, 2], around={"SG": 40.0})
    results = []
    for d in (device, cold):
        scan = vs.sensor_scan(d, vs.virtual_axis(d, "D2", -20, 20, 50),
                              vs.virtual_axis(d, "D3", -20, 20, 50), around=around, sensor=sensor)
        diagram = vs.solve(scan)
        results.append((diagram, vs.sensor_signal(diagram, sensor, warn=False).values))
    np.testing.assert_array_equal(results[0][1], results[1][1])
    # A device barely warm: every expectation within rounding of the ground
    # state but on the lines themselves.
    warm = vs.Device(device.dots, device.gates, device.gate_caps_af, device.mutual_caps_af,
                     device.other_caps_af, sensors=device.sensors, temperature_k=1e-4)
    scan = vs.Scan(warm, vs.virtual_axis(warm, "D2", -20, 20, 50),
                   vs.virtual_axis(warm, "D3", -20, 20, 50), around=around)
    diagram = vs.solve(scan)
    off = np.abs(diagram.mean_occupations - diagram.occupations).max(axis=-1) > 1e-12
    assert off.sum() <= 5


@pytest.mark.parametrize("include_sensors", [True, False])
def test_fixed_total_expectations_hold_n_charge(include_sensors):
    device = quadruple_dot_with_sensor()
    device = vs.Device(device.dots, device.gates, device.gate_caps_af, device.mutual_caps_af,
                       device.other_caps_af, sensors=device.sensors,
                       tunnel_couplings_mev=_chain_couplings(4, 0.04), temperature_k=0.4)
    around = vs.operating_point(device, [2, 2, 2, 2], around={"SG": 40.0},
                                include_sensors=include_sensors)
    scan = vs.Scan(device, vs.virtual_axis(device, "D2", -20, 20, 40),
                   vs.virtual_axis(device, "D3", -20, 20, 40), around=around)
    diagram = vs.solve(scan, n_charge=8, include_sensors=include_sensors, warn=False)
    # velmora keeps a few configurations short of the total (short_points);
    # everywhere else the expectations hold exactly n_charge.
    full = diagram.electrons == 8
    assert diagram.short_points == (~full).sum() < 0.02 * full.size
    np.testing.assert_allclose(diagram.mean_occupations.sum(axis=-1)[full], 8.0, atol=1e-9)
    moved = np.abs(diagram.mean_occupations - diagram.occupations).max(axis=-1)
    assert (moved > 0.1).sum() > 50  # the expectations did spread


def _chain_couplings(n, t):
    matrix = np.zeros((n, n))
    for i in range(n - 1):
        matrix[i, i + 1] = matrix[i + 1, i] = t
    return matrix


# --- the new inputs ------------------------------------------------------------

@pytest.mark.parametrize("keywords, message", [
    ({"temperature_k": -0.1}, "temperature_k must be finite and non-negative, not -0.1 K"),
    ({"temperature_k": float("nan")}, "temperature_k must be finite and non-negative, not nan K"),
    ({"temperature_k": "cold"}, "temperature_k must be a number of kelvin, not 'cold'"),
    ({"tunnel_couplings_mev": {("D1", "D2"): -0.01}},
     "tunnel_couplings_mev: the tunnel coupling of D1 and D2 is negative (-0.01 meV)"),
    ({"tunnel_couplings_mev": {("D1", "S"): 0.01}},
     "tunnel_couplings_mev: 'S' is not a dot of the array (D1, D2); sensors have no tunnel "
     "couplings"),
    ({"tunnel_couplings_mev": {("D1", "D1"): 0.01}}, "tunnel_couplings_mev: 'D1' is paired with itself"),
    ({"tunnel_couplings_mev": [[0.0, 0.01], [0.02, 0.0]]},
     "tunnel_couplings_mev is not symmetric: D1–D2 is 0.01 meV, D2–D1 is 0.02 meV"),
    ({"tunnel_couplings_mev": [[0.0, np.inf], [np.inf, 0.0]]},
     "tunnel_couplings_mev holds inf meV at (D1, D2); every entry must be finite"),
    ({"tunnel_couplings_mev": [[0.01, 0.0], [0.0, 0.0]]},
     "tunnel_couplings_mev: the diagonal must be zero, but D1 has 0.01 meV"),
    ({"tunnel_couplings_mev": np.zeros((3, 3))},
     "tunnel_couplings_mev has shape (3, 3); it needs one row and one column per dot of the array "
     "(2 × 2)"),
])
def test_wrong_couplings_and_temperatures_are_refused(keywords, message):
    with pytest.raises(vs.DeviceError) as error:
        vs.Device.from_capacitances(["D1", "D2"], ["P1", "P2", "SG"], np.eye(3) * 8.0,
                                    {("D1", "D2"): 11.0}, [30.0, 32.0, 60.0], sensors=["S"],
                                    **keywords)
    assert str(error.value) == message


# --- every configuration within the cutoff --------------------------------------

def _chain_energies(n, charging=2.0, nearest=0.35, next_nearest=0.08):
    """e^2 C^-1 of a chain of dots in meV."""
    energies = np.eye(n) * charging
    for i in range(n - 1):
        energies[i, i + 1] = energies[i + 1, i] = nearest
    for i in range(n - 2):
        energies[i, i + 2] = energies[i + 2, i] = next_nearest
    return energies


def _all_configurations(n, most):
    return np.array(list(itertools.product(range(most + 1), repeat=n)), float)


def _crowded_points(n, points, seed):
    """Continuous occupations with every dot within 0.15 of a half-integer
    (1.5 or 2.5): many dots near a transition at once."""
    random = np.random.default_rng(seed)
    return random.choice([1.5, 2.5], size=(points, n)) + random.uniform(-0.15, 0.15,
                                                                         (points, n))


@pytest.mark.parametrize("n, kelvin, closed", [(6, 0.5, False), (8, 1.0, False),
                                               (6, 0.5, True)])
def test_crowded_points_give_the_exact_gibbs_mean(n, kelvin, closed):
    # Every configuration of 0..4 electrons per dot (0..3 for eight dots;
    # closed: those holding the ground state's total), weighted exactly,
    # against the compiled expectations around the exact ground state.
    from velmora_sim.model._thermal import thermal_occupations
    energies = _chain_energies(n)
    continuous = _crowded_points(n, 12, seed=n)
    configurations = _all_configurations(n, 4 if n == 6 else 3)
    delta = configurations[None, :, :] - continuous[:, None, :]
    energy = 0.5 * np.einsum("pci,ij,pcj->pc", delta, energies, delta)
    if closed:  # the total of the lowest configuration with 2 electrons a dot
        energy[:, configurations.sum(axis=1) != 2 * n] = np.inf
    ground = configurations[np.argmin(energy, axis=1)]
    weights = np.exp(-(energy - energy.min(axis=1, keepdims=True)) / (K_B * kelvin))
    exact = weights @ configurations / weights.sum(axis=1, keepdims=True)
    got = thermal_occupations(ground, continuous, energies, np.zeros((n, n)), kelvin,
                              np.full(n, closed))
    np.testing.assert_allclose(got, exact, atol=1e-6)
    assert np.abs(exact - ground).max() > 0.4  # the points are crowded indeed
    if closed:
        np.testing.assert_allclose(got.sum(axis=1), 2 * n, atol=1e-9)


def _exact_and_compiled(energies, couplings, kelvin, continuous, most):
    """The exact diagonalisation over every configuration of 0..most
    electrons per dot, and the compiled expectations around the exact
    ground state, at each continuous occupation."""
    from velmora_sim.model._thermal import thermal_occupations
    n = len(energies)
    configurations = _all_configurations(n, most)
    delta = configurations[None, :, :] - continuous[:, None, :]
    energy = 0.5 * np.einsum("pci,ij,pcj->pc", delta, energies, delta)
    ground = configurations[np.argmin(energy, axis=1)]
    exact, _ = exact_thermal_occupations(continuous, energies, couplings, K_B * kelvin,
                                         [np.arange(most + 1)] * n)
    return exact, thermal_occupations(ground, continuous, energies, couplings, kelvin), ground


@pytest.mark.parametrize("kelvin", [0.1, 0.01])
def test_a_crowded_tunnelling_chain_is_within_the_bound_of_exact_diagonalisation(kelvin):
    # Four coupled dots in a chain, k_B T = t / 6 and t / 58, every dot near
    # a transition: the second-order level shifts of the configurations left
    # out, taken from the set's diagonal, were off by several times 1/625 here.
    n, tunnel = 4, 0.05
    continuous = np.clip(_crowded_points(n, 30, seed=3), 0.0, 2.4)  # inside the exact box
    exact, got, ground = _exact_and_compiled(_chain_energies(n), _chain_couplings(n, tunnel),
                                             kelvin, continuous, 4)
    assert np.abs(got - exact).max() < MIXING_BOUND
    assert np.abs(exact - ground).max() > 0.3


@pytest.mark.parametrize("tunnel_mev, kelvin", [(0.05, 0.1), (0.05, 0.01), (0.02, 0.5),
                                                (0.05, 0.0)])
@pytest.mark.parametrize("ring", [False, True])
def test_a_triple_dot_scan_through_every_transition_is_within_the_bound(tunnel_mev, kelvin,
                                                                         ring):
    # The first two dots' occupations across their lead and interdot lines
    # and triple points, the third at its own transition throughout, so
    # that points where all three dots move are crossed too; a chain, and a
    # ring (every pair coupled, so moves also close loops of three).
    n = 3
    energies = _chain_energies(n)
    couplings = _chain_couplings(n, tunnel_mev)
    if ring:
        couplings[0, 2] = couplings[2, 0] = tunnel_mev
    axis = np.linspace(0.3, 2.7, 24)
    continuous = np.stack(np.broadcast_arrays(axis[:, None], axis[None, :], 1.47),
                          axis=-1).reshape(-1, n)
    exact, got, ground = _exact_and_compiled(energies, couplings, kelvin, continuous, 4)
    error = np.abs(got - exact).max(axis=1)
    if kelvin == 0:
        # Ties of two numbers of electrons within 10^-3 t: see the honeycomb.
        configurations = _all_configurations(n, 4)
        delta = configurations[None, :, :] - continuous[:, None, :]
        energy = np.sort(0.5 * np.einsum("pci,ij,pcj->pc", delta, energies, delta), axis=1)
        error = error[energy[:, 1] - energy[:, 0] > 1e-3 * tunnel_mev]
    assert error.max() < MIXING_BOUND
    assert np.abs(exact - ground).max() > 0.3


def test_expectations_follow_velmoras_raised_induced_charge():
    # D1 driven far below zero electrons: velmora raises its induced charge
    # to zero, and the expectations are taken around the same raised
    # occupation, so at 0.1 K they never stray by half an electron from the
    # ground state where the ground state is clear of every line.
    device = double_dot_with_sensor(0.0, 0.1)
    around = vs.operating_point(device, [0.5, 1.5], around={"SG": 30.0})
    scan = vs.Scan(device, vs.virtual_axis(device, "D1", -40, 5, 60),
                   vs.virtual_axis(device, "D2", -15, 15, 60), around=around)
    diagram = vs.solve(scan, warn=False)
    assert diagram.below_zero_points > 500
    apart = np.abs(diagram.mean_occupations - diagram.occupations).max(axis=-1)
    assert apart.max() < 0.5
    # Where velmora raises D1 to zero and D2 is far from its lines (its
    # continuous occupation within 0.2 of a whole number), the dots'
    # expectations are the ground state.
    induced = induced_occupation(scan, None, open_sensors=True)
    clear = (induced[:, 0] < 0) & (np.abs(induced[:, 1] - np.round(induced[:, 1])) < 0.2)
    dots = np.abs(diagram.mean_occupations - diagram.occupations).reshape(-1, 2)
    assert clear.sum() > 300 and dots[clear].max() < 1e-6


def test_too_many_configurations_are_refused_with_the_first_point():
    from velmora_sim.model._thermal import (MAX_CONFIGURATIONS, ConfigurationLimitError,
                                            thermal_occupations)
    # Sixteen weakly coupled dots at one half: 2^16 configurations tie.
    n = 16
    continuous = np.zeros((5, n))
    continuous[3:] = 0.5
    with pytest.raises(ConfigurationLimitError) as refused:
        thermal_occupations(np.zeros((5, n)), continuous, np.eye(n), np.zeros((n, n)), 0.2)
    assert (refused.value.point, refused.value.limit) == (3, MAX_CONFIGURATIONS)
    assert str(refused.value) == (
        "solve: temperature_k = 0.2 K with tunnel couplings up to 0 meV; point 3 of the scan "
        "(in sweep order) has more than 20000 configurations within the thermal cutoff "
        "(0.517 meV above its ground state), the most the thermal expectations take: lower "
        "the temperature or the couplings, or raise the charging energies")
    assert isinstance(refused.value, ValueError)
    assert vs.ConfigurationLimitError is ConfigurationLimitError
    copy = pickle.loads(pickle.dumps(refused.value))
    assert (str(copy), copy.point, copy.limit) == (str(refused.value), 3, MAX_CONFIGURATIONS)
