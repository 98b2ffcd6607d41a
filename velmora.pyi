"""Ground-state charge configurations of quantum-dot arrays under the
constant-capacitance model.

Every array argument must be a two-dimensional ``numpy.ndarray`` of dtype
float64 (any strides); lists, other array-likes and other dtypes are refused
with a TypeError, so the parameters are typed as float64 arrays rather than
``ArrayLike``. The shape (two dimensions) is checked at run time only.

The installed version is ``importlib.metadata.version("velmora")``.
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

    Each point's continuous occupation is ``max(c_gd @ v, 0)``; a dot at least
    ``tolerance`` away from a half-integer is rounded, and the dots within it
    are decided by the lowest energy ``d @ c_dd_inv @ d`` of the offsets ``d``
    from the continuous occupation.

    Parameters
    ----------
    v_g : numpy.ndarray of float64
        (n_points, n_gates) gate voltages, one row per point, e.g. in mV.
    c_gd : numpy.ndarray of float64
        (n_dots, n_gates) gate-to-dot capacitances divided by the
        electron charge, in electrons per unit of ``v_g`` (electrons/mV).
    c_dd_inv : numpy.ndarray of float64
        (n_dots, n_dots) inverse dot-to-dot (Maxwell) capacitance
        matrix scaled to energies, e.g. in meV per electron squared; read
        only at points with a dot within ``tolerance`` of a half-integer.
    tolerance : float
        half-width, in electrons, of the window around a
        half-integer in which a dot's occupation is decided by energy
        rather than by rounding; 0 or less rounds every dot.

    Returns
    -------
    numpy.ndarray of float64
        A new writeable (n_points, n_dots) float64 array of occupations in
        electrons: whole numbers, except that a point whose candidates cannot
        be compared (a non-finite ``c_dd_inv`` entry) keeps its continuous
        occupation and an infinite occupation passes through.

    Raises
    ------
    TypeError
        an argument that cannot be bound or converted (not a 2-D
        float64 array, a tolerance that is not a real number).
    ValueError
        shapes that do not fit together (``c_gd`` without one
        column per gate of ``v_g``, ``c_dd_inv`` not n_dots x n_dots); a
        note names the arguments and their shapes.
    RuntimeError
        Python code run by the call (``tolerance.__float__``, a
        signal handler) changed an array argument.
    MemoryError
        the result, or an aligned copy of an input, cannot be
        allocated.
    KeyboardInterrupt
        Ctrl-C stopped the call.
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

    The continuous occupation ``c_gd @ v`` is corrected towards the total
    ``n_charge`` in proportion to the column sums of ``cdd``, clamped to
    0 ... ``n_charge``, then rounded or decided by energy as in
    ``ground_state``; candidates whose total exceeds ``n_charge`` are
    discarded.

    Parameters
    ----------
    v_g : numpy.ndarray of float64
        (n_points, n_gates) gate voltages, one row per point, e.g. in mV.
    n_charge : float
        total charge of the group, in electrons.
    c_gd : numpy.ndarray of float64
        (n_dots, n_gates) gate-to-dot capacitances divided by the
        electron charge, in electrons per unit of ``v_g``.
    cdd : numpy.ndarray of float64
        (n_dots, n_dots) dot-to-dot (Maxwell) capacitance matrix, e.g.
        in aF; only the ratios of its column sums enter, sharing the
        missing charge out between the dots.
    c_dd_inv : numpy.ndarray of float64
        (n_dots, n_dots) inverse of the Maxwell matrix scaled to
        energies, e.g. in meV per electron squared.
    tolerance : float
        half-width, in electrons, of the window around a
        half-integer in which a dot's occupation is decided by energy.

    Returns
    -------
    numpy.ndarray of float64
        A new writeable (n_points, n_dots) float64 array of occupations in
        electrons. A point at which every candidate is discarded keeps its
        continuous, non-integer occupation; a point can hold fewer than
        ``n_charge`` electrons where losing one costs little energy.

    Raises
    ------
    TypeError
        an argument that cannot be bound or converted.
    ValueError
        shapes that do not fit together (``c_gd`` against
        ``v_g``, ``cdd`` or ``c_dd_inv`` against the dots); a note names
        the arguments and their shapes.
    RuntimeError
        Python code run by the call (``__float__`` of
        ``n_charge`` or ``tolerance``, a signal handler) changed an array
        argument.
    MemoryError
        the result, or an aligned copy of an input, cannot be
        allocated.
    KeyboardInterrupt
        Ctrl-C stopped the call.
    """
