"""Dots that grow with their electrons: a few-electron double dot's honeycomb with curved lines
============================================================================================

Left: a double dot of constant capacitances (charging energies 3 meV, a
mutual 0.5 meV, lever arms 0.1 and 0.02 eV/V), from zero electrons up.
Middle: the same device whose dots grow with their electrons (capacitances
to leads and neighbours growing with √n up to four electrons, rate 0.4):
each dot's lines tilt and shift from transition to transition and keep
the constant device's slope once it holds four; the triple points are the
labels' (`training.triple_points` with the model's energies). The cells of
one to three electrons are a little wider than the saturated dot's (its
lever arm falls as it grows, faster than its charging energy), and the
cell of four electrons is narrower: the hard saturation stops the growth
at once, which a real dot does gradually. Right: where the growing dots'
configuration differs from the constant ones'.

Run it from the repository's root::

    python examples/curved_honeycomb.py [--output curved_honeycomb.png] [--resolution 200]
"""

from __future__ import annotations

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import velmora_sim as vs  # noqa: E402
from velmora_sim.model.dot_growth import ConfigurationEnergies, DotGrowth  # noqa: E402
from velmora_sim.plotting import draw_occupations  # noqa: E402
from velmora_sim.training import triple_points  # noqa: E402

ENERGIES = [[3.0, 0.5], [0.5, 3.0]]
LEVER_ARMS = [[0.1, 0.02], [0.02, 0.1]]


def diagram(growth: DotGrowth | None, resolution: int) -> vs.ChargeDiagram:
    device = vs.Device.from_energies(["D1", "D2"], ["P1", "P2"], ENERGIES, LEVER_ARMS,
                                     growth=growth)
    scan = vs.Scan(device, vs.gate_axis(device, "P1", 0.0, 150.0, resolution),
                   vs.gate_axis(device, "P2", 0.0, 150.0, resolution))
    return vs.solve(scan)


def render(resolution: int, output: Path) -> None:
    constant = diagram(None, resolution)
    grown = diagram(DotGrowth(0.4, saturation=4), resolution)
    fig, axes = plt.subplots(1, 3, figsize=(15, 5.2), layout="constrained")
    draw_occupations(axes[0], constant, title="constant capacitances")
    draw_occupations(axes[1], grown, title="dots that grow with √n up to 4 electrons")
    scan = grown.scan
    points, _ = triple_points(grown.occupations, scan.coupling(scan.device.c_gd),
                              scan.device.c_dd_inv, np.array([[0.0, 150.0], [0.0, 150.0]]),
                              (0, 1), energies=ConfigurationEnergies.of_scan(scan))
    axes[1].plot(points[:, 0], points[:, 1], "o", mfc="none", mec="red", ms=5,
                 label="labelled triple points")
    axes[1].legend(loc="upper right", fontsize=8)
    changed = (constant.occupations != grown.occupations).any(axis=-1)
    axes[2].imshow(changed, origin="lower", extent=(0.0, 150.0, 0.0, 150.0), cmap="gray_r")
    axes[2].set_title("where the configuration differs")
    axes[2].set_xlabel("P1 (mV)")
    axes[2].set_ylabel("P2 (mV)")
    fig.savefig(output, dpi=100)
    plt.close(fig)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--output", type=Path, default=Path("curved_honeycomb.png"))
    parser.add_argument("--resolution", type=int, default=200)
    args = parser.parse_args(argv)
    render(args.resolution, args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
