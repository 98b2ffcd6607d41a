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
    """Import xarray, saying how to install it where it is missing.

    Returns
    -------
    module
        The xarray module.

    Raises
    ------
    ImportError
        If xarray is not installed; the message names the extra that
        brings it (``velmora[training]``).
    """
    try:
        return importlib.import_module("xarray")
    except ImportError as error:
        raise ImportError("xarray is needed to convert results to Datasets: "
                          "pip install \"velmora[training]\"") from error


def scan_dims(scan: Scan) -> tuple[str, ...]:
    """Name the dimensions of a scan's grid.

    Parameters
    ----------
    scan : Scan
        The scan whose grid the dimensions name.

    Returns
    -------
    tuple of str
        One name per axis, slow axis first (the order of the data): the
        axes' labels, each suffixed with its axis number (``_1``, ``_2``,
        counted from the fast axis) where two axes share a label.
    """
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
    """Convert a charge diagram to an xarray Dataset (``ChargeDiagram.to_xarray``).

    Parameters
    ----------
    diagram : ChargeDiagram
        The diagram to convert.

    Returns
    -------
    xarray.Dataset
        ``occupation`` (electrons) over the scan's dimensions
        (:func:`scan_dims`) and ``dot``; each axis's values (mV) as its
        coordinate; ``origin`` (mV per gate) and ``direction`` (mV per mV,
        one row per axis) to turn pixels into gate voltages; the device's
        name, the tolerance, the counts of points below zero and short of
        the total, and the fixed total (electrons) if any, in ``attrs``.

    Raises
    ------
    ImportError
        If xarray is not installed.
    """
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
    """Convert a sensor signal to an xarray Dataset (``SensorSignal.to_xarray``).

    Parameters
    ----------
    signal : SensorSignal
        The signal to convert.

    Returns
    -------
    xarray.Dataset
        ``conductance`` (in the signal's unit) and ``sensor_potential``
        (meV) over the scan's dimensions (:func:`scan_dims`); each axis's
        values (mV) as its coordinate; ``origin`` (mV per gate) and
        ``direction`` (mV per mV, one row per axis); the device's and the
        sensor's names, the peak conductance, the sensor's temperature (K)
        and tunnel rate (Hz) in ``attrs``.

    Raises
    ------
    ImportError
        If xarray is not installed.
    """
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
