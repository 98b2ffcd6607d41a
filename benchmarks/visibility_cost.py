"""The visibility labels' cost a default training sample (64 x 64, every
noise source and artefact): as they are, the detector's noise the spread of
the mixture that slow fluctuators make (its median found by bisection),
against the same labels with the noise taken as the root of the summed
variances, the rule before it.

    python3 benchmarks/visibility_cost.py [--samples 40] [--repeats 7]

The samples' inputs to `visibility_labels` are drawn once; the two rules
then label them in alternating rounds (`alternating.medians`), and the
figures are each round's time over the samples, ms a sample, medians of the
rounds.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from velmora_sim.training import samplers, visibility  # noqa: E402

from alternating import medians  # noqa: E402


def _inputs(count: int) -> list[tuple[tuple[Any, ...], dict[str, Any]]]:
    """The arguments `training_sample` gives `visibility_labels`, seed by
    seed."""
    captured = []
    labels = samplers.visibility_labels

    def keep(*args: Any, **kwargs: Any) -> visibility.Visibility:
        captured.append((args, kwargs))
        return labels(*args, **kwargs)

    samplers.visibility_labels = keep  # type: ignore[assignment]
    try:
        for seed in range(count):
            samplers.training_sample(samplers.TrainingSettings(), seed)
    finally:
        samplers.visibility_labels = labels  # type: ignore[assignment]
    return captured


def _summed(gaussian: np.ndarray, jumps: np.ndarray, quiet: np.ndarray) -> np.ndarray:
    return np.sqrt(gaussian + jumps.sum(axis=1))


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args(argv)
    inputs = _inputs(args.samples)
    mixture = visibility.detector_spread

    def label(spread: Any) -> None:
        visibility.detector_spread = spread
        try:
            for positional, keywords in inputs:
                visibility.visibility_labels(*positional, **keywords)
        finally:
            visibility.detector_spread = mixture

    times = medians({"mixture": lambda: label(mixture), "summed": lambda: label(_summed)},
                    args.repeats)
    slow = sum(1 for positional, _ in inputs for noise in positional[3]
               if noise is not None and noise.telegraph)
    print(f"{args.samples} default samples (64 x 64, {slow} of their sensors with a telegraph "
          f"fluctuator), medians of {args.repeats} alternating rounds")
    for name, seconds in times.items():
        print(f"  {name:8s} {seconds / args.samples * 1e3:6.2f} ms a sample")
    print(f"  mixture / summed: {times['mixture'] / times['summed']:.2f}")


if __name__ == "__main__":
    main()
