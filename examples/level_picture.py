"""Draws the README's picture of a bake: the generated level's walkable
triangles joined by shared vertices (one colour per piece), and the baked
mesh (one piece) with a path from the ground to the upper storey.

    PYTHONPATH=tests/python python examples/level_picture.py [--out examples/level_bake.png]

The level is the tests' own (tests/python/level_generator.py), hence the
tests' folder on the module path.  Needs matplotlib and meshway[levels].
"""

from __future__ import annotations

import argparse
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import trimesh  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402

import meshway  # noqa: E402
from level_generator import make_level, walkable_faces  # noqa: E402
from meshway_tools import bake_level, components, mesh_to_arrays  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=str(HERE / "level_bake.png"))
    out = pathlib.Path(parser.parse_args().out)

    parts, layout = make_level()
    walkable = parts.faces[walkable_faces(parts)]
    nodes, edges = mesh_to_arrays(parts.vertices[:, [0, 2]], walkable)
    pieces = components(nodes, edges)
    level = bake_level(trimesh.Trimesh(parts.vertices, parts.faces, process=False))

    start_at, goal_at = (1.0, 0.0, 10.0), (2.5, 3.0, 2.5)
    start, goal = level.locate(*start_at), level.locate(*goal_at)
    assert start is not None and goal is not None
    path = meshway.find_path(level.nodes, level.edges, start, goal,
                             meshway.Point(goal_at[0], goal_at[2]))
    route = [(start_at[0], start_at[2])] + [(p.x, p.y) for p in path]

    figure, (before, after) = plt.subplots(1, 2, figsize=(11, 5.6))
    colours = plt.get_cmap("tab20")
    # Lower surfaces first, so upper storeys cover what lies beneath them.
    by_height = np.argsort(parts.vertices[walkable].mean(axis=1)[:, 1], kind="stable")
    before.add_collection(PolyCollection(
        [parts.vertices[walkable[f]][:, [0, 2]] for f in by_height],
        facecolors=[colours(pieces[f] % 20) for f in by_height], edgecolors="white", linewidths=0.4))
    before.set_title(f"raw triangles joined by shared vertices: {pieces.max() + 1} pieces")

    polygons = [level.vertices[p][:, level.plane] for p in level.polygons]
    heights = [level.vertices[p][:, level.up].mean() for p in level.polygons]
    order = np.argsort(heights, kind="stable")
    shades = plt.get_cmap("viridis")
    after.add_collection(PolyCollection(
        [polygons[i] for i in order], facecolors=[shades(heights[i] / 3.5) for i in order],
        edgecolors="black", linewidths=0.6, alpha=0.85))
    xs, zs = zip(*route)
    after.plot(xs, zs, "-o", color="crimson", markersize=3, linewidth=1.8)
    after.annotate("start (ground)", route[0], textcoords="offset points", xytext=(5, 5))
    after.annotate("goal (upper storey)", route[-1], textcoords="offset points", xytext=(5, -12))
    after.set_title(f"baked: {len(level.polygons)} polygons, {len(level.components())} piece; "
                    "colour = height")

    # Walls, risers and the sides of blocks, seen from above: lines.
    upright = np.setdiff1d(np.arange(len(parts.faces)), walkable_faces(parts, max_slope=89.0))
    lines = [parts.vertices[parts.faces[f]][:, [0, 2]] for f in upright
             if parts.part[f] in ("wall", "pillar")]
    for axes in (before, after):
        axes.add_collection(PolyCollection(lines, closed=True, facecolors="none",
                                           edgecolors="0.15", linewidths=1.5))
        axes.set_xlim(-0.5, 2 * layout.module_size + 0.6)
        axes.set_ylim(2 * layout.module_size + 0.6, -0.5)  # z grows towards the viewer
        axes.set_aspect("equal")
        axes.set_xlabel("x (m)")
        axes.set_ylabel("z (m)")
    figure.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(out, dpi=90)
    print(f"picture of the level before and after baking: {out}")


if __name__ == "__main__":
    main()
