"""Faults injected into a training set's writing at fixed points, in this
process (an exception) or in a child process that kills itself there:

- ``sample``: while the second block's samples are computed;
- ``grown``: the second block half stored (Zarr: half its arrays grown and
  written, the rest not; NetCDF: the first variable grown, its rows not
  yet written), the window where a store used to read back wrong;
- ``written``: every row of the second block stored, its commit not made.

Run as a script (``store_faults.py PATH WINDOW``), it writes `SETTINGS`'s
five seeds to PATH in blocks of two and kills itself with SIGKILL at
WINDOW.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys

import h5py
import xarray as xr

from velmora_sim.training import datasets, samplers, stores

SETTINGS = samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=3, n_sensors=1),
                                     scan=samplers.ScanSampler(resolution=10))
SEEDS = list(range(5))
BLOCK = 2
WINDOWS = ("sample", "grown", "written")


@contextlib.contextmanager
def fault(window: str, stop):
    """Call `stop` (which raises or kills) at `window` of the second block."""
    saved = []

    def patch(owner, name, replacement):
        saved.append((owner, name, getattr(owner, name)))
        setattr(owner, name, replacement)

    if window == "sample":
        original = datasets.training_sample

        def sample(settings, seed):
            if seed == 3:
                stop()
            return original(settings, seed)
        patch(datasets, "training_sample", sample)
    elif window == "grown":
        to_zarr = xr.Dataset.to_zarr
        setitem = h5py.Dataset.__setitem__
        appends = []

        def grown_zarr(self, *args, **kwargs):
            # Every block is appended to the empty store laid out first.
            appends.extend([None] if kwargs.get("append_dim") == "sample" else [])
            if len(appends) == 2 and kwargs.get("append_dim") == "sample":
                names = list(self.data_vars)
                to_zarr(self[names[: len(names) // 2]], *args, **kwargs)
                stop()
            return to_zarr(self, *args, **kwargs)

        def grown_netcdf(self, key, value):
            # The first row written past the first block: its dataset has
            # just grown over it.
            if isinstance(key, slice) and (key.start or 0) >= BLOCK:
                stop()
            return setitem(self, key, value)
        patch(xr.Dataset, "to_zarr", grown_zarr)
        patch(h5py.Dataset, "__setitem__", grown_netcdf)
    else:
        commits = {"zarr": stores._commit_zarr, "netcdf": stores._commit_netcdf}

        def before(original):
            def commit(target, record):
                if record.samples_written > BLOCK:
                    stop()
                return original(target, record)
            return commit
        patch(stores, "_commit_zarr", before(commits["zarr"]))
        patch(stores, "_commit_netcdf", before(commits["netcdf"]))
    try:
        yield
    finally:
        for owner, name, original in reversed(saved):
            setattr(owner, name, original)


def kill_self():
    os.kill(os.getpid(), signal.SIGKILL)


if __name__ == "__main__":
    path, window = sys.argv[1], sys.argv[2]
    with fault(window, kill_self):
        datasets.write_training_set(path, SETTINGS, SEEDS, block=BLOCK, progress=False)
    sys.exit("the fault was never reached")
