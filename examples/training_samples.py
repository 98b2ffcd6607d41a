"""Random labelled training samples, beside the peers' default diagrams
====================================================================

Each panel is one sample of `velmora_sim.training.samplers.TrainingSettings` (a
random chain or ladder of four dots with two sensors, the samplers' default
GaAs ranges (tunnel couplings and an electron temperature on), a rotated and
shifted scan along two neighbouring dots' virtual plungers, a random
sensor compensated on a random flank, every noise source and every artefact), drawn
as the sensor nearest the swept pair measured it, with the axes in mV. Labels are outlined
on the last panel: lead transitions in white, interdot transitions in red,
triple points as circles (electron-like) and crosses (hole-like).

With --peers (written by `benchmarks/peer_diagrams.py --pictures`, in the
peers' own venv) the last row shows SimCATS's default GaAs_v1 diagram and
QDFlow's default double dot, each as its peer returns it.

Run it from the repository's root::

    python examples/training_samples.py [--output training_samples.png]
        [--resolution 100] [--count 12] [--peers peers.npz]
"""

from __future__ import annotations

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from velmora_sim.training import samplers  # noqa: E402


def settings(resolution: int) -> samplers.TrainingSettings:
    # The samplers' defaults (GaAs ranges), with two sensors.
    return samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=4, n_sensors=2),
                                     scan=samplers.ScanSampler(resolution=resolution))


def _draw(ax, sample: samplers.TrainingSample, labels: bool) -> None:
    x, y = sample.scan.axes[0].values, sample.scan.axes[1].values
    extent = (x[0], x[-1], y[0], y[-1])
    # The sensor nearest the swept pair, as one would look at first.
    n = sample.device.n_dots
    distance = np.linalg.norm(sample.positions[n:, None] - sample.positions[None, list(sample.swept)],
                              axis=-1).min(axis=1)
    signal = sample.signals[int(np.argmin(distance))]
    ax.imshow(signal.values, origin="lower", extent=extent, aspect="auto",
              cmap="viridis", interpolation="nearest")
    if labels:
        lead = np.ma.masked_where(~sample.lead.any(axis=0), np.ones(sample.lead.shape[1:]))
        inter = np.ma.masked_where(~sample.interdot.any(axis=0),
                                   np.ones(sample.interdot.shape[1:]))
        ax.imshow(lead, origin="lower", extent=extent, aspect="auto", cmap="gray", vmin=0,
                  vmax=1, alpha=0.8, interpolation="nearest")
        ax.imshow(inter, origin="lower", extent=extent, aspect="auto", cmap="autumn",
                  alpha=0.9, interpolation="nearest")
        for (px, py), kind in zip(sample.triple_points, sample.triple_kinds):
            ax.plot(px, py, "o" if kind > 0 else "x", mfc="none", color="cyan", ms=5)
    ax.set_xlabel(sample.scan.axes[0].title, fontsize=7)
    ax.set_ylabel(sample.scan.axes[1].title, fontsize=7)
    ax.tick_params(labelsize=6)
    ax.set_title(f"seed {sample.seed}: {sample.device.name.removeprefix('random ')}, "
                 f"sensor {signal.sensor.name}",
                 fontsize=7)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--output", type=Path, default=Path("training_samples.png"))
    parser.add_argument("--resolution", type=int, default=100)
    parser.add_argument("--count", type=int, default=12)
    parser.add_argument("--peers", type=Path)
    args = parser.parse_args(argv)

    chosen = settings(args.resolution)
    samples = [samplers.training_sample(chosen, seed) for seed in range(args.count)]
    columns = 4
    rows = -(-args.count // columns) + (1 if args.peers else 0)
    fig, axes = plt.subplots(rows, columns, figsize=(3.0 * columns, 2.7 * rows),
                             layout="constrained", squeeze=False)
    for ax in axes.ravel():
        ax.set_axis_off()
    for i, sample in enumerate(samples):
        ax = axes.ravel()[i]
        ax.set_axis_on()
        _draw(ax, sample, labels=i == len(samples) - 1)
    if args.peers:
        peers = np.load(args.peers)
        for ax, (key, title) in zip(axes[-1], (("simcats_default", "SimCATS 2.0.0 default"),
                                               ("qdflow_default", "QDFlow 1.0.2 default"))):
            ax.set_axis_on()
            ax.imshow(peers[key], origin="lower", aspect="auto", cmap="viridis",
                      interpolation="nearest")
            ax.set_title(title, fontsize=7)
            ax.tick_params(labelsize=6)
    fig.savefig(args.output, dpi=110)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
