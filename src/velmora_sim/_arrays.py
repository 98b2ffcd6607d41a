"""Array arithmetic over many points without BLAS.

A product of a tall (points × a few columns) array with a short vector is
written as a sum over the columns: it is as fast as BLAS at these shapes,
its order of summation is fixed (equal rows give exactly equal results),
and it never calls BLAS. (OpenBLAS starts its thread pool when NumPy is
imported; a BLAS product would set those threads working, and then spinning
while they wait for the next one, beside velmora's workers.)
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray


def columns_dot(matrix: NDArray[np.float64], weights: NDArray[np.float64]) -> NDArray[np.float64]:
    """``matrix @ weights``, summed over the columns from the first to the last.

    Parameters
    ----------
    matrix : numpy.ndarray of float64, shape (points, k)
        Any strides.
    weights : numpy.ndarray of float64, shape (k,)

    Returns
    -------
    numpy.ndarray of float64, shape (points,)
        A new array; equal rows of ``matrix`` give exactly equal entries.
    """
    if matrix.shape[1] == 0:
        return np.zeros(matrix.shape[0])
    total: NDArray[np.float64] = np.multiply(matrix[:, 0], weights[0])
    for j in range(1, matrix.shape[1]):
        total += matrix[:, j] * weights[j]
    return total


def side_by_side(*blocks: NDArray[np.float64]) -> NDArray[np.float64]:
    """``numpy.hstack(blocks)`` of 2-D float64 arrays of one height, column
    by column.

    NumPy's concatenation along the second axis copies a row of each block
    at a time, a few elements, which costs several times more over many
    points than copying each column as one strided run.

    Parameters
    ----------
    *blocks : numpy.ndarray of float64, shape (points, k_i)
        Any strides.

    Returns
    -------
    numpy.ndarray of float64, shape (points, sum of k_i)
        A new C-contiguous array, equal to ``numpy.hstack(blocks)``.
    """
    result = np.empty((blocks[0].shape[0], sum(block.shape[1] for block in blocks)))
    column = 0
    for block in blocks:
        for j in range(block.shape[1]):
            result[:, column] = block[:, j]
            column += 1
    return result
