"""A sensing dot's Coulomb peak from thermal to lifetime broadening, and an asymmetric one
=======================================================================================

Left: one level's peak at 100 mK for tunnel rates from ħΓ = 0.01 k_B T
(thermal, cosh⁻²) to 100 k_B T (Lorentzian), each against its energy over
its own full width at half maximum; the two limits dashed. Middle: the
full width against ħΓ / k_B T, beside its two limits and their sum (what a
sum of widths would give). Right: the asymmetric peak of a sensing dot
whose one barrier (a fifth of the rate) grows e-fold per 0.1 meV of the
level's energy, with ħΓ = 0.66 meV: half widths in the measured ratio
(9.5 and 17.9 mV at a lever arm of 0.021), one level and the sum over its
levels every E = 2 meV (their Lorentzian tails overlap and lift the sum
above one level's top).

Run it from the repository's root::

    python examples/sensor_peak_shapes.py [--output sensor_peak_shapes.png]
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from velmora_sim.measurement.peak_shape import PeakShape  # noqa: E402

K_B = 8.617333262e-2  # meV/K
HBAR = 6.582119569e-13  # meV s
TEMPERATURE_K = 0.1


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--output", type=Path, default=Path("sensor_peak_shapes.png"))
    args = parser.parse_args(argv)
    kt = K_B * TEMPERATURE_K
    fig, (shapes, widths, asymmetric) = plt.subplots(1, 3, figsize=(14, 4.2))

    x = np.linspace(-2.5, 2.5, 801)
    for ratio in (0.01, 0.3, 1.0, 3.0, 100.0):
        shape = PeakShape(temperature_k=TEMPERATURE_K, tunnel_rate_hz=ratio * kt / HBAR)
        shapes.plot(x, shape.level(x * shape.width_mev), label=f"ħΓ = {ratio:g} k_BT")
    half = math.acosh(math.sqrt(2))
    shapes.plot(x, np.cosh(2 * half * x) ** -2, "k--", lw=0.8, label="cosh⁻²")
    shapes.plot(x, 1 / (1 + 4 * x * x), "k:", lw=0.8, label="Lorentzian")
    shapes.set(xlabel="ε / FWHM", ylabel="G / G_top", title="one level, 100 mK")
    shapes.legend(fontsize=7)

    ratios = np.geomspace(1e-2, 1e2, 81)
    full = [PeakShape(temperature_k=TEMPERATURE_K, tunnel_rate_hz=r * kt / HBAR).width_mev
            for r in ratios]
    thermal = 4 * half * kt
    widths.loglog(ratios, np.array(full) / kt, label="convolution")
    widths.loglog(ratios, np.full_like(ratios, thermal / kt), "k--", lw=0.8,
                  label="3.525 k_BT")
    widths.loglog(ratios, ratios, "k:", lw=0.8, label="ħΓ")
    widths.loglog(ratios, thermal / kt + ratios, color="0.6", lw=0.8, label="their sum")
    widths.set(xlabel="ħΓ / k_BT", ylabel="FWHM / k_BT", title="width across the crossover")
    widths.legend(fontsize=7)

    shape = PeakShape(temperature_k=TEMPERATURE_K, tunnel_rate_hz=1e12,
                      barrier_energy_mev=0.1, barrier_share=0.2)
    mu = np.linspace(-2.0, 2.0, 2001)
    symmetric = PeakShape(temperature_k=TEMPERATURE_K, tunnel_rate_hz=1e12)
    asymmetric.plot(mu, shape.level(mu), label="one level, energy-dependent barrier")
    asymmetric.plot(mu, symmetric.level(mu), color="0.6", lw=0.8,
                    label="one level, energy-independent rates")
    asymmetric.plot(mu, shape.peaks(mu, 2.0), "C0:", lw=0.8,
                    label="every level (E = 2 meV)")
    low, high = shape.half_widths_mev
    top = shape.top_mev
    asymmetric.annotate("", xy=(top - low, 0.5), xytext=(top + high, 0.5),
                        arrowprops=dict(arrowstyle="<->", lw=0.8))
    asymmetric.text(top, 0.53, f"{low:.2f} | {high:.2f} meV", ha="center", fontsize=8)
    asymmetric.set(xlabel="μ_s (meV)", ylabel="G / G_top",
                   title=f"asymmetric: half widths {high / low:.2f} : 1")
    asymmetric.legend(fontsize=6.5, loc="center left")
    fig.tight_layout()
    fig.savefig(args.output, dpi=110)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
