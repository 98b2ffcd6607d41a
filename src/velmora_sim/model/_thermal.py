"""Thermal expectations of the occupations, with tunnelling between dots.

velmora gives the ground state n0 of every point. Near a transition other
configurations lie within a few k_B T or a few tunnel couplings t of it,
and a measurement sees their thermal mixture. At every point the compiled
part (`_expectations`) takes every configuration whose energy lies within
`cutoff_mev` of the ground state's, measured as velmora measures it: from
velmora's continuous occupation q (the induced charges raised by its rules,
`_rules.continuous_occupation`), so that the expectations and the ground
state, the signal and the labels, come from one model. A change d of the
occupations costs

    dE(d) = d . g + 1/2 d^T e^2 C^-1 d,   g = e^2 C^-1 (n0 - q),

the physical energy (half of velmora's quadratic form). The set is found by
a walk over the integer lattice bounded by that energy, so it holds every
configuration within the cutoff however many dots sit near a transition at
once. The energies go on the diagonal of a small Hamiltonian with -t_ij
between configurations that differ by one electron moved between
tunnel-coupled dots i and j, over the set and every configuration one such
move from it, so that the levels and the mixing are exact to fourth order in
t / dE of the configurations left out. The dots exchange electrons with leads at zero
electrochemical potential, so the Gibbs state over configurations of any
number of electrons is exp(-H / k_B T) / Z; with a fixed total the array's
moves keep the total and only the sensors exchange electrons with their
leads.

The cutoff, 30 k_B T + 25 t_max: a thermal weight below e^-30 and a mixing
below (1/25)^2 of an electron with the configurations left out; a point
whose set is its ground state alone takes its neighbours' mixing (t / dE)^2
at first order. A point
with more than MAX_CONFIGURATIONS configurations within it is refused
(`ConfigurationLimitError`): its Hamiltonian would take seconds.

Left out: spin and excited orbital states (one level per dot), and the
lifetime broadening of the dots' levels by their leads.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from .._units import K_B_MEV_PER_K
from ._expectations import (COUPLING_CUTOFF_T, MAX_CONFIGURATIONS, THERMAL_CUTOFF_KT,
                            ConfigurationLimit, expectations)

Array = NDArray[np.float64]

# THERMAL_CUTOFF_KT and COUPLING_CUTOFF_T (thermal weights below exp(-30)
# and mixings below (1/25)^2 are dropped) and MAX_CONFIGURATIONS (the most
# configurations a point may hold within the cutoff) are the compiled part's
# own constants, written there once.
__all__ = ["COUPLING_CUTOFF_T", "MAX_CONFIGURATIONS", "THERMAL_CUTOFF_KT",
           "ConfigurationLimitError", "cutoff_mev", "thermal_occupations"]


class ConfigurationLimitError(ValueError):
    """A point holds more configurations within the thermal cutoff of its
    ground state than the thermal expectations take (MAX_CONFIGURATIONS).

    Parameters
    ----------
    message : str
        What was refused, in the layer's message form.
    point : int
        The first such point, in sweep order.
    limit : int
        MAX_CONFIGURATIONS.

    Attributes
    ----------
    point : int
        The first such point, in sweep order.
    limit : int
        The most configurations a point may hold.
    """

    def __init__(self, message: str, point: int, limit: int) -> None:
        super().__init__(message)
        self.point = point
        self.limit = limit

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (str(self), self.point, self.limit)


def cutoff_mev(temperature_k: float, couplings_mev: Array) -> float:
    """The energy above the ground state beyond which a configuration is
    left out.

    Parameters
    ----------
    temperature_k : float
        Electron temperature in K.
    couplings_mev : numpy.ndarray
        Tunnel couplings in meV.

    Returns
    -------
    float
        THERMAL_CUTOFF_KT k_B T + COUPLING_CUTOFF_T t_max, in meV.
    """
    t_max = float(np.max(couplings_mev, initial=0.0))
    return THERMAL_CUTOFF_KT * K_B_MEV_PER_K * temperature_k + COUPLING_CUTOFF_T * t_max


def thermal_occupations(ground: Array, continuous: Array, energies: Array, couplings: Array,
                        temperature_k: float, closed: NDArray[np.bool_] | None = None,
                        floor: NDArray[np.bool_] | None = None) -> Array:
    """Gibbs expectations of the occupations around the ground states.

    Parameters
    ----------
    ground : numpy.ndarray, shape (n_points, n_dots)
        The ground states in electrons.
    continuous : numpy.ndarray, shape (n_points, n_dots)
        The continuous occupations the energies are measured from, in
        electrons: velmora's (the induced charges raised by its rules,
        `_rules.continuous_occupation`).
    energies : numpy.ndarray, shape (n_dots, n_dots)
        e² C⁻¹ in meV.
    couplings : numpy.ndarray, shape (n_dots, n_dots)
        Tunnel couplings in meV (zero for dots not coupled).
    temperature_k : float
        Electron temperature in K.
    closed : numpy.ndarray of bool, shape (n_dots,), optional
        The dots whose total is fixed (default None: none).
    floor : numpy.ndarray of bool, shape (n_dots,), optional
        The dots that hold no fewer than zero electrons (default None: all;
        a sensor's count has no floor).

    Returns
    -------
    numpy.ndarray, shape (n_points, n_dots)
        The expectations in electrons; without couplings and at zero
        temperature, `ground` itself.

    Raises
    ------
    ConfigurationLimitError
        If a point holds more than MAX_CONFIGURATIONS configurations within
        the cutoff (the first such point in sweep order is named).
    """
    n_points, n = ground.shape
    closed = np.zeros(n, dtype=bool) if closed is None else np.asarray(closed, dtype=bool)
    floor = np.ones(n, dtype=bool) if floor is None else np.asarray(floor, dtype=bool)
    couplings = np.asarray(couplings, dtype=np.float64)
    cut = cutoff_mev(temperature_k, couplings)
    if cut == 0.0 or n_points == 0:
        return ground
    kt = K_B_MEV_PER_K * temperature_k
    try:
        means: Array = expectations(
            np.asarray(ground, dtype=np.float64), np.asarray(continuous, dtype=np.float64),
            np.asarray(energies, dtype=np.float64), couplings, kt, closed.tolist(),
            floor.tolist())
    except ConfigurationLimit as refused:
        point, limit = refused.args
        raise ConfigurationLimitError(
            f"solve: temperature_k = {temperature_k:g} K with tunnel couplings up to "
            f"{float(np.max(couplings, initial=0.0)):g} meV; point {point} of the scan (in "
            f"sweep order) has more than {limit} configurations within the thermal cutoff "
            f"({cut:.3g} meV above its ground state), the most the thermal expectations "
            f"take: lower the temperature or the couplings, or raise the charging "
            f"energies", point, limit) from None
    return means
