"""The README as a user follows it: its Python snippets run as written, its
quick-start example command works, and its test command is the one CI runs."""

from __future__ import annotations

import re
import shlex

import pytest

from users_support import REPO, finish_tool, start_tool

README = (REPO / "README.md").read_text()
CI_SCRIPT = REPO / ".ci" / "run"


def _blocks(language: str) -> list[str]:
    """The fenced code blocks of one language, in order, dedented to the
    fence's own indentation."""
    blocks = []
    for match in re.finditer(rf"^( *)```{language}\n(.*?)^\1```$", README, re.M | re.S):
        indent = len(match[1])
        blocks.append("".join(line[indent:] for line in match[2].splitlines(keepends=True)))
    return blocks


def test_python_snippets_run_in_order(capsys):
    snippets = _blocks("python")
    assert len(snippets) >= 2
    namespace: dict = {}
    for snippet in snippets:
        exec(compile(snippet, "README.md", "exec"), namespace)  # noqa: S102 - the README's own code
    # The error snippet reached its handler.
    assert "velmora refused the inputs: inputs 2 x 1" in capsys.readouterr().out


def _quick_start() -> list[str]:
    commands = [block.strip() for block in _blocks("sh")]
    return commands[:2]


def test_quick_start_test_command_is_the_one_ci_runs():
    test_command = _quick_start()[1]
    assert test_command == 'python -m pip install ".[test]" && python -m pytest'
    if CI_SCRIPT.is_file():
        script = CI_SCRIPT.read_text()
        # CI installs exactly these extras and runs pytest the same way.
        assert re.search(r'python -m pip install "\.\[test\]".*&& python -m pytest$', script, re.M)


def test_quick_start_example_command_writes_the_png(tmp_path):
    install, _, run = _quick_start()[0].partition(" && ")
    assert install == 'python -m pip install ".[examples]"'
    args = shlex.split(run)
    assert args[0] == "python"
    script, options = REPO / args[1], args[2:]
    output = options[options.index("--output") + 1]
    # As written, from a scratch directory standing in for the checkout
    # (the script is given by its full path), at a lower resolution.
    result = finish_tool(start_tool([str(script), *options, "--resolution", "80"], tmp_path))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / output).read_bytes()[:4] == b"\x89PNG"
    assert "points solved in" in result.stdout


@pytest.mark.parametrize("path", sorted(set(re.findall(r"`((?:examples|benchmarks)/[\w./]+)", README))))
def test_files_named_in_the_readme_exist(path):
    assert (REPO / path).exists(), path

