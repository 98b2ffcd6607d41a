"""Shared helpers of the tests of what users run: the examples, the type
stubs and the README."""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
from pathlib import Path
from types import ModuleType

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"


def import_example(name: str) -> ModuleType:
    """Imports examples/<name>.py the way the scripts import each other: with
    examples/ on the module path."""
    if str(EXAMPLES) not in sys.path:
        sys.path.insert(0, str(EXAMPLES))
    return importlib.import_module(name)


def _tool_env(env_changes: dict[str, str | None]) -> dict[str, str]:
    env = dict(os.environ)
    for key, value in env_changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def start_tool(args: list[str], cwd: Path, **env_changes: str | None) -> subprocess.Popen:
    """Starts `python <args>` of this interpreter in cwd, output captured as
    text; env_changes set (or, for None, remove) environment variables.
    Several can run at once; finish_tool collects each."""
    return subprocess.Popen([sys.executable, *args], cwd=cwd, env=_tool_env(env_changes),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish_tool(process: subprocess.Popen, timeout: float = 600) -> subprocess.CompletedProcess:
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
