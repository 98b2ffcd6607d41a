"""Sphinx configuration of velmora's documentation.

    python3 -m pip install ".[docs]" && python3 -m sphinx -W -b html docs docs/_build/html

The pages are Markdown (MyST), the API reference comes from the docstrings of
the installed packages (numpydoc) and, for the compiled module, from
velmora.pyi; the example gallery runs examples/ (see _ext/velmora_docs.py).
"""

import sys
from importlib import metadata
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "velmora"
release = metadata.version("velmora")
version = release
extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "numpydoc",
    "velmora_docs",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "_ext", "measured"]
myst_heading_anchors = 3
myst_enable_extensions = ["dollarmath"]
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
autodoc_member_order = "bysource"
html_theme = "alabaster"
html_title = f"velmora {release}"
# Signatures without their annotations, as NumPy's and SciPy's references
# show them: each parameter's type and unit are in its docstring's Parameters
# section, and NumPy's ArrayLike would otherwise print as the long union it
# stands for.
autodoc_typehints = "none"
