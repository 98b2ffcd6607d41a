"""Every input of the layer is checked where it enters: a wrong value is
refused with the parameter, the value and what is wrong, and a sensor that
cannot tell the configurations apart is warned about."""

from __future__ import annotations

import pickle
import warnings

import numpy as np
import pytest

import velmora_sim as vs
from sim_support import double_dot, quadruple_dot_with_sensor

QUAD = quadruple_dot_with_sensor()
SENSOR = vs.Sensor("S")
FINE = "; an electron temperature must be finite and at least 0"
SEED = ("; give an integer from 0 to 2**63 - 1 or a numpy.random.SeedSequence (one seed, one "
        "result; numpy.random.SeedSequence() draws fresh entropy, and its .entropy gives the "
        "same result again)")


def _line() -> vs.Scan:
    return vs.Scan(QUAD, vs.gate_axis(QUAD, "P1", -1.0, 1.0, 3),
                   around=vs.operating_point(QUAD, [2, 2, 2, 2]))


def _diagram() -> vs.ChargeDiagram:
    return vs.solve(_line())


@pytest.mark.parametrize("call, error, message", [
    (lambda: vs.Sensor("S", temperature_k=np.nan), ValueError, "Sensor S: temperature_k = nan K" + FINE),
    (lambda: vs.Sensor("S", temperature_k=np.inf), ValueError, "Sensor S: temperature_k = inf K" + FINE),
    (lambda: vs.Sensor("S", temperature_k=-0.1), ValueError, "Sensor S: temperature_k = -0.1 K" + FINE),
    (lambda: vs.Sensor("S", temperature_k=100), ValueError,
     "Sensor S: temperature_k = 100 K; a sensing dot's Coulomb peaks merge above about 10 K "
     "(there k_B T = 0.86 meV, a peak 3.0 meV wide, as wide as a few-meV charging energy): "
     "electrons in a dilution refrigerator are at 0.01-0.3 K (100 mK is temperature_k=0.1)"),
    (lambda: vs.Sensor("S", tunnel_rate_hz=np.nan), ValueError,
     "Sensor S: tunnel_rate_hz = nan Hz; a tunnel rate must be finite and at least 0"),
    (lambda: vs.Sensor("S", peak_shape="gaussian"), ValueError,
     "Sensor S: peak_shape = 'gaussian'; it must be 'lorentzian' (a Lorentzian of the summed "
     "widths) or 'physical' (the level's transmission over the Fermi window)"),
    (lambda: vs.Sensor("S", barrier_energy_mev=0.1), ValueError,
     "Sensor S: barrier_energy_mev = 0.1 meV; an energy-dependent barrier shapes the physical "
     "peak: give peak_shape='physical' too"),
    (lambda: vs.Sensor("S", barrier_share=0.2), ValueError,
     "Sensor S: barrier_share = 0.2; an energy-dependent barrier shapes the physical peak: "
     "give peak_shape='physical' too"),
    (lambda: vs.Sensor("S", peak_shape="physical", barrier_energy_mev=0.0), ValueError,
     "Sensor S: barrier_energy_mev = 0 meV; the energy over which a barrier's rate grows "
     "e-fold must be nonzero (inf for rates that do not depend on energy)"),
    (lambda: vs.Sensor("S", peak_shape="physical", barrier_share=1.5), ValueError,
     "Sensor S: barrier_share = 1.5; the energy-dependent barrier's share of the tunnel rate "
     "must be between 0 and 1"),
    (lambda: vs.Sensor("S", peak_shape="physical", barrier_share="half"), TypeError,
     "Sensor S: barrier_share = 'half'; it must be a real number"),
    (lambda: vs.Sensor("S", tunnel_rate_hz=-1e9), ValueError,
     "Sensor S: tunnel_rate_hz = -1e+09 Hz; a tunnel rate must be finite and at least 0"),
    (lambda: vs.Sensor("S", peak_conductance_e2h=np.nan), ValueError,
     "Sensor S: peak_conductance_e2h = nan e²/h; a peak conductance must be finite and positive"),
    (lambda: vs.Sensor("S", peak_conductance_e2h=-0.5), ValueError,
     "Sensor S: peak_conductance_e2h = -0.5 e²/h; a peak conductance must be finite and positive"),
    (lambda: vs.Sensor("S", peak_conductance_e2h="high"), TypeError,
     "Sensor S: peak_conductance_e2h = 'high'; it must be a real number (in e²/h)"),
    (lambda: vs.Sensor("S", temperature_k=0.0), ValueError,
     "sensor S: its Coulomb peak has no width; give it a temperature or a tunnel rate"),
    (lambda: vs.gate_axis(QUAD, "P1", 0.0, 10.0, 2.5), ValueError,
     "gate_axis P1: num = 2.5; the number of points must be a whole number, at least 1"),
    (lambda: vs.gate_axis(QUAD, "P1", 0.0, 10.0, 0), ValueError,
     "gate_axis P1: num = 0; the number of points must be a whole number, at least 1"),
    (lambda: vs.gate_axis(QUAD, "P1", 0.0, np.nan, 10), ValueError,
     "gate_axis P1: stop = nan mV; the ends of a sweep must be finite voltages"),
    (lambda: vs.virtual_axis(QUAD, "D2", -np.inf, 10.0, 10), ValueError,
     "virtual_axis D2: start = -inf mV; the ends of a sweep must be finite voltages"),
    (lambda: vs.Axis("vP9", "mV", [0.0, np.nan], np.zeros(5)), ValueError,
     "axis vP9: values[1] = nan; every entry must be finite"),
    (lambda: vs.Scan(QUAD, vs.gate_axis(double_dot(), "P1", 0.0, 1.0, 3)), ValueError,
     "axis P1 was built for the device 'double dot', not for this scan's device "
     "'quadruple dot': build each axis from the device it sweeps"),
    (lambda: vs.Scan(QUAD, vs.virtual_axis(vs.Device.from_capacitances(
        QUAD.dots, QUAD.gates, QUAD.gate_caps_af * 1.1, QUAD.mutual_caps_af,
        QUAD.other_caps_af, sensors=QUAD.sensors, name="quadruple dot"), "D1", 0, 1, 3)),
     ValueError,
     "axis vP1 was built for the device 'quadruple dot', not for this scan's device "
     "'quadruple dot' (another one of that name): build each axis from the device it sweeps"),
    (lambda: vs.Scan(QUAD, "P1"), TypeError,
     "Scan: an axis is 'P1'; a scan's axes must be Axis objects (gate_axis, virtual_axis)"),
    (lambda: vs.Scan(QUAD, vs.gate_axis(QUAD, "P1", 0, 1, 3), around={"P2": np.nan}),
     vs.DeviceError, "gate voltages: P2 = nan mV; every gate voltage must be finite"),
    (lambda: vs.Scan(QUAD, vs.gate_axis(QUAD, "P1", 0, 1, 3), around={"P2": "1 V"}),
     TypeError, "gate voltages: P2 = '1 V'; it must be a real number (in mV)"),
    (lambda: vs.solve(_line(), n_charge=-3), ValueError,
     "solve: n_charge = -3; the number of electrons in the array must be a whole number, "
     "at least 0"),
    (lambda: vs.solve(_line(), n_charge=2.5), ValueError,
     "solve: n_charge = 2.5; the number of electrons in the array must be a whole number, "
     "at least 0"),
    (lambda: vs.solve(_line(), tolerance=np.nan), ValueError,
     "solve: tolerance = nan; velmora's tolerance around one half must be finite and at least 0"),
    (lambda: vs.solve(QUAD), TypeError,
     "solve: scan is a Device; it must be a Scan (velmora_sim.Scan or sensor_scan)"),
    (lambda: vs.operating_point(QUAD, {"D1": np.nan}), vs.DeviceError,
     "operating_point: electrons of D1 = nan; a configuration holds a finite number of "
     "electrons, at least 0, on every dot"),
    (lambda: vs.operating_point(QUAD, [3, 3, -1, 3]), vs.DeviceError,
     "operating_point: electrons of D3 = -1; a configuration holds a finite number of "
     "electrons, at least 0, on every dot"),
    (lambda: vs.sensor_signal(_diagram(), "S"), TypeError,
     "sensor_signal: sensor is 'S'; it must be a Sensor (its name, peak conductance, "
     "electron temperature and tunnel rate), e.g. vs.Sensor('S')"),
    (lambda: vs.sensor_signal(_diagram(), SENSOR, noise=vs.WhiteNoise(sigma_e2h=0.01)), TypeError,
     "sensor_signal: noise is a WhiteNoise; it must be a Noise (or None), e.g. "
     "vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.005))"),
    (lambda: vs.sensor_signal(_line(), SENSOR), TypeError,
     "sensor_signal: diagram is a Scan; it must be the ChargeDiagram that solve gives"),
    (lambda: vs.sensor_signal(_diagram(), SENSOR, seed=None), TypeError,
     "sensor_signal: seed = None" + SEED),
    (lambda: vs.sensor_signal(_diagram(), SENSOR, seed=1.5), TypeError,
     "sensor_signal: seed = 1.5" + SEED),
    (lambda: vs.sensor_signal(_diagram(), SENSOR, seed=-1), ValueError,
     "sensor_signal: seed = -1" + SEED),
    (lambda: vs.coulomb_peaks(np.zeros(3), 0.0, 0.2), ValueError,
     "coulomb_peaks: charging_mev = 0 meV; the sensor's charging energy must be finite and "
     "positive"),
    (lambda: vs.coulomb_peaks(np.zeros(3), 2.0, np.nan), ValueError,
     "coulomb_peaks: width_mev = nan meV; a peak's width must be finite and positive"),
    (lambda: vs.tune_sensor(QUAD, {}, SENSOR, detuning_mev=np.nan), ValueError,
     "tune_sensor: detuning_mev = nan meV; it must be finite"),
])
def test_wrong_inputs_are_refused_where_they_enter(call, error, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error) as refused:
            call()
    assert str(refused.value) == message


def test_a_copy_of_the_device_takes_the_axes_of_the_original():
    # A device sent to another process is a copy with the same capacitances.
    copy = vs.Device.from_capacitances(QUAD.dots, QUAD.gates, QUAD.gate_caps_af,
                                       QUAD.mutual_caps_af, QUAD.other_caps_af,
                                       sensors=QUAD.sensors)
    assert vs.Scan(copy, vs.virtual_axis(QUAD, "D2", 0.0, 1.0, 3)).n_points == 3


def test_a_pickled_scan_leaves_its_point_matrix_behind_and_rebuilds_it_bit_for_bit():
    # Scans travel to Dask workers: a cached point matrix of a large scan
    # would travel with them.
    scan = vs.Scan(QUAD, vs.virtual_axis(QUAD, "D2", -30, 30, 300),
                   vs.virtual_axis(QUAD, "D3", -30, 30, 300), around={"SG": 40.0})
    before = len(pickle.dumps(scan))
    volts = scan.voltages
    copy = pickle.loads(pickle.dumps(scan))
    assert len(pickle.dumps(scan)) == before < volts.nbytes // 100
    assert "voltages" not in vars(copy)
    np.testing.assert_array_equal(copy.voltages, volts)


def test_a_scan_too_large_for_the_machine_says_so_in_terms_of_the_scan(monkeypatch):
    monkeypatch.setattr(vs._checks, "physical_memory_bytes", lambda: 8 * 2**30)
    scan = vs.Scan(QUAD, vs.virtual_axis(QUAD, "D2", -30, 30, 20000),
                   vs.virtual_axis(QUAD, "D3", -30, 30, 20000))
    advice = ("more than this machine's 8 GiB: use fewer points, or solve it in row blocks "
              "(velmora_sim.training.batches.lazy_voltages and solve_blocks)")
    with pytest.raises(MemoryError) as refused:
        vs.solve(scan)
    # With the sensor in the ground state, its occupation and induced
    # charge are two more numbers a point.
    assert str(refused.value) == ("the scan of 20000 × 20000 points (vP2 × vP3) needs about "
                                  "38.7 GiB to solve it (13 numbers of 8 bytes a point), "
                                  + advice)
    with pytest.raises(MemoryError) as refused:
        scan.voltages
    assert str(refused.value) == ("the scan of 20000 × 20000 points (vP2 × vP3) needs about "
                                  "14.9 GiB to hold its gate voltages (5 numbers of 8 bytes "
                                  "a point), more than this machine's 8 GiB: use fewer "
                                  "points, or solve it in row blocks "
                                  "(velmora_sim.training.batches.lazy_voltages and solve_blocks)")


def test_a_failed_allocation_names_the_scan(monkeypatch):
    def no_memory(*args, **kwargs):
        raise MemoryError("Unable to allocate 8.94 GiB for an array with shape (3, 400000000)")

    scan = _line()
    monkeypatch.setattr(vs.Scan, "coordinates", no_memory)
    with pytest.raises(MemoryError) as refused:
        vs.solve(scan)
    assert str(refused.value) == (
        "the scan of 3 points (P1) needs about 288 bytes to solve it (12 numbers of 8 bytes a "
        "point), and that much memory could not be had: use fewer points, or solve it in row "
        "blocks (velmora_sim.training.batches.lazy_voltages and solve_blocks)")
    assert "Unable to allocate" in str(refused.value.__cause__)


# A sensor too narrow for the quick start's quadruple dot: a 0.228 meV peak,
# over whose top one electron on D3 (0.14 meV) carries the sensor.
NARROW = vs.Sensor("S", peak_conductance_e2h=0.5, temperature_k=0.1, tunnel_rate_hz=3e11)


def _quick_start_diagram(sensor: vs.Sensor, resolution: int = 60) -> vs.ChargeDiagram:
    centre = vs.operating_point(QUAD, [3, 3, 3, 3], around={"SG": 40.0})
    return vs.solve(vs.sensor_scan(QUAD, vs.virtual_axis(QUAD, "D2", -30, 30, resolution),
                                   vs.virtual_axis(QUAD, "D3", -30, 30, resolution),
                                   around=centre, sensor=sensor))


def test_a_sensor_passing_over_its_peak_is_warned_about():
    diagram = _quick_start_diagram(NARROW)
    with pytest.warns(vs.SensorReadoutWarning) as caught:
        signal = vs.sensor_signal(diagram, NARROW)
    mu = signal.potential_mev
    period = QUAD.charging_energies_mev[-1, -1]
    top = np.round(mu.mean() / period) * period
    assert mu.min() < top < mu.max()
    assert str(caught[0].message) == (
        f"sensor S passes over the top of its Coulomb peak at {top:.4g} meV within the scan: "
        f"without noise its potential spans {mu.min():.4g} to {mu.max():.4g} meV (a peak of "
        f"full width 0.2278 meV every {period:.4g} meV), so configurations on the two sides "
        f"read the same conductance. Widen the peak (temperature or tunnel rate), sweep less, "
        f"or tune the sensor (detuning_mev) so that its potential stays on one flank")
    # And the signal does repeat: two configurations read the same value.
    levels = {}
    for n, g in zip(diagram.occupations.reshape(-1, 4), signal.values.ravel()):
        levels.setdefault(tuple(n), g)
    values = np.sort(list(levels.values()))
    assert np.min(np.diff(values)) < 0.002


def test_a_sensor_on_one_flank_is_not_warned_about():
    sensor = vs.Sensor("S", peak_conductance_e2h=1.0, temperature_k=0.1, tunnel_rate_hz=1.5e12)
    diagram = _quick_start_diagram(sensor)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vs.sensor_signal(diagram, sensor, noise=vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.01)),
                         seed=3)
        vs.sensor_signal(diagram, sensor, noise=vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.01)),
                         seed=3, warn=False)


def _one_electron_steps(diagram, clean, dot, axis):
    """The noiseless signal's steps between neighbouring pixels along one
    axis of the image (1: the fast one) where only `dot` gains or loses an
    electron."""
    change = np.diff(diagram.occupations, axis=axis)
    only = (change[..., dot] != 0) & (np.abs(change).sum(axis=-1) == 1)
    return np.abs(np.diff(clean, axis=axis))[only]


def test_a_step_smaller_than_the_white_noise_is_warned_about():
    sensor = vs.Sensor("S", peak_conductance_e2h=1.0, temperature_k=0.1, tunnel_rate_hz=1.5e12)
    diagram = _quick_start_diagram(sensor, resolution=30)
    clean = vs.sensor_signal(diagram, sensor).values
    # D2's steps along both axes of the image (30 rows: every one is read).
    steps = np.concatenate([_one_electron_steps(diagram, clean, 1, axis) for axis in (1, 0)])
    step = np.median(steps)
    sigma = 1.5 * step
    with pytest.warns(vs.SensorReadoutWarning) as caught:
        vs.sensor_signal(diagram, sensor, noise=vs.Noise(white=vs.WhiteNoise(sigma_e2h=sigma)),
                         seed=3)
    messages = [str(w.message) for w in caught]
    assert messages[0] == (
        f"one electron on D2 moves the signal of sensor S by {step:.3g} e²/h (the median of "
        f"{len(steps)} of its steps between neighbouring points of the scan), less than the "
        f"white noise (sigma {sigma:.3g} e²/h): its transitions are lost in the noise. Tune "
        f"the sensor to its steep flank, bring it closer to D2, or lower the noise")
    # D3, closer to the sensor, steps by more than the noise.
    assert len(messages) == 1


def test_a_step_resolved_across_the_lines_is_not_called_lost_in_the_noise():
    # A double dot at (1, 1) with t = 20 ueV, its virtual plungers turned by
    # 1 degree: D2's lines run nearly along the fast axis, which crosses them
    # rarely and through their tunnel-broadened width, by a tenth of the step
    # that the slow axis sees at every crossing.
    device = vs.Device.from_energies(
        ["D1", "D2"], ["P1", "P2", "SG"],
        [[3.0, 0.6, 0.12], [0.6, 3.2, 0.2], [0.12, 0.2, 2.0]],
        [[0.10, 0.03, 0.007], [0.03, 0.09, 0.01], [0.005, 0.01, 0.09]],
        sensors=["S"], tunnel_couplings_mev={("D1", "D2"): 0.02}, temperature_k=0.05)
    sensor = vs.Sensor("S", peak_conductance_e2h=1.0, temperature_k=0.1, tunnel_rate_hz=1.5e12)
    virtual = device.virtual_gate_matrix
    turn = np.radians(1.0)
    values = np.linspace(-20.0, 20.0, 64)
    around = vs.tune_sensor(device, vs.operating_point(device, [1, 1], around={"SG": 40.0}),
                            sensor)
    scan = vs.Scan(device,
                   vs.Axis("x", "mV", values, np.cos(turn) * virtual[:, 0]
                           + np.sin(turn) * virtual[:, 1]),
                   vs.Axis("y", "mV", values, np.cos(turn) * virtual[:, 1]
                           - np.sin(turn) * virtual[:, 0]), around=around)
    diagram = vs.solve(scan)
    clean = vs.sensor_signal(diagram, sensor).values
    sigma = 0.02
    across = np.median(_one_electron_steps(diagram, clean, 1, 0))
    along = np.median(_one_electron_steps(diagram, clean, 1, 1))
    assert across > 8 * sigma > 8 * along
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vs.sensor_signal(diagram, sensor, noise=vs.Noise(white=vs.WhiteNoise(sigma_e2h=sigma)),
                         seed=3)
