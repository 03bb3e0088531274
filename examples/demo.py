"""meshway demo: paths across a small map, printed and drawn.

The map below is a grid of cells: '#' is a wall, every other cell is floor,
and letters mark places to walk between.  Each floor cell becomes one square
polygon of a navigation mesh; mesh_to_arrays turns the mesh into meshway's
node and edge arrays; find_path answers a few queries; straight_path pulls
each route tight; matplotlib draws the mesh, its portals, the paths through
portal midpoints (thin) and the pulled paths (bold) into examples/out/demo.png.

    python examples/demo.py [--out DIRECTORY]
"""

from __future__ import annotations

import argparse
import math
import pathlib
import sys
import textwrap

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import LineCollection, PolyCollection  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402

import meshway  # noqa: E402
from meshway_tools import RecordArray, mesh_to_arrays, path_length, straight_path  # noqa: E402

Cell = tuple[int, int]
# from, to, start point, path, the path pulled tight (None: unreachable)
Route = tuple[str, str, meshway.Point, list[meshway.Point], "list[tuple[float, float]] | None"]

MAP = """
################################
#A.....#.......................#
#......#.........########......#
#......#....#....#......#..B...#
#......#....#....#..D...#......#
#......#....#....#......#......#
#...........#....########......#
#...........#..................#
#######.....#######.....########
#...........#..................#
#..C........#.......######.....#
#...........................E..#
################################
"""

QUERIES = [("A", "B"), ("A", "C"), ("C", "E"), ("A", "D")]

COST_SCALE = 1.0  # cost units per cell width: the estimate is in cells too


def parse_map(text: str) -> tuple[list[str], dict[str, Cell]]:
    """The map's rows, and the (row, column) of every letter."""
    rows = text.strip("\n").splitlines()
    places = {
        ch: (r, c) for r, row in enumerate(rows) for c, ch in enumerate(row) if ch.isalpha()
    }
    return rows, places


def grid_mesh(
    rows: list[str],
) -> tuple[npt.NDArray[np.float64], list[list[int]], dict[Cell, int]]:
    """Vertices at the cell corners and one square face per floor cell.

    Row 0 is the top of the map; y grows upwards so the picture is upright.
    Returns the vertices, the faces (counter-clockwise) and the face of each
    floor cell.
    """
    height, width = len(rows), max(len(row) for row in rows)

    def corner(r: int, c: int) -> int:
        return r * (width + 1) + c

    vertices = np.array(
        [(c, height - r) for r in range(height + 1) for c in range(width + 1)],
        dtype=np.float64,
    )
    faces: list[list[int]] = []
    face_of: dict[Cell, int] = {}
    for r, row in enumerate(rows):
        for c, ch in enumerate(row):
            if ch != "#":
                face_of[(r, c)] = len(faces)
                faces.append(
                    [corner(r + 1, c), corner(r + 1, c + 1), corner(r, c + 1), corner(r, c)]
                )
    return vertices, faces, face_of


def cell_centre(rows: list[str], cell: Cell) -> meshway.Point:
    r, c = cell
    return meshway.Point(c + 0.5, len(rows) - r - 0.5)


def walk_length(start: meshway.Point, path: list[meshway.Point]) -> float:
    points = [(start.x, start.y)] + [(p.x, p.y) for p in path]
    return sum(math.dist(a, b) for a, b in zip(points, points[1:]))


def wrap(points: list[tuple[float, float]]) -> str:
    """Points on indented lines; no break inside a point."""
    text = " ".join(f"({x:g},\u00a0{y:g})" for x, y in points)
    wrapped = textwrap.fill(text, width=79, initial_indent="  ", subsequent_indent="  ")
    return wrapped.replace("\u00a0", " ")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="meshway demo: paths across a small map")
    parser.add_argument(
        "--out",
        type=pathlib.Path,
        default=pathlib.Path(__file__).resolve().parent / "out",
        help="directory for demo.png (default: examples/out)",
    )
    args = parser.parse_args(argv)

    rows, places = parse_map(MAP)
    print(MAP.strip("\n"))
    vertices, faces, face_of = grid_mesh(rows)
    nodes, edges = mesh_to_arrays(vertices, faces, scale=COST_SCALE)
    print(f"\nnavigation mesh: {len(nodes)} nodes, {len(edges)} edges\n")

    routes: list[Route] = []
    for a, b in QUERIES:
        start, target = face_of[places[a]], face_of[places[b]]
        start_point, target_point = cell_centre(rows, places[a]), cell_centre(rows, places[b])
        path = meshway.find_path(nodes, edges, start, target, target_point)
        corners = straight_path(nodes, edges, start, target, start_point, target_point)
        routes.append((a, b, start_point, path, corners))
        if len(path) == 1 and start != target:
            print(f"{a} -> {b}: unreachable, only the target point came back")
            continue
        length = walk_length(start_point, path)
        print(f"{a} -> {b}: {len(path)} waypoints, {length:.1f} cells to walk")
        print(wrap([(p.x, p.y) for p in path]))
        if corners is not None:
            bends = len(corners) - 2
            print(f"  pulled tight: {bends} corner{'s' * (bends != 1)}, "
                  f"{path_length(corners):.1f} cells to walk")
            print(wrap(corners))

    # A target point must be a meshway.Point; a plain tuple is refused.
    try:
        meshway.find_path(nodes, edges, 0, 1, (3.5, 2.5))  # type: ignore[arg-type]
    except TypeError as error:
        print(f"\nfind_path(..., (3.5, 2.5)) raised TypeError: {error}")

    args.out.mkdir(parents=True, exist_ok=True)
    png = args.out / "demo.png"
    draw(rows, places, vertices, faces, edges, routes, png)
    print(f"\npicture of the mesh, its portals and the paths: {png}")
    return 0


def draw(
    rows: list[str],
    places: dict[str, Cell],
    vertices: npt.NDArray[np.float64],
    faces: list[list[int]],
    edges: RecordArray,
    routes: list[Route],
    png: pathlib.Path,
) -> None:
    height, width = len(rows), max(len(row) for row in rows)
    fig, ax = plt.subplots(figsize=(width * 0.42, height * 0.42 + 0.9), dpi=110)
    ax.set_facecolor("#3b3b3b")  # walls
    ax.add_collection(
        PolyCollection(
            [vertices[face] for face in faces],
            facecolors="#f4f1e8",
            edgecolors="none",
        )
    )
    portals = [
        ((e["left"]["x"], e["left"]["y"]), (e["right"]["x"], e["right"]["y"])) for e in edges
    ]
    ax.add_collection(LineCollection(portals, colors="#9bb8d3", linewidths=0.6))
    colours = ["#d1495b", "#00798c", "#edae49", "#66a182", "#8d6cab"]
    for (a, b, start, path, corners), colour in zip(routes, colours):
        if corners is None:
            ax.plot([], [], color="grey", linestyle=":", label=f"{a} \u2192 {b}: unreachable")
            continue
        xs = [start.x] + [p.x for p in path]
        ys = [start.y] + [p.y for p in path]
        ax.plot(xs, ys, color=colour, linewidth=0.9, alpha=0.8)
        ax.plot(xs[1:-1], ys[1:-1], "o", color=colour, markersize=2.2, alpha=0.8)
        cx, cy = [x for x, _ in corners], [y for _, y in corners]
        ax.plot(cx, cy, color=colour, linewidth=3.0, label=f"{a} \u2192 {b}")
        ax.plot(cx[1:-1], cy[1:-1], "o", color=colour, markersize=6, markeredgecolor="black")
    for name, (r, c) in places.items():
        ax.text(
            c + 0.5, height - r - 0.5, name, ha="center", va="center",
            fontsize=11, fontweight="bold", color="black",
            bbox=dict(boxstyle="circle,pad=0.15", facecolor="white", edgecolor="black"),
        )
    ax.set_xlim(0, width)
    ax.set_ylim(0, height)
    ax.set_aspect("equal")
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_title(
        "meshway: floor cells, portals (blue); paths through portal midpoints (thin)\n"
        "and the same routes pulled tight by straight_path (bold)"
    )
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.01), ncol=len(routes), frameon=False)
    fig.tight_layout()
    fig.savefig(png)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
