"""Physical constants and the one conversion between the units a device is
described in and the units velmora computes in.

Voltages are in mV, capacitances in aF, energies in meV. The elementary
charge is then 160.2 aF·mV, and e²/(1 aF) is 160.2 meV: the same number
converts a capacitance matrix into charging energies and back.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

# Elementary charge in aF·mV; equally e²/aF in meV.
E_AF_MV = 160.2176634
# Boltzmann constant in meV/K.
K_B_MEV_PER_K = 8.617333262e-2
# Reduced Planck constant in meV·s.
HBAR_MEV_S = 6.582119569e-13


def energies_from_capacitances(maxwell_af: NDArray[np.float64]) -> NDArray[np.float64]:
    """Charging energies e² C⁻¹ from a Maxwell capacitance matrix.

    Parameters
    ----------
    maxwell_af : numpy.ndarray of float64, shape (n, n)
        The Maxwell capacitance matrix C, in aF.

    Returns
    -------
    numpy.ndarray of float64, shape (n, n)
        e² C⁻¹ in meV, made exactly symmetric so that mirror-image
        configurations get exactly equal energies.
    """
    inverse = np.linalg.inv(maxwell_af) * E_AF_MV
    return np.ascontiguousarray(0.5 * (inverse + inverse.T))


def capacitances_from_energies(energies_mev: NDArray[np.float64]) -> NDArray[np.float64]:
    """The Maxwell capacitance matrix whose charging energies are given.

    The inverse map of `energies_from_capacitances`.

    Parameters
    ----------
    energies_mev : numpy.ndarray of float64, shape (n, n)
        Charging energies e² C⁻¹, in meV.

    Returns
    -------
    numpy.ndarray of float64, shape (n, n)
        C in aF, made exactly symmetric.
    """
    maxwell_af = np.linalg.inv(energies_mev) * E_AF_MV
    return np.ascontiguousarray(0.5 * (maxwell_af + maxwell_af.T))
