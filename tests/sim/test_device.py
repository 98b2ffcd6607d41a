"""Device models: the unit conversion against closed forms, the two ways of
describing a device agreeing with each other, and every wrong input refused
with a message that says what is wrong."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

import velmora_sim as vs
from sim_support import double_dot, quadruple_dot_with_sensor

E = 160.2176634  # elementary charge in aF·mV


def test_single_dot_charging_energy_and_lever_arm_are_the_textbook_ones():
    # E_C = e^2 / C_total and alpha = C_g / C_total for one dot.
    device = vs.Device.from_capacitances(["D"], ["P"], [[20.0]], np.zeros((1, 1)), [140.2])
    np.testing.assert_allclose(device.charging_energies_mev, [[E / 160.2]], rtol=1e-14)
    np.testing.assert_allclose(device.lever_arms, [[20.0 / 160.2]], rtol=1e-14)
    np.testing.assert_allclose(device.c_gd, [[20.0 / E]], rtol=1e-15)


def test_double_dot_energies_are_the_closed_form_ones():
    # E_C1 = e^2 C2 / (C1 C2 - Cm^2), E_m = e^2 Cm / (C1 C2 - Cm^2).
    device = double_dot()
    c1, c2, cm = 8.0 + 1.2 + 11.0 + 30.0, 1.1 + 7.5 + 11.0 + 32.0, 11.0
    det = c1 * c2 - cm * cm
    np.testing.assert_allclose(device.cdd, [[c1, -cm], [-cm, c2]], rtol=1e-15)
    np.testing.assert_allclose(device.c_dd_inv, E / det * np.array([[c2, cm], [cm, c1]]),
                               rtol=1e-13)
    assert np.array_equal(device.c_dd_inv, device.c_dd_inv.T)


def test_capacitances_and_measured_energies_describe_the_same_device():
    device = quadruple_dot_with_sensor()
    again = vs.Device.from_capacitances(device.dots, device.gates, device.gate_caps_af,
                                        device.mutual_caps_af, device.other_caps_af,
                                        sensors=device.sensors)
    np.testing.assert_allclose(again.charging_energies_mev, device.charging_energies_mev, rtol=1e-12)
    np.testing.assert_allclose(again.lever_arms, device.lever_arms, rtol=1e-12, atol=1e-15)


def test_a_sensor_holds_its_charge_for_the_array():
    # The array's energies are its block of the whole inverse, and cdd is the
    # matrix whose inverse they are (the sensor's block eliminated).
    device = quadruple_dot_with_sensor()
    full_inverse = np.linalg.inv(device.maxwell_af) * E
    np.testing.assert_allclose(device.c_dd_inv, full_inverse[:4, :4], rtol=1e-12)
    np.testing.assert_allclose(device.cdd @ device.c_dd_inv / E, np.eye(4), atol=1e-12)
    # The gates reach the array also through the floating sensor: the
    # array's potentials move with exactly the array's lever arms.
    assert device.c_gd.shape == (4, 5)
    np.testing.assert_allclose(device.c_dd_inv @ device.c_gd, device.lever_arms[:4],
                               rtol=1e-12, atol=1e-15)
    assert np.all(device.c_gd > device.gate_caps_af[:4] / E)


def test_arrays_are_read_only_and_velmora_ready():
    device = double_dot()
    for array in (device.c_gd, device.c_dd_inv, device.cdd):
        assert array.dtype == np.float64 and array.flags.c_contiguous
    with pytest.raises(ValueError):
        device.gate_caps_af[0, 0] = 1.0


def test_replacing_a_capacitance_validates_again():
    device = double_dot()
    with pytest.raises(vs.DeviceError, match="negative"):
        dataclasses.replace(device, other_caps_af=np.array([30.0, -1.0]))


def _caps(**changes):
    arguments = dict(dots=["D1", "D2"], gates=["P1", "P2"], gate_caps_af=[[8.0, 1.0], [1.0, 7.0]],
                     mutual_caps_af=[[0.0, 10.0], [10.0, 0.0]], other_caps_af=[30.0, 30.0])
    arguments.update(changes)
    return lambda: vs.Device.from_capacitances(**arguments)


def _energies(**changes):
    arguments = dict(dots=["D1", "D2"], gates=["P1", "P2"],
                     charging_energies_mev=[[3.0, 0.5], [0.5, 3.0]],
                     lever_arms=[[0.1, 0.02], [0.02, 0.1]])
    arguments.update(changes)
    return lambda: vs.Device.from_energies(**arguments)


@pytest.mark.parametrize("build, message", [
    (_caps(dots=[]), "a device needs at least one dot"),
    (_caps(gates=[], gate_caps_af=np.zeros((2, 0))), "a device needs at least one gate"),
    (_caps(dots=["D1", ""]), "dot names must be non-empty strings, not ''"),
    (_caps(dots=["D1", "P1"]),
     "the name 'P1' is used twice; dots, sensors and gates need distinct names"),
    (_caps(gate_caps_af=[[8.0, 1.0, 0.0], [1.0, 7.0, 0.0]]),
     "gate_caps_af has shape (2, 3); it needs one row per dot and sensor (2) and one column "
     "per gate (2)"),
    (_caps(mutual_caps_af=[10.0]),
     "mutual_caps_af has shape (1,); it needs one row and one column per dot and sensor (2 × 2)"),
    (_caps(other_caps_af=[30.0]),
     "other_caps_af has shape (1,); it needs one entry per dot and sensor (2)"),
    (_caps(gate_caps_af=[[8.0, np.nan], [1.0, 7.0]]),
     "gate_caps_af holds nan aF at (D1, P2); every entry must be finite"),
    (_caps(gate_caps_af=[[8.0, -1.0], [1.0, 7.0]]),
     "gate_caps_af: the capacitance of gate P2 to D1 is negative (-1 aF)"),
    (_caps(mutual_caps_af=[[2.0, 10.0], [10.0, 0.0]]),
     "mutual_caps_af: the diagonal must be zero, but D1 has 2 aF"),
    (_caps(mutual_caps_af=[[0.0, 10.0], [11.0, 0.0]]),
     "mutual_caps_af is not symmetric: D1–D2 is 10 aF, D2–D1 is 11 aF"),
    (_caps(mutual_caps_af={("D1", "D2"): -3.0}),
     "mutual_caps_af: the mutual capacitance of D1 and D2 is negative (-3 aF)"),
    (_caps(mutual_caps_af={("D1", "D9"): 3.0}),
     "mutual_caps_af: 'D9' is not a dot or sensor of the device (D1, D2)"),
    (_caps(mutual_caps_af={("D1", "D1"): 3.0}), "mutual_caps_af: 'D1' is paired with itself"),
    (_caps(other_caps_af=[30.0, -0.5]),
     "other_caps_af: the capacitance of D2 to its leads and ground is negative (-0.5 aF)"),
    (_caps(gate_caps_af=[[8.0, 1.0], [0.0, 0.0]], other_caps_af=[30.0, 0.0],
           mutual_caps_af=np.zeros((2, 2))),
     "the Maxwell capacitance matrix is singular: D2 has no capacitance to any gate, lead "
     "or ground"),
    (_caps(plungers=["P1"]), "plungers names 1 gates; it needs one per dot and sensor (2)"),
    (_caps(plungers=["P1", "G7"]),
     "plungers: 'G7' (for D2) is not a gate of the device (P1, P2)"),
    (_caps(plungers=["P1", "P1"]),
     "plungers: gate P1 would be the plunger of both D1 and D2; name one plunger per dot "
     "and sensor with plungers="),
    (_energies(charging_energies_mev=[[3.0, 0.5], [0.5, 3.0], [0.0, 0.0]]),
     "charging_energies_mev has shape (3, 2); it needs one row and one column per dot and sensor "
     "(2 × 2)"),
    (_energies(charging_energies_mev=[[3.0, 0.5], [0.5, np.inf]]),
     "charging_energies_mev holds inf meV at (D2, D2); every entry must be finite"),
    (_energies(charging_energies_mev=[[0.0, 0.5], [0.5, 3.0]]),
     "charging_energies_mev: the charging energy of D1 must be positive (0 meV)"),
    (_energies(charging_energies_mev=[[3.0, 0.5], [0.6, 3.0]]),
     "charging_energies_mev is not symmetric: D1–D2 is 0.5 meV, D2–D1 is 0.6 meV"),
    (_energies(charging_energies_mev=[[3.0, -0.5], [-0.5, 3.0]]),
     "charging_energies_mev: the mutual charging energy of D1 and D2 is negative (-0.5 meV)"),
    (_energies(charging_energies_mev=[[3.0, 3.5], [3.5, 3.0]]),
     "charging_energies_mev is not positive definite: the mutual charging energies are too large "
     "for the charging energies"),
    (_energies(dots=["D1", "D2", "D3"], gates=["P1"],
               charging_energies_mev=[[3.0, 1.0, 0.0], [1.0, 3.0, 1.0], [0.0, 1.0, 3.0]],
               lever_arms=[[0.1], [0.1], [0.1]]),
     "charging_energies_mev: these energies imply a negative mutual capacitance of D1 and D3 "
     "(-7.63 aF); no capacitance network has them"),
    (_energies(lever_arms=[[0.1, 0.02]]),
     "lever_arms has shape (1, 2); it needs one row per dot and sensor (2) and one column "
     "per gate (2)"),
    (_energies(lever_arms=[[0.1, -0.02], [0.02, 0.1]]),
     "lever_arms: the lever arm of gate P2 on D1 is negative (-0.02)"),
    (_energies(lever_arms=[[0.9, 0.2], [0.02, 0.1]]),
     "lever_arms: the lever arms on D1 are too large for the charging energies: its "
     "capacitance to leads and ground would be -13.5 aF"),
    # A common double dot with 15 % cross-talk: the least lever arm of P1 on
    # D2 that a capacitance network allows is 0.08 x 0.4 / 2.5 = 0.0128.
    (_energies(charging_energies_mev=[[2.5, 0.4], [0.4, 2.8]],
               lever_arms=[[0.08, 0.15 * 0.08], [0.15 * 0.075, 0.075]]),
     "lever_arms: gate P1's lever arm on D2, 0.01125 eV/V, is less than P1 moves D2 through "
     "D1 alone: P1 moves D1 by 0.08 eV/V, and their mutual charging energy of 0.4 meV passes "
     "0.0128 eV/V of that on to D2 even with no capacitance of P1 to D2, so 0.01125 eV/V "
     "would need a negative capacitance of P1 to D2 (-0.0908 aF). Give P1 a lever arm of at "
     "least 0.0128 eV/V on D2, or make the mutual charging energy of D1 and D2 smaller"),
    (_energies(charging_energies_mev=[[1e-310, 0.0], [0.0, 3.0]]),
     "charging_energies_mev: the charging energy of D1 = 1e-310 meV is too small for any capacitance "
     "(e²/E_C would not be a finite number of aF); charging energies are in meV"),
    (_caps(gate_caps_af=[[1e-310, 0.0], [1.0, 7.0]], mutual_caps_af=np.zeros((2, 2)),
           other_caps_af=[1e-310, 30.0]),
     "the capacitances of D1 add up to 2e-310 aF, too little to invert: its charging energy "
     "e²/C would not be a finite number of meV. Capacitances are in aF (a gate-defined dot "
     "has tens of aF in total)"),
])
def test_wrong_descriptions_are_refused_with_what_is_wrong(build, message):
    with pytest.raises(vs.DeviceError) as refused:
        build()
    assert str(refused.value) == message
    assert isinstance(refused.value, ValueError)


@pytest.mark.parametrize("call, message", [
    (lambda d: d.dot_index("D7"), "'D7' is not a dot or sensor of the device (D1, D2)"),
    (lambda d: d.sensor_index("D1"), "'D1' is not a sensor of the device (it has none)"),
    (lambda d: d.gate_index("SG"), "'SG' is not a gate of the device (P1, P2)"),
    (lambda d: d.voltages({"P3": 1.0}), "'P3' is not a gate of the device (P1, P2)"),
    (lambda d: d.voltages([1.0, 2.0, 3.0]),
     "gate voltages have shape (3,); they need one entry per gate (2)"),
    (lambda d: dataclasses.replace(d, gate_caps_af=np.array([[8.0, 7.0], [7.5, 7.5]]))
     .plunger_gates(),
     "the largest lever arm: gate P1 would be the plunger of both D1 and D2; name one "
     "plunger per dot and sensor with plungers="),
])
def test_lookups_by_name_say_what_exists(call, message):
    with pytest.raises(vs.DeviceError) as refused:
        call(double_dot())
    assert str(refused.value) == message


def test_operating_point_by_names():
    device = quadruple_dot_with_sensor()
    np.testing.assert_array_equal(device.voltages({"P3": 12.5, "SG": -4.0}),
                                  [0.0, 0.0, 12.5, 0.0, -4.0])


def test_the_least_cross_lever_arm_named_in_the_refusal_is_accepted():
    # The advice of the refusal above works: at 0.0128 eV/V P1 has no
    # capacitance of its own to D2, and D2 still moves with P1 by that much.
    device = vs.Device.from_energies(["D1", "D2"], ["P1", "P2"], [[2.5, 0.4], [0.4, 2.8]],
                                     [[0.08, 0.012], [0.08 * 0.4 / 2.5, 0.075]])
    assert device.gate_caps_af[1, 0] == pytest.approx(0.0, abs=1e-9)
    np.testing.assert_allclose(device.lever_arms[1, 0], 0.0128, rtol=1e-9)
