"""Virtual gates: each moves its own dot's electrochemical potential and no
other, so in a diagram along two virtual plungers every dot's transition
lines stay put while the other virtual gate sweeps, apart from the steps
the mutual charging energy makes when a neighbour changes its charge."""

from __future__ import annotations

import numpy as np
import pytest

import velmora_sim as vs
from sim_support import quadruple_dot_with_sensor

SIDE = 241
AROUND = {"P1": 90.0, "P2": 105.0, "P3": 92.0, "P4": 88.0, "SG": 60.0}


def test_virtual_gates_invert_the_lever_arms_of_the_plungers():
    device = quadruple_dot_with_sensor()
    moves = device.lever_arms @ device.virtual_gate_matrix
    plunger_arms = np.diag(device.lever_arms)  # plungers P1..P4, SG are gates 0..4
    np.testing.assert_allclose(moves, np.diag(plunger_arms), atol=1e-15)


def _steps_of(diagram: vs.ChargeDiagram, dot: int, step_mv: float):
    """Positions (in mV along the second axis) of every step that adds one
    electron to `dot` and changes no other dot, along each column, grouped
    by the configuration before the step."""
    occupations = diagram.occupations
    y = diagram.scan.axes[1].values
    one_more = np.eye(occupations.shape[-1])[dot]
    groups: dict[tuple[int, ...], list[float]] = {}
    for ix in range(occupations.shape[1]):
        column = occupations[:, ix]
        for iy in np.flatnonzero(np.all(np.diff(column, axis=0) == one_more, axis=1)):
            groups.setdefault(tuple(column[iy].astype(int)), []).append(y[iy] + 0.5 * step_mv)
    return groups


@pytest.mark.parametrize("pair", [("D2", "D3"), ("D1", "D2"), ("D2", "D4")])
def test_a_virtual_gate_moves_only_its_own_dots_transitions(pair):
    device = quadruple_dot_with_sensor()
    x_dot, y_dot = pair
    axes = (vs.virtual_axis(device, x_dot, -40.0, 40.0, SIDE),
            vs.virtual_axis(device, y_dot, -40.0, 40.0, SIDE))
    step = axes[1].values[1] - axes[1].values[0]
    diagram = vs.solve(vs.Scan(device, *axes, around=AROUND))
    assert diagram.below_zero == {}
    y, x = device.dot_index(y_dot), device.dot_index(x_dot)
    groups = _steps_of(diagram, y, step)
    assert len(groups) >= 2
    for positions in groups.values():
        # The y dot's line is flat across the whole sweep of the x gate.
        assert max(positions) - min(positions) <= step + 1e-9
    # One more electron on the x dot lifts the y dot's line by the mutual
    # charging energy, read in mV of the y dot's plunger.
    lift = device.charging_energies_mev[y, x] / device.lever_arms[y, device.gate_index(
        device.plunger_gates()[y])]
    more = np.eye(device.n_dots, dtype=int)[x]
    lifted = [np.mean(groups[tuple(np.add(before, more))]) - np.mean(positions)
              for before, positions in groups.items() if tuple(np.add(before, more)) in groups]
    assert lifted
    np.testing.assert_allclose(lifted, lift, atol=step)


def test_real_plungers_tilt_the_neighbours_lines():
    # The same analysis on the real plungers finds tilted lines: the test
    # above can fail.
    device = quadruple_dot_with_sensor()
    axes = (vs.gate_axis(device, "P2", -40.0, 40.0, SIDE),
            vs.gate_axis(device, "P3", -40.0, 40.0, SIDE))
    step = axes[1].values[1] - axes[1].values[0]
    diagram = vs.solve(vs.Scan(device, *axes, around=AROUND))
    groups = _steps_of(diagram, 2, step)
    assert max(max(p) - min(p) for p in groups.values()) > 5 * step


def test_the_other_dots_and_the_sensor_keep_their_potentials():
    # Along a virtual plunger the induced charges of the others change, but
    # their electrochemical potentials at fixed occupations do not.
    device = quadruple_dot_with_sensor()
    axis = vs.virtual_axis(device, "D2", -10.0, 10.0, 5)
    volts = vs.Scan(device, axis, around=AROUND).voltages
    potentials = -volts @ device.lever_arms.T
    spread = potentials.max(axis=0) - potentials.min(axis=0)
    assert spread[1] == pytest.approx(20.0 * device.lever_arms[1, 1])
    np.testing.assert_allclose(np.delete(spread, 1), 0.0, atol=1e-12)
    induced = volts @ device.c_gd.T
    assert np.ptp(induced[:, 0]) > 0.05  # the neighbours' induced charge does move


def test_axis_labels_name_the_plunger_and_unit():
    device = quadruple_dot_with_sensor()
    assert vs.virtual_axis(device, "D3", 0, 1, 2).title == "vP3 (mV)"
    assert vs.virtual_axis(device, "S", 0, 1, 2).title == "vSG (mV)"
    assert vs.gate_axis(device, "P1", 0, 1, 2).title == "P1 (mV)"
