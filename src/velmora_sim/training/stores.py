"""Training-set stores that say exactly what they hold: Zarr directories and
NetCDF-4 files grown block by block, each block visible only once it is
whole, with a record of what the set was meant to hold and what made it
(needs ``pip install "velmora[training]"``).

A store is read the same by `open_training_set` and by plain xarray
(``xarray.open_zarr(path)``, ``xarray.open_dataset(path,
engine="h5netcdf")``): both see the samples of the blocks committed so far,
never a block in the middle of its writing, whatever stopped the writer
(Ctrl-C, a killed process, a full disk, a lost Dask worker).

How each format commits a block, after its data is written:

- Zarr (format 2): the store's consolidated metadata (``.zmetadata``) is
  its commit record. Readers take the arrays' shapes from it; it is
  replaced in one atomic rename once every array holds the block, with the
  record in it, and the root's own attributes (``.zattrs``, which some
  readers take the set's attributes from) follow, so that they never
  count a sample the store does not hold. An array's own metadata may run
  ahead of the commit while a block is being written;
  `write_training_set(..., resume=True)` cuts such arrays back before it
  goes on.
- NetCDF-4 (HDF5): a block's variables are grown and written, and the
  record updated, in one session of the file, which HDF5 keeps in memory
  until the file is closed: a killed process leaves the file as the last
  commit closed it. A block stopped by an exception (Ctrl-C, a full disk)
  is cut back before the file is closed and the error goes on. What HDF5
  cannot promise is a file whose writer is killed while it closes the
  file (milliseconds per block): its metadata are not written in an order
  that survives being cut short.

A Ctrl-C that comes during a commit takes effect once the commit is made.
A NetCDF block is written only where the disk has room for it (its bytes
and a margin for the file's metadata), since HDF5 leaves a file unreadable
when the disk fills under it; a Zarr store takes a full disk as any other
failed write, before its commit.

The record, in the set's attributes: ``samples_meant`` (the seeds asked
for), ``samples_written`` (the samples committed: always the length of
``sample``), ``block``, ``seeds_sha256`` (which seeds, in which order),
``settings`` (the `TrainingSettings` as its repr) and ``versions`` (of
velmora, NumPy, xarray and the storage library that made the set).
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import importlib
import json
import os
import shutil
import signal
import threading
import uuid
import warnings
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path
from typing import Any

from .._optional import xarray

TITLE = "velmora_sim training set"
SUFFIXES = (".zarr", ".nc")


class PartialTrainingSetWarning(UserWarning):
    """A training set opened with ``partial=True`` holds fewer samples than
    were meant (its writing stopped); resume it with
    ``write_training_set(..., resume=True)``."""


@dataclass(frozen=True)
class Record:
    """What a stored training set was meant to hold and what it holds.

    Parameters
    ----------
    samples_meant : int
        The seeds the set was asked for.
    samples_written : int
        The samples committed so far.
    block : int
        Samples per block (the store's chunk along ``sample``).
    seeds_sha256 : str
        SHA-256 of the seeds in their order, written as decimal numbers
        joined by commas.
    settings : str
        The repr of the `TrainingSettings` the samples were drawn from.
    versions : str
        velmora's, NumPy's, xarray's and the storage library's versions.
    """

    samples_meant: int
    samples_written: int
    block: int
    seeds_sha256: str
    settings: str
    versions: str

    @classmethod
    def new(cls, seeds: Sequence[int], block: int, settings: Any, suffix: str) -> Record:
        """The record of a set about to be written, with no sample yet.

        Parameters
        ----------
        seeds : sequence of int
            The seeds meant, in their order.
        block : int
            Samples per block.
        settings : TrainingSettings
            What the samples are drawn from.
        suffix : str
            ``.zarr`` or ``.nc``: which storage library's version is kept.

        Returns
        -------
        Record
        """
        return cls(len(seeds), 0, block, seeds_digest(seeds), repr(settings),
                   _versions(suffix))

    @property
    def complete(self) -> bool:
        """Whether every sample meant is written."""
        return self.samples_written >= self.samples_meant

    @property
    def velmora_version(self) -> str:
        """The version of velmora that made the set."""
        return _velmora_version(self.versions)

    def attrs(self) -> dict[str, Any]:
        """The record as a set's attributes.

        Returns
        -------
        dict
            ``title`` (this module's `TITLE`), then every field by its name.
        """
        return {"title": TITLE, "settings": self.settings,
                "samples_meant": self.samples_meant, "samples_written": self.samples_written,
                "block": self.block, "seeds_sha256": self.seeds_sha256,
                "versions": self.versions}


def seeds_digest(seeds: Sequence[int]) -> str:
    """The record's ``seeds_sha256`` of a sequence of seeds.

    Parameters
    ----------
    seeds : sequence of int
        Seeds in their order.

    Returns
    -------
    str
        SHA-256, in hexadecimal, of the seeds written as decimal numbers
        joined by commas.
    """
    return hashlib.sha256(",".join(str(int(s)) for s in seeds).encode("ascii")).hexdigest()


def _versions(suffix: str) -> str:
    """The versions that make a set, as the record keeps them."""
    names = ["velmora", "numpy", "xarray", "zarr" if suffix == ".zarr" else "h5py"]
    return ", ".join(f"{name} {metadata.version(name)}" for name in names)


def _velmora_version(text: str) -> str:
    """velmora's version out of a record's ``versions``."""
    for part in text.split(", "):
        name, _, number = part.partition(" ")
        if name == "velmora":
            return number
    return ""


def _record_of(attrs: dict[str, Any]) -> Record | None:
    """The record in a set's attributes, or None where they hold none."""
    try:
        if attrs.get("title") != TITLE:
            return None
        return Record(int(attrs["samples_meant"]), int(attrs["samples_written"]),
                      int(attrs["block"]), str(attrs["seeds_sha256"]), str(attrs["settings"]),
                      str(attrs["versions"]))
    except (KeyError, TypeError, ValueError):
        return None


def read_record(path: str | Path) -> Record | None:
    """The record a store has committed.

    Parameters
    ----------
    path : str or Path
        A ``.zarr`` store or a ``.nc`` file.

    Returns
    -------
    Record or None
        None when `path` holds no training set (nothing, or any other file
        or directory).
    """
    path = Path(path)
    try:
        if path.suffix == ".zarr":
            return _record_of(_consolidated(path)[".zattrs"])
        h5py = importlib.import_module("h5py")
        with h5py.File(path, "r") as file:
            return _record_of({key: value.decode() if isinstance(value, bytes) else value
                              for key, value in file.attrs.items()})
    except Exception:  # noqa: BLE001 - whatever it is, it is no training set
        return None


def _consolidated(path: Path) -> dict[str, Any]:
    """The metadata a Zarr store committed (format 2's ``.zmetadata``)."""
    committed: dict[str, Any] = json.loads(
        (path / ".zmetadata").read_text(encoding="utf-8"))["metadata"]
    return committed


def _write_json(path: Path, value: Any) -> None:
    """Replace a file in one rename: a reader sees the old or the new."""
    partial = path.with_name(f"{path.name}.{uuid.uuid4().hex[:12]}.partial")
    try:
        partial.write_text(json.dumps(value, indent=4, sort_keys=True), encoding="utf-8")
        os.replace(partial, path)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise


@contextlib.contextmanager
def _uninterrupted() -> Iterator[None]:
    """Hold a Ctrl-C back until the block ends (in the main thread, where
    Python takes it), then raise it."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[int] = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught:
        raise KeyboardInterrupt


def _open(path: Path, *, chunks: Any) -> Any:
    xr = xarray()
    if path.suffix == ".zarr":
        # The consolidated metadata is the commit record: never read past it.
        return xr.open_zarr(path, consolidated=True, chunks=chunks)
    return xr.open_dataset(path, engine="h5netcdf", chunks=chunks)


def open_training_set(path: str | Path, *, partial: bool = False, chunks: Any = None) -> Any:
    """Open a stored training set, refusing one whose writing stopped.

    Parameters
    ----------
    path : str or Path
        A set written by `write_training_set` (``.zarr`` or ``.nc``).
    partial : bool, optional
        Open a set whose writing stopped, with a `PartialTrainingSetWarning`
        that says how many samples it holds of how many, instead of
        refusing it.
    chunks : optional
        As xarray's ``chunks``: None (the default) reads values lazily,
        as they are indexed, without Dask; ``{}`` gives Dask arrays of the
        store's chunks.

    Returns
    -------
    xarray.Dataset
        The committed samples along ``sample`` (coordinate ``seed``), the
        record in ``attrs``.

    Raises
    ------
    FileNotFoundError
        If nothing is at `path`.
    ValueError
        If `path` holds no training set, or (without `partial`) one that
        holds fewer samples than were meant.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from velmora_sim.training import datasets, samplers, stores
    >>> settings = samplers.TrainingSettings(scan=samplers.ScanSampler(resolution=16))
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> path = datasets.write_training_set(folder / "set.zarr", settings, range(3),
    ...                                    progress=False)
    >>> with stores.open_training_set(path) as data:
    ...     data.sizes["sample"], data.attrs["samples_written"], data.attrs["samples_meant"]
    (3, 3, 3)
    """
    path = Path(path)
    if not path.exists():
        raise FileNotFoundError(f"open_training_set: path = {str(path)!r}; nothing is there")
    record = read_record(path) if path.suffix in SUFFIXES else None
    if record is None:
        raise ValueError(f"open_training_set: path = {str(path)!r}; it holds no training "
                         f"set (write_training_set writes one, to a .zarr or .nc path)")
    data = _open(path, chunks=chunks)
    # Zarr readers may take the attributes from the root's own file, which
    # follows the commit.
    data.attrs = record.attrs()
    held = data.sizes.get("sample", 0)
    if held != record.samples_written:
        data.close()
        raise ValueError(f"open_training_set: path = {str(path)!r}; its record says "
                         f"{record.samples_written} samples written but it holds {held}: the "
                         f"store is damaged")
    if not record.complete:
        stopped = (f"{str(path)!r} holds {held} of {record.samples_meant} samples: its "
                   f"writing stopped")
        if not partial:
            data.close()
            raise ValueError(f"open_training_set: path = {stopped}; finish it with "
                             f"write_training_set(..., resume=True), or open what it holds "
                             f"with partial=True")
        warnings.warn(f"open_training_set: {stopped} (resume it with write_training_set(..., "
                      f"resume=True))", PartialTrainingSetWarning, stacklevel=2)
    return data


def _sample_encoding(data: Any, block: int, suffix: str) -> dict[str, dict[str, Any]]:
    """Chunks of one block along ``sample``, whole along every other
    dimension, for every variable along ``sample``."""
    key = "chunks" if suffix == ".zarr" else "chunksizes"
    return {name: {key: tuple(block if d == "sample" else data.sizes[d] for d in var.dims)}
            for name, var in data.variables.items() if "sample" in var.dims}


def _zarr_format() -> dict[str, int]:
    # Format 2's consolidated metadata is a file of its own, so the record
    # and the shapes it commits are replaced together, in one rename.
    major = int(metadata.version("zarr").split(".")[0])
    return {"zarr_format": 2} if major >= 3 else {}


def _zarr_arrays(path: Path) -> Iterator[Any]:
    """The store's arrays as their own metadata has them (which may run
    ahead of the commit)."""
    zarr = importlib.import_module("zarr")
    for folder in sorted(path.iterdir()):
        if (folder / ".zarray").is_file():
            yield zarr.open_array(str(folder), mode="r+")


def _netcdf_sample_variables(file: Any) -> list[Any]:
    return [file[ref] for ref, _ in file["sample"].attrs["REFERENCE_LIST"]]


def create_store(path: Path, template: Any, record: Record) -> None:
    """Lay out an empty store for the variables of a block.

    The store is built beside `path` and renamed into place, so that `path`
    holds either nothing or a whole empty set; what a killed creation left
    beside it (hidden ``.<name>.*.creating`` entries) is removed first.

    Parameters
    ----------
    path : Path
        Where the store goes (``.zarr`` or ``.nc``); nothing may be there.
    template : xarray.Dataset
        A block of the set: its variables, dimensions and names.
    record : Record
        The set's record, with no sample written.
    """
    for leftover in path.parent.glob(f".{path.name}.*.creating"):
        _remove(leftover)
    empty = template.isel(sample=slice(0, 0))
    empty.attrs.update(record.attrs())
    staging = path.with_name(f".{path.name}.{uuid.uuid4().hex[:12]}.creating")
    encoding = _sample_encoding(template, record.block, path.suffix)
    if path.suffix == ".nc":
        _check_room(path.parent, template, record)
    try:
        if path.suffix == ".zarr":
            empty.to_zarr(staging, mode="w-", consolidated=True, encoding=encoding,
                          **_zarr_format())
        else:
            empty.to_netcdf(staging, mode="w", engine="h5netcdf", unlimited_dims=["sample"],
                            encoding=encoding)
        os.replace(staging, path)
    except BaseException:
        # Zarr's own threads may still be writing into it: what they leave
        # goes with the next creation.
        with contextlib.suppress(OSError):
            _remove(staging)
        raise


def remove_store(path: Path) -> None:
    """Delete a training set.

    Parameters
    ----------
    path : Path
        A store, or nothing.

    Raises
    ------
    FileExistsError
        If `path` holds anything but a training set (it is left as it is).
    """
    if path.exists() and read_record(path) is None:
        raise FileExistsError(f"remove_store: path = {str(path)!r}; it holds no training "
                              f"set, so it is left as it is")
    _remove(path)


def _remove(path: Path) -> None:
    """Delete a directory or file, if it is there."""
    if path.is_dir():
        shutil.rmtree(path)
    elif path.exists():
        path.unlink()


def cut_back(path: Path, samples: int) -> None:
    """Cut every variable of a store back to its first samples.

    What a stopped block left past the commit goes, so that the next block
    follows the committed ones.

    Parameters
    ----------
    path : Path
        The store.
    samples : int
        The samples to keep: its record's ``samples_written``.
    """
    if path.suffix == ".zarr":
        for array in _zarr_arrays(path):
            dims = array.attrs.get("_ARRAY_DIMENSIONS", [])
            if dims and dims[0] == "sample" and array.shape[0] != samples:
                array.resize((samples, *array.shape[1:]))
        return
    h5py = importlib.import_module("h5py")
    with h5py.File(path, "r+") as file:
        for variable in _netcdf_sample_variables(file):
            if variable.shape[0] != samples:
                variable.resize(samples, axis=0)


def _commit_zarr(path: Path, record: Record) -> None:
    """The consolidated metadata, which readers take as the commit, with
    the record in it, in one rename; then the root's own attributes."""
    entries = {name: json.loads((path / name).read_text(encoding="utf-8"))
               for name in (".zgroup",)}
    for folder in sorted(path.iterdir()):
        for name in (".zarray", ".zattrs"):
            if (folder / name).is_file():
                entries[f"{folder.name}/{name}"] = json.loads(
                    (folder / name).read_text(encoding="utf-8"))
    entries[".zattrs"] = record.attrs()
    with _uninterrupted():
        _write_json(path / ".zmetadata", {"metadata": entries, "zarr_consolidated_format": 1})
        _write_json(path / ".zattrs", record.attrs())


def _commit_netcdf(file: Any, record: Record) -> None:
    """Grow the sample dimension's scale over the rows written, and the
    record with it."""
    file["sample"].resize((record.samples_written,))
    for key, value in record.attrs().items():
        file.attrs[key] = value


# Room kept beyond a NetCDF block's bytes, for the file's own metadata.
_METADATA_ROOM = 2**20


def _check_room(path: Path, data: Any, record: Record) -> None:
    """Refuse a NetCDF block the disk has no room for, before the file is
    touched: HDF5 left a file unreadable when a disk filled while it wrote
    (and reported the failed writes after the fact, if at all)."""
    needed = sum(v.nbytes for v in data.variables.values() if "sample" in v.dims)
    needed = int(needed * 1.25) + _METADATA_ROOM
    folder = path if path.is_dir() else path.parent
    disk = os.statvfs(folder)
    free = disk.f_bavail * disk.f_frsize
    if free < needed:
        raise OSError(errno.ENOSPC, f"write_training_set: path = {str(path)!r}; its disk has "
                      f"{free / 1e6:.1f} MB free and the next block needs about "
                      f"{needed / 1e6:.1f} MB: the set holds {record.samples_written} of "
                      f"{record.samples_meant} samples; free some space, then go on with "
                      f"resume=True")


def append_block(path: Path, data: Any, record: Record) -> Record:
    """Write one block after a store's committed samples, then commit it.

    Parameters
    ----------
    path : Path
        The store, cut back to `record`'s samples (`cut_back`).
    data : xarray.Dataset
        The block, laid out as the store is.
    record : Record
        The store's record as last committed.

    Returns
    -------
    Record
        The record committed with the block.

    Raises
    ------
    OSError
        ENOSPC if the disk has no room for a NetCDF block (nothing is
        written).
    """
    start = record.samples_written
    stop = start + data.sizes["sample"]
    committed = Record(record.samples_meant, stop, record.block, record.seeds_sha256,
                       record.settings, record.versions)
    if path.suffix == ".zarr":
        # Only what grows along sample: the names of dots, sensors and gates
        # stay as the store was laid out.
        data = data.drop_vars([name for name, v in data.variables.items()
                               if "sample" not in v.dims])
        data.attrs = record.attrs()  # the root's own: the last commit's, until the next
        data.to_zarr(path, append_dim="sample", consolidated=False)
        _commit_zarr(path, committed)
        return committed
    _check_room(path, data, record)
    h5py = importlib.import_module("h5py")
    # No chunk cache: a failed write raises where it is made, not later,
    # from a dataset's release, where HDF5 can only print it.
    with h5py.File(path, "r+", rdcc_nbytes=0) as file:
        try:
            # No flush before the commit: until the file closes, what is on
            # disk is the last commit.
            for name, variable in data.variables.items():
                if "sample" in variable.dims:
                    target = file[name]
                    target.resize(stop, axis=0)
                    target[start:stop] = variable.values
            with _uninterrupted():
                _commit_netcdf(file, committed)
        except BaseException:
            with contextlib.suppress(Exception):
                file["sample"].resize((start,))
                file.attrs["samples_written"] = start
                for variable in _netcdf_sample_variables(file):
                    variable.resize(start, axis=0)
            raise
    return committed
