"""Level baking and queries on a baked level: meshway beside pynavmesh's own
path finder, on the same baked mesh and the same start and end positions.

Bakes the generated level of about 10^4 triangles once (timed), then times
seeded random queries between points of the ground storey:

- pynavmesh: PathFinder.search_path(start, end), which finds the polygons
  under both positions itself and returns a string-pulled path;
- meshway: find_path alone, and Level.locate of both positions plus
  find_path; its path is the start, the portal midpoints and the end.

Path lengths are compared in the plane (x, z).  Writes JSON to --out; runs
on CPython and PyPy (Python 3.9, NumPy 1.x).
"""

import argparse
import importlib.util
import json
import math
import pathlib
import platform
import statistics
import sys
import time

import numpy as np

import meshway
import trimesh
from meshway_tools import bake_level
from pathfinder import PathFinder
from python_peers import time_call  # beside this script


def _tests_module(name):
    """A module of the tests' folder, loaded from its file: the generated
    level is the tests' own, and that folder is no package."""
    path = pathlib.Path(__file__).resolve().parents[1] / "tests" / "python" / f"{name}.py"
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # dataclasses look their class's module up
    spec.loader.exec_module(module)
    return module


make_level = _tests_module("level_generator").make_level


def plane_length(points):
    return sum(math.hypot(b[0] - a[0], b[1] - a[1]) for a, b in zip(points, points[1:]))


def ground_points(level, count, rng):
    """Random points inside random ground polygons (all corners below 0.5)."""
    ground = [i for i, p in enumerate(level.polygons) if level.vertices[p][:, level.up].max() < 0.5]
    points = []
    while len(points) < count:
        polygon = level.polygons[ground[rng.integers(len(ground))]]
        corners = level.vertices[polygon][:, level.plane]
        k = rng.integers(1, len(polygon) - 1)
        w = rng.dirichlet([1.0, 1.0, 1.0])
        x, z = w @ corners[[0, k, k + 1]]
        node = level.locate(x, 0.0, z)
        if node is not None:
            points.append((float(x), level.height_at(node, x, z), float(z)))
    return points


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--modules", type=int, default=8)
    parser.add_argument("--cells", type=int, default=9)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--min-ns", type=float, default=1e6)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    parts, _ = make_level(modules=(args.modules, args.modules), cells=args.cells, pillars=True)
    source = trimesh.Trimesh(parts.vertices, parts.faces, process=False)
    began = time.perf_counter()
    level = bake_level(source)
    bake_seconds = time.perf_counter() - began
    baked_vertices = [tuple(v) for v in level.vertices.tolist()]
    began = time.perf_counter()
    finder = PathFinder(baked_vertices, level.polygons)
    finder_seconds = time.perf_counter() - began

    rng = np.random.default_rng(args.seed)
    starts = ground_points(level, args.queries, rng)
    ends = ground_points(level, args.queries, rng)
    nodes, edges = level.nodes, level.edges

    results = {"pynavmesh": [], "find_path": [], "locate_find_path": []}
    lengths = {"pynavmesh": [], "meshway": []}
    unreached = {"pynavmesh": 0, "meshway": 0}
    for start, end in zip(starts, ends):
        s, t = level.locate(*start), level.locate(*end)
        goal = level.to_mesh(end)

        def ours():
            return meshway.find_path(nodes, edges, s, t, goal)

        def located():
            a, b = level.locate(*start), level.locate(*end)
            return meshway.find_path(nodes, edges, a, b, goal)

        def theirs():
            return finder.search_path(start, end)

        for key, call in (("pynavmesh", theirs), ("find_path", ours), ("locate_find_path", located)):
            results[key].append(min(time_call(call, args.min_ns) for _ in range(args.rounds)))
        path = ours()
        reached = s == t or len(path) > 1
        their_path = theirs()
        if not reached:
            unreached["meshway"] += 1
        if not their_path:
            unreached["pynavmesh"] += 1
        if reached and their_path:
            lengths["meshway"].append(plane_length([(start[0], start[2])] + [level.from_mesh(p) for p in path]))
            lengths["pynavmesh"].append(plane_length([(p[0], p[2]) for p in their_path]))

    ratios = [a / b for a, b in zip(lengths["meshway"], lengths["pynavmesh"]) if b > 0]
    report = {
        "python": sys.implementation.name,
        "python_version": platform.python_version(),
        "numpy": np.__version__,
        "triangles": int(len(parts.faces)),
        "polygons": len(level.polygons),
        "pieces": level.components(),
        "edges": int(len(edges)),
        "bake_seconds": bake_seconds,
        "pynavmesh_setup_seconds": finder_seconds,
        "queries": args.queries,
        "median_ns": {k: statistics.median(v) for k, v in results.items()},
        "unreached": unreached,
        "median_length": {k: statistics.median(v) for k, v in lengths.items() if v},
        "length_ratio_median": statistics.median(ratios) if ratios else None,
        "length_ratio_max": max(ratios) if ratios else None,
    }
    with open(args.out, "w") as f:
        json.dump(report, f, indent=1)
    print("%s: %d triangles baked in %.2f s into %d polygons (%d piece(s)); find_path %.1f us, "
          "locate + find_path %.1f us, pynavmesh %.1f us; midpoint path / pynavmesh path %.3f"
          % (report["python"], report["triangles"], bake_seconds, report["polygons"],
             len(report["pieces"]), report["median_ns"]["find_path"] / 1e3,
             report["median_ns"]["locate_find_path"] / 1e3, report["median_ns"]["pynavmesh"] / 1e3,
             report["length_ratio_median"] or float("nan")), file=sys.stderr)


if __name__ == "__main__":
    main()
