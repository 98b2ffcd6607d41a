"""Charge noise on the array's dots: the lines of a diagram wiggle.

Charge traps in the oxide and at interfaces near a dot switch on every time
scale, and together give 1/f noise on the dot's electrochemical potential,
typically 0.0005–0.005 meV/√Hz at 1 Hz, i.e. 0.5–5 µeV/√Hz (GaAs and
Si/SiGe alike). A trap between two neighbouring dots moves both, so
neighbours' noise is correlated. The potentials move the transitions
themselves: a shift δμ_d of dot d moves its lines by δμ_d / α_d along its
plunger (α_d the lever arm), which is what makes measured lines wiggle
from row to row.

Model: dot d's shift is A_d (√(1 - k_d ρ) ξ_d + √ρ Σ η_de), with ξ_d a 1/f
series of its own, η_de one shared by each pair of neighbours (d, e), k_d
the number of d's neighbours and ρ the correlation coefficient between
neighbours; every series has unit density at 1 Hz and is averaged over
each point's dwell, in sweep time (`_dwell_averages.pink_noise`).

The ground state is solved with the shifted potentials: a shift δμ of the
dots' potentials is what an offset charge δq = -K⁻¹ δμ on the dots does
(K = e² C⁻¹ the array's charging energies, `Device.c_dd_inv`), since the
potentials are K (n - q). The noise is given to the ground state,
``solve(scan, charge_noise=DotChargeNoise(...), seed=...)``, which asks it
for these offsets (`DotChargeNoise.offset_charges`) and hands them to
velmora as one extra gate per dot with unit coupling to that dot and none
to the others.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .. import _checks as checks
from .._arrays import columns_dot
from .._checks import Seed
from ..model.device import Device
from ..model.scans import Scan
from . import _streams as streams
from ._array_dots import array_dot, per_dot
from ._dwell_averages import pink_spectrum

# Neighbours by default: dots whose mutual capacitance is at least this
# share of the largest mutual capacitance between two dots of the array.
# Next-nearest dots of chains and grids couple ten times more weakly.
NEIGHBOUR_SHARE = 0.25


@dataclass(frozen=True, kw_only=True)
class DotChargeNoise:
    """1/f charge noise on the electrochemical potential of every dot of the
    array, correlated between neighbouring dots.

    Parameters
    ----------
    amplitude_mev : float or mapping of str to float
        Spectral density of each dot's potential at 1 Hz in meV/√Hz
        (S(f) = A² / f): one value for every dot, or {dot: A} (dots not
        named have none). Typical: 0.0005–0.005 meV/√Hz, i.e. 0.5–5
        µeV/√Hz.
    correlation : float, optional
        Correlation coefficient ρ between the potentials of neighbouring
        dots, from shared fluctuators (default 0: independent). Each dot
        keeps 1 - k ρ of its power for its own traps, so ρ is at most 1 / k
        for a dot with k neighbours (1/2 in a chain). Measured: 0.1–0.7.
    neighbours : sequence of (str, str), optional
        The pairs of neighbouring dots; by default those whose mutual
        capacitance is at least a quarter of the largest between two dots
        of the array.

    Raises
    ------
    ValueError
        If an amplitude is negative or not finite, or `correlation` is
        outside 0 … 1.
    TypeError
        If a parameter is not a number, or `neighbours` holds anything but
        pairs of dot names.

    Examples
    --------
    >>> import velmora_sim as vs
    >>> dots = vs.DotChargeNoise(amplitude_mev=0.002, correlation=0.3)  # 2 µeV/√Hz

    One amplitude by dot (the dots not named have none):

    >>> dots = vs.DotChargeNoise(amplitude_mev={"D1": 0.001, "D2": 0.004})
    """

    amplitude_mev: float | Mapping[str, float]
    correlation: float = 0.0
    neighbours: Sequence[tuple[str, str]] | None = None

    def __post_init__(self) -> None:
        what = "a dot's potential noise at 1 Hz"
        if isinstance(self.amplitude_mev, Mapping):
            object.__setattr__(self, "amplitude_mev", {
                dot: checks.positive("DotChargeNoise", f"amplitude_mev[{dot!r}]", value,
                                     "meV/√Hz", zero=True, meaning=what)
                for dot, value in self.amplitude_mev.items()})
        else:
            checks.positive("DotChargeNoise", "amplitude_mev", self.amplitude_mev, "meV/√Hz",
                            zero=True, meaning=what)
        correlation = checks.positive(
            "DotChargeNoise", "correlation", self.correlation, zero=True,
            meaning="the correlation coefficient of neighbouring dots' potentials")
        if correlation > 1:
            raise ValueError(f"DotChargeNoise: correlation = {checks.value_text(correlation)}; "
                             f"a correlation coefficient cannot exceed 1")
        if self.neighbours is not None:
            pairs = tuple(tuple(pair) for pair in self.neighbours)
            for pair in pairs:
                if len(pair) != 2 or not all(isinstance(name, str) for name in pair):
                    raise TypeError(f"DotChargeNoise: neighbours holds {pair!r}; each entry "
                                    f"must be a pair of dot names")
            object.__setattr__(self, "neighbours", pairs)

    def pairs(self, device: Device) -> list[tuple[int, int]]:
        """The pairs of neighbouring dots on a device.

        Parameters
        ----------
        device : Device
            The device whose array's dots are paired.

        Returns
        -------
        list of (int, int)
            Each pair as (dot row, dot row) in the device's dot order, first
            < second, sorted.

        Raises
        ------
        ValueError
            If `neighbours` names a sensor or pairs a dot with itself.
        """
        n = device.n_dots
        if self.neighbours is None:
            mutual = device.mutual_caps_af[:n, :n]
            largest = mutual.max() if n > 1 else 0.0
            return [(i, j) for i in range(n) for j in range(i + 1, n)
                    if largest > 0 and mutual[i, j] >= NEIGHBOUR_SHARE * largest]
        result = set()
        for a, b in self.neighbours:
            i, j = (array_dot(device, name, "DotChargeNoise", "neighbours", _SENSOR_NOISE)
                    for name in (a, b))
            if i == j:
                raise ValueError(f"DotChargeNoise: neighbours holds {(a, b)!r}; a dot cannot be "
                                 f"its own neighbour")
            result.add((min(i, j), max(i, j)))
        return sorted(result)

    def amplitudes_mev(self, device: Device) -> NDArray[np.float64]:
        """Each dot's noise amplitude on a device.

        Parameters
        ----------
        device : Device
            The device whose array's dots the noise acts on.

        Returns
        -------
        numpy.ndarray of float64, shape (n_dots,)
            √S at 1 Hz of each dot's potential in meV/√Hz, in the device's
            dot order (0 for the dots a mapping does not name).

        Raises
        ------
        ValueError
            If a mapping names a sensor.
        """
        return per_dot(device, self.amplitude_mev, 0.0, "DotChargeNoise", "amplitude_mev",
                       _SENSOR_NOISE)

    def potentials(self, device: Device, n_points: int, seed: Seed) -> NDArray[np.float64]:
        """The dots' potential shifts over a sweep.

        Parameters
        ----------
        device : Device
            The device whose array's dots the noise acts on.
        n_points : int
            Points of the sweep, in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the series
            are drawn from its stream for the dots' charge noise, so the
            same seed gives the same shifts.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points, n_dots)
            Each dot's shift in meV, averaged over each point's dwell.

        Raises
        ------
        ValueError
            If a dot has so many neighbours that `correlation` would need
            more than all of its noise (ρ k > 1), or as `pairs`, or
            `n_points` is not a whole number of at least 1.
        MemoryError
            If the series of that many points cannot fit in this machine's
            memory.
        """
        n_points = checks.whole("DotChargeNoise.potentials", "n_points", n_points, minimum=1,
                                meaning="the number of points of the sweep")
        return self._mixed(device, n_points, seed, np.eye(device.n_dots))

    def _mixing(self, device: Device) -> NDArray[np.float64]:
        """How each dot's shift (meV) is made of the unit series, one per dot
        and then one per pair of neighbours: shape (n_dots, n_dots + pairs).

        Raises
        ------
        ValueError
            If a dot has so many neighbours that `correlation` would need
            more than all of its noise, or as `pairs`.
        """
        pairs = self.pairs(device)
        n = device.n_dots
        degree = np.zeros(n)
        for i, j in pairs:
            degree[i] += 1
            degree[j] += 1
        rho = float(self.correlation)
        if rho > 0 and (degree * rho).max() > 1:
            worst = int(np.argmax(degree))
            raise ValueError(
                f"DotChargeNoise: correlation = {checks.value_text(rho)}; between neighbours it "
                f"would need more than all of {device.dots[worst]}'s noise for its "
                f"{int(degree[worst])} neighbours: it can be at most {1 / degree[worst]:g} on "
                f"this device")
        mixing = np.zeros((n, n + len(pairs)))
        mixing[np.arange(n), np.arange(n)] = np.sqrt(np.maximum(1.0 - degree * rho, 0.0))
        for k, (i, j) in enumerate(pairs):
            mixing[i, n + k] = mixing[j, n + k] = np.sqrt(rho)
        mixing *= self.amplitudes_mev(device)[:, None]
        return mixing

    def _mixed(self, device: Device, n_points: int, seed: Seed,
               weights: NDArray[np.float64]) -> NDArray[np.float64]:
        """``weights @ shifts`` at every point, shape (n_points, n_dots), for
        weights (n_dots, n_dots) over the dots' shifts (the identity gives
        the shifts, -K⁻¹ the offset charges). The transform is linear, so
        the series are mixed as Fourier coefficients and only the n_dots
        mixtures are transformed."""
        mixing = self._mixing(device)
        # The coefficients of every series and of the mixtures, the mixtures
        # transformed and the result.
        checks.fits_in_memory("DotChargeNoise.potentials",
                              n_points * (4 * (mixing.shape[1] + device.n_dots)
                                          + 16 * device.n_dots),
                              f"the charge noise of {n_points} points on {device.n_dots} dots",
                              "use fewer points")
        rng = streams.stream("DotChargeNoise", seed, streams.DOT_CHARGE)
        spectrum = pink_spectrum(n_points, rng, mixing.shape[1])
        # Real weights act on the real and imaginary parts alike; einsum's own
        # loops, not BLAS (see _arrays), sum the few series of each dot, in
        # the transform's single precision.
        combined = np.einsum("de,es->ds", weights, mixing).astype(np.float32)
        mixed = np.einsum("ds,sk->dk", combined, spectrum.view(np.float32))
        rows = np.fft.irfft(mixed.view(np.complex64), n_points, axis=-1)
        result = np.empty((n_points, device.n_dots))
        result.T[...] = rows
        return result

    def offset_charges(self, scan: Scan, seed: Seed) -> NDArray[np.float64]:
        """The offset charges that shift the dots' potentials as this noise
        does over a scan: what `solve` asks of it.

        Parameters
        ----------
        scan : Scan
            The scan to be solved; its points in sweep order.
        seed : int or numpy.random.SeedSequence
            The measurement's seed (an integer from 0 to 2**63 - 1); the same
            seed gives the same offsets.

        Returns
        -------
        numpy.ndarray of float64, shape (n_points, n_dots)
            Offset charges in electrons, -K⁻¹ δμ (`offset_charges`).

        Raises
        ------
        ValueError
            As `potentials`.

        Examples
        --------
        The ground state with the dots' charge noise, then the signal the
        sensor reads of it (the same seed for both: one measurement):

        >>> import velmora_sim as vs
        >>> device = vs.Device.from_energies(
        ...     ["D1", "D2"], ["P1", "P2", "SG"],
        ...     [[3.0, 0.6, 0.12], [0.6, 3.2, 0.2], [0.12, 0.2, 2.0]],
        ...     [[0.10, 0.03, 0.007], [0.03, 0.09, 0.01], [0.005, 0.01, 0.09]],
        ...     sensors=["S"])
        >>> sensor = vs.Sensor("S", tunnel_rate_hz=2e12)
        >>> scan = vs.sensor_scan(device, vs.virtual_axis(device, "D1", -10, 10, 20),
        ...                       around=vs.operating_point(device, [1, 1], around={"SG": 40.0}),
        ...                       sensor=sensor)
        >>> dots = vs.DotChargeNoise(amplitude_mev=0.002)
        >>> diagram = vs.solve(scan, charge_noise=dots, seed=1)
        >>> signal = vs.sensor_signal(diagram, sensor,
        ...                           noise=vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.005)), seed=1)
        >>> dots.offset_charges(scan, 1).shape
        (20, 2)
        """
        device = scan.device
        inverse = np.asarray(np.linalg.inv(device.c_dd_inv), dtype=np.float64)
        return self._mixed(device, scan.n_points, seed, -inverse)


def offset_charges(device: Device, potentials_mev: NDArray[np.float64]) -> NDArray[np.float64]:
    """The offset charges that shift the dots' potentials by given amounts.

    The dots' potentials are K (n - q), K = e² C⁻¹ the array's charging
    energies (`Device.c_dd_inv`), so a shift δμ is an offset charge
    δq = -K⁻¹ δμ.

    Parameters
    ----------
    device : Device
        The device whose array's dots are shifted.
    potentials_mev : numpy.ndarray of float64, shape (n_points, n_dots)
        The shift of each dot's potential at each point, meV.

    Returns
    -------
    numpy.ndarray of float64, shape (n_points, n_dots)
        Offset charges in electrons (``solve(scan, offset_charges=...)``
        takes them).
    """
    inverse = np.linalg.inv(device.c_dd_inv)
    return np.column_stack([-columns_dot(potentials_mev, row) for row in inverse])


_SENSOR_NOISE = "charge noise on a sensor's potential is PinkNoise"
