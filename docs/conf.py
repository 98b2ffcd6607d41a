"""Sphinx configuration of velmora's documentation.

    python3 -m pip install ".[docs]" && python3 -m sphinx -W -b html docs docs/_build/html

The pages are Markdown (MyST), the API reference comes from the docstrings of
the installed packages (numpydoc, with autosummary's tables) and, for the
compiled module, from velmora.pyi; sphinx-gallery runs examples/ into the
gallery and tutorial_src/ into the tutorial (see _ext/velmora_docs.py).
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
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "sphinx_gallery.gen_gallery",
    "numpydoc",
    "velmora_docs",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "_ext", "measured", "tutorial_src"]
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
# The summary tables link to the entries autodoc writes on the same page;
# no page per object.
autosummary_generate = False
# The examples and the tutorial, run when the site is built. The examples
# that write a picture (--output) run; the others (the devices' module, the
# Dask sweep, which needs a cluster) are shown as source.
_PICTURES = sorted(p.stem for p in (Path(__file__).parents[1] / "examples").glob("*.py")
                   if '"--output"' in p.read_text())
sphinx_gallery_conf = {
    "examples_dirs": ["../examples", "tutorial_src"],
    "gallery_dirs": ["gallery", "tutorial"],
    "filename_pattern": "/(" + "|".join([*_PICTURES, "from_device_to_model"]) + r")\.py$",
    "reset_argv": "velmora_docs.gallery_argv",
    "image_scrapers": ("velmora_docs.gallery_scraper",),
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
}
