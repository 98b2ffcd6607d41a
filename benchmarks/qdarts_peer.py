"""QDarts's tunnelling simulation of a device described by
benchmarks/tunnelling_diagram.py, run inside the benchmark's own venv
(never the test environment):

    python3 -m venv build/qdarts-venv && build/qdarts-venv/bin/pip install qdarts matplotlib

As a worker (--worker) it reads one JSON description a line on stdin (the
capacitances in aF, the scan's corner and axes in mV, the tunnel coupling
in meV and the temperature in K), makes the sensor diagram with QDarts's
Experiment (its ApproximateTunnelingSimulator, the last dot as its sensor)
and prints the seconds it took; "quit" ends. With --picture PATH
DESCRIPTION.json it writes the sensor values into an .npz file instead.
"""

from __future__ import annotations

import argparse
import json
import sys
import time

import numpy as np


def diagram(description: dict) -> np.ndarray:
    from qdarts.experiment import Experiment
    gate_caps = np.array(description["gate_caps_af"])
    mutual = np.array(description["mutual_caps_af"])
    n_all = len(mutual)
    # QDarts takes plain capacitances: mutual ones off the diagonal, each
    # dot's own to leads and ground on it; volts and eV.
    own = mutual + np.diag(description["other_caps_af"])
    tunnel = np.zeros((n_all, n_all))
    tunnel[0, 1] = tunnel[1, 0] = description["tunnel_mev"] * 1e-3
    experiment = Experiment(
        {"C_Dg": gate_caps, "C_DD": own, "ks": None},
        tunneling_config={"tunnel_couplings": tunnel, "temperature": description["kelvin"],
                          "energy_range_factor": 5},
        sensor_config={"sensor_dot_indices": [n_all - 1], "sensor_detunings": [-0.0005],
                       "peak_width_multiplier": 15,
                       "noise_amplitude": {"fast_noise": 0.0, "slow_noise": 0.0,
                                           "signal_noise": 0.0}},
        print_logs=False)
    first, second = np.array(description["first"]), np.array(description["second"])
    scale = [np.linalg.norm(first), np.linalg.norm(second)]
    axes = np.array([first / scale[0], second / scale[1]])
    values = [np.linspace(0.0, s * 1e-3, description["resolution"]) for s in scale]
    # The tunnelling simulator's own 2-D scan (Experiment.generate_CSD hands
    # it the axes in the other orientation).
    sensor = experiment.tunneling_sim.sensor_scan_2D(
        axes.T, np.array(description["origin"]) * 1e-3, np.array([0.0, 0.0]),
        np.array([values[0][-1], values[1][-1]]), [description["resolution"]] * 2,
        [1, 1, 2])
    return np.asarray(sensor)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", action="store_true")
    parser.add_argument("--picture", nargs=2, metavar=("NPZ", "DESCRIPTION"))
    args = parser.parse_args()
    if args.picture:
        with open(args.picture[1]) as file:
            np.savez(args.picture[0], sensor=diagram(json.load(file)))
        return
    for line in sys.stdin:
        if line.strip() == "quit":
            break
        description = json.loads(line)
        start = time.perf_counter()
        diagram(description)
        print(time.perf_counter() - start, flush=True)


if __name__ == "__main__":
    main()
