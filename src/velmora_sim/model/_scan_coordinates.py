"""The dimensions, coordinates and gate-space variables that every xarray
Dataset of a scan's results carries.

The scan's axes become the dimensions, named by their labels (``vP1``,
``P2``, ...) and ordered as the data are, the slow axis first; each axis's
values in mV are its coordinate. The operating point and each axis's
direction in gate space travel along as data variables, so that every
pixel can be turned back into gate voltages.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from .scans import Scan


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


def scan_variables(scan: Scan) -> tuple[dict[str, Any], dict[str, Any]]:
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
