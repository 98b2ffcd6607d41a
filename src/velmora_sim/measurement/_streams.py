"""The random streams of one measurement's seed, one per source.

Every source of randomness in a measurement draws from its own child of
the measurement's seed (`numpy.random.SeedSequence`), at a fixed key, so
that one seed gives one measurement exactly and adding or removing a source
leaves every other source's draws as they were. The keys are fixed here,
once; a new source takes the next free key.

==========  =====================================================
key         stream
==========  =====================================================
0           white noise on the signal (`WhiteNoise`)
1           1/f noise on the sensor's potential (`PinkNoise`)
2, k        two-level fluctuator k near the sensor (`TelegraphNoise`)
3           charge noise on the dots (`DotChargeNoise`)
4           the pickup's phase (`Pickup`)
5           latching: the dots' tunnelling times (`Latching`)
6, j        every stream of sensor j ≥ 1 of a measurement read by
            several sensors (sensor 0 reads the seed's own streams)
7           the offsets of the readout's resets at every row (`RowResets`)
8           two-level fluctuators beside the dots (`DotFluctuators`)
9 ...       free: a new source claims one (`claim`)
==========  =====================================================

The noise sources on the sensor claim theirs where they are registered
(`noise.register_noise_source`); the others are claimed here.

Gaussian series in bulk (the 1/f noise's Fourier coefficients, the white
noise) are drawn by `normals`: a compiled generator that four words of the
stream start, several times faster than NumPy's own, whose variates are as
much the stream's as NumPy's would be.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import _checks as checks
from ._signal import standard_normal

Seed = checks.Seed

(WHITE, PINK, TELEGRAPH, DOT_CHARGE, PICKUP, LATCHING, FURTHER_SENSORS, ROW_RESETS,
 DOT_FLUCTUATORS) = range(9)

# The keys taken, by what draws from them.
_CLAIMED: dict[int, str] = {}


def claim(key: int, owner: str) -> int:
    """Take a stream's key for one source of randomness.

    Parameters
    ----------
    key : int
        The key, at least 0.
    owner : str
        What draws from it, named in the message of a key taken twice.

    Returns
    -------
    int
        `key`.

    Raises
    ------
    ValueError
        If the key is taken (or negative).
    """
    if not isinstance(key, int) or key < 0 or key in _CLAIMED:
        taken = f" by {_CLAIMED[key]}" if key in _CLAIMED else ""
        free = max(_CLAIMED, default=-1) + 1
        raise ValueError(f"stream key {key!r} of {owner} is taken{taken}; each source of "
                         f"randomness draws from a key of its own (the next free one is "
                         f"{free})")
    _CLAIMED[key] = owner
    return key


def release(key: int) -> None:
    """Give a claimed key back (a source registered for a while only).

    Parameters
    ----------
    key : int
        The key.
    """
    _CLAIMED.pop(key, None)


for _key, _owner in ((TELEGRAPH, "the fluctuators near the sensor"),
                     (DOT_CHARGE, "the dots' charge noise"), (LATCHING, "latching"),
                     (DOT_FLUCTUATORS, "the fluctuators beside the dots"),
                     (FURTHER_SENSORS, "the further sensors of a measurement")):
    claim(_key, _owner)


def child(seed: Seed, *key: int) -> np.random.SeedSequence:
    """The seed's child at `key`, derived without changing the seed passed
    in: the same seed object gives the same children every time.

    Parameters
    ----------
    seed : int or numpy.random.SeedSequence
        The measurement's seed, checked (an integer from 0 to 2**63 - 1).
    *key : int
        The child's key under the seed.

    Returns
    -------
    numpy.random.SeedSequence
    """
    parent = seed if isinstance(seed, np.random.SeedSequence) else \
        np.random.SeedSequence(int(seed))
    return np.random.SeedSequence(parent.entropy, spawn_key=(*parent.spawn_key, *key),
                                  pool_size=parent.pool_size)


def stream(where: str, seed: object, *key: int) -> np.random.Generator:
    """The generator of the seed's child at `key`.

    Parameters
    ----------
    where : str
        The caller, named in the message of a seed that is not one.
    seed : int or numpy.random.SeedSequence
        The measurement's seed (an integer from 0 to 2**63 - 1).
    *key : int
        The stream's key (the table above).

    Returns
    -------
    numpy.random.Generator

    Raises
    ------
    TypeError, ValueError
        For a seed that is neither an integer from 0 to 2**63 - 1 nor a
        SeedSequence.
    """
    return np.random.default_rng(child(checks.seed(where, seed), *key))


def sensor_seed(seed: Seed, j: int) -> Seed:
    """The seed whose streams sensor j of a measurement reads: the
    measurement's own for the first sensor, a child of it for the others.

    Parameters
    ----------
    seed : int or numpy.random.SeedSequence
        The measurement's seed, checked.
    j : int
        The sensor's place in the measurement, from 0.

    Returns
    -------
    int or numpy.random.SeedSequence
    """
    return seed if j == 0 else child(seed, FURTHER_SENSORS, j)


def normals(rng: np.random.Generator, shape: int | tuple[int, ...], *,
            single: bool = False) -> NDArray[np.floating[Any]]:
    """Independent standard normal variates of one stream, in bulk.

    Four 64-bit words drawn from `rng` start a compiled generator
    (xoshiro256++ under a ziggurat of 256 layers, src/signal), so the same
    stream gives the same variates on every machine, and `rng` moves on by
    those four words whatever the count.

    Parameters
    ----------
    rng : numpy.random.Generator
        The stream.
    shape : int or tuple of int
        The shape of the array.
    single : bool, optional
        Single precision (float32, the precision of the 1/f noise's
        transform) instead of double (default False).

    Returns
    -------
    numpy.ndarray of float32 or float64, shape `shape`
    """
    words = rng.bit_generator.random_raw(4)
    dims = (shape,) if isinstance(shape, int) else tuple(shape)
    count = int(np.prod(dims, dtype=np.int64))
    seed = (int(words[0]), int(words[1]), int(words[2]), int(words[3]))
    return standard_normal(count, seed, single).reshape(dims)
