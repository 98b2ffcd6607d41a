"""velmora's calls, in one place: every module of the layer that needs a
ground state asks here.

velmora's two entry points solve a point matrix of gate voltages (mV) with
a coupling matrix (electrons per mV) and the charging energies (meV): the
open array, whose dots exchange electrons with their leads, and the closed
array, whose total charge is fixed. What the layer knows of the rules
velmora applies (its clamp, the totals it accepts) is in `_rules`; this
module only hands the arrays over, so that a change of velmora's interface
(a new entry point, a new argument) is made once.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

import velmora

Array = NDArray[np.float64]


def open_ground_states(v_g: Array, c_gd: Array, c_dd_inv: Array, tolerance: float) -> Array:
    """Ground states of dots that exchange electrons with their leads.

    Parameters
    ----------
    v_g : numpy.ndarray, shape (n_points, n_gates)
        Gate voltages in mV (or any coordinates that `c_gd` maps onto the
        dots' induced charge).
    c_gd : numpy.ndarray, shape (n_dots, n_gates)
        Induced charge per unit of each column of `v_g`, electrons per mV.
    c_dd_inv : numpy.ndarray, shape (n_dots, n_dots)
        Charging energies in meV.
    tolerance : float
        velmora's tolerance around one half, in electrons.

    Returns
    -------
    numpy.ndarray, shape (n_points, n_dots)
        Electrons on each dot at each point.
    """
    result: Array = velmora.ground_state(v_g, c_gd, c_dd_inv, tolerance)
    return result


def closed_ground_states(v_g: Array, n_charge: float, c_gd: Array, cdd: Array,
                         c_dd_inv: Array, tolerance: float) -> Array:
    """Ground states of an array that holds a fixed number of electrons.

    Parameters
    ----------
    v_g : numpy.ndarray, shape (n_points, n_gates)
        Gate voltages in mV, or coordinates as in `open_ground_states`.
    n_charge : float
        The array's total charge in electrons.
    c_gd : numpy.ndarray, shape (n_dots, n_gates)
        Induced charge per unit of each column of `v_g`, electrons per mV.
    cdd : numpy.ndarray, shape (n_dots, n_dots)
        The array's Maxwell capacitance matrix in aF (`Device.cdd`).
    c_dd_inv : numpy.ndarray, shape (n_dots, n_dots)
        Charging energies in meV.
    tolerance : float
        velmora's tolerance around one half, in electrons.

    Returns
    -------
    numpy.ndarray, shape (n_points, n_dots)
        Electrons on each dot at each point (the continuous occupation
        where velmora refused every configuration).
    """
    result: Array = velmora.ground_state_isolated(v_g, n_charge, c_gd, cdd, c_dd_inv, tolerance)
    return result
