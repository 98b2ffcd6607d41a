"""examples/charge_stability.py and its device models: the picture it writes
and the physics it shows."""

from __future__ import annotations

import dataclasses
import itertools

import numpy as np
import pytest

from users_support import import_example
from velmora_sim.plotting import label_configurations, label_junctions

devices = import_example("device_models")
example = import_example("charge_stability")


def _energies(occupations: np.ndarray, induced: np.ndarray, c_dd_inv: np.ndarray) -> np.ndarray:
    """Electrostatic energy of each configuration (..., n_dots) relative to
    the induced charges (..., n_dots)."""
    delta = occupations - induced
    return np.einsum("...i,ij,...j->...", delta, c_dd_inv, delta)


def _lowest_energy(configurations: np.ndarray, induced: np.ndarray,
                   c_dd_inv: np.ndarray) -> np.ndarray:
    """The least energy over all candidate configurations, for every point."""
    return _energies(configurations[None, :, :], induced[:, None, :], c_dd_inv).min(axis=1)


def _raster(x_mv: np.ndarray, y_mv: np.ndarray, x_gate: int, y_gate: int,
            base: np.ndarray) -> np.ndarray:
    """The gate voltages of a two-gate raster, x fastest, built here
    independently of the layer's scans."""
    xx, yy = np.meshgrid(x_mv, y_mv)
    v = np.tile(base, (xx.size, 1))
    v[:, x_gate], v[:, y_gate] = xx.ravel(), yy.ravel()
    return v


@pytest.fixture(scope="module")
def diagrams():
    return {
        "open": example.open_diagram(devices.double_dot(), 81),
        "isolated": example.isolated_diagram(devices.quadruple_dot(), 4.0, 81),
    }


def test_main_writes_a_png_and_reports_the_solving_time(tmp_path, capsys):
    import matplotlib.image

    output = tmp_path / "diagram.png"
    example.main(["--output", str(output), "--resolution", "60"])
    assert output.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    height, width, _ = matplotlib.image.imread(output).shape
    assert width > height > 300  # two panels side by side
    printed = capsys.readouterr().out
    assert printed.count("points solved in") == 2
    assert str(output) in printed


@pytest.mark.parametrize("argv", [["--resolution", "1"], ["--output"], ["--no-such-option"]])
def test_main_refuses_bad_arguments(argv):
    with pytest.raises(SystemExit) as stop:
        example.main(argv)
    assert stop.value.code == 2


@pytest.mark.parametrize("make_device", [devices.double_dot, devices.quadruple_dot])
def test_device_matrices_follow_the_unit_conventions(make_device):
    device = make_device()
    # c_gd in electrons per mV: C_gd in aF divided by e in aF mV.
    np.testing.assert_allclose(device.c_gd * devices.E_AF_MV, device.gate_caps_af, rtol=1e-15)
    # c_dd_inv in meV: e^2 C_dd^-1, e^2 / aF = 160.2 meV.
    np.testing.assert_allclose(device.c_dd_inv @ device.cdd / devices.E_AF_MV,
                               np.eye(device.n_dots), atol=1e-12)
    assert np.array_equal(device.c_dd_inv, device.c_dd_inv.T)
    # Maxwell matrix: each diagonal entry is the dot's total capacitance, and
    # the off-diagonal entries are minus the mutual capacitances.
    np.testing.assert_allclose(device.cdd.sum(axis=1),
                               device.gate_caps_af.sum(axis=1) + device.other_caps_af)
    assert np.all(device.cdd - np.diag(np.diag(device.cdd)) <= 0)
    # Charging energies of a few meV, as in real gate-defined dots.
    charging = np.diag(device.charging_energies_mev)
    assert np.all((charging > 1.0) & (charging < 20.0))


def test_open_diagram_is_the_lowest_energy_configuration_everywhere(diagrams):
    diagram = diagrams["open"]
    device = devices.double_dot()
    occupations = diagram.occupations.reshape(-1, device.n_dots)
    induced = _raster(diagram.x_mv, diagram.y_mv, 0, 1, np.zeros(device.n_gates)) @ device.c_gd.T
    assert np.array_equal(occupations, np.round(occupations))
    # Every configuration of up to 7 electrons per dot: the sweep induces at
    # most about 5.
    assert induced.max() < 6.0
    everything = np.array(list(itertools.product(range(8), repeat=device.n_dots)), float)
    np.testing.assert_allclose(_energies(occupations, induced, device.c_dd_inv),
                               _lowest_energy(everything, induced, device.c_dd_inv),
                               rtol=1e-12, atol=1e-12)


def test_isolated_diagram_keeps_the_charge_and_is_its_lowest_energy_configuration(diagrams):
    diagram = diagrams["isolated"]
    device = devices.quadruple_dot()
    n_charge = 4
    occupations = diagram.occupations.reshape(-1, device.n_dots)
    assert np.array_equal(occupations, np.round(occupations))
    assert np.all(occupations.sum(axis=1) == n_charge)
    induced = _raster(diagram.x_mv, diagram.y_mv, 1, 2, np.full(device.n_gates, 30.0)) @ device.c_gd.T
    closed = np.array([c for c in itertools.product(range(n_charge + 1), repeat=device.n_dots)
                       if sum(c) == n_charge], float)
    np.testing.assert_allclose(_energies(occupations, induced, device.c_dd_inv),
                               _lowest_energy(closed, induced, device.c_dd_inv),
                               rtol=1e-12, atol=1e-12)
    # The electrons do move: the sweep goes through several configurations.
    assert len(np.unique(occupations, axis=0)) >= 5


def _neighbour_changes(occupations: np.ndarray) -> set[tuple[float, ...]]:
    """Every change of configuration between a pixel and its right or upper
    neighbour, as a difference vector."""
    right = occupations[:, 1:] - occupations[:, :-1]
    up = occupations[1:, :] - occupations[:-1, :]
    changes = np.concatenate([right.reshape(-1, occupations.shape[2]),
                              up.reshape(-1, occupations.shape[2])])
    return {tuple(c) for c in np.unique(changes, axis=0) if np.any(c)}


@pytest.mark.parametrize("mutual_af, honeycomb", [(11.0, True), (0.0, False)])
def test_mutual_capacitance_splits_the_crossings_into_a_honeycomb(mutual_af, honeycomb):
    device = devices.double_dot()
    device = dataclasses.replace(device, mutual_caps_af=np.array([[0.0, mutual_af], [mutual_af, 0.0]]))
    occupations = example.open_diagram(device, 161).occupations
    changes = _neighbour_changes(occupations)
    # One electron onto or off one dot, or from one dot to the other.
    single_steps = {(1.0, 0.0), (-1.0, 0.0), (0.0, 1.0), (0.0, -1.0), (1.0, -1.0), (-1.0, 1.0)}
    if honeycomb:
        # The short edges between pairs of triple points move an electron
        # from one dot to the other.
        assert (1.0, -1.0) in changes or (-1.0, 1.0) in changes
        # Neighbouring cells always share an edge: no pixel steps across a
        # four-fold crossing, where both dots would change at once.
        assert changes <= single_steps
        assert len(label_junctions(label_configurations(occupations)[0])) >= 10
    else:
        # Without mutual capacitance the lines of the two dots cross.
        assert (1.0, 1.0) in changes or (-1.0, -1.0) in changes


@pytest.mark.parametrize("kind, x_dot, y_dot", [("open", 0, 1), ("isolated", 1, 2)])
def test_each_swept_plunger_fills_its_own_dot(diagrams, kind, x_dot, y_dot):
    # Image rows run along y and columns along x: raising a plunger never
    # takes an electron off the dot under it. This ties the axes of the
    # picture to the gates that are swept.
    occupations = diagrams[kind].occupations
    along_x = np.diff(occupations[:, :, x_dot], axis=1)
    along_y = np.diff(occupations[:, :, y_dot], axis=0)
    assert along_x.min() >= 0 and along_x.max() > 0
    assert along_y.min() >= 0 and along_y.max() > 0


def test_label_configurations_round_trips(diagrams):
    occupations = diagrams["open"].occupations
    labels, configurations = label_configurations(occupations)
    assert labels.shape == occupations.shape[:2]
    assert np.array_equal(configurations[labels], occupations)
    assert len(np.unique(configurations, axis=0)) == len(configurations)
