"""Charge sensing: the conductance of a sensing dot beside the array.

The sensor is a dot of the device, coupled capacitively to the array's dots
and to the gates. Its electrochemical potential, the energy of its next
level measured from its leads' Fermi level, is

    mu_s = sum_d E_sd n_d - sum_g alpha_sg V_g + E_ss / 2 + (its own charge) E_ss

with E the device's charging energies and alpha its lever arms. Every
electron that enters dot d lifts it by the mutual charging energy E_sd,
so the signal steps at every charge transition of the array. Current flows
when a level of the sensor lines up with the leads: the conductance is a
Coulomb peak, Lorentzian in mu_s, repeated every charging energy E_ss of
the sensor, with a full width at half maximum set by temperature
(3.525 k_B T, the width of a thermally broadened peak) and tunnelling
(hbar Gamma, the lifetime broadening).

The sensor's operating point (which flank of which peak it sits on) is set
by its plunger, through its virtual gate so that the array does not move
(`tune_sensor`), and is part of the scan's operating point.
"""

from __future__ import annotations

import math
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .arrays import columns_dot
from .device import Device, Voltages
from .diagrams import ChargeDiagram, solve
from .dwell_averages import average_over_states
from .noise import Noise, Seed
from .scans import Axis, Scan, scan, virtual_gate_matrix
from .units import HBAR_MEV_S, K_B_MEV_PER_K

# Full width at half maximum of -df/dE, the thermal peak shape cosh^-2(E / 2kT),
# in units of k_B T: 4 arccosh(sqrt 2).
THERMAL_FWHM_KT = 4.0 * np.arccosh(np.sqrt(2.0))


@dataclass(frozen=True)
class Sensor:
    """How one sensing dot of the device reads out: its peak conductance
    (in e²/h), electron temperature (K) and total tunnel rate to its leads
    (1/s). The peak's width is set by both."""

    name: str
    peak_conductance: float = 0.5
    temperature_k: float = 0.1
    tunnel_rate_hz: float = 0.0

    def __post_init__(self) -> None:
        if self.temperature_k < 0 or self.tunnel_rate_hz < 0:
            raise ValueError("a sensor's temperature and tunnel rate cannot be negative")
        if self.width_mev <= 0:
            raise ValueError(f"sensor {self.name}: its Coulomb peak has no width; give it a "
                             f"temperature or a tunnel rate")

    @property
    def width_mev(self) -> float:
        """Full width at half maximum of its Coulomb peak in meV."""
        return float(THERMAL_FWHM_KT * K_B_MEV_PER_K * self.temperature_k
                     + HBAR_MEV_S * self.tunnel_rate_hz)

    @property
    def steepest_detuning_mev(self) -> float:
        """The potential below a peak where the Lorentzian is steepest, rising:
        an electron added to the array raises the conductance there."""
        return -self.width_mev / (2.0 * math.sqrt(3.0))


def coulomb_peaks(potential_mev: NDArray[np.float64], charging_mev: float,
                  width_mev: float) -> NDArray[np.float64]:
    """Sum of Lorentzians of full width width_mev at every multiple of
    charging_mev, each of height 1 on its own: the closed form of
    sum_k g^2 / ((mu - k E)^2 + g^2), g = width / 2."""
    a = np.pi * width_mev / charging_mev
    values = np.multiply(potential_mev, 2.0 * np.pi / charging_mev)
    np.cos(values, out=values)
    np.subtract(np.cosh(a), values, out=values)
    np.divide(0.5 * a * np.sinh(a), values, out=values)
    return values


@dataclass(frozen=True, eq=False)
class SensorSignal:
    """The measured conductance of one sensor over a scan (scan.shape, in
    e²/h), and its potential (meV) with the noise that acted on it."""

    sensor: Sensor
    scan: Scan
    values: NDArray[np.float64]
    potential_mev: NDArray[np.float64]
    unit: str = "e²/h"

    @property
    def axes(self) -> tuple[Axis, ...]:
        return self.scan.axes

    def to_xarray(self) -> Any:
        """The signal as an xarray Dataset (needs xarray).

        Returns
        -------
        xarray.Dataset
            ``conductance`` (e²/h) and ``sensor_potential`` (meV) over the
            scan's axes, slow axis first, with each axis's values (mV) as
            its coordinate, ``origin`` and ``direction`` of the scan, and the
            sensor's settings in ``attrs``.
        """
        from .xarrays import signal_dataset
        return signal_dataset(self)


def sensor_potential(diagram: ChargeDiagram, sensor: str) -> NDArray[np.float64]:
    """mu_s of the sensor at every point (meV, shaped like the scan), with
    the array's occupations of the diagram (and its offset charges) and the
    sensor holding no charge of its own (its levels repeat every E_ss)."""
    device = diagram.scan.device
    s = device.sensor_index(sensor)
    energies = device.charging_energies
    occupations = diagram.occupations.reshape(-1, device.n_dots)
    mu = columns_dot(occupations, energies[s, : device.n_dots])
    if diagram.offset_charges is not None:
        # Offset charges on the dots reach the sensor as the dots' own do.
        mu -= columns_dot(diagram.offset_charges, energies[s, : device.n_dots])
    mu -= diagram.scan.project(device.lever_arms[s : s + 1])[:, 0]
    mu += 0.5 * energies[s, s]
    return mu.reshape(diagram.scan.shape)


def sensor_signal(diagram: ChargeDiagram, sensor: Sensor, noise: Noise | None = None,
                  seed: Seed = 0) -> SensorSignal:
    """The sensor's conductance over the diagram's scan; with noise, its
    charge noise shifts the potential, each point records the conductance
    averaged over its dwell (a fluctuator that switches during a point mixes
    the peak at both of its states), the readout filters it, settles and
    picks up, and white noise is added, all drawn from seed (one seed, one
    signal, bit for bit). Charge noise on the dots (`Noise.dots`) must
    already be in the diagram: `solve(scan, offset_charges=
    noise.offset_charges(scan, seed))`."""
    device = diagram.scan.device
    s = device.sensor_index(sensor.name)
    period = float(device.charging_energies[s, s])
    if noise is None:
        mu = sensor_potential(diagram, sensor.name).ravel()
        values = coulomb_peaks(mu, period, sensor.width_mev)
        values *= sensor.peak_conductance
    else:
        if noise.dots is not None and diagram.offset_charges is None:
            raise ValueError("sensor_signal: the noise has charge noise on the dots (dots=) but "
                             "the diagram was solved without it; solve it with "
                             "solve(scan, offset_charges=noise.offset_charges(scan, seed))")
        # The noise depends only on the seed and the number of points, and
        # NumPy lets go of the interpreter inside its loops: the charge noise,
        # the fluctuators and the white noise are drawn on three threads while
        # this one works out the sensor's potential. Each draws from its own stream, so the
        # result does not depend on the timing.
        n_points = diagram.scan.n_points
        with ThreadPoolExecutor(max_workers=3) as pool:
            slow = pool.submit(noise.slow_potential, n_points, seed)
            fractions = pool.submit(noise.telegraph_fractions, n_points, seed)
            white = pool.submit(noise.signal, n_points, seed)
            mu = sensor_potential(diagram, sensor.name).ravel()
            mu += slow.result()
            couplings = np.array([f.coupling_mev for f in noise.telegraph])
            values = average_over_states(
                lambda potential: coulomb_peaks(potential, period, sensor.width_mev),
                mu, fractions.result(), couplings)
            values *= sensor.peak_conductance
            if len(couplings):
                mu += columns_dot(fractions.result().T, couplings)
            values = noise.readout(values, len(diagram.scan.axes[0].values), seed)
            added = white.result()
        if added is not None:
            values += added
    shape = diagram.scan.shape
    return SensorSignal(sensor, diagram.scan, values.reshape(shape), mu.reshape(shape))


def tune_sensor(device: Device, around: Voltages, sensor: Sensor,
                detuning_mev: float | None = None,
                n_charge: float | None = None) -> dict[str, float]:
    """The operating point `around` with the sensor's virtual gate moved so
    that, with the array in its ground state there, the sensor's potential
    sits detuning_mev from the nearest level (default: the steepest point of
    the rising flank). The array's potentials do not move. Returns
    {gate: mV} for every gate."""
    s = device.sensor_index(sensor.name)
    target = sensor.steepest_detuning_mev if detuning_mev is None else float(detuning_mev)
    origin = device.voltages(around)
    point = Axis("operating point", "mV", np.zeros(1), np.zeros(device.n_gates))
    here = solve(Scan(device, origin, (point,)), n_charge=n_charge, warn=False)
    mu = float(sensor_potential(here, sensor.name)[0])
    period = float(device.charging_energies[s, s])
    # Move by the least amount that puts a level at the target.
    change = (mu - target + 0.5 * period) % period - 0.5 * period
    plunger_arm = float(device.lever_arms[s, device.gate_index(device.plunger_gates()[s])])
    origin = origin + virtual_gate_matrix(device)[:, s] * (change / plunger_arm)
    return {gate: float(v) for gate, v in zip(device.gate_names, origin)}


def sensor_scan(device: Device, *axes: Axis, around: Voltages, sensor: Sensor,
                detuning_mev: float | None = None, n_charge: float | None = None) -> Scan:
    """A scan whose operating point has the sensor tuned (tune_sensor)."""
    return scan(device, *axes,
                around=tune_sensor(device, around, sensor, detuning_mev, n_charge))
