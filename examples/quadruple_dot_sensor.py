"""A noisy charge-sensor diagram of a quadruple dot along virtual plungers
=======================================================================

The quadruple dot of device_models.py, with a sensing dot S beside D4, is
swept along the virtual plungers of its inner dots (vP2, vP3) around the
centre of the configuration with three electrons on every dot; the other
dots and the sensor keep their electrochemical potentials, so the lines of
D2 and D3 run straight across the picture. The sensor sits on the steep
flank of a wide Coulomb peak, on which every configuration reads its own
conductance. The measurement has every noise source: white amplifier
noise, 1/f charge noise, a two-level fluctuator switching next to the
sensor, and a slow drift, in the order the points are swept (vP2 fastest,
1 ms per point). Left: the signal as measured; right: the charge
configurations (N1, N2, N3, N4) velmora found.

Run it from the repository's root::

    python examples/quadruple_dot_sensor.py [--output quadruple_dot_sensor.png]
                                            [--resolution 200] [--seed 1]
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402

import velmora_sim as vs  # noqa: E402
from device_models import quadruple_dot_with_sensor  # noqa: E402
from velmora_sim.plotting import draw_occupations, draw_signal  # noqa: E402

# A sensor strongly coupled to its leads: hbar Gamma = 0.86 meV widens its
# Coulomb peak to 0.89 meV, so that the whole sweep (the electrons of D2 and
# D3 move its potential by 0.26 meV in all) stays on the rising flank, and
# every configuration of the scan reads its own conductance, at least 3.5
# times the white noise from its neighbours (D3 lifts it by 0.143 meV, D2
# by 0.085 meV: no small number of electrons on one makes up for the other).
SENSOR = vs.Sensor("S", peak_conductance_e2h=1.0, temperature_k=0.1, tunnel_rate_hz=1.3e12)
NOISE = vs.Noise(
    dwell_s=1e-3,
    white=vs.WhiteNoise(sigma_e2h=0.008),  # e²/h
    pink=vs.PinkNoise(amplitude_mev=0.0015),  # meV/√Hz at 1 Hz
    telegraph=(vs.TelegraphNoise(coupling_mev=0.025, mean_time_low_s=0.6,
                                 mean_time_high_s=0.25),),
    drift=vs.Drift(rate_mev_per_s=0.001),
)


def measure(resolution: int, seed: int) -> tuple[vs.ChargeDiagram, vs.SensorSignal, float]:
    """(diagram, noisy signal, seconds spent in the whole measurement)."""
    device = quadruple_dot_with_sensor()
    start = time.perf_counter()
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 40.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D2", -30.0, 30.0, resolution),
                          vs.virtual_axis(device, "D3", -30.0, 30.0, resolution),
                          around=centre, sensor=SENSOR)
    measured = vs.measure(scan, SENSOR, noise=NOISE, seed=seed)
    return measured.diagram, measured.signal, time.perf_counter() - start


def render(diagram: vs.ChargeDiagram, signal: vs.SensorSignal, output: Path) -> None:
    fig, (left, right) = plt.subplots(1, 2, figsize=(12.5, 5.6), layout="constrained")
    draw_signal(left, signal, title="quadruple dot: sensor S, white + 1/f + telegraph + drift",
                cmap="cividis")
    draw_occupations(right, diagram, title="charge configurations (N1, N2, N3, N4)")
    fig.savefig(output, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> tuple[vs.ChargeDiagram, vs.SensorSignal]:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--output", type=Path, default=Path("quadruple_dot_sensor.png"),
                        help="PNG file to write (default: %(default)s)")
    parser.add_argument("--resolution", type=int, default=200,
                        help="points along each virtual plunger (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=1,
                        help="seed of the noise (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.resolution < 2:
        parser.error("--resolution must be at least 2")
    diagram, signal, seconds = measure(args.resolution, args.seed)
    print(f"{diagram.scan.n_points} points solved in {seconds * 1e3:.1f} ms "
          f"(device, scan, ground states, sensor and noise)")
    render(diagram, signal, args.output)
    print(f"wrote {args.output}")
    return diagram, signal


if __name__ == "__main__":
    main()
