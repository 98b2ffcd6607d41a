"""Stored training sets as PyTorch datasets (needs ``pip install
"velmora[torch]"``).

`TorchTrainingSet` reads one sample at a time from a store that
`datasets.write_training_set` wrote, as tensors: the sensors' signals as
the image, the transition masks as the target, and any parameters asked
for. It is a map-style dataset, as ``torch.utils.data.DataLoader`` takes
it, and safe with ``num_workers``: each process opens the store for itself
the first time it reads from it.
"""

from __future__ import annotations

import importlib
import operator
import os
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from .stores import PartialTrainingSetWarning, open_training_set

MASKS = ("lead_transition", "interdot_transition")
# The same transitions where the signal shows them (`visibility`): the
# target of a model that must not learn lines the measurement lacks.
VISIBLE_MASKS = ("visible_lead_transition", "visible_interdot_transition")


def _torch() -> Any:
    try:
        return importlib.import_module("torch")
    except ImportError as error:
        raise ImportError("PyTorch is needed to load training sets as tensors: "
                          "pip install \"velmora[torch]\"") from error


class TorchTrainingSet:
    """A stored training set, one sample per item, read as it is asked for.

    Parameters
    ----------
    path : str or Path
        A set written by `datasets.write_training_set` (``.zarr`` or
        ``.nc``).
    masks : sequence of str, optional
        The mask variables stacked as the target, in this order (by default
        the lead transitions of every dot, then the interdot transitions
        of every pair; `VISIBLE_MASKS` for those the signal shows).
    parameters : sequence of str, optional
        Variables along ``sample`` given beside, each as a tensor of its
        own (e.g. ``"charging_energy"``, meV, dot × dot).
    partial : bool, optional
        Read a set whose writing stopped (its committed samples), as
        `stores.open_training_set` does.

    Raises
    ------
    FileNotFoundError, ValueError
        As `stores.open_training_set`, or for a mask or parameter that the
        set does not have along ``sample``.

    Notes
    -----
    Each item is a dict of tensors, which ``DataLoader`` stacks into
    batches:

    - ``"image"``: the signals, float32, (sensor, y, x), e²/h;
    - ``"masks"``: bool, (channel, y, x), the `masks` variables' channels
      in order (``dot`` then ``pair`` by default: a pixel where that dot's
      lead transition or that pair's interdot transition lies);
    - ``"parameters"``: a dict of the `parameters`, each as stored;
    - ``"seed"``: the sample's seed, int64;
    - ``"pixel_present"``: bool, (y, x), in sets that mix scan sizes
      (`datasets.stack_sets`), where the padding must be left out of the
      loss.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from velmora_sim.training import datasets, loaders, samplers
    >>> settings = samplers.TrainingSettings(scan=samplers.ScanSampler(resolution=16))
    >>> path = datasets.write_training_set(pathlib.Path(tempfile.mkdtemp()) / "set.zarr",
    ...                                    settings, range(4), progress=False)
    >>> items = loaders.TorchTrainingSet(path, parameters=["charging_energy"])
    >>> len(items), items.channels[:2]
    (4, ('lead_transition D1', 'lead_transition D2'))
    """

    def __init__(self, path: str | Path, *, masks: Sequence[str] = MASKS,
                 parameters: Sequence[str] = (), partial: bool = False) -> None:
        self.path = Path(path)
        self.masks = tuple(masks)
        self.parameters = tuple(parameters)
        self.partial = partial
        with open_training_set(self.path, partial=partial) as data:
            for kind, names in (("masks", self.masks), ("parameters", self.parameters)):
                for name in names:
                    if name not in data.data_vars or data[name].dims[:1] != ("sample",):
                        raise ValueError(f"TorchTrainingSet: {kind} = {names!r}; the set has "
                                         f"no variable {name!r} along sample")
            self._length = int(data.sizes["sample"])
            self.channels = tuple(f"{name} {label}" for name in self.masks
                                  for label in data[data[name].dims[1]].values)
            self._padded = "pixel_present" in data.data_vars
        # Opened by each process on its first read: a file handle must not
        # cross into DataLoader's worker processes.
        self._data: Any = None
        self._opened_by: int | None = None

    def __len__(self) -> int:
        return self._length

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["_data"], state["_opened_by"] = None, None
        return state

    def _store(self) -> Any:
        if self._data is None or self._opened_by != os.getpid():
            with warnings.catch_warnings():
                # Said once, when the set was first opened.
                warnings.simplefilter("ignore", PartialTrainingSetWarning)
                self._data = open_training_set(self.path, partial=self.partial)
            self._opened_by = os.getpid()
        return self._data

    def __getitem__(self, index: int) -> dict[str, Any]:
        torch = _torch()
        i = operator.index(index)
        if not -self._length <= i < self._length:
            raise IndexError(f"TorchTrainingSet: index = {i}; the set holds "
                             f"{self._length} samples")
        sample = self._store().isel(sample=i % self._length)
        masks = np.concatenate([sample[name].values for name in self.masks], axis=0)
        item = {"image": torch.from_numpy(np.ascontiguousarray(sample["signal"].values)),
                "masks": torch.from_numpy(np.ascontiguousarray(masks, dtype=bool)),
                "parameters": {name: torch.as_tensor(np.asarray(sample[name].values))
                               for name in self.parameters},
                "seed": torch.tensor(int(sample["seed"].values), dtype=torch.int64)}
        if self._padded:
            item["pixel_present"] = torch.from_numpy(sample["pixel_present"].values)
        return item
