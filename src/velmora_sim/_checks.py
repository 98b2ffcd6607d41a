"""Checks of the numbers that enter the layer, written once.

Every public function and constructor checks its inputs where they enter,
so that a wrong value is refused with the parameter, the value and what is
wrong, rather than turning into NaN several steps later. The messages share
one form: ``<where>: <parameter> = <value> <unit>; <what it must be>``.

Each check takes those parts: `where` (the callable or class, as the message
names it), `name` (the parameter), `value` and, for a number, its `unit`; it
returns the value as the layer holds it (a float, an int, a pair) or raises
a TypeError for a value of the wrong kind and a ValueError for one out of
its range.
"""

from __future__ import annotations

import math
import numbers
import os

import numpy as np

# The seeds noise.Seed names (noise imports scans, which import this module).
Seed = int | np.random.SeedSequence

# Ceilings of the layer's sizes, each with its reason; docs/simulation.md
# lists them. Every one is refused where it enters, before anything of that
# size is allocated or looped over.
#
# Dots and sensors of one device together: velmora's search proves a point
# of a 10 x 10 grid (every dot ambiguous) in seconds, and every added dot
# multiplies that; 128 leaves room for such an array with its sensors.
MAX_DOTS = 128
# Two-level fluctuators of one sensor's noise: the signal is mixed over
# the joint states of those that switch during a point, a cost that about
# triples with each (a 64 x 64 scan with fluctuators switching at the
# dwell's rate: 8 of them 0.4 s, 10 4 s, 12 35 s, 14 214 s). A sensor has a
# handful nearby; many weak ones are its 1/f noise (PinkNoise).
MAX_FLUCTUATORS = 8
# Dot jumps of one scan: each breaks every line of its dot; a diagram with
# more than a few is unusable, and each is a pass over the offsets.
MAX_JUMPS = 100
# Points along one axis of a scan: a million is far beyond any instrument's
# sweep (8 MB of values); a 2-D scan's whole arrays are sized by the memory
# check of its work (scans.allocating).
MAX_AXIS_POINTS = 1_000_000
# The warmest electron temperature the layer takes (K): above it k_B T is
# 0.86 meV, as large as a few-meV charging energy, so neither a sensor's
# peaks nor an array's charge states are told apart any more. Anything near
# it is more likely mK typed as K.
MAX_TEMPERATURE_K = 10.0
# Seeds are stored as 64-bit signed integers beside the samples they label.
MAX_SEED = 2**63 - 1


def value_text(value: object) -> str:
    """A value as a message shows it: numbers in short form (nan, inf,
    -3, 2.5, 1e-310), anything else as its repr."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return str(int(value))
    if isinstance(value, (numbers.Real, np.floating)) and not isinstance(value, bool):
        return f"{float(value):g}"
    return repr(value)


def _is_number(value: object) -> bool:
    return (isinstance(value, (numbers.Real, np.floating, np.integer))
            and not isinstance(value, bool))


def _stated(where: str, name: str, value: object, unit: str) -> str:
    shown = f" {unit}" if unit and _is_number(value) else ""
    return f"{where}: {name} = {value_text(value)}{shown}"


def kind(value: object) -> str:
    """What a wrong argument is, for a message: a string as itself, anything
    else by its type ("a WhiteNoise")."""
    if isinstance(value, str):
        return repr(value)
    name = type(value).__name__
    return f"an {name}" if name[:1].lower() in "aeiou" else f"a {name}"


def real(where: str, name: str, value: object, unit: str = "") -> float:
    """value as a float; a TypeError for anything that is not a real number."""
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, np.floating,
                                                         np.integer)):
        raise TypeError(f"{_stated(where, name, value, unit)}; it must be a real number"
                        f"{' (in ' + unit + ')' if unit else ''}")
    return float(value)


def finite(where: str, name: str, value: object, unit: str = "", *,
           requirement: str = "it must be finite") -> float:
    """value as a finite float."""
    number = real(where, name, value, unit)
    if not math.isfinite(number):
        raise ValueError(f"{_stated(where, name, value, unit)}; {requirement}")
    return number


def positive(where: str, name: str, value: object, unit: str = "", *,
             zero: bool = False, meaning: str = "") -> float:
    """value as a finite float above 0 (at least 0 with zero=True)."""
    bound = "at least 0" if zero else "positive"
    requirement = f"{meaning + ' ' if meaning else 'it '}must be finite and {bound}"
    number = finite(where, name, value, unit, requirement=requirement)
    if number < 0 or (number == 0 and not zero):
        raise ValueError(f"{_stated(where, name, value, unit)}; {requirement}")
    return number


def whole(where: str, name: str, value: object, *, minimum: int = 0,
          meaning: str = "it") -> int:
    """value as an int: a whole number (3 or 3.0, not 2.5) of at least
    minimum."""
    requirement = f"{meaning} must be a whole number, at least {minimum}"
    number = real(where, name, value)
    if not math.isfinite(number) or number != math.floor(number) or number < minimum:
        raise ValueError(f"{_stated(where, name, value, '')}; {requirement}")
    return int(number)


def seed(where: str, value: object) -> Seed:
    """An integer from 0 to 2**63 - 1 (what a stored set's seed coordinate
    holds) or a numpy.random.SeedSequence. None is refused: one seed gives
    one diagram, and a training set must be reproducible. Fresh entropy is
    asked for explicitly, with numpy.random.SeedSequence(), whose .entropy
    reproduces the draw."""
    if isinstance(value, np.random.SeedSequence):
        return value
    error: type[Exception] = TypeError
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        if 0 <= value <= MAX_SEED:
            return int(value)
        error = ValueError
    raise error(f"{where}: seed = {value_text(value)}; give an integer from 0 to 2**63 - 1 or a "
                f"numpy.random.SeedSequence (one seed, one result; "
                f"numpy.random.SeedSequence() draws fresh entropy, and its .entropy gives "
                f"the same result again)")


def count(where: str, name: str, value: object, *, most: int, minimum: int = 0,
          meaning: str = "it", reason: str = "") -> int:
    """value as an int: a whole number from minimum to most, the ceiling
    that `reason` explains (what each extra one costs)."""
    number = whole(where, name, value, minimum=minimum, meaning=meaning)
    if number > most:
        raise ValueError(f"{_stated(where, name, value, '')}; {meaning} must be at most "
                         f"{most:,}{' (' + reason + ')' if reason else ''}")
    return number


def fits_in_memory(where: str, need: int, what: str, advice: str) -> None:
    """Refuses work whose arrays (need bytes) cannot fit in this machine's
    memory, before they are allocated."""
    memory = physical_memory_bytes()
    if need > memory:
        raise MemoryError(f"{where}: {what} needs about {byte_text(need)}, more than this "
                          f"machine's {byte_text(memory)}: {advice}")


def byte_text(count: int) -> str:
    """A number of bytes as a message shows it (38.7 GiB, 288 bytes)."""
    for unit, size in (("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20)):
        if count >= size:
            return f"{count / size:.3g} {unit}"
    return f"{count} bytes"


def physical_memory_bytes() -> int:
    """The machine's memory: what no single array can exceed."""
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def span(where: str, name: str, value: object, *, least: float = 0.0, above: bool = False,
         most: float | None = None) -> tuple[float, float]:
    """value as a (low, high) pair of finite floats with low <= high, both
    at least `least` (above it with above=True) and at most `most`: the
    range a random parameter is drawn from."""
    try:
        low, high = (float(v) for v in value)  # type: ignore[attr-defined]
    except (TypeError, ValueError):
        raise ValueError(f"{where}: {name} = {value_text(value)}; it must be a (low, high) "
                         f"pair of numbers") from None
    stated = f"{where}: {name} = ({value_text(low)}, {value_text(high)})"
    if not (math.isfinite(low) and math.isfinite(high)):
        raise ValueError(f"{stated}; both ends must be finite")
    if low > high:
        raise ValueError(f"{stated}; it runs from high to low: give it as (low, high)")
    if low < least or (above and low == least):
        raise ValueError(f"{stated}; it must stay {'above' if above else 'at least'} "
                         f"{value_text(least)}")
    if most is not None and high > most:
        raise ValueError(f"{stated}; it must stay at most {value_text(most)}")
    return low, high
