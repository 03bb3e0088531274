"""Draws the README's picture of a bake: a game level's walkable triangles
joined by shared vertices (one colour per piece), and the baked mesh with
20 agents' paths across its largest piece, both drawn by meshway_tools.plot.

    python examples/level_picture.py [--out examples/level_bake.png]

The level is tests/levels/nav_test.obj (three islands with ramps, raised
blocks and pillars; its licence is beside it).  Needs meshway[levels,plot].
"""

from __future__ import annotations

import argparse
import pathlib
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import trimesh  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402

from meshway_tools import Level, bake_level, components, plot  # noqa: E402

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
    # The walkable triangles as they are, each a polygon: their pieces are
    # those of mesh_to_arrays, joined only where they share vertices.
    raw = Level(vertices, faces[up >= np.cos(np.radians(MAX_SLOPE))])
    with warnings.catch_warnings():
        # The bake warns that the level falls apart; the title says so.
        warnings.simplefilter("ignore")
        level = bake_level(LEVEL)

    # The README's call: 20 agents between polygon centres of the largest piece.
    largest = np.flatnonzero(components(level.nodes, level.edges)[: len(level.polygons)] == 0)
    centres = np.array([level.vertices[p].mean(axis=0) for p in level.polygons])
    starts, goals = centres[np.random.default_rng(5).choice(largest, (2, 20))]

    figure, (before, after) = plt.subplots(1, 2, figsize=(12, 5.2))
    plot(raw, ax=before)
    before.set_title(f"raw triangles joined by shared vertices: {len(raw.components())} pieces")
    level.plot(paths=level.paths(starts, goals), ax=after)
    after.set_title(f"baked: {len(level.polygons)} polygons, {len(level.components())} pieces; "
                    "20 agents' paths")

    # The steeper faces (walls, the sides of blocks and ramps), seen from above.
    steep = [corners[f][:, [0, 2]] for f in np.flatnonzero(up < np.cos(np.radians(MAX_SLOPE)))]
    for axes in (before, after):
        axes.add_collection(PolyCollection(steep, closed=True, facecolors="none",
                                           edgecolors="0.6", linewidths=0.3, zorder=0))
        axes.set_xlabel("x (m)")
        axes.set_ylabel("z (m)")
    figure.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(out, dpi=90)
    print(f"picture of the level before and after baking: {out}")


if __name__ == "__main__":
    main()
