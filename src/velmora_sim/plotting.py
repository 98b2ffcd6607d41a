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

from .model.diagrams import ChargeDiagram
from .model.scans import Scan
from .measurement.sensor import SensorSignal

if TYPE_CHECKING:
    from matplotlib.axes import Axes


def label_configurations(occupations: NDArray[np.float64]
                         ) -> tuple[NDArray[np.intp], NDArray[np.float64]]:
    """Number the distinct charge configurations of an occupation map.

    Parameters
    ----------
    occupations : ndarray of float, shape (ny, nx, n_dots)
        Occupation of every dot at every pixel (electrons), as
        ``ChargeDiagram.occupations`` holds it.

    Returns
    -------
    labels : ndarray of int, shape (ny, nx)
        ``labels[iy, ix]`` is the row of `configurations` that pixel
        (iy, ix) holds.
    configurations : ndarray of float, shape (n_configurations, n_dots)
        The distinct configurations (electrons per dot), rows in ascending
        order.

    Examples
    --------
    >>> import numpy as np
    >>> from velmora_sim.plotting import label_configurations
    >>> occupations = np.array([[[0.0, 1.0], [1.0, 1.0]]])
    >>> labels, configurations = label_configurations(occupations)
    >>> labels
    array([[0, 1]])
    >>> configurations
    array([[0., 1.],
           [1., 1.]])
    """
    ny, nx, n_dots = occupations.shape
    configurations, labels = np.unique(
        occupations.reshape(-1, n_dots), axis=0, return_inverse=True)
    return labels.reshape(ny, nx), configurations


def label_edges(labels: NDArray[Any]) -> NDArray[np.bool_]:
    """Mark the edges between the regions of a labelled map, one pixel wide:
    the charge-transition lines as the picture draws them.

    Parameters
    ----------
    labels : ndarray, shape (ny, nx)
        A configuration label per pixel (any type comparable with ``!=``),
        as :func:`label_configurations` gives them.

    Returns
    -------
    ndarray of bool, shape (ny, nx)
        True on every pixel whose label differs from that of its right
        (ix + 1) or its upper (iy + 1) neighbour.
    """
    mask = np.zeros(labels.shape, dtype=bool)
    mask[:, :-1] |= labels[:, 1:] != labels[:, :-1]
    mask[:-1, :] |= labels[1:, :] != labels[:-1, :]
    return mask


def label_junctions(labels: NDArray[Any], *, merge_radius: float = 3.0
                  ) -> list[tuple[float, float]]:
    """Find the pixels of a labelled map where three or more regions meet: the
    triple points as the picture circles them.

    Every 2 x 2 block of pixels that holds three or more distinct labels
    marks one at its centre; blocks within `merge_radius` of a point found
    before are merged into it (its position the mean of its blocks').

    Parameters
    ----------
    labels : ndarray, shape (ny, nx)
        A configuration label per pixel, as :func:`label_configurations`
        gives them.
    merge_radius : float, optional
        Largest distance (pixels, along each axis) between a block and a
        point that it is merged into. Default 3.

    Returns
    -------
    list of (float, float)
        Pixel coordinates (iy, ix) of each junction, in the order the first
        block of each is met (rows from the bottom).

    See Also
    --------
    velmora_sim.training.triple_points : The triple points of two dots in mV,
        solved from the model's energies rather than read off the pixels.
    """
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
    """Make n light, well separated colours.

    The hues step around the circle by the golden ratio, so that
    neighbouring labels differ strongly; the colours are light enough for
    black lines and text on top.

    Parameters
    ----------
    n : int
        Number of colours.

    Returns
    -------
    ndarray of float, shape (n, 3)
        RGB colours, each channel in [0, 1].
    """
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


def draw_occupations(ax: Axes, diagram: ChargeDiagram, *, title: str | None = None,
                     dots: tuple[str, ...] | None = None) -> None:
    """Draw the occupation map of a 2-D charge diagram.

    Each charge configuration gets a colour of its own and is named (its
    electrons per dot, comma-separated) where its region has room; the
    transition lines are drawn in black and the triple points circled. The
    axes carry the scan's axis titles (mV); axes in the same unit keep
    their true proportions, since the angles of the lines are physics.

    Parameters
    ----------
    ax : matplotlib.axes.Axes
        Axes to draw on.
    diagram : ChargeDiagram
        Result of a scan with two axes.
    title : str, optional
        Title of the axes; none by default.
    dots : tuple of str, optional
        Names of the dots (or sensors) whose occupations tell the
        configurations apart and name them; by default every dot of the
        diagram.

    Raises
    ------
    ValueError
        If the diagram's scan does not have two axes, or a name in `dots`
        is not one of the device's dots or sensors.
    """
    scan = diagram.scan
    extent = _extent(scan)
    occupations = diagram.occupations
    if dots is not None:
        occupations = occupations[..., [scan.device.dot_index(d) for d in dots]]
    labels, configurations = label_configurations(occupations)
    image = palette(len(configurations))[labels]
    image[label_edges(labels)] = 0.0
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

    for py, px in label_junctions(labels):
        ax.plot(*to_axes(py, px), "o", ms=4.5, mfc="white", mec="black", mew=1.0)
    _label_axes(ax, scan, title)


def draw_signal(ax: Axes, signal: SensorSignal, *, title: str | None = None,
                cmap: str = "viridis", colorbar: bool = True) -> None:
    """Draw a sensor's signal as measured, over the scan's axes.

    Over a 2-D scan the conductance is a map (with a colour bar in the
    signal's unit); over a 1-D scan it is a curve against the axis (mV).

    Parameters
    ----------
    ax : matplotlib.axes.Axes
        Axes to draw on.
    signal : SensorSignal
        Result of ``sensor_signal`` over a scan with one or two axes.
    title : str, optional
        Title of the axes; none by default.
    cmap : str, optional
        Name of the matplotlib colour map of a 2-D map. Default
        ``"viridis"``.
    colorbar : bool, optional
        Whether a 2-D map gets a colour bar. Default True.

    Raises
    ------
    ValueError
        If the signal's scan has more than two axes.
    """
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


def draw_expectation(ax: Axes, diagram: ChargeDiagram, dot: str, *, title: str | None = None,
                     cmap: str = "magma", colorbar: bool = True) -> None:
    """Draw the thermal expectation of one dot's occupation over a 2-D diagram.

    The expectation ⟨n⟩ (electrons) is a map with a colour bar; over it, in
    white, the lines where the ground state's whole-number configuration
    changes. Where the lines part from the colour steps, tunnelling or
    temperature moved the charge.

    Parameters
    ----------
    ax : matplotlib.axes.Axes
        Axes to draw on.
    diagram : ChargeDiagram
        Result of a scan with two axes.
    dot : str
        Name of the dot (or sensor) whose occupation is drawn.
    title : str, optional
        Title of the axes; none by default.
    cmap : str, optional
        Name of the matplotlib colour map. Default ``"magma"``.
    colorbar : bool, optional
        Whether the map gets a colour bar. Default True.

    Raises
    ------
    ValueError
        If the diagram's scan does not have two axes, or `dot` is not one
        of the device's dots or sensors.
    """
    scan = diagram.scan
    extent = _extent(scan)
    image = ax.imshow(diagram.mean_occupation(dot), origin="lower", extent=extent, cmap=cmap,
                      interpolation="nearest", aspect=_aspect(scan))
    labels, _ = label_configurations(diagram.occupations)
    # NaN off the lines: a colour map draws NaN transparent, as it would a mask.
    lines = np.where(label_edges(labels), 1.0, np.nan)
    ax.imshow(lines, origin="lower", extent=extent, cmap="binary_r", vmin=0.0, vmax=1.0,
              interpolation="nearest", aspect=_aspect(scan), alpha=0.5)
    if colorbar:
        ax.figure.colorbar(image, ax=ax, label=f"⟨n⟩ of {dot} (electrons)", shrink=0.85)
    _label_axes(ax, scan, title)

