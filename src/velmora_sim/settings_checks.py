"""Checks of the settings of training sets: counts and the (low, high)
ranges that random parameters are drawn from, refused where they enter
with the owner, the parameter, its value and what is wrong."""

from __future__ import annotations

import math
import numbers
from typing import Any


def check_count(owner: str, name: str, value: Any, *, least: int) -> int:
    """`value` as an int, if it is a whole number of at least `least`."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{owner}: {name} must be a whole number, not {value!r}")
    if value < least:
        raise ValueError(f"{owner}: {name} must be at least {least}, not {value}")
    return int(value)


def check_range(owner: str, name: str, value: Any, *, lowest: float = 0.0,
                highest: float | None = None) -> tuple[float, float]:
    """`value` as (low, high) floats, if it is a pair of finite numbers with
    lowest <= low <= high (<= highest)."""
    try:
        low, high = (float(v) for v in value)
    except (TypeError, ValueError):
        raise ValueError(f"{owner}: {name} must be a (low, high) pair of numbers, "
                         f"not {value!r}") from None
    if not (math.isfinite(low) and math.isfinite(high)):
        raise ValueError(f"{owner}: {name} = ({low:g}, {high:g}) must be finite")
    if low > high:
        raise ValueError(f"{owner}: {name} = ({low:g}, {high:g}) runs from high to low; "
                         f"give it as (low, high)")
    if low < lowest:
        raise ValueError(f"{owner}: {name} = ({low:g}, {high:g}) goes below {lowest:g}, "
                         f"the least value it can take")
    if highest is not None and high > highest:
        raise ValueError(f"{owner}: {name} = ({low:g}, {high:g}) goes above {highest:g}, "
                         f"the largest value it can take")
    return low, high
