"""What dots that grow cost a training sample: the samplers' default
settings as they are and with `ArraySampler(growth_rate=(2.0, 4.0))`, the
same seeds, timed side by side in alternating rounds (benchmarks/
alternating.py), the median per sample of each and their ratio; with
--profile, where the growing samples' time goes (cumulative shares under
cProfile).

Run it from the repository's root::

    python benchmarks/dot_growth_cost.py [--seeds 12] [--rounds 3] [--profile]
"""

from __future__ import annotations

import argparse
import cProfile
import dataclasses
import pstats
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from velmora_sim.training import TrainingSettings, training_sample  # noqa: E402

from alternating import medians  # noqa: E402

PLAIN = TrainingSettings()
GROWN = dataclasses.replace(PLAIN, array=dataclasses.replace(PLAIN.array,
                                                             growth_rate=(2.0, 4.0)))


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--seeds", type=int, default=12)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args(argv)
    seeds = range(100, 100 + args.seeds)

    def run(settings: TrainingSettings) -> None:
        for seed in seeds:
            training_sample(settings, seed)

    times = medians({"constant": lambda: run(PLAIN), "growing": lambda: run(GROWN)},
                    args.rounds)
    shape = "x".join(str(v) for v in PLAIN.scan.shape)
    print(f"{args.seeds} default samples ({shape}), median of {args.rounds} alternating rounds:")
    print(f"  constant capacitances {1e3 * times['constant'] / args.seeds:7.1f} ms a sample")
    print(f"  growing dots (2-4)    {1e3 * times['growing'] / args.seeds:7.1f} ms a sample")
    print(f"  ratio                 {times['growing'] / times['constant']:7.2f}")
    if args.profile:
        profile = cProfile.Profile()
        profile.enable()
        run(GROWN)
        profile.disable()
        pstats.Stats(profile).sort_stats("cumulative").print_stats(25)


if __name__ == "__main__":
    main()
