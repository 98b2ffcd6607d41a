"""Diagrams and sensor signals as xarray Datasets, with named dimensions,
coordinates and units, as measurement frameworks and analysis notebooks
hold them (needs xarray: ``pip install "velmora[training]"``).

The scan's axes become the dimensions, named by their labels (``vP1``,
``P2``, ...) and ordered as the data are, the slow axis first; each axis's
values in mV are its coordinate. The operating point and each axis's
direction in gate space travel along as data variables, so that every
pixel can be turned back into gate voltages.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from .diagrams import ChargeDiagram
    from .scans import Scan
    from .sensor import SensorSignal


def xarray() -> Any:
    """The xarray module, or an ImportError that says how to get it."""
    try:
        return importlib.import_module("xarray")
    except ImportError as error:
        raise ImportError("xarray is needed to convert results to Datasets: "
                          "pip install \"velmora[training]\"") from error


def scan_dims(scan: Scan) -> tuple[str, ...]:
    """Dimension names of the scan's grid, slow axis first: the axes' labels,
    made distinct by a suffix where two axes share one."""
    labels = [axis.label for axis in scan.axes]
    if len(set(labels)) < len(labels):
        labels = [f"{label}_{i + 1}" for i, label in enumerate(labels)]
    return tuple(reversed(labels))


def _scan_variables(scan: Scan) -> tuple[dict[str, Any], dict[str, Any]]:
    """(coordinates, data variables) that every result of the scan carries."""
    dims = scan_dims(scan)
    device = scan.device
    coords: dict[str, Any] = {
        dim: (dim, axis.values, {"units": axis.unit, "long_name": axis.label})
        for dim, axis in zip(reversed(dims), scan.axes)}
    coords["gate"] = ("gate", list(device.gates))
    variables = {
        "origin": ("gate", np.asarray(scan.origin),
                   {"units": "mV", "long_name": "operating point"}),
        "direction": (("axis", "gate"), np.stack([axis.direction for axis in scan.axes]),
                      {"units": "mV/mV",
                       "long_name": "gate voltages of one step along each axis"}),
    }
    coords["axis"] = ("axis", list(reversed(dims)))
    return coords, variables


def diagram_dataset(diagram: ChargeDiagram) -> Any:
    """See ChargeDiagram.to_xarray."""
    xr = xarray()
    scan = diagram.scan
    dims = scan_dims(scan)
    coords, variables = _scan_variables(scan)
    coords["dot"] = ("dot", list(scan.device.dots))
    variables["occupation"] = ((*dims, "dot"), np.asarray(diagram.occupations),
                               {"units": "electrons", "long_name": "ground-state occupation"})
    attrs: dict[str, Any] = {"device": scan.device.name, "tolerance": diagram.tolerance,
                             "below_zero_points": diagram.below_zero_points,
                             "short_points": diagram.short_points}
    if diagram.n_charge is not None:
        attrs["n_charge"] = diagram.n_charge
    return xr.Dataset(variables, coords=coords, attrs=attrs)


def signal_dataset(signal: SensorSignal) -> Any:
    """See SensorSignal.to_xarray."""
    xr = xarray()
    scan = signal.scan
    dims = scan_dims(scan)
    coords, variables = _scan_variables(scan)
    variables["conductance"] = (dims, np.asarray(signal.values),
                                {"units": signal.unit,
                                 "long_name": f"conductance of sensor {signal.sensor.name}"})
    variables["sensor_potential"] = (dims, np.asarray(signal.potential_mev),
                                     {"units": "meV",
                                      "long_name": "electrochemical potential of the sensor"})
    sensor = signal.sensor
    attrs = {"device": scan.device.name, "sensor": sensor.name,
             "peak_conductance": sensor.peak_conductance,
             "temperature_k": sensor.temperature_k, "tunnel_rate_hz": sensor.tunnel_rate_hz}
    return xr.Dataset(variables, coords=coords, attrs=attrs)
