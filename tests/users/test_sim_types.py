"""The installed velmora_sim is typed: mypy --strict accepts the package as
installed (with velmora's stubs) and code that uses it, and catches misuse."""

from __future__ import annotations

from users_support import finish_tool, start_tool

USAGE = '''
import numpy as np
import velmora_sim as vs
from numpy.typing import NDArray

device = vs.Device.from_energies(["D1", "D2"], ["P1", "P2"], [[3.0, 0.5], [0.5, 3.0]],
                                 [[0.1, 0.02], [0.02, 0.1]])
diagram = vs.solve(vs.Scan(device, vs.virtual_axis(device, "D1", -5.0, 5.0, 11),
                           around={"P1": 40.0, "P2": 40.0}))
total: NDArray[np.float64] = diagram.electrons
points: int = diagram.below_zero_points
'''

MISUSE = USAGE + '''
wrong: str = diagram.tolerance
'''


def test_mypy_strict_accepts_the_package_and_its_use(tmp_path):
    (tmp_path / "usage.py").write_text(USAGE)
    (tmp_path / "misuse.py").write_text(MISUSE)
    common = ["-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
              "--cache-dir", str(tmp_path / "cache")]
    package = start_tool([*common, "-p", "velmora_sim"], tmp_path, MYPYPATH=None)
    usage = start_tool([*common, "usage.py"], tmp_path, MYPYPATH=None)
    misuse = start_tool([*common, "misuse.py"], tmp_path, MYPYPATH=None)
    for process in (package, usage):
        result = finish_tool(process, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
    result = finish_tool(misuse, timeout=300)
    assert result.returncode == 1
    wrong_line = MISUSE.splitlines().index("wrong: str = diagram.tolerance") + 1
    assert "[assignment]" in result.stdout and f"misuse.py:{wrong_line}:" in result.stdout
