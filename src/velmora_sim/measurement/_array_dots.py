"""Settings that name dots of a device's array (not its sensors).

Charge noise, dot fluctuators and latching act on the array's dots; a
sensor is reached by the sensor's own noise sources instead, so a setting
that names one is refused with the source that does reach it.
"""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np
from numpy.typing import NDArray

from ..model.device import Device


def array_dot(device: Device, name: str, where: str, parameter: str, instead: str) -> int:
    """The row of one of the array's dots, a sensor refused.

    Parameters
    ----------
    device : Device
        The device named.
    name : str
        Name of a dot.
    where, parameter : str
        The setting that names it, for the message.
    instead : str
        Why a sensor is not taken (what reaches it instead).

    Returns
    -------
    int
        The dot's row, below ``device.n_dots``.

    Raises
    ------
    DeviceError
        If the device has no dot or sensor of that name.
    ValueError
        If `name` is a sensor's.
    """
    index = device.dot_index(name)
    if index >= device.n_dots:
        raise ValueError(f"{where}: {parameter} names {name!r}, a sensor; {instead}")
    return index


def per_dot(device: Device, values: float | Mapping[str, float], unnamed: float, where: str,
            parameter: str, instead: str) -> NDArray[np.float64]:
    """One value per dot of the array, from one for all or a mapping.

    Parameters
    ----------
    device : Device
        The device whose array's dots are given values.
    values : float or mapping of str to float
        One value for every dot, or dot name → value.
    unnamed : float
        The value of each dot a mapping does not name.
    where, parameter, instead : str
        As in `array_dot`.

    Returns
    -------
    numpy.ndarray of float64, shape (n_dots,)
        The values in the device's dot order.
    """
    if not isinstance(values, Mapping):
        return np.full(device.n_dots, float(values))
    result = np.full(device.n_dots, unnamed)
    for name, value in values.items():
        result[array_dot(device, name, where, parameter, instead)] = value
    return result
