"""Pull the string tight: the path an agent walks through meshway's route.

``meshway.find_path`` answers with the midpoint of every portal it crosses.
Walking from midpoint to midpoint zig-zags through open floor; an agent
should instead follow the shortest line that stays inside the corridor of
areas the route crosses, bending only at portal ends.  ``straight_path``
finds the route with ``find_path``, recovers its corridor (the nodes and the
portal of each crossing) from the waypoints and the arrays, and runs the
funnel algorithm over the portals (in C++; ``pull_string`` is the same funnel
in readable Python, corner for corner):

    corners = straight_path(nodes, edges, start_face, goal_face,
                            meshway.Point(sx, sy), meshway.Point(gx, gy))

Needs only NumPy.
"""

from __future__ import annotations

import math
import operator
from typing import Any, NamedTuple, Optional, Sequence, SupportsIndex

import numpy as np
import numpy.typing as npt

import meshway

from . import _native
from ._checks import (F32_SAME_POINT, beyond_error, check_graph, check_layout, check_point, check_points,
                      edge_to_missing, node_index, rounding_at, run_past_end, shown)
from ._layouts import (CENTROID_AT, EDGE_COUNT_AT, EDGE_SIZE, EDGE_START_AT, EDGE_TO_ENDS, ENDS_AT,
                       NODE_CENTROID_RUN, NODE_RUN, NODE_SIZE, TO_AT, RecordArray)
from ._mesh import Faces, not_indices_message, outside_message, vertices_shape_error

XY = tuple[float, float]

_HALF = np.float32(0.5)


class Corridor(NamedTuple):
    """The nodes a route walks through and the portals it crosses.

    Attributes
    ----------
    nodes : list of int
        The nodes in walking order, start first.
    portals : list of ((x, y), (x, y))
        The portal of each crossing as (left, right): the ends on an agent's
        left and right as it crosses from ``nodes[i]`` into ``nodes[i + 1]``.
    """

    nodes: list[int]
    portals: list[tuple[XY, XY]]


def straight_path(
    nodes: RecordArray,
    edges: RecordArray,
    start: SupportsIndex,
    target: SupportsIndex,
    start_point: meshway.Point,
    target_point: meshway.Point,
    *,
    vertices: npt.ArrayLike | None = None,
    faces: Faces | None = None,
) -> list[XY] | None:
    """The corners of the shortest walk from `start_point` to `target_point`
    through the corridor of the route that ``meshway.find_path`` finds.

    The corners stay inside the corridor when every node's polygon is
    convex, as navmesh bakers make them: between two portals of one node the
    string runs straight.

    Each point must lie in its node's polygon, within a float32 rounding:
    2^-22 of the largest coordinate magnitude of what it is held against
    (a portal's ends and the node's centroid, or the face's corners), never
    of the point itself, so that points on the boundary count as inside
    and far-off ones do not.  The arrays hold only the polygon's sides that
    are portals, so by default a point is refused when it lies beyond the
    line of one of its node's portals, on the side away from the node's
    centroid: outside any convex polygon with those portals as sides and
    the centroid inside (a portal that the centroid lies on the line of, or
    whose ends are one point or not finite, tells nothing and is passed
    over).  A point beyond a wall is not seen that way; pass ``vertices``
    and ``faces``, the mesh that ``mesh_to_arrays`` made the arrays from
    (node i is face i), and the point is held against the face itself,
    convex or not.  ``find_paths(..., straight=True)`` holds its points
    against the portals in the same way.

    For many queries, ``find_paths(..., straight=True)`` gives the same
    corners without a call per query.

    Parameters
    ----------
    nodes, edges : RecordArray
        The arrays, of NODE_DTYPE and EDGE_DTYPE, as find_path takes them.
    start, target : int
        The nodes that hold `start_point` and `target_point`.
    start_point, target_point : meshway.Point
        Where the walk begins and ends; finite and within float32's range.
    vertices : array_like, shape (N, 2) or (N, 3), optional
        With `faces`, the mesh given to mesh_to_arrays, to hold the points
        against their faces.
    faces : sequence of sequences of int, optional
        With `vertices`: face i is node i.

    Returns
    -------
    list of (x, y) or None
        `start_point` first, `target_point` last, a portal end at every bend
        in between; None when the target cannot be reached.

    Raises
    ------
    TypeError
        Before find_path is called: for arrays that find_path refuses (in
        explain_arrays' words), for a node index that is not an integer,
        for points that are not meshway.Point objects, and for `vertices`
        without `faces` or `faces` without `vertices`.
    IndexError
        Before find_path is called: for a node index out of range.
    ValueError
        Before find_path is called: for a broken node or edge (as
        components), a point that is not finite or lies outside its node,
        and bad ``vertices`` or ``faces``.  After the search: when the
        corridor cannot be recovered from the waypoints (the arrays changed
        after the search, or hold inconsistent data), or when a portal end
        or the centroid of a node it crosses is not finite: each crossing's
        left end, right end, the centroid of the node it leaves and of the
        node it enters, crossing after crossing, the first bad one named.

    Examples
    --------
    Round the corner of an L of three unit squares:

    >>> nodes, edges = mesh_to_arrays([(0, 0), (1, 0), (2, 0), (0, 1), (1, 1), (2, 1), (1, 2), (2, 2)],
    ...                               [[0, 1, 4, 3], [1, 2, 5, 4], [4, 5, 7, 6]])
    >>> straight_path(nodes, edges, 0, 2, meshway.Point(0.5, 0.5), meshway.Point(1.5, 1.5))
    [(0.5, 0.5), (1.0, 1.0), (1.5, 1.5)]
    """
    check_layout(nodes, edges)
    check_graph(nodes, edges)
    start = node_index(start, "start", len(nodes))
    target = node_index(target, "target", len(nodes))
    first = _finite_point(start_point, "start_point")
    last = _finite_point(target_point, "target_point")
    graph = _Graph.of(nodes, edges)
    if (vertices is None) != (faces is None):
        raise TypeError("straight_path takes vertices and faces together: pass both, "
                        "as given to mesh_to_arrays, or neither")
    mesh = None if vertices is None or faces is None else _Mesh.of(vertices, faces, len(nodes))
    for name, index_name, xy, node in (("start_point", "start", first, start),
                                       ("target_point", "target", last, target)):
        outside = graph.outside(node, xy) if mesh is None else mesh.outside(node, xy)
        if outside is not None:
            raise ValueError(f"argument '{name}': {shown(*xy)} lies outside node {node}: {outside}, "
                             f"more than a float32 rounding; pass a point inside node {node}, "
                             f"or as '{index_name}' the node that holds it")

    waypoints = meshway.find_path(nodes, edges, start, target, target_point)
    if start == target:
        return [first, last]
    if len(waypoints) == 1:
        # A lone point from distinct nodes means there is no route: walking
        # straight there could go through walls.
        return None
    route_nodes, route_edges = _route(graph, start, target, waypoints[:-1])
    found = _oriented(graph.centroid, graph.ends, route_nodes, route_edges, finite=True)
    return _native_pull_string(graph.centroid, first, found, last)


def _finite_point(point: meshway.Point, name: str) -> XY:
    if not isinstance(point, meshway.Point):
        raise TypeError(f"argument '{name}' must be a meshway.Point, not {type(point).__name__}")
    xy = (point.x, point.y)
    check_point(name, xy)
    return xy


def _native_pull_string(centroid: npt.NDArray[np.float32], first: XY, found: Corridor, last: XY) -> list[XY]:
    """pull_string(first, found.portals, last), by the C++ funnel: each
    crossing as its portal ends and the centroids of the nodes on either
    side (which orient the portals as they are already oriented)."""
    at = centroid[found.nodes]
    crossings = np.empty((len(found.portals), 8), np.float32)
    crossings[:, :4] = np.array(found.portals, np.float32).reshape(-1, 4)
    crossings[:, 4:6] = at[:-1]
    crossings[:, 6:] = at[1:]
    ends = np.array([first, last], np.float32).tobytes()
    corners = np.frombuffer(_native.pull_string(ends + crossings.tobytes()), np.float32)
    return [(x, y) for x, y in corners.reshape(-1, 2).tolist()]


def corridor(
    nodes: RecordArray,
    edges: RecordArray,
    start: SupportsIndex,
    target: SupportsIndex,
    waypoints: Sequence[meshway.Point],
) -> Corridor:
    """The corridor that find_path's portal midpoints describe.

    find_path takes the portal of the crossing from p to v from the first
    edge in p's run that leads to v, and its midpoint is (left + right) * 0.5
    in 32-bit floats; so from each node the next one is the `to` of such a
    first edge whose midpoint has the waypoint's exact bits.  When several
    edges of a run qualify (two portals with one midpoint), they are tried
    in run order and the first walk that ends at the target after one step
    per waypoint wins.

    Parameters
    ----------
    nodes, edges : RecordArray
        The arrays find_path searched.
    start, target : int
        The query's start and target nodes.
    waypoints : sequence of meshway.Point
        find_path's answer without its last point (the target point): one
        portal midpoint per crossing.

    Returns
    -------
    Corridor
        The nodes walked through, start first, and each crossing's portal as
        an agent crossing it sees it.

    Raises
    ------
    TypeError
        For arrays that find_path refuses, and a node index that is not an
        integer.
    IndexError
        For a node index out of range.
    ValueError
        Naming the step where the waypoints do not fit the arrays.

    Examples
    --------
    >>> nodes, edges = mesh_to_arrays([(0, 0), (1, 0), (2, 0), (0, 1), (1, 1), (2, 1)],
    ...                               [[0, 1, 4, 3], [1, 2, 5, 4]])
    >>> route = meshway.find_path(nodes, edges, 0, 1, meshway.Point(1.5, 0.5))
    >>> corridor(nodes, edges, 0, 1, route[:-1])
    Corridor(nodes=[0, 1], portals=[((1.0, 1.0), (1.0, 0.0))])
    """
    check_layout(nodes, edges)
    start = node_index(start, "start", len(nodes))
    target = node_index(target, "target", len(nodes))
    graph = _Graph.of(nodes, edges)
    route_nodes, route_edges = _route(graph, start, target, waypoints)
    return _oriented(graph.centroid, graph.ends, route_nodes, route_edges)


class _Graph(NamedTuple):
    """Views of the record fields by offset: the layout is what find_path
    checked, whatever the fields are called."""

    nodes: RecordArray
    edges: RecordArray
    centroid: npt.NDArray[np.float32]
    edge_start: npt.NDArray[np.uint64]
    edge_count: npt.NDArray[np.uint64]
    to: npt.NDArray[np.uint64]
    ends: npt.NDArray[np.float32]  # left x, left y, right x, right y
    # The records' bytes, for struct: a few records read without NumPy calls.
    node_bytes: memoryview
    edge_bytes: memoryview

    @classmethod
    def of(cls, nodes: RecordArray, edges: RecordArray) -> _Graph:
        return cls(nodes, edges, _field(nodes, NODE_SIZE, CENTROID_AT, "<f4", 2),
                   _field(nodes, NODE_SIZE, EDGE_START_AT, "<u8"), _field(nodes, NODE_SIZE, EDGE_COUNT_AT, "<u8"),
                   _field(edges, EDGE_SIZE, TO_AT, "<u8"), _field(edges, EDGE_SIZE, ENDS_AT, "<f4", 4),
                   nodes.view(np.uint8).data, edges.view(np.uint8).data)

    def outside(self, node: int, point: XY) -> str | None:
        """How far `point` lies beyond the line of one of the node's portals,
        on the side away from its centroid, when that is more than a float32
        rounding; else None.

        The rule, which the batch's native check (beyond_portal in
        src/tools/funnel.hpp) follows operation for operation: the rounding
        is rounding_at of the largest magnitude of the portal's ends and
        the node's centroid, never of the point, which may lie anywhere.  A
        point of the node's boundary (given as float32, so no larger than
        the ends of the portal it lies on) is within it of the portal's
        line: inside.  A portal whose line passes within it of the centroid
        tells nothing.  The point is finite: straight_path checks that
        first."""
        cx, cy, first, count = NODE_CENTROID_RUN.unpack_from(self.node_bytes, NODE_SIZE * node)
        # Sums of float32 values do not overflow a double: finite exactly
        # when every term is.
        if not math.isfinite(cx + cy):
            return None
        px, py = point
        run = self.edge_bytes[EDGE_SIZE * first : EDGE_SIZE * (first + count)]
        for j, (to, lx, ly, rx, ry) in enumerate(EDGE_TO_ENDS.iter_unpack(run)):
            if not math.isfinite(lx + ly + rx + ry):
                continue
            dx, dy = rx - lx, ry - ly
            centre = dx * (cy - ly) - dy * (cx - lx)
            beyond = dx * (py - ly) - dy * (px - lx)
            if (beyond < 0.0) == (centre < 0.0) or beyond == 0.0:
                continue  # on the centroid's side, or on the line
            # A square root, not hypot: correctly rounded on every platform,
            # as the native check's is, so both refuse the same points.
            # Squares of float32 differences do not overflow a double.
            length = math.sqrt(dx * dx + dy * dy)
            near = rounding_at(max(abs(lx), abs(ly), abs(rx), abs(ry), abs(cx), abs(cy)))
            if abs(centre) / length > near and abs(beyond) / length > near:
                return f"{abs(beyond) / length:.9g} beyond the line of its portal to node {to} (edge {first + j})"
        return None


class _Mesh(NamedTuple):
    """The faces behind the nodes, for the inside test; read one face at a
    time, so that a query does not look at the whole mesh."""

    vertices: npt.NDArray[Any]
    faces: Faces

    @classmethod
    def of(cls, vertices: npt.ArrayLike, faces: Faces, node_count: int) -> _Mesh:
        array = np.asarray(vertices)
        if array.ndim != 2 or array.shape[1] not in (2, 3) or array.dtype.kind not in "iuf":
            raise vertices_shape_error(array)
        try:
            face_count = len(faces)  # type: ignore[arg-type]
            faces[0:0]  # type: ignore[index]
        except TypeError:
            raise TypeError(f"argument 'faces' must be a sequence, not {type(faces).__name__}") from None
        if face_count != node_count:
            raise ValueError(f"argument 'faces' has {face_count} faces, but 'nodes' has {node_count} "
                             f"records; pass the faces that mesh_to_arrays made the nodes from")
        return cls(array, faces)

    def outside(self, node: int, point: XY) -> str | None:
        """How far `point` lies outside face `node`, when that is more than a
        float32 rounding; else None."""
        face = self.faces[node]  # type: ignore[index]
        try:
            indices = [operator.index(v) for v in face]
        except TypeError:
            raise ValueError(not_indices_message(node)) from None
        if len(indices) < 3:
            raise ValueError(f"argument 'faces': face {node} has {len(indices)} vertices; "
                             f"a face needs 3 or more")
        for v in indices:
            if not 0 <= v < len(self.vertices):
                raise ValueError(outside_message(node, v, len(self.vertices)))
        corners: list[XY] = []
        for v in indices:
            row = self.vertices[v].astype(np.float64).tolist()
            check_point("vertices", row, f"vertex {v}")
            # As mesh_to_arrays stores them.
            corners.append((float(np.float32(row[0])), float(np.float32(row[1]))))
        px, py = point
        # Of the face's corners alone, as the portals' test: a point far off
        # must not widen what counts as on the boundary.
        near = rounding_at(max(max(abs(x), abs(y)) for x, y in corners))
        gap, inside = math.inf, False
        for (ax, ay), (bx, by) in zip(corners, corners[1:] + corners[:1]):
            dx, dy = bx - ax, by - ay
            span = dx * dx + dy * dy
            t = 0.0 if span == 0.0 else min(1.0, max(0.0, ((px - ax) * dx + (py - ay) * dy) / span))
            gap = min(gap, math.hypot(px - (ax + t * dx), py - (ay + t * dy)))
            if (ay > py) != (by > py) and px < ax + (py - ay) * dx / dy:
                inside = not inside  # crossing number: odd inside
        if inside or gap <= near:
            return None
        return f"{gap:.9g} from the polygon of face {node} of 'faces'"


def _route(
    graph: _Graph, start: int, target: int, waypoints: Sequence[meshway.Point]
) -> tuple[list[int], list[int]]:
    """The nodes and edges of the corridor that the waypoints describe."""
    nodes, edges = graph.nodes, graph.edges
    edge_start, edge_count, to, ends = graph.edge_start, graph.edge_count, graph.to, graph.ends
    node_count, edge_total = len(nodes), len(edges)

    points = np.array([(p.x, p.y) for p in waypoints], dtype="<f4").reshape(-1, 2)
    wanted = points.view("<u8")[:, 0].tolist()
    steps = len(wanted)

    route = _quick_walk(graph, start, target, points)
    if route is not None:
        return route

    def fail(step: int, why: str) -> ValueError:
        return ValueError(f"cannot recover the corridor at step {step} of {steps}: {why}")

    def next_nodes(step: int, p: int) -> list[tuple[int, int]]:
        """(edge, node) of each crossing from p that gives waypoint `step`."""
        first, count = int(edge_start[p]), int(edge_count[p])
        if first + count > edge_total:
            raise fail(step, run_past_end(p, first, count, edge_total))
        run = ends[first : first + count]
        with np.errstate(over="ignore", invalid="ignore"):
            mids = (run[:, :2] + run[:, 2:]) * _HALF
        hits = np.flatnonzero(mids.view("<u8")[:, 0] == wanted[step - 1]).tolist()
        if not hits:
            return []
        targets = to[first : first + count].tolist()
        found = []
        for j in hits:
            v = targets[j]
            if targets.index(v) == j:  # the first edge of p that leads to v
                if v >= node_count:
                    raise fail(step, edge_to_missing(first + j, p, v, node_count))
                found.append((first + j, v))
        return found

    # Depth-first in run order; a (step, node) that led nowhere once leads
    # nowhere again, so ties cost at most one visit per pair.
    route_nodes: list[int] = [start]
    route_edges: list[int] = []
    choices: list[list[tuple[int, int]]] = []
    dead: set[tuple[int, int]] = set()
    deepest: tuple[int, str] | None = None

    def failed(step: int, why: str) -> None:
        nonlocal deepest
        if deepest is None or step > deepest[0]:
            deepest = (step, why)

    def offer(step: int, p: int) -> None:
        found = next_nodes(step, p)
        if not found:
            x, y = points[step - 1].tolist()
            failed(step, f"no edge of node {p} has its portal midpoint at ({x!r}, {y!r})")
        choices.append(found)

    if steps:
        offer(1, start)
    while True:
        done = len(route_edges)
        if done == steps:
            if route_nodes[-1] == target:
                break
            failed(steps, f"the walk ends at node {route_nodes[-1]}, not at the target node {target}")
        elif choices[done]:
            e, v = choices[done].pop(0)
            if (done + 1, v) not in dead:
                route_edges.append(e)
                route_nodes.append(v)
                if done + 1 < steps:
                    offer(done + 2, v)
            continue
        else:
            choices.pop()
        # Back one step.
        if not route_edges:
            assert deepest is not None
            raise fail(*deepest)
        dead.add((len(route_edges), route_nodes.pop()))
        route_edges.pop()

    return route_nodes, route_edges


def _field(
    records: RecordArray, size: int, offset: int, dtype: str, width: int = 0
) -> npt.NDArray[Any]:
    """One field of every record, as a view; `width` values side by side."""
    shape, strides = ((len(records), width), (size, 4)) if width else ((len(records),), (size,))
    if len(records) == 0:
        return np.zeros(shape, dtype)
    return np.ndarray(shape, dtype, records, offset, strides)


def _quick_walk(
    graph: _Graph, start: int, target: int, points: npt.NDArray[np.float32]
) -> tuple[list[int], list[int]] | None:
    """The corridor's nodes and edges when every step has one edge whose
    midpoint, in doubles, is within a float32 rounding of the waypoint, and
    the exact midpoints of the edges taken then match: the common case,
    read with struct instead of a few NumPy calls per step.  None sends the
    query to the exact search (ties, non-finite values, broken data)."""
    nodes, edges, ends = graph.nodes, graph.edges, graph.ends
    node_bytes, edge_bytes = graph.node_bytes, graph.edge_bytes
    route_nodes: list[int] = [start]
    route_edges: list[int] = []
    v, edge_total, node_count = start, len(edges), len(nodes)
    for wx, wy in points.tolist():
        if not (math.isfinite(wx) and math.isfinite(wy)):
            return None
        # Every midpoint that rounds to the waypoint lies this near it.
        near_x, near_y = rounding_at(abs(wx)), rounding_at(abs(wy))
        first, count = NODE_RUN.unpack_from(node_bytes, NODE_SIZE * v)
        if first + count > edge_total:
            return None
        seen = set()
        pick = None
        run = edge_bytes[EDGE_SIZE * first : EDGE_SIZE * (first + count)]
        for j, (u, lx, ly, rx, ry) in enumerate(EDGE_TO_ENDS.iter_unpack(run)):
            if u in seen:
                continue  # only the first edge to a node gives the portal
            seen.add(u)
            if abs((lx + rx) * 0.5 - wx) <= near_x and abs((ly + ry) * 0.5 - wy) <= near_y:
                if pick is not None:
                    return None
                pick = first + j, u
        if pick is None or pick[1] >= node_count:
            return None
        route_edges.append(pick[0])
        v = pick[1]
        route_nodes.append(v)
    if v != target:
        return None
    taken = ends[route_edges]
    with np.errstate(over="ignore", invalid="ignore"):
        mids = (taken[:, :2] + taken[:, 2:]) * _HALF
    if mids.tobytes() != points.tobytes():
        return None
    return route_nodes, route_edges


def _oriented(
    centroid: npt.NDArray[np.float32],
    ends: npt.NDArray[np.float32],
    route_nodes: list[int],
    route_edges: list[int],
    *,
    finite: bool = False,
) -> Corridor:
    """The corridor's portals as an agent crossing them sees them.  With
    `finite`, ValueError for the first point of a crossing that is not
    finite, crossing after crossing: its left end, its right end (as the
    edge stores them), the centroid of the node it leaves, of the node it
    enters."""
    portals = []
    at = centroid[route_nodes].tolist()
    for i, (lx, ly, rx, ry) in enumerate(ends[route_edges].tolist()):
        (px, py), (vx, vy) = at[i], at[i + 1]
        # A sum of float32 values does not overflow a double: finite exactly
        # when every term is.
        if finite and not math.isfinite(lx + ly + rx + ry + px + py + vx + vy):
            for which, xy in (("left", (lx, ly)), ("right", (rx, ry)), ("from", (px, py)), ("to", (vx, vy))):
                if not math.isfinite(xy[0] + xy[1]):
                    raise _crossing_error(which, i, len(route_edges), route_nodes[i], route_nodes[i + 1],
                                          route_edges[i], xy)
        # Facing from p's centroid towards v's, the left end is on the left;
        # the caller's order stands only when the centroids cannot tell.
        side = (vx - px) * (ly - ry) - (vy - py) * (lx - rx)
        portals.append(((rx, ry), (lx, ly)) if side < 0 else ((lx, ly), (rx, ry)))
    return Corridor(route_nodes, portals)


def _crossing_error(which: str, k: int, crossings: int, p: int, v: int, e: int, xy: XY) -> ValueError:
    """The error for a point of crossing k (from 0) of a route's `crossings`,
    from node p into node v through edge e, that is not finite: its portal's
    "left" or "right" end, or the centroid of the node it leaves ("from") or
    enters ("to").  The point named in the words of the native funnel's
    messages (src/tools/funnel_text.cpp), which find_paths gives too."""
    point = {"left": "the left end of the portal", "right": "the right end of the portal",
             "from": "the centroid of the node it leaves", "to": "the centroid of the node it enters"}[which]
    where = f"{point} is not finite at crossing {k + 1} of {crossings}, from node {p} into node {v} through edge {e}"
    if which in ("left", "right"):
        return ValueError(f"argument 'edges': {where}: edge {e}'s {which} end is {shown(*xy)}; "
                          f"give that edge finite portal ends")
    node = p if which == "from" else v
    return ValueError(f"argument 'nodes': {where}: node {node}'s centroid is {shown(*xy)}; "
                      f"give that node a finite centroid")


def pull_string(start: XY, portals: Sequence[tuple[XY, XY]], target: XY) -> list[XY]:
    """The shortest polyline from `start` to `target` that crosses every
    portal in order, inside it: the funnel algorithm.

    The apex is the last corner; the funnel's two sides run from it to the
    tightest left and right portal ends seen since, and a side that swings
    across the other makes that other side's end the next corner.  Portal
    ends a float32 rounding or two away from the apex count as the apex
    itself: meshes store one vertex once per tile, and seen from a corner
    its own copy one unit in the last place away points anywhere.

    Parameters
    ----------
    start, target : (x, y)
        The ends of the walk.
    portals : sequence of ((x, y), (x, y))
        Each portal as (left, right), as an agent crossing it sees them (a
        Corridor's portals).

    Returns
    -------
    list of (x, y)
        The corners: `start`, every portal end the string bends round,
        `target`.

    Raises
    ------
    ValueError
        Naming the first, for a point that is not finite or lies beyond the
        float32 range: start, target, then each portal's left and right end.
        Within that range no side test overflows, and the funnel ends after
        at most (len(portals) + 2)^2 steps.

    Examples
    --------
    >>> pull_string((0.5, 0.5), [((1.0, 1.0), (1.0, 0.0)), ((2.0, 1.0), (1.0, 1.0))], (1.5, 1.5))
    [(0.5, 0.5), (1.0, 1.0), (1.5, 1.5)]
    """
    check_point("start", start)
    check_point("target", target)
    for k, portal in enumerate(portals):
        for which, xy in zip(("left", "right"), portal):
            check_point("portals", xy, f"the {which} end of portals[{k}]")
    return _funnel(start, portals, target)


def _funnel(start: XY, portals: Sequence[tuple[XY, XY]], target: XY) -> list[XY]:
    """pull_string without its checks.  Each pass moves i on by one or
    restarts at the gate after a new apex; a restart that would not move the
    apex on is refused (RuntimeError), so the loop ends on any input.  On
    finite input it never comes to that: after a restart both sides take
    the next gate's ends (the side tests against the apex itself are 0), so
    the next apex lies further on.  A NaN end makes every side test false,
    and the apex would be taken again at the same gate for ever."""
    gates = [(start, start), *portals, (target, target)]
    scale = max(max(abs(x), abs(y)) for gate in gates for x, y in gate)
    near = scale * F32_SAME_POINT if math.isfinite(scale) else 0.0

    def same(a: XY, b: XY) -> bool:
        return abs(a[0] - b[0]) <= near and abs(a[1] - b[1]) <= near

    corners = [start]
    apex = left = right = start
    apex_at = left_at = right_at = 0

    def stalled(i: int) -> RuntimeError:
        return RuntimeError(f"the funnel stalled at gate {i} of {len(gates)}: a restart would not move "
                            f"the apex on from gate {apex_at}; is a point not finite?")

    i = 1
    while i < len(gates):
        new_left, new_right = gates[i]
        if same(new_left, apex):
            new_left = apex
        if same(new_right, apex):
            new_right = apex
        corner: Optional[tuple[XY, int]] = None  # the end a side swung across
        if _cross(apex, right, new_right) >= 0.0:  # the right side narrows
            if apex == right or _cross(apex, left, new_right) < 0.0:
                right, right_at = new_right, i
            else:  # ... across the left side: its end is a corner
                corner = left, left_at
        if corner is None and _cross(apex, left, new_left) <= 0.0:  # the left side narrows
            if apex == left or _cross(apex, right, new_left) > 0.0:
                left, left_at = new_left, i
            else:
                corner = right, right_at
        if corner is None:
            i += 1
            continue
        if corner[1] <= apex_at:
            raise stalled(i)
        apex, apex_at = corner
        if not same(apex, corners[-1]):
            corners.append(apex)
        left = right = apex
        left_at = right_at = apex_at
        i = apex_at + 1
    if len(corners) > 1 and same(target, corners[-1]):
        corners[-1] = target
    else:
        corners.append(target)
    return corners


def path_length(points: Sequence[XY]) -> float:
    """The length of a polyline.

    Parameters
    ----------
    points : sequence of (x, y)
        The polyline's points in order, as numbers.

    Returns
    -------
    float
        The sum of the distances between successive points; 0.0 for fewer
        than two points.

    Raises
    ------
    ValueError
        For another shape, or a point that is not finite or lies beyond the
        float32 range.

    Examples
    --------
    >>> path_length([(0.5, 0.5), (1.0, 1.0), (1.0, 2.0)])
    1.7071067811865475
    """
    try:
        a = np.asarray(points, dtype=np.float64)
    except OverflowError:  # ints too large for a float
        raise beyond_error("points") from None
    except (TypeError, ValueError):
        raise ValueError("argument 'points' must be a sequence of (x, y) points, as numbers") from None
    if a.size == 0:
        return 0.0
    if a.ndim != 2 or a.shape[1] != 2:
        raise ValueError(f"argument 'points' must be a sequence of (x, y) points, got shape {a.shape}")
    check_points("points", a)
    return float(np.hypot(*(a[1:] - a[:-1]).T).sum())


def _cross(o: XY, a: XY, b: XY) -> float:
    """Positive when b lies left of the ray from o through a."""
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])


__all__ = ["Corridor", "corridor", "path_length", "pull_string", "straight_path"]
