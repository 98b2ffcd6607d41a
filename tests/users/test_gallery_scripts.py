"""The scripts of examples/ in the form the documentation's gallery reads:
a docstring that opens with a one-line title underlined with "=" (the
example's page title, whole) and a paragraph after it (the summary beside
its thumbnail), and a command line that does not need the docstring, since
the gallery runs each script without it."""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest

EXAMPLES = sorted((Path(__file__).resolve().parents[2] / "examples").glob("*.py"))


@pytest.mark.parametrize("script", EXAMPLES, ids=lambda path: path.stem)
def test_a_gallery_script_has_a_whole_title_and_summary_and_runs_without_its_docstring(script):
    source = script.read_text()
    paragraphs = (ast.get_docstring(ast.parse(source)) or "").split("\n\n")
    title = paragraphs[0].splitlines()
    assert len(title) == 2 and title[1] == "=" * len(title[0]), paragraphs[0]
    assert len(paragraphs) > 1 and not paragraphs[1].startswith(" "), paragraphs[:2]
    assert re.search(r"__doc__\s*[.\[]", source) is None
