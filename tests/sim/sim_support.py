"""Reference physics for the tests of velmora_sim: the constant-interaction
model solved by trying every configuration, and the devices the tests use."""

from __future__ import annotations

import itertools

import numpy as np

import velmora_sim as vs


def brute_force_ground_state(induced: np.ndarray, energies: np.ndarray, max_electrons: int,
                             n_charge: int | None = None) -> np.ndarray:
    """(n_points, n_dots) lowest-energy occupations of the constant-interaction
    model, with no clamp: every configuration of 0..max_electrons electrons
    per dot (with n_charge electrons in total, if given) is scored with
    (n - q)^T K (n - q)."""
    n_dots = induced.shape[1]
    configurations = np.array([c for c in itertools.product(range(max_electrons + 1),
                                                            repeat=n_dots)
                               if n_charge is None or sum(c) == n_charge], float)
    best = np.empty_like(induced)
    for start in range(0, len(induced), 4096):
        q = induced[start:start + 4096]
        delta = configurations[None, :, :] - q[:, None, :]
        energy = np.einsum("pci,ij,pcj->pc", delta, energies, delta)
        best[start:start + 4096] = configurations[np.argmin(energy, axis=1)]
    return best


def double_dot(mutual_af: float = 11.0, cross_talk: bool = True) -> vs.Device:
    """Two dots under plungers P1, P2, each coupled to a reservoir."""
    gate_caps_af = [[8.0, 1.2 if cross_talk else 0.0], [1.1 if cross_talk else 0.0, 7.5]]
    return vs.Device.from_capacitances(["D1", "D2"], ["P1", "P2"], gate_caps_af,
                                       {("D1", "D2"): mutual_af}, [30.0, 32.0],
                                       name="double dot")


def quadruple_dot_with_sensor() -> vs.Device:
    """A chain of four dots with a sensing dot S beside the last one, from
    measured charging energies (meV) and lever arms (eV/V)."""
    names = ["D1", "D2", "D3", "D4", "S"]
    charging = np.array([
        [3.0, 0.60, 0.15, 0.04, 0.03],
        [0.60, 3.2, 0.62, 0.15, 0.06],
        [0.15, 0.62, 3.1, 0.58, 0.12],
        [0.04, 0.15, 0.58, 2.9, 0.30],
        [0.03, 0.06, 0.12, 0.30, 2.0],
    ])
    arms = np.array([
        # P1    P2     P3     P4     SG
        [0.100, 0.030, 0.010, 0.004, 0.002],
        [0.028, 0.095, 0.029, 0.010, 0.004],
        [0.010, 0.030, 0.098, 0.031, 0.008],
        [0.004, 0.011, 0.030, 0.102, 0.020],
        [0.003, 0.005, 0.010, 0.030, 0.090],
    ])
    return vs.Device.from_energies(names[:4], ["P1", "P2", "P3", "P4", "SG"], charging, arms,
                                   sensors=["S"], name="quadruple dot")


def quadruple_dot_measurement(noise: vs.Noise | None, seed: int | np.random.SeedSequence,
                              side: int) -> vs.SensorSignal:
    """The sensor signal of the quadruple dot over side x side points along
    vP3 (fast) and vP4, +-40 mV around three electrons a dot, with the
    noise drawn from seed: the scan the noise and readout tests measure."""
    device = quadruple_dot_with_sensor()
    sensor = vs.Sensor("S", temperature_k=0.1, tunnel_rate_hz=3e11)
    around = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 60.0})
    scan = vs.sensor_scan(device, vs.virtual_axis(device, "D3", -40.0, 40.0, side),
                          vs.virtual_axis(device, "D4", -40.0, 40.0, side),
                          around=around, sensor=sensor)
    return vs.sensor_signal(vs.solve(scan), sensor, noise=noise, seed=seed)


def double_dot_with_sensor(tunnel_mev: float = 0.0, temperature_k: float = 0.0) -> vs.Device:
    """The double dot with a sensing dot S close to D2 (5 aF), strongly
    enough coupled that one electron on S moves D2's lines by a tenth of a
    cell; t between D1 and D2."""
    return vs.Device.from_capacitances(
        ["D1", "D2"], ["P1", "P2", "SG"],
        [[8.0, 1.2, 0.3], [1.1, 7.5, 0.6], [0.4, 0.8, 9.0]],
        {("D1", "D2"): 11.0, ("D2", "S"): 5.0, ("D1", "S"): 1.5}, [30.0, 32.0, 60.0],
        sensors=["S"], tunnel_couplings_mev={("D1", "D2"): tunnel_mev},
        temperature_k=temperature_k, name="double dot with sensor")


def exact_thermal_occupations(induced: np.ndarray, energies: np.ndarray,
                              couplings: np.ndarray, kt_mev: float, ranges: list[np.ndarray],
                              n_charge: int | None = None, array: int | None = None
                              ) -> tuple[np.ndarray, np.ndarray]:
    """Gibbs expectations <n> at every point by exact diagonalisation over
    every configuration with dot d's occupation in ranges[d], energies
    1/2 (n - q)^T K (n - q) in meV on the
    diagonal and -t_ij between configurations one electron apart on the
    coupled pair i, j; with n_charge, only those with that many electrons
    on the first `array` dots. kt_mev = 0 gives the ground state of H.
    Also returns, per point, how far (meV) the lowest level of any other
    number of electrons lies above the ground state's."""
    configurations = np.array(list(itertools.product(*ranges)), float)
    if n_charge is not None:
        configurations = configurations[configurations[:, :array].sum(axis=1) == n_charge]
    delta = configurations[None, :, :] - induced[:, None, :]
    diagonal = 0.5 * np.einsum("pci,ij,pcj->pc", delta, energies, delta)
    diagonal -= diagonal.min(axis=1, keepdims=True)
    # Tunnelling keeps the number of electrons: H is diagonalised in each
    # sector of a given total on its own.
    totals = configurations.sum(axis=1)
    levels, weights, members = [], [], []
    for total in np.unique(totals):
        inside = np.flatnonzero(totals == total)
        block = configurations[inside]
        difference = block[None, :, :] - block[:, None, :]
        hopping = np.zeros((len(block), len(block)))
        one_move = (np.abs(difference).sum(axis=2) == 2) & (difference.sum(axis=2) == 0)
        for a, b in zip(*np.nonzero(one_move)):
            i = int(np.flatnonzero(difference[a, b] < 0)[0])
            j = int(np.flatnonzero(difference[a, b] > 0)[0])
            hopping[a, b] = -couplings[i, j]
        hamiltonian = np.repeat(hopping[None], len(induced), axis=0)
        hamiltonian[:, np.arange(len(block)), np.arange(len(block))] = diagonal[:, inside]
        value, vector = np.linalg.eigh(hamiltonian)
        levels.append(value)
        weights.append(vector ** 2)
        members.append(block)
    level = np.concatenate(levels, axis=1)
    lowest = level.min(axis=1, keepdims=True)
    sector_lowest = np.sort(np.column_stack([value[:, 0] for value in levels]), axis=1)
    gap = sector_lowest[:, 1] - sector_lowest[:, 0] if len(levels) > 1 else np.full(
        len(induced), np.inf)
    if kt_mev == 0:
        population = (np.arange(level.shape[1])[None, :] == np.argmin(level, axis=1)[:, None])
        population = population.astype(float)
    else:
        population = np.exp(-(level - lowest) / kt_mev)
        population /= population.sum(axis=1, keepdims=True)
    result = np.zeros_like(induced)
    column = 0
    for weight, block in zip(weights, members):
        share = population[:, column: column + len(block)]
        result += np.einsum("pck,pk->pc", weight, share) @ block
        column += len(block)
    return result, gap
