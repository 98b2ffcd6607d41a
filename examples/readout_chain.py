"""A charge-sensed double dot through the rest of a readout chain
==============================================================

An asymmetric sensor peak, fluctuators beside the dots, an order-3
amplifier, AC coupling, row-start ramps, resets and the first row's spike.

The double dot of examples/measured_artefacts.py over its pair of triple
points (vP1 fast, 1 ms a point, 2 x resolution + 1 points a row, 20 ms of
dead time between rows), read by its sensor with the physical peak shape
(ħΓ₀ = 0.4 meV at 100 mK, one barrier growing e-fold per 0.1 meV). Left:
the noiseless signal. Middle: two two-level fluctuators beside the dots
(one shifting D1 by 0.06 meV and D2 by 0.01 meV, high 16 % of the time for
1.5 rows on average; one shifting D2 by -0.05 meV, high 13 % of the time):
the lines jump and stay for rows, with white noise only. Right: the same
measurement through an order-3 Butterworth amplifier of 200 Hz, AC coupling
of 20 s, a linear ramp over the first 17 points of every row (5 % of the
signal's range), a spike on the first row (15 %), offsets from a reset at
every row (3 x the white noise, correlated 0.3) and white noise; far right,
each row's median inside the lower-left cell over the white noise.

Run it from the repository's root::

    python examples/readout_chain.py [--output readout_chain.png]
                                     [--resolution 100] [--seed 3]
"""

from __future__ import annotations

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import velmora_sim as vs  # noqa: E402
from velmora_sim.measurement.fluctuators import DotFluctuator, DotFluctuators  # noqa: E402
from velmora_sim.measurement.readout_artefacts import (  # noqa: E402
    CascadeFilter, FirstRowSpike, HighPass, LinearSettling, RowResets)
from velmora_sim.plotting import draw_signal  # noqa: E402

DWELL_S = 1e-3
DEAD_TIME_S = 0.02
SENSOR = vs.Sensor("S", temperature_k=0.1, tunnel_rate_hz=6e11, peak_shape="physical",
                   barrier_energy_mev=0.1, barrier_share=0.3)
DETUNING_MEV = -0.35


def device() -> vs.Device:
    return vs.Device.from_energies(
        dots=["D1", "D2"], gates=["P1", "P2", "SG"], sensors=["S"],
        charging_energies_mev=[[3.0, 0.6, 0.1], [0.6, 3.2, 0.2], [0.1, 0.2, 2.0]],
        lever_arms=[[0.10, 0.03, 0.005], [0.03, 0.09, 0.01], [0.004, 0.01, 0.09]])


def measure(resolution: int, seed: int) -> tuple[vs.SensorSignal, vs.SensorSignal,
                                                 vs.SensorSignal, float]:
    """(noiseless, fluctuators and white noise, the whole chain) and the
    white noise's sigma."""
    dev = device()
    centre = vs.operating_point(dev, {"D1": 0.5, "D2": 0.5}, around={"SG": 40.0})
    scan = vs.sensor_scan(dev, vs.virtual_axis(dev, "D1", -12.0, 12.0, 2 * resolution + 1),
                          vs.virtual_axis(dev, "D2", -12.0, 12.0, resolution),
                          around=centre, sensor=SENSOR, detuning_mev=DETUNING_MEV)
    row_time = (2 * resolution + 1) * DWELL_S + DEAD_TIME_S
    traps = DotFluctuators(fluctuators=[
        DotFluctuator(couplings_mev={"D1": 0.06, "D2": 0.01}, low=8 * row_time,
                      high=1.5 * row_time),
        DotFluctuator(couplings_mev={"D2": -0.05}, low=20 * row_time, high=3 * row_time)],
        dwell_s=DWELL_S, dead_time_s=DEAD_TIME_S)
    clean = vs.measure(scan, SENSOR, warn=False).signal
    span = float(np.ptp(clean.values))
    white = vs.WhiteNoise(sigma_e2h=0.006 * span)
    plain = vs.Noise(dwell_s=DWELL_S, dead_time_s=DEAD_TIME_S, white=white)
    chain = plain.replace(
        amplifier=CascadeFilter(bandwidth_hz=200.0, order=3),
        ac_coupling=HighPass(time_constant_s=20.0),
        row_ramp=LinearSettling(amplitude_e2h=0.05 * span, duration_s=17 * DWELL_S),
        first_rows=FirstRowSpike(amplitude_e2h=0.15 * span),
        row_resets=RowResets(sigma_e2h=3 * white.sigma_e2h, correlation=0.3))
    wandering = vs.measure(scan, SENSOR, noise=plain, charge_noise=traps, seed=seed,
                           warn=False).signal
    full = vs.measure(scan, SENSOR, noise=chain, charge_noise=traps, seed=seed,
                      warn=False).signal
    return clean, wandering, full, white.sigma_e2h


def render(clean: vs.SensorSignal, wandering: vs.SensorSignal, full: vs.SensorSignal,
           sigma: float, output: Path) -> None:
    fig, axes = plt.subplots(1, 4, figsize=(20, 5), layout="constrained",
                             gridspec_kw={"width_ratios": [1, 1, 1, 0.45]})
    for ax, signal, title in ((axes[0], clean, "noiseless, asymmetric sensor peak"),
                              (axes[1], wandering, "+ fluctuators beside the dots, white"),
                              (axes[2], full, "+ amplifier (order 3), AC coupling, ramps, "
                                              "resets, first-row spike")):
        draw_signal(ax, signal, title=title, cmap="cividis")
    rows, columns = full.values.shape
    # The lower-left cell: below D2's and left of D1's first lines.
    cell = full.values[2: rows // 3, 20: columns // 3]
    offsets = np.median(cell, axis=1)
    axes[3].plot((offsets - np.median(offsets)) / sigma, np.arange(2, rows // 3), lw=0.9)
    axes[3].set_xlabel("row offset / white σ")
    axes[3].set_ylabel("row")
    axes[3].set_title("row offsets in one cell", fontsize=10)
    fig.savefig(output, dpi=90)
    plt.close(fig)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--output", type=Path, default=Path("readout_chain.png"))
    parser.add_argument("--resolution", type=int, default=100)
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args(argv)
    if args.resolution < 12:
        parser.error("--resolution must be at least 12")
    render(*measure(args.resolution, args.seed), args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
