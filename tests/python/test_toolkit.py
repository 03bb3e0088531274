"""The toolkit package as a whole: its public names, what it takes from
meshway, and its optional dependencies."""

import ast
import doctest
import pathlib
import sys
import types

import numpy as np
import pytest

import meshway
import meshway_tools
from meshway_tools import _bake

PACKAGE = pathlib.Path(meshway_tools.__file__).parent


def test_public_names():
    assert meshway_tools.__all__ == [
        "EDGE_DTYPE", "MAX_COST", "NODE_DTYPE", "POINT_DTYPE", "Corridor", "Level", "Link", "Paths",
        "RecordArray", "Snapped", "add_link", "bake_level", "components", "corridor", "explain_arrays",
        "find_paths", "mesh_to_arrays",
        "path_length", "plot", "pull_string", "straight_path",
    ]
    assert all(hasattr(meshway_tools, name) for name in meshway_tools.__all__)
    assert (PACKAGE / "py.typed").is_file()


def test_modules_share_only_plain_names():
    # A leading underscore keeps a name inside its module; what another
    # module needs is named plainly (modules themselves may be private).
    taken = []
    for source in PACKAGE.glob("*.py"):
        for node in ast.walk(ast.parse(source.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level and node.module:
                taken += [f"{source.name}: {node.module}.{alias.name}" for alias in node.names
                          if alias.name.startswith("_")]
    assert taken == []


def test_only_meshway_public_names_are_used():
    used = set()
    for source in PACKAGE.glob("*.py"):
        for node in ast.walk(ast.parse(source.read_text())):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "meshway":
                used.add(node.attr)
            elif isinstance(node, ast.ImportFrom) and node.module == "meshway":
                used.update(alias.name for alias in node.names)
    assert used <= set(meshway.__all__), used - set(meshway.__all__)


@pytest.mark.parametrize(
    "missing, present, message",
    [
        ("trimesh", None,
         "bake_level needs trimesh, which is not installed here (import of trimesh halted; None in sys.modules): "
         'pip install "meshway[levels]"'),
        ("pathfinder.navmesh_baker", "trimesh",
         "bake_level needs pynavmesh, which is not installed here "
         "(import of pathfinder.navmesh_baker halted; None in sys.modules): "
         'pip install "meshway[levels]"'),
    ],
)
def test_missing_optional_dependency(monkeypatch, missing, present, message):
    monkeypatch.setitem(sys.modules, missing, None)
    if present is not None:
        monkeypatch.setitem(sys.modules, present, types.ModuleType(present))
    with pytest.raises(ImportError) as raised:
        _bake.bake_level("level.obj")
    assert str(raised.value) == message


@pytest.mark.parametrize("name", ["find_paths", "straight_path", "corridor", "pull_string", "path_length",
                                  "components", "mesh_to_arrays", "add_link", "explain_arrays"])
def test_docstring_examples(name):
    # Each runs with the package's names, NumPy and meshway at hand.
    names = {"np": np, "meshway": meshway, **{n: getattr(meshway_tools, n) for n in meshway_tools.__all__}}
    (test,) = doctest.DocTestFinder(recurse=False).find(getattr(meshway_tools, name), name, globs=names)
    assert test.examples
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=print)
    assert runner.failures == 0
