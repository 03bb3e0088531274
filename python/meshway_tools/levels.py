"""From a level file to meshway's arrays: bake the walkable surface first.

Raw level geometry rarely forms a navigation mesh: stair treads are joined
only by vertical risers, modules lie with small gaps between them, ramps end
inside floor triangles, exporters split vertices at seams.  Matching sides
cannot join those.  ``bake_level`` voxelises the triangles and bakes walkable
polygons for an agent of a given size, then builds meshway's arrays from the
polygons with ``mesh_to_arrays``:

    level = bake_level("level.obj")                  # y up, metres
    start, goal = level.locate(1, 0, 10), level.locate(2.5, 3, 2.5)
    path = meshway.find_path(level.nodes, level.edges, start, goal, meshway.Point(2.5, 2.5))
    level.height_at(goal, 2.5, 2.5)                  # the goal polygon's height there

Needs ``trimesh`` (to read OBJ, glTF, PLY, STL and the other formats it
knows) and ``pynavmesh`` (its voxel baker, pure Python), with what trimesh
needs for material libraries and text detection: ``pip install
"meshway[levels]"``.  All of them run on CPython and PyPy.
"""

from __future__ import annotations

import contextlib
import importlib
import io
import math
import os
import warnings
from types import ModuleType
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from .mesh import mesh_to_arrays
from .pieces import components

_AXES = {"x": 0, "y": 1, "z": 2}


class Level:
    """A baked level: meshway's arrays and the polygons behind them.

    nodes, edges: meshway's record arrays; node i is polygon i.
    vertices: (N, 3) float64, the baked polygons' corners in the source's
        frame (the same axes as the level file).
    polygons: list of vertex index lists, one per node.
    plane: the two axes (indices into a vertex) that become meshway's
        Point x and y; up: the index of the up axis.
    """

    def __init__(self, vertices: npt.NDArray[np.float64], polygons: List[List[int]],
                 up: int, scale: float, cell_height: float, agent_max_climb: float) -> None:
        self.vertices = vertices
        self.polygons = polygons
        self.up = up
        self.plane = [a for a in range(3) if a != up]
        self.cell_height = cell_height
        self.agent_max_climb = agent_max_climb
        self.nodes, self.edges = mesh_to_arrays(vertices[:, self.plane], polygons, scale=scale)
        self._labels = components(self.nodes, self.edges)
        # Each convex polygon as a fan of triangles, for exact height tests.
        fan_poly, fan = [], []
        for p, polygon in enumerate(polygons):
            for k in range(1, len(polygon) - 1):
                fan_poly.append(p)
                fan.append((polygon[0], polygon[k], polygon[k + 1]))
        self._fan_poly = np.array(fan_poly, dtype=np.int64)
        corners = vertices[np.array(fan, dtype=np.int64).reshape(-1, 3)]
        self._fan_plane = corners[:, :, self.plane]  # (T, 3, 2)
        self._fan_height = corners[:, :, up]  # (T, 3)
        self._fan_low = self._fan_plane.min(axis=1)
        self._fan_high = self._fan_plane.max(axis=1)
        self._build_buckets()

    def _build_buckets(self) -> None:
        # A uniform grid over the plane, each cell listing the fan triangles
        # whose bounds reach into it: a query then tests a handful of them.
        count = len(self._fan_poly)
        low = self._fan_low.min(axis=0) if count else np.zeros(2)
        high = self._fan_high.max(axis=0) if count else np.ones(2)
        side = max(float((high - low).max()), 1e-9) / max(1.0, math.sqrt(count))
        self._grid_origin = (float(low[0]), float(low[1]))
        self._grid_side = side
        first = np.floor((self._fan_low - low) / side).astype(np.int64)
        last = np.floor((self._fan_high - low) / side).astype(np.int64)
        buckets: Dict[Tuple[int, int], List[int]] = {}
        for t, (i0, j0, i1, j1) in enumerate(np.hstack([first, last]).tolist()):
            for i in range(i0, i1 + 1):
                for j in range(j0, j1 + 1):
                    buckets.setdefault((i, j), []).append(t)
        self._buckets = buckets
        self._fan_rows = [
            (poly, tuple(map(tuple, corners)), tuple(heights))
            for poly, corners, heights in zip(
                self._fan_poly.tolist(), self._fan_plane.tolist(), self._fan_height.tolist()
            )
        ]

    def components(self) -> List[int]:
        """Sizes of the connected pieces, largest first."""
        return [int(n) for n in np.bincount(self._labels)] if len(self._labels) else []

    def locate(self, x: float, y: float, z: float) -> Optional[int]:
        """The polygon under the position: the highest one at or below it
        (within one cell height, the bake's vertical precision) and no more
        than agent_max_climb below it; None off the mesh."""
        position = (float(x), float(y), float(z))
        u, v = position[self.plane[0]], position[self.plane[1]]
        h = position[self.up]
        side = self._grid_side
        cell = (math.floor((u - self._grid_origin[0]) / side),
                math.floor((v - self._grid_origin[1]) / side))
        best, best_height = None, -math.inf
        for t in self._buckets.get(cell, ()):
            poly, ((ax, ay), (bx, by), (cx, cy)), (ha, hb, hc) = self._fan_rows[t]
            det = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay)
            if det == 0.0:
                continue
            wb = ((u - ax) * (cy - ay) - (cx - ax) * (v - ay)) / det
            wc = ((bx - ax) * (v - ay) - (u - ax) * (by - ay)) / det
            wa = 1.0 - wb - wc
            if wa < -1e-9 or wb < -1e-9 or wc < -1e-9:
                continue
            height = wa * ha + wb * hb + wc * hc
            if h - self.agent_max_climb <= height <= h + self.cell_height and height > best_height:
                best, best_height = poly, height
        return best

    def height_at(self, node: int, x: float, z: float) -> float:
        """The height of polygon `node` at plane coordinates (x, z): a path
        point's (p.x, p.y).  Outside the polygon, its nearest fan triangle's
        plane continued."""
        fans = np.flatnonzero(self._fan_poly == int(node))
        if not fans.size:
            raise IndexError(f"node {node} is not a polygon of this level "
                             f"(it has {len(self.polygons)})")
        weights = _barycentric(self._fan_plane[fans], np.array([x, z], dtype=np.float64))
        best = int(np.argmax(weights.min(axis=1)))
        return float(weights[best] @ self._fan_height[fans[best]])


def _barycentric(triangles: npt.NDArray[np.float64], point: npt.NDArray[np.float64]) -> Any:
    """Barycentric weights of a 2-D point in each of (T, 3, 2) triangles."""
    a, b, c = triangles[:, 0], triangles[:, 1], triangles[:, 2]
    v0, v1, v2 = b - a, c - a, point - a
    det = v0[:, 0] * v1[:, 1] - v1[:, 0] * v0[:, 1]
    det = np.where(det == 0.0, np.finfo(np.float64).tiny, det)
    wb = (v2[:, 0] * v1[:, 1] - v1[:, 0] * v2[:, 1]) / det
    wc = (v0[:, 0] * v2[:, 1] - v2[:, 0] * v0[:, 1]) / det
    return np.stack([1.0 - wb - wc, wb, wc], axis=1)


Source = Union[str, "os.PathLike[str]", Any]


def bake_level(source: Source, *, up: str = "y", cell_size: float = 0.3,
               cell_height: float = 0.2, agent_height: float = 2.0,
               agent_radius: float = 0.6, agent_max_climb: float = 0.9,
               agent_max_slope: float = 45.0, scale: float = 100.0) -> Level:
    """Bake the walkable surface of a level for one kind of agent.

    source: a file path (any format trimesh reads; a scene is merged into
        one mesh) or a trimesh.Trimesh.
    up: the up axis of the source, "x", "y" or "z".
    cell_size, cell_height: the voxel size across and up, in the source's
        units; smaller is finer and slower.
    agent_*: the agent's height and radius, the highest step it climbs
        and the steepest slope it walks, in degrees.
    scale: cost units per unit of length, passed to mesh_to_arrays.

    Warns when the baked mesh has no edges, or when its largest connected
    piece holds less than half of the polygons; raises ValueError when
    nothing walkable was found.
    """
    trimesh = _optional("trimesh", "trimesh")
    NavmeshBaker = _optional("pathfinder.navmesh_baker", "pynavmesh").NavmeshBaker

    if up not in _AXES:
        raise ValueError(f"up must be 'x', 'y' or 'z', got {up!r}")
    mesh: Any = source
    if not isinstance(source, trimesh.Trimesh):
        mesh = trimesh.load(os.fspath(source), force="mesh")
    vertices = np.asarray(mesh.vertices, dtype=np.float64).reshape(-1, 3)
    faces = np.asarray(mesh.faces, dtype=np.int64).reshape(-1, 3)
    axis = _AXES[up]

    plane = [a for a in range(3) if a != axis]
    extent = np.ptp(vertices[:, plane], axis=0) if len(vertices) else np.zeros(2)
    if not (extent >= cell_size).all():
        raise ValueError(f"baking {len(faces)} triangles gave no navigation mesh: the level is "
                         f"less than one cell ({cell_size}) across")

    # The baker works with y up.  Rotate (never mirror: the baker tells a
    # floor from a ceiling by its winding) and rotate the result back.
    to_baker, from_baker = _rotations(axis)
    baker = NavmeshBaker()
    baker.add_geometry((vertices @ to_baker.T).tolist(), faces.tolist())
    said = io.StringIO()
    with contextlib.redirect_stdout(said):  # the baker prints its failures
        baked = baker.bake(cell_size=cell_size, cell_height=cell_height,
                           agent_height=agent_height, agent_radius=agent_radius,
                           agent_max_climb=agent_max_climb, agent_max_slope=agent_max_slope)
        baked_vertices, polygons = baker.get_polygonization()
    level_vertices = np.array(baked_vertices, dtype=np.float64).reshape(-1, 3) @ from_baker.T
    kept = _with_area(level_vertices[:, plane], polygons) if baked else []
    if not kept:
        reason = said.getvalue().strip() or "no walkable polygons"
        raise ValueError(f"baking {len(faces)} triangles gave no navigation mesh: {reason}")
    level = Level(level_vertices, kept, axis, float(scale), float(cell_height),
                  float(agent_max_climb))
    _warn_if_apart(level)
    return level


def _optional(module: str, package: str) -> ModuleType:
    """An optional dependency of bake_level, or an ImportError that says
    how to install it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"bake_level needs {package}, which is not installed here "
                          f"({error}): pip install \"meshway[levels]\"") from error


def _with_area(plane: npt.NDArray[np.float64], polygons: Sequence[Sequence[int]]) -> List[List[int]]:
    """The polygons whose area seen from above is not zero: a sliver that
    the baker leaves along a steep edge is nowhere to stand."""
    kept = []
    for polygon in polygons:
        corners = plane[list(polygon)]
        x, y = corners[:, 0], corners[:, 1]
        twice_area = float(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y))
        extent = float(np.ptp(corners, axis=0).max())
        if abs(twice_area) > 1e-12 * extent * extent:
            kept.append(list(polygon))
    return kept


def _rotations(axis: int) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    if axis == 1:
        rotation = np.eye(3)
    elif axis == 2:  # (x, y, z) -> (x, z, -y)
        rotation = np.array([[1.0, 0, 0], [0, 0, 1], [0, -1, 0]])
    else:  # (x, y, z) -> (-y, x, z)
        rotation = np.array([[0.0, -1, 0], [1, 0, 0], [0, 0, 1]])
    return rotation, rotation.T


def _warn_if_apart(level: Level) -> None:
    count = len(level.polygons)
    sizes = level.components()
    if len(level.edges) == 0 and count > 1:
        warnings.warn(f"the baked mesh has {count} polygons and no edges: no two of them are "
                      f"joined, so no path leaves its start polygon", stacklevel=3)
    elif 2 * sizes[0] < count:
        warnings.warn(f"the baked mesh falls apart into {len(sizes)} pieces: the largest holds "
                      f"{sizes[0]} of its {count} polygons", stacklevel=3)


__all__ = ["Level", "bake_level"]
