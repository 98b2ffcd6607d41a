"""Charge stability diagrams of a double dot and of a closed quadruple dot.

    python examples/charge_stability.py [--output charge_stability.png] [--resolution 500]

Left: the honeycomb of a double dot coupled to its reservoirs, over the two
plunger voltages (velmora.ground_state). Right: a quadruple dot isolated from
its reservoirs with four electrons trapped in it, over the two inner
plungers (velmora.ground_state_isolated): the electrons only move from dot to
dot. Each charge configuration gets its own colour, the charge-transition
lines (a change of configuration between neighbouring pixels) are drawn in
black and the triple points, where three configurations meet, are circled.

The device models and the unit conventions are in device_models.py.
"""

from __future__ import annotations

import argparse
import colorsys
import time
from dataclasses import dataclass
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import velmora  # noqa: E402
from device_models import Device, double_dot, quadruple_dot, raster  # noqa: E402


@dataclass
class Diagram:
    title: str
    x_label: str
    y_label: str
    x_mv: np.ndarray
    y_mv: np.ndarray
    occupations: np.ndarray  # (len(y_mv), len(x_mv), n_dots)
    seconds: float  # time spent in velmora


def enumeration_window(device: Device) -> float:
    """The tolerance that makes velmora decide every dot near a transition by
    energy rather than by rounding.

    A dot's transition line sits at a half-integer of its induced charge only
    while its neighbours sit at whole electrons; a neighbour whose induced
    charge is off by up to half an electron moves the line by up to half the
    ratio of the mutual to the dot's own charging energy. The window has to
    cover that shift (plus a margin); 0.5 covers every fractional occupation,
    so nothing wider is needed.
    """
    inv = device.c_dd_inv
    off_diagonal = np.abs(inv).sum(axis=1) - np.abs(np.diag(inv))
    shift = 0.5 * np.max(off_diagonal / np.diag(inv))
    return float(min(0.5, shift + 0.1))


def open_diagram(device: Device, resolution: int) -> Diagram:
    x_mv = np.linspace(0.0, 80.0, resolution)
    y_mv = np.linspace(0.0, 80.0, resolution)
    v_g = raster(np.zeros(device.n_gates), 0, 1, x_mv, y_mv)
    tolerance = enumeration_window(device)
    start = time.perf_counter()
    occupations = velmora.ground_state(v_g, device.c_gd, device.c_dd_inv, tolerance)
    seconds = time.perf_counter() - start
    return Diagram(
        f"{device.name}: open, (N1, N2)", f"V({device.gate_names[0]}) (mV)",
        f"V({device.gate_names[1]}) (mV)", x_mv, y_mv,
        occupations.reshape(len(y_mv), len(x_mv), device.n_dots), seconds)


def isolated_diagram(device: Device, n_charge: float, resolution: int) -> Diagram:
    # The outer plungers stay put; the inner two push the trapped electrons
    # along the chain.
    x_mv = np.linspace(10.0, 70.0, resolution)
    y_mv = np.linspace(10.0, 70.0, resolution)
    base = np.full(device.n_gates, 30.0)
    v_g = raster(base, 1, 2, x_mv, y_mv)
    tolerance = enumeration_window(device)
    start = time.perf_counter()
    occupations = velmora.ground_state_isolated(
        v_g, n_charge, device.c_gd, device.cdd, device.c_dd_inv, tolerance)
    seconds = time.perf_counter() - start
    return Diagram(
        f"{device.name}: isolated, {n_charge:g} electrons, (N1, N2, N3, N4), "
        f"{device.gate_names[0]} = {device.gate_names[3]} = {base[0]:g} mV",
        f"V({device.gate_names[1]}) (mV)", f"V({device.gate_names[2]}) (mV)",
        x_mv, y_mv, occupations.reshape(len(y_mv), len(x_mv), device.n_dots), seconds)


def label_configurations(occupations: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(labels, configurations): labels[iy, ix] indexes the row of
    configurations that pixel (iy, ix) holds; rows are in ascending order."""
    ny, nx, n_dots = occupations.shape
    configurations, labels = np.unique(
        occupations.reshape(-1, n_dots), axis=0, return_inverse=True)
    return labels.reshape(ny, nx), configurations


def transition_mask(labels: np.ndarray) -> np.ndarray:
    """True on every pixel whose configuration differs from that of its right
    or its upper neighbour: the charge-transition lines, one pixel wide."""
    mask = np.zeros(labels.shape, dtype=bool)
    mask[:, :-1] |= labels[:, 1:] != labels[:, :-1]
    mask[:-1, :] |= labels[1:, :] != labels[:-1, :]
    return mask


def triple_points(labels: np.ndarray, merge_radius: float = 3.0) -> list[tuple[float, float]]:
    """Pixel coordinates (iy, ix) of the points where three or more
    configurations meet: the centres of the 2 x 2 pixel blocks holding three
    distinct labels, nearby blocks merged into one point."""
    a, b = labels[:-1, :-1], labels[:-1, 1:]
    c, d = labels[1:, :-1], labels[1:, 1:]
    distinct = (1 + (b != a) + ((c != a) & (c != b))
                + ((d != a) & (d != b) & (d != c)))
    blocks = np.argwhere(distinct >= 3).astype(float) + 0.5
    points: list[list[float]] = []  # running [sum_y, sum_x, count]
    for y, x in blocks:
        for p in points:
            if abs(p[0] / p[2] - y) <= merge_radius and abs(p[1] / p[2] - x) <= merge_radius:
                p[0] += y
                p[1] += x
                p[2] += 1
                break
        else:
            points.append([y, x, 1])
    return [(p[0] / p[2], p[1] / p[2]) for p in points]


def palette(n: int) -> np.ndarray:
    """n light, well separated colours (golden-ratio steps around the hue
    circle), light enough for black lines and labels on top."""
    hues = (np.arange(n) * 0.618033988749895) % 1.0
    return np.array([colorsys.hsv_to_rgb(h, 0.38 + 0.14 * (i % 2), 0.97)
                     for i, h in enumerate(hues)])


def draw(ax, diagram: Diagram) -> None:
    labels, configurations = label_configurations(diagram.occupations)
    image = palette(len(configurations))[labels]
    image[transition_mask(labels)] = 0.0
    extent = (diagram.x_mv[0], diagram.x_mv[-1], diagram.y_mv[0], diagram.y_mv[-1])
    ax.imshow(image, origin="lower", extent=extent, interpolation="nearest", aspect="equal")

    # Pixel index -> voltage.
    ny, nx = labels.shape
    def to_mv(iy: float, ix: float) -> tuple[float, float]:
        x = diagram.x_mv[0] + ix * (diagram.x_mv[-1] - diagram.x_mv[0]) / (nx - 1)
        y = diagram.y_mv[0] + iy * (diagram.y_mv[-1] - diagram.y_mv[0]) / (ny - 1)
        return x, y

    # Name each configuration at the centre of its region, where the region
    # is large enough to hold the text.
    min_pixels = labels.size / 400
    for index, configuration in enumerate(configurations):
        iy, ix = np.nonzero(labels == index)
        if len(iy) < min_pixels:
            continue
        cy, cx = int(round(iy.mean())), int(round(ix.mean()))
        if labels[cy, cx] != index:  # centre outside a region cut by the frame
            continue
        text = ",".join(f"{n:g}" for n in configuration)
        ax.text(*to_mv(cy, cx), text, ha="center", va="center", fontsize=7)

    for iy, ix in triple_points(labels):
        ax.plot(*to_mv(iy, ix), "o", ms=4.5, mfc="white", mec="black", mew=1.0)

    ax.set_title(diagram.title, fontsize=10)
    ax.set_xlabel(diagram.x_label)
    ax.set_ylabel(diagram.y_label)


def render(diagrams: list[Diagram], output: Path) -> None:
    fig, axes = plt.subplots(1, len(diagrams), figsize=(6.5 * len(diagrams), 6.5),
                             layout="constrained")
    for ax, diagram in zip(np.atleast_1d(axes), diagrams):
        draw(ax, diagram)
    fig.savefig(output, dpi=130)
    plt.close(fig)


def main(argv: list[str] | None = None) -> list[Diagram]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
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
