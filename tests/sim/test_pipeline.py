"""A measurement's chain: the ground state with the dots' charge noise, the
occupations the sweep sees, each sensor's signal; every stage from its own
stream of one seed, and latching outside the training sets."""

from __future__ import annotations

import numpy as np
import pytest

import velmora_sim as vs
from sim_support import double_dot_with_sensor, quadruple_dot_with_sensor
from velmora_sim.measurement import swept

NOISE = vs.Noise(dwell_s=1e-3, white=vs.WhiteNoise(sigma_e2h=0.004),
                 pink=vs.PinkNoise(amplitude_mev=0.001),
                 telegraph=vs.TelegraphNoise(coupling_mev=0.01, mean_time_low_s=0.02,
                                             mean_time_high_s=0.01),
                 pickup=vs.Pickup(frequency_hz=50.0, amplitude_e2h=0.002))


def _two_sensor_device() -> vs.Device:
    # A double dot between two identical sensing dots, each beside one dot.
    return vs.Device.from_capacitances(
        ["D1", "D2"], ["P1", "P2", "SG1", "SG2"],
        [[8.0, 1.2, 0.3, 0.1], [1.1, 7.5, 0.1, 0.3], [0.4, 0.1, 9.0, 0.0],
         [0.1, 0.4, 0.0, 9.0]],
        {("D1", "D2"): 11.0, ("D1", "S1"): 4.0, ("D2", "S2"): 4.0},
        [30.0, 32.0, 60.0, 60.0], sensors=["S1", "S2"])


def test_a_measurement_is_its_stages_run_with_the_seeds_streams():
    # Two sensors: the first reads the seed's own streams, the second its
    # child (6, 1); the dots' charge noise and latching draw from keys 3 and 5.
    device = _two_sensor_device()
    sensors = (vs.Sensor("S1", temperature_k=0.1, tunnel_rate_hz=5e11),
               vs.Sensor("S2", temperature_k=0.1, tunnel_rate_hz=5e11))
    centre = vs.operating_point(device, [0.5, 0.5])
    scan = vs.Scan(device, vs.virtual_axis(device, "D1", -15.0, 15.0, 30),
                   vs.virtual_axis(device, "D2", -15.0, 15.0, 20), around=centre)
    charge_noise = (vs.DotJump("D2", 200, 0.2), vs.DotChargeNoise(amplitude_mev=0.003))
    latching = vs.Latching(tunnel_rates_hz={"D1": 400.0})
    seed = 11
    measured = vs.measure(scan, sensors, noise=NOISE, charge_noise=charge_noise,
                          artefacts=latching, seed=seed, warn=False)
    diagram = vs.solve(scan, charge_noise=charge_noise, seed=seed, warn=False)
    seen = swept(diagram, latching, dwell_s=NOISE.dwell_s, seed=seed)
    np.testing.assert_array_equal(measured.diagram.occupations, diagram.occupations)
    np.testing.assert_array_equal(measured.measured_occupations, seen.occupations)
    further = np.random.SeedSequence(seed, spawn_key=(6, 1))
    for signal, sensor, sensor_seed in zip(measured.signals, sensors, (seed, further)):
        expected = vs.sensor_signal(seen, sensor, noise=NOISE, seed=sensor_seed, warn=False)
        np.testing.assert_array_equal(signal.values, expected.values)
    # Identical sensors on the same seed would read identical white noise;
    # the second reads noise of its own.
    quiet = vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.01))
    twins = vs.measure(scan, (sensors[0], sensors[0]), noise=quiet, seed=seed, warn=False)
    noiseless = vs.sensor_signal(twins.seen, sensors[0], warn=False).values
    first, second = (s.values - noiseless for s in twins.signals)
    assert abs(np.corrcoef(first.ravel(), second.ravel())[0, 1]) < 0.15
    assert first.std() == pytest.approx(0.01, rel=0.15)


def test_a_slow_lead_lags_the_measured_line_and_the_sensor_reads_the_lag():
    # D1 crosses its 0 -> 1 lead transition once in every row (vP1 fast);
    # with Γ dwell = 0.3 the electron arrives k pixels late with
    # probability (1 - p)^k p, p = 1 - exp(-0.3): a mean lag of 2.86 pixels.
    device = double_dot_with_sensor()
    sensor = vs.Sensor("S", temperature_k=0.1, tunnel_rate_hz=6e11)
    centre = vs.operating_point(device, {"D1": 0.5, "D2": 0.0}, around={"SG": 50.0})
    rows, columns = 600, 60
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D1", -3.0, 3.0, columns),
                          vs.virtual_axis(device, "D2", -0.0, 0.0, rows), around=centre,
                          sensor=sensor, detuning_mev=-0.3)
    dwell = 1e-3
    measured = vs.measure(scan, sensor, noise=vs.Noise(dwell_s=dwell),
                          artefacts=vs.Latching(tunnel_rates_hz={"D1": 0.3 / dwell}), seed=2,
                          warn=False)
    ground = measured.diagram.occupation("D1")
    seen = measured.seen.occupation("D1")
    lags = (seen == 0).sum(axis=1) - (ground == 0).sum(axis=1)
    p = 1.0 - np.exp(-0.3)
    assert lags.mean() == pytest.approx((1 - p) / p, abs=5 * np.sqrt(1 - p) / p / np.sqrt(rows))
    assert np.all(measured.seen.occupation("D2") == measured.diagram.occupation("D2"))
    # Where the charge is held behind, the sensor reads the old
    # configuration (the sweep is compensated: the sensor's potential moves
    # with the array's charge alone), a step of 0.1 e²/h below the new one.
    unlatched = vs.measure(scan, sensor, warn=False).signal.values
    held = seen != ground
    assert held.sum() > rows
    before = unlatched[:, :1]  # every row starts with D1 empty
    np.testing.assert_allclose(measured.signal.values[held],
                               np.broadcast_to(before, held.shape)[held], rtol=0, atol=1e-9)
    assert np.all(measured.signal.values[~held] == unlatched[~held])


def test_a_measurement_s_warnings_name_the_caller_s_line():
    # The scan drives D1 below zero (solve's warning) and the untuned
    # sensors pass through the valley between two peaks (each sensor's):
    # every warning names this file, where measure was called.
    device = _two_sensor_device()
    sensors = (vs.Sensor("S1", temperature_k=0.1, tunnel_rate_hz=5e11),
               vs.Sensor("S2", temperature_k=0.1, tunnel_rate_hz=5e11))
    scan = vs.Scan(device, vs.virtual_axis(device, "D1", -15.0, 15.0, 30),
                   around=vs.operating_point(device, [0.5, 0.5]))
    with pytest.warns(UserWarning) as caught:
        vs.measure(scan, sensors)
    assert {record.category for record in caught} == {vs.InducedChargeWarning,
                                                      vs.SensorReadoutWarning}
    assert {record.filename for record in caught} == {__file__}


@pytest.mark.parametrize("call, error, message", [
    (lambda scan, sensor: vs.measure(scan, []), ValueError,
     "measure: sensors is empty; a measurement needs at least one Sensor"),
    (lambda scan, sensor: vs.measure(scan, [sensor], noise=[NOISE, NOISE]), ValueError,
     "measure: noise holds 2 entries for 1 sensors; give one Noise for every sensor, one per "
     "sensor, or None"),
    (lambda scan, sensor: vs.measure(scan, sensor, noise=vs.WhiteNoise(sigma_e2h=0.01)), TypeError,
     "measure: noise is a WhiteNoise; it must be a Noise, one per sensor, or None"),
    (lambda scan, sensor: vs.measure(scan, [sensor, sensor],
                                     noise=[vs.Noise(dwell_s=1e-3), vs.Noise(dwell_s=2e-3)]),
     ValueError, "measure: the sensors' noises have dwell_s = 0.001, 0.002 s; one sweep spends "
     "one time on each point"),
    (lambda scan, sensor: vs.measure(scan, sensor, artefacts=300.0), TypeError,
     "swept: artefacts holds a float; each must change the occupations the sweep sees through "
     "an occupations(occupations, device, dwell_s, seed) method, e.g. "
     "Latching(tunnel_rates_hz={'D1': 300.0})"),
    (lambda scan, sensor: vs.measure(scan, [sensor, sensor], warn=False).signal, ValueError,
     "Measurement: 2 sensors read this measurement (S, S); take each one's signal from "
     "signals"),
    (lambda scan, sensor: vs.measure(scan, sensor, seed=-2), ValueError,
     "measure: seed = -2; give an integer from 0 to 2**63 - 1 or a numpy.random.SeedSequence (one "
     "seed, one result; numpy.random.SeedSequence() draws fresh entropy, and its .entropy "
     "gives the same result again)"),
])
def test_wrong_measurements_are_refused_with_their_message(call, error, message):
    device = quadruple_dot_with_sensor()
    sensor = vs.Sensor("S", temperature_k=0.1, tunnel_rate_hz=3e11)
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 60.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D3", -5, 5, 10), around=centre,
                          sensor=sensor)
    with pytest.raises(error) as refused:
        call(scan, sensor)
    assert str(refused.value) == message
