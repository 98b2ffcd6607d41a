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
import warnings
from dataclasses import KW_ONLY, dataclass
from functools import cached_property
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import _checks as checks
from .._arrays import columns_dot
from ..model.device import Device, Voltages
from ..model.diagrams import ChargeDiagram, solve
from ._dwell_averages import average_over_states
from .noise import Noise, Seed, WhiteNoise
from .peak_shape import THERMAL_FWHM_KT, PeakShape
from .._optional import xarray
from ..model._scan_coordinates import scan_dims, scan_variables
from ..model.scans import Axis, Scan, allocating
from .._units import HBAR_MEV_S, K_B_MEV_PER_K

# The warmest electron temperature a Sensor takes (K), as a Device: above
# it the thermal width alone is several meV, and no gate-defined sensor has
# Coulomb peaks left to sit on.
MAX_TEMPERATURE_K = checks.MAX_TEMPERATURE_K


# The peaks' shapes a Sensor takes.
_PEAK_SHAPES = ("lorentzian", "physical")
# Rows of a scan whose one-electron steps are compared with the white noise.
_READOUT_ROWS = 32


class SensorReadoutWarning(UserWarning):
    """A sensor signal that cannot tell the array's configurations apart
    everywhere: the sensor passes over its Coulomb peak within the scan, or
    one electron moves the signal less than the white noise."""


@dataclass(frozen=True)
class Sensor:
    """How one sensing dot of the device reads out.

    Its conductance is a Coulomb peak in the sensor's electrochemical
    potential, whose full width at half maximum is set by temperature and
    tunnelling (`width_mev`): by default a Lorentzian of full width
    3.525 k_B T + ħΓ (fast), or with ``peak_shape="physical"`` the level's
    Breit-Wigner transmission averaged over the leads' Fermi window
    (`peak_shape.PeakShape`: cosh⁻² when ħΓ ≪ k_B T, Lorentzian when
    ħΓ ≫ k_B T, their convolution in between, asymmetric with an
    energy-dependent barrier).

    Parameters
    ----------
    name : str
        Name of a sensing dot of the device.
    peak_conductance_e2h : float, optional
        Height of its Coulomb peaks in e²/h, finite and positive (default
        0.5).
    temperature_k : float, optional
        Its electron temperature in K, finite, at least 0 and at most 10
        (default 0.1); above 10 K the peaks would merge, and such a value is
        more likely mK given as K.
    tunnel_rate_hz : float, optional
        Its total tunnel rate Gamma to its leads in 1/s, finite and at least
        0 (default 0).
    peak_shape : {"lorentzian", "physical"}, optional
        The peak's shape (default "lorentzian": a Lorentzian of the summed
        widths; "physical": `PeakShape` of the sensor's temperature and
        tunnel rate, 20-40 times slower to evaluate).
    barrier_energy_mev : float, optional
        With the physical shape, the energy over which one barrier's rate
        grows e-fold, meV, nonzero, either sign (default ``inf``: rates that
        do not depend on energy, a symmetric peak); `PeakShape`.
    barrier_share : float, optional
        With the physical shape, that barrier's share of the tunnel rate at
        the Fermi level, in (0, 1) (default 0.5).

    Raises
    ------
    TypeError
        If `name` is not a string, or a number is not a number.
    ValueError
        If a number is out of its range, or the peak has no width (neither
        a temperature nor a tunnel rate).

    Examples
    --------
    >>> import velmora_sim as vs
    >>> sensor = vs.Sensor("S", peak_conductance_e2h=1.0, temperature_k=0.1,
    ...                    tunnel_rate_hz=1.3e12)
    >>> round(sensor.width_mev, 4)
    0.8861
    """

    name: str
    _: KW_ONLY
    peak_conductance_e2h: float = 0.5
    temperature_k: float = 0.1
    tunnel_rate_hz: float = 0.0
    peak_shape: str = "lorentzian"
    barrier_energy_mev: float = math.inf
    barrier_share: float = 0.5

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name:
            raise TypeError(f"Sensor: name = {checks.value_text(self.name)}; it must be the "
                            f"name of a sensing dot of the device (a string)")
        where = f"Sensor {self.name}"
        checks.positive(where, "peak_conductance_e2h", self.peak_conductance_e2h, "e²/h",
                        meaning="a peak conductance")
        temperature = checks.positive(where, "temperature_k", self.temperature_k, "K",
                                      zero=True, meaning="an electron temperature")
        checks.positive(where, "tunnel_rate_hz", self.tunnel_rate_hz, "Hz", zero=True,
                        meaning="a tunnel rate")
        if temperature > MAX_TEMPERATURE_K:
            raise ValueError(
                f"{where}: temperature_k = {temperature:g} K; a sensing dot's Coulomb peaks "
                f"merge above about {MAX_TEMPERATURE_K:g} K (there k_B T = "
                f"{K_B_MEV_PER_K * MAX_TEMPERATURE_K:.2f} meV, a peak "
                f"{THERMAL_FWHM_KT * K_B_MEV_PER_K * MAX_TEMPERATURE_K:.1f} meV wide, as wide as "
                f"a few-meV charging energy): electrons in a dilution refrigerator are at "
                f"0.01-0.3 K (100 mK is temperature_k=0.1)")
        if self.peak_shape not in _PEAK_SHAPES:
            raise ValueError(f"{where}: peak_shape = {checks.value_text(self.peak_shape)}; it "
                             f"must be 'lorentzian' (a Lorentzian of the summed widths) or "
                             f"'physical' (the level's transmission over the Fermi window)")
        energy = checks.real(where, "barrier_energy_mev", self.barrier_energy_mev, "meV")
        share = checks.real(where, "barrier_share", self.barrier_share)
        if self.peak_shape == "lorentzian" and (energy != math.inf or share != 0.5):
            name = "barrier_energy_mev" if energy != math.inf else "barrier_share"
            raise ValueError(f"{where}: {name} = {checks.value_text(getattr(self, name))}"
                             f"{' meV' if name == 'barrier_energy_mev' else ''}; an "
                             f"energy-dependent barrier shapes the physical peak: give "
                             f"peak_shape='physical' too")
        if math.isnan(energy) or energy == 0.0:
            raise ValueError(f"{where}: barrier_energy_mev = {checks.value_text(energy)} meV; "
                             f"the energy over which a barrier's rate grows e-fold must be "
                             f"nonzero (inf for rates that do not depend on energy)")
        if not 0.0 < share < 1.0:
            raise ValueError(f"{where}: barrier_share = {checks.value_text(share)}; the "
                             f"energy-dependent barrier's share of the tunnel rate must be "
                             f"between 0 and 1")
        if temperature == 0 and self.tunnel_rate_hz == 0:
            raise ValueError(f"sensor {self.name}: its Coulomb peak has no width; give it a "
                             f"temperature or a tunnel rate")

    @cached_property
    def shape(self) -> PeakShape | None:
        """Its physical peak shape (`PeakShape`), or None for the
        Lorentzian of summed widths."""
        if self.peak_shape == "lorentzian":
            return None
        return PeakShape(temperature_k=self.temperature_k, tunnel_rate_hz=self.tunnel_rate_hz,
                         barrier_energy_mev=self.barrier_energy_mev,
                         barrier_share=self.barrier_share)

    def peaks(self, potential_mev: NDArray[np.float64], charging_mev: float
              ) -> NDArray[np.float64]:
        """Its Coulomb peaks, of height 1, at every level.

        Parameters
        ----------
        potential_mev : numpy.ndarray of float
            The sensor's electrochemical potential in meV, any shape.
        charging_mev : float
            Its charging energy in meV, the peaks' period.

        Returns
        -------
        numpy.ndarray of float64
            The peaks' sum at every potential, shaped like `potential_mev`
            (`coulomb_peaks`, or `PeakShape.peaks` for the physical shape).
        """
        shape = self.shape
        if shape is None:
            return coulomb_peaks(potential_mev, charging_mev, self.width_mev)
        return shape.peaks(potential_mev, charging_mev)

    def turns_mev(self, charging_mev: float) -> tuple[float, float]:
        """Where within a period its peaks' sum turns: (a top, the valley
        after it), meV from a level.

        Parameters
        ----------
        charging_mev : float
            Its charging energy in meV.

        Returns
        -------
        (float, float)
            (0, E / 2) for a symmetric peak.
        """
        shape = self.shape
        if shape is None:
            return 0.0, 0.5 * charging_mev
        return shape.top_mev, shape.valley_mev(charging_mev)

    @property
    def width_mev(self) -> float:
        """Full width at half maximum of its Coulomb peak in meV."""
        shape = self.shape
        if shape is not None:
            return shape.width_mev
        return float(THERMAL_FWHM_KT * K_B_MEV_PER_K * self.temperature_k
                     + HBAR_MEV_S * self.tunnel_rate_hz)

    @property
    def steepest_detuning_mev(self) -> float:
        """The potential below a peak where it is steepest, rising: an
        electron added to the array raises the conductance there."""
        shape = self.shape
        if shape is not None:
            return shape.steepest_rise_mev
        return -self.width_mev / (2.0 * math.sqrt(3.0))


def coulomb_peaks(potential_mev: NDArray[np.float64], charging_mev: float,
                  width_mev: float) -> NDArray[np.float64]:
    """Coulomb peaks of height 1 at every multiple of a charging energy.

    The closed form of the sum of Lorentzians
    ``sum_k g**2 / ((mu - k E)**2 + g**2)``, ``g = width_mev / 2``, over every
    level k of the sensor.

    Parameters
    ----------
    potential_mev : numpy.ndarray of float
        The sensor's electrochemical potential mu in meV, any shape.
    charging_mev : float
        The sensor's charging energy E in meV, the peaks' period; finite and
        positive.
    width_mev : float
        Full width at half maximum of each peak in meV, finite and positive.

    Returns
    -------
    numpy.ndarray of float
        The sum of the peaks at every potential (1 at a peak's top when
        the peaks are far apart), shaped like `potential_mev`.

    Raises
    ------
    ValueError
        If `charging_mev` or `width_mev` is not finite and positive.
    """
    charging_mev = checks.positive("coulomb_peaks", "charging_mev", charging_mev, "meV",
                                   meaning="the sensor's charging energy")
    width_mev = checks.positive("coulomb_peaks", "width_mev", width_mev, "meV",
                                meaning="a peak's width")
    a = np.pi * width_mev / charging_mev
    values = np.multiply(potential_mev, 2.0 * np.pi / charging_mev)
    np.cos(values, out=values)
    np.subtract(np.cosh(a), values, out=values)
    np.divide(0.5 * a * np.sinh(a), values, out=values)
    return values


@dataclass(frozen=True, eq=False)
class SensorSignal:
    """The measured conductance of one sensor over a scan.

    Parameters
    ----------
    sensor : Sensor
        The sensor read out.
    scan : Scan
        The scan it was read over.
    values : numpy.ndarray, shape scan.shape
        Its conductance at every point in e²/h, with the noise.
    potential_mev : numpy.ndarray, shape scan.shape
        Its electrochemical potential at every point in meV, with the noise
        that acted on it.
    unit : str, optional
        Unit of `values` (default "e²/h").
    """

    sensor: Sensor
    scan: Scan
    values: NDArray[np.float64]
    potential_mev: NDArray[np.float64]
    _: KW_ONLY
    unit: str = "e²/h"

    @property
    def axes(self) -> tuple[Axis, ...]:
        """The scan's axes, fast one first."""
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
        xr = xarray()
        scan = self.scan
        dims = scan_dims(scan)
        coords, variables = scan_variables(scan)
        variables["conductance"] = (dims, np.asarray(self.values),
                                    {"units": self.unit,
                                     "long_name": f"conductance of sensor {self.sensor.name}"})
        variables["sensor_potential"] = (dims, np.asarray(self.potential_mev),
                                         {"units": "meV",
                                          "long_name": "electrochemical potential of the sensor"})
        sensor = self.sensor
        attrs = {"device": scan.device.name, "sensor": sensor.name,
                 "peak_conductance_e2h": sensor.peak_conductance_e2h,
                 "temperature_k": sensor.temperature_k, "tunnel_rate_hz": sensor.tunnel_rate_hz}
        if sensor.peak_shape != "lorentzian":
            # Only a physical peak says so: the default's attributes stay as
            # they were.
            attrs.update(peak_shape=sensor.peak_shape,
                         barrier_energy_mev=sensor.barrier_energy_mev,
                         barrier_share=sensor.barrier_share)
        return xr.Dataset(variables, coords=coords, attrs=attrs)


def sensor_potential(diagram: ChargeDiagram, sensor: Sensor) -> NDArray[np.float64]:
    """The sensor's electrochemical potential mu_s at every point.

    It holds the thermal expectations of the array's occupations (and of
    the other sensors', where they took part in the ground state) and the
    diagram's offset charges; the sensor's own charge is left out: its
    levels repeat every E_ss, and the peaks are summed over all of them.

    Parameters
    ----------
    diagram : ChargeDiagram
        The ground states of a scan (`solve`).
    sensor : Sensor
        The sensor, a sensing dot of the diagram's device.

    Returns
    -------
    numpy.ndarray of float, shape diagram.scan.shape
        mu_s in meV.

    Raises
    ------
    TypeError
        If `sensor` is not a Sensor.
    DeviceError
        If the device has no sensor of that name.
    """
    device = diagram.scan.device
    s = device.sensor_index(_check_sensor("sensor_potential", sensor).name)
    energies = device.charging_energies_mev
    occupations = diagram.mean_occupations.reshape(-1, device.n_dots)
    mu = columns_dot(occupations, energies[s, : device.n_dots])
    if diagram.offset_charges is not None:
        # Offset charges on the dots reach the sensor as the dots' own do.
        mu -= columns_dot(diagram.offset_charges, energies[s, : device.n_dots])
    if diagram.mean_sensor_occupations is not None and device.n_sensors > 1:
        others = [k for k in range(device.n_sensors) if device.n_dots + k != s]
        sensors = diagram.mean_sensor_occupations.reshape(-1, device.n_sensors)
        mu += columns_dot(sensors[:, others], energies[s, device.n_dots + np.array(others)])
    mu -= diagram.scan.project(device.lever_arms[s : s + 1])[:, 0]
    mu += 0.5 * energies[s, s]
    return mu.reshape(diagram.scan.shape)


def _check_sensor(where: str, sensor: object) -> Sensor:
    if not isinstance(sensor, Sensor):
        example = f"vs.Sensor({sensor!r})" if isinstance(sensor, str) else "vs.Sensor('S')"
        raise TypeError(f"{where}: sensor is {checks.kind(sensor)}; it must be a Sensor "
                        f"(its name, peak conductance, electron temperature and tunnel "
                        f"rate), e.g. {example}")
    return sensor


def sensor_signal(diagram: ChargeDiagram, sensor: Sensor, *, noise: Noise | None = None,
                  seed: Seed = 0, warn: bool = True) -> SensorSignal:
    """The sensor's conductance over the diagram's scan, as it is measured.

    With noise, its charge noise shifts the potential, each point records
    the conductance averaged over its dwell (a fluctuator that switches
    during a point mixes the peak at both of its states), the readout
    filters it, settles and picks up, and white noise is added, all drawn
    from `seed`. Charge noise on the dots acts on the ground state, so it
    is in the diagram already (``solve(scan, charge_noise=..., seed=...)``):
    the sensor reads the occupations and offset charges the diagram holds.
    `measure` runs the whole chain from one seed.

    Parameters
    ----------
    diagram : ChargeDiagram
        The ground states of the scan (`solve`).
    sensor : Sensor
        The sensor read out, a sensing dot of the diagram's device.
    noise : Noise, optional
        The noise on the sensor and the readout (default None: the
        noiseless conductance).
    seed : int or numpy.random.SeedSequence, optional
        Seed of every draw (default 0): one seed, one signal, bit for bit.
        None is refused; ``numpy.random.SeedSequence()`` gives fresh entropy
        that its ``.entropy`` reproduces.
    warn : bool, optional
        Whether a SensorReadoutWarning says where the signal cannot tell
        configurations apart: the sensor passing over its Coulomb peak
        within the scan, or a dot whose one-electron step is smaller than
        the white noise (default True).

    Returns
    -------
    SensorSignal
        The conductance (e²/h) and the potential (meV) at every point,
        shaped like the scan.

    Raises
    ------
    TypeError
        If `diagram`, `sensor`, `noise` or `seed` is of the wrong type.
    ValueError
        If `seed` is negative.
    MemoryError
        If the signal of the scan cannot fit in this machine's memory.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> device = vs.Device.from_energies(
    ...     ["D1", "D2"], ["P1", "P2", "SG"],
    ...     [[3.0, 0.6, 0.12], [0.6, 3.2, 0.2], [0.12, 0.2, 2.0]],
    ...     [[0.10, 0.03, 0.007], [0.03, 0.09, 0.01], [0.005, 0.01, 0.09]],
    ...     sensors=["S"])
    >>> sensor = vs.Sensor("S", tunnel_rate_hz=2e12)
    >>> scan = vs.sensor_scan(device, vs.virtual_axis(device, "D1", -10, 10, 20),
    ...                       around=vs.operating_point(device, [1, 1], around={"SG": 40.0}),
    ...                       sensor=sensor)
    >>> signal = vs.sensor_signal(vs.solve(scan), sensor,
    ...                           noise=vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.005)), seed=1)
    >>> signal.values.shape
    (20,)
    """
    if not isinstance(diagram, ChargeDiagram):
        raise TypeError(f"sensor_signal: diagram is {checks.kind(diagram)}; it must be the "
                        f"ChargeDiagram that solve gives")
    _check_sensor("sensor_signal", sensor)
    if noise is not None and not isinstance(noise, Noise):
        raise TypeError(f"sensor_signal: noise is {checks.kind(noise)}; it must be a Noise "
                        f"(or None), e.g. vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.005))")
    seed = checks.seed("sensor_signal", seed)
    # Six numbers a point, and each fluctuator's time shares and their draws.
    fluctuators = (len(noise.telegraph) + len(noise.at("states"))) if noise is not None else 0
    with allocating(diagram.scan, 6 + 2 * fluctuators, "compute the sensor's signal"):
        return _signal(diagram, sensor, noise, seed, warn)


def _signal(diagram: ChargeDiagram, sensor: Sensor, noise: Noise | None, seed: Seed,
            warn: bool) -> SensorSignal:
    device = diagram.scan.device
    s = device.sensor_index(sensor.name)
    period = float(device.charging_energies_mev[s, s])
    if noise is None:
        mu = sensor_potential(diagram, sensor).ravel()
        if warn:
            _warn_readout(diagram, sensor, period, mu, None)
        values = sensor.peaks(mu, period)
        values *= sensor.peak_conductance_e2h
    else:
        # Each noise source draws from its own stream of the seed, so the
        # order of the draws does not matter; they run one after the other
        # on this thread (a pool per call cost more to start and join than
        # the draws of a training-sized scan take).
        n_points = diagram.scan.n_points
        row_length = len(diagram.scan.axes[0].values)
        mu = sensor_potential(diagram, sensor).ravel()
        if warn:
            _warn_readout(diagram, sensor, period, mu, noise.white)
        mu += noise.slow_potential(n_points, seed, row_length=row_length)
        fractions, couplings = noise.states(n_points, seed, row_length=row_length)
        values = average_over_states(
            lambda potential: sensor.peaks(potential, period), mu, fractions, couplings)
        values *= sensor.peak_conductance_e2h
        if len(couplings):
            mu += columns_dot(fractions.T, couplings)
        values = noise.readout(values, row_length, seed)
        added = noise.signal(n_points, seed, row_length=row_length)
        if added is not None:
            values += added
    shape = diagram.scan.shape
    return SensorSignal(sensor=sensor, scan=diagram.scan, values=values.reshape(shape),
                        potential_mev=mu.reshape(shape))


def _warn_readout(diagram: ChargeDiagram, sensor: Sensor, period: float,
                  mu: NDArray[np.float64], white: WhiteNoise | None) -> None:
    """Warns where the noiseless signal cannot tell configurations apart.

    The conductance is monotonic in the sensor's potential only between a
    peak's top and the valley next to it (half a charging energy): a
    potential that crosses either within the scan reads the same value on
    both sides of it. And a dot whose transitions step the signal by less
    than the white noise's standard deviation is lost in the noise."""
    lo, hi = float(mu.min()), float(mu.max())
    # The first top or valley above lo: a symmetric peak's are every half
    # period, an asymmetric one's where its sum turns.
    top_at, valley_at = sensor.turns_mev(period)
    tops = (math.floor((lo - top_at) / period) + 1) * period + top_at
    valleys = (math.floor((lo - valley_at) / period) + 1) * period + valley_at
    turn, top = min((tops, True), (valleys, False))
    if turn < hi:
        place = (f"over the top of its Coulomb peak at {turn:.4g} meV" if top else
                 f"through the valley between two Coulomb peaks at {turn:.4g} meV")
        warnings.warn(
            f"sensor {sensor.name} passes {place} within the scan: without noise its "
            f"potential spans {lo:.4g} to {hi:.4g} meV (a peak of full width "
            f"{sensor.width_mev:.4g} meV every {period:.4g} meV), so configurations on the "
            f"two sides read the same conductance. Widen the peak (temperature or tunnel "
            f"rate), sweep less, or tune the sensor (detuning_mev) so that its potential "
            f"stays on one flank", SensorReadoutWarning, stacklevel=4)
    if white is None or white.sigma_e2h <= 0:
        return
    occupations = diagram.occupations
    n_dots = occupations.shape[-1]
    # Steps between neighbouring points along every axis of the scan: one
    # electron on one dot between them, the noiseless signal on either side.
    # A line that an axis crosses at a shallow angle is thermally or tunnel
    # broadened over several points of that axis, so its steps along that
    # axis alone understate the dot's step (those of D2 along the fast axis
    # of a virtual-gate scan whose D2 lines run nearly along it); the other
    # axis crosses it steeply, and more often. A few dozen rows spread over
    # the scan, each with the row after it, show every dot's steps at a
    # fraction of the cost of all of them.
    count = len(diagram.scan.axes[0].values)
    rows = occupations.reshape(-1, count, n_dots)
    potential = mu.reshape(-1, count)
    chosen = np.unique(np.linspace(0, len(rows) - 1, min(len(rows), _READOUT_ROWS)).astype(int))
    pairs = [(rows[chosen][:, :-1], rows[chosen][:, 1:],
              potential[chosen][:, :-1], potential[chosen][:, 1:])]
    upper = chosen[chosen < len(rows) - 1]
    if len(upper):
        pairs.append((rows[upper], rows[upper + 1], potential[upper], potential[upper + 1]))
    before = np.concatenate([pair[0].reshape(-1, n_dots) for pair in pairs])
    changes = np.concatenate([pair[1].reshape(-1, n_dots) for pair in pairs]) - before
    mu_before = np.concatenate([pair[2].ravel() for pair in pairs])
    mu_after = np.concatenate([pair[3].ravel() for pair in pairs])
    single = np.abs(changes).sum(axis=-1) == 1
    for k, name in enumerate(diagram.scan.device.dots):
        where = single & (changes[:, k] != 0)
        if not where.any():
            continue
        steps = np.abs(sensor.peaks(mu_after[where], period)
                       - sensor.peaks(mu_before[where], period))
        step = float(np.median(steps)) * sensor.peak_conductance_e2h
        if step < white.sigma_e2h:
            warnings.warn(
                f"one electron on {name} moves the signal of sensor {sensor.name} by "
                f"{step:.3g} e²/h (the median of {int(where.sum())} of its steps between "
                f"neighbouring points of the scan), less than the white noise (sigma "
                f"{white.sigma_e2h:.3g} e²/h): its transitions are lost in the noise. Tune the "
                f"sensor to its steep flank, bring it closer to {name}, or lower the noise",
                SensorReadoutWarning, stacklevel=4)


def tune_sensor(device: Device, around: Voltages, sensor: Sensor, *,
                detuning_mev: float | None = None, n_charge: float | None = None,
                include_sensors: bool = True) -> dict[str, float]:
    """An operating point with the sensor moved onto the flank of a peak.

    The sensor's virtual gate is moved, by the least amount, so that, with
    the array in its ground state there, the sensor's potential sits
    `detuning_mev` from the nearest level. The array's potentials do not
    move.

    Parameters
    ----------
    device : Device
        The device.
    around : {gate: mV} or array_like of float, shape (n_gates,)
        The operating point in mV before tuning.
    sensor : Sensor
        The sensor tuned.
    detuning_mev : float, optional
        Where the sensor's potential sits from its nearest level in meV,
        finite (default None: the steepest point of the rising flank,
        `Sensor.steepest_detuning_mev`).
    n_charge : float, optional
        The array's total charge when it is closed, as in `solve` (default
        None: open dots).
    include_sensors : bool, optional
        As in `solve` (default True).

    Returns
    -------
    dict of str to float
        {gate: mV} for every gate.

    Raises
    ------
    TypeError
        If `sensor` is not a Sensor.
    ValueError
        If `detuning_mev` is not finite.
    DeviceError
        If the device has no such sensor, or `around` is not a valid set of
        gate voltages.
    """
    _check_sensor("tune_sensor", sensor)
    s = device.sensor_index(sensor.name)
    target = (sensor.steepest_detuning_mev if detuning_mev is None else
              checks.finite("tune_sensor", "detuning_mev", detuning_mev, "meV"))
    origin = device.voltages(around)
    point = Axis(label="operating point", unit="mV", values=np.zeros(1),
                 direction=np.zeros(device.n_gates))
    here = solve(Scan(device, point, around=origin), n_charge=n_charge, warn=False,
                 include_sensors=include_sensors)
    mu = float(sensor_potential(here, sensor)[0])
    period = float(device.charging_energies_mev[s, s])
    # Move by the least amount that puts a level at the target.
    change = (mu - target + 0.5 * period) % period - 0.5 * period
    plunger_arm = float(device.lever_arms[s, device.gate_index(device.plunger_gates()[s])])
    origin = origin + device.virtual_gate_matrix[:, s] * (change / plunger_arm)
    return {gate: float(v) for gate, v in zip(device.gates, origin)}


def sensor_scan(device: Device, *axes: Axis, around: Voltages, sensor: Sensor,
                detuning_mev: float | None = None, n_charge: float | None = None,
                include_sensors: bool = True) -> Scan:
    """A scan whose operating point has the sensor tuned (`tune_sensor`).

    Parameters
    ----------
    device : Device
        The device swept.
    *axes : Axis
        One or two axes, as in `Scan`.
    around : {gate: mV} or array_like of float, shape (n_gates,)
        The operating point in mV before tuning.
    sensor : Sensor
        The sensor tuned.
    detuning_mev : float, optional
        Where the sensor's potential sits from its nearest level in meV
        (default None: the steepest point of the rising flank).
    n_charge : float, optional
        The array's total charge when it is closed (default None: open
        dots).
    include_sensors : bool, optional
        As in `solve` (default True).

    Returns
    -------
    Scan
        The scan around the tuned operating point.

    Raises
    ------
    TypeError, ValueError, DeviceError
        As `tune_sensor` and `Scan`.
    """
    return Scan(device, *axes,
                around=tune_sensor(device, around, sensor, detuning_mev=detuning_mev,
                                   n_charge=n_charge, include_sensors=include_sensors))
