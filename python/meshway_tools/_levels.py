"""From a level file to meshway's arrays and 3-D paths: bake the walkable
surface first.

Raw level geometry rarely forms a navigation mesh: stair treads are joined
only by vertical risers, modules lie with small gaps between them, ramps end
inside floor triangles, exporters split vertices at seams.  Matching sides
cannot join those.  ``bake_level`` voxelises the triangles and bakes walkable
polygons for an agent of a given size, then builds meshway's arrays from the
polygons with ``mesh_to_arrays``; a ``Level`` answers in positions of the
level file:

    level = bake_level("level.obj")                  # y up, metres
    path = level.path((1, 0, 10), (2.5, 3, 2.5))     # [(x, y, z), ...] on the floor
    level.add_link((4, 0, 4), (4, 3, 5))             # a ladder
    level.save("level.npz"); level = Level.load("level.npz")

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
import sys
import time
import warnings
import zipfile
from types import ModuleType
from typing import (
    Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union,
)

import numpy as np
import numpy.typing as npt

import meshway

from ._batch import find_paths
from ._links import add_link as add_link_arrays
from ._mesh import mesh_to_arrays
from ._pieces import components

_AXES = {"x": 0, "y": 1, "z": 2}
_FLOAT32_MAX = float(np.finfo(np.float32).max)

XY = Tuple[float, float]
XYZ = Tuple[float, float, float]
Path3 = List[XYZ]


class Snapped(NamedTuple):
    """A point of the mesh: the polygon (node) it lies on and its position
    in the level's axes."""

    node: int
    point: XYZ


class Link(NamedTuple):
    """An off-mesh link of a level: its node in the arrays, the polygon and
    position of its start and of its end, its cost and whether it also goes
    back from end to start."""

    node: int
    start_node: int
    start: XYZ
    end_node: int
    end: XYZ
    cost: int
    bidirectional: bool


class Level:
    """A baked level: meshway's arrays and the polygons behind them.

    nodes, edges: meshway's record arrays; node i < len(polygons) is
        polygon i, the nodes after them are links (see add_link).  Their
        points are in cost units: a plane position p of the level is
        p * scale there (centimetres for a level in metres, at the default
        scale of 100), so that the search's estimate, the distance between
        centroids, is in the unit of the edge costs and steers the search
        as far as it can.  to_mesh() and from_mesh() convert; path() and
        paths() do it for the caller.
    vertices: (N, 3) float64, the baked polygons' corners in the source's
        frame (the same axes as the level file).
    polygons: list of vertex index lists, one per polygon.
    plane: the two axes (indices into a vertex) that become meshway's
        Point x and y; up: the index of the up axis.
    links: the off-mesh links, in the order they were added.
    snap_distance: how far from the mesh path() and add_link() look for a
        position: agent_radius + agent_max_climb by default (the margin the
        bake leaves along walls, and a step), which may be set.
    The bake's settings (cell_size, cell_height, agent_height,
    agent_radius, agent_max_climb, agent_max_slope, scale) are attributes.

    Positions are (x, y, z) in the level's axes; plane positions are the
    two plane coordinates in order, (x, z) for a y-up level, which are a
    path point's (p.x, p.y).
    """

    def __init__(self, vertices: npt.NDArray[np.float64], polygons: List[List[int]],
                 up: int, scale: float, cell_height: float, agent_max_climb: float, *,
                 cell_size: float = 0.3, agent_height: float = 2.0, agent_radius: float = 0.6,
                 agent_max_slope: float = 45.0) -> None:
        self.vertices = np.asarray(vertices, dtype=np.float64).reshape(-1, 3)
        self.polygons = [list(map(int, polygon)) for polygon in polygons]
        self.up = int(up)
        self.plane = [a for a in range(3) if a != self.up]
        self.scale = float(scale)
        if not (math.isfinite(self.scale) and self.scale > 0.0):
            raise ValueError(f"scale must be a positive finite number of cost units per unit of length, "
                             f"got {scale!r}")
        self.cell_size = float(cell_size)
        self.cell_height = float(cell_height)
        self.agent_height = float(agent_height)
        self.agent_radius = float(agent_radius)
        self.agent_max_climb = float(agent_max_climb)
        self.agent_max_slope = float(agent_max_slope)
        self.snap_distance = self.agent_radius + self.agent_max_climb
        self.links: List[Link] = []
        self.nodes, self.edges = mesh_to_arrays(self.vertices[:, self.plane] * self.scale,
                                                self.polygons)
        self._build_fans()
        self._build_buckets()
        self._build_outlines()
        self._graph_changed()

    # ------------------------------------------------------------ building

    def _build_fans(self) -> None:
        # Each convex polygon as a fan of triangles, for exact height tests.
        fan_poly: List[int] = []
        fan: List[Tuple[int, int, int]] = []
        self._fans_of: List[range] = []
        for p, polygon in enumerate(self.polygons):
            first = len(fan)
            for k in range(1, len(polygon) - 1):
                fan_poly.append(p)
                fan.append((polygon[0], polygon[k], polygon[k + 1]))
            self._fans_of.append(range(first, len(fan)))
        self._fan_poly = np.array(fan_poly, dtype=np.int64)
        corners = self.vertices[np.array(fan, dtype=np.int64).reshape(-1, 3)]
        self._fan_corners = corners  # (T, 3, 3), in the level's axes
        self._fan_plane = corners[:, :, self.plane]  # (T, 3, 2)
        self._fan_low = self._fan_plane.min(axis=1)
        self._fan_high = self._fan_plane.max(axis=1)
        self._fan_xyz = [tuple(map(tuple, triangle)) for triangle in corners.tolist()]
        self._fan_bounds = [tuple(map(tuple, pair)) for pair in
                            np.stack([self._fan_low, self._fan_high], axis=1).tolist()]
        # (polygon, plane corners, heights) of each fan triangle.
        self._fan_rows: List[Tuple[int, Tuple[XY, XY, XY], XYZ]] = [
            (poly, ((a[0], a[1]), (b[0], b[1]), (c[0], c[1])), (heights[0], heights[1], heights[2]))
            for poly, (a, b, c), heights in zip(
                fan_poly, self._fan_plane.tolist(), corners[:, :, self.up].tolist()
            )
        ]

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

    def _build_outlines(self) -> None:
        # Each polygon's outline in the plane as meshway stores its corners
        # (float32, in cost units), counter-clockwise, for following paths
        # over the mesh.
        plane = self._from_mesh_array(self._to_mesh_array(self.vertices[:, self.plane]))
        largest = float(np.abs(plane).max()) if len(plane) else 1.0
        # A few float32 roundings at that size (a path's points are float32),
        # far below the distance between two corners of the voxel grid.
        self._near = max(largest, 1.0) * 2.0**-21
        self._outlines: List[List[Tuple[float, float, float, float, float]]] = []
        for polygon in self.polygons:
            corners = plane[polygon].tolist()
            twice_area = sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1)
                             in zip(corners, corners[1:] + corners[:1]))
            if twice_area < 0:  # clockwise, seen with x right and y up
                corners.reverse()
            sides = []
            for i, (x0, y0) in enumerate(corners):
                x1, y1 = corners[(i + 1) % len(corners)]
                sides.append((x0, y0, x1 - x0, y1 - y0, math.hypot(x1 - x0, y1 - y0)))
            self._outlines.append(sides)

    def _graph_changed(self) -> None:
        count = len(self.polygons)
        self._labels = components(self.nodes, self.edges)
        starts = self.nodes["edge_start"][:count].tolist()
        runs = self.nodes["edge_count"][:count].tolist()
        to = self.edges["to"].tolist()
        ends = self._from_mesh_array(np.stack(
            [self.edges["left"]["x"], self.edges["left"]["y"],
             self.edges["right"]["x"], self.edges["right"]["y"]], axis=1)).tolist()
        # The portals between polygons; those into links are in _link_ends.
        self._portals = [
            [(to[e], *ends[e]) for e in range(s, s + n) if to[e] < count]
            for s, n in zip(starts, runs)
        ]
        self._link_ends: Dict[int, List[Tuple[XY, int, XY]]] = {}
        for link in self.links:
            a, b = self._plane_of(link.start), self._plane_of(link.end)
            self._link_ends.setdefault(link.start_node, []).append((a, link.end_node, b))
            if link.bidirectional:
                self._link_ends.setdefault(link.end_node, []).append((b, link.start_node, a))

    # ------------------------------------------------------------ queries

    def components(self) -> List[int]:
        """Sizes of the connected pieces, largest first, counting polygons
        (links join pieces but are no area)."""
        labels = self._labels[: len(self.polygons)]
        return sorted((int(n) for n in np.bincount(labels) if n), reverse=True) if len(labels) else []

    def storeys_at(self, x: float, z: float) -> List[Tuple[int, float]]:
        """Every polygon under the plane position (x, z), with its height
        there, highest first: (node, height) pairs, for a caller that does not
        know the height.  Empty off the mesh, and for a position that is not
        finite."""
        u, v = float(x), float(z)
        if not (math.isfinite(u) and math.isfinite(v)):
            return []
        side = self._grid_side
        cell = (math.floor((u - self._grid_origin[0]) / side),
                math.floor((v - self._grid_origin[1]) / side))
        found: Dict[int, float] = {}
        for t in self._buckets.get(cell, ()):
            poly, ((ax, ay), (bx, by), (cx, cy)), (ha, hb, hc) = self._fan_rows[t]
            det = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay)
            if det == 0.0 or poly in found:
                continue
            wb = ((u - ax) * (cy - ay) - (cx - ax) * (v - ay)) / det
            wc = ((bx - ax) * (v - ay) - (u - ax) * (by - ay)) / det
            wa = 1.0 - wb - wc
            if wa >= -1e-9 and wb >= -1e-9 and wc >= -1e-9:
                found[poly] = ha + wb * (hb - ha) + wc * (hc - ha)
        return sorted(found.items(), key=lambda item: (-item[1], item[0]))

    def locate(self, x: float, y: float, z: float) -> Optional[int]:
        """The polygon under the position: the highest one at or below it
        (within one cell height, the bake's vertical precision) and no more
        than agent_max_climb below it; None off the mesh, and for a position
        that is not finite.  nearest() also finds positions beside the mesh."""
        position = (float(x), float(y), float(z))
        if not all(map(math.isfinite, position)):
            return None
        h = position[self.up]
        for node, height in self.storeys_at(position[self.plane[0]], position[self.plane[1]]):
            if h - self.agent_max_climb <= height <= h + self.cell_height:
                return node
        return None

    def nearest(self, x: float, y: float, z: float,
                max_distance: Optional[float] = None) -> Optional[Snapped]:
        """The closest point of the mesh to the position, by distance in
        3-D, with the polygon it lies on: Snapped(node, (x, y, z)); None when
        no point of the mesh lies within max_distance (snap_distance when
        not given; math.inf looks everywhere), and for a position that is not
        finite.  For spawn points, clicks and agents pushed off the mesh; the
        point lies on its polygon, so a path can start or end there."""
        reach = self.snap_distance if max_distance is None else float(max_distance)
        if not reach >= 0.0:
            raise ValueError(f"max_distance must be a distance of 0 or more, got {reach!r}")
        position = (float(x), float(y), float(z))
        if not all(map(math.isfinite, position)):
            return None
        best: Optional[Tuple[float, int, XYZ]] = None
        for t in self._fans_near(position[self.plane[0]], position[self.plane[1]], reach):
            point = _closest_on_triangle(position, *self._fan_xyz[t])
            d2 = sum((p - q) * (p - q) for p, q in zip(point, position))
            if best is None or d2 < best[0]:
                best = (d2, t, point)
        if best is None or not math.sqrt(best[0]) <= reach:
            return None
        return Snapped(self._fan_rows[best[1]][0], best[2])

    def _fans_near(self, u: float, v: float, reach: float) -> List[int]:
        """The fan triangles whose plane bounds come within `reach` of (u, v),
        in order."""
        side, (ox, oy) = self._grid_side, self._grid_origin
        try:
            i0, i1 = math.floor((u - reach - ox) / side), math.floor((u + reach - ox) / side)
            j0, j1 = math.floor((v - reach - oy) / side), math.floor((v + reach - oy) / side)
            many = (i1 - i0 + 1) * (j1 - j0 + 1) > len(self._buckets)
        except OverflowError:  # a reach as large as the floats go
            many = True
        if many:
            candidates: Iterable[int] = range(len(self._fan_rows))
        else:
            found: set[int] = set()
            for i in range(i0, i1 + 1):
                for j in range(j0, j1 + 1):
                    found.update(self._buckets.get((i, j), ()))
            candidates = sorted(found)
        near = []
        for t in candidates:
            (lu, lv), (hu, hv) = self._fan_bounds[t]
            du, dv = max(lu - u, u - hu, 0.0), max(lv - v, v - hv, 0.0)
            if du * du + dv * dv <= reach * reach:
                near.append(t)
        return near

    def height_at(self, node: int, x: float, z: float) -> float:
        """The height of polygon `node` at plane coordinates (x, z): a path
        point's (p.x, p.y).  Outside the polygon, its nearest fan triangle's
        plane continued."""
        index = int(node)
        if not 0 <= index < len(self.polygons):
            raise IndexError(f"node {node} is not a polygon of this level "
                             f"(it has {len(self.polygons)})")
        u, v = float(x), float(z)
        best, height = -math.inf, math.nan
        for t in self._fans_of[index]:
            _, ((ax, ay), (bx, by), (cx, cy)), (ha, hb, hc) = self._fan_rows[t]
            det = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay)
            if det == 0.0:
                det = sys.float_info.min
            wb = ((u - ax) * (cy - ay) - (cx - ax) * (v - ay)) / det
            wc = ((bx - ax) * (v - ay) - (u - ax) * (by - ay)) / det
            wa = 1.0 - wb - wc
            if min(wa, wb, wc) > best:
                # Exact on a level triangle.
                best, height = min(wa, wb, wc), ha + wb * (hb - ha) + wc * (hc - ha)
        return height

    # ------------------------------------------------------------ paths

    def path(self, start_position: Sequence[float], goal_position: Sequence[float], *,
             straight: bool = True) -> Optional[Path3]:
        """The path from one position to another over the floor, as a list
        of (x, y, z) points in the level's axes.

        Each position is snapped to the mesh with nearest() within
        snap_distance; the path runs from the snapped start to the snapped
        goal.  straight=True gives the corners of the shortest walk
        (straight_path), straight=False the midpoint of every portal crossed
        (find_path).  Each point's height is that of a polygon it lies on,
        found by following the path over the mesh from the start's polygon
        (so stacked storeys are told apart); an off-mesh link shows as its
        start and its end, two points even where they share a plane
        position.  None when a position is off the mesh (beyond
        snap_distance, or not finite) or the goal cannot be reached."""
        ends = self._snap_pair(start_position, goal_position)
        if ends is None:
            return None
        return self._routes([ends], bool(straight), 1)[0]

    def paths(self, starts: npt.ArrayLike, goals: npt.ArrayLike, *, straight: bool = True,
              threads: int = 1) -> List[Optional[Path3]]:
        """path() for many pairs of positions: starts and goals are (Q, 3)
        arrays of positions; the result holds one path (or None) per pair, as
        path() gives it.  The searches run in meshway_tools.find_paths, on
        `threads` threads; the snapping and heights run here."""
        start_array, goal_array = _positions("starts", starts), _positions("goals", goals)
        if len(start_array) != len(goal_array):
            raise ValueError(f"starts has {len(start_array)} positions but goals has "
                             f"{len(goal_array)}: pass one goal per start")
        if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
            raise ValueError(f"threads must be a positive whole number, got {threads!r}")
        pairs = [self._snap_pair(s, g) for s, g in zip(start_array.tolist(), goal_array.tolist())]
        asked = [(i, pair) for i, pair in enumerate(pairs) if pair is not None]
        result: List[Optional[Path3]] = [None] * len(pairs)
        if asked:
            routes = self._routes([pair for _, pair in asked], bool(straight), int(threads))
            for (i, _), route in zip(asked, routes):
                result[i] = route
        return result

    def _routes(self, ends: List[Tuple[_End, _End]], straight: bool, threads: int) -> List[Optional[Path3]]:
        """The 3-D path between each pair of snapped ends, None where the
        goal cannot be reached: one batch for all of them (the arrays are
        the level's own, so no search meets broken data unless a caller
        changed them)."""
        found = find_paths(
            self.nodes, self.edges,
            np.array([start.node for start, _ in ends], dtype=np.uint64),
            np.array([goal.node for _, goal in ends], dtype=np.uint64),
            np.array([goal.mesh for _, goal in ends], dtype=np.float32).reshape(-1, 2),
            start_points=np.array([start.mesh for start, _ in ends], dtype=np.float32).reshape(-1, 2),
            straight=straight, threads=threads)
        plane = self._from_mesh_array(found.points.astype(np.float64)).tolist()
        bounds = found.offsets.tolist()
        routes: List[Optional[Path3]] = []
        for k, (start, goal) in enumerate(ends):
            if not found.reached[k]:
                routes.append(None)
                continue
            points = [(x, y) for x, y in plane[bounds[k]:bounds[k + 1]]]
            if not straight:
                points.insert(0, start.point)
            routes.append(self._lift(points, start.node, goal.node))
        return routes

    def _snap_pair(self, start_position: Any, goal_position: Any) -> Optional[Tuple[_End, _End]]:
        """Both positions snapped, with their points as meshway stores them;
        None when either is off the mesh."""
        ends = []
        for name, position in (("start_position", start_position), ("goal_position", goal_position)):
            snapped = self.nearest(*_position3(name, position))
            if snapped is None:
                return None
            mesh = self._to_mesh_array(np.array(self._plane_of(snapped.point)))
            u, v = self._from_mesh_array(mesh.astype(np.float64)).tolist()
            x, y = mesh.tolist()
            ends.append(_End(snapped.node, (u, v), (x, y)))
        return ends[0], ends[1]

    def to_mesh(self, position: Sequence[float]) -> meshway.Point:
        """The point of the arrays that holds the (x, y, z) position: its two
        plane coordinates times scale, as float32."""
        x, y = self._to_mesh_array(np.array(self._plane_of(_position3("position", position)))).tolist()
        return meshway.Point(x, y)

    def from_mesh(self, point: Any) -> XY:
        """The plane position (in the level's units) of a point of the
        arrays: a meshway.Point, or an (x, y) pair, divided by scale."""
        if isinstance(point, meshway.Point):
            point = (point.x, point.y)
        try:
            x, y = (float(c) for c in point)
        except (TypeError, ValueError):
            raise TypeError(f"point must be a meshway.Point or an (x, y) pair, got {point!r}") from None
        u, v = self._from_mesh_array(np.array([x, y], dtype=np.float64)).tolist()
        return u, v

    def _to_mesh_array(self, plane: npt.NDArray[np.float64]) -> npt.NDArray[np.float32]:
        with np.errstate(over="ignore"):  # bake and load refuse what overflows here
            return (plane * self.scale).astype(np.float32)

    def _from_mesh_array(self, mesh: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
        return np.asarray(mesh, dtype=np.float64) / self.scale

    def _plane_of(self, position: Sequence[float]) -> XY:
        return float(position[self.plane[0]]), float(position[self.plane[1]])

    def _position(self, node: int, point: XY) -> XYZ:
        position = [0.0, 0.0, 0.0]
        position[self.plane[0]], position[self.plane[1]] = point
        position[self.up] = self._height_on(node, point)
        return (position[0], position[1], position[2])

    def _height_on(self, node: int, point: XY) -> float:
        """The height of polygon `node` at `point`, or at the point of the
        polygon nearest to it in the plane: a path's float32 point may lie a
        rounding outside, and a polygon can be a steep sliver beside a step."""
        u, v = point
        best, height = math.inf, math.nan
        for t in self._fans_of[node]:
            _, corners, heights = self._fan_rows[t]
            (ax, ay), (bx, by), (cx, cy) = corners
            ha, hb, hc = heights
            det = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay)
            if det != 0.0:
                wb = ((u - ax) * (cy - ay) - (cx - ax) * (v - ay)) / det
                wc = ((bx - ax) * (v - ay) - (u - ax) * (by - ay)) / det
                if wb >= 0.0 and wc >= 0.0 and wb + wc <= 1.0:
                    return ha + wb * (hb - ha) + wc * (hc - ha)
            for k in range(3):
                (px, py), (qx, qy), hp, hq = corners[k], corners[k - 2], heights[k], heights[k - 2]
                dx, dy = qx - px, qy - py
                length2 = dx * dx + dy * dy
                s = 0.0 if length2 == 0.0 else max(0.0, min(1.0, ((u - px) * dx + (v - py) * dy) / length2))
                d2 = (px + s * dx - u) ** 2 + (py + s * dy - v) ** 2
                if d2 < best:
                    best, height = d2, hp + s * (hq - hp)
        return height

    def _lift(self, points: Sequence[XY], start: int, goal: int) -> Path3:
        """The plane path `points` from polygon `start` to polygon `goal` in
        3-D: follows each segment over the polygons it crosses (portals that
        it touches), and takes a link where the path reaches one of its ends
        and goes on from the other; the polygon each point lies on gives its
        height.  Where several readings are possible, the first one that ends
        on `goal` wins."""
        # layers[k]: polygon -> (polygon it was reached from, same point?)
        layers: List[Dict[int, Tuple[int, bool]]] = []
        for k, point in enumerate(points):
            if k == 0:
                layer: Dict[int, Tuple[int, bool]] = {start: (-1, False)}
            else:
                layer = self._step(points[k - 1], point, layers[-1])
            self._climb(point, layer)
            if not layer:
                raise ValueError(f"the path leaves the mesh at point {k} of {len(points)}, "
                                 f"{point}: the arrays no longer match the level's polygons")
            layers.append(layer)
        if goal not in layers[-1]:
            raise ValueError(f"the path does not end on polygon {goal}: "
                             f"the arrays no longer match the level's polygons")
        lifted = []
        node, k = goal, len(points) - 1
        while k >= 0:
            lifted.append(self._position(node, points[k]))
            node, same_point = layers[k][node]
            if not same_point:
                k -= 1
        lifted.reverse()
        return lifted

    def _step(self, u: XY, w: XY, sources: Dict[int, Tuple[int, bool]]) -> Dict[int, Tuple[int, bool]]:
        """The polygons holding w that a walk from u (in any of `sources`)
        straight to w reaches, and those that a link from u ending at w
        reaches: polygon -> source."""
        near = self._near
        reached: Dict[int, Tuple[int, bool]] = {}
        for p in sources:
            for start, q, end in self._link_ends.get(p, ()):
                if _close(start, u, near) and _close(end, w, near):
                    reached.setdefault(q, (p, False))
        origin = {p: p for p in sources}
        queue = list(sources)
        # The segment's bounds, widened by `near`: a portal outside them is
        # farther than `near` from it, without measuring.
        low_x, high_x = min(u[0], w[0]) - near, max(u[0], w[0]) + near
        low_y, high_y = min(u[1], w[1]) - near, max(u[1], w[1]) + near
        for p in queue:
            if self._holds(p, w):
                reached.setdefault(p, (origin[p], False))
            for q, lx, ly, rx, ry in self._portals[p]:
                if (q in origin or (lx < low_x and rx < low_x) or (lx > high_x and rx > high_x)
                        or (ly < low_y and ry < low_y) or (ly > high_y and ry > high_y)):
                    continue
                if _apart(u, w, (lx, ly), (rx, ry)) <= near:
                    origin[q] = origin[p]
                    queue.append(q)
        return reached

    def _climb(self, point: XY, layer: Dict[int, Tuple[int, bool]]) -> None:
        """Adds the polygons that links starting and ending at `point` reach
        from the layer's (a ladder straight up: one plane point, two heights)."""
        near = self._near
        queue = list(layer)
        for p in queue:
            for start, q, end in self._link_ends.get(p, ()):
                if q not in layer and _close(start, point, near) and _close(end, point, near):
                    layer[q] = (p, True)
                    queue.append(q)

    def _holds(self, polygon: int, point: XY) -> bool:
        x, y = point
        near = self._near
        return all(dx * (y - y0) - dy * (x - x0) >= -near * length
                   for x0, y0, dx, dy, length in self._outlines[polygon])

    # ------------------------------------------------------------ links

    def add_link(self, a: Sequence[float], b: Sequence[float], *, cost: Optional[int] = None,
                 bidirectional: bool = True) -> Link:
        """Joins position `a` to position `b` by an off-mesh link (a jump, a
        ladder, a teleport), each snapped to the mesh with nearest() within
        snap_distance; paths from then on may take it.  cost: its cost in
        cost units from a's polygon to b's (scale per unit of length); by
        default ceil(scale * length) of the walk from a's polygon's centroid
        to a, the straight line from a to b in 3-D, and on to b's polygon's
        centroid.  bidirectional: whether it also goes from b to a.  Returns
        the Link (its node comes after the polygons and earlier links).
        ValueError when a position is off the mesh; see
        meshway_tools.add_link for the arrays."""
        ends = []
        for name, position in (("a", a), ("b", b)):
            xyz = _position3(name, position)
            snapped = self.nearest(*xyz)
            if snapped is None:
                raise ValueError(f"{name} {xyz} is not within snap_distance "
                                 f"({self.snap_distance}) of the mesh")
            ends.append(snapped)
        (start_node, start), (end_node, end) = ends
        if cost is None:
            centroids = self.nodes["centroid"][[start_node, end_node]]
            first, last = ((q.x, q.y) for q in (self.to_mesh(start), self.to_mesh(end)))
            walk = (math.dist((float(centroids[0]["x"]), float(centroids[0]["y"])), first)
                    + math.dist(start, end) * self.scale
                    + math.dist(last, (float(centroids[1]["x"]), float(centroids[1]["y"]))))
            cost = math.ceil(walk)
        self._link(Link(len(self.nodes), start_node, start, end_node, end, cost, bool(bidirectional)))
        return self.links[-1]

    def _link(self, link: Link) -> None:
        self.nodes, self.edges = add_link_arrays(
            self.nodes, self.edges, link.start_node, self.to_mesh(link.start), link.end_node,
            self.to_mesh(link.end), cost=link.cost, bidirectional=link.bidirectional)
        self.links.append(link)
        self._graph_changed()

    # ------------------------------------------------------------ files

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the level to `path` as an .npz file (NumPy's zip of
        arrays, the name kept as given): the baked polygons, the bake's
        settings and the links, with the format's name and version.  Level.load
        reads it back into a level with the same arrays, so the same routes.

        Format version 1, one array per key: format ("meshway_tools.Level"),
        version (1), vertices (N, 3) float64, polygon_sizes (P,) int64,
        polygon_vertices (sum of sizes,) int64, up int64, settings (8,)
        float64 (scale, cell_size, cell_height, agent_height, agent_radius,
        agent_max_climb, agent_max_slope, snap_distance), link_nodes (L, 2)
        int64 (start, end polygon), link_points (L, 2, 3) float64, link_costs
        (L,) int64, link_bidirectional (L,) bool."""
        with open(path, "wb") as file:
            np.savez(
                file,
                format=np.array(_FORMAT),
                version=np.array(_VERSION, dtype=np.int64),
                vertices=self.vertices,
                polygon_sizes=np.array([len(p) for p in self.polygons], dtype=np.int64),
                polygon_vertices=np.array([v for p in self.polygons for v in p], dtype=np.int64),
                up=np.array(self.up, dtype=np.int64),
                settings=np.array([self.scale, self.cell_size, self.cell_height, self.agent_height,
                                   self.agent_radius, self.agent_max_climb, self.agent_max_slope,
                                   self.snap_distance], dtype=np.float64),
                link_nodes=np.array([(k.start_node, k.end_node) for k in self.links],
                                    dtype=np.int64).reshape(-1, 2),
                link_points=np.array([(k.start, k.end) for k in self.links],
                                     dtype=np.float64).reshape(-1, 2, 3),
                link_costs=np.array([k.cost for k in self.links], dtype=np.int64),
                link_bidirectional=np.array([k.bidirectional for k in self.links], dtype=bool),
            )

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> "Level":
        """The level that save() wrote to `path`.  Reads arrays only (no
        pickle: loading runs no code).  FileNotFoundError for a missing file;
        ValueError, naming the file, for a file that is not a saved level, one
        of another format version, or a damaged or truncated one."""
        name = os.fsdecode(os.fspath(path))
        # Opened here, so that it is closed whatever np.load raises; a file
        # that cannot be opened raises as open() does.
        with open(name, "rb") as file:
            try:
                magic = file.read(6)
                # Only a zip reaches np.load, which never unpickles here.
                if magic == b"\x93NUMPY":
                    raise _Damaged("not a saved level (a NumPy array file, not an .npz one)")
                if not magic.startswith(b"PK\x03\x04"):
                    raise _Damaged("not a saved level (not an .npz file)")
                file.seek(0)
                arrays = _read_arrays(file)
            except _Damaged as error:
                raise ValueError(f"{name}: {error}") from None
            except (OSError, ValueError, EOFError, KeyError, zipfile.BadZipFile) as error:
                raise ValueError(f"{name}: damaged or truncated, or not a saved level "
                                 f"({type(error).__name__}: {error})") from error
        try:
            return cls._from_arrays(arrays)
        except _Damaged as error:
            raise ValueError(f"{name}: {error}") from None
        except (ValueError, IndexError, TypeError) as error:
            raise ValueError(f"{name}: damaged: its arrays do not make a level "
                             f"({type(error).__name__}: {error})") from error

    @classmethod
    def _from_arrays(cls, arrays: Dict[str, Any]) -> "Level":
        if "format" not in arrays or arrays["format"].shape != () or str(arrays["format"]) != _FORMAT:
            raise _Damaged("not a saved level (its format key is missing or not "
                           f"{_FORMAT!r})")
        version = arrays.get("version")
        if version is None or version.shape != () or version.dtype.kind not in "iu":
            raise _Damaged("damaged: its version key is missing or not an integer")
        if int(version) != _VERSION:
            raise _Damaged(f"saved in format version {int(version)}; this meshway_tools "
                           f"reads version {_VERSION}")
        shapes = {"vertices": (None, 3), "polygon_sizes": (None,), "polygon_vertices": (None,),
                  "up": (), "settings": (8,), "link_nodes": (None, 2), "link_points": (None, 2, 3),
                  "link_costs": (None,), "link_bidirectional": (None,)}
        kinds = {"vertices": "f", "settings": "f", "link_points": "f", "link_bidirectional": "b"}
        for key, shape in shapes.items():
            if key not in arrays:
                raise _Damaged(f"damaged: its {key} array is missing")
            array = arrays[key]
            if (array.ndim != len(shape) or any(n is not None and n != m for n, m in zip(shape, array.shape))
                    or array.dtype.kind not in kinds.get(key, "iu")):
                raise _Damaged(f"damaged: its {key} array is {array.dtype} of shape {array.shape}")
        sizes = arrays["polygon_sizes"].astype(np.int64)
        flat = arrays["polygon_vertices"].astype(np.int64)
        if (sizes < 3).any() or int(sizes.sum()) != len(flat):
            raise _Damaged("damaged: its polygon sizes do not add up to its polygon vertices")
        bounds = np.cumsum(sizes).tolist()
        polygons = [flat[b - n:b].tolist() for b, n in zip(bounds, sizes.tolist())]
        up = int(arrays["up"])
        if up not in (0, 1, 2):
            raise _Damaged(f"damaged: its up axis is {up}")
        (scale, cell_size, cell_height, agent_height, agent_radius, agent_max_climb,
         agent_max_slope, snap_distance) = arrays["settings"].tolist()
        level = cls(arrays["vertices"].astype(np.float64), polygons, up, scale, cell_height,
                    agent_max_climb, cell_size=cell_size, agent_height=agent_height,
                    agent_radius=agent_radius, agent_max_slope=agent_max_slope)
        level.snap_distance = snap_distance
        count = len(polygons)
        links = zip(arrays["link_nodes"].tolist(), arrays["link_points"].tolist(),
                    arrays["link_costs"].tolist(), arrays["link_bidirectional"].tolist())
        for (start_node, end_node), (start, end), cost, both in links:
            if not (0 <= start_node < count and 0 <= end_node < count):
                raise _Damaged(f"damaged: a link joins polygons {start_node} and {end_node}, "
                               f"but there are {count}")
            level._link(Link(len(level.nodes), start_node, (start[0], start[1], start[2]), end_node,
                             (end[0], end[1], end[2]), cost, bool(both)))
        return level


_FORMAT = "meshway_tools.Level"
_VERSION = 1


class _Damaged(Exception):
    """What is wrong with a saved level, to be named with its file."""


def _read_arrays(file: Any) -> Dict[str, Any]:
    arrays = {}
    with np.load(file, allow_pickle=False) as saved:
        for key in saved.files:
            try:
                arrays[key] = saved[key]
            except ValueError as error:
                if "allow_pickle" not in str(error):
                    raise
                raise _Damaged(f"damaged: its {key} array holds Python objects, which a "
                               f"saved level never does (not loaded: that would run code)") from None
    return arrays


class _End(NamedTuple):
    """A path's end on the mesh: its polygon, its plane point and that
    point as the arrays hold it."""

    node: int
    point: XY
    mesh: XY


def _position3(name: str, position: Any) -> XYZ:
    try:
        x, y, z = (float(c) for c in position)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be an (x, y, z) position, got {position!r}") from None
    return x, y, z


def _positions(name: str, value: npt.ArrayLike) -> npt.NDArray[np.float64]:
    array = np.asarray(value, dtype=np.float64)
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"{name} must be a (Q, 3) array of positions, got shape {array.shape}")
    return array


def _close(a: XY, b: XY, near: float) -> bool:
    return abs(a[0] - b[0]) <= near and abs(a[1] - b[1]) <= near


def _apart(a: XY, b: XY, c: XY, d: XY) -> float:
    """The distance between the segments a-b and c-d."""
    def side(o: XY, p: XY, q: XY) -> float:
        return (p[0] - o[0]) * (q[1] - o[1]) - (p[1] - o[1]) * (q[0] - o[0])

    s1, s2, s3, s4 = side(c, d, a), side(c, d, b), side(a, b, c), side(a, b, d)
    if ((s1 > 0 > s2) or (s1 < 0 < s2)) and ((s3 > 0 > s4) or (s3 < 0 < s4)):
        return 0.0
    return min(_to_segment(a, c, d), _to_segment(b, c, d), _to_segment(c, a, b), _to_segment(d, a, b))


def _to_segment(p: XY, a: XY, b: XY) -> float:
    dx, dy = b[0] - a[0], b[1] - a[1]
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0.0 else max(0.0, min(1.0, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / length2))
    return math.hypot(p[0] - a[0] - t * dx, p[1] - a[1] - t * dy)


def _closest_on_triangle(p: XYZ, a: XYZ, b: XYZ, c: XYZ) -> XYZ:
    """The point of triangle abc closest to p, by the region of the plane
    that p's projection falls in (vertex, side or face)."""
    def sub(u: XYZ, v: XYZ) -> XYZ:
        return u[0] - v[0], u[1] - v[1], u[2] - v[2]

    def dot(u: XYZ, v: XYZ) -> float:
        return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]

    def along(o: XYZ, d: XYZ, t: float) -> XYZ:
        return o[0] + t * d[0], o[1] + t * d[1], o[2] + t * d[2]

    def toward(q: XYZ, side: XYZ, other: XYZ, a_side: float,
               a_other: float) -> Tuple[Optional[XYZ], float, float, float]:
        """For the corner q = a + side: the closest point when p falls in
        q's region or in the region of side aq (else None), then p - q's
        dots with side and other and the area term of side aq."""
        qp = sub(p, q)
        q_side, q_other = dot(side, qp), dot(other, qp)
        if q_side >= 0.0 and q_other <= q_side:
            return q, q_side, q_other, 0.0
        v = a_side * q_other - q_side * a_other
        if v <= 0.0 and a_side >= 0.0 and q_side <= 0.0:
            return along(a, side, a_side / (a_side - q_side)), q_side, q_other, v
        return None, q_side, q_other, v

    ab, ac, ap = sub(b, a), sub(c, a), sub(p, a)
    d1, d2 = dot(ab, ap), dot(ac, ap)
    if d1 <= 0.0 and d2 <= 0.0:
        return a
    closest, d3, d4, vc = toward(b, ab, ac, d1, d2)
    if closest is not None:
        return closest
    closest, d6, d5, vb = toward(c, ac, ab, d2, d1)
    if closest is not None:
        return closest
    va = d3 * d6 - d5 * d4
    if va <= 0.0 and d4 - d3 >= 0.0 and d5 - d6 >= 0.0:
        return along(b, sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6)))
    total = va + vb + vc
    if total == 0.0:  # a degenerate triangle: its corners are all there is
        return min((a, b, c), key=lambda q: dot(sub(p, q), sub(p, q)))
    v, w = vb / total, vc / total
    return a[0] + ab[0] * v + ac[0] * w, a[1] + ab[1] * v + ac[1] * w, a[2] + ab[2] * v + ac[2] * w


# ---------------------------------------------------------------- baking

Source = Union[str, "os.PathLike[str]", Any]
Progress = Callable[[str, float], Any]

# Each stage's share of a bake's time, measured on the tests' levels.
_STAGES = [("reading", 0.01), ("rasterizing", 0.30), ("filtering", 0.10), ("compacting", 0.13),
           ("eroding", 0.12), ("distance field", 0.14), ("regions", 0.12), ("contours", 0.05),
           ("polygons", 0.02), ("arrays", 0.01)]
# The baker's span heights have 13 bits.
_MAX_SPAN_HEIGHT = (1 << 13) - 1


def bake_level(source: Source, *, up: str = "y", cell_size: float = 0.3,
               cell_height: float = 0.2, agent_height: float = 2.0,
               agent_radius: float = 0.6, agent_max_climb: float = 0.9,
               agent_max_slope: float = 45.0, scale: float = 100.0,
               max_columns: int = 4_000_000, progress: Optional[Progress] = None,
               verbose: bool = False) -> Level:
    """Bake the walkable surface of a level for one kind of agent.

    source: a file path (any format trimesh reads; a scene is merged into
        one mesh) or a trimesh.Trimesh.
    up: the up axis of the source, "x", "y" or "z".
    cell_size, cell_height: the voxel size across and up, in the source's
        units; smaller is finer and slower (time and memory follow the
        number of voxel columns, (width / cell_size) * (depth / cell_size)).
    agent_height, agent_radius: the agent's size (radius 0 or more);
        agent_max_climb: the highest step it climbs; agent_max_slope: the
        steepest slope it walks, in degrees, above 0 and below 90.
    scale: cost units per unit of length, passed to mesh_to_arrays.
    max_columns: the largest voxel grid baked, in columns: a bake takes
        about 0.5 to 0.8 kB of memory and, on CPython, 60 us per column.
    progress: called as progress(stage, fraction) at the start of each
        stage and during the long ones, fraction being the share of the
        whole bake done (from 0 to 1, estimated), and last as ("done", 1.0);
        an exception it raises stops the bake.
    verbose: prints each stage and its time.

    The file is read and checked before anything is baked.  Every problem
    with it is a ValueError "<file>: <what is wrong>" (a line number for an
    OBJ file's bad lines; "mesh" for a trimesh.Trimesh): no triangles,
    coordinates that are not finite or beyond float32's range, a voxel grid
    larger than max_columns or taller than the baker's 8191 cells (with the
    cell size that fits), floor triangles that all face down, nothing
    walkable after the bake.  A missing file is FileNotFoundError; a bad
    argument a ValueError naming it.  Warns when the baked mesh has no edges,
    or when its largest connected piece holds less than half of the polygons.
    """
    trimesh = _optional("trimesh", "trimesh")
    baker = _optional("pathfinder.navmesh_baker", "pynavmesh")
    settings = _checked_settings(up, cell_size, cell_height, agent_height, agent_radius,
                                 agent_max_climb, agent_max_slope, scale, max_columns)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be a callable taking (stage, fraction), "
                        f"not {type(progress).__name__}")
    axis = _AXES[up]
    label = "mesh" if isinstance(source, trimesh.Trimesh) else os.fsdecode(os.fspath(source))
    report = _Report(label, progress, bool(verbose))

    report.stage("reading")
    vertices, faces = _read(trimesh, source, label)
    _check_geometry(label, vertices, faces, axis, settings)
    report.done(f"{len(faces)} triangles")

    # The baker works with y up.  Rotate (never mirror: the baker tells a
    # floor from a ceiling by its winding) and rotate the result back.
    to_baker, from_baker = _rotations(axis)
    baked_vertices, polygons, said = _bake(baker, (vertices @ to_baker.T), faces, settings, report)
    report.stage("arrays")
    level_vertices = np.array(baked_vertices, dtype=np.float64).reshape(-1, 3) @ from_baker.T
    plane = [a for a in range(3) if a != axis]
    kept = _with_area(level_vertices[:, plane], polygons)
    if not kept:
        raise ValueError(f"{label}: baking its {len(faces)} triangles gave no walkable polygons"
                         + _why_nothing(said, vertices, faces, axis, settings["agent_max_slope"]))
    level = Level(level_vertices, kept, axis, settings["scale"], settings["cell_height"],
                  settings["agent_max_climb"], cell_size=settings["cell_size"],
                  agent_height=settings["agent_height"], agent_radius=settings["agent_radius"],
                  agent_max_slope=settings["agent_max_slope"])
    report.done(f"{len(kept)} polygons")
    report.finish()
    _warn_if_apart(level)
    return level


def _checked_settings(up: Any, cell_size: Any, cell_height: Any, agent_height: Any,
                      agent_radius: Any, agent_max_climb: Any, agent_max_slope: Any,
                      scale: Any, max_columns: Any) -> Dict[str, float]:
    if not isinstance(up, str) or up not in _AXES:
        raise ValueError(f"up must be 'x', 'y' or 'z', got {up!r}")
    settings: Dict[str, float] = {}
    for name, value, lowest, what in [
        ("cell_size", cell_size, "above", "a positive finite size, in the level's units"),
        ("cell_height", cell_height, "above", "a positive finite size, in the level's units"),
        ("agent_height", agent_height, "above", "a positive finite height"),
        ("agent_radius", agent_radius, "from", "a finite radius of 0 or more"),
        ("agent_max_climb", agent_max_climb, "from", "a finite height of 0 or more"),
        ("scale", scale, "above", "a positive finite number of cost units per unit of length"),
    ]:
        number = _number(name, value)
        if not (math.isfinite(number) and (number > 0.0 if lowest == "above" else number >= 0.0)):
            raise ValueError(f"{name} must be {what}, got {value!r}")
        settings[name] = number
    slope = _number("agent_max_slope", agent_max_slope)
    if not 0.0 < slope < 90.0:
        raise ValueError(f"agent_max_slope must be an angle in degrees above 0 and below 90, "
                         f"got {agent_max_slope!r}")
    settings["agent_max_slope"] = slope
    if isinstance(max_columns, bool) or not isinstance(max_columns, (int, np.integer)) or max_columns < 1:
        raise ValueError(f"max_columns must be a positive whole number, got {max_columns!r}")
    settings["max_columns"] = int(max_columns)
    return settings


def _number(name: str, value: Any) -> float:
    if isinstance(value, (bool, str, bytes)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}") from None


class _Report:
    """Progress: the caller's callback, and printed stages with verbose."""

    def __init__(self, label: str, progress: Optional[Progress], verbose: bool) -> None:
        self.label, self.progress, self.verbose = label, progress, verbose
        self.shares = dict(_STAGES)
        self.before = 0.0  # the share of the stages done
        self.current = ""
        self.began = self.started = time.perf_counter()

    def stage(self, name: str) -> None:
        if self.current:
            self.done()
        self.current = name
        self.started = time.perf_counter()
        self.call(name, self.before)

    def part(self, fraction: float) -> None:
        """The current stage is `fraction` done."""
        self.call(self.current, self.before + self.shares[self.current] * fraction)

    def done(self, what: str = "") -> None:
        if self.verbose:
            extra = f", {what}" if what else ""
            print(f"{self.label}: {self.current} {time.perf_counter() - self.started:.2f} s{extra}",
                  flush=True)
        self.before += self.shares[self.current]
        self.current = ""

    def finish(self) -> None:
        if self.verbose:
            print(f"{self.label}: baked in {time.perf_counter() - self.began:.2f} s", flush=True)
        self.call("done", 1.0)

    def call(self, stage: str, fraction: float) -> None:
        if self.progress is not None:
            self.progress(stage, min(1.0, fraction))


def _read(trimesh: ModuleType, source: Source, label: str) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """The vertices and triangles of the source, after checking an OBJ
    file's lines (trimesh reads bad ones without a word, or fails far from
    them)."""
    mesh: Any = source
    if not isinstance(source, trimesh.Trimesh):
        with open(label, "rb") as file:  # FileNotFoundError names the file
            data = file.read()
        if label.lower().endswith(".obj"):
            _check_obj(label, data)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # a missing material library is no matter
                mesh = trimesh.load(label, force="mesh", process=False)
        except ImportError as error:
            raise ImportError(f"{label}: reading it needs {error.name}, which is not installed "
                              f"here ({error}): pip install \"meshway[levels]\"") from error
        except Exception as error:
            raise ValueError(f"{label}: cannot be read as a level "
                             f"({type(error).__name__}: {error})") from error
        if not isinstance(mesh, trimesh.Trimesh):
            raise ValueError(f"{label}: holds no triangles (trimesh read a {type(mesh).__name__})")
    vertices = np.asarray(mesh.vertices, dtype=np.float64).reshape(-1, 3)
    faces = np.asarray(mesh.faces, dtype=np.int64).reshape(-1, 3)
    outside = np.flatnonzero(((faces < 0) | (faces >= len(vertices))).any(axis=1))
    if outside.size:
        t = int(outside[0])
        raise ValueError(f"{label}: triangle {t} refers to vertices {tuple(faces[t].tolist())}, "
                         f"but there are {len(vertices)}")
    # Only the vertices of triangles: a stray vertex far away must not
    # widen the voxel grid.
    used, faces = np.unique(faces, return_inverse=True)
    return vertices[used], faces.reshape(-1, 3).astype(np.int64)


def _check_obj(label: str, data: bytes) -> None:
    """ValueError naming the first line of an OBJ file whose vertex or face
    is broken."""
    count = 0
    faces: List[Tuple[int, int, int]] = []  # (line, vertex, vertices before it)

    def fail(number: int, line: str, what: str) -> ValueError:
        return ValueError(f"{label}: line {number}: {what}: {line.strip()!r}")

    lines = data.decode("utf-8", errors="replace").splitlines()
    number = 0
    while number < len(lines):
        first = number + 1
        line = lines[number]
        number += 1
        while line.endswith("\\") and number < len(lines):  # continued on the next line
            line = line[:-1] + " " + lines[number]
            number += 1
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if fields[0] == "v":
            values = fields[1:]
            if len(values) not in (3, 4, 6, 7):
                raise fail(first, line, f"a vertex has 3 coordinates (4 with a weight, 6 or 7 "
                                        f"with a colour), this one {len(values)}")
            try:
                x, y, z = (float(v) for v in values[:3])
                [float(v) for v in values[3:]]
            except ValueError:
                raise fail(first, line, "a vertex's coordinates must be numbers") from None
            count += 1
            if not all(map(math.isfinite, (x, y, z))):
                raise fail(first, line, f"vertex {count} is not finite")
            if max(abs(x), abs(y), abs(z)) > _FLOAT32_MAX:
                raise fail(first, line, f"vertex {count} lies beyond float32's range, "
                                        f"which meshway's records hold")
        elif fields[0] == "f":
            if len(fields) < 4:
                raise fail(first, line, f"a face needs 3 vertices or more, this one has {len(fields) - 1}")
            for token in fields[1:]:
                try:
                    index = int(token.split("/")[0])
                except ValueError:
                    raise fail(first, line, f"{token!r} is not a vertex number") from None
                faces.append((first, index, count))
    for first, index, before in faces:
        # Negative numbers count back from the vertices read so far.
        resolved = index if index > 0 else before + 1 + index
        if index == 0 or not 1 <= resolved <= count:
            line = lines[first - 1]
            raise fail(first, line, f"the face refers to vertex {index}, but the file has "
                                    f"{count} vertices" + ("" if index > 0 else f" ({before} before it)"))


def _check_geometry(label: str, vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64],
                    axis: int, settings: Dict[str, float]) -> None:
    if not len(faces):
        raise ValueError(f"{label}: holds no triangles")
    bad = np.flatnonzero(~np.isfinite(vertices).all(axis=1))
    if bad.size:
        raise ValueError(f"{label}: vertex {bad[0]} is not finite: {tuple(vertices[bad[0]].tolist())}")
    used = vertices
    largest = float(np.abs(used).max())
    if largest > _FLOAT32_MAX:
        i = int(np.flatnonzero(np.abs(vertices).max(axis=1) > _FLOAT32_MAX)[0])
        raise ValueError(f"{label}: vertex {i} lies beyond float32's range, which meshway's "
                         f"records hold: {tuple(vertices[i].tolist())}")
    cell_size, cell_height = settings["cell_size"], settings["cell_height"]
    plane = [a for a in range(3) if a != axis]
    low, high = used.min(axis=0), used.max(axis=0)
    width, depth = (float(high[a] - low[a]) for a in plane)
    names = "xyz"
    across = f"{width:g} by {depth:g} ({names[plane[0]]} by {names[plane[1]]})"
    if width < cell_size or depth < cell_size:
        raise ValueError(f"{label}: it spans {across}, less than one cell "
                         f"(cell_size={cell_size:g}) across")
    columns = _columns(width, depth, cell_size)
    most = int(settings["max_columns"])
    if columns > most:
        fits = _size_that_fits(lambda size: _columns(width, depth, size) <= most,
                               math.sqrt(width * depth / most))
        raise ValueError(f"{label}: it spans {across}: at cell_size={cell_size:g} the voxel grid "
                         f"would be {_columns_text(width, depth, cell_size)} columns, more than "
                         f"max_columns={most}; cell_size={fits:g} or more fits")
    height = float(high[axis] - low[axis])
    cells = math.ceil(height / cell_height)
    if cells > _MAX_SPAN_HEIGHT:
        fits = _size_that_fits(lambda size: math.ceil(height / size) <= _MAX_SPAN_HEIGHT,
                               height / _MAX_SPAN_HEIGHT)
        raise ValueError(f"{label}: it is {height:g} high: at cell_height={cell_height:g} that is "
                         f"{cells} cells, more than the baker's {_MAX_SPAN_HEIGHT}; "
                         f"cell_height={fits:g} or more fits")
    spacing = float(np.spacing(np.float32(largest)))
    if spacing > cell_size / 4:
        raise ValueError(f"{label}: its vertices lie as far as {largest:g} from the origin, where "
                         f"meshway's 32-bit coordinates are {spacing:g} apart, too coarse for "
                         f"cell_size={cell_size:g}: move the level nearer the origin")
    slope = settings["agent_max_slope"]
    facing = _facing(vertices, faces, slope)
    up, down = facing[axis]
    if not up and not down:
        names = "xyz"
        others = [f"{facing[a][0] + facing[a][1]} are with up={names[a]!r}"
                  for a in range(3) if a != axis and facing[a][0] + facing[a][1]]
        hint = f" ({', '.join(others)}: wrong `up=`?)" if others else ""
        raise ValueError(f"{label}: none of its {len(faces)} triangles is flat enough to walk on, "
                         f"within agent_max_slope ({slope:g} degrees) of level with "
                         f"up={names[axis]!r}{hint}")
    if not up:
        raise ValueError(f"{label}: {_face_down(down, down)}")


def _face_down(down: int, floors: int) -> str:
    verb = "faces" if down == 1 else "face"
    return (f"{down} of {floors} floor triangle{'' if floors == 1 else 's'} {verb} down: "
            f"wrong `up=` or reversed winding?")


def _columns(width: float, depth: float, size: float) -> int:
    # As the baker counts them.
    return int(width / size + 0.5) * int(depth / size + 0.5)


def _columns_text(width: float, depth: float, size: float) -> str:
    def count(n: int) -> str:
        return str(n) if n < 10**9 else f"{n:.3g}"

    return f"{count(int(width / size + 0.5))} x {count(int(depth / size + 0.5))}"


def _size_that_fits(fits: Callable[[float], bool], guess: float) -> float:
    """The smallest size of two significant digits, from about `guess` up,
    for which fits(size) holds."""
    size = float(f"{guess:.2g}")
    while not fits(size):
        size = float(f"{size * 1.01:.2g}") if float(f"{size * 1.01:.2g}") > size else size * 1.1
    return size


def _facing(vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64],
            max_slope: float) -> List[Tuple[int, int]]:
    """For each axis as up: (floor triangles facing up, facing down), a
    floor being within max_slope of level."""
    corners = vertices[faces]
    normal = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    length = np.sqrt((normal * normal).sum(axis=1))
    level = math.cos(math.radians(max_slope))
    counts = []
    for a in range(3):
        along = normal[:, a]
        counts.append((int((along > level * length).sum()), int((along < -level * length).sum())))
    return counts


def _why_nothing(said: str, vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64],
                 axis: int, max_slope: float) -> str:
    up, down = _facing(vertices, faces, max_slope)[axis]
    if down:
        return f"; {_face_down(down, up + down)}"
    return f" ({said})" if said else " (nowhere is there room for the agent)"


def _bake(baker: ModuleType, vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64],
          settings: Dict[str, float], report: _Report) -> Tuple[List[Tuple[float, float, float]], List[List[int]], str]:
    """The baker's stages, one by one, for progress: its polygons' corners
    (y up) and polygons, and what it printed."""
    cs, ch = settings["cell_size"], settings["cell_height"]
    walkable_height = math.ceil(settings["agent_height"] / ch)
    walkable_climb = math.floor(settings["agent_max_climb"] / ch)
    walkable_radius = math.ceil(settings["agent_radius"] / cs)
    # Plain floats and lists: the baker's loops are pure Python.
    verts = vertices.ravel().tolist()
    tris = faces.ravel().tolist()
    count = len(faces)
    bmin = tuple(float(v) for v in vertices.min(axis=0))
    bmax = tuple(float(v) for v in vertices.max(axis=0))
    said = io.StringIO()

    def quietly(call: Callable[..., Any], *args: Any) -> Any:
        with contextlib.redirect_stdout(said):  # the baker prints its failures
            return call(*args)

    report.stage("rasterizing")
    width, depth = baker.calc_grid_size(bmin, bmax, cs)
    solid = baker.create_height_field(width, depth, bmin, bmax, cs, ch)
    areas = baker.mark_walkable_triangles(settings["agent_max_slope"], verts, len(vertices), tris, count)
    chunk = max(256, count // 50)
    for first in range(0, count, chunk):
        last = min(count, first + chunk)
        if not quietly(baker.rasterize_triangles, verts, tris[3 * first:3 * last],
                       areas[first:last], last - first, solid, walkable_climb):
            return [], [], said.getvalue().strip()
        report.part(last / count)
    report.stage("filtering")
    quietly(baker.filter_low_hanging_walkable_obstacles, walkable_climb, solid)
    quietly(baker.filter_ledge_spans, walkable_height, walkable_climb, solid)
    quietly(baker.filter_walkable_low_height_spans, walkable_height, solid)
    report.stage("compacting")
    compact = quietly(baker.build_compact_heightfield, walkable_height, walkable_climb, solid)
    del solid
    report.stage("eroding")
    ok = quietly(baker.erode_walkable_area, walkable_radius, compact)
    if ok:
        report.stage("distance field")
        ok = quietly(baker.build_distance_field, compact)
    if ok:
        report.stage("regions")
        ok = quietly(baker.build_regions, compact, 0, 8 * 8, 20 * 20)
    contours = baker.ContourSet()
    if ok:
        report.stage("contours")
        ok = quietly(baker.build_contours, compact, 1.3, int(12.0 / cs), contours)
    if not ok:
        return [], [], said.getvalue().strip()
    report.stage("polygons")
    mesh = baker.PolyMesh()
    quietly(baker.build_poly_mesh, contours, 6, mesh)
    text = said.getvalue().strip()
    if "too many vertices" in text or "too many polygons" in text:
        raise ValueError(f"{report.label}: the baked mesh is too large for the baker "
                         f"(at most 65535 corners and polygons); use a larger cell_size ({text})")
    corners = [(mesh.bmin[0] + mesh.cs * mesh.verts[3 * i],
                mesh.bmin[1] + mesh.ch * (mesh.verts[3 * i + 1] - 1),
                mesh.bmin[2] + mesh.cs * mesh.verts[3 * i + 2]) for i in range(mesh.nverts)]
    polygons = []
    for p in range(mesh.npolys):
        row = mesh.polys[p * 2 * mesh.nvp:p * 2 * mesh.nvp + mesh.nvp]
        polygons.append([v for v in row[:row.index(0xFFFF)]] if 0xFFFF in row else list(row))
    return corners, polygons, text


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


__all__ = ["Level", "Link", "Snapped", "bake_level"]
