"""Off-mesh links in meshway's arrays: a jump, a ladder, a door or a
teleport joins two nodes through a node of its own.

    nodes, edges = add_link(nodes, edges, a, a_point, b, b_point)

Needs only NumPy.
"""

from __future__ import annotations

import math
import operator
from typing import Any, Optional, SupportsIndex

import numpy as np
import numpy.typing as npt

from ._explain import explain_arrays
from ._layouts import EDGE_DTYPE, MAX_COST, NODE_DTYPE, RecordArray

# A meshway.Point or an (x, y) pair.
PointLike = Any


def add_link(
    nodes: RecordArray,
    edges: RecordArray,
    a: SupportsIndex,
    a_point: PointLike,
    b: SupportsIndex,
    b_point: PointLike,
    *,
    cost: Optional[int] = None,
    bidirectional: bool = True,
    scale: float = 1.0,
) -> tuple[RecordArray, RecordArray]:
    """New (nodes, edges) arrays with an off-mesh link from `a_point` in
    node `a` to `b_point` in node `b`: a jump, a ladder, a door, a teleport.

    The link is a node of its own, appended after the others (its index is
    ``len(nodes)``), with its centroid at `a_point`.  Node `a` reaches it
    through an edge whose portal is the single point `a_point` (left and
    right equal), and it leads on to `b` through a portal that is the single
    point `b_point`.  So find_path's route through the link shows `a_point`
    and then `b_point` as two waypoints, and straight_path's string is pinned
    at both: it bends there and shows them as two corners, unless they lie
    within a rounding of each other in the plane (a ladder straight up),
    where a plane path has one point.  With `bidirectional`, `b` reaches the
    link at `b_point` too and the link leads on to `a` at `a_point`.

    a_point, b_point: meshway.Point or (x, y) pairs, in the plane of the
        centroids; finite and within float32's range.
    cost: the cost of going from `a` to `b` through the link (and back), an
        integer from 0 to MAX_COST.  By default it is, like mesh_to_arrays'
        costs, ceil(scale * length) of the walk from a's centroid to
        `a_point`, over to `b_point` and on to b's centroid.  It is split
        between the link's edges so that find_path's distance estimate stays
        below it on the way; a cost below the plane distance from `a_point`
        to b's centroid (in units of length, not scaled) can make the route
        found through the link not the cheapest.
    scale: cost units per unit of length, for the default cost.

    Each node's edges stay one contiguous run: the arrays are rebuilt with
    the runs in node order, the link's edges at the end of the runs of `a`
    and `b`; edges that no node's run covers are left out, and a run that
    several nodes share is copied for each.  The input arrays are not
    changed.  Raises TypeError for arrays that find_path would refuse (with
    explain_arrays' words), IndexError for a node that does not exist and
    ValueError for a bad point, cost or run.
    """
    problem = explain_arrays(nodes, edges)
    if problem is not None:
        raise TypeError(problem)
    count = len(nodes)
    a, b = _node_index("a", a, count), _node_index("b", b, count)
    ends = [_plane_point("a_point", a_point), _plane_point("b_point", b_point)]
    scale = float(scale)
    if not (math.isfinite(scale) and scale > 0.0):
        raise ValueError(f"scale must be a positive finite number, got {scale!r}")
    taken, runs = _run_edges(nodes, edges)

    centroids = [(float(nodes["centroid"]["x"][v]), float(nodes["centroid"]["y"][v])) for v in (a, b)]
    for v, centroid in zip((a, b), centroids):
        if not all(map(math.isfinite, centroid)):
            raise ValueError(f"node {v}'s centroid {centroid} is not finite")
    if cost is None:
        walk = math.dist(centroids[0], ends[0]) + math.dist(*ends) + math.dist(ends[1], centroids[1])
        whole = math.ceil(walk * scale)
        if whole > MAX_COST:
            raise ValueError(f"the link's cost {whole} exceeds {MAX_COST}; use a smaller scale")
    else:
        if isinstance(cost, bool) or not isinstance(cost, (int, np.integer)):
            raise TypeError(f"cost must be an integer, not {type(cost).__name__}")
        whole = int(cost)
        if not 0 <= whole <= MAX_COST:
            raise ValueError(f"cost must be from 0 to {MAX_COST}, got {whole}")
    # The link node's centroid is a_point: the edges at a's end cost at
    # least the distance from a's centroid there, the rest is b's end's.
    near = min(math.ceil(math.dist(centroids[0], ends[0]) * scale), whole)
    link = count
    added = [(a, link, near, ends[0]), (link, b, whole - near, ends[1])]
    if bidirectional:
        added += [(b, link, whole - near, ends[1]), (link, a, near, ends[0])]

    old_runs = np.append(runs, 0)
    new_runs = old_runs.copy()
    for source, *_ in added:
        new_runs[source] += 1
    out_nodes = np.zeros(count + 1, dtype=NODE_DTYPE)
    out_nodes[:count] = nodes
    out_nodes["centroid"]["x"][link], out_nodes["centroid"]["y"][link] = ends[0]
    out_nodes["edge_count"] = new_runs
    out_nodes["edge_start"] = np.cumsum(new_runs) - new_runs
    # Each node's old run first in its new run, then its link edges.
    out_edges = np.zeros(int(new_runs.sum()), dtype=EDGE_DTYPE)
    out_edges[_run_indices(out_nodes["edge_start"].astype(np.int64), old_runs)] = edges[taken]
    filled = old_runs.copy()
    for source, target, part, end_point in added:
        out_edges[int(out_nodes["edge_start"][source]) + int(filled[source])] = (
            target, part, end_point, end_point, 0)
        filled[source] += 1
    return out_nodes, out_edges


def _run_edges(
    nodes: RecordArray, edges: RecordArray
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The index of every edge of every node's run, node after node, and
    each node's run length; ValueError for a run beyond the edges or an edge
    to a node that does not exist."""
    starts = nodes["edge_start"].astype(np.uint64)
    counts = nodes["edge_count"].astype(np.uint64)
    total = np.uint64(len(edges))
    # In unsigned arithmetic, so that no start or count wraps round.
    beyond = np.flatnonzero((starts > total) | (counts > total - np.minimum(starts, total)))
    if beyond.size:
        i = int(beyond[0])
        raise ValueError(f"node {i}'s edges run from {int(starts[i])} for {int(counts[i])}, "
                         f"but there are {len(edges)} edges")
    runs = counts.astype(np.int64)
    taken = _run_indices(starts.astype(np.int64), runs)
    wrong = np.flatnonzero(edges["to"][taken] >= np.uint64(len(nodes)))
    if wrong.size:
        e = int(taken[wrong[0]])
        raise ValueError(f"edge {e} leads to node {int(edges['to'][e])}, "
                         f"but there are {len(nodes)} nodes")
    return taken, runs


def _run_indices(starts: npt.NDArray[np.int64], counts: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """starts[i], starts[i] + 1, ... for counts[i] values, for each i in turn."""
    within = np.arange(int(counts.sum())) - np.repeat(np.cumsum(counts) - counts, counts)
    return np.repeat(starts, counts) + within


def _node_index(name: str, value: SupportsIndex, count: int) -> int:
    try:
        index = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be a node index, not {type(value).__name__}") from None
    if not 0 <= index < count:
        raise IndexError(f"{name} is node {index}, but there are {count} nodes")
    return index


def _plane_point(name: str, point: PointLike) -> tuple[float, float]:
    """(x, y) of a meshway.Point or a pair, as float32 values in doubles."""
    try:
        x, y = (point.x, point.y) if hasattr(point, "x") else point
        pair = np.array([float(x), float(y)], dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a meshway.Point or an (x, y) pair, got {point!r}") from None
    with np.errstate(over="ignore"):
        stored = pair.astype(np.float32)
    if not np.isfinite(stored).all():
        raise ValueError(f"{name} {tuple(pair.tolist())} is not finite in float32, "
                         f"which meshway's points hold")
    return float(stored[0]), float(stored[1])


__all__ = ["add_link"]
