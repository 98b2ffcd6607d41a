"""Where velmora's rules leave the constant-interaction model, the layer
says so: points whose induced occupation is negative (velmora raises it to
zero), and fixed-charge points holding fewer electrons than asked."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import velmora
import velmora_sim as vs
from sim_support import brute_force_ground_state, double_dot, quadruple_dot_with_sensor


def _open_scan(lo: float, hi: float) -> vs.Scan:
    device = double_dot()
    return vs.Scan(device, vs.gate_axis(device, "P1", lo, hi, 100),
                   vs.gate_axis(device, "P2", lo, hi, 100))


def test_every_point_that_leaves_the_model_is_reported():
    scan = _open_scan(-40.0, 60.0)
    with pytest.warns(vs.InducedChargeWarning) as caught:
        diagram = vs.solve(scan)
    device = scan.device
    # A dot's induced charge is negative below the line C_g1 V1 + C_g2 V2 = 0.
    v = scan.voltages
    below = (v[:, None, :] * device.gate_caps_af[None, :, :]).sum(axis=-1) < 0
    assert diagram.below_zero == {"D1": int(below[:, 0].sum()), "D2": int(below[:, 1].sum())}
    assert diagram.below_zero_points == int(below.any(axis=1).sum())
    message = str(caught[0].message)
    assert message.startswith(f"{diagram.below_zero_points} of 10000 points drive the induced "
                              f"occupation below zero on D1 ({below[:, 0].sum()}), "
                              f"D2 ({below[:, 1].sum()})")
    # The model itself: no clamp, occupations of at least zero.
    model = brute_force_ground_state(diagram.induced.reshape(-1, 2), device.c_dd_inv, 5)
    differs = np.any(diagram.occupations.reshape(-1, 2) != model, axis=1)
    assert differs.any()
    assert not np.any(differs & ~below.any(axis=1))


def test_a_scan_that_stays_in_the_model_says_nothing():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        diagram = vs.solve(_open_scan(0.0, 60.0))
    assert diagram.below_zero == {} and diagram.below_zero_points == 0
    assert diagram.short_points == 0


def _chain(mutual_af: float, other_af: float) -> vs.Device:
    distance = np.abs(np.subtract.outer(np.arange(3), np.arange(3)))
    return vs.Device.from_capacitances(["D1", "D2", "D3"], ["P1", "P2", "P3"],
                                       7.0 * 0.3 ** distance,
                                       np.where(distance == 1, mutual_af, 0.0),
                                       [other_af] * 3)


def test_a_fixed_charge_scan_counts_the_points_that_lost_electrons():
    device = _chain(3.0, 40.0)  # weakly coupled: losing an electron costs little
    scan = vs.Scan(device, vs.gate_axis(device, "P1", 0.0, 100.0, 120),
                   vs.gate_axis(device, "P3", 0.0, 100.0, 120), around={"P2": 30.0})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        diagram = vs.solve(scan, n_charge=3)
    totals = diagram.electrons.ravel()
    assert diagram.short_points == int((totals < 3).sum()) > 0
    shortfall = [w for w in caught if w.category is vs.ChargeShortfallWarning]
    assert str(shortfall[0].message) == (
        f"{diagram.short_points} of 14400 points hold fewer than 3 electrons: velmora keeps "
        f"a configuration that falls short of the total when it has the lowest energy of "
        f"those it scores")
    # The model at a fixed total always holds all three.
    model = brute_force_ground_state(diagram.induced.reshape(-1, 3), device.c_dd_inv, 3, 3)
    assert np.all(model.sum(axis=1) == 3)


def test_the_fixed_charge_occupation_that_is_clamped_is_the_corrected_one():
    # For a fixed total, what velmora clamps is the induced charge plus the
    # missing charge shared out by the column sums of cdd: it holds n_charge.
    device = _chain(14.0, 6.0)
    scan = vs.Scan(device, vs.gate_axis(device, "P1", -40.0, 60.0, 30), around={"P2": 30.0})
    diagram = vs.solve(scan, n_charge=4, warn=False)
    np.testing.assert_allclose(diagram.induced.sum(axis=-1), 4.0, rtol=1e-12)
    assert diagram.below_zero_points == int((diagram.induced < 0).any(axis=-1).sum())
    assert np.all(diagram.electrons == 4)


@pytest.mark.parametrize("n_charge", [None, 6])
def test_solve_gives_what_velmora_gives_on_the_gate_voltages(n_charge):
    # solve hands velmora the scan's own coordinates rather than the gate
    # voltages; the induced charges, and so the answers, are the same (with
    # the sensor left out, velmora's arrays are the device's).
    device = quadruple_dot_with_sensor()
    around = vs.operating_point(device, [2, 2, 2, 2], around={"SG": 30.0},
                                include_sensors=False)
    for axes in [(vs.virtual_axis(device, "D2", -25, 25, 90),
                  vs.gate_axis(device, "P3", -25, 25, 70)),
                 (vs.gate_axis(device, "SG", -40, 40, 300),)]:
        scan = vs.Scan(device, *axes, around=around)
        diagram = vs.solve(scan, n_charge=n_charge, warn=False, include_sensors=False)
        if n_charge is None:
            expected = velmora.ground_state(scan.voltages, device.c_gd, device.c_dd_inv, 0.5)
        else:
            expected = velmora.ground_state_isolated(scan.voltages, n_charge, device.c_gd,
                                                     device.cdd, device.c_dd_inv, 0.5)
        np.testing.assert_array_equal(diagram.occupations.reshape(expected.shape), expected)


def _caught(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, {w.category: str(w.message) for w in caught}


def test_a_fixed_charge_scan_counts_the_points_that_gained_electrons():
    # At a narrow window velmora rounds the points without an ambiguous dot
    # and never checks their total: (1.6, 0.7, 0.7) becomes (2, 1, 1).
    device = _chain(3.0, 40.0)
    scan = vs.Scan(device, vs.gate_axis(device, "P1", 0.0, 100.0, 120),
                   vs.gate_axis(device, "P3", 0.0, 100.0, 120), around={"P2": 30.0})
    diagram, messages = _caught(lambda: vs.solve(scan, n_charge=3, tolerance=0.2))
    totals = diagram.electrons.ravel()
    assert diagram.excess_points == int((totals > 3).sum()) > 0
    assert diagram.unresolved_points == 0
    assert messages[vs.ChargeExcessWarning] == (
        f"{diagram.excess_points} of 14400 points hold more than 3 electrons: where no dot is "
        f"within tolerance (0.2) of a half-integer, velmora rounds every dot and does not "
        f"check the total; tolerance=0.5 decides every fractional occupation by energy among "
        f"the configurations that hold at most n_charge")
    # At 0.5 every fractional occupation is scored, and none holds more.
    assert vs.solve(scan, n_charge=3, warn=False).excess_points == 0


def test_a_fixed_charge_scan_counts_the_points_left_unresolved():
    # Strongly coupled dots swept below zero: the clamp raises the corrected
    # occupation's total above n_charge, every candidate holds too many
    # electrons, and velmora returns the continuous occupation.
    device = _chain(14.0, 6.0)
    scan = vs.Scan(device, vs.gate_axis(device, "P1", -40.0, 100.0, 120),
                   vs.gate_axis(device, "P3", -40.0, 100.0, 120), around={"P2": 30.0})
    diagram, messages = _caught(lambda: vs.solve(scan, n_charge=3))
    occupations = diagram.occupations.reshape(-1, 3)
    fractional = (occupations != np.round(occupations)).any(axis=1)
    assert diagram.unresolved_points == int(fractional.sum()) > 0
    assert diagram.excess_points == 0
    # Only where the clamp acted, and there the total exceeds 3.
    assert np.all((diagram.induced.reshape(-1, 3)[fractional] < 0).any(axis=1))
    assert np.all(occupations[fractional].sum(axis=1) > 3)
    assert messages[vs.ChargeExcessWarning] == (
        f"{diagram.unresolved_points} of 14400 points keep a non-integer occupation: every "
        f"configuration velmora scored there holds more than 3 electrons (raising negative "
        f"induced charges to zero added to the total), so it returns the continuous "
        f"occupation; move the operating point so that every dot keeps a positive induced "
        f"charge")
