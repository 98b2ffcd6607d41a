"""The ground state of a closed array beside open sensors.

velmora's fixed-charge call fixes the total of every dot it is given, but a
sensor exchanges electrons with its own leads while the array's total stays
put. With the sensors' charges k held, the array is a closed group whose
induced charge the sensors' electrons lower: its energy is the left-out
model's (`Device.c_gd`, `c_dd_inv`, `cdd`) with the extra induced charge
C_as C_ss^-1 k (from the block inverse of the Maxwell matrix). With the
array held, the sensors are open dots whose induced charge the array's
electrons lower in the same way. The ground state is found by holding the
sensors at the charge the two alternations agree on, then trying every
charge within one electron of it on every sensor and keeping the
configuration of lowest total energy: the array's redistribution of a fixed
total moves a sensor's potential by a fraction of its charging energy, so
the sensors' ground state lies within one electron of it.

A sensor holds many electrons (its Coulomb peaks repeat every charging
energy), so its count has no floor: velmora, which raises a negative
induced charge to zero, is handed each sensor's induced charge raised by a
whole number of electrons that keeps it positive over the scan, and that
number is taken off its answer. A sensor's occupation is therefore the
constant-interaction model's count without a floor, the same at a point
whatever scan it is part of, and negative where the gates induce less than
no charge on it.
"""

from __future__ import annotations

import itertools

import numpy as np
from numpy.typing import NDArray

from ._solver import closed_ground_states, open_ground_states
from .scans import Scan
from .._units import E_AF_MV

Array = NDArray[np.float64]


def sensor_background(scan: Scan) -> Array:
    """Whole numbers of electrons that keep every sensor's induced charge
    at 1/2 or more over the scan.

    Parameters
    ----------
    scan : Scan
        The scan.

    Returns
    -------
    numpy.ndarray, shape (n_sensors,)
        Electrons per sensor, at least 0.
    """
    device = scan.device
    lowest = scan.minimum(device.gate_caps_af[device.n_dots:] / E_AF_MV)
    # Named with its type: NumPy 1.26's stubs type this ufunc result as Any.
    electrons: Array = np.ceil(np.maximum(0.5 - lowest, 0.0))
    return electrons


def closed_array_with_sensors(scan: Scan, n_charge: float, tolerance: float,
                              offsets: Array | None = None) -> tuple[Array, Array]:
    """Ground states of a closed array beside open sensors at every point.

    The configuration of the lowest total energy with `n_charge` electrons
    on the array while the sensors exchange electrons with their leads.

    Parameters
    ----------
    scan : Scan
        The scan.
    n_charge : float
        The array's total charge in electrons.
    tolerance : float
        velmora's tolerance around one half, in electrons.
    offsets : numpy.ndarray, shape (n_points, n_dots), optional
        Offset charges on the array's dots in electrons, in sweep order
        (default None: none).

    Returns
    -------
    array : numpy.ndarray, shape (n_points, n_dots)
        The array's occupations in electrons.
    sensors : numpy.ndarray, shape (n_points, n_sensors)
        The sensors' occupations in electrons (no floor: a sensor holds
        many).
    """
    device = scan.device
    n = device.n_dots
    energies = device.charging_energies_mev
    # Array's induced charge per sensor electron, n_dots x n_sensors.
    per_sensor = -np.linalg.solve(energies[:n, :n], energies[:n, n:])
    points, coupling = scan.coordinates(device.c_gd)
    induced = scan.project(device.gate_caps_af / E_AF_MV)
    if offsets is not None:
        # Each dot's offset is one more gate, coupled to that dot alone.
        points = np.hstack([points, offsets])
        coupling = np.hstack([coupling, np.eye(n)])
        induced[:, :n] += offsets

    def array_given(sensors: Array) -> Array:
        return closed_ground_states(
            np.column_stack([points, sensors]), n_charge, np.hstack([coupling, per_sensor]),
            device.cdd, device.c_dd_inv, tolerance)

    def sensors_given(array: Array) -> Array:
        # The sensors' induced charge shifted by the array's own charge.
        shift = np.linalg.solve(energies[n:, n:], energies[n:, :n])
        sensors_induced = induced[:, n:] - (array - induced[:, :n]) @ shift.T + background
        return open_ground_states(sensors_induced, np.eye(device.n_sensors),
                                    np.ascontiguousarray(energies[n:, n:]), 0.5) - background

    background = sensor_background(scan)
    sensors = sensors_given(array_given(np.rint(induced[:, n:])))
    best_array = array_given(sensors)
    best_energy = _energy(np.hstack([best_array, sensors]), induced, energies)
    best_sensors = sensors
    for offset in itertools.product((0.0, -1.0, 1.0), repeat=device.n_sensors):
        if not any(offset):
            continue
        trial = sensors + np.array(offset)
        array = array_given(trial)
        energy = _energy(np.hstack([array, trial]), induced, energies)
        better = energy < best_energy
        best_array[better] = array[better]
        best_sensors = np.where(better[:, None], trial, best_sensors)
        best_energy = np.where(better, energy, best_energy)
    return best_array, best_sensors


def _energy(occupations: Array, induced: Array, energies: Array) -> Array:
    delta = occupations - induced
    energy: Array = np.einsum("pi,ij,pj->p", delta, energies, delta)
    return energy
