"""A measured double-dot honeycomb: the charge sensor's signal with noise
======================================================================

The double dot of device_models.py, with a sensing dot S beside D2, is
swept along its two real plungers P1 and P2, as on the bench before any
virtual gates are set up. The sensor is tuned to the steep flank of a
Coulomb peak at the centre of the (2, 2) cell. Every electron that enters
the double dot lifts the sensor's potential (more for D2, which is closer),
so the signal steps at every charge transition; the plungers also reach the
sensor directly, so across the sweep it slides along its peak and into
the next one. The measurement has white, 1/f and telegraph noise and a slow
drift (2 ms per point, P1 fastest). Left: the signal as measured, right:
its derivative along P1, which shows the lines as an experimentalist would,
and the charge configurations velmora found outlined on top.

Run it from the repository's root::

    python examples/double_dot_sensor.py [--output double_dot_sensor.png]
                                         [--resolution 300] [--seed 7]
"""

from __future__ import annotations

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import velmora_sim as vs  # noqa: E402
from device_models import double_dot_with_sensor  # noqa: E402
from velmora_sim.plotting import draw_signal, label_configurations, label_edges  # noqa: E402

SENSOR = vs.Sensor("S", peak_conductance_e2h=0.3, temperature_k=0.06, tunnel_rate_hz=4e11)
NOISE = vs.Noise(
    dwell_s=2e-3,
    white=vs.WhiteNoise(sigma_e2h=0.004),
    pink=vs.PinkNoise(amplitude_mev=0.002),
    telegraph=(vs.TelegraphNoise(coupling_mev=0.02, mean_time_low_s=2.0,
                                 mean_time_high_s=0.7),),
    drift=vs.Drift(rate_mev_per_s=0.0005),
)


def measure(resolution: int, seed: int) -> tuple[vs.ChargeDiagram, vs.SensorSignal]:
    device = double_dot_with_sensor()
    centre = vs.operating_point(device, [2, 2], around={"SG": 50.0})
    tuned = vs.tune_sensor(device, centre, SENSOR)
    # Sweep the plungers from 0 mV, the sensor gate where tuning put it.
    scan = vs.Scan(device, vs.gate_axis(device, "P1", 0.0, 80.0, resolution),
                   vs.gate_axis(device, "P2", 0.0, 80.0, resolution),
                   around={"SG": tuned["SG"]})
    # Along real plungers the sensor slides over its peak, as it does on the
    # bench before it is compensated: the raw signal repeats, which is what
    # this picture shows, and the derivative still finds every line.
    measured = vs.measure(scan, SENSOR, noise=NOISE, seed=seed, warn=False)
    return measured.diagram, measured.signal


def render(diagram: vs.ChargeDiagram, signal: vs.SensorSignal, output: Path) -> None:
    fig, (left, right) = plt.subplots(1, 2, figsize=(12.5, 5.6), layout="constrained")
    draw_signal(left, signal, title="double dot: sensor S, with noise", cmap="cividis")
    x = signal.scan.axes[0].values
    derivative = np.gradient(signal.values, x, axis=1)
    extent = (x[0], x[-1], signal.scan.axes[1].values[0], signal.scan.axes[1].values[-1])
    limit = np.percentile(np.abs(derivative), 99.5)
    image = right.imshow(derivative, origin="lower", extent=extent, cmap="RdBu_r",
                         vmin=-limit, vmax=limit, interpolation="nearest", aspect="equal")
    fig.colorbar(image, ax=right, label="dG/dV(P1) (e²/h per mV)", shrink=0.85)
    lines = np.ma.masked_where(~label_edges(label_configurations(diagram.occupations)[0]),
                               np.ones(diagram.scan.shape))
    right.imshow(lines, origin="lower", extent=extent, cmap="Greys", vmin=0, vmax=1.6,
                 alpha=0.35, interpolation="nearest", aspect="equal")
    right.set_title("dG/dV(P1), with velmora's transition lines", fontsize=10)
    right.set_xlabel(signal.scan.axes[0].title)
    right.set_ylabel(signal.scan.axes[1].title)
    fig.savefig(output, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> tuple[vs.ChargeDiagram, vs.SensorSignal]:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--output", type=Path, default=Path("double_dot_sensor.png"),
                        help="PNG file to write (default: %(default)s)")
    parser.add_argument("--resolution", type=int, default=300,
                        help="points along each plunger (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the noise")
    args = parser.parse_args(argv)
    if args.resolution < 3:
        parser.error("--resolution must be at least 3")
    diagram, signal = measure(args.resolution, args.seed)
    render(diagram, signal, args.output)
    print(f"wrote {args.output}")
    return diagram, signal


if __name__ == "__main__":
    main()
