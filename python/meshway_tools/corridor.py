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
import struct
from typing import Any, NamedTuple, Sequence, SupportsIndex

import numpy as np
import numpy.typing as npt

import meshway

from . import _native
from .layouts import RecordArray

XY = tuple[float, float]

_HALF = np.float32(0.5)


class Corridor(NamedTuple):
    """The nodes a route walks through, start first, and the portal of each
    crossing as (left, right): the ends on an agent's left and right as it
    crosses from ``nodes[i]`` into ``nodes[i + 1]``."""

    nodes: list[int]
    portals: list[tuple[XY, XY]]


def straight_path(
    nodes: RecordArray,
    edges: RecordArray,
    start: SupportsIndex,
    target: SupportsIndex,
    start_point: meshway.Point,
    target_point: meshway.Point,
) -> list[XY] | None:
    """The corners of the shortest walk from start_point (inside node
    ``start``) to target_point (inside node ``target``) through the corridor
    of the route that ``meshway.find_path`` finds: start_point first,
    target_point last, a portal end at every bend in between.

    None when the target cannot be reached.  Raises ValueError when the
    corridor cannot be recovered from the waypoints (the arrays changed
    after the search, or hold inconsistent data), or when a point, portal
    end or centroid of the corridor is not finite; find_path's own errors
    pass through unchanged.  For many queries, ``find_paths(...,
    straight=True)`` gives the same corners without a call per query.
    """
    if not isinstance(start_point, meshway.Point):
        raise TypeError(f"start_point must be a meshway.Point, not {type(start_point).__name__}")
    waypoints = meshway.find_path(nodes, edges, start, target, target_point)
    start, target = operator.index(start), operator.index(target)
    first, last = (start_point.x, start_point.y), (target_point.x, target_point.y)
    if start == target:
        return [first, last]
    if len(waypoints) == 1:
        # A lone point from distinct nodes means there is no route: walking
        # straight there could go through walls.
        return None
    found = corridor(nodes, edges, start, target, waypoints[:-1])
    return _native_pull_string(nodes, first, found, last)


def _native_pull_string(nodes: RecordArray, first: XY, found: Corridor, last: XY) -> list[XY]:
    """pull_string(first, found.portals, last), by the C++ funnel: each
    crossing as its portal ends and the centroids of the nodes on either
    side (which orient the portals as they are already oriented)."""
    at = _field(nodes, 24, 0, "<f4", 2)[found.nodes]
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
    start: int,
    target: int,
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
    """
    # Views of the record fields by offset: the layout is what find_path
    # checked, whatever the fields are called.
    centroid = _field(nodes, 24, 0, "<f4", 2)
    edge_start, edge_count = _field(nodes, 24, 8, "<u8"), _field(nodes, 24, 16, "<u8")
    to = _field(edges, 32, 0, "<u8")
    ends = _field(edges, 32, 12, "<f4", 4)  # left x, left y, right x, right y
    node_count, edge_total = len(nodes), len(edges)

    points = np.array([(p.x, p.y) for p in waypoints], dtype="<f4").reshape(-1, 2)
    wanted = points.view("<u8")[:, 0].tolist()
    steps = len(wanted)

    route = _quick_walk(nodes, edges, ends, start, target, points)
    if route is not None:
        return _oriented(centroid, ends, *route)

    def fail(step: int, why: str) -> ValueError:
        return ValueError(f"cannot recover the corridor at step {step} of {steps}: {why}")

    def next_nodes(step: int, p: int) -> list[tuple[int, int]]:
        """(edge, node) of each crossing from p that gives waypoint `step`."""
        first, count = int(edge_start[p]), int(edge_count[p])
        if first + count > edge_total:
            raise fail(step, f"the edge run {first}..{first + count} of node {p} "
                             f"is beyond the {edge_total} edges")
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
                    raise fail(step, f"edge {first + j} of node {p} leads to node {v}, "
                                     f"but there are {node_count} nodes")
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

    return _oriented(centroid, ends, route_nodes, route_edges)


def _field(
    records: RecordArray, size: int, offset: int, dtype: str, width: int = 0
) -> npt.NDArray[Any]:
    """One field of every record, as a view; `width` values side by side."""
    shape, strides = ((len(records), width), (size, 4)) if width else ((len(records),), (size,))
    if len(records) == 0:
        return np.zeros(shape, dtype)
    return np.ndarray(shape, dtype, records, offset, strides)


_NODE = struct.Struct("<8xQQ")  # edge_start, edge_count
_EDGE = struct.Struct("<Q4x4f4x")  # to, left x, left y, right x, right y


def _quick_walk(
    nodes: RecordArray,
    edges: RecordArray,
    ends: npt.NDArray[np.float32],
    start: int,
    target: int,
    points: npt.NDArray[np.float32],
) -> tuple[list[int], list[int]] | None:
    """The corridor's nodes and edges when every step has one edge whose
    midpoint, in doubles, is within a float32 rounding of the waypoint, and
    the exact midpoints of the edges taken then match: the common case,
    read with struct instead of a few NumPy calls per step.  None sends the
    query to the exact search (ties, non-finite values, broken data)."""
    node_bytes = nodes.view(np.uint8).data
    edge_bytes = edges.view(np.uint8).data
    route_nodes: list[int] = [start]
    route_edges: list[int] = []
    v, edge_total, node_count = start, len(edges), len(nodes)
    for wx, wy in points.tolist():
        if not (math.isfinite(wx) and math.isfinite(wy)):
            return None
        # Every midpoint that rounds to the waypoint lies this near it.
        near_x, near_y = abs(wx) * 2.0**-22 + 2.0**-148, abs(wy) * 2.0**-22 + 2.0**-148
        first, count = _NODE.unpack_from(node_bytes, 24 * v)
        if first + count > edge_total:
            return None
        seen = set()
        pick = None
        run = edge_bytes[32 * first : 32 * (first + count)]
        for j, (u, lx, ly, rx, ry) in enumerate(_EDGE.iter_unpack(run)):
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
) -> Corridor:
    portals = []
    at = centroid[route_nodes].tolist()
    for i, (lx, ly, rx, ry) in enumerate(ends[route_edges].tolist()):
        (px, py), (vx, vy) = at[i], at[i + 1]
        # Facing from p's centroid towards v's, the left end is on the left;
        # the caller's order stands only when the centroids cannot tell.
        side = (vx - px) * (ly - ry) - (vy - py) * (lx - rx)
        portals.append(((rx, ry), (lx, ly)) if side < 0 else ((lx, ly), (rx, ry)))
    return Corridor(route_nodes, portals)


def pull_string(start: XY, portals: Sequence[tuple[XY, XY]], target: XY) -> list[XY]:
    """The shortest polyline from start to target that crosses every portal
    (left, right) in order, inside it: the funnel algorithm.  The apex is the
    last corner; the funnel's two sides run from it to the tightest left and
    right portal ends seen since, and a side that swings across the other
    makes that other side's end the next corner.

    Portal ends a float32 rounding or two away from the apex count as the
    apex itself: meshes store one vertex once per tile, and seen from a
    corner its own copy one unit in the last place away points anywhere."""
    gates = [(start, start), *portals, (target, target)]
    scale = max(max(abs(x), abs(y)) for gate in gates for x, y in gate)
    near = scale * 2.0**-21 if math.isfinite(scale) else 0.0

    def same(a: XY, b: XY) -> bool:
        return abs(a[0] - b[0]) <= near and abs(a[1] - b[1]) <= near

    corners = [start]
    apex = left = right = start
    apex_at = left_at = right_at = 0
    i = 1
    while i < len(gates):
        new_left, new_right = gates[i]
        if same(new_left, apex):
            new_left = apex
        if same(new_right, apex):
            new_right = apex
        if _cross(apex, right, new_right) >= 0.0:  # the right side narrows
            if apex == right or _cross(apex, left, new_right) < 0.0:
                right, right_at = new_right, i
            else:  # ... across the left side: its end is a corner
                apex, apex_at = left, left_at
                if not same(apex, corners[-1]):
                    corners.append(apex)
                left = right = apex
                left_at = right_at = apex_at
                i = apex_at + 1
                continue
        if _cross(apex, left, new_left) <= 0.0:  # the left side narrows
            if apex == left or _cross(apex, right, new_left) > 0.0:
                left, left_at = new_left, i
            else:
                apex, apex_at = right, right_at
                if not same(apex, corners[-1]):
                    corners.append(apex)
                left = right = apex
                left_at = right_at = apex_at
                i = apex_at + 1
                continue
        i += 1
    if len(corners) > 1 and same(target, corners[-1]):
        corners[-1] = target
    else:
        corners.append(target)
    return corners


def path_length(points: Sequence[XY]) -> float:
    """Length of a polyline."""
    a = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    return float(np.hypot(*(a[1:] - a[:-1]).T).sum())


def _cross(o: XY, a: XY, b: XY) -> float:
    """Positive when b lies left of the ray from o through a."""
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])


__all__ = ["Corridor", "corridor", "path_length", "pull_string", "straight_path"]
