"""The cost of the sensor's physical peak, the fluctuators beside the dots
and the rest of the readout chain in a whole measurement.

    python3 benchmarks/measurement_physics.py [--resolution 100] [--repeats 11]

A resolution x resolution scan of examples/readout_chain.py's double dot
(1 ms points), measured from the ground state to the signal (`measure`)
with white, 1/f and telegraph noise, once as the layer's defaults read it
(Lorentzian peak, no further parts) and once with each new part switched
on: the physical asymmetric peak, two fluctuators beside the dots, an
order-3 amplifier, AC coupling, row ramps, resets, a first-row spike and
20 ms of dead time between rows. The runs alternate in one process; the
times are medians, and the ratio is what to read (the machine is shared).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import velmora_sim as vs

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from alternating import medians  # noqa: E402
from readout_chain import SENSOR, device  # noqa: E402

from velmora_sim.measurement.fluctuators import DotFluctuator, DotFluctuators  # noqa: E402
from velmora_sim.measurement.readout_artefacts import (  # noqa: E402
    CascadeFilter, FirstRowSpike, HighPass, LinearSettling, RowResets)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resolution", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=11)
    args = parser.parse_args(argv)
    dev = device()
    plain_sensor = vs.Sensor("S", temperature_k=SENSOR.temperature_k,
                             tunnel_rate_hz=SENSOR.tunnel_rate_hz)
    centre = vs.operating_point(dev, {"D1": 0.5, "D2": 0.5}, around={"SG": 40.0})
    scan = vs.sensor_scan(dev, vs.virtual_axis(dev, "D1", -12.0, 12.0, args.resolution),
                          vs.virtual_axis(dev, "D2", -12.0, 12.0, args.resolution),
                          around=centre, sensor=plain_sensor, detuning_mev=-0.35)
    sensor_noise = dict(white=vs.WhiteNoise(sigma_e2h=0.001),
                        pink=vs.PinkNoise(amplitude_mev=0.001),
                        telegraph=vs.TelegraphNoise(coupling_mev=0.01, mean_time_low_s=2.0,
                                                    mean_time_high_s=0.5))
    plain = vs.Noise(dwell_s=1e-3, **sensor_noise)  # type: ignore[arg-type]
    chain = vs.Noise(dwell_s=1e-3, dead_time_s=0.02, **sensor_noise,  # type: ignore[arg-type]
                     amplifier=CascadeFilter(bandwidth_hz=200.0, order=3),
                     ac_coupling=HighPass(time_constant_s=20.0),
                     row_ramp=LinearSettling(amplitude_e2h=0.005, duration_s=17e-3),
                     first_rows=FirstRowSpike(amplitude_e2h=0.02),
                     row_resets=RowResets(sigma_e2h=0.003, correlation=0.3))
    row_time = args.resolution * 1e-3 + 0.02
    traps = DotFluctuators(fluctuators=[
        DotFluctuator(couplings_mev={"D1": 0.06, "D2": 0.01}, low=8 * row_time,
                      high=1.5 * row_time),
        DotFluctuator(couplings_mev={"D2": -0.05}, low=20 * row_time, high=3 * row_time)],
        dwell_s=1e-3, dead_time_s=0.02)
    runs = {
        "defaults: Lorentzian peak, white + 1/f + telegraph":
            lambda: vs.measure(scan, plain_sensor, noise=plain, seed=1, warn=False),
        "+ physical peak, dot fluctuators, amplifier, AC coupling, ramps, resets, dead time":
            lambda: vs.measure(scan, SENSOR, noise=chain, charge_noise=traps, seed=1,
                               warn=False),
    }
    times = medians(runs, args.repeats)
    base = times[next(iter(runs))]
    print(f"{args.resolution} x {args.resolution} scan, medians of {args.repeats} alternating "
          f"rounds")
    print("| measurement | ms | ratio |")
    print("|---|---|---|")
    for name, median in times.items():
        print(f"| {name} | {1e3 * median:.1f} | {median / base:.2f} |")


if __name__ == "__main__":
    main()
