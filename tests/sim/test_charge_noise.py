"""Charge noise on the dots: a shift δμ of a dot's potential moves its
lines by δμ / α along its plunger, so the lines' jitter from row to row
has the rms and the spectrum of 1/f noise of the given amplitude seen
once per row, divided by the lever arm; neighbours are correlated as
asked."""

from __future__ import annotations

import numpy as np
import pytest

import velmora_sim as vs
from sim_support import double_dot, quadruple_dot_with_sensor

ROWS, FAST, DWELL = 64, 400, 1e-3


def _line_scan(device: vs.Device) -> vs.Scan:
    # D1 on its 0 -> 1 transition with D2 holding one electron: its line
    # crosses the middle of every row of a sweep of vP1; the slow axis
    # only repeats the row (zero span), so each row is a later look at
    # the same line.
    centre = vs.operating_point(device, {"D1": 0.5, "D2": 1.0})
    return vs.Scan(device, vs.virtual_axis(device, "D1", -0.5, 0.5, FAST),
                   vs.virtual_axis(device, "D2", 0.0, 0.0, ROWS), around=centre)


def test_every_point_is_filled_where_it_lies_past_the_shifted_line():
    # The line of D1 sits at vP1 = 0 without noise (half an induced
    # electron); with a shift δμ of D1's potential at point i, point i is
    # past the line exactly when vP1_i > δμ_i / α. The noise flickers from
    # point to point (1/f noise has as much power in its top octave as in
    # any other), so the line is ragged at the pixel scale too.
    device = double_dot()
    scan = _line_scan(device)
    alpha = device.lever_arms[0, device.gate_index("P1")]
    dots = vs.DotChargeNoise(amplitude_mev=0.003)
    v = np.broadcast_to(scan.axes[0].values, (ROWS, FAST))
    clean = vs.solve(scan).occupation("D1")
    np.testing.assert_array_equal(clean, v > 0)
    for seed in range(3):
        filled = vs.solve(scan, charge_noise=dots, seed=seed).occupation("D1")
        line = dots.potentials(device, scan.n_points, seed)[:, 0].reshape(ROWS, FAST) / alpha
        clear = np.abs(v - line) > 1e-9
        np.testing.assert_array_equal(filled[clear], (v > line)[clear])
        assert np.count_nonzero(filled != clean) > 5 * ROWS
        assert np.all((filled == 0) | (filled == 1))


def test_line_jitter_has_the_rms_and_spectrum_of_the_charge_noise_over_the_lever_arm():
    # The line's position in each row, seen where the row crosses it (the
    # middle of the row; see the test above), over 40 scans.
    amplitude = 3e-3  # meV/√Hz
    device = double_dot()
    alpha = device.lever_arms[0, device.gate_index("P1")]
    dots = vs.DotChargeNoise(amplitude_mev=amplitude)
    n = ROWS * FAST
    jitter = np.array([dots.potentials(device, n, seed)[:, 0].reshape(ROWS, FAST)[
        :, FAST // 2] / alpha for seed in range(40)])
    # 1/f noise over the n points of a scan (no power at zero frequency):
    # variance A² sum_{k=1}^{n/2} 1/k, whenever it is looked at.
    k = np.arange(1, n // 2 + 1)
    variance = (amplitude / alpha) ** 2 * (np.sum(1 / k) - 0.5 / k[-1])
    assert np.mean(jitter**2) == pytest.approx(variance, rel=0.1)
    # Seen once per row (T_row = FAST dwells), every frequency of the
    # sweep folds onto the rows' band: P(f) = (A / α)² T_row sum_j 1 / |x + j|,
    # x = f T_row, over the frequencies below the points' Nyquist frequency.
    row_time = FAST * DWELL
    power = 2 * row_time / ROWS * np.abs(np.fft.rfft(jitter, axis=1)) ** 2
    x = np.arange(1, ROWS // 2) / ROWS
    j = np.arange(-FAST // 2, FAST // 2 + 1)
    folded = np.abs(x[:, None] + j[None, :])
    expected = (amplitude / alpha) ** 2 * row_time * np.sum(
        np.where(folded < FAST / 2, 1 / folded, 0.0), axis=1)
    measured = power.mean(axis=0)[1:ROWS // 2]
    for band in np.array_split(np.arange(len(x)), 4):
        assert measured[band].mean() == pytest.approx(expected[band].mean(), rel=0.2)
    # At the lowest frequencies the line wanders as 1/f.
    assert measured[:4].mean() > 2 * measured[-8:].mean()


def test_neighbouring_dots_are_correlated_as_asked_and_others_not():
    device = quadruple_dot_with_sensor()
    dots = vs.DotChargeNoise(amplitude_mev={"D1": 0.001, "D2": 0.002, "D3": 0.002, "D4": 0.004},
                             correlation=0.4)
    assert dots.pairs(device) == [(0, 1), (1, 2), (2, 3)]
    shifts = np.concatenate([dots.potentials(device, 4096, seed) for seed in range(40)])
    correlation = np.corrcoef(shifts.T)
    assert correlation[0, 1] == pytest.approx(0.4, abs=0.05)
    assert correlation[2, 3] == pytest.approx(0.4, abs=0.05)
    assert correlation[0, 2] == pytest.approx(0.0, abs=0.05)
    assert correlation[0, 3] == pytest.approx(0.0, abs=0.05)
    ratios = shifts.std(axis=0) / shifts.std(axis=0)[0]
    np.testing.assert_allclose(ratios, [1, 2, 2, 4], rtol=0.08)


@pytest.mark.parametrize("dots, quiet", [
    (vs.DotChargeNoise(amplitude_mev=0.002, correlation=0.3), []),
    # D1 and D3 have no noise of their own, and share none.
    (vs.DotChargeNoise(amplitude_mev={"D2": 0.003, "D4": 0.001}, correlation=0.2,
                       neighbours=[("D1", "D4"), ("D2", "D3")]), [0, 2]),
], ids=["correlated", "mapped"])
def test_the_offsets_shift_every_potential_by_the_noise(dots, quiet):
    # The dots' potentials are K (n - q): the offset charges the ground state
    # is solved with must move them by the noise's own shifts, -K q = δμ, at
    # every point (to the single precision of the series' transform).
    device = quadruple_dot_with_sensor()
    scan = vs.Scan(device, vs.virtual_axis(device, "D2", -5.0, 5.0, 30),
                   vs.virtual_axis(device, "D3", -5.0, 5.0, 20),
                   around=vs.operating_point(device, [2, 2, 2, 2]))
    shifts = dots.potentials(device, scan.n_points, 3)
    moved = -dots.offset_charges(scan, 3) @ np.asarray(device.c_dd_inv).T
    np.testing.assert_allclose(moved, shifts, rtol=0, atol=1e-5 * np.abs(shifts).max())
    loud = [d for d in range(device.n_dots) if d not in quiet]
    assert np.all(shifts[:, quiet] == 0) and np.all(np.abs(shifts[:, loud]).max(axis=0) > 0)


def test_zero_offsets_leave_the_diagram_as_it_is():
    device = double_dot()
    scan = _line_scan(device)
    zeros = np.zeros((scan.n_points, device.n_dots))
    for n_charge in (None, 1.0):
        assert np.array_equal(vs.solve(scan, n_charge=n_charge, warn=False).occupations,
                              vs.solve(scan, n_charge=n_charge, warn=False,
                                       offset_charges=zeros).occupations)


class _Short:
    """A source of offset charges that gives too few points."""

    def offset_charges(self, scan, seed):
        return np.zeros((3, scan.device.n_dots))


def _solve_scan():
    device = double_dot()
    return device, _line_scan(device)


@pytest.mark.parametrize("make, error, message", [
    (lambda: vs.DotChargeNoise(amplitude_mev=float("nan")), ValueError,
     "DotChargeNoise: amplitude_mev = nan meV/√Hz; a dot's potential noise at 1 Hz must be "
     "finite and at least 0"),
    (lambda: vs.DotChargeNoise(amplitude_mev={"D1": -0.001}), ValueError,
     "DotChargeNoise: amplitude_mev['D1'] = -0.001 meV/√Hz; a dot's potential noise at 1 Hz "
     "must be finite and at least 0"),
    (lambda: vs.DotChargeNoise(amplitude_mev=0.001, correlation=1.5), ValueError,
     "DotChargeNoise: correlation = 1.5; a correlation coefficient cannot exceed 1"),
    (lambda: vs.DotChargeNoise(amplitude_mev=0.001, correlation=0.6)
     .potentials(quadruple_dot_with_sensor(), 100, 0), ValueError,
     "DotChargeNoise: correlation = 0.6; between neighbours it would need more than all of "
     "D2's noise for its 2 neighbours: it can be at most 0.5 on this device"),
    (lambda: vs.DotChargeNoise(amplitude_mev={"S": 0.001}).amplitudes_mev(
        quadruple_dot_with_sensor()), ValueError,
     "DotChargeNoise: amplitude_mev names 'S', a sensor; charge noise on a sensor's potential "
     "is PinkNoise"),
    (lambda: vs.DotChargeNoise(amplitude_mev=0.001, neighbours=[("D1", "S")]).pairs(
        quadruple_dot_with_sensor()), ValueError,
     "DotChargeNoise: neighbours names 'S', a sensor; charge noise on a sensor's potential "
     "is PinkNoise"),
    (lambda: vs.DotChargeNoise(amplitude_mev=0.001, neighbours=[("D2", "D2")]).pairs(
        quadruple_dot_with_sensor()), ValueError,
     "DotChargeNoise: neighbours holds ('D2', 'D2'); a dot cannot be its own neighbour"),
    (lambda: vs.DotChargeNoise(amplitude_mev=0.001, neighbours=[("D1", "D2", "D3")]), TypeError,
     "DotChargeNoise: neighbours holds ('D1', 'D2', 'D3'); each entry must be a pair of dot "
     "names"),
    (lambda: vs.solve(_solve_scan()[1], offset_charges=np.zeros((3, 2))), ValueError,
     f"solve: offset_charges has shape (3, 2); it needs one row per point of the scan in sweep "
     f"order and one column per dot ({ROWS * FAST}, 2)"),
    (lambda: vs.solve(_solve_scan()[1], offset_charges=np.full((ROWS * FAST, 2), np.inf)),
     ValueError, "solve: offset_charges holds a non-finite value; every offset charge must be a "
     "finite number of electrons"),
    (lambda: vs.solve(_solve_scan()[1], charge_noise=vs.PinkNoise(amplitude_mev=0.001)),
     TypeError, "solve: charge_noise holds a PinkNoise; each entry must move the dots' offset "
     "charges through an offset_charges(scan, seed) method, e.g. "
     "vs.DotChargeNoise(amplitude_mev=0.002)"),
    (lambda: vs.solve(_solve_scan()[1], charge_noise=[vs.DotJump("D1", 0, 0.1), _Short()]),
     ValueError, f"solve: the offset charges of charge_noise[1] (a _Short) has shape (3, 2); it "
     f"needs one row per point of the scan in sweep order and one column per dot "
     f"({ROWS * FAST}, 2)"),
    # The dots' charge noise is given where it acts, to the ground state; a
    # sensor's noise that held it could be read with another draw of it.
    (lambda: vs.Noise(dot_charge=vs.DotChargeNoise(amplitude_mev=0.001)), TypeError,
     "Noise: dot_charge = DotChargeNoise(amplitude_mev=0.001, correlation=0.0, "
     "neighbours=None); no noise source of that name acts on the sensor or its readout: the "
     "dots' charge noise acts on the ground state: give it to solve(scan, charge_noise=...) or "
     "measure(..., charge_noise=...)"),
    (lambda: vs.DotChargeNoise(amplitude_mev=0.001).offset_charges(_solve_scan()[1], -1),
     ValueError, "DotChargeNoise: seed = -1; give an integer from 0 to 2**63 - 1 or a "
     "numpy.random.SeedSequence (one seed, one result; numpy.random.SeedSequence() draws fresh "
     "entropy, and its .entropy gives the same result again)"),
])
def test_wrong_charge_noise_is_refused(make, error, message):
    with pytest.raises(error) as refused:
        make()
    assert str(refused.value) == message


def test_the_sensor_reads_the_charge_noise_the_ground_state_was_solved_with():
    # The dots' offset charges q move the sensor as the dots' own electrons
    # do: mu_s = sum_d E_sd (n_d - q_d) - sum_g alpha_sg V_g + E_ss / 2, from
    # the one diagram the sensor reads; the noise on the sensor is not asked
    # for the dots' part again.
    device = quadruple_dot_with_sensor()
    sensor = vs.Sensor("S", temperature_k=0.1, tunnel_rate_hz=3e11)
    # D3 on its 3 -> 4 transition in the middle of the sweep.
    centre = vs.operating_point(device, [3, 3, 3.5, 3], around={"SG": 60.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D3", -10, 10, 200),
                          around=centre, sensor=sensor)
    dots = vs.DotChargeNoise(amplitude_mev=0.02)
    measured = vs.measure(scan, sensor, charge_noise=dots, seed=1, warn=False)
    offsets = dots.offset_charges(scan, 1)
    s = device.dot_index("S")
    energies = device.charging_energies_mev
    n = measured.diagram.occupations
    expected = ((n - offsets) @ energies[s, :4] - scan.project(device.lever_arms[s:s + 1])[:, 0]
                + 0.5 * energies[s, s])
    np.testing.assert_allclose(measured.signal.potential_mev, expected, rtol=0, atol=1e-12)
    # The offsets moved the lines: some points hold another configuration.
    assert np.any(n != vs.solve(scan, warn=False).occupations)
