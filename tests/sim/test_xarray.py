"""Diagrams and sensor signals as xarray Datasets: named dimensions in the
order of the data, coordinates and units, and enough to turn every pixel
back into the gate voltages it was measured at."""

from __future__ import annotations

import numpy as np
import pytest

import velmora_sim as vs
from sim_support import quadruple_dot_with_sensor

xr = pytest.importorskip("xarray")

SENSOR = vs.Sensor("S", tunnel_rate_hz=3e11)


@pytest.fixture(scope="module")
def measured():
    device = quadruple_dot_with_sensor()
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 40.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D2", -20, 20, 7),
                          vs.gate_axis(device, "P3", -10, 30, 5), around=centre, sensor=SENSOR)
    diagram = vs.solve(scan)
    return diagram, vs.sensor_signal(diagram, SENSOR,
                                     noise=vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.01)),
                                     seed=3, warn=False)


def test_a_diagram_has_the_scan_s_axes_as_dimensions_and_its_voltages(measured):
    diagram, _ = measured
    data = diagram.to_xarray()
    assert data["occupation"].dims == ("P3", "vP2", "dot")
    assert data["occupation"].attrs["units"] == "electrons"
    assert data["vP2"].attrs["units"] == "mV" and data["P3"].attrs["units"] == "mV"
    assert list(data["dot"].values) == ["D1", "D2", "D3", "D4"]
    np.testing.assert_array_equal(data["vP2"], np.linspace(-20, 20, 7))
    np.testing.assert_array_equal(data["occupation"], diagram.occupations)
    # Every pixel's gate voltages from the origin and the axes' directions.
    grid = xr.broadcast(data["P3"], data["vP2"])
    volts = (data["origin"].values + grid[1].values[..., None] * data["direction"][0].values
             + grid[0].values[..., None] * data["direction"][1].values)
    np.testing.assert_allclose(volts.reshape(-1, 5), diagram.scan.voltages, atol=1e-12)
    assert data.attrs["below_zero_points"] == diagram.below_zero_points


def test_a_signal_keeps_its_units_through_a_netcdf_file(measured, tmp_path):
    _, signal = measured
    signal.to_xarray().to_netcdf(tmp_path / "signal.nc", engine="h5netcdf")
    with xr.open_dataset(tmp_path / "signal.nc", engine="h5netcdf") as back:
        assert back["conductance"].dims == ("P3", "vP2")
        assert back["conductance"].attrs["units"] == "e²/h"
        assert back["sensor_potential"].attrs["units"] == "meV"
        np.testing.assert_array_equal(back["conductance"], signal.values)
        np.testing.assert_array_equal(back["sensor_potential"], signal.potential_mev)
        assert back.attrs["sensor"] == "S"


def test_two_axes_with_one_label_get_distinct_dimensions():
    device = quadruple_dot_with_sensor()
    axis = vs.gate_axis(device, "P1", 0, 10, 3)
    other = vs.Axis("P1", "mV", axis.values, vs.gate_axis(device, "P2", 0, 10, 3).direction)
    data = vs.solve(vs.Scan(device, axis, other), warn=False).to_xarray()
    assert data["occupation"].dims == ("P1_2", "P1_1", "dot")
