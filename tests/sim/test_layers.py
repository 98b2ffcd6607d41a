"""The layer's import graph: every import, type-checking and function-local
ones included, points down the wings (model, then measurement, then
training, then the modules that present results), and no module reaches
itself through its imports."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

import velmora_sim

PACKAGE = Path(velmora_sim.__file__).resolve().parent
# The floor of each part of the layer: a module may import its own floor and
# those below it. The shared helpers at the top level are the ground floor.
FLOORS = {"": 0, "model": 1, "measurement": 2, "training": 3, "io": 4, "plotting": 4}


def _module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE).with_suffix("").parts
    return ".".join(part for part in parts if part != "__init__")


def _floor(name: str) -> int:
    head = name.split(".")[0] if name else ""
    return FLOORS.get(head, 0) if head in FLOORS else 0


def _imports(path: Path) -> set[str]:
    """The velmora_sim modules a file imports, by their names under the
    package, wherever in the file the import stands."""
    here = _module_name(path).split(".") if _module_name(path) else []
    package = here if path.name == "__init__.py" else here[:-1]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = package[:len(package) - (node.level - 1)] if node.level > 1 else package
                target = [*base, *(node.module.split(".") if node.module else [])]
            elif node.module and node.module.split(".")[0] == "velmora_sim":
                target = node.module.split(".")[1:]
            else:
                continue
            for alias in node.names:
                candidate = [*target, alias.name]
                as_module = PACKAGE.joinpath(*candidate)
                if as_module.with_suffix(".py").is_file() or (as_module / "__init__.py").is_file():
                    found.add(".".join(candidate))
                else:
                    found.add(".".join(target))
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "velmora_sim":
                    found.add(".".join(alias.name.split(".")[1:]))
    return {name for name in found if name != _module_name(path)}


GRAPH = {_module_name(path): _imports(path) for path in PACKAGE.rglob("*.py")}


def test_every_module_belongs_to_a_known_part_of_the_layer():
    unknown = sorted(name for name in GRAPH
                     if "." not in name and name and name not in FLOORS and not name.startswith("_"))
    assert unknown == []


@pytest.mark.parametrize("name", sorted(n for n in GRAPH if n))
def test_imports_point_down_the_wings(name):
    # The package itself re-exports from every wing; each wing's own
    # package re-exports from its modules.
    upward = sorted(target for target in GRAPH[name] if _floor(target) > _floor(name))
    assert upward == []


def test_no_module_reaches_itself_through_its_imports():
    modules = {name: {t for t in targets if t in GRAPH and not t.endswith("__init__")}
               for name, targets in GRAPH.items() if name}
    cycles = []
    for start in modules:
        stack, seen = [(start, (start,))], set()
        while stack:
            node, path = stack.pop()
            for target in modules.get(node, ()):
                # A wing's package imports its own modules; a module that
                # imports its wing's package therefore looks circular.
                if target == start:
                    cycles.append(" -> ".join((*path, target)))
                elif target not in seen:
                    seen.add(target)
                    stack.append((target, (*path, target)))
    assert cycles == []


def test_velmora_is_called_from_one_module_of_the_model_wing():
    # A change of velmora's interface is then made in one place.
    callers = set()
    for path in PACKAGE.rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            names = ([alias.name for alias in node.names] if isinstance(node, ast.Import) else
                     [node.module or ""] if isinstance(node, ast.ImportFrom) and not node.level
                     else [])
            if any(name.split(".")[0] == "velmora" for name in names):
                callers.add(_module_name(path))
    assert callers == {"model._solver"}
