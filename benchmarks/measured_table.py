"""The Markdown rows a benchmark measured: printed, and written where the
documentation includes them when the run was asked to (--table), so that a
figure in the docs is always the output of a run."""

from __future__ import annotations

from pathlib import Path


def report(lines: list[str], table: Path | None) -> None:
    print("\n".join(lines))
    if table is not None:
        table.parent.mkdir(parents=True, exist_ok=True)
        table.write_text("\n".join(lines) + "\n")
