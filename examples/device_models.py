"""Constant-capacitance models of the devices used by the examples.

Units. Capacitances are written in aF and gate voltages in mV, the numbers
one reads off a device. velmora wants occupations in electrons and compares
them with integers directly, so the matrices handed to it are converted:

* ``c_gd = C_gd / e``: the gate-to-dot capacitance divided by the elementary
  charge, in electrons per mV. ``c_gd @ v`` (v in mV) is then the charge that
  the gates induce on each dot, in electrons. It is the lever arm of each gate
  on each dot, seen in electrons rather than in energy.
* ``c_dd_inv = e**2 * inv(C_dd)``: the inverse of the dot-to-dot capacitance
  matrix, scaled to energies. e**2 / (1 aF) = 160.2 meV, so the entries are
  charging energies (diagonal) and mutual charging energies (off-diagonal)
  in meV per electron squared. Only which configuration has the lowest
  energy matters, so any positive scale would give the same diagram; meV just
  keeps the numbers recognisable.
* ``cdd = C_dd`` in aF, for the isolated system, where only its ratios enter
  (they share a missing charge out between the dots).

C_dd is the Maxwell capacitance matrix: on the diagonal the total capacitance
of each dot (to every gate, to every other dot, to its leads and to the
ground plane), off the diagonal minus the mutual capacitance of two dots.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

# The elementary charge in aF * mV: a charge of one electron on 1 aF is 160.2 mV.
E_AF_MV = 160.2176634


@dataclass(frozen=True)
class Device:
    """A group of dots and the gates that tune them, in aF."""

    name: str
    gate_caps: np.ndarray  # n_dots x n_gates, aF: every gate to every dot (cross-talk)
    mutual_caps: np.ndarray  # n_dots x n_dots, aF, symmetric, zero diagonal
    other_caps: np.ndarray  # n_dots, aF: leads and ground plane
    gate_names: tuple[str, ...]

    @property
    def n_dots(self) -> int:
        return self.gate_caps.shape[0]

    @property
    def n_gates(self) -> int:
        return self.gate_caps.shape[1]

    @property
    def cdd(self) -> np.ndarray:
        """Maxwell capacitance matrix C_dd in aF."""
        total = self.gate_caps.sum(axis=1) + self.mutual_caps.sum(axis=1) + self.other_caps
        return np.ascontiguousarray(np.diag(total) - self.mutual_caps)

    @property
    def c_gd(self) -> np.ndarray:
        """Gate-to-dot coupling in electrons per mV."""
        return np.ascontiguousarray(self.gate_caps / E_AF_MV)

    @property
    def c_dd_inv(self) -> np.ndarray:
        """e^2 C_dd^-1 in meV per electron^2, made exactly symmetric so that
        mirror-image configurations get exactly equal energies."""
        inv = np.linalg.inv(self.cdd) * E_AF_MV
        return np.ascontiguousarray(0.5 * (inv + inv.T))

    def charging_energies_mev(self) -> np.ndarray:
        return np.diag(self.c_dd_inv).copy()


def double_dot() -> Device:
    """Two dots side by side, each under its own plunger gate (P1, P2), each
    tunnel-coupled to a reservoir.

    About 20 mV of plunger per electron, 15 % cross-talk from each plunger to
    the far dot, and a mutual capacitance of a fifth of a dot's total: enough
    to split each four-fold crossing of the charge lines into two triple
    points and draw the honeycomb.
    """
    gate_caps = np.array([[8.0, 1.2],
                          [1.1, 7.5]])
    mutual = 11.0
    mutual_caps = np.array([[0.0, mutual],
                            [mutual, 0.0]])
    other_caps = np.array([30.0, 32.0])  # reservoir and ground plane
    return Device("double dot", gate_caps, mutual_caps, other_caps, ("P1", "P2"))


def quadruple_dot() -> Device:
    """A linear chain of four dots under plungers P1..P4, with the small
    capacitance to its surroundings of an array operated isolated from its
    reservoirs (no lead capacitance, only the ground plane).

    Each plunger couples most to its own dot and by 30 % less per dot of
    distance to the others; neighbouring dots share a large mutual
    capacitance (typical of a closed array, where the dots are tightly
    packed), next-nearest ones a smaller one.
    """
    n = 4
    idx = np.arange(n)
    dist = np.abs(idx[:, None] - idx[None, :])
    gate_caps = 7.0 * 0.3 ** dist
    mutual_caps = np.where(dist == 1, 14.0, np.where(dist == 2, 3.5, np.where(dist == 3, 1.2, 0.0)))
    other_caps = np.full(n, 6.0)  # ground plane only
    return Device("quadruple dot", gate_caps, mutual_caps, other_caps,
                  tuple(f"P{i + 1}" for i in range(n)))


def raster(base_mv: np.ndarray, x_gate: int, y_gate: int,
           x_mv: np.ndarray, y_mv: np.ndarray) -> np.ndarray:
    """Point matrix of a two-gate raster scan: gate x_gate steps along x_mv,
    gate y_gate along y_mv, every other gate stays at base_mv.

    Rows run along x fastest, so the result of velmora reshapes to
    (len(y_mv), len(x_mv), n_dots) with y as the image row.
    """
    v = np.empty((len(y_mv) * len(x_mv), len(base_mv)))
    v[:] = base_mv
    xx, yy = np.meshgrid(x_mv, y_mv, indexing="xy")
    v[:, x_gate] = xx.ravel()
    v[:, y_gate] = yy.ravel()
    return v
