"""Checks of the physical numbers a measurement is described by, made where
they enter (the parameter objects of the noise and readout), so that a NaN,
an infinity or a wrong sign is refused with the parameter's name, its value
and what it means, instead of turning the whole diagram into NaN later.
"""

from __future__ import annotations

import math
from numbers import Real
from typing import Literal

Bound = Literal["positive", "non-negative", "any"]

_BOUND_WORDS = {"positive": "a positive", "non-negative": "a non-negative", "any": "a"}


def number(owner: str, name: str, value: object, bound: Bound, meaning: str) -> float:
    """value as a float, if it is a finite real number within bound; else a
    TypeError (not a number) or ValueError naming owner.name, the value and
    its meaning, e.g. "WhiteNoise: sigma, the standard deviation of one
    point's reading (in the signal's units), must be a non-negative finite
    number, not nan"."""
    words = f"{owner}: {name}, {meaning}, must be {_BOUND_WORDS[bound]} finite number"
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{words}, not {value!r} ({type(value).__name__})")
    result = float(value)
    if not math.isfinite(result) or (bound == "positive" and not result > 0) or \
            (bound == "non-negative" and not result >= 0):
        raise ValueError(f"{words}, not {result!r}")
    return result
