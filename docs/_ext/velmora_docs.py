"""What this site needs beyond Sphinx's and sphinx-gallery's own extensions.

- The compiled module's functions carry no docstrings of their own: their
  documentation is ``velmora.pyi``, the type stubs that type checkers and
  editors read. autodoc takes each function's docstring and annotated
  signature from there, so the reference and the stubs cannot disagree.
- The API reference: one page for the compiled module and one per wing of
  velmora_sim (`WINGS`, then the top-level modules), every module found in
  the package, so a new module is never left out. Each page opens with a
  summary table of each module (autosummary) and lists the modules users
  call before, under a heading of their own, the ones the layer uses
  internally (underscored).
- The example gallery and the tutorial are sphinx-gallery's. The examples
  write their pictures to a file (``--output``) rather than leave a figure
  open, so `gallery_argv` gives each script its ``--output`` (and a small
  ``--resolution``, so that the build stays quick) and `gallery_scraper`
  hands the picture written to the gallery; the tutorial's figures are
  taken as matplotlib leaves them. A script that fails fails the build.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import shutil
import tempfile
from pathlib import Path


REPO = Path(__file__).resolve().parents[2]
STUBS = REPO / "velmora.pyi"
EXAMPLES = REPO / "examples"
# The gallery's scripts write their pictures here; `gallery_scraper` moves
# each into the gallery.
GALLERY_OUTPUT = Path(tempfile.mkdtemp(prefix="velmora-gallery-"))
# Every script that takes --resolution is run at this resolution unless it
# is named below (its own default is larger, the build quicker).
RESOLUTION = 80
RESOLUTIONS = {"double_dot_sensor": 120, "virtual_gates": 120, "charge_stability": 150}
SIM = REPO / "src" / "velmora_sim"
# velmora_sim's wings, in the order data flows through them; a module whose
# name starts with an underscore is internal (users never call it), and its
# reference comes after the user-facing modules'.
WINGS = ("model", "measurement", "training")
# Within a wing, the modules a reader meets first come first, in the order
# data flows through them; a module not named here follows, alphabetically.
FLOW = ("device", "scans", "diagrams", "dot_growth", "sensor", "noise", "charge_noise",
        "fluctuators", "peak_shape", "readout", "readout_artefacts", "artefacts", "pipeline",
        "step_noise", "lattices", "samplers", "labels", "visibility", "datasets", "stores",
        "loaders", "batches")


def _stub_functions() -> dict[str, ast.FunctionDef]:
    tree = ast.parse(STUBS.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def _stub_docstring(app, what, name, obj, options, lines):
    if not name.startswith("velmora.") or name.startswith("velmora_sim"):
        return
    function = _stub_functions().get(name.split(".", 1)[1])
    if function is not None and not any(line.strip() for line in lines):
        lines[:] = (ast.get_docstring(function) or "").splitlines()


def _stub_signature(app, what, name, obj, options, signature, return_annotation):
    if not name.startswith("velmora.") or name.startswith("velmora_sim"):
        return None
    function = _stub_functions().get(name.split(".", 1)[1])
    if function is None:
        return None
    parameters = ", ".join(
        f"{a.arg}: {ast.unparse(a.annotation)}" if a.annotation else a.arg
        for a in function.args.args)
    returns = ast.unparse(function.returns) if function.returns else None
    return f"({parameters})", returns


# What each page of velmora_sim's reference holds, in the order data flows
# through the wings; the top-level modules come last.
PAGES = {
    "model": ("The device model", "Devices, scans and the ground states velmora finds for them."),
    "measurement": ("The measurement", "The sensor, the noise of a real measurement, the readout "
                    "and the artefacts, from the ground states to the signal."),
    "training": ("Training sets", "Random devices, scans, sensors, noise and artefacts drawn "
                 "from one seed per sample, their labels, and sets of them."),
    "": ("Pictures and the layer's own tools", "Drawing diagrams and signals, and what "
         "the wings share: the checks of their inputs, units and arrays."),
}
INTERNAL_NOTE = ("The modules below are the layer's own, underscored: the wing's modules "
                 "use them, users do not call them.")


def _build_api(app):
    if tuple(PAGES) != (*WINGS, ""):
        raise RuntimeError("velmora_docs.PAGES must describe every wing of WINGS, in order, "
                           "then the top-level modules ('')")
    out = Path(app.srcdir) / "api"
    out.mkdir(exist_ok=True)
    modules = _sim_modules()
    pages = []
    for wing, (title, summary) in PAGES.items():
        name = wing or "velmora_sim"
        mine = [m for m in modules if (m.rsplit(".", 1)[0] if "." in m else "") == wing]
        public = [m for m in mine if not _internal(m)]
        internal = [m for m in mine if _internal(m)]
        prefix = f"velmora_sim.{wing}" if wing else "velmora_sim"
        page = [f"# {title}: `{prefix}`", "", summary, ""]
        if wing:
            page += [f"Every name of the tables below is imported from `velmora_sim.{wing}` "
                     f"(and those of `import velmora_sim as vs` from the package itself); each "
                     f"is documented in the module that defines it.", ""]
        page += [line for m in public for line in _module_section(m)]
        if internal:
            page += ["## Internal modules", "", INTERNAL_NOTE, ""]
            page += [line for m in internal for line in _module_section(m, level="###")]
        (out / f"{name}.md").write_text("\n".join(page))
        pages.append(name)
    (out / "velmora.md").write_text("\n".join([
        "# The compiled module: `velmora`", "",
        "Its reference comes from its type stubs, `velmora.pyi`.", "",
        # The module's docstring as the stubs give it, here rather than through
        # autodoc: the compiled module has none of its own to process.
        "```{eval-rst}", ".. module:: velmora", "",
        *(ast.get_docstring(ast.parse(STUBS.read_text())) or "").splitlines(), "",
        ".. autofunction:: velmora.ground_state", "",
        ".. autofunction:: velmora.ground_state_isolated", "```", ""]))
    index = ["# API reference", "",
             "One page for the compiled module and one for each wing of velmora_sim, in the "
             "order data flows through them. velmora_sim's public names are imported from the "
             "package itself (`import velmora_sim as vs`) or from their wing "
             "(`from velmora_sim.training import TrainingSettings`).", "",
             "```{toctree}", ":maxdepth: 2", "", "velmora", *pages, "```", ""]
    (out / "index.md").write_text("\n".join(index))


def _sim_modules() -> list[str]:
    """Every module of velmora_sim by its dotted path under the package, the
    wings in the order data flows through them, then the top-level ones."""
    found = []
    for wing in (*WINGS, ""):
        folder = SIM / wing if wing else SIM
        stems = sorted((module.stem for module in folder.glob("*.py")
                        if module.stem != "__init__"),
                       key=lambda stem: (FLOW.index(stem) if stem in FLOW else len(FLOW), stem))
        found += [f"{wing}.{stem}" if wing else stem for stem in stems]
    missing = [wing for wing in WINGS if not (SIM / wing / "__init__.py").is_file()]
    if missing:
        raise RuntimeError(f"velmora_docs.WINGS names wings velmora_sim does not have: "
                           f"{', '.join(missing)}")
    return found


def _internal(name: str) -> bool:
    return any(part.startswith("_") for part in name.split("."))


def _public_names(name: str) -> list[str]:
    """The names a module defines for users, in the order of its source."""
    module = importlib.import_module(f"velmora_sim.{name}")
    names = getattr(module, "__all__", None) or [
        n for n, obj in vars(module).items()
        if not n.startswith("_") and getattr(obj, "__module__", None) == module.__name__
        and (inspect.isclass(obj) or inspect.isfunction(obj))]
    return [n for n in names if getattr(getattr(module, n), "__module__", None) == module.__name__]


def _module_section(name: str, level: str = "##") -> list[str]:
    """A module's heading, the summary table of its public names (each
    linking to its entry below), then its docstring and members."""
    lines = [f"{level} `velmora_sim.{name}`", "", "```{eval-rst}"]
    names = _public_names(name)
    if names:
        lines += [f".. currentmodule:: velmora_sim.{name}", "", ".. autosummary::", "",
                  *(f"   {n}" for n in names), ""]
    lines += [f".. automodule:: velmora_sim.{name}", "   :members:", "```", ""]
    return lines


def gallery_argv(gallery_conf, script_vars) -> list[str]:
    """The arguments each script of the gallery runs with: its picture to
    `GALLERY_OUTPUT`, at the resolution of `RESOLUTIONS` (or `RESOLUTION`)."""
    script = Path(script_vars["src_file"])
    text = script.read_text()
    argv = []
    if '"--output"' in text:
        argv += ["--output", str(GALLERY_OUTPUT / f"{script.stem}.png")]
    if '"--resolution"' in text:
        argv += ["--resolution", str(RESOLUTIONS.get(script.stem, RESOLUTION))]
    return argv


def gallery_scraper(block, block_vars, gallery_conf):
    """The picture a script wrote to its ``--output``, else the figures
    matplotlib holds open."""
    from sphinx_gallery.scrapers import figure_rst, matplotlib_scraper

    written = GALLERY_OUTPUT / f"{Path(block_vars['src_file']).stem}.png"
    if not written.is_file():
        return matplotlib_scraper(block, block_vars, gallery_conf)
    import matplotlib.pyplot as plt

    plt.close("all")
    target = next(block_vars["image_path_iterator"])
    shutil.move(written, target)
    return figure_rst([target], gallery_conf["src_dir"])


def setup(app):
    # Before numpydoc (priority 500) turns the docstrings into sections.
    app.connect("autodoc-process-docstring", _stub_docstring, priority=400)
    app.connect("autodoc-process-signature", _stub_signature)
    app.connect("builder-inited", _build_api)
    app.connect("build-finished",
                lambda app, error: shutil.rmtree(GALLERY_OUTPUT, ignore_errors=True))
    return {"parallel_read_safe": True, "parallel_write_safe": True}
