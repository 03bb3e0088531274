"""Draws the README's picture of a bake: a game level's walkable triangles
joined by shared vertices (one colour per piece), and the baked mesh with
Level.path across its largest piece.

    python examples/level_picture.py [--out examples/level_bake.png]

The level is tests/levels/nav_test.obj (three islands with ramps, raised
blocks and pillars; its licence is beside it).  Needs matplotlib and
meshway[levels].
"""

from __future__ import annotations

import argparse
import itertools
import pathlib
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import trimesh  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402

from meshway_tools import bake_level, components, mesh_to_arrays  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
LEVEL = HERE.parent / "tests" / "levels" / "nav_test.obj"
MAX_SLOPE = 45.0  # bake_level's default agent_max_slope


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=str(HERE / "level_bake.png"))
    out = pathlib.Path(parser.parse_args().out)

    mesh = trimesh.load(LEVEL, force="mesh", process=False)
    vertices, faces = np.asarray(mesh.vertices), np.asarray(mesh.faces)
    corners = vertices[faces]
    normal = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    length = np.linalg.norm(normal, axis=1)
    up = normal[:, 1] / np.where(length > 0, length, 1.0)
    walkable = faces[up >= np.cos(np.radians(MAX_SLOPE))]
    nodes, edges = mesh_to_arrays(vertices[:, [0, 2]], walkable)
    pieces = components(nodes, edges)
    with warnings.catch_warnings():
        # The bake warns that the level falls apart; the title says so.
        warnings.simplefilter("ignore")
        level = bake_level(LEVEL)

    # From one end of the largest baked piece to the other: the two
    # polygon centres farthest apart.
    baked_pieces = components(level.nodes, level.edges)
    centres = [level.vertices[p].mean(axis=0) for p in level.polygons]
    largest = np.flatnonzero(baked_pieces[: len(level.polygons)] == 0)
    start, goal = max(itertools.combinations(largest, 2),
                      key=lambda pair: float(np.linalg.norm(centres[pair[0]] - centres[pair[1]])))
    path = level.path(tuple(centres[start]), tuple(centres[goal]))
    assert path is not None
    route = [(p[level.plane[0]], p[level.plane[1]]) for p in path]

    figure, (before, after) = plt.subplots(1, 2, figsize=(12, 5.2))
    colours = plt.get_cmap("tab20")
    # Lower surfaces first, so upper ones cover what lies beneath them.
    by_height = np.argsort(vertices[walkable].mean(axis=1)[:, 1], kind="stable")
    before.add_collection(PolyCollection(
        [vertices[walkable[f]][:, [0, 2]] for f in by_height],
        facecolors=[colours(pieces[f] % 20) for f in by_height], edgecolors="white", linewidths=0.3))
    before.set_title(f"raw triangles joined by shared vertices: {pieces.max() + 1} pieces")

    polygons = [level.vertices[p][:, level.plane] for p in level.polygons]
    heights = np.array([level.vertices[p][:, level.up].mean() for p in level.polygons])
    order = np.argsort(heights, kind="stable")
    shades = plt.get_cmap("viridis")
    low, high = heights.min(), heights.max()
    after.add_collection(PolyCollection(
        [polygons[i] for i in order], facecolors=[shades((heights[i] - low) / (high - low)) for i in order],
        edgecolors="black", linewidths=0.5, alpha=0.85))
    xs, zs = zip(*route)
    after.plot(xs, zs, "-o", color="crimson", markersize=3, linewidth=1.8)
    after.annotate("start", route[0], textcoords="offset points", xytext=(5, 5))
    after.annotate("goal", route[-1], textcoords="offset points", xytext=(5, -12))
    after.set_title(f"baked: {len(level.polygons)} polygons, {len(level.components())} pieces; "
                    "colour = height")

    # The steeper faces (walls, the sides of blocks and ramps), seen from above.
    steep = [corners[f][:, [0, 2]] for f in np.flatnonzero(up < np.cos(np.radians(MAX_SLOPE)))]
    low_corner, high_corner = vertices.min(axis=0), vertices.max(axis=0)
    for axes in (before, after):
        axes.add_collection(PolyCollection(steep, closed=True, facecolors="none",
                                           edgecolors="0.6", linewidths=0.3, zorder=0))
        axes.set_xlim(low_corner[0] - 1, high_corner[0] + 1)
        axes.set_ylim(high_corner[2] + 1, low_corner[2] - 1)  # z grows towards the viewer
        axes.set_aspect("equal")
        axes.set_xlabel("x (m)")
        axes.set_ylabel("z (m)")
    figure.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(out, dpi=90)
    print(f"picture of the level before and after baking: {out}")


if __name__ == "__main__":
    main()
