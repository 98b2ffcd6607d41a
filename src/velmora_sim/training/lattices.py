"""The lattices a training set's arrays of dots are laid out on.

A lattice is a rectangular grid of sites, rows × columns, one dot a site
(`ArraySampler` jitters each off its site, sets every capacitance by the
distance between sites, and puts the sensors one site out from the edge).
A layout names the lattices it gives a number of dots: a chain is 1 × n, a
ladder 2 × n/2, a grid the squarest r × c with r, c ≥ 2. A new layout is
one function from the number of dots to its (rows, columns), registered
here by name (`register_lattice`); `ArraySampler(layouts=(name, ...))`
then draws it.
"""

from __future__ import annotations

import math
from collections.abc import Callable

Shape = Callable[[int], "tuple[int, int] | None"]

# The layouts by name, in the order they were registered.
_LATTICES: dict[str, Shape] = {}


def register_lattice(name: str, shape: Shape) -> None:
    """Make a layout of dots one that training sets can draw.

    Parameters
    ----------
    name : str
        The layout's name, as `ArraySampler(layouts=...)` takes it and a
        device drawn on it is named ("random 3x2 name").
    shape : callable
        ``shape(n_dots)``: its (rows, columns) for that many dots, with
        rows × columns = n_dots, or None where it holds no such array.

    Raises
    ------
    ValueError
        If the name is taken or empty.

    Examples
    --------
    Three rows of dots:

    >>> from velmora_sim.training import lattices
    >>> lattices.register_lattice("three_rows",
    ...                           lambda n: (3, n // 3) if n % 3 == 0 and n >= 6 else None)
    >>> lattices.lattice_shape("three_rows", 9)
    (3, 3)
    >>> lattices.unregister_lattice("three_rows")
    """
    if not isinstance(name, str) or not name or name in _LATTICES:
        raise ValueError(f"register_lattice: name = {name!r}; it is taken (or empty): the "
                         f"layouts are {', '.join(_LATTICES)}")
    _LATTICES[name] = shape


def unregister_lattice(name: str) -> None:
    """Take a registered layout out again (one defined for a while, as a
    test's).

    Parameters
    ----------
    name : str
        The layout's name.

    Raises
    ------
    KeyError
        If no layout of that name is registered.
    """
    del _LATTICES[name]


def layouts() -> tuple[str, ...]:
    """The registered layouts, in the order they were registered.

    Returns
    -------
    tuple of str
    """
    return tuple(_LATTICES)


def lattice_shape(layout: str, n_dots: int) -> tuple[int, int] | None:
    """The lattice of a layout of dots.

    Parameters
    ----------
    layout : str
        A registered layout: "chain" (1 × n), "ladder" (2 × n/2, n even, at
        least 4), "grid" (the squarest r × c with r, c ≥ 2), or another
        one registered (`register_lattice`).
    n_dots : int
        Dots of the array, at least 1.

    Returns
    -------
    tuple of int or None
        (rows, columns), or None if the layout cannot hold `n_dots` dots.

    Raises
    ------
    ValueError
        For a layout that is not registered.

    Examples
    --------
    >>> from velmora_sim.training.samplers import lattice_shape
    >>> lattice_shape("grid", 6), lattice_shape("ladder", 5)
    ((2, 3), None)
    """
    shape = _LATTICES.get(layout)
    if shape is None:
        raise ValueError(f"lattice_shape: layout = {layout!r}; it must be one of "
                         f"{', '.join(_LATTICES)}")
    return shape(n_dots)


def _grid(n_dots: int) -> tuple[int, int] | None:
    rows = max((r for r in range(2, math.isqrt(n_dots) + 1) if n_dots % r == 0), default=None)
    return (rows, n_dots // rows) if rows else None


register_lattice("chain", lambda n: (1, n))
register_lattice("ladder", lambda n: (2, n // 2) if n % 2 == 0 and n >= 4 else None)
register_lattice("grid", _grid)
