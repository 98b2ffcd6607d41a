"""Ground-state charge configurations of quantum-dot arrays under the
constant-capacitance model.

Every array argument must be a two-dimensional ``numpy.ndarray`` of dtype
float64 (any strides); lists, other array-likes and other dtypes are refused
with a TypeError, so the parameters are typed as float64 arrays rather than
``ArrayLike``. The shape (two dimensions) is checked at run time only.
"""

import numpy as np
from numpy.typing import NDArray

__all__ = ["ground_state", "ground_state_isolated"]

def ground_state(
    v_g: NDArray[np.float64],
    c_gd: NDArray[np.float64],
    c_dd_inv: NDArray[np.float64],
    tolerance: float,
) -> NDArray[np.float64]:
    """Ground-state occupations of dots coupled to reservoirs.

    v_g: (n_points, n_gates) gate voltages, one row per point.
    c_gd: (n_dots, n_gates) gate-to-dot coupling; ``c_gd @ v`` is the
        continuous occupation in electrons.
    c_dd_inv: (n_dots, n_dots) inverse dot-to-dot capacitance matrix, used
        to score candidate configurations.
    tolerance: half-width of the window around a half-integer in which a
        dot's occupation is decided by energy rather than by rounding.

    Returns a new (n_points, n_dots) float64 array of occupations.
    """

def ground_state_isolated(
    v_g: NDArray[np.float64],
    n_charge: float,
    c_gd: NDArray[np.float64],
    cdd: NDArray[np.float64],
    c_dd_inv: NDArray[np.float64],
    tolerance: float,
) -> NDArray[np.float64]:
    """Ground-state occupations of a closed group of dots holding n_charge
    electrons in total.

    v_g: (n_points, n_gates) gate voltages, one row per point.
    n_charge: total charge of the group, in electrons.
    c_gd: (n_dots, n_gates) gate-to-dot coupling, as for ground_state.
    cdd: (n_dots, n_dots) dot-to-dot capacitance matrix; its column sums
        share the missing charge out between the dots.
    c_dd_inv: (n_dots, n_dots) inverse dot-to-dot capacitance matrix.
    tolerance: as for ground_state.

    Returns a new (n_points, n_dots) float64 array of occupations.
    """
