"""Noise of a charge-sensor measurement and its readout, in the order the
points are swept.

Charge noise acts on the sensor's electrochemical potential (meV), before
the Coulomb peak turns it into a conductance: 1/f noise from many slow
fluctuators, random telegraph switching of single two-level fluctuators
near the sensor, and a slow drift. Charge noise on the array's dots moves
the transitions themselves: it acts on the ground state and is given to
`solve` (`charge_noise.DotChargeNoise`), not here. The readout then filters the
signal, settles after each row start and picks up periodic interference
(`readout`); amplifier noise adds white noise to the measured signal
itself. Every source draws from its own stream of one seed
(`numpy.random.SeedSequence`), so one seed gives one diagram exactly, and
adding or removing a source leaves the others' draws unchanged.

Time runs along the sweep order: point i is measured from i · dwell_s to
(i + 1) · dwell_s, and records the average over that time
(`dwell_averages`): a fluctuator that switches many times during a point
shows as its time average, not as a sample of its state.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import KW_ONLY, dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import _checks as checks
from .._arrays import columns_dot
from . import _streams as streams
from ._dwell_averages import pink_noise, telegraph_fractions
from .fluctuators import DwellTimes, SensorFluctuator, point_starts, switching_fractions
from .readout import (Pickup, ReadoutFilter, Settling, low_pass, pickup_wave,
                      settling_curve)
from .readout_artefacts import (CascadeFilter, FirstRowSpike, HighPass, LinearSettling,
                                RowResets, filter_response, high_pass)

Seed = checks.Seed


@dataclass(frozen=True, kw_only=True)
class WhiteNoise:
    """Amplifier noise: independent Gaussian noise on every point's reading.

    The amplifier chain and the shot noise of the sensor's current add
    white noise to the measured signal itself, after the readout.

    Parameters
    ----------
    sigma_e2h : float
        Standard deviation of one point's reading in e²/h (the sensor
        signal's unit), already averaged over its dwell: an amplifier of
        one-sided density S (e²/h/√Hz) gives sigma = S / √(2 T) for a
        dwell T. Typical: a few % of one electron's step of the signal.

    Raises
    ------
    ValueError
        If `sigma_e2h` is negative or not finite.
    TypeError
        If `sigma_e2h` is not a real number.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> vs.WhiteNoise(sigma_e2h=0.005)
    WhiteNoise(sigma_e2h=0.005)
    """

    sigma_e2h: float

    def __post_init__(self) -> None:
        checks.positive("WhiteNoise", "sigma_e2h", self.sigma_e2h, "e²/h", zero=True,
                        meaning="the spread of one point's reading")


@dataclass(frozen=True, kw_only=True)
class PinkNoise:
    """1/f charge noise on the sensor's electrochemical potential.

    Many slow charge traps near the sensing dot, each switching at its own
    rate, add up to a one-sided spectral density S(f) = A² / f of the
    sensor's potential, before the Coulomb peak turns it into a
    conductance. Each point records the noise averaged over its dwell
    (`dwell_averages.pink_noise`).

    Parameters
    ----------
    amplitude_mev : float
        A = √S at 1 Hz in meV/√Hz. Typical: 0.0005–0.005 meV/√Hz, i.e.
        0.5–5 µeV/√Hz (GaAs and Si/SiGe alike).

    Raises
    ------
    ValueError
        If `amplitude_mev` is negative or not finite.
    TypeError
        If `amplitude_mev` is not a real number.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> vs.PinkNoise(amplitude_mev=0.0015)  # 1.5 µeV/√Hz at 1 Hz
    PinkNoise(amplitude_mev=0.0015)
    """

    amplitude_mev: float

    def __post_init__(self) -> None:
        checks.positive("PinkNoise", "amplitude_mev", self.amplitude_mev, "meV/√Hz",
                        zero=True, meaning="the 1/f noise of the sensor's potential at 1 Hz")


@dataclass(frozen=True, kw_only=True)
class TelegraphNoise:
    """A two-level fluctuator near the sensor: random telegraph noise.

    One charge trap close to the sensing dot switches between two states;
    while it is in its upper state it shifts the sensor's potential by
    `coupling_mev`. It stays in each state for exponentially distributed
    times. Each point records the fraction of its dwell the fluctuator
    spends in its upper state, drawn exactly at any switching rate
    (`dwell_averages.telegraph_fractions`), and the conductance is mixed
    over the two states.

    Parameters
    ----------
    coupling_mev : float
        Shift of the sensor's potential in the upper state, meV; either
        sign. Typical: 0.01–0.1 meV.
    mean_time_low_s, mean_time_high_s : float
        Mean times in the lower and the upper state, s (positive).
        Typical: µs to s.

    Raises
    ------
    ValueError
        If `coupling_mev` is not finite or a mean time is not positive and
        finite.
    TypeError
        If a parameter is not a real number.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> vs.TelegraphNoise(coupling_mev=0.02, mean_time_low_s=0.5, mean_time_high_s=0.2)
    TelegraphNoise(coupling_mev=0.02, mean_time_low_s=0.5, mean_time_high_s=0.2)
    """

    coupling_mev: float
    mean_time_low_s: float
    mean_time_high_s: float

    def __post_init__(self) -> None:
        checks.finite("TelegraphNoise", "coupling_mev", self.coupling_mev, "meV",
                      requirement="the shift of the sensor's potential in the upper state "
                                  "must be finite")
        checks.positive("TelegraphNoise", "mean_time_low_s", self.mean_time_low_s, "s",
                        meaning="the mean time in the lower state")
        checks.positive("TelegraphNoise", "mean_time_high_s", self.mean_time_high_s, "s",
                        meaning="the mean time in the upper state")


# What a sensor's fluctuator is: exponential dwells or mixtures of them.
_Fluctuator = TelegraphNoise | SensorFluctuator


@dataclass(frozen=True, kw_only=True)
class Drift:
    """A slow, steady drift of the sensor's electrochemical potential.

    The electrostatics relax slowly after a gate was moved or the device
    was cooled (charge settling in the oxide, the gates creeping): the
    sensor's potential moves at a constant rate in measurement time. Each
    point records the drift at the middle of its dwell, its average.

    Parameters
    ----------
    rate_mev_per_s : float
        Rate of the drift in meV per second of measurement time; either
        sign. Typical: at most 0.001 meV/s (1 µeV/s).

    Raises
    ------
    ValueError
        If `rate_mev_per_s` is not finite.
    TypeError
        If `rate_mev_per_s` is not a real number.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> vs.Drift(rate_mev_per_s=0.0005)  # 0.5 µeV/s
    Drift(rate_mev_per_s=0.0005)
    """

    rate_mev_per_s: float

    def __post_init__(self) -> None:
        checks.finite("Drift", "rate_mev_per_s", self.rate_mev_per_s, "meV/s",
                      requirement="the drift of the sensor's potential must be finite")


@dataclass(frozen=True)
class Sweep:
    """What a noise source is applied to: the sweep's points in time.

    Parameters
    ----------
    n_points : int
        Points of the sweep, in sweep order.
    row_length : int
        Points of one row (the fast axis).
    dwell_s : float
        Time spent on one point, s.
    rng : numpy.random.Generator or None
        The source's own stream of the measurement's seed (None for a
        source that draws nothing).
    dead_time_s : float, optional
        Time between the end of one row and the start of the next, s
        (default 0).
    """

    n_points: int
    row_length: int
    dwell_s: float
    rng: np.random.Generator | None
    _: KW_ONLY
    dead_time_s: float = 0.0

    @property
    def starts_s(self) -> NDArray[np.float64]:
        """When each point starts, s (`fluctuators.point_starts`)."""
        return point_starts(self.n_points, self.dwell_s, row_length=self.row_length,
                            dead_time_s=self.dead_time_s)


@dataclass(frozen=True)
class SensorDraw:
    """What a training set's noise of one sensor is drawn for: the sizes in
    the signal's unit are fractions of its peak, times are in dwells.

    Parameters
    ----------
    peak_conductance_e2h : float
        The sensor's peak conductance, e²/h.
    dwell_s : float
        Time per pixel, s.
    row_points : int
        Pixels a row.
    """

    peak_conductance_e2h: float
    dwell_s: float
    row_points: int


@dataclass(frozen=True)
class SourceParameter:
    """One number of a noise source kept in a training set, per sensor.

    Parameters
    ----------
    variable : str
        The training set's variable.
    field : str
        The source's attribute that holds it.
    units : str
        Its units, as the variable's ``attrs["units"]``.
    meaning : str
        Its ``long_name``.
    """

    variable: str
    field: str
    units: str
    meaning: str


STAGES = ("potential", "states", "readout", "signal")


@dataclass(frozen=True, kw_only=True)
class NoiseSource:
    """How one kind of noise source enters a measurement: its registration.

    A source acts at one stage of the sensor's signal: on the sensor's
    electrochemical potential before the Coulomb peak (``"potential"``:
    `apply(source, sweep)` gives the shift in meV at every point, added up
    over the sources), as fluctuators near the sensor whose states the
    conductance is mixed over within each dwell (``"states"``:
    `apply(source, sweep)` gives each one's share of every dwell in its
    upper state, shape (k, n_points), and its shift of the potential there
    in meV, shape (k,)), on the signal as the readout records it
    (``"readout"``: `apply(source, values, sweep)` gives the values in
    e²/h, the sources in the order of their registration), or added to
    the recorded signal (``"signal"``: `apply(source, sweep)` gives what is
    added in e²/h).

    Parameters
    ----------
    name : str
        Its keyword of `Noise` (``Noise(name=...)``) and attribute.
    kind : type
        The class of its values.
    stage : {"potential", "states", "readout", "signal"}
        Where it acts.
    apply : callable
        What it does there, as above.
    stream : int, optional
        Its key among the streams of the measurement's seed (`_streams`);
        None (default) for a source that draws nothing.
    example : str, optional
        How to give it, for the message of a wrong value.
    parameters : tuple of SourceParameter, optional
        The numbers a training set keeps of it, per sensor (NaN where it is
        off).
    draw : callable, optional
        ``draw(rng, sensor_draw)``: a training set's draw of it for one
        sensor (`SensorDraw`); `NoiseSampler` draws the registered sources
        that have one, after its own, so the others' draws stay as they
        were.
    """

    name: str
    kind: type
    stage: str
    apply: Callable[..., NDArray[np.float64]]
    stream: int | None = None
    example: str = ""
    parameters: tuple[SourceParameter, ...] = ()
    draw: Callable[[np.random.Generator, SensorDraw], Any] | None = None


# The registered sources by name, in the order they act within a stage.
_REGISTRY: dict[str, NoiseSource] = {}
_RESERVED = frozenset({"dwell_s", "telegraph", "dead_time_s"})


def register_noise_source(source: NoiseSource) -> NoiseSource:
    """Make a kind of noise source part of every measurement.

    After registration, ``Noise(name=value)`` takes it, `sensor_signal`
    and `measure` apply it at its stage from its own stream of the seed,
    and training sets keep its parameters (and draw it, with a `draw`).

    Parameters
    ----------
    source : NoiseSource
        The registration.

    Returns
    -------
    NoiseSource
        `source`, registered.

    Raises
    ------
    ValueError
        If its name or stream is taken, or its stage is not one of the
        three.
    TypeError
        If `source` is not a NoiseSource.

    Examples
    --------
    A constant offset of the sensor's potential, drawn once per scan:

    >>> import numpy as np
    >>> from dataclasses import dataclass
    >>> from velmora_sim.measurement import noise
    >>> @dataclass(frozen=True, kw_only=True)
    ... class Offset:
    ...     sigma_mev: float
    >>> registration = noise.register_noise_source(noise.NoiseSource(
    ...     name="offset", kind=Offset, stage="potential", stream=20,
    ...     apply=lambda offset, sweep: np.full(sweep.n_points,
    ...                                         sweep.rng.normal(0.0, offset.sigma_mev))))
    >>> noise.Noise(offset=Offset(sigma_mev=0.01)).slow_potential(3, seed=1).shape
    (3,)
    >>> noise.unregister_noise_source("offset")
    """
    if not isinstance(source, NoiseSource):
        raise TypeError(f"register_noise_source: source is {checks.kind(source)}; it must be "
                        f"a NoiseSource")
    if source.name in _REGISTRY or source.name in _RESERVED or not source.name.isidentifier():
        raise ValueError(f"register_noise_source: name = {source.name!r}; it is taken (or not "
                         f"a keyword): the sources are {', '.join(_REGISTRY)}")
    if source.stage not in STAGES:
        raise ValueError(f"register_noise_source: stage = {source.stage!r}; it must be one of "
                         f"{', '.join(STAGES)}")
    if source.stream is not None:
        streams.claim(source.stream, f"noise source {source.name}")
    _REGISTRY[source.name] = source
    return source


def unregister_noise_source(name: str) -> None:
    """Take a registered source out again (one defined for a while, as a
    test's).

    Parameters
    ----------
    name : str
        The source's name.

    Raises
    ------
    KeyError
        If no source of that name is registered.
    """
    source = _REGISTRY.pop(name)
    if source.stream is not None:
        streams.release(source.stream)


def noise_sources() -> tuple[NoiseSource, ...]:
    """The registered noise sources, in the order they act.

    Returns
    -------
    tuple of NoiseSource
    """
    return tuple(_REGISTRY.values())


class Noise:
    """Every noise source on the sensor and artefact of the readout, each
    optional, in the sweep's time.

    Point i of a scan is measured from i · `dwell_s` to (i + 1) · `dwell_s`,
    the fast axis first, and records the average of each source over its
    dwell. Every source draws from its own stream of one seed, so one seed
    gives one diagram exactly and adding or removing a source leaves the
    others' draws as they were. `sensor_signal` applies it; the methods
    below give each part on its own. The sources are those registered
    (`register_noise_source`); the layer's own are below.

    Parameters
    ----------
    dwell_s : float, optional
        Time spent on one point in s (default 1 ms); every source runs in
        this sweep time.
    telegraph : TelegraphNoise or SensorFluctuator, or a sequence of them, optional
        Two-level fluctuators shifting the sensor's potential, one entry
        each (held as a tuple; none by default): exponential dwells
        (`TelegraphNoise`) or mixtures of exponentials
        (`fluctuators.SensorFluctuator`).
    dead_time_s : float, optional
        Time between the end of one row and the start of the next in s, at
        least 0 (default 0: the next row starts at once). During it the
        readout's filters run on with the input at the next row's first
        value, the pickup's phase advances and the fluctuators keep
        switching (those of `TelegraphNoise` are then drawn switch by
        switch, as `SensorFluctuator`'s); the 1/f noise and the drift run
        in point time.
    **sources
        Every registered source by its name, each optional (None: off).
        The layer's own, in the order they act: ``white`` (`WhiteNoise`,
        amplifier noise on the measured signal, e²/h), ``pink``
        (`PinkNoise`, 1/f noise on the sensor's potential), ``drift``
        (`Drift`, a steady drift of the sensor's potential),
        ``readout_filter`` (`ReadoutFilter`, the readout's first-order
        low-pass), ``row_settling`` and ``scan_settling`` (`Settling`, the
        readout's step response at every row start, and once at the start
        of the scan), ``pickup`` (`Pickup`, periodic pickup on the signal),
        ``amplifier`` (`CascadeFilter`, a low-pass of order n),
        ``ac_coupling`` (`HighPass`), ``row_ramp`` (`LinearSettling`, a
        linear ramp at every row start), ``first_rows`` (`FirstRowSpike`,
        an offset of the scan's first rows) and ``row_resets`` (`RowResets`,
        an offset of every row's own).

    Raises
    ------
    ValueError
        If `dwell_s` is not positive and finite, or `dead_time_s` is
        negative.
    TypeError
        If a source is not of its class (or None), no source of that name
        is registered, or `telegraph` is not a `TelegraphNoise` or
        `SensorFluctuator` or a sequence of them (at most 8).

    Examples
    --------
    >>> import velmora_sim as vs
    >>> noise = vs.Noise(dwell_s=2e-3, white=vs.WhiteNoise(sigma_e2h=0.004),
    ...                  pink=vs.PinkNoise(amplitude_mev=0.002),
    ...                  drift=vs.Drift(rate_mev_per_s=0.0005))
    >>> noise.potential(4, seed=1).shape  # the sensor's potential, meV
    (4,)
    """

    __slots__ = ("dwell_s", "telegraph", "dead_time_s", "_sources")

    dwell_s: float
    telegraph: tuple[TelegraphNoise | SensorFluctuator, ...]
    dead_time_s: float
    _sources: dict[str, Any]

    def __init__(self, *, dwell_s: float = 1e-3,
                 telegraph: _Fluctuator | Sequence[_Fluctuator] = (),
                 dead_time_s: float = 0.0, **sources: Any) -> None:
        checks.positive("Noise", "dwell_s", dwell_s, "s", meaning="the time spent on one point")
        checks.positive("Noise", "dead_time_s", dead_time_s, "s", zero=True,
                        meaning="the time between rows")
        fluctuators: object = telegraph
        if isinstance(fluctuators, (TelegraphNoise, SensorFluctuator)):
            fluctuators = (fluctuators,)
        elif isinstance(fluctuators, (str, bytes)) or not isinstance(fluctuators, Sequence) or \
                not all(isinstance(t, (TelegraphNoise, SensorFluctuator)) for t in fluctuators):
            raise TypeError(f"Noise: telegraph = {checks.value_text(fluctuators)}; it must be a "
                            f"TelegraphNoise or a sequence of them (one per fluctuator)")
        checks.count("Noise", "len(telegraph)", len(fluctuators), most=checks.MAX_FLUCTUATORS,
                     meaning="the number of fluctuators of a sensor",
                     reason="the signal mixes the joint states of those switching during a "
                             "point, a cost that triples with each")
        for name, value in sources.items():
            registered = _REGISTRY.get(name)
            if registered is None:
                hint = (" the dots' charge noise acts on the ground state: give it to "
                        "solve(scan, charge_noise=...) or measure(..., charge_noise=...)"
                        if name in ("dot_charge", "dots") else
                        f" the sources are {', '.join(_REGISTRY)}")
                raise TypeError(f"Noise: {name} = {checks.value_text(value)}; no noise source "
                                f"of that name acts on the sensor or its readout:{hint}")
            if value is not None and not isinstance(value, registered.kind):
                raise TypeError(f"Noise: {name} = {checks.value_text(value)}; it must be a "
                                f"{registered.kind.__name__} or None: give it as "
                                f"{name}={registered.example}")
        object.__setattr__(self, "dwell_s", dwell_s)
        object.__setattr__(self, "dead_time_s", dead_time_s)
        object.__setattr__(self, "telegraph", tuple(fluctuators))
        object.__setattr__(self, "_sources",
                           {name: value for name, value in sources.items() if value is not None})

    def __getattribute__(self, name: str) -> Any:
        # A registered source reads as its value, None where it is not set.
        if not name.startswith("_") and name in _REGISTRY:
            return object.__getattribute__(self, "_sources").get(name)
        return object.__getattribute__(self, name)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"Noise is frozen: make another, noise.replace({name}=...)")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("Noise is frozen")

    @property
    def sources(self) -> dict[str, Any]:
        """The sources that are set, by name, in the order they act."""
        return {name: self._sources[name] for name in _REGISTRY if name in self._sources}

    def replace(self, **changes: Any) -> Noise:
        """This noise with some sources (or `dwell_s`, `telegraph`) changed.

        Parameters
        ----------
        **changes
            New values by keyword; None takes a source out.

        Returns
        -------
        Noise
        """
        arguments: dict[str, Any] = {"dwell_s": self.dwell_s, "telegraph": self.telegraph,
                                     **self._sources}
        if self.dead_time_s:
            arguments["dead_time_s"] = self.dead_time_s
        arguments.update(changes)
        return Noise(**arguments)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Noise):
            return NotImplemented
        return (self.dwell_s, self.telegraph, self.dead_time_s, self._sources) == \
            (other.dwell_s, other.telegraph, other.dead_time_s, other._sources)

    def __hash__(self) -> int:
        return hash((self.dwell_s, self.telegraph, self.dead_time_s, tuple(self.sources.items())))

    def __repr__(self) -> str:
        parts = [f"dwell_s={self.dwell_s!r}"]
        if self.telegraph:
            parts.append(f"telegraph={self.telegraph!r}")
        if self.dead_time_s:
            parts.append(f"dead_time_s={self.dead_time_s!r}")
        parts += [f"{name}={value!r}" for name, value in self.sources.items()]
        return f"Noise({', '.join(parts)})"

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuilt, (self.dwell_s, self.telegraph, dict(self._sources), self.dead_time_s))

    def _stream(self, seed: Seed, *key: int) -> np.random.Generator:
        return streams.stream("Noise", seed, *key)

    def _points(self, where: str, n_points: int, values_per_point: int) -> int:
        """The points of a sweep, checked before its noise is drawn: a whole
        number of at least 1 whose arrays fit in this machine's memory."""
        n = checks.whole(where, "n_points", n_points, minimum=1,
                         meaning="the number of points of the sweep")
        checks.fits_in_memory(where, n * values_per_point * 8, f"the noise of {n} points",
                              "use fewer points")
        return n

    def _sweep(self, source: NoiseSource, n_points: int, row_length: int,
               seed: Seed) -> Sweep:
        rng = None if source.stream is None else self._stream(seed, source.stream)
        return Sweep(n_points, row_length, self.dwell_s, rng, dead_time_s=self.dead_time_s)

    def _set(self, stage: str) -> list[tuple[NoiseSource, Any]]:
        return [(_REGISTRY[name], value) for name, value in self.sources.items()
                if _REGISTRY[name].stage == stage]

    def at(self, stage: str) -> dict[str, Any]:
        """The sources set that act at one stage, in the order they act.

        Parameters
        ----------
        stage : {"potential", "states", "readout", "signal"}
            The stage (`NoiseSource`).

        Returns
        -------
        dict of str to source
        """
        return {source.name: value for source, value in self._set(stage)}

    def telegraph_fractions(self, n_points: int, seed: Seed, *,
                            row_length: int | None = None) -> NDArray[np.float64]:
        """The share of each point's dwell that each fluctuator spends in
        its upper state.

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same draws.
        row_length : int, optional
            Points of one row, for the dead time between rows (default: the
            whole sweep one row).

        Returns
        -------
        numpy.ndarray of float64, shape (fluctuators, n_points)
            Fractions in 0 … 1, one row per `TelegraphNoise` of `telegraph`
            (no rows without them).

        Raises
        ------
        ValueError
            If `n_points` is not a whole number of at least 1.
        MemoryError
            If the noise of that many points cannot fit in this machine's
            memory.
        """
        n_points = self._points("Noise.telegraph_fractions", n_points,
                                2 * len(self.telegraph) + 1)
        starts = point_starts(n_points, self.dwell_s, row_length=row_length or n_points,
                              dead_time_s=self.dead_time_s)
        rows = []
        for k, f in enumerate(self.telegraph):
            rng = self._stream(seed, streams.TELEGRAPH, k)
            if isinstance(f, SensorFluctuator):
                rows.append(f.fractions(starts, self.dwell_s, rng))
            elif self.dead_time_s and row_length:
                # Exponential dwells, switch by switch: the fluctuator keeps
                # switching between rows.
                rows.append(switching_fractions(
                    starts, self.dwell_s, DwellTimes(mean_times_s=f.mean_time_low_s),
                    DwellTimes(mean_times_s=f.mean_time_high_s), rng))
            else:
                rows.append(telegraph_fractions(n_points, self.dwell_s, f.mean_time_low_s,
                                                f.mean_time_high_s, rng))
        return np.array(rows).reshape(len(rows), n_points)

    def states(self, n_points: int, seed: Seed, *, row_length: int | None = None
               ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """The fluctuators near the sensor: `telegraph`, then every
        registered source of the ``"states"`` stage.

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same draws.
        row_length : int, optional
            Points of one row (default: the whole sweep one row).

        Returns
        -------
        fractions : numpy.ndarray of float64, shape (fluctuators, n_points)
            Each one's share of every dwell in its upper state, 0 … 1.
        couplings_mev : numpy.ndarray of float64, shape (fluctuators,)
            Each one's shift of the sensor's potential in its upper state,
            meV.

        Raises
        ------
        ValueError
            If `n_points` is not a whole number of at least 1.
        MemoryError
            If the noise of that many points cannot fit in this machine's
            memory.
        """
        fractions = [self.telegraph_fractions(n_points, seed, row_length=row_length)]
        couplings = [np.array([f.coupling_mev for f in self.telegraph], dtype=np.float64)]
        for source, value in self._set("states"):
            shares, shifts = source.apply(value, self._sweep(source, n_points,
                                                             row_length or n_points, seed))
            fractions.append(np.asarray(shares, dtype=np.float64).reshape(-1, n_points))
            couplings.append(np.asarray(shifts, dtype=np.float64).reshape(-1))
        if len(fractions) == 1:
            return fractions[0], couplings[0]
        return np.concatenate(fractions), np.concatenate(couplings)

    def slow_potential(self, n_points: int, seed: Seed, *,
                       row_length: int | None = None) -> NDArray[np.float64]:
        """The shift of the sensor's potential by the sources that act on
        it (1/f noise and drift of the layer's own), the fluctuators aside.

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same draws.
        row_length : int, optional
            Points of one row (default: the whole sweep one row).

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,)
            The shift in meV at each point, averaged over its dwell (zeros
            without such sources).

        Raises
        ------
        ValueError
            If `n_points` is not a whole number of at least 1.
        MemoryError
            If the noise of that many points cannot fit in this machine's
            memory.
        """
        # 1/f noise is drawn in the frequency domain: a few spectra a point.
        n_points = self._points("Noise.slow_potential", n_points, 8)
        shift = np.zeros(n_points)
        for source, value in self._set("potential"):
            shift += source.apply(value, self._sweep(source, n_points, row_length or n_points,
                                                     seed))
        return shift

    def potential(self, n_points: int, seed: Seed) -> NDArray[np.float64]:
        """The shift of the sensor's potential by 1/f noise, telegraph
        switching and drift.

        `sensor_signal` mixes the conductance over the fluctuators' states
        instead of shifting it by their mean; this is the mean shift.

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same draws.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,)
            The shift in meV at each point, averaged over its dwell.

        Raises
        ------
        ValueError
            If `n_points` is not a whole number of at least 1.
        MemoryError
            If the noise of that many points cannot fit in this machine's
            memory.
        """
        shift = self.slow_potential(n_points, seed)
        fractions, couplings = self.states(n_points, seed)
        if len(couplings):
            shift += columns_dot(fractions.T, couplings)
        return shift

    def signal(self, n_points: int, seed: Seed, *,
               row_length: int | None = None) -> NDArray[np.float64] | None:
        """What is added to the recorded signal (the white noise of the
        layer's own sources).

        Parameters
        ----------
        n_points : int
            Points of the sweep, in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same draws.
        row_length : int, optional
            Points of one row (default: the whole sweep one row).

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,), or None
            The noise in e²/h at each point; None without such sources.

        Raises
        ------
        ValueError
            If `n_points` is not a whole number of at least 1.
        MemoryError
            If the noise of that many points cannot fit in this machine's
            memory.
        """
        n_points = self._points("Noise.signal", n_points, 1)
        added = None
        for source, value in self._set("signal"):
            part = source.apply(value, self._sweep(source, n_points, row_length or n_points,
                                                   seed))
            added = part if added is None else added + part
        return added

    def readout(self, values: NDArray[np.float64], row_length: int,
                seed: Seed) -> NDArray[np.float64]:
        """The signal after the readout: filtered, with the settling at each
        row start and at the scan's start and the pickup added.

        What is added to the recorded signal is not added here (`signal`
        gives it).

        Parameters
        ----------
        values : numpy.ndarray of float64, shape (n_points,)
            The signal in e²/h in sweep order, as the sensor gives it.
        row_length : int
            Points of one row (the fast axis); the row settling starts
            again every row_length points.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same draws.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points,)
            The signal in e²/h as the readout records it (`values` itself
            when no readout part is set).

        Raises
        ------
        ValueError
            If `row_length` is not a whole number of at least 1.
        """
        checks.whole("Noise.readout", "row_length", row_length, minimum=1,
                     meaning="the points of one row")
        for source, value in self._set("readout"):
            values = source.apply(value, values, self._sweep(source, len(values), row_length,
                                                             seed))
        return values


def _rebuilt(dwell_s: float, telegraph: tuple[TelegraphNoise, ...],
             sources: dict[str, Any], dead_time_s: float = 0.0) -> Noise:
    return Noise(dwell_s=dwell_s, telegraph=telegraph, dead_time_s=dead_time_s, **sources)


def _first_order(lowpass: ReadoutFilter, values: NDArray[np.float64],
                 sweep: Sweep) -> NDArray[np.float64]:
    if not sweep.dead_time_s:
        return low_pass(values, sweep.dwell_s, lowpass.time_constant_s)
    # Across the dead time between rows: the same filter, mode by mode.
    rate = 1.0 / lowpass.time_constant_s
    return filter_response(values, sweep.dwell_s, (np.array([-rate + 0j]), np.array([rate + 0j])),
                           row_length=sweep.row_length, dead_time_s=sweep.dead_time_s)


def _pickup(pickup: Pickup, values: NDArray[np.float64], sweep: Sweep) -> NDArray[np.float64]:
    assert sweep.rng is not None
    phase = sweep.rng.uniform(0.0, 2.0 * np.pi)
    return values + pickup_wave(sweep.n_points, sweep.dwell_s, pickup, phase,
                                starts_s=sweep.starts_s if sweep.dead_time_s else None)


# The layer's own sources, in the order they act within their stage (and
# in which a training set lists their parameters).
register_noise_source(NoiseSource(
    name="white", kind=WhiteNoise, stage="signal", stream=streams.WHITE,
    example="WhiteNoise(sigma_e2h=...), in e²/h",
    apply=lambda white, sweep: sweep.rng.normal(0.0, white.sigma_e2h, sweep.n_points),
    parameters=(SourceParameter("white_sigma", "sigma_e2h", "e²/h",
                                "white noise on the signal"),)))
register_noise_source(NoiseSource(
    name="pink", kind=PinkNoise, stage="potential", stream=streams.PINK,
    example="PinkNoise(amplitude_mev=...), in meV/√Hz at 1 Hz",
    apply=lambda pink, sweep: pink_noise(sweep.n_points, pink.amplitude_mev, sweep.rng),
    parameters=(SourceParameter("pink_amplitude", "amplitude_mev", "meV/√Hz",
                                "1/f noise of the sensor's potential at 1 Hz"),)))
register_noise_source(NoiseSource(
    name="drift", kind=Drift, stage="potential", example="Drift(rate_mev_per_s=...), in meV/s",
    # The drift at the middle of each dwell is its average.
    apply=lambda drift, sweep: (np.arange(sweep.n_points) + 0.5) * (sweep.dwell_s
                                                                   * drift.rate_mev_per_s),
    parameters=(SourceParameter("drift_rate", "rate_mev_per_s", "meV/s",
                                "drift of the sensor's potential"),)))
register_noise_source(NoiseSource(
    name="readout_filter", kind=ReadoutFilter, stage="readout",
    example="ReadoutFilter(time_constant_s=...), in s",
    apply=_first_order,
    parameters=(SourceParameter("readout_time_constant", "time_constant_s", "s",
                                "readout low-pass"),)))
register_noise_source(NoiseSource(
    name="row_settling", kind=Settling, stage="readout",
    example="Settling(amplitude_e2h=..., time_constant_s=...), in e²/h and s",
    apply=lambda settling, values, sweep: values + settling_curve(
        sweep.n_points, sweep.row_length, sweep.dwell_s, settling),
    parameters=(SourceParameter("row_settling_amplitude", "amplitude_e2h", "e²/h",
                                "offset at each row start"),
                SourceParameter("row_settling_time", "time_constant_s", "s",
                                "decay of the row-start offset"))))
register_noise_source(NoiseSource(
    name="scan_settling", kind=Settling, stage="readout",
    example="Settling(amplitude_e2h=..., time_constant_s=...), in e²/h and s",
    apply=lambda settling, values, sweep: values + settling_curve(
        sweep.n_points, sweep.n_points, sweep.dwell_s, settling),
    parameters=(SourceParameter("scan_settling_amplitude", "amplitude_e2h", "e²/h",
                                "offset at the scan's start"),
                SourceParameter("scan_settling_time", "time_constant_s", "s",
                                "decay of the scan-start offset"))))
register_noise_source(NoiseSource(
    name="pickup", kind=Pickup, stage="readout", stream=streams.PICKUP,
    example="Pickup(frequency_hz=..., amplitude_e2h=...), in Hz and e²/h",
    apply=_pickup,
    parameters=(SourceParameter("pickup_frequency", "frequency_hz", "Hz",
                                "frequency of the pickup"),
                SourceParameter("pickup_amplitude", "amplitude_e2h", "e²/h",
                                "peak amplitude of the pickup"))))

# The rest of the readout chain, after the pickup: the amplifier filters
# what the lines picked up and the row starts' transients, AC coupling
# follows it, and the digitiser's resets offset each row as recorded.
register_noise_source(NoiseSource(
    name="amplifier", kind=CascadeFilter, stage="readout",
    example="CascadeFilter(bandwidth_hz=..., order=3), in Hz",
    apply=lambda amplifier, values, sweep: filter_response(
        values, sweep.dwell_s, amplifier.modes(), row_length=sweep.row_length,
        dead_time_s=sweep.dead_time_s)))
register_noise_source(NoiseSource(
    name="ac_coupling", kind=HighPass, stage="readout",
    example="HighPass(time_constant_s=...), in s",
    apply=lambda coupling, values, sweep: high_pass(
        values, sweep.dwell_s, coupling, row_length=sweep.row_length,
        dead_time_s=sweep.dead_time_s)))
register_noise_source(NoiseSource(
    name="row_ramp", kind=LinearSettling, stage="readout",
    example="LinearSettling(amplitude_e2h=..., duration_s=...), in e²/h and s",
    apply=lambda ramp, values, sweep: values + ramp.curve(sweep.n_points, sweep.row_length,
                                                          sweep.dwell_s)))
register_noise_source(NoiseSource(
    name="first_rows", kind=FirstRowSpike, stage="readout",
    example="FirstRowSpike(amplitude_e2h=..., rows=1), in e²/h",
    apply=lambda spike, values, sweep: values + spike.curve(sweep.n_points, sweep.row_length)))
register_noise_source(NoiseSource(
    name="row_resets", kind=RowResets, stage="readout", stream=streams.ROW_RESETS,
    example="RowResets(sigma_e2h=..., correlation=...), in e²/h",
    apply=lambda resets, values, sweep: values + resets.curve(sweep.n_points, sweep.row_length,
                                                              sweep.rng)))
