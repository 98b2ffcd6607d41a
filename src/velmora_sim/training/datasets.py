"""Training sets as xarray Datasets: signals, labels and every parameter
of every sample, with named dimensions, coordinates and units; built here
or on a Dask cluster, written to Zarr or NetCDF block by block (needs
``pip install "velmora[training]"``; Dask for `lazy_training_set` and
clusters).

Dimensions: ``sample`` (coordinate ``seed``), ``sensor``, ``y`` and ``x``
(pixels; x is swept fastest), ``dot`` and ``dot_other``, ``pair`` (every
pair of dots, named "D1-D2"), ``gate``, ``plunger`` and ``plunger_other``
(dots then sensors, the virtual plungers), ``axis`` (x, y), ``triple``,
``fluctuator``, ``jump``, ``plane`` (row, column of the lattice), ``segment``
(the transition segments, `labels.transition_segments`).
Each variable says its units in ``attrs["units"]``. Parameters with a
variable number of entries (triple points, fluctuators, jumps) are padded
with NaN (or 0 for their kinds and -1 for indices), with a count beside.

Sets whose samples differ in size (dot or sensor counts, scan shapes) are
laid out on a `SetLayout`: every named dimension holds the union of the
samples' names, ``y`` and ``x`` the largest scan, and each sample fills its
own part; the rest is padding (NaN, -1 for integers and indices, False for
masks), told apart by the masks ``dot_present``, ``sensor_present``,
``gate_present`` (by sample and name) and ``pixel_present`` (by sample and
pixel). A pair of dots or a plunger is present where its dots or its dot or
sensor are. Sets of one size keep the plain layout, without masks.

The same seeds give the same set wherever it is computed: each sample
depends on its own seed only. Stores are written and read by `stores`.
"""

from __future__ import annotations

import dataclasses
import functools
import importlib
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ..measurement.artefacts import artefact_kinds
from ..model.dot_growth import LAWS as GROWTH_LAWS
from ..measurement.noise import noise_sources
from . import stores
from .labels import dot_pairs
from .samplers import (TrainingMixture, TrainingSample, TrainingSettings, sample_seed,
                       training_sample)
from .. import _checks as checks
from .._checks import whole
from .._optional import xarray

Client = Any
Array = NDArray[Any]
Variable = tuple[tuple[str, ...], Array, dict[str, str]]


def _check_seeds(seeds: Sequence[int]) -> list[int]:
    if len(seeds) == 0:
        raise ValueError("seeds is empty: a training set needs at least one seed")
    checked = [sample_seed("training set", seed) for seed in seeds]
    if len(set(checked)) < len(checked):
        # A seed labels its sample: twice, it is one sample stored twice.
        first: dict[int, int] = {}
        for i, seed in enumerate(checked):
            if seed in first:
                raise ValueError(f"training set: seeds[{i}] = {seed}; it is seeds[{first[seed]}] "
                                 f"again, and each seed must be distinct: one seed is one "
                                 f"sample, and it labels that sample")
            first[seed] = i
    return checked


def _pad(values: ArrayLike, size: int, fill: float) -> Array:
    out = np.full(size, fill, dtype=np.float64)
    given = np.asarray(values, dtype=np.float64)[:size]
    out[: len(given)] = given
    return out


def _stack(samples: Sequence[TrainingSample], get: Callable[[TrainingSample], Any]) -> Array:
    return np.stack([np.asarray(get(s)) for s in samples])


def _variables(samples: Sequence[TrainingSample], settings: TrainingSettings
               ) -> dict[str, Variable]:
    """Every variable of the set, stacked over the samples: the measured
    image and its labels, the scan, the device, the sensors, the dots'
    charge noise, the array's tunnelling and temperature, the artefacts,
    the ground state's report and each sensor's noise and readout."""
    return {**_label_variables(samples, settings), **_visibility_variables(samples, settings),
            **_scan_variables(samples),
            **_device_variables(samples), **_sensor_variables(samples),
            **_charge_noise_variables(samples), **_array_variables(samples),
            **_artefact_variables(samples, settings),
            "below_zero_points": (("sample",),
                                  _stack(samples, lambda s: s.ground.below_zero_points),
                                  {"units": "1", "long_name": "points with a negative "
                                                              "induced occupation"}),
            **_readout_variables(samples, settings)}


def _label_variables(samples: Sequence[TrainingSample], settings: TrainingSettings
                     ) -> dict[str, Variable]:
    """The measured signal, the ground state and the labels drawn from it."""
    stack = functools.partial(_stack, samples)
    capacity = settings.scan.max_triple_points

    def triple(s: TrainingSample) -> Array:
        out = np.full((capacity, 2), np.nan)
        out[: min(capacity, len(s.triple_points))] = s.triple_points[:capacity]
        return out

    return {
        "signal": (("sample", "sensor", "y", "x"),
                   stack(lambda s: [sig.values for sig in s.signals]).astype(np.float32),
                   {"units": "e²/h", "long_name": "measured sensor conductance"}),
        "occupation": (("sample", "y", "x", "dot"),
                       stack(lambda s: s.ground.occupations).astype(np.int8),
                       {"units": "electrons", "long_name": "ground-state configuration"}),
        "latched": (("sample", "y", "x"),
                    stack(lambda s: np.any(s.measured != s.ground.occupations, axis=-1)),
                    {"units": "1", "long_name": "the measured charge lags the ground state"}),
        "lead_transition": (("sample", "dot", "y", "x"), stack(lambda s: s.lead),
                            {"units": "1", "long_name": "lead transition of the dot"}),
        "interdot_transition": (("sample", "pair", "y", "x"), stack(lambda s: s.interdot),
                                {"units": "1", "long_name": "interdot transition of the pair"}),
        "triple_point": (("sample", "triple", "axis"), stack(triple),
                         {"units": "mV", "long_name": "triple point along the scan's axes"}),
        "triple_kind": (("sample", "triple"),
                        stack(lambda s: _pad(s.triple_kinds, capacity, 0)).astype(np.int8),
                        {"units": "1", "long_name": "+1 electron-like, -1 hole-like, 0 none"}),
        "triple_count": (("sample",), stack(lambda s: len(s.triple_points)),
                         {"units": "1", "long_name": "triple points in the scan"}),
    }


def _visibility_variables(samples: Sequence[TrainingSample], settings: TrainingSettings
                          ) -> dict[str, Variable]:
    """The transition segments and what the signals show of them (the
    visibility labels), padded to the room the settings give."""
    stack = functools.partial(_stack, samples)
    capacity = settings.scan.max_segments
    threshold = settings.visibility.threshold

    def padded(get: Callable[[TrainingSample], Array], fill: float,
               tail: tuple[int, ...] = ()) -> Callable[[TrainingSample], Array]:
        def one(s: TrainingSample) -> Array:
            values = np.asarray(get(s))[:capacity]
            out = np.full((capacity, *tail), fill, dtype=np.float64)
            out[: len(values)] = values
            return out
        return one

    def ends(name: str, unit: str, meaning: str) -> Variable:
        return (("sample", "segment", "axis"),
                stack(padded(lambda s: getattr(s.segments, name), np.nan, (2,))),
                {"units": unit, "long_name": meaning})

    return {
        "visible_lead_transition": (
            ("sample", "dot", "y", "x"), stack(lambda s: s.visibility.lead),
            {"units": "1", "long_name": "lead transition of the dot that the signal shows "
                                        f"(contrast at least {threshold:g})"}),
        "visible_interdot_transition": (
            ("sample", "pair", "y", "x"), stack(lambda s: s.visibility.interdot),
            {"units": "1", "long_name": "interdot transition of the pair that the signal shows "
                                        f"(contrast at least {threshold:g})"}),
        "transition_contrast": (
            ("sample", "y", "x"), stack(lambda s: s.visibility.contrast),
            {"units": "1", "long_name": "step of the noiseless signal across the transition "
                                        "over a step detector's noise (0 off the transitions)"}),
        "visible_share": (("sample",), stack(lambda s: s.visibility.visible_share),
                          {"units": "1", "long_name": "share of the transition pixels that "
                                                      "the signal shows"}),
        "segment_start": ends("start_mv", "mV", "start of the transition segment along the "
                                                "scan's axes"),
        "segment_stop": ends("stop_mv", "mV", "end of the transition segment along the "
                                              "scan's axes"),
        "segment_start_pixel": ends("start_pixel", "pixel", "start of the transition segment "
                                                            "in pixels (x index, y index)"),
        "segment_stop_pixel": ends("stop_pixel", "pixel", "end of the transition segment in "
                                                          "pixels (x index, y index)"),
        "segment_kind": (("sample", "segment"),
                         stack(padded(lambda s: s.segments.kind, 0)).astype(np.int8),
                         {"units": "1", "long_name": "1 lead transition, 2 interdot "
                                                     "transition, 0 none"}),
        "segment_dot": (("sample", "segment"),
                        stack(padded(lambda s: s.segments.dot, -1)).astype(np.int64),
                        {"units": "1", "long_name": "dot that gains the electron across the "
                                                    "segment (-1: none)"}),
        "segment_other_dot": (("sample", "segment"),
                              stack(padded(lambda s: s.segments.other_dot, -1)).astype(np.int64),
                              {"units": "1", "long_name": "dot the electron leaves across an "
                                                          "interdot segment (-1: none)"}),
        "segment_contrast": (("sample", "segment", "sensor"),
                             stack(padded(lambda s: s.visibility.segment_contrast, np.nan,
                                          (samples[0].device.n_sensors,))),
                             {"units": "1", "long_name": "step of the noiseless signal across "
                                                         "the segment over a step detector's "
                                                         "noise, per sensor"}),
        "segment_visible": (("sample", "segment"),
                            stack(padded(lambda s: s.visibility.segment_visible, 0)).astype(bool),
                            {"units": "1", "long_name": "the segment's contrast reaches "
                                                        f"{threshold:g} on some sensor"}),
        "segment_count": (("sample",), stack(lambda s: len(s.segments)),
                          {"units": "1", "long_name": "transition segments in the scan"}),
        "visible_segment_count": (("sample",),
                                  stack(lambda s: int(np.count_nonzero(
                                      s.visibility.segment_visible))),
                                  {"units": "1", "long_name": "transition segments the signal "
                                                             "shows"}),
    }


def _scan_variables(samples: Sequence[TrainingSample]) -> dict[str, Variable]:
    """The scan's axes, operating point and directions in gate space."""
    stack = functools.partial(_stack, samples)
    return {
        "x_mv": (("sample", "x"), stack(lambda s: s.scan.axes[0].values),
                 {"units": "mV", "long_name": "position along the x axis"}),
        "y_mv": (("sample", "y"), stack(lambda s: s.scan.axes[1].values),
                 {"units": "mV", "long_name": "position along the y axis"}),
        "origin": (("sample", "gate"), stack(lambda s: s.scan.origin),
                   {"units": "mV", "long_name": "operating point (sensors tuned)"}),
        "direction": (("sample", "axis", "gate"),
                      stack(lambda s: [ax.direction for ax in s.scan.axes]),
                      {"units": "mV/mV", "long_name": "gate voltages of one mV along each axis"}),
        "swept_dot": (("sample", "axis"), stack(lambda s: s.swept),
                      {"units": "1", "long_name": "dot whose virtual plunger each axis follows"}),
    }


def _device_variables(samples: Sequence[TrainingSample]) -> dict[str, Variable]:
    """The random device: its lattice, positions, energies and lever arms."""
    stack = functools.partial(_stack, samples)
    n = samples[0].device.n_dots
    return {
        "lattice": (("sample", "plane"), stack(lambda s: s.lattice),
                    {"units": "site", "long_name": "rows and columns of the lattice "
                                                   "(1 row: a chain, 2: a ladder)"}),
        "position": (("sample", "plunger", "plane"), stack(lambda s: s.positions),
                     {"units": "site", "long_name": "dot and sensor positions on the lattice"}),
        "charging_energy": (("sample", "dot", "dot_other"), stack(lambda s: s.device.c_dd_inv),
                            {"units": "meV",
                             "long_name": "charging (diagonal) and mutual charging energies"}),
        "lever_arm": (("sample", "plunger", "gate"), stack(lambda s: s.device.lever_arms),
                      {"units": "eV/V", "long_name": "lever arms of the gates"}),
        "sensor_coupling": (("sample", "sensor", "dot"),
                            stack(lambda s: s.device.charging_energies_mev[n:, :n]),
                            {"units": "meV",
                             "long_name": "sensor potential step per electron on each dot"}),
        "sensor_charging_energy": (("sample", "sensor"),
                                   stack(lambda s: np.diag(s.device.charging_energies_mev)[n:]),
                                   {"units": "meV", "long_name": "period of the sensor's peaks"}),
    }


def _sensor_variables(samples: Sequence[TrainingSample]) -> dict[str, Variable]:
    """Each sensor's peak, temperature, rate and operating point; the dwell."""
    stack = functools.partial(_stack, samples)
    return {
        "peak_conductance": (("sample", "sensor"),
                             stack(lambda s: [g.sensor.peak_conductance_e2h for g in s.signals]),
                             {"units": "e²/h", "long_name": "height of the sensor's peaks"}),
        "sensor_temperature": (("sample", "sensor"),
                               stack(lambda s: [g.sensor.temperature_k for g in s.signals]),
                               {"units": "K", "long_name": "electron temperature of the sensor"}),
        "sensor_tunnel_rate": (("sample", "sensor"),
                               stack(lambda s: [g.sensor.tunnel_rate_hz for g in s.signals]),
                               {"units": "1/s", "long_name": "sensor's rate to its leads"}),
        "detuning": (("sample", "sensor"), stack(lambda s: s.detunings_mev),
                     {"units": "meV", "long_name": "sensor's operating point from its peak"}),
        "dwell": (("sample",), stack(lambda s: s.dwell_s),
                  {"units": "s", "long_name": "time per pixel"}),
    }


def _charge_noise_variables(samples: Sequence[TrainingSample]) -> dict[str, Variable]:
    """The dots' charge noise, NaN without it."""
    stack = functools.partial(_stack, samples)

    def charge_noise_value(s: TrainingSample, name: str) -> float:
        return np.nan if s.charge_noise is None else float(getattr(s.charge_noise, name))

    return {
        "dot_noise_amplitude": (("sample",),
                                stack(lambda s: charge_noise_value(s, "amplitude_mev")),
                                {"units": "meV/√Hz", "long_name": "1/f noise of every dot's "
                                                                  "potential at 1 Hz"}),
        "dot_noise_correlation": (("sample",),
                                  stack(lambda s: charge_noise_value(s, "correlation")),
                                  {"units": "1", "long_name": "correlation of neighbouring "
                                                              "dots' charge noise"}),
    }


def _array_variables(samples: Sequence[TrainingSample]) -> dict[str, Variable]:
    """The array's tunnel couplings, electron temperature and dots' growth."""
    stack = functools.partial(_stack, samples)
    pairs = dot_pairs(samples[0].device.n_dots)

    def tunnel_couplings_mev(s: TrainingSample) -> Array:
        t = s.device.tunnel_couplings_mev
        return np.array([t[a, b] if t is not None else 0.0 for a, b in pairs])

    def growth_rates(s: TrainingSample) -> Array:
        growth = s.device.growth
        return (np.zeros(s.device.n_dots) if growth is None
                else np.broadcast_to(growth.rate, (s.device.n_dots,)).astype(np.float64))

    def growth_law(s: TrainingSample) -> int:
        # Coded as a number, as the stores keep numbers; its long name says which.
        return 0 if s.device.growth is None else 1 + GROWTH_LAWS.index(s.device.growth.law)

    return {
        "tunnel_coupling": (("sample", "pair"), stack(tunnel_couplings_mev),
                            {"units": "meV", "long_name": "tunnel coupling of the pair of dots"}),
        "array_temperature": (("sample",), stack(lambda s: s.device.temperature_k),
                              {"units": "K", "long_name": "electron temperature of the array"}),
        # What rebuilds each sample's DotGrowth (model.dot_growth): 0 where
        # the dots do not grow.
        "growth_rate": (("sample", "dot"), stack(growth_rates),
                        {"units": "1", "long_name": "growth of the dot's capacitances per "
                                                    "unit of h(m(n)) (DotGrowth.rate)"}),
        "growth_saturation": (("sample",),
                              stack(lambda s: 0 if s.device.growth is None
                                    else s.device.growth.saturation).astype(np.int16),
                              {"units": "electrons", "long_name": "electrons from which the "
                                                                  "dots keep their size (0: "
                                                                  "no growth)"}),
        "growth_law": (("sample",), stack(growth_law).astype(np.int8),
                       {"units": "1", "long_name": "h of the dots' growth: " + ", ".join(
                           f"{k} {law}" for k, law in enumerate(("no growth", *GROWTH_LAWS)))}),
    }


def _artefact_variables(samples: Sequence[TrainingSample], settings: TrainingSettings
                        ) -> dict[str, Variable]:
    """Latching (the dots' tunnel rates), the dot jumps, padded to the most a
    scan may have, and the error of the virtual gates."""
    stack = functools.partial(_stack, samples)
    jumps = settings.artefacts.jumps if settings.artefacts is not None else 0
    v: dict[str, Variable] = {
        "dot_tunnel_rate": (("sample", "dot"), stack(lambda s: s.tunnel_rates_hz),
                            {"units": "1/s", "long_name": "dot's tunnel rate to its lead "
                                                          "(latching when slow)"}),
        "jump_count": (("sample",), stack(lambda s: len(s.jumps)),
                       {"units": "1", "long_name": "dot jumps in the scan"}),
        "jump_dot": (("sample", "jump"), stack(lambda s: _pad(
            [s.device.dot_index(j.dot) for j in s.jumps], jumps, -1)).astype(np.int64),
                     {"units": "1", "long_name": "dot of each jump (-1: none)"}),
        "jump_start": (("sample", "jump"), stack(lambda s: _pad(
            [j.start for j in s.jumps], jumps, -1)).astype(np.int64),
                       {"units": "pixel", "long_name": "sweep-order index where it starts"}),
        "jump_stop": (("sample", "jump"), stack(lambda s: _pad(
            [s.scan.n_points if j.stop is None else j.stop for j in s.jumps], jumps,
            -1)).astype(np.int64),
                      {"units": "pixel", "long_name": "sweep-order index where it ends"}),
        "jump_offset": (("sample", "jump"), stack(lambda s: _pad(
            [j.offset_e for j in s.jumps], jumps, np.nan)),
                        {"units": "e", "long_name": "offset charge of each jump"}),
        "virtual_gate_error": (("sample", "plunger", "plunger_other"),
                               stack(lambda s: s.gate_error),
                               {"units": "1", "long_name": "error of the virtual gates "
                                                           "(sensor rows: its background)"}),
    }
    # The artefacts of the registered kinds, one number a sample each.
    for kind in artefact_kinds():
        for parameter in kind.parameters:
            v[parameter.variable] = (
                ("sample",),
                stack(functools.partial(_artefact_value, kind=kind.kind, name=parameter.field)),
                {"units": parameter.units, "long_name": parameter.meaning})
    return v


def _artefact_value(s: TrainingSample, kind: type, name: str) -> float:
    """A parameter of the sample's artefact of one kind, NaN without it."""
    found = [a for a in s.artefacts if isinstance(a, kind)]
    return float(getattr(found[0], name)) if found else np.nan


def _readout_variables(samples: Sequence[TrainingSample], settings: TrainingSettings
                       ) -> dict[str, Variable]:
    """Each sensor's noise and readout, as every registered source says it
    is kept, and its telegraph fluctuators; NaN where a source is off."""
    stack = functools.partial(_stack, samples)
    fluctuators = settings.noise.telegraph if settings.noise is not None else 0

    def noise_value(s: TrainingSample, source: str, name: str) -> list[float]:
        values = []
        for noise in s.noises:
            part = getattr(noise, source, None)
            values.append(float(getattr(part, name)) if part is not None else np.nan)
        return values

    def telegraph(s: TrainingSample, field: str) -> Array:
        out = np.full((len(s.noises), fluctuators), np.nan)
        for k, noise in enumerate(s.noises):
            values = [getattr(f, field) for f in noise.telegraph] if noise is not None else []
            out[k, : len(values)] = values
        return out

    v: dict[str, Variable] = {}
    # Each sensor's noise and readout, as every registered source says it
    # is kept; NaN where a source is off.
    for source in noise_sources():
        for parameter in source.parameters:
            v[parameter.variable] = (
                ("sample", "sensor"),
                stack(functools.partial(noise_value, source=source.name, name=parameter.field)),
                {"units": parameter.units, "long_name": parameter.meaning})
    if fluctuators:
        for field, units, meaning in (
                ("coupling_mev", "meV", "shift of the sensor's potential in the upper state"),
                ("mean_time_low_s", "s", "mean time in the lower state"),
                ("mean_time_high_s", "s", "mean time in the upper state")):
            v[f"telegraph_{field.rsplit('_', 1)[0]}"] = (
                ("sample", "sensor", "fluctuator"),
                stack(functools.partial(telegraph, field=field)),
                {"units": units, "long_name": f"telegraph fluctuator: {meaning}"})
    return v


@dataclasses.dataclass(frozen=True)
class SetLayout:
    """The names and sizes every sample of a set is laid out on.

    Parameters
    ----------
    sensors, dots, gates : tuple of str
        The names along ``sensor``, ``dot`` and ``gate``; ``plunger`` holds
        the dots then the sensors, ``pair`` every pair of `dots` in
        `labels.dot_pairs`' order, named "D1-D2".
    ny, nx : int
        Pixels along ``y`` and ``x``; a smaller scan fills the first rows
        and columns.
    """

    sensors: tuple[str, ...]
    dots: tuple[str, ...]
    gates: tuple[str, ...]
    ny: int
    nx: int

    @classmethod
    def of(cls, sets: Sequence[Any]) -> SetLayout:
        """The smallest layout that holds every one of `sets`: names in the
        order of the largest device that has them, then as they come, and
        the largest scan along each axis.

        Parameters
        ----------
        sets : sequence of xarray.Dataset
            Sets (or single samples) of this module's form, at least one.

        Returns
        -------
        SetLayout
        """
        ordered = sorted(sets, key=lambda d: -d.sizes["plunger"])

        def union(dim: str) -> tuple[str, ...]:
            return tuple(dict.fromkeys(str(n) for d in ordered for n in d[dim].values))

        return cls(union("sensor"), union("dot"), union("gate"),
                   max(d.sizes["y"] for d in sets), max(d.sizes["x"] for d in sets))

    def pairs(self) -> tuple[str, ...]:
        """The names along ``pair``.

        Returns
        -------
        tuple of str
        """
        return tuple(f"{self.dots[a]}-{self.dots[b]}" for a, b in dot_pairs(len(self.dots)))

    def names(self) -> dict[str, tuple[str, ...]]:
        """The names along every named dimension.

        Returns
        -------
        dict of str to tuple of str
        """
        plungers = self.dots + self.sensors
        return {"sensor": self.sensors, "dot": self.dots, "dot_other": self.dots,
                "pair": self.pairs(), "gate": self.gates, "plunger": plungers,
                "plunger_other": plungers}


def mixture_layout(mixture: TrainingMixture) -> SetLayout:
    """The layout that holds every sample a mixture can draw: its largest
    member's dots D1 … Dn and sensors S1 … Sm, their gates P1 … Pn and
    SG1 … SGm, and its largest scan along each axis.

    Parameters
    ----------
    mixture : TrainingMixture

    Returns
    -------
    SetLayout
    """
    n = max(member.array.n_dots for member in mixture.members)
    m = max(member.array.n_sensors for member in mixture.members)
    return SetLayout(tuple(f"S{k + 1}" for k in range(m)), tuple(f"D{i + 1}" for i in range(n)),
                     tuple(f"P{i + 1}" for i in range(n)) + tuple(f"SG{k + 1}" for k in range(m)),
                     max(member.scan.shape[1] for member in mixture.members),
                     max(member.scan.shape[0] for member in mixture.members))


def _layout_of(sample: TrainingSample) -> SetLayout:
    device = sample.device
    return SetLayout(tuple(device.sensors), tuple(device.dots), tuple(device.gates),
                     sample.scan.axes[1].values.size, sample.scan.axes[0].values.size)


# Variables that hold indices into the sample's own dots.
_DOT_INDICES = ("swept_dot", "jump_dot", "segment_dot", "segment_other_dot")
_MASKS = (("dot", "the sample's device has the dot"),
          ("sensor", "the sample's device has the sensor"),
          ("gate", "the sample's device has the gate"))


def _padding(dtype: np.dtype[Any]) -> Any:
    if dtype.kind == "f":
        return np.nan
    return False if dtype.kind == "b" else -1


def stack_sets(sets: Sequence[Any], *, layout: SetLayout | None = None) -> Any:
    """Sets whose samples differ in size, stacked into one set on one
    layout, with the masks that tell each sample's part from the padding.

    Parameters
    ----------
    sets : sequence of xarray.Dataset
        Sets of this module's plain form (each of one size, as
        `samples_dataset` gives for samples of one size), with the same
        variables.
    layout : SetLayout, optional
        The names and sizes to lay them out on; by default the smallest
        that holds them (`SetLayout.of`).

    Returns
    -------
    xarray.Dataset
        Their samples in order along ``sample``; every named dimension
        holds `layout`'s names, ``y`` and ``x`` its sizes, and the other
        padded dimensions (``triple``, ``segment``, ``fluctuator``, ``jump``) the
        largest of `sets`; ``dot_present``, ``sensor_present``,
        ``gate_present`` and ``pixel_present`` mark what each sample has.
        Padding is NaN, -1 for integers (occupations, indices) and False
        for masks; ``swept_dot`` and ``jump_dot`` index `layout`'s dots.

    Raises
    ------
    ValueError
        If the sets differ in their variables, or one does not fit in
        `layout`.
    """
    xr = xarray()
    layout = SetLayout.of(sets) if layout is None else layout
    names = layout.names()
    where = {dim: {name: i for i, name in enumerate(values)} for dim, values in names.items()}
    first = sets[0]
    for part in sets:
        if set(part.data_vars) != set(first.data_vars):
            raise ValueError(f"stack_sets: sets = [...]; they must have the same variables "
                             f"({', '.join(sorted(set(part.data_vars) ^ set(first.data_vars)))} "
                             f"are in some only)")
        outside = [str(n) for dim in ("sensor", "dot", "gate") for n in part[dim].values
                   if str(n) not in where[dim]]
        ny, nx = part.sizes["y"], part.sizes["x"]
        if outside or ny > layout.ny or nx > layout.nx:
            names_outside = f"{', '.join(outside)} outside it; " if outside else ""
            raise ValueError(f"stack_sets: layout = {layout!r}; the samples of seeds "
                             f"{part['seed'].values.tolist()} ({names_outside}{ny} × {nx} "
                             f"pixels) do not fit in it")
    size = {"sample": sum(p.sizes["sample"] for p in sets), "y": layout.ny, "x": layout.nx,
            **{dim: len(values) for dim, values in names.items()}}
    offsets = np.cumsum([0] + [p.sizes["sample"] for p in sets])
    variables = {}
    for name, template in first.data_vars.items():
        shape = [size.get(d, max(p.sizes[d] for p in sets)) for d in template.dims]
        out = np.full(shape, _padding(template.dtype), dtype=template.dtype)
        for offset, part in zip(offsets, sets):
            values = part[name].values
            if name in _DOT_INDICES:
                own = np.array([where["dot"][str(n)] for n in part["dot"].values])
                values = np.where(values >= 0, own[np.maximum(values, 0)], values)
            index = [range(offset, offset + part.sizes["sample"])] + [
                [where[d][str(n)] for n in part[d].values] if d in where else range(part.sizes[d])
                for d in template.dims[1:]]
            out[np.ix_(*index)] = values
        variables[name] = (template.dims, out, template.attrs)
    for dim, meaning in _MASKS:
        present = np.zeros((size["sample"], len(names[dim])), dtype=bool)
        for offset, part in zip(offsets, sets):
            columns = [where[dim][str(n)] for n in part[dim].values]
            present[offset:offset + part.sizes["sample"], columns] = True
        variables[f"{dim}_present"] = (("sample", dim), present,
                                       {"units": "1", "long_name": meaning})
    pixels = np.zeros((size["sample"], layout.ny, layout.nx), dtype=bool)
    for offset, part in zip(offsets, sets):
        pixels[offset:offset + part.sizes["sample"], : part.sizes["y"], : part.sizes["x"]] = True
    variables["pixel_present"] = (("sample", "y", "x"), pixels,
                                  {"units": "1", "long_name": "the pixel is in the sample's scan"})
    coords = {"seed": ("sample", np.concatenate([p["seed"].values for p in sets])),
              **{dim: (dim, np.array(values, dtype=object)) for dim, values in names.items()},
              "axis": ("axis", first["axis"].values), "plane": ("plane", first["plane"].values)}
    return xr.Dataset(variables, coords=coords, attrs=first.attrs)


def samples_dataset(samples: Sequence[TrainingSample],
                    settings: TrainingSettings | TrainingMixture, *,
                    layout: SetLayout | None = None) -> Any:
    """Samples stacked into one Dataset.

    Parameters
    ----------
    samples : sequence of TrainingSample
        At least one, all drawn from `settings` (one device size).
    settings : TrainingSettings or TrainingMixture
        What they were drawn from: it sizes the padded variables and is
        kept in ``attrs["settings"]``.
    layout : SetLayout, optional
        The names and sizes to lay the samples out on (`stack_sets`); by
        default samples of one size give the plain layout, without masks,
        samples of different sizes the smallest layout that holds them,
        and a mixture's samples `mixture_layout`'s (with the masks), the
        same for every block of its set.

    Returns
    -------
    xarray.Dataset
        The variables of the module's description, along ``sample`` in the
        order of `samples`.

    Raises
    ------
    ValueError
        If a sample does not fit in `layout`.
    """
    xr = xarray()
    if isinstance(settings, TrainingMixture):
        mixed = stack_sets([samples_dataset([s], settings.member(s.seed)) for s in samples],
                           layout=mixture_layout(settings) if layout is None else layout)
        mixed.attrs["settings"] = repr(settings)
        return mixed
    own = {_layout_of(s) for s in samples}
    if len(own) > 1 or (layout is not None and own != {layout}):
        return stack_sets([samples_dataset([s], settings) for s in samples], layout=layout)
    first = samples[0]
    device = first.device
    pairs = dot_pairs(device.n_dots)
    # Names as variable-length strings, which every store keeps as they are.
    def names(values: Iterable[str]) -> Array:
        return np.array(list(values), dtype=object)

    coords = {
        "seed": ("sample", np.array([s.seed for s in samples], dtype=np.int64)),
        "sensor": ("sensor", names(device.sensors)),
        "dot": ("dot", names(device.dots)),
        "dot_other": ("dot_other", names(device.dots)),
        "pair": ("pair", names(f"{device.dots[a]}-{device.dots[b]}"
                               for a, b in pairs)),
        "gate": ("gate", names(device.gates)),
        "plunger": ("plunger", names(device.all_names)),
        "plunger_other": ("plunger_other", names(device.all_names)),
        "axis": ("axis", names(["x", "y"])),
        "plane": ("plane", names(["row", "column"])),
    }
    return xr.Dataset(_variables(samples, settings), coords=coords,
                      attrs={"title": "velmora_sim training set",
                             "settings": repr(settings)})


def training_set(settings: TrainingSettings | TrainingMixture, seeds: Sequence[int], *,
                 progress: bool = False) -> Any:
    """A training set of one sample per seed, in memory, on this machine.

    Parameters
    ----------
    settings : TrainingSettings or TrainingMixture
        What every sample is drawn from (a mixture: each seed's member).
    seeds : sequence of int
        One sample per seed (each an integer from 0 to 2**63 - 1), in this order.
    progress : bool, optional
        Show a tqdm progress bar.

    Returns
    -------
    xarray.Dataset
        Signals, labels and every parameter along ``sample`` (coordinate
        ``seed``).

    Raises
    ------
    TypeError, ValueError
        For no seeds, a seed that is not an integer from 0 to 2**63 - 1, or
        a seed given twice.
    MemoryError
        If the samples cannot all fit in this machine's memory at once.

    Examples
    --------
    >>> from velmora_sim.training import datasets, samplers
    >>> settings = samplers.TrainingSettings(scan=samplers.ScanSampler(resolution=16))
    >>> data = datasets.training_set(settings, range(2))
    >>> data["signal"].dims, data["signal"].attrs["units"]
    (('sample', 'sensor', 'y', 'x'), 'e²/h')
    """
    seeds = _check_seeds(seeds)
    # What every sample surely holds until the set is stacked: its ground
    # states and their thermal means, and each sensor's signal and
    # potential, 8 bytes each a pixel (the estimate refuses only sets that
    # cannot fit).
    members = settings.members if isinstance(settings, TrainingMixture) else (settings,)
    held = max(8 * (2 * member.array.n_dots + 2 * member.array.n_sensors)
               * member.scan.shape[0] * member.scan.shape[1] for member in members)
    checks.fits_in_memory("training_set", len(seeds) * held,
                          f"a set of {len(seeds)} samples held in memory at once",
                          "write it block by block (write_training_set) or draw it lazily "
                          "(lazy_training_set)")
    tqdm = importlib.import_module("tqdm").tqdm
    return samples_dataset([training_sample(settings, seed) for seed in
                            tqdm(seeds, unit="diagram", disable=not progress)], settings)


def _block(settings: TrainingSettings | TrainingMixture, seeds: list[int],
           layout: SetLayout | None = None) -> Any:
    return samples_dataset([training_sample(settings, seed) for seed in seeds], settings,
                           layout=layout)


def _blocks(settings: TrainingSettings | TrainingMixture, seeds: list[int], block: int,
            client: Client | None, layout: SetLayout | None) -> Iterator[Any]:
    """The set's blocks of `block` seeds, in order: computed here, or on
    the cluster with a few blocks ahead of the one being written."""
    parts = [seeds[i:i + block] for i in range(0, len(seeds), block)]
    if client is None:
        for part in parts:
            yield _block(settings, part, layout)
        return
    ahead = max(2, 2 * len(client.scheduler_info().get("workers", {})))
    futures = [client.submit(_block, settings, part, layout, pure=False)
               for part in parts[:ahead]]
    for i in range(len(parts)):
        if i + ahead < len(parts):
            futures.append(client.submit(_block, settings, parts[i + ahead], layout, pure=False))
        yield futures[i].result()
        futures[i] = None


def _resumable(path: Path, held: stores.Record, asked: stores.Record,
               block: int | None) -> None:
    """Refuse to continue a set that other settings, seeds or another
    velmora made: its samples and the new ones would not be one set."""
    where = f"write_training_set: resume = True; the set at {str(path)!r}"
    if held.settings != asked.settings:
        raise ValueError(f"{where} was drawn from other settings ({held.settings}); resume it "
                         f"with the settings that made it, or replace it with overwrite=True")
    if held.seeds_sha256 != asked.seeds_sha256 or held.samples_meant != asked.samples_meant:
        raise ValueError(f"{where} was meant for other seeds ({held.samples_meant} seeds, "
                         f"SHA-256 {held.seeds_sha256[:12]}…); resume it with the same seeds "
                         f"in the same order")
    made_with, running = held.velmora_version, asked.velmora_version
    if made_with != running:
        raise ValueError(f"{where} was made with velmora {made_with}, this is velmora "
                         f"{running}: its samples and the new ones could differ; finish it "
                         f"with velmora {made_with}, or replace it with overwrite=True")
    if block is not None and block != held.block:
        raise ValueError(f"write_training_set: block = {block}; the set at {str(path)!r} is "
                         f"written in blocks of {held.block}: resume it with "
                         f"block={held.block}, or leave block out")


def write_training_set(path: str | Path, settings: TrainingSettings | TrainingMixture, seeds: Sequence[int], *,
                       block: int | None = None, client: Client | None = None,
                       progress: bool = True, resume: bool = False, overwrite: bool = False,
                       layout: SetLayout | None = None) -> Path:
    """Generate a training set and write it block by block, each block
    committed once it is whole.

    Only a few blocks are held in memory at once, so the set can be far
    larger than memory. Whatever stops the writing, the store holds the
    samples of its committed blocks and a record of how many were meant
    (see `stores`): `stores.open_training_set` refuses it with how many it
    holds, and ``resume=True`` finishes it.

    Parameters
    ----------
    path : str or Path
        A Zarr store (``.zarr``) or a NetCDF-4 file (``.nc``). An existing
        path is changed only if it holds a training set, and only with
        `resume` or `overwrite`.
    settings : TrainingSettings or TrainingMixture
        What every sample is drawn from (a mixture: each seed's member).
    seeds : sequence of int
        One sample per seed (each an integer of at least 0), stored in this
        order.
    block : int, optional
        Samples per block (one task on a cluster, one commit), at least 1;
        64 for a new set, the set's own when resuming.
    client : dask.distributed.Client, optional
        Compute the blocks on this cluster (see `batches.local_cluster`);
        they are written here, in order.
    progress : bool, optional
        Show a tqdm progress bar of the samples written.
    resume : bool, optional
        Continue the stopped set at `path` from its last committed block,
        which must have been made from the same settings and seeds by the
        same velmora: the finished set is the one an uninterrupted run
        writes, value for value. A complete set is left as it is; a
        missing one is started.
    overwrite : bool, optional
        Replace the training set at `path`.
    layout : SetLayout, optional
        The names and sizes of a set whose samples differ in size; by
        default the first block's (for a set of one size, its size).

    Returns
    -------
    Path
        Open it with `stores.open_training_set`, ``xarray.open_zarr`` or
        ``xarray.open_dataset(path, engine="h5netcdf")``.

    Raises
    ------
    TypeError, ValueError
        For no seeds, a seed that is not an integer from 0 to 2**63 - 1 or
        given twice, a block below 1, a path that ends in neither .zarr nor
        .nc, both `resume` and `overwrite`, or a set to resume that other
        settings, seeds, block size or velmora made.
    FileExistsError
        If `path` exists and holds no training set (it is left as it is),
        or holds one and neither `resume` nor `overwrite` is given.
    OSError
        ENOSPC if the disk has no room for the next block of a NetCDF file
        (the set keeps its committed blocks: resume once there is room).
    """
    seeds = _check_seeds(seeds)
    if block is not None:
        whole("write_training_set", "block", block, minimum=1)
    path = Path(path)
    if path.suffix not in stores.SUFFIXES:
        raise ValueError(f"write_training_set: path = {str(path)!r}; it must end in .zarr "
                         f"(a Zarr store) or .nc (a NetCDF-4 file)")
    if resume and overwrite:
        raise ValueError("write_training_set: resume = True and overwrite = True; give one: "
                         "resume continues the set at path, overwrite replaces it")
    held = stores.read_record(path) if path.exists() else None
    if path.exists() and held is None:
        raise FileExistsError(f"write_training_set: path = {str(path)!r}; it exists and holds "
                              f"no training set, so it is left as it is: give another path")
    asked = stores.Record.new(seeds, 64 if block is None else block, settings, path.suffix)
    record = None
    if held is not None and resume:
        _resumable(path, held, asked, block)
        record = held
        if layout is None:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", stores.PartialTrainingSetWarning)
                with stores.open_training_set(path, partial=True) as stored:
                    layout = SetLayout.of([stored])
        stores.cut_back(path, held.samples_written)
    elif held is not None and not overwrite:
        raise FileExistsError(f"write_training_set: path = {str(path)!r}; it holds a training "
                              f"set ({held.samples_written} of {held.samples_meant} samples): "
                              f"pass resume=True to continue it, or overwrite=True to replace "
                              f"it")
    start = 0 if record is None else record.samples_written
    size = asked.block if record is None else record.block
    tqdm = importlib.import_module("tqdm").tqdm
    with tqdm(total=len(seeds), initial=start, unit="diagram", disable=not progress) as bar:
        for data in _blocks(settings, seeds[start:], size, client, layout):
            if record is None:
                layout = SetLayout.of([data]) if layout is None else layout
                stores.remove_store(path)  # the training set that overwrite replaces
                stores.create_store(path, data, asked)
                record = asked
            record = stores.append_block(path, data, record)
            bar.update(data.sizes["sample"])
    return path


def lazy_training_set(settings: TrainingSettings | TrainingMixture, seeds: Sequence[int], *,
                      block: int = 64) -> Any:
    """A Dask-backed training set, computed when its values are asked for.

    Each block of `block` samples is one task, computed on ``.compute()``,
    ``.to_zarr`` or ``.to_netcdf`` with any Dask scheduler (the first
    sample is drawn here once, for the variables' shapes).

    Parameters
    ----------
    settings : TrainingSettings or TrainingMixture
        What every sample is drawn from (a mixture: each seed's member).
    seeds : sequence of int
        One sample per seed (each an integer from 0 to 2**63 - 1), in this order.
    block : int, optional
        Samples per task, at least 1.

    Returns
    -------
    xarray.Dataset
        The same values as `training_set`, chunked along ``sample``.

    Raises
    ------
    TypeError, ValueError
        For no seeds, a seed that is not an integer from 0 to 2**63 - 1 or
        given twice, or a block below 1.
    """
    seeds = _check_seeds(seeds)
    whole("lazy_training_set", "block", block, minimum=1)
    dask = importlib.import_module("dask")
    da = importlib.import_module("dask.array")
    xr = xarray()
    template = _block(settings, seeds[:1])
    parts = [seeds[i:i + block] for i in range(0, len(seeds), block)]
    delayed = [dask.delayed(_block, pure=True)(settings, part) for part in parts]
    variables = {}
    for name, variable in template.data_vars.items():
        pieces = [da.from_delayed(dask.delayed(_values, pure=True)(block_data, name),
                                  shape=(len(part), *variable.shape[1:]), dtype=variable.dtype)
                  for block_data, part in zip(delayed, parts)]
        variables[name] = (variable.dims, da.concatenate(pieces, axis=0), variable.attrs)
    coords = {name: coord for name, coord in template.coords.items() if name != "seed"}
    coords["seed"] = ("sample", np.array(seeds, dtype=np.int64))
    return xr.Dataset(variables, coords=coords, attrs=template.attrs)


def _values(data: Any, name: str) -> Array:
    return np.asarray(data[name].values)
