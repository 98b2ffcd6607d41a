"""The worked examples of the rules, read from ``worked_examples.txt`` beside
this file, the one table that the C++ tests, the Python tests and the property
tests all read (its header describes the format).

The test suites import this module by name: pytest puts ``tests/`` on the
import path for the ``conftest.py`` there.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

TABLE = Path(__file__).with_name("worked_examples.txt")


@dataclass(frozen=True)
class WorkedExample:
    id: str
    system: str  # "open" or "isolated"
    v: list[float]
    n_charge: float | None
    cdd: list[list[float]] | None
    c_dd_inv: list[list[float]]
    tolerance: float
    expected: list[float]

    def kwargs(self) -> dict:
        """Keyword arguments of ``ground_state`` or ``ground_state_isolated``
        (and of the reference model's functions of the same names)."""
        n = len(self.v)
        c_gd = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
        if self.system == "open":
            return dict(v_g=[self.v], c_gd=c_gd, c_dd_inv=self.c_dd_inv,
                        tolerance=self.tolerance)
        return dict(v_g=[self.v], n_charge=self.n_charge, c_gd=c_gd, cdd=self.cdd,
                    c_dd_inv=self.c_dd_inv, tolerance=self.tolerance)


def _number(text: str) -> float:
    numerator, _, denominator = text.partition("/")
    return float(numerator) / float(denominator) if denominator else float(numerator)


def _row(text: str) -> list[float]:
    return [_number(entry) for entry in text.split()]


def _matrix(text: str) -> list[list[float]]:
    return [_row(row) for row in text.split(";")]


def load() -> list[WorkedExample]:
    examples = []
    for line in TABLE.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        id_, system, v, n_charge, cdd, c_dd_inv, tolerance, expected = (
            field.strip() for field in line.split("|"))
        examples.append(WorkedExample(
            id=id_, system=system, v=_row(v),
            n_charge=None if n_charge == "-" else _number(n_charge),
            cdd=None if cdd == "-" else _matrix(cdd),
            c_dd_inv=_matrix(c_dd_inv), tolerance=_number(tolerance),
            expected=_row(expected)))
    return examples


EXAMPLES = load()
