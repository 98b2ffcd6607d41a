"""The peers' double-dot diagrams, run inside the benchmark's own venv of
peers (never the test environment):

    python -m venv build/peers-venv && build/peers-venv/bin/pip install simcats qdflow

As a worker of benchmarks/training_diagrams.py it reads commands on stdin:
"simcats N [R]" makes N R x R SimCATS diagrams (100 x 100 without R) of its
default GaAs_v1 configuration (sensor and every distortion of that
configuration) and prints the seconds they took; "quit" ends. With --pictures PATH it writes
the peers' default diagrams (SimCATS GaAs_v1, QDFlow's default randomised
double dot over its example's range) into an .npz file for the picture.
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np


def simcats_default(resolution: int = 100) -> np.ndarray:
    from simcats import Simulation, default_configs
    config = default_configs["GaAs_v1"]
    sim = Simulation(**config)
    csd, _, _, _ = sim.measure(sweep_range_g1=config["volt_limits_g1"],
                               sweep_range_g2=config["volt_limits_g2"],
                               resolution=np.array([resolution, resolution]))
    return np.asarray(csd)


def qdflow_default(resolution: int = 100) -> np.ndarray:
    # As QDFlow's own module example makes one: a device from its default
    # randomisation, both plungers over 2 ... 16.
    from qdflow import generate
    generate.set_rng_seed(0)
    physics = generate.random_physics(generate.PhysicsRandomization.default())
    values = np.linspace(2.0, 16.0, resolution)
    return np.asarray(generate.calc_2d_csd(physics, values, values).sensor[:, :, 0]).T


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pictures")
    args = parser.parse_args()
    if args.pictures:
        np.savez(args.pictures, simcats_default=simcats_default(),
                 qdflow_default=qdflow_default())
        return
    simcats_default()  # imports and first-call costs outside the timing
    for line in sys.stdin:
        words = line.split()
        if not words or words[0] == "quit":
            break
        count = int(words[1])
        resolution = int(words[2]) if len(words) > 2 else 100
        start = time.perf_counter()
        for _ in range(count):
            simcats_default(resolution)
        print(time.perf_counter() - start, flush=True)


if __name__ == "__main__":
    main()
