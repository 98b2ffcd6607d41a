"""A charge-sensed double dot with and without the artefacts of a real measurement
===============================================================================

A double dot with its own sensing dot, swept along its virtual
plungers (vP1 fast, 1 ms a point, 2 x resolution + 1 points a row) over a
pair of triple points, read by its sensor. Both measurements have white
amplifier noise, 1/f noise and a two-level fluctuator on the sensor. The
second adds charge noise on the dots, row-start settling and pickup:

- 1/f charge noise of 0.004 meV/√Hz (4 µeV/√Hz) at 1 Hz on each dot,
  correlated 0.3 between the two: the transition lines wiggle from row to
  row (the ground state is solved with the shifted potentials);
- the readout settling at every row start (6 % of the signal's range,
  decaying over 5 points) and over the first rows of the scan;
- 50 Hz pickup of a third of the white noise's sigma, in sweep time,
  random phase: a line 7 times above the noise floor of the spectrum.

Right: the spectrum along the sweep (rows averaged) of what each
measurement adds to the noiseless diagram: the pickup stands out as a line
at 50 Hz, the row settling lifts the harmonics of the row rate (2.5 Hz)
and the moving lines lift the whole spectrum.

Run it from the repository's root::

    python examples/measured_artefacts.py [--output measured_artefacts.png]
                                          [--resolution 200] [--seed 4]
"""

from __future__ import annotations

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import velmora_sim as vs  # noqa: E402
from velmora_sim.plotting import draw_signal  # noqa: E402

DWELL_S = 1e-3
# A broad peak, tuned well below its top: the two electrons of the array lift
# the sensor's potential by 0.3 meV, which keeps it on the rising flank.
SENSOR = vs.Sensor("S", temperature_k=0.1, tunnel_rate_hz=6e11)
DETUNING_MEV = -0.45
WHITE = vs.WhiteNoise(sigma_e2h=0.004)  # e²/h
SENSOR_NOISE = dict(white=WHITE, pink=vs.PinkNoise(amplitude_mev=0.001),
                    telegraph=vs.TelegraphNoise(coupling_mev=0.01, mean_time_low_s=2.0,
                                                mean_time_high_s=0.5))


def device() -> vs.Device:
    return vs.Device.from_energies(
        ["D1", "D2"], ["P1", "P2", "SG"], sensors=["S"],
        charging_energies_mev=[[3.0, 0.6, 0.1], [0.6, 3.2, 0.2], [0.1, 0.2, 2.0]],
        lever_arms=[[0.10, 0.03, 0.005], [0.03, 0.09, 0.01], [0.004, 0.01, 0.09]])


# 1/f charge noise on each dot's potential, correlated between the two.
DOTS = vs.DotChargeNoise(amplitude_mev=0.004, correlation=0.3)


def readout(signal_range: float) -> dict[str, object]:
    """Settling and pickup, scaled to the signal."""
    return dict(
        row_settling=vs.Settling(amplitude_e2h=0.06 * signal_range, time_constant_s=5 * DWELL_S),
        scan_settling=vs.Settling(amplitude_e2h=0.04 * signal_range, time_constant_s=2.0),
        pickup=vs.Pickup(frequency_hz=50.0, amplitude_e2h=0.35 * WHITE.sigma_e2h))


def measure(resolution: int, seed: int
            ) -> tuple[vs.SensorSignal, vs.SensorSignal, np.ndarray]:
    """(without, with) the artefacts, on the same scan and seed, and the
    noiseless signal."""
    dev = device()
    # Half an electron induced on each dot: between the two triple points.
    centre = vs.operating_point(dev, {"D1": 0.5, "D2": 0.5}, around={"SG": 40.0})
    scan = vs.sensor_scan(dev, vs.virtual_axis(dev, "D1", -12.0, 12.0, 2 * resolution + 1),
                          vs.virtual_axis(dev, "D2", -12.0, 12.0, resolution),
                          around=centre, sensor=SENSOR, detuning_mev=DETUNING_MEV)
    plain = vs.Noise(dwell_s=DWELL_S, **SENSOR_NOISE)  # type: ignore[arg-type]
    without = vs.measure(scan, SENSOR, noise=plain, seed=seed).signal
    clean = vs.measure(scan, SENSOR).signal.values
    full = vs.Noise(dwell_s=DWELL_S, **SENSOR_NOISE,  # type: ignore[arg-type]
                    **readout(float(np.ptp(clean))))
    return without, vs.measure(scan, SENSOR, noise=full, charge_noise=DOTS, seed=seed).signal, clean


def sweep_spectrum(added: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(Hz, one-sided density) of what a measurement adds to the noiseless
    signal, along each row in sweep time, averaged over the rows."""
    rows = added - added.mean(axis=1, keepdims=True)
    n = rows.shape[1]
    power = 2 * DWELL_S / n * np.abs(np.fft.rfft(rows, axis=1)) ** 2
    return np.fft.rfftfreq(n, DWELL_S)[1:], power.mean(axis=0)[1:]


def render(without: vs.SensorSignal, with_: vs.SensorSignal, clean: np.ndarray,
           output: Path) -> None:
    fig, axes = plt.subplots(1, 3, figsize=(17, 5.2), layout="constrained",
                             gridspec_kw={"width_ratios": [1, 1, 0.8]})
    low, high = np.percentile(without.values, [0.5, 99.5])
    for ax, signal, title in ((axes[0], without, "white + 1/f + telegraph on the sensor"),
                              (axes[1], with_, "same + charge noise on the dots, "
                                               "row settling, 50 Hz pickup")):
        draw_signal(ax, signal, title=title, cmap="cividis")
        ax.images[0].set_clim(low, high)
    for signal, label in ((without, "without"), (with_, "with the three")):
        frequencies, power = sweep_spectrum(signal.values - clean)
        axes[2].loglog(frequencies, power, lw=0.9, label=label)
    axes[2].axhline(2 * DWELL_S * WHITE.sigma_e2h**2, color="grey", ls=":", lw=0.8,
                    label="white-noise floor")
    axes[2].set_xlabel("frequency along the sweep (Hz)")
    axes[2].set_ylabel(f"({with_.unit})²/Hz, rows averaged")
    axes[2].set_title("fast-axis spectrum of signal − noiseless signal", fontsize=10)
    axes[2].legend(fontsize=8)
    fig.savefig(output, dpi=100)
    plt.close(fig)


def main(argv: list[str] | None = None) -> tuple[vs.SensorSignal, vs.SensorSignal]:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--output", type=Path, default=Path("measured_artefacts.png"),
                        help="PNG file to write (default: %(default)s)")
    parser.add_argument("--resolution", type=int, default=200,
                        help="rows; each row has twice as many points (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=4,
                        help="seed of the noise (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.resolution < 8:
        parser.error("--resolution must be at least 8")
    without, with_, clean = measure(args.resolution, args.seed)
    render(without, with_, clean, args.output)
    print(f"wrote {args.output}")
    return without, with_


if __name__ == "__main__":
    main()
