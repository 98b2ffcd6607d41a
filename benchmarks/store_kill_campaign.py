"""Kill campaign against training-set stores: a writer stopped at random
moments by SIGINT or SIGKILL, by a Dask worker killed under it, or by a disk
that fills (a small tmpfs, mounted here: needs root), on Zarr and NetCDF.

After every trial both readers open the store (`stores.open_training_set`,
with partial=True where it refuses, and plain xarray with every warning an
error); each must hold exactly the samples of its committed blocks, each
bit-identical to the same seed in a set made in one go, and the project's
reader must refuse a stopped set saying how many it holds of how many.
Then ``write_training_set(..., resume=True)`` finishes the set, which must
equal the set made in one go.

    python3 benchmarks/store_kill_campaign.py [--trials 6] [--faults sigint,sigkill,worker,disk]

Prints one line per trial and a table per format and fault; exits 1 if any
trial found a store that lies. Needs velmora[training] and, for the worker
trials, dask[distributed].
"""

from __future__ import annotations

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import warnings
from collections import Counter, defaultdict
from pathlib import Path

import numpy as np

from velmora_sim.training import datasets, samplers, stores

# The children read the resolution from the environment the campaign sets.
RESOLUTION = int(os.environ.get("STORE_CAMPAIGN_RESOLUTION", "32"))
SETTINGS = samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=3, n_sensors=1),
                                     scan=samplers.ScanSampler(resolution=RESOLUTION))
SEEDS = list(range(1000, 1024))
BLOCK = 4


def child(path: str, mode: str, pids: str) -> None:
    """The writer, in a process of its own."""
    if mode == "worker":
        from velmora_sim.training import batches
        with batches.local_cluster(n_workers=2, threads_per_process=1) as client:
            Path(pids).write_text(json.dumps(list(client.run(os.getpid).values())))
            datasets.write_training_set(path, SETTINGS, SEEDS, block=BLOCK, client=client,
                                        progress=False)
        return
    Path(pids).write_text("[]")
    datasets.write_training_set(path, SETTINGS, SEEDS, block=BLOCK, progress=False)


def plain(path: Path):
    import xarray as xr
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if path.suffix == ".zarr":
            return xr.open_zarr(path).load()
        with xr.open_dataset(path, engine="h5netcdf") as data:
            return data.load()


def differences(data, whole, n: int) -> list[str]:
    """What in `data` is not the first `n` samples of `whole`, bit for bit."""
    if data.sizes.get("sample", 0) != n:
        return [f"{data.sizes.get('sample', 0)} samples, {n} expected"]
    found = [name for name in whole.data_vars
             if name not in data or data[name].dtype != whole[name].dtype
             or not np.array_equal(data[name].values, whole[name].values[:n], equal_nan=True)]
    if not np.array_equal(data["seed"].values, whole["seed"].values[:n]):
        found.append("seed")
    return found


def check(path: Path, whole) -> tuple[int | None, list[str]]:
    """Samples the store holds (None: nothing there) and what is wrong."""
    if not path.exists():
        problems = []
        try:
            stores.open_training_set(path)
            problems.append("open_training_set opened a missing store")
        except FileNotFoundError:
            pass
        return None, problems
    problems = []
    try:
        with stores.open_training_set(path) as data:
            held = data.sizes["sample"]
            problems += [f"ours: {d}" for d in differences(data.load(), whole, held)]
        if held != len(SEEDS):
            problems.append(f"open_training_set opened a stopped set of {held}")
    except ValueError as error:
        text = str(error)
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            try:
                with stores.open_training_set(path, partial=True) as data:
                    held = data.sizes["sample"]
                    problems += [f"ours: {d}" for d in differences(data.load(), whole, held)]
            except Exception as failure:  # noqa: BLE001 - an unreadable store is a finding
                return -1, [f"unreadable: {type(failure).__name__}: {failure}"]
        if f"holds {held} of {len(SEEDS)} samples" not in text:
            problems.append(f"refusal does not count: {text}")
        if not any(f"holds {held} of {len(SEEDS)}" in str(w.message) for w in said):
            problems.append("partial=True gave no count")
    if held % BLOCK and held != len(SEEDS):
        problems.append(f"{held} samples: not whole blocks")
    try:
        problems += [f"plain: {d}" for d in differences(plain(path), whole, held)]
    except Exception as error:  # noqa: BLE001 - any failure to read is a finding
        problems.append(f"plain reader failed: {type(error).__name__}: {error}")
    return held, problems


def resume(path: Path, whole) -> list[str]:
    datasets.write_training_set(path, SETTINGS, SEEDS, resume=True, progress=False)
    with stores.open_training_set(path) as data:
        return [f"resumed: {d}" for d in differences(data.load(), whole, len(SEEDS))]


def store_size(path: Path) -> int:
    """Bytes the store takes on disk (whole blocks of the file system)."""
    if path.is_file():
        return path.stat().st_blocks * 512
    return sum(p.stat().st_blocks * 512 for p in path.rglob("*") if p.is_file())


def run_child(path: Path, mode: str, folder: Path) -> subprocess.Popen:
    pids = folder / "pids.json"
    pids.unlink(missing_ok=True)
    process = subprocess.Popen([sys.executable, __file__, "--child", str(path), mode, str(pids)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not pids.exists() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    return process


def trial(fault: str, suffix: str, folder: Path, whole, duration: dict, rng) -> dict:
    path = folder / f"set{suffix}"
    mount = None
    if fault == "disk":
        mount = folder / "disk"
        mount.mkdir(exist_ok=True)
        # Room for part of the set: a NetCDF block also asks for the margin
        # that the writer keeps for the file's metadata.
        margin = stores._METADATA_ROOM if suffix == ".nc" else 0
        size = int(rng.uniform(0.1, 0.95) * duration[f"size{suffix}"]) + margin
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount)],
                       check=True)
        path = mount / f"set{suffix}"
    try:
        started = time.monotonic()
        process = run_child(path, "worker" if fault == "worker" else "plain", folder)
        setup = time.monotonic() - started
        moment = rng.uniform(0.0, duration[suffix] * 1.05)
        how = ""
        if fault in ("sigint", "sigkill"):
            time.sleep(moment)
            if process.poll() is None:
                process.send_signal(signal.SIGINT if fault == "sigint" else signal.SIGKILL)
        elif fault == "worker":
            workers = json.loads((folder / "pids.json").read_text())
            time.sleep(moment)
            if process.poll() is None and workers:
                victim = rng.choice(workers)
                try:
                    os.kill(victim, signal.SIGKILL)
                    how = f"worker {victim} killed"
                except ProcessLookupError:
                    how = "worker gone"
        _, err = process.communicate(timeout=600)
        stopped = process.returncode != 0
        held, problems = check(path, whole)
        if fault == "disk" and mount is not None:
            room = 4 * duration[f"size{suffix}"] + 4 * stores._METADATA_ROOM
            subprocess.run(["mount", "-o", f"remount,size={room}", str(mount)], check=True)
        try:
            problems += resume(path, whole)
        except Exception as failure:  # noqa: BLE001 - a set that cannot be resumed is a finding
            problems.append(f"resume failed: {type(failure).__name__}: {failure}")
        tail = err.strip().splitlines()[-1] if stopped and err.strip() else ""
        return {"fault": fault, "suffix": suffix, "moment": round(moment + setup, 2),
                "rc": process.returncode, "held": held, "problems": problems,
                "note": how or tail[:100]}
    finally:
        if mount is not None:
            subprocess.run(["umount", str(mount)], check=False)
        elif path.exists():
            stores._remove(path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=6)
    parser.add_argument("--faults", default="sigint,sigkill,worker,disk")
    parser.add_argument("--formats", default=".zarr,.nc")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--resolution", type=int, default=RESOLUTION,
                        help="pixels per axis of each sample (longer blocks: more kills "
                             "land inside a set)")
    args = parser.parse_args()
    if args.resolution != RESOLUTION:
        os.environ["STORE_CAMPAIGN_RESOLUTION"] = str(args.resolution)
        return subprocess.call([sys.executable, __file__, *sys.argv[1:]])
    rng = random.Random(args.seed)
    whole = datasets.training_set(SETTINGS, SEEDS)
    results = []
    with tempfile.TemporaryDirectory(prefix="store-campaign-") as scratch:
        folder = Path(scratch)
        duration = {}
        for suffix in args.formats.split(","):
            started = time.monotonic()
            process = run_child(folder / f"timing{suffix}", "plain", folder)
            process.communicate(timeout=600)
            duration[suffix] = time.monotonic() - started
            duration[f"size{suffix}"] = store_size(folder / f"timing{suffix}")
            print(f"{suffix}: an uninterrupted write takes {duration[suffix]:.1f} s, "
                  f"{duration[f'size{suffix}'] / 1e6:.2f} MB", flush=True)
        for fault in args.faults.split(","):
            for suffix in args.formats.split(","):
                for _ in range(args.trials):
                    result = trial(fault, suffix, folder, whole, duration, rng)
                    results.append(result)
                    print(f"{fault:8} {suffix:5} at {result['moment']:5.2f} s  rc {result['rc']:4}"
                          f"  held {result['held']}  {'OK' if not result['problems'] else 'LIED'}"
                          f"  {result['note']}  {'; '.join(result['problems'])[:300]}",
                          flush=True)
    print("\n| fault | format | trials | stopped | samples held (count) | lied |")
    print("|---|---|---|---|---|---|")
    table = defaultdict(list)
    for r in results:
        table[(r["fault"], r["suffix"])].append(r)
    for (fault, suffix), rows in table.items():
        held = Counter("none" if r["held"] is None else r["held"] for r in rows)
        print(f"| {fault} | {suffix} | {len(rows)} | {sum(r['rc'] != 0 for r in rows)} | "
              f"{', '.join(f'{k}: {v}' for k, v in sorted(held.items(), key=str))} | "
              f"{sum(bool(r['problems']) for r in rows)} |")
    return 1 if any(r["problems"] for r in results) else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:5])
    else:
        sys.exit(main())
