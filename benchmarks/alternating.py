"""Timing side by side: each run once to warm up, then every run in turn
for a number of rounds, so that a slow spell of the shared machine falls on
all of them alike."""

from __future__ import annotations

import statistics
import time
from collections.abc import Callable


def medians(runs: dict[str, Callable[[], object]], repeats: int) -> dict[str, float]:
    """Each run's median time in s over `repeats` alternating rounds, in
    the order of `runs` (the first is the base of the ratios)."""
    times: dict[str, list[float]] = {name: [] for name in runs}
    for run in runs.values():
        run()
    for _ in range(repeats):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}
