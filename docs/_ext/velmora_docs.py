"""The two things this site needs beyond Sphinx's own extensions.

- The compiled module's functions carry no docstrings of their own: their
  documentation is ``velmora.pyi``, the type stubs that type checkers and
  editors read. autodoc takes each function's docstring and annotated
  signature from there, so the reference and the stubs cannot disagree.
- The API reference lists the compiled module and every module of
  velmora_sim found in the package, so a new module is never left out: the
  modules users call first, then under a heading of their own the ones the
  layer uses internally (underscored), wing by wing (`WINGS`).
- The example gallery: every script of ``examples/`` that draws a picture is
  run when the site is built, at a small resolution so that the build stays
  quick, and gets a page with its description (the script's docstring), the
  picture it wrote and its source. The scripts that draw nothing are shown
  as source. A script that fails fails the build.
"""

from __future__ import annotations

import ast
import subprocess
import sys
import time
from pathlib import Path

from sphinx.util import logging

REPO = Path(__file__).resolve().parents[2]
STUBS = REPO / "velmora.pyi"
EXAMPLES = REPO / "examples"
SIM = REPO / "src" / "velmora_sim"
# velmora_sim's wings, in the order data flows through them; a module whose
# name starts with an underscore is internal (users never call it), and its
# reference comes after the user-facing modules'.
WINGS = ("model", "measurement", "training")

# Every script that takes --output and --resolution draws a picture and is
# run, at this resolution unless it is named below (its own default is
# larger); the others are shown as source.
RESOLUTION = 80
RESOLUTIONS = {"double_dot_sensor": 120, "virtual_gates": 120, "charge_stability": 150}


def _examples() -> tuple[dict[str, int], list[str]]:
    pictures, source_only = {}, []
    for script in sorted(EXAMPLES.glob("*.py")):
        text = script.read_text()
        if '"--output"' in text and '"--resolution"' in text:
            pictures[script.stem] = RESOLUTIONS.get(script.stem, RESOLUTION)
        else:
            source_only.append(script.stem)
    return pictures, source_only

logger = logging.getLogger(__name__)


def _stub_functions() -> dict[str, ast.FunctionDef]:
    tree = ast.parse(STUBS.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def _stub_docstring(app, what, name, obj, options, lines):
    if what == "module" and name == "velmora" and not any(line.strip() for line in lines):
        lines[:] = (ast.get_docstring(ast.parse(STUBS.read_text())) or "").splitlines()
        return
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


def _gallery_page(name: str, picture: str | None, seconds: float | None) -> str:
    source = (EXAMPLES / f"{name}.py").read_text()
    doc = ast.get_docstring(ast.parse(source)) or name
    title, _, rest = doc.partition("\n")
    page = [f"# {title.strip()}", "", f"`examples/{name}.py`", "", "```text", rest.strip(), "```", ""]
    if picture is not None:
        page += [f"The picture below was drawn when this site was built, in {seconds:.1f} s, by",
                 "", "```sh", picture, "```", "",
                 f"```{{image}} {name}.png", f":alt: the picture drawn by examples/{name}.py", "```", ""]
    page += [f"```{{literalinclude}} ../../examples/{name}.py", ":language: python", "```", ""]
    return "\n".join(page)


def _build_gallery(app):
    out = Path(app.srcdir) / "gallery"
    out.mkdir(exist_ok=True)
    entries = []
    pictures, source_only = _examples()
    for name, resolution in pictures.items():
        png = out / f"{name}.png"
        command = [sys.executable, str(EXAMPLES / f"{name}.py"), "--output", str(png),
                   "--resolution", str(resolution)]
        start = time.perf_counter()
        run = subprocess.run(command, capture_output=True, text=True, cwd=out, timeout=600)
        seconds = time.perf_counter() - start
        if run.returncode != 0:
            raise RuntimeError(f"examples/{name}.py failed:\n{run.stderr}")
        logger.info(f"gallery: examples/{name}.py drew {png.name} in {seconds:.1f} s")
        shown = f"python3 examples/{name}.py --output {name}.png --resolution {resolution}"
        (out / f"{name}.md").write_text(_gallery_page(name, shown, seconds))
        entries.append(name)
    for name in source_only:
        (out / f"{name}.md").write_text(_gallery_page(name, None, None))
        entries.append(name)
    index = ["# Example gallery", "",
             "The scripts of `examples/`, each run when this site is built (at a small",
             "resolution; run them without `--resolution` for the full-size pictures).",
             "They need the `examples` extra: `python3 -m pip install \".[examples]\"`.", "",
             "```{toctree}", ":maxdepth: 1", "", *entries, "```", ""]
    (out / "index.md").write_text("\n".join(index))


def _build_api(app):
    out = Path(app.srcdir) / "api"
    out.mkdir(exist_ok=True)
    page = ["# API reference", "",
            "The compiled module's reference comes from its type stubs, `velmora.pyi`; "
            "velmora_sim's from its docstrings. velmora_sim's public names are imported "
            "from the package itself (`import velmora_sim as vs`); each is documented "
            "in the module that defines it.", "",
            "## `velmora`", "", "```{eval-rst}", ".. automodule:: velmora", "   :no-members:", "",
            ".. autofunction:: velmora.ground_state", "",
            ".. autofunction:: velmora.ground_state_isolated", "```", ""]
    modules = _sim_modules()
    user_facing = [name for name in modules if not _internal(name)]
    page += ["## `velmora_sim`", "",
             "The modules a user calls, from the device to the training set.", ""]
    page += [line for name in user_facing for line in _module_section(name)]
    page += ["## `velmora_sim`'s internal modules", "",
             "What the layer's own modules share: the checks of its inputs, velmora's "
             "rules as the layer must know them, units, thermal expectations, the "
             "sensors' charge and the averages over a point's dwell. Users do not "
             "call them.", ""]
    page += [line for name in modules if _internal(name) for line in _module_section(name)]
    (out / "index.md").write_text("\n".join(page))


def _sim_modules() -> list[str]:
    """Every module of velmora_sim by its dotted path under the package, the
    wings in the order data flows through them, then the top-level ones."""
    found = []
    for wing in (*WINGS, ""):
        folder = SIM / wing if wing else SIM
        found += [f"{wing}.{module.stem}" if wing else module.stem
                  for module in sorted(folder.glob("*.py")) if module.stem != "__init__"]
    missing = [wing for wing in WINGS if not (SIM / wing / "__init__.py").is_file()]
    if missing:
        raise RuntimeError(f"velmora_docs.WINGS names wings velmora_sim does not have: "
                           f"{', '.join(missing)}")
    return found


def _internal(name: str) -> bool:
    return any(part.startswith("_") for part in name.split("."))


def _module_section(name: str) -> list[str]:
    return [f"### `velmora_sim.{name}`", "", "```{eval-rst}",
            f".. automodule:: velmora_sim.{name}", "   :members:", "```", ""]


def setup(app):
    # Before numpydoc (priority 500) turns the docstrings into sections.
    app.connect("autodoc-process-docstring", _stub_docstring, priority=400)
    app.connect("autodoc-process-signature", _stub_signature)
    app.connect("builder-inited", _build_api)
    app.connect("builder-inited", _build_gallery)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
