"""How much a growing dot bends a double dot's lines, against the measured
GaAs device's: a lead line's rms distance from its straight fit (0.6 mV)
and its slope from one cell of the other dot to the next (-2.86 to -2.42).

For default GaAs double dots of the samplers (`ArraySampler(n_dots=2)`),
each dot given the same growth rate (law "sqrt", saturation 4), D1's lines
from `--electrons` to one more are followed across D2's cells 0 to 3 in the
plungers' own plane (P1 across, P2 up): its pieces are straight (one pair
of configurations each, from `ConfigurationEnergies`), so each piece's
slope is exact; the rms is the pieces' distance (mV) from the best
constant-capacitance family: one slope, one shift from each D2 cell to the
next, as a constant-capacitance honeycomb has.
Prints, per rate, the median and 10-90 % over the devices.

Run it from the repository's root::

    python benchmarks/dot_growth_calibration.py [--devices 40] [--electrons 0 1]
"""

from __future__ import annotations

import argparse
import dataclasses

import numpy as np

import velmora_sim as vs
from velmora_sim.model.dot_growth import ConfigurationEnergies, DotGrowth
from velmora_sim.training.samplers import ArraySampler

MEASURED = {"rms_mv": 0.6, "slopes": (-2.86, -2.42)}


def _line(energies: ConfigurationEnergies, lower: np.ndarray, upper: np.ndarray
          ) -> tuple[float, float, float]:
    """(a, b, c) of a P1 + b P2 = c where the two configurations' energies
    are equal (E is affine in the point within a pair)."""
    points = np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 1.0], [0.0, 1.0, 1.0]])
    diff = (energies.energies(np.repeat(upper[None], 3, 0), points)
            - energies.energies(np.repeat(lower[None], 3, 0), points))
    return diff[1] - diff[0], diff[2] - diff[0], -diff[0]


def bend(device: vs.Device, electrons: int) -> tuple[float, list[float]]:
    """D1's line electrons -> electrons + 1 across D2's cells 0-3: its rms
    distance from the best constant-capacitance line family (mV) and each
    piece's slope dP2/dP1."""
    scan = vs.Scan(device, vs.gate_axis(device, "P1", 0.0, 1.0, 2),
                   vs.gate_axis(device, "P2", 0.0, 1.0, 2))
    energies = ConfigurationEnergies.of_scan(scan)
    lines, slopes = [], []
    for n2 in range(4):
        lines.append(_line(energies, np.array([electrons, n2], float),
                           np.array([electrons + 1, n2], float)))
        slopes.append(-lines[-1][0] / lines[-1][1])
    # Each piece runs between D2's lines below and above it (D1 holding
    # `electrons`); the first cell's piece as long as the second's.
    ends = []
    for n2, (a, b, c) in enumerate(lines):
        meets = []
        for low in (n2 - 1, n2):
            if low < 0:
                meets.append(None)
                continue
            d = _line(energies, np.array([electrons, low], float),
                      np.array([electrons, low + 1], float))
            meets.append(np.linalg.solve([[a, b], [d[0], d[1]]], [c, d[2]])[1])
        ends.append(meets)
    ends[0][0] = ends[0][1] - (ends[1][1] - ends[1][0])
    rows, targets = [], []
    for k, ((a, b, c), (low, high)) in enumerate(zip(lines, ends)):
        p2 = np.linspace(low, high, 50)
        p1 = (c - b * p2) / a
        rows.append(np.column_stack([np.ones_like(p2), p2, np.full_like(p2, k)]))
        targets.append(p1)
    design, target = np.vstack(rows), np.concatenate(targets)
    solution, *_ = np.linalg.lstsq(design, target, rcond=None)
    residual = (target - design @ solution) / np.hypot(1.0, solution[1])
    return float(np.sqrt(np.mean(residual ** 2))), slopes


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--devices", type=int, default=40)
    parser.add_argument("--electrons", type=int, nargs="+", default=[0, 1])
    parser.add_argument("--rates", type=float, nargs="+",
                        default=[0.0, 0.5, 1.0, 2.0, 3.0, 4.0, 8.0])
    args = parser.parse_args(argv)
    rng = np.random.default_rng(2027)
    devices = [ArraySampler(n_dots=2).draw(rng)[0] for _ in range(args.devices)]
    print(f"{args.devices} default GaAs double dots, law sqrt, saturation 4; measured: rms "
          f"{MEASURED['rms_mv']} mV, slope {MEASURED['slopes'][0]} -> "
          f"{MEASURED['slopes'][1]} (ratio {MEASURED['slopes'][1] / MEASURED['slopes'][0]:.3f})")
    for electrons in args.electrons:
        print(f"\nD1's line {electrons} -> {electrons + 1} across D2's cells 0-3")
        print(f"{'rate':>5} {'rms mV (10-50-90 %)':>24} {'last/first slope (10-50-90 %)':>32}")
        for rate in args.rates:
            rows = []
            for device in devices:
                grown = dataclasses.replace(device, growth=DotGrowth(rate) if rate else None)
                rms, slopes = bend(grown, electrons)
                rows.append((rms, slopes[-1] / slopes[0]))
            table = np.percentile(np.array(rows), [10, 50, 90], axis=0)
            print(f"{rate:5.2f} {'  '.join(f'{v:6.3f}' for v in table[:, 0]):>24} "
                  f"{'  '.join(f'{v:6.3f}' for v in table[:, 1]):>32}")


if __name__ == "__main__":
    main()
