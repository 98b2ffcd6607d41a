"""Pictures of charge diagrams and sensor signals (needs matplotlib).

The occupation map gives each charge configuration its own colour, names
it where its region has room, draws the charge-transition lines in black
and circles the triple points. The sensor signal is drawn as measured,
over the scan's axes with their names and units. matplotlib is imported
only when something is drawn; the helpers that find configurations, lines
and triple points need NumPy alone.
"""

from __future__ import annotations

import colorsys
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
from numpy.typing import NDArray

from .diagrams import ChargeDiagram
from .scans import Scan
from .sensor import SensorSignal

if TYPE_CHECKING:
    from matplotlib.axes import Axes


def label_configurations(occupations: NDArray[np.float64]
                         ) -> tuple[NDArray[np.intp], NDArray[np.float64]]:
    """(labels, configurations) of an (ny, nx, n_dots) occupation map:
    labels[iy, ix] indexes the row of configurations that pixel (iy, ix)
    holds; rows are in ascending order."""
    ny, nx, n_dots = occupations.shape
    configurations, labels = np.unique(
        occupations.reshape(-1, n_dots), axis=0, return_inverse=True)
    return labels.reshape(ny, nx), configurations


def transition_mask(labels: NDArray[Any]) -> NDArray[np.bool_]:
    """True on every pixel whose configuration differs from that of its right
    or its upper neighbour: the charge-transition lines, one pixel wide."""
    mask = np.zeros(labels.shape, dtype=bool)
    mask[:, :-1] |= labels[:, 1:] != labels[:, :-1]
    mask[:-1, :] |= labels[1:, :] != labels[:-1, :]
    return mask


def triple_points(labels: NDArray[Any], merge_radius: float = 3.0) -> list[tuple[float, float]]:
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


def palette(n: int) -> NDArray[np.float64]:
    """n light, well separated colours (golden-ratio steps around the hue
    circle), light enough for black lines and labels on top."""
    hues = (np.arange(n) * 0.618033988749895) % 1.0
    return np.array([colorsys.hsv_to_rgb(h, 0.38 + 0.14 * (i % 2), 0.97)
                     for i, h in enumerate(hues)]).reshape(n, 3)


def _extent(scan: Scan) -> tuple[float, float, float, float]:
    if len(scan.axes) != 2:
        raise ValueError("a map needs a scan with two axes")
    x, y = scan.axes[0].values, scan.axes[1].values
    return (float(x[0]), float(x[-1]), float(y[0]), float(y[-1]))


def _aspect(scan: Scan) -> Literal["equal", "auto"]:
    # Axes in the same unit keep their true proportions: the angles of the
    # lines are physics.
    return "equal" if scan.axes[0].unit == scan.axes[1].unit else "auto"


def _label_axes(ax: Axes, scan: Scan, title: str | None) -> None:
    ax.set_xlabel(scan.axes[0].title)
    if len(scan.axes) == 2:
        ax.set_ylabel(scan.axes[1].title)
    if title is not None:
        ax.set_title(title, fontsize=10)


def draw_occupations(ax: Axes, diagram: ChargeDiagram, title: str | None = None,
                     dots: tuple[str, ...] | None = None) -> None:
    """The occupation map of a 2-D diagram on ax: a colour per configuration,
    named (the occupations of `dots`, by default all, comma-separated) where
    its region has room, transition lines in black, triple points circled."""
    scan = diagram.scan
    extent = _extent(scan)
    occupations = diagram.occupations
    if dots is not None:
        occupations = occupations[..., [scan.device.dot_index(d) for d in dots]]
    labels, configurations = label_configurations(occupations)
    image = palette(len(configurations))[labels]
    image[transition_mask(labels)] = 0.0
    ax.imshow(image, origin="lower", extent=extent, interpolation="nearest",
              aspect=_aspect(scan))

    ny, nx = labels.shape

    def to_axes(iy: float, ix: float) -> tuple[float, float]:
        x = extent[0] + ix * (extent[1] - extent[0]) / max(nx - 1, 1)
        y = extent[2] + iy * (extent[3] - extent[2]) / max(ny - 1, 1)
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
        ax.text(*to_axes(cy, cx), text, ha="center", va="center", fontsize=7)

    for py, px in triple_points(labels):
        ax.plot(*to_axes(py, px), "o", ms=4.5, mfc="white", mec="black", mew=1.0)
    _label_axes(ax, scan, title)


def draw_signal(ax: Axes, signal: SensorSignal, title: str | None = None,
                cmap: str = "viridis", colorbar: bool = True) -> None:
    """The sensor's signal on ax: a map over a 2-D scan (with a colour bar in
    the signal's unit), a curve over a 1-D one."""
    scan = signal.scan
    label = f"G ({signal.unit}), sensor {signal.sensor.name}"
    if len(scan.axes) == 1:
        ax.plot(scan.axes[0].values, signal.values, lw=1.0)
        ax.set_ylabel(label)
    else:
        image = ax.imshow(signal.values, origin="lower", extent=_extent(scan), cmap=cmap,
                          interpolation="nearest", aspect=_aspect(scan))
        if colorbar:
            ax.figure.colorbar(image, ax=ax, label=label, shrink=0.85)
    _label_axes(ax, scan, title)


def draw_expectation(ax: Axes, diagram: ChargeDiagram, dot: str, title: str | None = None,
                     cmap: str = "magma", colorbar: bool = True) -> None:
    """The thermal expectation of one dot's (or a sensor's) occupation over
    a 2-D diagram on ax (electrons, with a colour bar), and over it in
    white the lines where the ground state's whole-number configuration
    changes: where they part from the colour steps, tunnelling or
    temperature moved the charge."""
    scan = diagram.scan
    extent = _extent(scan)
    image = ax.imshow(diagram.mean_occupation(dot), origin="lower", extent=extent, cmap=cmap,
                      interpolation="nearest", aspect=_aspect(scan))
    labels, _ = label_configurations(diagram.occupations)
    # NaN off the lines: a colour map draws NaN transparent, as it would a mask.
    lines = np.where(transition_mask(labels), 1.0, np.nan)
    ax.imshow(lines, origin="lower", extent=extent, cmap="binary_r", vmin=0.0, vmax=1.0,
              interpolation="nearest", aspect=_aspect(scan), alpha=0.5)
    if colorbar:
        ax.figure.colorbar(image, ax=ax, label=f"⟨n⟩ of {dot} (electrons)", shrink=0.85)
    _label_axes(ax, scan, title)

