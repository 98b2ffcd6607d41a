"""The statistics of a measured GaAs double dot's diagram, taken on default
training samples, beside the measured values.

Each statistic follows the definition the measured values were taken with
(docs/simulation.md's training section):

- line width: the 10-90 % rise distance of a dot-lead step along the fast
  axis, over the cell spacing along the fast axis (the distance between that
  line and the next parallel line of the same dot: its addition energy over
  its potential's change per mV along the axis);
- line jitter: the rms of a line's row-by-row position about a straight fit
  over a stretch of about 1/10 of the cell spacing each side, over the same
  spacing;
- PSD slope: the log-log slope of the fast-axis power spectrum of the signal
  inside charge cells (lines excluded: stretches of 16 points at least 3 points
  from a transition, each less its quadratic) over the upper decade below
  Nyquist;
- row offsets: each row's median inside one cell minus a smooth fit over
  rows, its sigma over the white noise's (point-to-point differences / sqrt 2),
  and the lag-1 correlation of that series;
- line wander: the same row-by-row positions about a straight fit, their
  lag-1 correlation and excess kurtosis (each sample's median over its
  lines, and every line's own, all samples' lines pooled: the measured
  ranges are the spread over the large map's lines);
- row-start transient: the points over which the rows' median start departs
  from the cell's level by more than 3 of its own noise's sigma;
- white-noise sigma and the step at a line over the signal's range (1st to
  99th percentile).

A line's position in a row and its step are read from the noisy signal: the
signal either side of the ground state's transition, each side's level a
straight fit over the pixels up to the next transition, the position where
the signal crosses the levels' mean. The sensor read is the one nearest the
swept pair. A line's track goes on into the next row within a quarter of a
cell (3 pixels at least): parallel lines of a dot are a cell apart, and a
trap's jump moves a line by far less.

The samples are taken at two scans: the samplers' default (64 x 64 points
over 2-5 cells, the pitch of the measured detail images the white noise was
taken on, 40-94 px over 2-3 cells) and 320 x 320 points over the same cells
(`--fine`), the pitch of the large map the line statistics were taken on
(see FINE). A statistic of a line's shape at the coarse pitch measures the
pixels: a step sharper than a pixel reads 0.8 pixel wide, and a line's row
positions form a staircase of whole pixels.

Run from the repository's root:

    python benchmarks/measured_statistics.py [--samples 500] [--fine 320] [--workers 8]
        [--table docs/measured/measured_statistics.md]
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from concurrent.futures import ProcessPoolExecutor
from contextlib import nullcontext
from dataclasses import replace
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from measured_table import report  # noqa: E402

from velmora_sim.training import samplers  # noqa: E402

# Pixels per axis of the scan at the large map's pitch. The map's pixels per
# cell are not recorded, but its 10-90 % width of 0.013 cells bounds them: a
# step sharper than a pixel reads 0.8 pixel, so the map had at least 62
# pixels a cell; 320 points over the default 2-5 cells give 64-160.
FINE = 320

# name, measured (text), measured interval the 10-90 % range must hold
MEASURED = [
    ("line width (10-90 %) / cell spacing", "0.013", (0.013, 0.013)),
    ("line jitter / cell spacing", "0.0088", (0.0088, 0.0088)),
    ("fast-axis noise PSD slope (log-log)", "+0.04", (0.04, 0.04)),
    ("row-offset sigma / white-noise sigma", "1.7-2.3", (1.7, 2.3)),
    ("row-offset lag-1 correlation", "0.2-0.34", (0.2, 0.34)),
    ("line wander lag-1 correlation", "0.48-0.64", (0.48, 0.64)),
    ("line wander excess kurtosis", "3-27", (3.0, 27.0)),
    ("row-start transient, points", "~17", (17.0, 17.0)),
    ("white-noise sigma / signal range", "0.0011-0.0037", (0.0011, 0.0037)),
    ("step at a line / signal range", "0.03-0.11", (0.03, 0.11)),
]


def _crossings(occupations: np.ndarray, dot: int) -> list[list[tuple[int, int]]]:
    """Per row, the dot's lead transitions: (x, direction) between pixel x
    and x + 1 where only that dot's charge changes."""
    occ = np.rint(occupations).astype(int)
    change = np.diff(occ, axis=1)  # (ny, nx - 1, n)
    only = (change[..., dot] != 0) & (np.abs(change).sum(axis=-1) == np.abs(change[..., dot]))
    return [[(int(x), int(change[r, x, dot])) for x in np.flatnonzero(only[r])]
            for r in range(occ.shape[0])]


def _any_transition(occupations: np.ndarray, reach: int = 1) -> np.ndarray:
    """Pixels within `reach` points along the fast axis of a transition."""
    occ = np.rint(occupations).astype(int)
    change = np.any(np.diff(occ, axis=1) != 0, axis=-1)
    near = np.zeros(occ.shape[:2], dtype=bool)
    for shift in range(reach):
        near[:, :-1 - shift] |= change[:, shift:]
        near[:, 1 + shift:] |= change[:, :change.shape[1] - shift]
    return near


def _step(row: np.ndarray, x: int, left: int, right: int
          ) -> tuple[float, float, float] | None:
    """The step between x and x + 1 of a row: (step, 50 % position, 10-90 %
    width in pixels), each side's level a straight fit over its pixels."""
    lo = np.arange(left, x + 1)
    hi = np.arange(x + 1, right + 1)
    if len(lo) < 3 or len(hi) < 3:
        return None
    fl = np.polyfit(lo, row[lo], 1)
    fh = np.polyfit(hi, row[hi], 1)
    step = float(np.polyval(fh, x + 0.5) - np.polyval(fl, x + 0.5))
    if step == 0:
        return None
    window = np.arange(max(left, x - 6), min(right, x + 7) + 1)
    base = np.polyval(fl, window)
    frac = (row[window] - base) / (np.polyval(fh, window) - base)

    def crossing(level: float) -> float:
        above = np.flatnonzero(frac >= level)
        if len(above) == 0 or above[0] == 0:
            return float(window[0] if len(above) else window[-1])
        i = above[0]
        f0, f1 = frac[i - 1], frac[i]
        return float(window[i - 1] + (level - f0) / (f1 - f0))

    return step, crossing(0.5), crossing(0.9) - crossing(0.1)


def sample_statistics(sample: samplers.TrainingSample
                      ) -> tuple[dict[str, float], dict[str, list[float]]]:
    """The sample's statistics (each the median over its lines where it is a
    line's), and the wander's lag-1 correlation and kurtosis of each line."""
    n = sample.device.n_dots
    distance = np.linalg.norm(sample.positions[n:, None]
                              - sample.positions[None, list(sample.swept)], axis=-1).min(axis=1)
    signal = sample.signals[int(np.argmin(distance))].values
    occ = sample.ground.occupations
    ny, nx = signal.shape
    lo_p, hi_p = np.percentile(signal, [1, 99])
    signal_range = float(hi_p - lo_p)
    near = _any_transition(occ)
    diffs = np.diff(signal, axis=1)[~(near[:, :-1] | near[:, 1:])]
    white = float(1.4826 * np.median(np.abs(diffs - np.median(diffs))) / np.sqrt(2.0))
    out: dict[str, float] = {"white": white / signal_range}

    x_axis = sample.scan.axes[0]
    mv_x = float(x_axis.values[1] - x_axis.values[0])
    arms = sample.device.lever_arms[:n]
    widths, steps, jitters, lags, kurts = [], [], [], [], []
    for dot in sample.swept:
        per_mv_x = abs(float(arms[dot] @ np.asarray(x_axis.direction)))
        energy = float(sample.device.charging_energies_mev[dot, dot])
        if per_mv_x == 0:
            continue
        cell_px = energy / per_mv_x / mv_x
        rows = _crossings(occ, dot)
        tolerance = max(3.0, 0.25 * cell_px)
        tracks: list[list[tuple[int, float]]] = []
        for r, found in enumerate(rows):
            edges = np.flatnonzero(np.any(np.diff(np.rint(occ[r]).astype(int), axis=0) != 0,
                                          axis=-1))
            for x, _ in found:
                others = edges[edges != x]
                left = int(others[others < x].max()) + 1 if np.any(others < x) else 0
                right = int(others[others > x].min()) if np.any(others > x) else nx - 1
                got = _step(signal[r], x, left, right)
                if got is None:
                    continue
                step, position, width = got
                steps.append(abs(step) / signal_range)
                widths.append(width / cell_px)
                # A line's next row continues its track within a quarter
                # of a cell (3 pixels at least, the staircase of a coarse
                # scan): a tolerance in pixels alone would cut a fine
                # scan's line at each of its traps' jumps and drop the
                # jumps the wander's kurtosis is taken from.
                for track in tracks:
                    if track[-1][0] == r - 1 and abs(track[-1][1] - position) < tolerance:
                        track.append((r, position))
                        break
                else:
                    tracks.append([(r, position)])
        stretch = max(2, int(round(0.1 * cell_px)))
        for track in tracks:
            if len(track) < 10:
                continue
            r = np.array([t[0] for t in track], dtype=float)
            p = np.array([t[1] for t in track])
            residual = p - np.polyval(np.polyfit(r, p, 1), r)
            if residual.std() > 0:
                lags.append(float(np.corrcoef(residual[:-1], residual[1:])[0, 1]))
                z = (residual - residual.mean()) / residual.std()
                kurts.append(float(np.mean(z ** 4) - 3.0))
            for c in range(stretch, len(track) - stretch, 2 * stretch + 1):
                part = slice(c - stretch, c + stretch + 1)
                local = p[part] - np.polyval(np.polyfit(r[part], p[part], 1), r[part])
                jitters.append(float(np.sqrt(np.mean(local ** 2))) / cell_px)
    for name, values in (("width", widths), ("step", steps), ("jitter", jitters),
                         ("wander_lag", lags), ("wander_kurtosis", kurts)):
        if values:
            out[name] = float(np.median(values))

    # Fast-axis spectrum inside cells: stretches of 16 points at least 3
    # points from any transition (a broadened step's tails are no noise),
    # each less its quadratic (the peak's own curvature).
    length = 16
    spectra = []
    lines = _any_transition(occ, reach=3)
    for r in range(ny):
        free = ~lines[r]
        x = 0
        while x + length <= nx:
            if free[x:x + length].all():
                part = signal[r, x:x + length]
                part = part - np.polyval(np.polyfit(np.arange(length), part, 2), np.arange(length))
                spectra.append(np.abs(np.fft.rfft(part)[1:]) ** 2)
                x += length
            else:
                x += 1
    if len(spectra) >= 8:
        power = np.mean(spectra, axis=0)
        freq = np.arange(1, length // 2 + 1) / length
        keep = freq >= 0.05
        out["psd_slope"] = float(np.polyfit(np.log(freq[keep]), np.log(power[keep]), 1)[0])

    # Row offsets inside the cell (configuration) that most rows cross.
    occ_int = np.rint(occ).astype(int)
    codes = np.unique(occ_int.reshape(-1, n), axis=0, return_inverse=True)[1].reshape(ny, nx)
    inside = ~near
    best, best_rows = None, 0
    for code in np.unique(codes):
        rows_with = int(np.sum(np.sum((codes == code) & inside, axis=1) >= 6))
        if rows_with > best_rows:
            best, best_rows = code, rows_with
    if best is not None and best_rows >= 12:
        cell = (codes == best) & inside
        yy, xx = np.nonzero(cell)
        design = np.column_stack([np.ones_like(xx), xx, yy, xx * yy, xx ** 2, yy ** 2]).astype(float)
        coef = np.linalg.lstsq(design, signal[cell], rcond=None)[0]
        residual = np.full(signal.shape, np.nan)
        residual[cell] = signal[cell] - design @ coef
        rows = [r for r in range(ny) if np.sum(cell[r]) >= 6]
        medians = np.array([np.nanmedian(residual[r]) for r in rows])
        idx = np.array(rows, dtype=float)
        medians = medians - np.polyval(np.polyfit(idx, medians, 3), idx)
        contiguous = np.diff(idx) == 1
        out["row_sigma"] = float(medians.std() / white) if white > 0 else np.nan
        if contiguous.sum() >= 8:
            out["row_lag"] = float(np.corrcoef(medians[:-1][contiguous],
                                               medians[1:][contiguous])[0, 1])

    # Row-start transient: each row's start up to its first transition
    # against a straight fit over that stretch's second half; the rows'
    # median departure, over 3 of its own noise's sigma.
    departures = []
    for r in range(ny):
        first = np.flatnonzero(near[r])
        stop = int(first[0]) if len(first) else nx
        if stop < 24:
            continue
        columns = np.arange(stop)
        tail = columns >= stop // 2
        fit = np.polyfit(columns[tail], signal[r, :stop][tail], 1)
        row = np.full(nx, np.nan)
        row[:stop] = signal[r, :stop] - np.polyval(fit, columns)
        departures.append(row)
    if len(departures) >= 5:
        profile = np.nanmedian(np.array(departures), axis=0)
        count = np.sum(~np.isnan(np.array(departures)), axis=0)
        noise = 1.25 * white / np.sqrt(np.maximum(count, 1))
        over = np.flatnonzero(np.abs(profile[:nx // 2]) > 3 * noise[:nx // 2])
        out["transient"] = float(over[-1] + 1) if len(over) and over[0] <= 1 else 0.0
    return out, {"wander_lag": lags, "wander_kurtosis": kurts}


KEYS = ["width", "jitter", "psd_slope", "row_sigma", "row_lag", "wander_lag",
        "wander_kurtosis", "transient", "white", "step"]
# The rows the large map gives, taken on a finer scan too; the white
# noise was measured on detail images of 40-94 px over 2-3 cells, the
# default scan's pitch.
LINE_KEYS = ("width", "jitter", "wander_lag", "wander_kurtosis")
# Each line's own wander (every sample's lines pooled), beside the samples'
# medians: the measured ranges are the spread over the large map's lines.
PER_LINE = {"wander_lag": "line wander lag-1 correlation, per line",
            "wander_kurtosis": "line wander excess kurtosis, per line"}


def _statistics(job: tuple[samplers.TrainingSettings, int]
                ) -> tuple[dict[str, float], dict[str, list[float]]]:
    settings, seed = job
    with warnings.catch_warnings():
        # A row-start profile of no rows long enough is left out, not warned.
        warnings.simplefilter("ignore", RuntimeWarning)
        return sample_statistics(samplers.training_sample(settings, seed))


def _run(settings: samplers.TrainingSettings, samples: int, workers: int
         ) -> tuple[dict[str, list[float]], dict[str, list[float]]]:
    """Every statistic's value over the samples, and the per-line values of
    the wander pooled over them."""
    found: dict[str, list[float]] = {key: [] for key in KEYS}
    lines: dict[str, list[float]] = {key: [] for key in PER_LINE}
    jobs = [(settings, seed) for seed in range(samples)]
    with ProcessPoolExecutor(workers) if workers > 1 else nullcontext() as pool:
        results = pool.map(_statistics, jobs, chunksize=4) if pool else map(_statistics, jobs)
        for stats, per_line in results:
            for key in KEYS:
                if key in stats and np.isfinite(stats[key]):
                    found[key].append(stats[key])
            for key in PER_LINE:
                lines[key].extend(v for v in per_line[key] if np.isfinite(v))
    return found, lines


def _cells(values: list[float], low: float, high: float) -> str:
    if not values:
        return "- | - | - | no | 0"
    p10, p25, p50, p75, p90 = np.percentile(values, [10, 25, 50, 75, 90])
    inside = "yes" if p10 <= low and high <= p90 else "no"
    return (f"{p50:.3g} | {p10:.3g} … {p90:.3g} | {p25:.3g} … {p75:.3g} | {inside} | "
            f"{len(values)}")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--samples", type=int, default=500)
    parser.add_argument("--resolution", type=int, default=None,
                        help="pixels per axis (default: the samplers' default)")
    parser.add_argument("--fine", type=int, default=FINE,
                        help="pixels per axis of the scan at the large map's pitch "
                             "(0 leaves it out)")
    parser.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1),
                        help="processes drawing samples (the figures do not depend on it)")
    parser.add_argument("--table", type=Path)
    args = parser.parse_args(argv)
    settings = samplers.TrainingSettings() if args.resolution is None else \
        samplers.TrainingSettings(scan=samplers.ScanSampler(resolution=args.resolution))
    runs = [(settings, *_run(settings, args.samples, args.workers))]
    if args.fine:
        fine = replace(settings, scan=replace(settings.scan, resolution=args.fine))
        runs.append((fine, *_run(fine, args.samples, args.workers)))
    sizes = [" x ".join(str(v) for v in run[0].scan.shape) for run in runs]
    command = "python benchmarks/measured_statistics.py" + (
        f" --samples {args.samples}" if args.samples != 500 else "") + (
        f" --resolution {args.resolution}" if args.resolution else "") + (
        f" --fine {args.fine}" if args.fine != FINE else "")
    lines = [f"{args.samples} default GaAs training samples at each scan "
             f"({' and '.join(sizes)} points), `{command}`:", ""]
    header = "| statistic | measured |"
    rule = "|---|---|"
    for size in sizes:
        header += (f" {size}: median | 10-90 % | 25-75 % | measured inside 10-90 % | "
                   f"samples with it |")
        rule += "---|---|---|---|---|"
    lines += [header, rule]
    rows = [(name, text, bounds, [run[1][key] for run in runs])
            for key, (name, text, bounds) in zip(KEYS, MEASURED)]
    for key, name in PER_LINE.items():
        text, bounds = next((t, b) for k, (_, t, b) in zip(KEYS, MEASURED) if k == key)
        rows.append((name, text, bounds, [run[2][key] for run in runs]))
    for name, text, (low, high), values in rows:
        lines.append(f"| {name} | {text} | "
                     + " | ".join(_cells(v, low, high) for v in values) + " |")
    report(lines, args.table)


if __name__ == "__main__":
    main()
