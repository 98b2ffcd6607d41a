"""The README and the guides as a user follows them: their Python snippets run
as written, the quick-start commands work on a bare machine, the wheel test
command is the one CI runs, and the README's figures are the benchmarks' own."""

from __future__ import annotations

import importlib.util
import re
import shlex
import shutil
import subprocess
import sys

import pytest

from users_support import REPO, finish_tool, start_tool

README = (REPO / "README.md").read_text()
DOCS = REPO / "docs"
# The pages whose snippets a reader runs, in reading order: the README's
# example first, then the user guide's and the simulation guide's.
GUIDES = [DOCS / "user_guide.md", DOCS / "simulation.md"]
DEVELOPMENT = (DOCS / "development.md").read_text()
CI_SCRIPT = REPO / ".ci" / "run"


def _blocks(language: str, text: str = README) -> list[str]:
    """The fenced code blocks of one language, in order, dedented to the
    fence's own indentation."""
    blocks = []
    for match in re.finditer(rf"^( *)```{language}\n(.*?)^\1```$", text, re.M | re.S):
        indent = len(match[1])
        blocks.append("".join(line[indent:] for line in match[2].splitlines(keepends=True)))
    return blocks


@pytest.mark.parametrize("page", [REPO / "README.md", *GUIDES, DOCS / "install.md"],
                         ids=lambda p: p.name)
def test_python_snippets_run_in_order(page, capsys, tmp_path, monkeypatch):
    # Each page's snippets in one namespace, as a reader pastes them, in a
    # folder of their own (they write training sets). A snippet that needs
    # PyTorch runs where it is installed (CI installs it).
    monkeypatch.chdir(tmp_path)
    snippets = _blocks("python", page.read_text())
    assert snippets
    namespace: dict = {}
    for snippet in snippets:
        if re.search(r"^import torch$", snippet, re.M) and importlib.util.find_spec("torch") is None:
            continue
        exec(compile(snippet, page.name, "exec"), namespace)  # noqa: S102 - the page's own code
    if page.name != "user_guide.md":
        return
    # The error snippet reached its handler.
    assert "velmora refused the inputs: inputs 2 x 1" in capsys.readouterr().out


def _quick_start() -> list[str]:
    commands = [block.strip() for block in _blocks("sh")]
    return commands[:2]


def test_quick_start_names_the_debian_packages_of_a_source_build():
    # A bare Debian 12 has Python but neither a compiler, nor the venv module,
    # nor Python.h: without python3-dev CMake stops before compiling anything.
    prose = README[README.index("## Quick start"):README.index("```sh")]
    commands = re.findall(r"`sudo apt install ([^`]+)`", prose)
    assert commands == ["g++ python3-venv python3-dev"]


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_a_build_without_python_h_names_the_package_that_brings_it(tmp_path):
    # The interpreter and NumPy are there; only the headers are not.
    headers = tmp_path / "include"
    headers.mkdir()
    configure = subprocess.run(
        ["cmake", "-S", str(REPO), "-B", str(tmp_path / "build"),
         f"-DPython_EXECUTABLE={sys.executable}", f"-DPython_INCLUDE_DIR={headers}"],
        capture_output=True, text=True, timeout=240)
    assert configure.returncode != 0
    report = " ".join(configure.stderr.split())
    version = "%d.%d" % sys.version_info[:2]
    assert (f"Python's development files are missing: there is no {headers}/Python.h, the "
            f"header the module is compiled against (the interpreter, Python {version} at "
            f"{sys.executable}, was found). On Debian or Ubuntu the package python3-dev "
            f"brings it: sudo apt install python3-dev (python{version}-dev if this Python "
            f"is not the system's python3)") in report
    assert "missing: Interpreter" not in configure.stdout + configure.stderr


def test_quick_start_test_command_installs_the_checkout():
    assert _quick_start()[1] == 'python3 -m pip install ".[test]" && python3 -m pytest'


def test_ci_runs_the_wheel_test_command_and_builds_the_wheel_as_the_docs_say():
    # CI runs the suite on the wheel with the development page's own command
    # line, and builds that wheel with the script the page names.
    wheel_command = [block.strip() for block in _blocks("sh", DEVELOPMENT)
                     if "dist/velmora-" in block]
    assert len(wheel_command) == 1
    assert wheel_command[0].endswith("&& python3 -m pytest")
    if CI_SCRIPT.is_file():
        script = [line.strip() for line in CI_SCRIPT.read_text().splitlines()]
        assert wheel_command[0] in script
        assert any(line.startswith('"$root/.ci/build-wheel" "$root/dist"') for line in script)
    assert ".ci/build-wheel" in [block.strip() for block in _blocks("sh", DEVELOPMENT)]
    assert ".ci/build-wheel" in README  # the quick start's way to a wheel


def test_quick_start_example_command_writes_the_png(tmp_path):
    # A bare Debian machine has no `python` and refuses pip outside a virtual
    # environment: the command makes one, enters it, and uses python3.
    make_venv, enter, install, run = _quick_start()[0].split(" && ")
    assert (make_venv, enter) == ("python3 -m venv .venv", ". .venv/bin/activate")
    assert install == 'python3 -m pip install ".[examples]"'
    args = shlex.split(run)
    assert args[0] == "python3"
    script, options = REPO / args[1], args[2:]
    output = options[options.index("--output") + 1]
    # As written, from a scratch directory standing in for the checkout
    # (the script is given by its full path), at a lower resolution.
    result = finish_tool(start_tool([str(script), *options, "--resolution", "80"], tmp_path))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / output).read_bytes()[:4] == b"\x89PNG"
    assert "points solved in" in result.stdout


_PAGES = README + "".join(page.read_text() for page in [*GUIDES, DOCS / "performance.md"]) + DEVELOPMENT


@pytest.mark.parametrize("path", sorted(set(re.findall(
    r"`((?:examples|benchmarks|docs|tests)/[\w./]+)", _PAGES))))
def test_files_named_in_the_readme_and_the_docs_exist(path):
    assert (REPO / path).exists(), path


def test_links_of_the_readme_reach_files():
    links = re.findall(r"\]\(((?:docs|examples)/[^)#]+)", README)
    assert links
    for link in links:
        assert (REPO / link).exists(), link


def test_the_readme_figures_are_the_benchmarks_own():
    # Every row of the README's performance table is a row of a table that a
    # benchmark wrote (docs/measured/), so the README cannot disagree with it.
    measured = {line.strip() for table in (DOCS / "measured").glob("*.md")
                for line in table.read_text().splitlines() if line.startswith("|")}
    section = README[README.index("## Performance"):]
    section = section[:section.index("\n## ")] if "\n## " in section else section
    rows = [line.strip() for line in section.splitlines()
            if line.startswith("| ") and not line.startswith("| benchmark")]
    assert rows
    for row in rows:
        assert row in measured, row

