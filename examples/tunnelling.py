"""Tunnel coupling and temperature: polarisation lines, warm honeycombs and a quadruple dot with everything on
===========================================================================================================

Top left: the double dot with its sensor (device_models.py) across the
middle of its (1,0)-(0,1) interdot line, with one electron held in the
pair: the thermal expectation of D2's occupation against the detuning, at
two tunnel couplings (10 and 40 ueV, 50 mK), beside the two-level closed
form; the sensor sees the same smooth step. Top middle and right: the
sensor's signal over the double dot's honeycomb along its virtual
plungers at 100 mK and at 1 K (t = 20 ueV): at 1 K every line is a few
k_B T wide. Bottom: the quadruple dot with its sensor along vP2, vP3 with
20 ueV between neighbours, 100 mK and every noise source, and its
ground-state configurations beside the expectation of D2.

Run it from the repository's root::

    python examples/tunnelling.py [--output tunnelling.png] [--resolution 200]
"""

from __future__ import annotations

import argparse
import dataclasses
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import velmora_sim as vs  # noqa: E402
from device_models import double_dot_with_sensor, quadruple_dot_with_sensor  # noqa: E402
from velmora_sim.plotting import draw_expectation, draw_occupations, draw_signal  # noqa: E402

K_B = 8.617333262e-2  # meV/K
SENSOR = vs.Sensor("S", peak_conductance_e2h=1.0, temperature_k=0.1, tunnel_rate_hz=1.3e12)
NOISE = vs.Noise(dwell_s=1e-3, white=vs.WhiteNoise(sigma_e2h=0.006),
                 pink=vs.PinkNoise(amplitude_mev=0.0015),
                 telegraph=(vs.TelegraphNoise(coupling_mev=0.02, mean_time_low_s=0.6,
                                              mean_time_high_s=0.25),),
                 drift=vs.Drift(rate_mev_per_s=0.001),
                 pickup=vs.Pickup(frequency_hz=50.0, amplitude_e2h=0.002))
DOTS = vs.DotChargeNoise(amplitude_mev=0.002, correlation=0.3)


def with_tunnelling(device: vs.Device, tunnel_mev: float, kelvin: float) -> vs.Device:
    """The device with tunnel_mev between neighbouring dots, at kelvin."""
    n = device.n_dots
    tunnel = np.zeros((n, n))
    tunnel[np.arange(n - 1), np.arange(1, n)] = tunnel[np.arange(1, n), np.arange(n - 1)] = \
        tunnel_mev
    return dataclasses.replace(device, tunnel_couplings_mev=tunnel, temperature_k=kelvin)


def polarisation(tunnel_mev: float, resolution: int
                 ) -> tuple[np.ndarray, vs.ChargeDiagram, vs.SensorSignal]:
    """(detuning in meV, diagram, signal) across the interdot line with one
    electron in the pair."""
    device = with_tunnelling(double_dot_with_sensor(), tunnel_mev, 0.05)
    around = vs.operating_point(device, [0.5, 0.5], around={"SG": 50.0})
    virtual = device.virtual_gate_matrix
    arms = np.diag(device.lever_arms[:2, :2])
    span = 0.25 / arms.sum()  # about +-0.25 meV of detuning
    axis = vs.Axis(label="detuning", unit="mV", values=np.linspace(-span, span, 4 * resolution),
                   direction=virtual[:, 0] - virtual[:, 1])
    scan = vs.sensor_scan(device, axis, around=around, sensor=SENSOR, n_charge=1)
    diagram = vs.solve(scan, n_charge=1)
    # eps = E(1,0) - E(0,1), from 1/2 d^T e^2 C^-1 d with the sensor's count.
    induced = scan.project(device.gate_caps_af / vs.E_AF_MV)
    sensor = diagram.sensor_occupations.reshape(-1)

    def energy(d1: float, d2: float) -> np.ndarray:
        delta = np.column_stack([np.full_like(sensor, d1), np.full_like(sensor, d2), sensor])
        delta -= induced
        return 0.5 * np.einsum("pi,ij,pj->p", delta, device.charging_energies_mev, delta)

    eps = energy(1.0, 0.0) - energy(0.0, 1.0)
    return eps, diagram, vs.sensor_signal(diagram, SENSOR, warn=False)


def honeycomb(kelvin: float, resolution: int) -> vs.SensorSignal:
    device = with_tunnelling(double_dot_with_sensor(), 0.02, kelvin)
    sensor = dataclasses.replace(SENSOR, temperature_k=kelvin)
    centre = vs.operating_point(device, [2, 2], around={"SG": 50.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D1", -25.0, 25.0, resolution),
                          vs.virtual_axis(device, "D2", -25.0, 25.0, resolution),
                          around=centre, sensor=sensor)
    return vs.sensor_signal(vs.solve(scan), sensor, warn=False)


def quadruple(resolution: int, seed: int = 3) -> tuple[vs.ChargeDiagram, vs.SensorSignal]:
    device = with_tunnelling(quadruple_dot_with_sensor(), 0.02, 0.1)
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 40.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D2", -30.0, 30.0, resolution),
                          vs.virtual_axis(device, "D3", -30.0, 30.0, resolution),
                          around=centre, sensor=SENSOR)
    measured = vs.measure(scan, SENSOR, noise=NOISE, charge_noise=DOTS, seed=seed, warn=False)
    return measured.diagram, measured.signal


def render(resolution: int, output: Path) -> None:
    fig = plt.figure(figsize=(17, 10.5), layout="constrained")
    grid = fig.add_gridspec(2, 3)
    ax = fig.add_subplot(grid[0, 0])
    for tunnel_mev, colour in ((0.01, "tab:blue"), (0.04, "tab:red")):
        eps, diagram, _ = polarisation(tunnel_mev, resolution)
        omega = np.hypot(eps, 2 * tunnel_mev)
        closed = 0.5 * (1 + eps / omega * np.tanh(omega / (2 * K_B * 0.05)))
        ax.plot(eps * 1e3, diagram.mean_occupation("D2"), color=colour, lw=2.0,
                label=f"⟨n_D2⟩, t = {tunnel_mev * 1e3:g} µeV")
        ax.plot(eps * 1e3, closed, "k:", lw=1.0)
        ax.plot(eps * 1e3, diagram.occupation("D2"), color=colour, lw=0.8, alpha=0.5)
    ax.plot([], [], "k:", lw=1.0, label="½(1 + ε/Ω tanh(Ω/2k_BT))")
    ax.set_xlabel("detuning ε = E(1,0) − E(0,1) (µeV)")
    ax.set_ylabel("electrons on D2 (one in the pair)")
    ax.set_title("interdot line at 50 mK: ⟨n⟩ and the ground state", fontsize=10)
    ax.legend(fontsize=8)
    for column, kelvin in ((1, 0.1), (2, 1.0)):
        draw_signal(fig.add_subplot(grid[0, column]), honeycomb(kelvin, resolution),
                    title=f"double dot, t = 20 µeV, {kelvin * 1e3:g} mK", cmap="cividis")
    diagram, signal = quadruple(resolution)
    draw_signal(fig.add_subplot(grid[1, 0]), signal,
                title="quadruple dot: t = 20 µeV, 100 mK, every noise source", cmap="cividis")
    draw_occupations(fig.add_subplot(grid[1, 1]), diagram, title="ground states (D1..D4)")
    draw_expectation(fig.add_subplot(grid[1, 2]), diagram, "D2",
                     title="⟨n_D2⟩, ground-state lines in white")
    fig.savefig(output, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--output", type=Path, default=Path("tunnelling.png"))
    parser.add_argument("--resolution", type=int, default=200)
    args = parser.parse_args(argv)
    render(args.resolution, args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
