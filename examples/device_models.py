"""Constant-capacitance models of the devices used by the examples, as velmora_sim devices
=======================================================================================

Capacitances are written in aF and gate voltages in mV, the numbers one
reads off a device; velmora_sim.Device converts them into velmora's arrays
(c_gd in electrons per mV, c_dd_inv in meV, cdd in aF) and into what is
measured (charging energies in meV, lever arms in eV/V).
"""

from __future__ import annotations

import numpy as np

import velmora_sim as vs
from velmora_sim import E_AF_MV  # noqa: F401  (the elementary charge in aF·mV)


def double_dot() -> vs.Device:
    """Two dots side by side, each under its own plunger gate (P1, P2), each
    tunnel-coupled to a reservoir.

    About 20 mV of plunger per electron, 15 % cross-talk from each plunger to
    the far dot, and a mutual capacitance of a fifth of a dot's total: enough
    to split each four-fold crossing of the charge lines into two triple
    points and draw the honeycomb.
    """
    return vs.Device.from_capacitances(
        ["D1", "D2"], ["P1", "P2"], gate_caps_af=[[8.0, 1.2], [1.1, 7.5]],
        mutual_caps_af={("D1", "D2"): 11.0}, other_caps_af=[30.0, 32.0], name="double dot")


def quadruple_dot() -> vs.Device:
    """A linear chain of four dots under plungers P1..P4, with the small
    capacitance to its surroundings of an array operated isolated from its
    reservoirs (no lead capacitance, only the ground plane).

    Each plunger couples most to its own dot and by 30 % less per dot of
    distance to the others; neighbouring dots share a large mutual
    capacitance (typical of a closed array, where the dots are tightly
    packed), next-nearest ones a smaller one.
    """
    n = 4
    dist = np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
    gate_caps_af = 7.0 * 0.3 ** dist
    mutual_caps_af = np.where(dist == 1, 14.0, np.where(dist == 2, 3.5,
                                                     np.where(dist == 3, 1.2, 0.0)))
    return vs.Device.from_capacitances(
        [f"D{i + 1}" for i in range(n)], [f"P{i + 1}" for i in range(n)], gate_caps_af,
        mutual_caps_af, other_caps_af=np.full(n, 6.0), name="quadruple dot")


def quadruple_dot_with_sensor() -> vs.Device:
    """Four dots in a chain under P1..P4 with a sensing dot S beside D4,
    tuned by its own gate SG: the device of the sensor examples.

    The sensor is larger than the dots (charging energy about 2 meV against
    3 meV) and closest to D4, so the electrons of D4 shift it most and those
    of D1 least; each plunger also reaches the sensor a little.
    """
    n = 4
    dist = np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
    gate_caps_af = np.zeros((n + 1, n + 1))
    gate_caps_af[:n, :n] = 6.0 * 0.28 ** dist
    gate_caps_af[n, :n] = [0.05, 0.15, 0.4, 1.2]  # plungers on the sensor
    gate_caps_af[:n, n] = [0.02, 0.05, 0.12, 0.35]  # sensor gate on the dots
    gate_caps_af[n, n] = 7.0
    mutual = np.zeros((n + 1, n + 1))
    mutual[:n, :n] = np.where(dist == 1, 10.0, np.where(dist == 2, 1.0, 0.0))
    mutual[n, :n] = mutual[:n, n] = [0.4, 1.2, 2.0, 6.0]
    other = [26.0, 22.0, 22.0, 24.0, 60.0]
    return vs.Device.from_capacitances(
        [f"D{i + 1}" for i in range(n)], [f"P{i + 1}" for i in range(n)] + ["SG"], gate_caps_af,
        mutual, other, sensors=["S"], name="quadruple dot with sensor")


def double_dot_with_sensor() -> vs.Device:
    """The double dot with a sensing dot S beside D2 under its own gate SG;
    the plungers reach the sensor a little (P2 more than P1), as they do in
    a real device."""
    gate_caps_af = [[8.0, 1.2, 0.1],
                 [1.1, 7.5, 0.4],
                 [0.2, 0.8, 7.0]]
    return vs.Device.from_capacitances(
        ["D1", "D2"], ["P1", "P2", "SG"], gate_caps_af,
        mutual_caps_af={("D1", "D2"): 11.0, ("D1", "S"): 1.5, ("D2", "S"): 5.0},
        other_caps_af=[30.0, 32.0, 60.0], sensors=["S"], name="double dot with sensor")


def chain(n: int = 16) -> vs.Device:
    """A linear chain of n dots under plungers P1..Pn, each coupled to the
    ground plane and, at the two ends, to a reservoir: the capacitances of
    the quadruple dot, continued."""
    dist = np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
    gate_caps_af = 7.0 * 0.3 ** dist
    mutual = np.where(dist == 1, 12.0, np.where(dist == 2, 2.5, np.where(dist == 3, 0.8, 0.0)))
    other = np.full(n, 8.0)
    other[[0, -1]] += 20.0  # the reservoirs at the ends
    return vs.Device.from_capacitances(
        [f"D{i + 1}" for i in range(n)], [f"P{i + 1}" for i in range(n)], gate_caps_af, mutual,
        other, name=f"{n}-dot chain")
