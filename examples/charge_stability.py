"""Charge stability diagrams of a double dot and of a closed quadruple dot
=======================================================================

Left: the honeycomb of a double dot coupled to its reservoirs, over the two
plunger voltages (open dots). Right: a quadruple dot isolated from its
reservoirs with four electrons trapped in it, over the two inner plungers
(fixed total charge): the electrons only move from dot to dot. Each charge
configuration gets its own colour, the charge-transition lines (a change of
configuration between neighbouring pixels) are drawn in black and the triple
points, where three configurations meet, are circled (velmora_sim.plotting).

The device models are in device_models.py.

Run it from the repository's root::

    python examples/charge_stability.py [--output charge_stability.png] [--resolution 500]
"""

from __future__ import annotations

import argparse
import time
from dataclasses import dataclass
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import velmora_sim as vs  # noqa: E402
from device_models import double_dot, quadruple_dot  # noqa: E402
from velmora_sim.plotting import draw_occupations  # noqa: E402


@dataclass
class Diagram:
    title: str
    charge: vs.ChargeDiagram
    seconds: float  # time spent solving

    @property
    def occupations(self) -> np.ndarray:  # (len(y_mv), len(x_mv), n_dots)
        return self.charge.occupations

    @property
    def x_mv(self) -> np.ndarray:
        return self.charge.scan.axes[0].values

    @property
    def y_mv(self) -> np.ndarray:
        return self.charge.scan.axes[1].values


def _timed(scan: vs.Scan, n_charge: float | None = None) -> tuple[vs.ChargeDiagram, float]:
    start = time.perf_counter()
    diagram = vs.solve(scan, n_charge=n_charge)
    return diagram, time.perf_counter() - start


def open_diagram(device: vs.Device, resolution: int) -> Diagram:
    scan = vs.Scan(device, vs.gate_axis(device, device.gates[0], 0.0, 80.0, resolution),
                   vs.gate_axis(device, device.gates[1], 0.0, 80.0, resolution))
    diagram, seconds = _timed(scan)
    return Diagram(f"{device.name}: open, (N1, N2)", diagram, seconds)


def isolated_diagram(device: vs.Device, n_charge: float, resolution: int) -> Diagram:
    # The outer plungers stay put; the inner two push the trapped electrons
    # along the chain.
    gates = device.gates
    scan = vs.Scan(device, vs.gate_axis(device, gates[1], 10.0, 70.0, resolution),
                   vs.gate_axis(device, gates[2], 10.0, 70.0, resolution),
                   around={gates[0]: 30.0, gates[3]: 30.0})
    diagram, seconds = _timed(scan, n_charge)
    return Diagram(f"{device.name}: isolated, {n_charge:g} electrons, (N1, N2, N3, N4), "
                   f"{gates[0]} = {gates[3]} = 30 mV", diagram, seconds)


def render(diagrams: list[Diagram], output: Path) -> None:
    fig, axes = plt.subplots(1, len(diagrams), figsize=(6.5 * len(diagrams), 6.5),
                             layout="constrained")
    for ax, diagram in zip(np.atleast_1d(axes), diagrams):
        draw_occupations(ax, diagram.charge, title=diagram.title)
    fig.savefig(output, dpi=130)
    plt.close(fig)


def main(argv: list[str] | None = None) -> list[Diagram]:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--output", type=Path, default=Path("charge_stability.png"),
                        help="PNG file to write (default: %(default)s)")
    parser.add_argument("--resolution", type=int, default=500,
                        help="pixels along each voltage axis (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.resolution < 2:
        parser.error("--resolution must be at least 2")

    diagrams = [
        open_diagram(double_dot(), args.resolution),
        isolated_diagram(quadruple_dot(), 4.0, args.resolution),
    ]
    for diagram in diagrams:
        points = diagram.occupations.shape[0] * diagram.occupations.shape[1]
        print(f"{diagram.title}: {points} points solved in {diagram.seconds * 1e3:.1f} ms")
    render(diagrams, args.output)
    print(f"wrote {args.output}")
    return diagrams


if __name__ == "__main__":
    main()
