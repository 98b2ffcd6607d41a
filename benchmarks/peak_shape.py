"""The cost of a sensing dot's physical peak shape against the Lorentzian
of summed widths.

    python3 benchmarks/peak_shape.py [--points 10000] [--repeats 21]

The conductance of every level at `--points` sensor potentials spread over
three charging energies (2 meV), for the Lorentzian closed form
(`sensor.coulomb_peaks`), the convolution of the Lorentzian with the Fermi
window (`PeakShape`, symmetric, ħΓ = 0.2 meV at 100 mK) and the asymmetric
peak of an energy-dependent barrier (ħΓ₀ = 0.66 meV, E_b = 0.1 meV). The
three alternate in one process; the times are medians, and the ratios to
the Lorentzian are what to read (the machine is shared).
"""

from __future__ import annotations

import argparse

import numpy as np
from alternating import medians

from velmora_sim.measurement.peak_shape import PeakShape
from velmora_sim.measurement.sensor import coulomb_peaks

CHARGING_MEV = 2.0


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=10_000)
    parser.add_argument("--repeats", type=int, default=21)
    args = parser.parse_args(argv)
    mu = np.random.default_rng(0).uniform(-1.5 * CHARGING_MEV, 1.5 * CHARGING_MEV, args.points)
    symmetric = PeakShape(temperature_k=0.1, tunnel_rate_hz=3e11)
    asymmetric = PeakShape(temperature_k=0.1, tunnel_rate_hz=1e12, barrier_energy_mev=0.1,
                           barrier_share=0.2)
    runs = {
        "Lorentzian of summed widths (coulomb_peaks)":
            lambda: coulomb_peaks(mu, CHARGING_MEV, symmetric.width_mev),
        "Lorentzian ∗ Fermi window (PeakShape)": lambda: symmetric.peaks(mu, CHARGING_MEV),
        "asymmetric, energy-dependent barrier": lambda: asymmetric.peaks(mu, CHARGING_MEV),
    }
    times = medians(runs, args.repeats)  # the warm-up finds the shapes' tops once
    base = times[next(iter(runs))]
    print(f"{args.points} points, medians of {args.repeats} alternating rounds")
    print("| peak | ms | ratio to the Lorentzian |")
    print("|---|---|---|")
    for name, median in times.items():
        print(f"| {name} | {1e3 * median:.2f} | {median / base:.1f} |")


if __name__ == "__main__":
    main()
