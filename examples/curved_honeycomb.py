"""Dots that grow with their electrons: a few-electron double dot's honeycomb with curved lines
============================================================================================

Left: a double dot of constant capacitances (charging energies 3 meV, a
mutual 0.5 meV, lever arms 0.1 and 0.02 eV/V), from zero electrons up.
Middle: the same device whose dots grow with their electrons (every
capacitance of a dot growing with √n and levelling off smoothly at four
electrons, rate 3, within the range that matches a measured GaAs double
dot's bent lines); the triple points are the labels'
(`training.triple_points` with the model's energies). Each dot's cells
narrow as it fills, the first one about 1.4 times a full dot's, and its
lines tilt as the other dot fills (their mutual capacitance grows with
both); from four electrons on the cells keep the device's size, shifted
out by the few-electron cells' excess. Right: the two honeycombs' lines
over each other.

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


def _edges(diagram: vs.ChargeDiagram) -> np.ndarray:
    """Pixels where the configuration changes to the next pixel up or right."""
    codes = diagram.occupations @ np.array([1.0, 100.0])
    edges = np.zeros(codes.shape, dtype=bool)
    edges[:-1] |= codes[:-1] != codes[1:]
    edges[:, :-1] |= codes[:, :-1] != codes[:, 1:]
    return edges


def render(resolution: int, output: Path) -> None:
    constant = diagram(None, resolution)
    grown = diagram(DotGrowth(3.0, saturation=4), resolution)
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
    picture = np.ones((*grown.occupations.shape[:2], 3))
    picture[_edges(constant)] = (0.85, 0.2, 0.2)
    picture[_edges(grown)] = (0.0, 0.0, 0.0)
    axes[2].imshow(picture, origin="lower", extent=(0.0, 150.0, 0.0, 150.0))
    axes[2].set_title("lines: growing dots (black), constant (red)")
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
