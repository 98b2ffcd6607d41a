"""The type stubs as a user's type checker sees them: installed where the
checkers look, matching the module at run time, and catching misuse."""

from __future__ import annotations

import re
import textwrap
from pathlib import Path

import pytest

import velmora
from users_support import REPO, finish_tool, start_tool

SITE = Path(velmora.__file__).resolve().parent
STUB_SOURCE = REPO / "velmora.pyi"


@pytest.mark.parametrize("installed", [
    pytest.param(Path("velmora.pyi"), id="beside-the-module"),
    pytest.param(Path("velmora-stubs") / "__init__.pyi", id="stub-package"),
])
def test_stub_is_installed(installed):
    path = SITE / installed
    assert path.is_file(), f"{path} was not installed"
    if STUB_SOURCE.is_file():  # running from a checkout: the install is current
        assert path.read_text() == STUB_SOURCE.read_text()


# A consistency check is only worth something if it can fail: each of these
# edits of the installed stub must be reported by stubtest against the real
# module. Each edited stub carries one edit per function, so that two runs
# cover the four edits.
STUB_EDITS = [
    pytest.param(
        "a", "    c_dd_inv: NDArray[np.float64],\n    tolerance: float,\n) -> NDArray[np.float64]:\n"
             '    """Ground-state occupations of dots',
        "    c_dd_inv: NDArray[np.float64],\n    tol: float,\n) -> NDArray[np.float64]:\n"
        '    """Ground-state occupations of dots',
        'velmora.ground_state is inconsistent, stub parameter "tol" differs from runtime '
        'parameter "tolerance"',
        id="renamed-parameter"),
    pytest.param(
        "a", "    n_charge: float,\n", "",
        'velmora.ground_state_isolated is inconsistent, stub parameter "c_gd" differs from '
        'runtime parameter "n_charge"',
        id="missing-parameter"),
    pytest.param(
        "b", "def ground_state(\n    v_g: NDArray[np.float64],\n",
        "def ground_state(\n    v_g: NDArray[np.float64],\n    /,\n",
        'velmora.ground_state is inconsistent, stub parameter "v_g" should be positional or keyword',
        id="positional-only"),
    pytest.param(
        "b", '    tolerance: float,\n) -> NDArray[np.float64]:\n    """Ground-state occupations of a',
        '    tolerance: float = ...,\n) -> NDArray[np.float64]:\n    """Ground-state occupations of a',
        'velmora.ground_state_isolated is inconsistent, stub parameter "tolerance" has a default value',
        id="invented-default"),
]

TYPED_USAGE = """
    from typing import assert_type

    import numpy as np
    from numpy.typing import NDArray

    import velmora

    v_g: NDArray[np.float64] = np.zeros((10, 2))
    c_gd = np.eye(2)
    c_dd_inv = np.eye(2)

    open_result = velmora.ground_state(v_g, c_gd, c_dd_inv, 0.1)
    assert_type(open_result, NDArray[np.float64])
    by_keyword = velmora.ground_state(tolerance=1, c_dd_inv=c_dd_inv, c_gd=c_gd, v_g=v_g)
    assert_type(by_keyword, NDArray[np.float64])
    closed = velmora.ground_state_isolated(v_g, 2, c_gd, np.eye(2), c_dd_inv, 0.5)
    assert_type(closed, NDArray[np.float64])
    totals: NDArray[np.float64] = closed.sum(axis=1)
    assert velmora.__all__ == ["ground_state", "ground_state_isolated"]
"""

PRELUDE = """
    import numpy as np
    from numpy.typing import NDArray

    import velmora

    v_g = np.zeros((10, 2))
    c_gd = np.eye(2)
    c_dd_inv = np.eye(2)
"""

# Each misuse, with the error code that mypy must report on its last line.
MISUSES = [
    pytest.param("velmora.ground_state([[0.0]], c_gd, c_dd_inv, 0.1)", "arg-type", id="list-for-array"),
    pytest.param("counts: NDArray[np.int32] = np.zeros((10, 2), dtype=np.int32)\n"
                 "velmora.ground_state(counts, c_gd, c_dd_inv, 0.1)", "arg-type", id="int32-array"),
    pytest.param("velmora.ground_state(v_g, c_gd, c_dd_inv)", "call-arg", id="missing-tolerance"),
    pytest.param("velmora.ground_state(v_g, c_gd, c_dd_inv, tol=0.1)", "call-arg", id="unknown-keyword"),
    pytest.param("velmora.ground_state(v_g, c_gd, c_dd_inv, 0.1, 5)", "call-arg", id="extra-positional"),
    pytest.param('velmora.ground_state(v_g, c_gd, c_dd_inv, "0.1")', "arg-type", id="str-tolerance"),
    pytest.param('velmora.ground_state_isolated(v_g, "two", c_gd, c_gd, c_dd_inv, 0.1)',
                 "arg-type", id="str-n-charge"),
    pytest.param("velmora.ground_state_isolated(v_g, c_gd, c_dd_inv, 0.1)", "call-arg",
                 id="isolated-with-open-arguments"),
    pytest.param("label: str = velmora.ground_state(v_g, c_gd, c_dd_inv, 0.1)", "assignment",
                 id="result-is-an-array"),
    pytest.param("velmora.ground_state_open(v_g, c_gd, c_dd_inv, 0.1)", "attr-defined",
                 id="no-such-function"),
]


def _misuse_file(case_id: str) -> str:
    return f"misuse_{case_id.replace('-', '_')}.py"


@pytest.fixture(scope="module")
def tool_runs(tmp_path_factory):
    """Every mypy and stubtest run of this module, started at once (each
    spends seconds analysing NumPy's stubs) and collected by name.

    Each runs in a scratch directory and without MYPYPATH, unless a test
    sets it, so that the checkers find the installed stubs and not the
    velmora.pyi at the top of a checkout."""
    work = tmp_path_factory.mktemp("type-checks")
    # An empty configuration, so that no user or site configuration applies.
    config = work / "mypy.ini"
    config.write_text("[mypy]\n")
    no_config = ["--config-file", str(config)]
    started = {}

    def own_directory(name):
        # stubtest keeps mypy's cache in its working directory; runs that
        # share one lock each other's cache database.
        directory = work / f"run-{name}"
        directory.mkdir()
        return directory

    started["stubtest"] = start_tool(
        ["-m", "mypy.stubtest", "velmora", "--mypy-config-file", str(config)],
        own_directory("stubtest"), MYPYPATH=None)

    source = (SITE / "velmora.pyi").read_text()
    for variant in ("a", "b"):
        edited = source
        for case in STUB_EDITS:
            case_variant, old, new, _ = case.values
            if case_variant == variant:
                assert edited.count(old) == 1, f"edit {case.id} no longer applies to the stub"
                edited = edited.replace(old, new)
        stubs = work / f"edited-{variant}"
        stubs.mkdir()
        (stubs / "velmora.pyi").write_text(edited)
        started[f"stubtest-{variant}"] = start_tool(
            ["-m", "mypy.stubtest", "velmora", "--mypy-config-file", str(config)],
            own_directory(f"stubtest-{variant}"), MYPYPATH=str(stubs))

    usage = work / "usage"
    usage.mkdir()
    (usage / "typed_usage.py").write_text(textwrap.dedent(TYPED_USAGE))
    prelude = textwrap.dedent(PRELUDE)
    for case in MISUSES:
        (usage / _misuse_file(case.id)).write_text(prelude + case.values[0] + "\n")
    files = sorted(p.name for p in usage.iterdir())
    started["mypy"] = start_tool(
        ["-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(work / "cache"), *no_config, *files], usage, MYPYPATH=None)

    finished = {name: finish_tool(process) for name, process in started.items()}
    finished["mypy-sources"] = {name: (usage / name).read_text() for name in files}
    return finished


def test_stubtest_finds_the_stub_consistent_with_the_module(tool_runs):
    result = tool_runs["stubtest"]
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("variant, old, new, message", STUB_EDITS)
def test_stubtest_reports_a_stub_that_does_not_fit(tool_runs, variant, old, new, message):
    result = tool_runs[f"stubtest-{variant}"]
    assert result.returncode != 0
    assert message in result.stdout, result.stdout


def _mypy_errors(stdout: str) -> dict[str, list[tuple[int, str]]]:
    errors: dict[str, list[tuple[int, str]]] = {}
    for match in re.finditer(r"^(\S+\.py):(\d+): error: .*\[([\w-]+)\]$", stdout, re.M):
        errors.setdefault(match[1], []).append((int(match[2]), match[3]))
    return errors


def test_mypy_finds_the_stub_and_accepts_typed_usage(tool_runs):
    result = tool_runs["mypy"]
    assert "import-not-found" not in result.stdout, result.stdout
    assert "import-untyped" not in result.stdout, result.stdout
    assert "typed_usage.py" not in _mypy_errors(result.stdout), result.stdout
    assert result.stderr == "", result.stderr


@pytest.mark.parametrize("code, error_code", MISUSES)
def test_mypy_reports_misuse(tool_runs, request, code, error_code):
    result = tool_runs["mypy"]
    name = _misuse_file(request.node.callspec.id)
    last_line = tool_runs["mypy-sources"][name].rstrip("\n").count("\n") + 1
    assert (last_line, error_code) in _mypy_errors(result.stdout).get(name, []), result.stdout
