"""The double-dot honeycomb that velmora_sim draws, measured on the diagram
and compared with the closed-form results of the constant-interaction model
written in the device's capacitances."""

from __future__ import annotations

import numpy as np
import pytest

import velmora_sim as vs
from sim_support import brute_force_ground_state, double_dot, quadruple_dot_with_sensor

E = 160.2176634  # elementary charge in aF·mV
SIDE = 401
RANGE_MV = (0.0, 80.0)
STEP_MV = (RANGE_MV[1] - RANGE_MV[0]) / (SIDE - 1)


def _diagram(device: vs.Device) -> vs.ChargeDiagram:
    return vs.solve(vs.Scan(device, vs.gate_axis(device, "P1", *RANGE_MV, SIDE),
                            vs.gate_axis(device, "P2", *RANGE_MV, SIDE)))


def _pixel_voltages() -> tuple[np.ndarray, np.ndarray]:
    values = np.linspace(*RANGE_MV, SIDE)
    p1, p2 = np.meshgrid(values, values)  # [P2 index, P1 index]
    return p1, p2


def _cell_centre(occupations: np.ndarray, configuration: tuple[int, int]) -> np.ndarray:
    inside = np.all(occupations == configuration, axis=-1)
    assert inside.any() and not (inside[0].any() or inside[-1].any()
                                 or inside[:, 0].any() or inside[:, -1].any())
    p1, p2 = _pixel_voltages()
    return np.array([p1[inside].mean(), p2[inside].mean()])


def _meeting_point(occupations: np.ndarray, configurations: list[tuple[int, int]]) -> np.ndarray:
    """Centre of the 2 x 2 pixel blocks that hold exactly these three
    configurations: where their three cells meet."""
    blocks = [occupations[:-1, :-1], occupations[:-1, 1:], occupations[1:, :-1],
              occupations[1:, 1:]]
    present = [np.any([np.all(b == c, axis=-1) for b in blocks], axis=0) for c in configurations]
    covered = np.all([np.any([np.all(b == c, axis=-1) for c in configurations], axis=0)
                      for b in blocks], axis=0)
    where = np.argwhere(np.all(present, axis=0) & covered)
    assert len(where), f"no pixel block where {configurations} meet"
    iy, ix = where.mean(axis=0) + 0.5
    return np.array([RANGE_MV[0] + ix * STEP_MV, RANGE_MV[0] + iy * STEP_MV])


DEVICES = [pytest.param(double_dot(11.0, cross_talk=True), id="cross-talk"),
           pytest.param(double_dot(11.0, cross_talk=False), id="no-cross-talk"),
           pytest.param(double_dot(4.0, cross_talk=True), id="weak-coupling")]


@pytest.mark.parametrize("device", DEVICES)
def test_cell_sizes_are_one_electron_of_induced_charge(device):
    # Adding one electron to dot k takes the gate voltages e C_g^-1 e_k further;
    # without cross-talk that is e / C_gk along plunger k alone.
    occupations = _diagram(device).occupations
    cg = device.gate_caps_af
    det = cg[0, 0] * cg[1, 1] - cg[0, 1] * cg[1, 0]
    lattice = E / det * np.array([[cg[1, 1], -cg[0, 1]], [-cg[1, 0], cg[0, 0]]])
    for n1, n2 in [(1, 1), (2, 2)]:
        centre = _cell_centre(occupations, (n1, n2))
        np.testing.assert_allclose(_cell_centre(occupations, (n1 + 1, n2)) - centre,
                                   lattice[:, 0], atol=0.5 * STEP_MV)
        np.testing.assert_allclose(_cell_centre(occupations, (n1, n2 + 1)) - centre,
                                   lattice[:, 1], atol=0.5 * STEP_MV)
    if cg[0, 1] == 0:
        assert lattice[0, 0] == pytest.approx(E / cg[0, 0])


@pytest.mark.parametrize("device", DEVICES)
def test_triple_points_sit_where_the_model_puts_them(device):
    # Electron-like triple point of (n1, n2), (n1+1, n2), (n1, n2+1) at the
    # induced charge n + (C1 (C2 - Cm), C2 (C1 - Cm)) / (2 D); the hole-like
    # one of (n1+1, n2), (n1, n2+1), (n1+1, n2+1) displaced from it by
    # Cm (C1 - Cm, C2 - Cm) / D in induced charge, D = C1 C2 - Cm^2, with C1
    # and C2 the dots' total capacitances.
    occupations = _diagram(device).occupations
    c1, c2 = np.diag(device.cdd)
    cm = device.mutual_caps_af[0, 1]
    det = c1 * c2 - cm * cm
    to_voltage = np.linalg.inv(device.gate_caps_af / E)
    electron_offset = np.array([c1 * (c2 - cm), c2 * (c1 - cm)]) / (2 * det)
    splitting = cm * np.array([c1 - cm, c2 - cm]) / det
    for n1, n2 in [(1, 1), (2, 2), (1, 2)]:
        n = np.array([n1, n2], float)
        electron = _meeting_point(occupations, [(n1, n2), (n1 + 1, n2), (n1, n2 + 1)])
        hole = _meeting_point(occupations, [(n1 + 1, n2), (n1, n2 + 1), (n1 + 1, n2 + 1)])
        np.testing.assert_allclose(electron, to_voltage @ (n + electron_offset),
                                   atol=1.0 * STEP_MV)
        # Each meeting point is found to within a pixel.
        np.testing.assert_allclose(hole - electron, to_voltage @ splitting, atol=1.5 * STEP_MV)
    # The splitting is many pixels long: the test above can tell it from zero.
    assert np.linalg.norm(to_voltage @ splitting) > 8 * STEP_MV
    if cm > 10:
        # For a strong coupling, also from the first-order formula Cm / C2, Cm / C1.
        first_order = to_voltage @ (cm / np.array([c2, c1]))
        assert np.abs(first_order - to_voltage @ splitting).max() > 3 * STEP_MV


def test_the_whole_diagram_is_the_model_s_ground_state():
    device = double_dot()
    diagram = _diagram(device)
    induced = diagram.induced.reshape(-1, 2)
    assert induced.min() >= 0 and diagram.below_zero == {}
    expected = brute_force_ground_state(induced, device.c_dd_inv, 6)
    np.testing.assert_array_equal(diagram.occupations.reshape(-1, 2), expected)


@pytest.mark.parametrize("make_device", [double_dot, lambda: double_dot(14.0),
                                         quadruple_dot_with_sensor])
def test_transition_tolerance_gives_the_same_diagram_as_enumerating_every_fraction(make_device):
    device = make_device()
    tolerance = vs.transition_tolerance(device.c_dd_inv)
    assert 0.0 < tolerance < 0.5
    scan = vs.Scan(device, vs.gate_axis(device, "P1", 0, 90, 150),
                   vs.gate_axis(device, "P2", 0, 90, 150))
    assert np.array_equal(vs.solve(scan, tolerance=tolerance).occupations,
                          vs.solve(scan, tolerance=0.5).occupations)
