"""Where the time of one labelled training sample goes, under cProfile.

    python3 benchmarks/training_profile.py [--samples 40] [--table PATH]

Profiles `samplers.training_sample` with the settings of
benchmarks/training_diagrams.py (100 x 100 quadruple dot, two sensors, every
noise source and artefact, every label) for a number of seeds, in one
process, as they are, with temperature and tunnelling on (the benchmark's
WARM_SETTINGS) and with the samplers' defaults as they are (its DEFAULTS,
the row of the goal), and reports each part's share of the samples' whole time: the
cumulative time of the part's function over that of training_sample, both
from the same profile (a part's share includes what it calls). With --table
the table is also written to a Markdown file (the documentation includes
docs/measured/training_profile.md).
"""

from __future__ import annotations

import argparse
import cProfile
import os
import pstats
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from velmora_sim.training import samplers  # noqa: E402

from measured_table import report  # noqa: E402
from training_diagrams import DEFAULTS, SETTINGS, WARM_SETTINGS  # noqa: E402

# (what the row says, the module file and function names whose cumulative
# times it adds up); the modules are velmora_sim's, velmora's calls are
# built-in methods.
PARTS = [
    ("the sensors' signals (`sensor_signal`, noise included)", [("sensor.py", "sensor_signal")]),
    ("velmora's calls (scan, sensor tuning, triple points' check)",
     [("~", "<built-in method velmora.ground_state>"),
      ("~", "<built-in method velmora.ground_state_isolated>")]),
    ("the thermal expectations (`thermal_occupations`, compiled)",
     [("_thermal.py", "thermal_occupations")]),
    ("the dots' charge noise and jumps (`offset_charges`)",
     [("charge_noise.py", "offset_charges"), ("artefacts.py", "offset_charges")]),
    ("the labels (`transition_masks`, `triple_points`, `transition_segments`)",
     [("labels.py", "transition_masks"), ("labels.py", "triple_points"),
      ("labels.py", "transition_segments")]),
    ("the visibility labels (`visibility_labels`, the detector's noise included)",
     [("visibility.py", "visibility_labels")]),
    ("latching (`latched_occupations`)", [("artefacts.py", "latched_occupations")]),
    ("the device's draw and the sensors' tuning (`ArraySampler._draw`, `tune_sensor`)",
     [("samplers.py", "_draw"), ("sensor.py", "tune_sensor")]),
]


def cumulative(stats: pstats.Stats, file: str, name: str) -> float:
    """The cumulative time of the function; of the outermost where one file
    has several of that name (DotChargeNoise.offset_charges calls the
    module's offset_charges), so that nothing is counted twice."""
    total = 0.0
    for (path, _line, function), (_cc, _nc, _tt, ct, _callers) in stats.stats.items():  # type: ignore[attr-defined]
        if function == name and (file == "~" and path == "~" or path.endswith(os.sep + file)):
            total = max(total, ct)
    return total


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=40)
    parser.add_argument("--table", type=Path, help="also write the table here, as Markdown")
    args = parser.parse_args(argv)
    shares = []
    for settings in (SETTINGS, WARM_SETTINGS, DEFAULTS):
        samplers.training_sample(settings, 0)  # warms the pool and the imports
        profile = cProfile.Profile()
        start = time.perf_counter()
        profile.enable()
        for seed in range(1, args.samples + 1):
            samplers.training_sample(settings, seed)
        profile.disable()
        seconds = (time.perf_counter() - start) / args.samples
        stats = pstats.Stats(profile)
        whole = cumulative(stats, "samplers.py", "training_sample")
        shares.append((seconds, [sum(cumulative(stats, f, n) for f, n in functions) / whole
                                 for _label, functions in PARTS]))
    lines = [
        f"Measured with `python3 benchmarks/training_profile.py` ({time.strftime('%Y-%m-%d')}, "
        f"{len(os.sched_getaffinity(0))} processors available, load "
        f"{os.getloadavg()[0]:.0f}): {args.samples} samples of benchmarks/training_diagrams.py "
        f"in one process under cProfile, with its settings as they are, with temperature "
        f"and tunnelling on, and with the samplers' defaults as they are "
        f"({DEFAULTS.scan.shape[0]} × {DEFAULTS.scan.shape[1]}, {DEFAULTS.array.n_dots} dots, "
        f"{DEFAULTS.array.n_sensors} sensor{'s' if DEFAULTS.array.n_sensors > 1 else ''}). "
        f"A part's share includes what it calls.", "",
        "| part of a training sample | share of its time | with t and T on | the defaults |",
        "|---|---|---|---|",
        "| a whole sample, ms under cProfile | "
        + " | ".join(f"{seconds * 1e3:.1f}" for seconds, _ in shares) + " |"]
    for k, (label, _functions) in enumerate(PARTS):
        lines.append(f"| {label} | " + " | ".join(f"{part[k]:.0%}" for _, part in shares) + " |")
    report(lines, args.table)


if __name__ == "__main__":
    main()
