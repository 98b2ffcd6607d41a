"""A chain of 16 dots: how it fills, and the honeycomb of its middle pair
======================================================================

Left: every plunger of the 16-dot chain of device_models.py raised together
(one 1-D scan along a common direction), the electrons on each dot against
that voltage: the end dots, which have fewer neighbours to repel them and
a reservoir beside them, fill at other voltages than the middle ones, and
the filling ripples along the chain. Right: the middle pair D8, D9 swept
along their virtual plungers around the centre of the configuration with
three electrons on every dot, the other fourteen dots held by the virtual
gates; configurations labelled (N8, N9). Both are exact ground states
(tolerance 0.5) of all 16 dots.

Run it from the repository's root::

    python examples/dot_chain.py [--output dot_chain.png] [--resolution 250]
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import velmora_sim as vs  # noqa: E402
from device_models import chain  # noqa: E402
from velmora_sim.plotting import draw_occupations  # noqa: E402


def filling(device: vs.Device, resolution: int) -> vs.ChargeDiagram:
    common = vs.Axis(label="all plungers", unit="mV",
                     values=np.linspace(0.0, 150.0, 4 * resolution),
                     direction=np.ones(device.n_gates))
    return vs.solve(vs.Scan(device, common))


def middle_pair(device: vs.Device, resolution: int) -> vs.ChargeDiagram:
    centre = vs.operating_point(device, np.full(device.n_dots, 3.0))
    return vs.solve(vs.Scan(device, vs.virtual_axis(device, "D8", -30.0, 30.0, resolution),
                            vs.virtual_axis(device, "D9", -30.0, 30.0, resolution),
                            around=centre))


def render(fill: vs.ChargeDiagram, pair: vs.ChargeDiagram, output: Path) -> None:
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 6.0), layout="constrained")
    volts = fill.scan.axes[0].values
    n = fill.occupations.T  # (dots, points)
    image = left.imshow(n, origin="lower", aspect="auto", cmap="magma", interpolation="nearest",
                        extent=(volts[0], volts[-1], 0.5, n.shape[0] + 0.5))
    fig.colorbar(image, ax=left, label="electrons on the dot", shrink=0.85)
    left.set_yticks(np.arange(1, n.shape[0] + 1), fill.scan.device.dots, fontsize=7)
    left.set_xlabel(fill.scan.axes[0].title)
    left.set_title("16-dot chain filling: every plunger raised together", fontsize=10)
    draw_occupations(right, pair, title="middle pair along vP8, vP9, (N8, N9)", dots=("D8", "D9"))
    fig.savefig(output, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> tuple[vs.ChargeDiagram, vs.ChargeDiagram]:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--output", type=Path, default=Path("dot_chain.png"),
                        help="PNG file to write (default: %(default)s)")
    parser.add_argument("--resolution", type=int, default=250,
                        help="points along each virtual plunger (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.resolution < 2:
        parser.error("--resolution must be at least 2")
    device = chain(16)
    start = time.perf_counter()
    fill, pair = filling(device, args.resolution), middle_pair(device, args.resolution)
    seconds = time.perf_counter() - start
    points = fill.scan.n_points + pair.scan.n_points
    print(f"{device.name}: {points} points of 16 dots solved in {seconds * 1e3:.1f} ms")
    render(fill, pair, args.output)
    print(f"wrote {args.output}")
    return fill, pair


if __name__ == "__main__":
    main()
