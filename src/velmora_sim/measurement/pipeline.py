"""A measurement as one chain of stages, each taking what the one before it
gave and its own stream of one seed::

    scan
      -> ground state, with the charge noise on the dots    (solve)
         and the thermal expectations of the occupations
      -> the occupations the sweep sees: latching           (swept)
      -> each sensor's potential, its noise, the readout    (sensor_signal)
         and the white noise on the signal
      -> the signals

`measure` runs the chain. Each stage is a public function of its own, so a
measurement can also be run a stage at a time (to look at the ground state
before the sensors read it, or to read one diagram with several noises);
the training samples run the same stages with a sample's seeds.

The streams of one seed (`_streams`): the charge noise on the dots draws
from key 3, latching from key 5, the first sensor's noise from the seed's
own keys 0-4 and every further sensor j's from the child (6, j). So
``measure(scan, sensor, noise=noise, charge_noise=dots, seed=s)`` draws
exactly what ``solve(scan, charge_noise=dots, seed=s)`` and
``sensor_signal(diagram, sensor, noise=noise, seed=s)`` draw.
"""

from __future__ import annotations

import dataclasses
import inspect
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Protocol

import numpy as np
from numpy.typing import NDArray

from .. import _checks as checks
from .._checks import Seed
from ..model.device import Device
from ..model.diagrams import ChargeDiagram, ChargeNoise, solve
from ..model.scans import Scan
from . import _streams as streams
from .noise import Noise
from .sensor import Sensor, SensorSignal, sensor_signal


@dataclass(frozen=True, eq=False, kw_only=True)
class Measurement:
    """What one measurement of a scan gives: its ground states, the
    occupations the sweep saw and every sensor's signal.

    Parameters
    ----------
    diagram : ChargeDiagram
        The ground states (and thermal expectations) of the scan, with the
        charge noise on the dots: what the labels of a diagram are made of.
    seen : ChargeDiagram
        What the sensors read: `diagram` with the occupations the sweep saw
        (latching holds charges behind), and the thermal expectations
        wherever the charge is not held behind; `diagram` itself without
        latching.
    signals : tuple of SensorSignal
        One per sensor, in the order given, e²/h.
    seed : int or numpy.random.SeedSequence
        The measurement's seed.
    """

    diagram: ChargeDiagram
    seen: ChargeDiagram
    signals: tuple[SensorSignal, ...]
    seed: Seed

    @property
    def signal(self) -> SensorSignal:
        """The signal of a measurement read by one sensor.

        Raises
        ------
        ValueError
            If several sensors read the measurement (`signals` holds each).
        """
        if len(self.signals) != 1:
            raise ValueError(f"Measurement: {len(self.signals)} sensors read this measurement "
                             f"({', '.join(s.sensor.name for s in self.signals)}); take each "
                             f"one's signal from signals")
        return self.signals[0]

    @property
    def measured_occupations(self) -> NDArray[np.float64]:
        """The occupations the sweep saw, shaped like the diagram's
        (electrons)."""
        return self.seen.occupations


class SweptArtefact(Protocol):
    """Anything that changes the occupations a sweep sees from the ground
    states it passes: dots slow to their leads (`Latching`), or any other
    class with this method.

    `swept` applies each in turn; one that draws takes its own stream of
    the measurement's seed (a key claimed in `_streams`).
    """

    def occupations(self, occupations: NDArray[np.float64], device: Device, dwell_s: float,
                    seed: Seed) -> NDArray[np.float64]:
        """The occupations the sweep sees.

        Parameters
        ----------
        occupations : numpy.ndarray of float64, shape scan.shape + (n_dots,)
            What the sweep would see without this artefact, electrons.
        device : Device
            The scan's device.
        dwell_s : float
            Time per point, s.
        seed : int or numpy.random.SeedSequence
            The measurement's seed.

        Returns
        -------
        numpy.ndarray of float64, shaped like `occupations`
        """


# A protocol is never instantiated: it takes no arguments.
SweptArtefact.__signature__ = inspect.Signature()  # type: ignore[attr-defined]


def swept(diagram: ChargeDiagram, artefacts: SweptArtefact | Sequence[SweptArtefact] | None,
          *, dwell_s: float, seed: Seed) -> ChargeDiagram:
    """The diagram the sensors read: the occupations the sweep sees.

    Parameters
    ----------
    diagram : ChargeDiagram
        The ground states of the scan (`solve`).
    artefacts : SweptArtefact or sequence of SweptArtefact or None
        What changes the occupations the sweep sees (`Latching`), applied
        in turn; None or none gives `diagram` itself.
    dwell_s : float
        Time per point, s (the noise's `Noise.dwell_s`).
    seed : int or numpy.random.SeedSequence
        The measurement's seed, from which each artefact draws.

    Returns
    -------
    ChargeDiagram
        `diagram` with the occupations the sweep saw, and their thermal
        expectations wherever the charge is not the ground state's.

    Raises
    ------
    TypeError
        If an artefact has no ``occupations`` method.
    ValueError
        As the artefacts (`Latching.rates_hz`, `latched_occupations`).
    """
    chosen = () if artefacts is None else (
        tuple(artefacts) if isinstance(artefacts, (list, tuple)) else (artefacts,))
    if not chosen:
        return diagram
    measured = diagram.occupations
    for artefact in chosen:
        if not callable(getattr(artefact, "occupations", None)):
            raise TypeError(f"swept: artefacts holds {checks.kind(artefact)}; each must change "
                            f"the occupations the sweep sees through an occupations(occupations, "
                            f"device, dwell_s, seed) method, e.g. "
                            f"Latching(tunnel_rates_hz={{'D1': 300.0}})")
        measured = artefact.occupations(measured, diagram.scan.device, dwell_s, seed)
    held = np.any(measured != diagram.occupations, axis=-1, keepdims=True)
    return dataclasses.replace(diagram, occupations=measured,
                               mean_occupations=np.where(held, measured,
                                                         diagram.mean_occupations))


def _per_sensor(sensors: object, noise: object) -> tuple[tuple[Sensor, ...],
                                                         tuple[Noise | None, ...]]:
    """The sensors as a tuple, and one noise for each."""
    chosen = (sensors,) if isinstance(sensors, Sensor) else tuple(sensors)  # type: ignore[arg-type]
    if not chosen:
        raise ValueError("measure: sensors is empty; a measurement needs at least one Sensor")
    if noise is None or isinstance(noise, Noise):
        return chosen, (noise,) * len(chosen)
    if isinstance(noise, Sequence) and not isinstance(noise, (str, bytes)):
        noises = tuple(noise)
        if len(noises) != len(chosen):
            raise ValueError(f"measure: noise holds {len(noises)} entries for "
                             f"{len(chosen)} sensors; give one Noise for every sensor, one per "
                             f"sensor, or None")
        return chosen, noises
    raise TypeError(f"measure: noise is {checks.kind(noise)}; it must be a Noise, one per "
                    f"sensor, or None")


def _dwell(noises: tuple[Noise | None, ...]) -> float:
    """The sweep's time per point: the noises' own, which must agree."""
    dwells = sorted({n.dwell_s for n in noises if n is not None})
    if len(dwells) > 1:
        raise ValueError(f"measure: the sensors' noises have dwell_s = "
                         f"{', '.join(f'{d:g}' for d in dwells)} s; one sweep spends one time "
                         f"on each point")
    return float(dwells[0]) if dwells else Noise().dwell_s


def measure(scan: Scan, sensors: Sensor | Sequence[Sensor], *, noise: Noise | Sequence[
                Noise | None] | None = None,
            charge_noise: ChargeNoise | Sequence[ChargeNoise] | None = None,
            artefacts: SweptArtefact | Sequence[SweptArtefact] | None = None, seed: Seed = 0, tolerance: float = 0.5,
            n_charge: float | None = None, include_sensors: bool = True,
            warn: bool = True) -> Measurement:
    """A measurement of a scan, from the ground state to the signals.

    The chain of the module's description: the ground state with the
    charge noise on the dots (`solve`), the occupations the sweep sees
    (`swept`), and each sensor's signal with its noise and readout
    (`sensor_signal`), every stage drawing from its own stream of `seed`.

    Parameters
    ----------
    scan : Scan
        The points measured, in sweep order (`sensor_scan` tunes a sensor).
    sensors : Sensor or sequence of Sensor
        The sensors that read the array, each a sensing dot of the device.
    noise : Noise or sequence of Noise or None, optional
        The noise on the sensor and the readout: one for every sensor, or
        one per sensor (default None: the noiseless conductance). Its
        `dwell_s` is the sweep's time per point, for the artefacts too (1 ms
        without noise).
    charge_noise : ChargeNoise or sequence of ChargeNoise, optional
        What moves the dots' offset charges during the scan: charge noise
        on the dots (`DotChargeNoise`), dot jumps (`DotJump`), as in
        `solve` (default None: none).
    artefacts : SweptArtefact or sequence of SweptArtefact, optional
        What changes the occupations the sweep sees: dots slow to their
        leads (`Latching`); default None: the sweep sees the ground states.
    seed : int or numpy.random.SeedSequence, optional
        Seed of every draw (default 0): one seed, one measurement, bit for
        bit. None is refused; ``numpy.random.SeedSequence()`` gives fresh
        entropy that its ``.entropy`` reproduces.
    tolerance, n_charge, include_sensors : optional
        As in `solve`.
    warn : bool, optional
        Whether `solve` and `sensor_signal` warn (default True).

    Returns
    -------
    Measurement
        The ground states, the occupations seen and the signals.

    Raises
    ------
    TypeError, ValueError, MemoryError
        As the stages; and for no sensors, a noise per sensor of the wrong
        length, or noises of different dwells.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> device = vs.Device.from_energies(
    ...     ["D1", "D2"], ["P1", "P2", "SG"],
    ...     [[3.0, 0.6, 0.12], [0.6, 3.2, 0.2], [0.12, 0.2, 2.0]],
    ...     [[0.10, 0.03, 0.007], [0.03, 0.09, 0.01], [0.005, 0.01, 0.09]],
    ...     sensors=["S"])
    >>> sensor = vs.Sensor("S", tunnel_rate_hz=2e12)
    >>> scan = vs.sensor_scan(device, vs.virtual_axis(device, "D1", -10, 10, 40),
    ...                       vs.virtual_axis(device, "D2", -10, 10, 30),
    ...                       around=vs.operating_point(device, [1, 1], around={"SG": 40.0}),
    ...                       sensor=sensor)
    >>> measured = vs.measure(scan, sensor, noise=vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.005)),
    ...                       charge_noise=vs.DotChargeNoise(amplitude_mev=0.002),
    ...                       artefacts=vs.Latching(tunnel_rates_hz={"D1": 300.0}), seed=1)
    >>> measured.signal.values.shape
    (30, 40)
    """
    chosen, noises = _per_sensor(sensors, noise)
    seed = checks.seed("measure", seed)
    dwell_s = _dwell(noises)
    # The stages' warnings are raised again here, so that they name the
    # caller's line rather than one of this module.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        diagram = solve(scan, n_charge=n_charge, tolerance=tolerance, warn=warn,
                        charge_noise=charge_noise, seed=seed, include_sensors=include_sensors)
        seen = swept(diagram, artefacts, dwell_s=dwell_s, seed=seed)
        signals = tuple(sensor_signal(seen, sensor, noise=sensor_noise,
                                      seed=streams.sensor_seed(seed, j), warn=warn)
                        for j, (sensor, sensor_noise) in enumerate(zip(chosen, noises)))
    for warning in caught:
        warnings.warn(warning.message, warning.category, stacklevel=2)
    return Measurement(diagram=diagram, seen=seen, signals=signals, seed=seed)
