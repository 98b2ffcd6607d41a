"""Artefacts of real measurements, each optional and seeded.

- **Latching** (`latched_occupations`): a dot exchanges electrons with its
  lead at a finite tunnel rate Γ. When a sweep crosses one of its lead
  transitions, the electron arrives (or leaves) only after a random,
  exponentially distributed time; measured at one pixel every `dwell_s`,
  the dot keeps its old charge at each later pixel with probability
  exp(-Γ dwell_s), so the line lags along the sweep by a geometrically
  distributed number of pixels, of mean 1 / (exp(Γ dwell_s) - 1). A dot
  with Γ dwell_s ≫ 1 follows its ground state; Γ dwell_s ≲ 1 draws the
  streaks of a slow lead. An interdot transition moves an electron between
  two dots through their own tunnel coupling, taken as fast: it is not
  delayed. Each row starts in its ground state: the instrument's return to
  the start of the row gives the dots time to settle.
- **Dot jumps** (`DotJump`, `jump_offsets`): a charge trap beside a dot
  changes state partway through a scan and shifts the dot's offset charge
  by a fraction of an electron from that point of the sweep on (until it
  changes back): every line of that dot moves at once, the familiar
  sudden break of a diagram.
- **Imperfect virtual gates** (`imperfect_virtual_gates`): the virtual-gate
  matrix is built from lever arms measured with some error, so a virtual
  plunger also moves the other dots a little (tilted lines).
- **Sensor background**: the same error on the sensor's row, the sensor's
  imperfectly compensated cross-talk: the sweep slides the sensor along its
  Coulomb peak and tilts (and bends) the signal across the scan.
- **Several sensors**: every sensor of a device reads the same charge
  configurations, each through its own couplings and peak.

The offsets of dot jumps go to `solve(scan, offset_charges=...)`, which
hands them to velmora as extra coordinates: one call, and the ground states
are exact for the shifted offset charges.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .device import Device


def latched_occupations(occupations: NDArray[np.float64], tunnel_rates_hz: ArrayLike,
                        dwell_s: float, rng: np.random.Generator) -> NDArray[np.float64]:
    """The occupations a sweep measures when dots reach their leads slowly.

    Parameters
    ----------
    occupations : (ny, nx, n_dots)
        Ground states of a 2-D scan; the first axis (x) is swept fastest.
    tunnel_rates_hz : (n_dots,)
        Each dot's tunnel rate to its lead, 1/s; ``inf`` for a dot that
        always follows its ground state.
    dwell_s : float
        Time per pixel, s.
    rng : numpy.random.Generator
        Source of the tunnelling times.

    Returns
    -------
    (ny, nx, n_dots) float64
        At each pixel, a dot whose ground-state count differs from what it
        holds takes the new count with probability 1 - exp(-Γ dwell_s), or
        at once when the change is an interdot transition.
    """
    occ = np.asarray(occupations, dtype=np.float64)
    ny, nx, n_dots = occ.shape
    rates = np.asarray(tunnel_rates_hz, dtype=np.float64)
    if rates.shape != (n_dots,) or np.any(np.isnan(rates)) or np.any(rates <= 0):
        raise ValueError(f"tunnel_rates_hz must give one positive rate per dot ({n_dots}), "
                         f"not {tunnel_rates_hz!r}")
    if not (np.isfinite(dwell_s) and dwell_s > 0):
        raise ValueError(f"dwell_s must be a positive time in s, not {dwell_s!r}")
    arrive = -np.expm1(-rates * dwell_s)  # probability per pixel
    measured = occ.copy()
    slow = np.flatnonzero(arrive < 1.0)  # the others always follow
    if len(slow) == 0:
        return measured
    draws = rng.random((ny, nx, len(slow)))
    # A dot takes its ground-state count at every pixel where it follows
    # (the electron has tunnelled, or an interdot transition moved it) and
    # holds it until the next such pixel: it reads the ground state of the
    # last pixel at which it followed. The first pixel of a row follows.
    step = np.zeros_like(occ)
    step[:, 1:] = occ[:, 1:] - occ[:, :-1]
    interdot = ((step != 0) & (step.sum(axis=2) == 0)[..., None])[..., slow]
    follow = (draws < arrive[slow]) | interdot
    follow[:, 0] = True
    columns = np.where(follow, np.arange(nx)[None, :, None], 0)
    np.maximum.accumulate(columns, axis=1, out=columns)
    measured[..., slow] = np.take_along_axis(occ[..., slow], columns, axis=1)
    return measured


@dataclass(frozen=True)
class DotJump:
    """A charge trap beside `dot` that shifts its offset charge by
    `offset_e` electrons from point `start` of the sweep order up to (not
    including) point `stop` (None: to the end of the scan)."""

    dot: str
    start: int
    offset_e: float
    stop: int | None = None


def jump_offsets(device: Device, n_points: int, jumps: Sequence[DotJump]
                 ) -> NDArray[np.float64]:
    """(n_points, n_dots) offset charges (electrons) of the jumps, in sweep
    order."""
    offsets = np.zeros((n_points, device.n_dots))
    for jump in jumps:
        d = device.dot_index(jump.dot)
        if d >= device.n_dots:
            raise ValueError(f"DotJump: {jump.dot!r} is a sensor; jumps shift the array's dots")
        if not np.isfinite(jump.offset_e):
            raise ValueError(f"DotJump of {jump.dot}: offset_e must be finite, not "
                             f"{jump.offset_e!r}")
        offsets[jump.start:jump.stop, d] += jump.offset_e
    return offsets


def imperfect_virtual_gates(device: Device, error: NDArray[np.float64]) -> NDArray[np.float64]:
    """The virtual-gate matrix of `device` with an error.

    Parameters
    ----------
    device : Device
    error : (n, n), n = dots + sensors
        error[j, k]: how far virtual plunger k also moves dot (or sensor) j,
        in units of one mV on j's own plunger; zero is the exact matrix.
        The sensors' rows are the sensor background.

    Returns
    -------
    (n_gates, n) mV per mV of each virtual plunger.
    """
    exact = device.virtual_gate_matrix
    n = exact.shape[1]
    error = np.asarray(error, dtype=np.float64)
    if error.shape != (n, n) or not np.all(np.isfinite(error)):
        raise ValueError(f"the virtual-gate error must be a finite {n} × {n} matrix over the "
                         f"dots and sensors, not of shape {error.shape}")
    return np.asarray(exact @ (np.eye(n) + error))
