"""A baked level: meshway's arrays, the polygons behind them, and answers in
positions of the level file.

    level = bake_level("level.obj")                  # y up, metres
    path = level.path((1, 0, 10), (2.5, 3, 2.5))     # [(x, y, z), ...] on the floor
    level.add_link((4, 0, 4), (4, 3, 5))             # a ladder
    level.save("level.npz"); level = Level.load("level.npz")

The searches run in meshway (find_paths); here the ends are snapped to the
mesh and the plane paths lifted to 3-D, polygon by polygon, so that stacked
storeys are told apart.
"""

from __future__ import annotations

import math
import os
import threading
from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

import meshway

from ._bake_settings import DEFAULT_SETTINGS, BakeSettings
from ._batch import find_paths
from ._checks import F32_SAME_POINT, flag, thread_count
from ._export import export_level
from ._geometry import (
    XY, XYZ, Frame, along, apart, barycentric, close, closest_on_triangle, frame, weighted,
)
from ._layouts import RecordArray
from ._level_file import Damaged, SavedLevel, read_level, write_level
from ._links import add_link as add_link_arrays
from ._mesh import mesh_to_arrays
from ._pieces import components
from ._plot import plot

Path3 = List[XYZ]


class Snapped(NamedTuple):
    """A point of the mesh, as Level.nearest finds it.

    Attributes
    ----------
    node : int
        The polygon (node) it lies on.
    point : tuple of float
        Its (x, y, z) position in the level's axes.
    """

    node: int
    point: XYZ


class Link(NamedTuple):
    """An off-mesh link of a level, as Level.add_link adds it.

    Attributes
    ----------
    node : int
        Its node in the arrays, after the polygons and earlier links.
    start_node, end_node : int
        The polygons of its start and of its end.
    start, end : tuple of float
        The (x, y, z) positions of its start and of its end.
    cost : int
        Its cost, in cost units.
    bidirectional : bool
        Whether it also goes back from end to start.
    """

    node: int
    start_node: int
    start: XYZ
    end_node: int
    end: XYZ
    cost: int
    bidirectional: bool


# A portal between polygons as a path is followed: the polygon it leads to
# and its two ends in the plane; a link's end: its plane point, the polygon
# it leads to and its plane point there.
Portal = Tuple[int, float, float, float, float]
LinkEnd = Tuple[XY, int, XY]


class _Graph(NamedTuple):
    """What add_link changes: the arrays and the tables derived from them.
    A level holds one, replaced whole by add_link, and each query reads it
    once, so that it never meets the arrays of one link count and the
    tables of another (another thread may add a link meanwhile)."""

    nodes: RecordArray
    edges: RecordArray
    links: Tuple[Link, ...]
    labels: npt.NDArray[np.int64]  # the piece of each node
    portals: List[List[Portal]]  # per polygon, to the other polygons
    link_ends: Dict[int, List[LinkEnd]]  # per polygon, the links that start there


class _Setting:
    """A Level attribute that reads the bake setting of its name from the
    level's record; read-only, as the arrays were built with it."""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name
        self.__doc__ = f"settings.{name}, read-only."

    @overload
    def __get__(self, level: None, owner: type) -> _Setting: ...

    @overload
    def __get__(self, level: Level, owner: type) -> float: ...

    def __get__(self, level: Optional[Level], owner: type) -> Union[_Setting, float]:
        if level is None:
            return self
        value: float = getattr(level.settings, self.name)
        return value

    def __set__(self, level: Level, value: Any) -> None:
        raise AttributeError(f"{self.name} is a setting of the bake, which the arrays were built "
                             f"with: bake again to change it")


class Level:
    """A baked level: meshway's arrays and the polygons behind them.

    bake_level makes one, and Level.load reads one that Level.save wrote.
    Positions are (x, y, z) in the level's axes; plane positions are the
    two plane coordinates in order, (x, z) for a y-up level, which are a
    path point's (p.x, p.y).

    Parameters
    ----------
    vertices : (N, 3) array_like of float
        The baked polygons' corners in the source's frame (the same axes as
        the level file).
    polygons : list of list of int
        The vertex indices of each convex polygon.
    settings : BakeSettings, optional
        What the polygons were baked with; bake_level's defaults when not
        given.

    Attributes
    ----------
    nodes, edges : RecordArray
        meshway's record arrays; node i < len(polygons) is polygon i, the
        nodes after them are links (see add_link).  Their points are in
        cost units: a plane position p of the level is p * scale there
        (centimetres for a level in metres, at the default scale of 100),
        so that the search's estimate, the distance between centroids, is
        in the unit of the edge costs and steers the search as far as it
        can.  to_mesh() and from_mesh() convert; path() and paths() do it
        for the caller.
    vertices : (N, 3) ndarray of float64
        The baked polygons' corners.
    polygons : list of list of int
        One vertex index list per polygon.
    plane : list of int
        The two axes (indices into a vertex) that become meshway's Point x
        and y.
    up : int
        The index of the up axis.
    links : list of Link
        The off-mesh links, in the order they were added.
    snap_distance : float
        How far from the mesh path() and add_link() look for a position:
        agent_radius + agent_max_climb by default (the margin the bake
        leaves along walls, and a step), which may be set.
    settings : BakeSettings
        The bake's settings; cell_size, cell_height, agent_height,
        agent_radius, agent_max_climb, agent_max_slope and scale are
        attributes of the level too (read-only).

    Raises
    ------
    ValueError
        When mesh_to_arrays refuses the polygons.
    TypeError
        When settings is not a BakeSettings.
    """

    scale = _Setting()
    cell_size = _Setting()
    cell_height = _Setting()
    agent_height = _Setting()
    agent_radius = _Setting()
    agent_max_climb = _Setting()
    agent_max_slope = _Setting()

    def __init__(self, vertices: npt.ArrayLike, polygons: Sequence[Sequence[int]],
                 settings: BakeSettings = DEFAULT_SETTINGS) -> None:
        if not isinstance(settings, BakeSettings):
            raise TypeError(f"argument 'settings' must be a BakeSettings, not {type(settings).__name__}")
        self.settings = settings
        self.vertices = np.asarray(vertices, dtype=np.float64).reshape(-1, 3)
        self.polygons = [list(map(int, polygon)) for polygon in polygons]
        self.up = settings.axis
        self.plane = [a for a in range(3) if a != self.up]
        self.snap_distance = settings.agent_radius + settings.agent_max_climb
        nodes, edges = mesh_to_arrays(self.vertices[:, self.plane] * settings.scale, self.polygons)
        self._build_fans()
        self._build_buckets()
        self._build_outlines()
        self._adding = threading.Lock()  # one add_link at a time, so that none is lost
        self._state = self._graph(nodes, edges, ())

    @property
    def nodes(self) -> RecordArray:
        """meshway's node records, links included (read-only attribute)."""
        return self._state.nodes

    @property
    def edges(self) -> RecordArray:
        """meshway's edge records, links included (read-only attribute)."""
        return self._state.edges

    @property
    def links(self) -> List[Link]:
        """The off-mesh links in the order they were added (a new list)."""
        return list(self._state.links)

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
        # (polygon, plane triangle, heights, plane corners) of each fan triangle.
        planes = [((a[0], a[1]), (b[0], b[1]), (c[0], c[1])) for a, b, c in self._fan_plane.tolist()]
        self._fan_rows: List[Tuple[int, Frame, XYZ, Tuple[XY, XY, XY]]] = [
            (poly, frame(*plane), (heights[0], heights[1], heights[2]), plane)
            for poly, plane, heights in zip(fan_poly, planes, corners[:, :, self.up].tolist())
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
        self._near = max(largest, 1.0) * F32_SAME_POINT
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

    def _graph(self, nodes: RecordArray, edges: RecordArray, links: Tuple[Link, ...]) -> _Graph:
        count = len(self.polygons)
        starts = nodes["edge_start"][:count].tolist()
        runs = nodes["edge_count"][:count].tolist()
        to = edges["to"].tolist()
        ends = self._from_mesh_array(np.stack(
            [edges["left"]["x"], edges["left"]["y"], edges["right"]["x"], edges["right"]["y"]],
            axis=1)).tolist()
        # The portals between polygons; those into links are in link_ends.
        portals: List[List[Portal]] = [
            [(to[e], *ends[e]) for e in range(s, s + n) if to[e] < count]
            for s, n in zip(starts, runs)
        ]
        link_ends: Dict[int, List[LinkEnd]] = {}
        for link in links:
            a, b = self._plane_of(link.start), self._plane_of(link.end)
            link_ends.setdefault(link.start_node, []).append((a, link.end_node, b))
            if link.bidirectional:
                link_ends.setdefault(link.end_node, []).append((b, link.start_node, a))
        return _Graph(nodes, edges, links, components(nodes, edges), portals, link_ends)

    # ------------------------------------------------------------ queries

    def components(self) -> List[int]:
        """Sizes of the connected pieces, largest first, counting polygons
        (links join pieces but are no area).

        Returns
        -------
        list of int
            One size per piece; empty for a level of no polygons.
        """
        labels = self._state.labels[: len(self.polygons)]
        return sorted((int(n) for n in np.bincount(labels) if n), reverse=True) if len(labels) else []

    def storeys_at(self, x: float, z: float) -> List[Tuple[int, float]]:
        """Every polygon under a plane position, with its height there, for a
        caller that does not know the height.

        Parameters
        ----------
        x, z : float
            The plane position: the two plane coordinates, (x, z) for a y-up
            level.

        Returns
        -------
        list of (int, float)
            (node, height) pairs, highest first.  Empty off the mesh, and
            for a position that is not finite.
        """
        u, v = float(x), float(z)
        if not (math.isfinite(u) and math.isfinite(v)):
            return []
        side = self._grid_side
        cell = (math.floor((u - self._grid_origin[0]) / side),
                math.floor((v - self._grid_origin[1]) / side))
        found: Dict[int, float] = {}
        for t in self._buckets.get(cell, ()):
            poly, triangle, heights, _ = self._fan_rows[t]
            if poly in found:
                continue
            weights = barycentric(u, v, triangle)
            if weights is None:
                continue
            wa, wb, wc = weights
            if wa >= -1e-9 and wb >= -1e-9 and wc >= -1e-9:
                found[poly] = weighted(heights, weights)
        return sorted(found.items(), key=lambda item: (-item[1], item[0]))

    def locate(self, x: float, y: float, z: float) -> Optional[int]:
        """The polygon under a position: the highest one at or below it
        (within one cell height, the bake's vertical precision) and no more
        than agent_max_climb below it.

        Parameters
        ----------
        x, y, z : float
            The position, in the level's axes.

        Returns
        -------
        int or None
            The polygon's node; None off the mesh, and for a position that
            is not finite.  nearest() also finds positions beside the mesh.
        """
        position = (float(x), float(y), float(z))
        if not all(map(math.isfinite, position)):
            return None
        h = position[self.up]
        climb, cell_height = self.settings.agent_max_climb, self.settings.cell_height
        for node, height in self.storeys_at(position[self.plane[0]], position[self.plane[1]]):
            if h - climb <= height <= h + cell_height:
                return node
        return None

    def nearest(self, x: float, y: float, z: float,
                max_distance: Optional[float] = None) -> Optional[Snapped]:
        """The closest point of the mesh to a position, by distance in 3-D,
        with the polygon it lies on: for spawn points, clicks and agents
        pushed off the mesh.  The point lies on its polygon, so a path can
        start or end there.

        Parameters
        ----------
        x, y, z : float
            The position, in the level's axes.
        max_distance : float, optional
            How far from the position to look: snap_distance when not given;
            math.inf looks everywhere.

        Returns
        -------
        Snapped or None
            Snapped(node, (x, y, z)); None when no point of the mesh lies
            within max_distance, and for a position that is not finite.

        Raises
        ------
        ValueError
            When max_distance is negative or NaN.
        """
        reach = self.snap_distance if max_distance is None else float(max_distance)
        if not reach >= 0.0:
            raise ValueError(f"argument 'max_distance' must be a distance of 0 or more, not {reach!r}")
        position = (float(x), float(y), float(z))
        if not all(map(math.isfinite, position)):
            return None
        best: Optional[Tuple[float, int, XYZ]] = None
        for t in self._fans_near(position[self.plane[0]], position[self.plane[1]], reach):
            point = closest_on_triangle(position, *self._fan_xyz[t])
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
        """The height of a polygon at a plane position.

        Parameters
        ----------
        node : int
            The polygon.
        x, z : float
            The plane position: a path point's (p.x, p.y).

        Returns
        -------
        float
            The height there; outside the polygon, that of its nearest fan
            triangle's plane continued.

        Raises
        ------
        IndexError
            When `node` is not a polygon of the level.
        """
        index = int(node)
        if not 0 <= index < len(self.polygons):
            raise IndexError(f"node {node} is not a polygon of this level "
                             f"(it has {len(self.polygons)})")
        u, v = float(x), float(z)
        best, height = -math.inf, math.nan
        for t in self._fans_of[index]:
            _, triangle, heights, _ = self._fan_rows[t]
            weights = barycentric(u, v, triangle)
            # A triangle without area has no plane to continue.
            if weights is not None and min(weights) > best:
                # Exact on a level triangle.
                best, height = min(weights), weighted(heights, weights)
        return height

    # ------------------------------------------------------------ paths

    def path(self, start_position: Sequence[float], goal_position: Sequence[float], *,
             straight: bool = True) -> Optional[Path3]:
        """The path from one position to another over the floor.

        Each position is snapped to the mesh with nearest() within
        snap_distance; the path runs from the snapped start to the snapped
        goal.  Each point's height is that of a polygon it lies on, found by
        following the path over the mesh from the start's polygon (so
        stacked storeys are told apart); an off-mesh link shows as its start
        and its end, two points even where they share a plane position.

        Parameters
        ----------
        start_position, goal_position : sequence of float
            (x, y, z) positions in the level's axes.
        straight : bool, default True
            True gives the corners of the shortest walk (straight_path),
            False the midpoint of every portal crossed (find_path).

        Returns
        -------
        list of (float, float, float) or None
            The path's (x, y, z) points in the level's axes; None when a
            position is off the mesh (beyond snap_distance, or not finite)
            or the goal cannot be reached.

        Raises
        ------
        TypeError
            When a position is not three numbers, or straight is not True or
            False.

        Examples
        --------
        >>> path = level.path((1, 0, 10), (2.5, 3, 2.5))  # [(x, y, z), ...]  # doctest: +SKIP
        """
        state = self._state
        straight = flag(straight, "straight")
        ends = self._snap_pair(start_position, goal_position)
        if ends is None:
            return None
        return self._routes(state, [ends], straight, 1)[0]

    def paths(self, starts: npt.ArrayLike, goals: npt.ArrayLike, *, straight: bool = True,
              threads: int = 1) -> List[Optional[Path3]]:
        """path() for many pairs of positions, the searches in one batch.

        The searches run in meshway_tools.find_paths; the snapping and
        heights run here.

        Parameters
        ----------
        starts, goals : (Q, 3) array_like of float
            The positions, one goal per start.
        straight : bool, default True
            As for path().
        threads : int, default 1
            The worker threads of the searches, as find_paths takes them: 0
            is every core the process may run on, and more than those cores
            run as those cores.

        Returns
        -------
        list of (list of (float, float, float) or None)
            One path (or None) per pair, as path() gives it.

        Raises
        ------
        ValueError
            When starts or goals is not a (Q, 3) array, or they differ in
            length, or threads is negative.
        TypeError
            When threads is not an integer, or straight is not True or False.
        """
        start_array, goal_array = _positions("starts", starts), _positions("goals", goals)
        if len(start_array) != len(goal_array):
            raise ValueError(f"argument 'goals' has {len(goal_array)} positions, but 'starts' has "
                             f"{len(start_array)}; pass one goal per start")
        state = self._state
        straight = flag(straight, "straight")
        count = thread_count(threads)
        pairs = [self._snap_pair(s, g) for s, g in zip(start_array.tolist(), goal_array.tolist())]
        asked = [(i, pair) for i, pair in enumerate(pairs) if pair is not None]
        result: List[Optional[Path3]] = [None] * len(pairs)
        if asked:
            routes = self._routes(state, [pair for _, pair in asked], straight, count)
            for (i, _), route in zip(asked, routes):
                result[i] = route
        return result

    def _routes(self, state: _Graph, ends: List[Tuple[_End, _End]], straight: bool,
                threads: int) -> List[Optional[Path3]]:
        """The 3-D path between each pair of snapped ends, None where the
        goal cannot be reached: one batch for all of them (the arrays are
        the level's own, so no search meets broken data unless a caller
        changed them)."""
        found = find_paths(
            state.nodes, state.edges,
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
            routes.append(self._lift(state, points, start.node, goal.node))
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
        """The point of the arrays that holds a position.

        Parameters
        ----------
        position : sequence of float
            An (x, y, z) position in the level's axes.

        Returns
        -------
        meshway.Point
            Its two plane coordinates times scale, as float32.

        Raises
        ------
        TypeError
            When the position is not three numbers.
        """
        x, y = self._to_mesh_array(np.array(self._plane_of(_position3("position", position)))).tolist()
        return meshway.Point(x, y)

    def from_mesh(self, point: Any) -> XY:
        """The plane position of a point of the arrays.

        Parameters
        ----------
        point : meshway.Point or (float, float)
            A point of the arrays, in cost units.

        Returns
        -------
        (float, float)
            Its coordinates divided by scale: the plane position in the
            level's units.

        Raises
        ------
        TypeError
            When the point is neither a meshway.Point nor an (x, y) pair.
        """
        if isinstance(point, meshway.Point):
            point = (point.x, point.y)
        try:
            x, y = (float(c) for c in point)
        except (TypeError, ValueError):
            raise TypeError(f"argument 'point' must be a meshway.Point or an (x, y) pair, not {point!r}") from None
        u, v = self._from_mesh_array(np.array([x, y], dtype=np.float64)).tolist()
        return u, v

    def _to_mesh_array(self, plane: npt.NDArray[np.float64]) -> npt.NDArray[np.float32]:
        with np.errstate(over="ignore"):  # bake and load refuse what overflows here
            return (plane * self.settings.scale).astype(np.float32)

    def _from_mesh_array(self, mesh: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
        return np.asarray(mesh, dtype=np.float64) / self.settings.scale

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
            _, triangle, heights, corners = self._fan_rows[t]
            weights = barycentric(u, v, triangle)
            if weights is not None:
                _, wb, wc = weights
                if wb >= 0.0 and wc >= 0.0 and wb + wc <= 1.0:
                    return weighted(heights, weights)
            for k in range(3):
                (px, py), (qx, qy), hp, hq = corners[k], corners[k - 2], heights[k], heights[k - 2]
                s = along(point, corners[k], corners[k - 2])
                d2 = (px + s * (qx - px) - u) ** 2 + (py + s * (qy - py) - v) ** 2
                if d2 < best:
                    best, height = d2, hp + s * (hq - hp)
        return height

    def _lift(self, state: _Graph, points: Sequence[XY], start: int, goal: int) -> Path3:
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
                layer = self._step(state, points[k - 1], point, layers[-1])
            self._climb(state, point, layer)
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

    def _step(self, state: _Graph, u: XY, w: XY,
              sources: Dict[int, Tuple[int, bool]]) -> Dict[int, Tuple[int, bool]]:
        """The polygons holding w that a walk from u (in any of `sources`)
        straight to w reaches, and those that a link from u ending at w
        reaches: polygon -> source."""
        near = self._near
        reached: Dict[int, Tuple[int, bool]] = {}
        for p in sources:
            for start, q, end in state.link_ends.get(p, ()):
                if close(start, u, near) and close(end, w, near):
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
            for q, lx, ly, rx, ry in state.portals[p]:
                if (q in origin or (lx < low_x and rx < low_x) or (lx > high_x and rx > high_x)
                        or (ly < low_y and ry < low_y) or (ly > high_y and ry > high_y)):
                    continue
                if apart(u, w, (lx, ly), (rx, ry)) <= near:
                    origin[q] = origin[p]
                    queue.append(q)
        return reached

    def _climb(self, state: _Graph, point: XY, layer: Dict[int, Tuple[int, bool]]) -> None:
        """Adds the polygons that links starting and ending at `point` reach
        from the layer's (a ladder straight up: one plane point, two heights)."""
        near = self._near
        queue = list(layer)
        for p in queue:
            for start, q, end in state.link_ends.get(p, ()):
                if q not in layer and close(start, point, near) and close(end, point, near):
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
        """Joins two positions by an off-mesh link (a jump, a ladder, a
        teleport); paths from then on may take it.

        Parameters
        ----------
        a, b : sequence of float
            The (x, y, z) positions of its start and its end, each snapped
            to the mesh with nearest() within snap_distance.
        cost : int, optional
            Its cost in cost units from a's polygon to b's (scale per unit
            of length); by default ceil(scale * length) of the walk from a's
            polygon's centroid to a, the straight line from a to b in 3-D,
            and on to b's polygon's centroid.  A cost of 0 (a teleport) or
            any cost below scale times the plane distance from a to b's
            polygon's centroid is taken, but the search's estimate (the
            plane distance between centroids, in cost units) is then no
            lower bound on the cost left through the link: a route that
            costs more than the one through the link can be found instead.
        bidirectional : bool, default True
            Whether it also goes from b to a: True or False.

        Returns
        -------
        Link
            The link; its node comes after the polygons and earlier links.

        Raises
        ------
        ValueError
            When a position is off the mesh; see meshway_tools.add_link for
            the arrays.
        TypeError
            When a position is not three numbers, or bidirectional is not
            True or False.

        Examples
        --------
        >>> level.add_link((4, 0, 4), (4, 3, 5))  # a ladder  # doctest: +SKIP
        """
        bidirectional = flag(bidirectional, "bidirectional")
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
            # Polygons' nodes are the same in every state: links come after them.
            centroids = self._state.nodes["centroid"][[start_node, end_node]]
            first, last = ((q.x, q.y) for q in (self.to_mesh(start), self.to_mesh(end)))
            walk = (math.dist((float(centroids[0]["x"]), float(centroids[0]["y"])), first)
                    + math.dist(start, end) * self.settings.scale
                    + math.dist(last, (float(centroids[1]["x"]), float(centroids[1]["y"]))))
            cost = math.ceil(walk)
        return self._link(Link(-1, start_node, start, end_node, end, cost, bidirectional))

    def _link(self, link: Link) -> Link:
        """Adds `link` as the next node (whatever its `node` says) and
        returns it with its node."""
        with self._adding:
            state = self._state
            link = link._replace(node=len(state.nodes))
            nodes, edges = add_link_arrays(
                state.nodes, state.edges, link.start_node, self.to_mesh(link.start), link.end_node,
                self.to_mesh(link.end), cost=link.cost, bidirectional=link.bidirectional)
            # One assignment: a query sees the level before the link or after it.
            self._state = self._graph(nodes, edges, state.links + (link,))
        return link

    # ------------------------------------------------------------ files

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the level to a file, which Level.load reads back into a
        level with the same arrays, so the same routes.

        The file is NumPy's .npz zip of arrays, the name kept as given: the
        baked polygons, the bake's settings, snap_distance and the links,
        with the format's name and version.

        Parameters
        ----------
        path : str or os.PathLike
            Where to write it.

        Notes
        -----
        Format version 1, one array per key: format ("meshway_tools.Level"),
        version (1), vertices (N, 3) float64, polygon_sizes (P,) int64,
        polygon_vertices (sum of sizes,) int64, up int64, settings (8,)
        float64 (scale, cell_size, cell_height, agent_height, agent_radius,
        agent_max_climb, agent_max_slope, snap_distance), link_nodes (L, 2)
        int64 (start, end polygon), link_points (L, 2, 3) float64,
        link_costs (L,) int64, link_bidirectional (L,) bool.
        """
        write_level(path, self)

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> Level:
        """The level that save() wrote to a file.

        Reads arrays only (no pickle: loading runs no code).

        Parameters
        ----------
        path : str or os.PathLike
            The file.

        Returns
        -------
        Level
            A level with the same arrays, settings, snap_distance and links.

        Raises
        ------
        FileNotFoundError
            For a missing file.
        ValueError
            "<file>: <what is wrong>", for a file that is not a saved level,
            one of another format version, or a damaged or truncated one:
            members of the format that are not .npy arrays, hold Python
            objects, or whose .npy header is not NumPy's, is longer than
            10000 bytes, or declares another size than the member holds;
            members that claim more packed bytes than the file has, or to
            unpack to more than their packing can, or that together would
            unpack to more than 32 times the file's size and 1 MiB (a saved
            level unpacks to its own size); settings that bake_level
            refuses, and a snap_distance that is negative or not finite;
            link arrays of different lengths, and links whose ends do not
            lie on their polygons.  Only the format's members are read, each
            one's sizes checked before any of it is unpacked.
        """
        return read_level(path, cls._from_saved)

    @classmethod
    def _from_saved(cls, saved: SavedLevel) -> Level:
        level = cls(saved.vertices, saved.polygons, saved.settings)
        level.snap_distance = saved.snap_distance
        for k, link in enumerate(saved.links):
            for which, node, end in (("start", link[0], link[1]), ("end", link[2], link[3])):
                if not level._lies_on(node, end):
                    raise Damaged(f"damaged: link {k}'s {which} {end} does not lie on its "
                                  f"polygon {node}")
            level._link(Link(len(level.nodes), *link))
        return level

    def _lies_on(self, node: int, position: XYZ) -> bool:
        """Whether a position lies on polygon `node` as add_link snaps ends
        there: inside its outline as paths follow it, and at its height
        within snap_distance."""
        point = self._plane_of(position)
        return (self._holds(node, point)
                and abs(self._height_on(node, point) - position[self.up])
                <= max(self.snap_distance, self._near))

    # ------------------------------------------------------------ pictures and exports

    def plot(self, *, paths: Any = None, color_by: Any = "piece", ax: Any = None,
             heights: Optional[Tuple[float, float]] = None, portals: bool = False, corners: bool = True,
             cmap: Any = "viridis") -> Any:
        """A picture of the level from above, with any paths over it:
        meshway_tools.plot(self, ...).

        Parameters
        ----------
        paths, color_by, ax, heights, portals, corners, cmap
            As meshway_tools.plot takes them.

        Returns
        -------
        matplotlib Axes
            The axes drawn into.

        Raises
        ------
        ImportError
            When matplotlib is not installed: pip install "meshway[plot]".

        Examples
        --------
        >>> level.plot(paths=level.paths(starts, goals)).figure.savefig("level.png")  # doctest: +SKIP
        """
        return plot(self, paths=paths, color_by=color_by, ax=ax, heights=heights, portals=portals,
                    corners=corners, cmap=cmap)

    def export(self, path: Union[str, "os.PathLike[str]"], *, links: bool = True) -> None:
        """Writes the navigation mesh, its polygons as triangles with their
        heights and the links as lines, to an .obj, .glb or .gltf file for
        3-D viewers (through trimesh).

        Parameters
        ----------
        path : str or os.PathLike
            Where to write; the suffix picks the format.
        links : bool, default True
            Whether to write the links too.

        Raises
        ------
        ImportError
            When trimesh is not installed: pip install "meshway[levels]".
        ValueError
            When the path ends in none of the suffixes.

        Examples
        --------
        >>> level.export("navmesh.glb")  # doctest: +SKIP
        """
        export_level(self, path, links=links)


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
        raise TypeError(f"argument '{name}' must be an (x, y, z) position, not {position!r}") from None
    return x, y, z


def _positions(name: str, value: npt.ArrayLike) -> npt.NDArray[np.float64]:
    array = np.asarray(value, dtype=np.float64)
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"argument '{name}' must be a (Q, 3) array of positions, not of shape {array.shape}")
    return array



__all__ = ["Level", "Link", "Snapped"]
