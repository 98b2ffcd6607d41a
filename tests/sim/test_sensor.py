"""The charge sensor's signal: it steps exactly where the array's occupation
changes, in the direction the mutual charging energy and the flank of the
Coulomb peak give, and it peaks where its own potential crosses a level,
with the width that temperature and tunnelling set."""

from __future__ import annotations

import numpy as np
import pytest

import velmora_sim as vs
from sim_support import quadruple_dot_with_sensor

# Every dot in the middle of its plateau with three electrons.
AROUND = vs.operating_point(quadruple_dot_with_sensor(), [3, 3, 3, 3], around={"SG": 60.0})
K_B = 8.617333262e-2  # meV/K
HBAR = 6.582119569e-13  # meV s
# A sensor whose peak is as wide as the shift one electron on the nearest dot makes.
SENSOR = vs.Sensor("S", peak_conductance_e2h=0.4, temperature_k=0.08, tunnel_rate_hz=4e11)


def _comb(mu: float, width: float, period: float) -> float:
    """The sensor's Coulomb peaks summed term by term: a Lorentzian of full
    width `width` at every level, `period` apart (the terms left out add
    less than 1e-6 of the height for the widths used here)."""
    k = np.arange(-100000, 100001)
    return float(np.sum((width / 2) ** 2 / ((mu - k * period) ** 2 + (width / 2) ** 2)))


def _signal_along(device, dot, start, stop, num, detuning=None):
    scan = vs.sensor_scan(device, vs.virtual_axis(device, dot, start, stop, num),
                          around=AROUND, sensor=SENSOR, detuning_mev=detuning)
    diagram = vs.solve(scan)
    # Long sweeps cross the sensor's peak; these tests read the signal
    # where it is known, so the readout warning is beside the point.
    return diagram, vs.sensor_signal(diagram, SENSOR, warn=False)


def test_signal_changes_exactly_where_the_occupation_changes():
    device = quadruple_dot_with_sensor()
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D3", -40.0, 40.0, 161),
                          vs.virtual_axis(device, "D4", -40.0, 40.0, 161),
                          around=AROUND, sensor=SENSOR)
    diagram = vs.solve(scan)
    signal = vs.sensor_signal(diagram, SENSOR, warn=False).values
    occupations = diagram.occupations
    for axis in (0, 1):
        occupation_changes = np.any(np.diff(occupations, axis=axis) != 0, axis=-1)
        signal_changes = np.abs(np.diff(signal, axis=axis)) > 1e-9
        assert occupation_changes.sum() > 200
        np.testing.assert_array_equal(signal_changes, occupation_changes)


@pytest.mark.parametrize("dot", ["D1", "D2", "D3", "D4"])
@pytest.mark.parametrize("flank", [-1.0, 1.0])
def test_one_more_electron_moves_the_signal_down_its_flank(dot, flank):
    # An electron on any dot raises the sensor's potential by their mutual
    # charging energy (always positive); below a peak (rising flank) the
    # conductance then rises, above it (falling flank) it falls.
    device = quadruple_dot_with_sensor()
    detuning = flank * SENSOR.width_mev / (2 * np.sqrt(3))
    k = device.dot_index(dot)
    diagram, signal = _signal_along(device, dot, 0.0, 25.0, 251, detuning)
    n = diagram.occupations[:, k]
    steps = np.flatnonzero(np.diff(n))
    assert len(steps) == 1 and np.diff(n)[steps[0]] == 1
    others = np.delete(diagram.occupations, k, axis=1)
    assert np.all(others == others[0])
    before, after = signal.values[steps[0]], signal.values[steps[0] + 1]
    coupling = device.charging_energies_mev[-1, k]
    assert coupling > 0
    if coupling < SENSOR.width_mev / np.sqrt(3):
        # A step that stays on the flank (D4's is larger and overshoots the peak).
        assert np.sign(after - before) == -flank
    # The step is what the mutual charging energy makes of the peaks.
    period = device.charging_energies_mev[-1, -1]
    expected = SENSOR.peak_conductance_e2h * (_comb(detuning + coupling, SENSOR.width_mev, period)
                                          - _comb(detuning, SENSOR.width_mev, period))
    assert after - before == pytest.approx(expected, rel=1e-6)


def test_a_tuned_sensor_sits_at_three_quarters_of_its_peak():
    # The steepest point of a Lorentzian is at 3/4 of its height.
    device = quadruple_dot_with_sensor()
    diagram, signal = _signal_along(device, "D2", 0.0, 0.0, 1)
    alone = 0.75 * SENSOR.peak_conductance_e2h
    assert signal.values[0] == pytest.approx(alone, rel=0.05)
    assert signal.values[0] == pytest.approx(
        SENSOR.peak_conductance_e2h * _comb(SENSOR.steepest_detuning_mev, SENSOR.width_mev,
                                        device.charging_energies_mev[-1, -1]), rel=1e-6)
    # Tuning moved the sensor but not the array.
    untuned = vs.solve(vs.Scan(device, vs.virtual_axis(device, "D2", 0.0, 0.0, 1),
                               around=AROUND))
    np.testing.assert_array_equal(diagram.occupations, untuned.occupations)


@pytest.mark.parametrize("temperature_k, tunnel_rate_hz", [(0.05, 0.0), (0.3, 0.0),
                                                           (0.05, 1.2e11), (0.0, 2e11)])
def test_peaks_sit_where_the_sensor_s_potential_crosses_a_level(temperature_k, tunnel_rate_hz):
    device = quadruple_dot_with_sensor()
    sensor = vs.Sensor("S", peak_conductance_e2h=1.0, temperature_k=temperature_k,
                       tunnel_rate_hz=tunnel_rate_hz)
    width = 4 * np.arccosh(np.sqrt(2)) * K_B * temperature_k + HBAR * tunnel_rate_hz
    assert sensor.width_mev == pytest.approx(width, rel=1e-12)
    # Its own virtual gate sweeps the sensor over three peaks; the array
    # stays put.
    arm = device.lever_arms[-1, -1]
    period_mv = device.charging_energies_mev[-1, -1] / arm
    values = np.linspace(-1.5 * period_mv, 1.5 * period_mv, 30001)
    step = values[1] - values[0]
    scan = vs.Scan(device, vs.virtual_axis(device, "S", values[0], values[-1], len(values)),
                   around=AROUND)
    diagram = vs.solve(scan)
    assert np.all(diagram.occupations == diagram.occupations[0])
    # Over three peaks on purpose: the peak shape is under test.
    signal = vs.sensor_signal(diagram, sensor, warn=False)
    g = signal.values
    mu = signal.potential_mev
    peaks = np.flatnonzero((g[1:-1] > g[:-2]) & (g[1:-1] >= g[2:])) + 1
    assert len(peaks) == 3
    # At each peak the potential is at a level of the sensor (a multiple of
    # its charging energy), to within one step.
    levels = mu[peaks] / device.charging_energies_mev[-1, -1]
    np.testing.assert_allclose(levels, np.round(levels), atol=arm * step / 1.0)
    np.testing.assert_allclose(np.diff(values[peaks]), period_mv, atol=2 * step)
    # Height and full width at half maximum of the middle peak.
    middle = peaks[1]
    # Its height: 1, plus the tails of all the other peaks.
    k = np.arange(1, 100000)
    tails = 2 * np.sum((width / 2) ** 2 / ((k * device.charging_energies_mev[-1, -1]) ** 2
                                            + (width / 2) ** 2))
    assert g[middle] == pytest.approx(1.0 + tails, rel=2e-3)
    above = np.flatnonzero(g > 0.5 * g[middle])
    above = above[np.abs(above - middle) < 0.5 * period_mv / step]
    measured_width = (above[-1] - above[0]) * step * arm
    assert measured_width == pytest.approx(width, abs=2 * step * arm + 0.01 * width)


def test_a_sensor_needs_a_width():
    with pytest.raises(ValueError, match="its Coulomb peak has no width"):
        vs.Sensor("S", temperature_k=0.0, tunnel_rate_hz=0.0)


def test_only_sensors_have_a_signal():
    device = quadruple_dot_with_sensor()
    diagram = vs.solve(vs.Scan(device, vs.gate_axis(device, "P1", 0, 1, 2), around=AROUND))
    with pytest.raises(vs.DeviceError, match="'D1' is not a sensor of the device"):
        vs.sensor_signal(diagram, vs.Sensor("D1"))


def test_each_of_two_sensors_sees_the_array_through_its_own_coupling():
    # S1 beside D1, S2 beside D2: an electron entering D1 moves S1 more.
    # Sensors left out of the ground state hold their charge, so tuning one
    # leaves the other where it was tuned.
    device = vs.Device.from_capacitances(
        ["D1", "D2"], ["P1", "P2", "G1", "G2"],
        [[8.0, 1.0, 0.3, 0.1], [1.0, 7.5, 0.1, 0.3], [0.6, 0.1, 7.0, 0.0],
         [0.1, 0.6, 0.0, 7.0]],
        {("D1", "D2"): 10.0, ("D1", "S1"): 6.0, ("D2", "S2"): 6.0, ("D2", "S1"): 1.0,
         ("D1", "S2"): 1.0}, [30.0, 30.0, 50.0, 50.0], sensors=["S1", "S2"])
    # Peaks wide enough that both steps stay on the rising flank.
    sensors = [vs.Sensor(name, tunnel_rate_hz=1e12) for name in ("S1", "S2")]
    centre = vs.operating_point(device, [2, 2], include_sensors=False)
    for sensor in sensors:
        centre = vs.tune_sensor(device, centre, sensor, include_sensors=False)
    diagram = vs.solve(vs.Scan(device, vs.virtual_axis(device, "D1", 0.0, 18.0, 181),
                               around=centre), include_sensors=False)
    step = np.flatnonzero(np.diff(diagram.occupation("D1")))
    assert len(step) == 1 and np.all(diagram.occupation("D2") == 2)
    d1 = device.dot_index("D1")
    changes = {}
    for sensor in sensors:
        s = device.sensor_index(sensor.name)
        g = vs.sensor_signal(diagram, sensor, warn=False).values
        period = device.charging_energies_mev[s, s]
        coupling = device.charging_energies_mev[s, d1]
        detuning = sensor.steepest_detuning_mev
        expected = sensor.peak_conductance_e2h * (_comb(detuning + coupling, sensor.width_mev, period)
                                              - _comb(detuning, sensor.width_mev, period))
        changes[sensor.name] = g[step[0] + 1] - g[step[0]]
        assert changes[sensor.name] == pytest.approx(expected, rel=1e-6)
        # Off the step, the virtual gate keeps both sensors where they were tuned.
        assert np.ptp(g[: step[0] + 1]) < 1e-9 and np.ptp(g[step[0] + 1:]) < 1e-9
    assert changes["S1"] > changes["S2"] > 0


PHYSICAL = [
    vs.Sensor("S", peak_conductance_e2h=0.4, temperature_k=0.08, tunnel_rate_hz=4e11,
              peak_shape="physical"),
    vs.Sensor("S", peak_conductance_e2h=0.4, temperature_k=0.1, tunnel_rate_hz=1e12,
              peak_shape="physical", barrier_energy_mev=0.1, barrier_share=0.2),
]


@pytest.mark.parametrize("sensor", PHYSICAL)
def test_a_physical_peak_reads_the_levels_transmission_over_the_fermi_window(sensor):
    # The signal along a sweep is the shape's peaks at the sensor's
    # potential, its width and steepest point are the shape's, and a tuned
    # sensor sits at the shape's steepest rise.
    from velmora_sim.measurement.peak_shape import PeakShape

    shape = PeakShape(temperature_k=sensor.temperature_k, tunnel_rate_hz=sensor.tunnel_rate_hz,
                      barrier_energy_mev=sensor.barrier_energy_mev,
                      barrier_share=sensor.barrier_share)
    device = quadruple_dot_with_sensor()
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D2", 0.0, 25.0, 251),
                          around=AROUND, sensor=sensor)
    diagram = vs.solve(scan)
    signal = vs.sensor_signal(diagram, sensor, warn=False)
    period = device.charging_energies_mev[-1, -1]
    np.testing.assert_allclose(signal.values,
                               0.4 * shape.peaks(signal.potential_mev, period), rtol=1e-12)
    assert sensor.width_mev == shape.width_mev
    level = (signal.potential_mev[0] + 0.5 * period) % period - 0.5 * period
    assert level == pytest.approx(shape.steepest_rise_mev, abs=1e-9)
    # The Lorentzian of summed widths is another shape: wider than the
    # convolution, and the default.
    assert vs.Sensor("S", temperature_k=0.08, tunnel_rate_hz=4e11).shape is None
    assert PHYSICAL[0].width_mev < vs.Sensor("S", temperature_k=0.08,
                                             tunnel_rate_hz=4e11).width_mev


def test_an_asymmetric_sensor_warns_at_its_own_top():
    sensor = PHYSICAL[1]
    device = quadruple_dot_with_sensor()
    period = device.charging_energies_mev[-1, -1]
    top, valley = sensor.turns_mev(period)
    assert top == pytest.approx(sensor.shape.top_mev)
    assert top < valley < top + period
    # Tuned just below its top, a sweep that adds one electron to D4 lifts
    # the sensor over the top: warned as a top, at the shape's top.
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D4", 0.0, 25.0, 101),
                          around=AROUND, sensor=sensor, detuning_mev=top - 0.01)
    with pytest.warns(vs.SensorReadoutWarning, match="over the top of its Coulomb peak at"):
        vs.sensor_signal(vs.solve(scan), sensor)
