"""Off-mesh links in meshway's arrays: a jump, a ladder, a door or a
teleport joins two nodes through a node of its own.

    nodes, edges = add_link(nodes, edges, a, a_point, b, b_point)

Needs only NumPy.
"""

from __future__ import annotations

import math
from typing import Any, Optional, SupportsIndex

import numpy as np

from ._checks import check_graph, check_layout, check_scale, flag, node_index, plane_point, run_indices, shown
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
    """Add an off-mesh link (a jump, a ladder, a door, a teleport) from
    `a_point` in node `a` to `b_point` in node `b`.

    The link is a node of its own, appended after the others (its index is
    ``len(nodes)``), with its centroid at `a_point`.  Node `a` reaches it
    through an edge whose portal is the single point `a_point` (left and
    right equal), and it leads on to `b` through a portal that is the single
    point `b_point`.  So find_path's route through the link shows `a_point`
    and then `b_point` as two waypoints, and straight_path's string is pinned
    at both: it bends there and shows them as two corners, unless they lie
    within a rounding of each other in the plane (a ladder straight up),
    where a plane path has one point.

    Parameters
    ----------
    nodes, edges : RecordArray
        The arrays, of NODE_DTYPE and EDGE_DTYPE, as find_path takes them.
        They are not changed.
    a, b : int
        The nodes the link joins.
    a_point, b_point : meshway.Point or (x, y)
        Where the link leaves `a` and arrives in `b`, in the plane of the
        centroids; finite and within float32's range.
    cost : int, optional
        The cost of going from `a` to `b` through the link (and back), from
        0 to MAX_COST.  By default it is, like mesh_to_arrays' costs,
        ceil(scale * length) of the walk from a's centroid to `a_point`,
        over to `b_point` and on to b's centroid.  It is split between the
        link's edges so that find_path's distance estimate stays below it
        on the way; a cost below the plane distance from `a_point` to b's
        centroid (in units of length, not scaled) can make the route found
        through the link not the cheapest.
    bidirectional : bool, default True
        True or False: whether `b` reaches the link at `b_point` too, the
        link leading on to `a` at `a_point`.
    scale : float, default 1.0
        Cost units per unit of length, for the default cost.

    Returns
    -------
    nodes, edges : tuple of RecordArray
        New arrays with the link.  Each node's edges stay one contiguous
        run: the runs are rebuilt in node order, the link's edges at the
        end of the runs of `a` and `b`; edges that no node's run covers are
        left out, and a run that several nodes share is copied for each.

    Raises
    ------
    TypeError
        For arrays that find_path would refuse (in explain_arrays' words),
        a node index or cost that is not an integer, a point that is not a
        meshway.Point or an (x, y) pair, a scale that is not a number, or a
        bidirectional that is not True or False.
    IndexError
        For a node that does not exist.
    ValueError
        For an edge run past the end of `edges` or an edge to a missing
        node (as components says it), a point that is not finite or lies
        beyond the float32 range, a centroid of `a` or `b` that is not
        finite, a scale that is not positive and finite, or a cost out of
        range.

    Examples
    --------
    A jump between two squares that share no side:

    >>> nodes, edges = mesh_to_arrays([(0, 0), (1, 0), (1, 1), (0, 1), (3, 0), (4, 0), (4, 1), (3, 1)],
    ...                               [[0, 1, 2, 3], [4, 5, 6, 7]])
    >>> nodes, edges = add_link(nodes, edges, 0, (0.75, 0.5), 1, (3.25, 0.5))
    >>> [(p.x, p.y) for p in meshway.find_path(nodes, edges, 0, 1, meshway.Point(3.5, 0.5))]
    [(0.75, 0.5), (3.25, 0.5), (3.5, 0.5)]
    """
    check_layout(nodes, edges)
    count = len(nodes)
    a, b = node_index(a, "a", count), node_index(b, "b", count)
    ends = [plane_point(a_point, "a_point"), plane_point(b_point, "b_point")]
    scale = check_scale(scale)
    bidirectional = flag(bidirectional, "bidirectional")
    check_graph(nodes, edges)
    # Valid runs end at most at len(edges), so int64 holds them.
    runs = nodes["edge_count"].astype(np.int64)
    taken = run_indices(nodes["edge_start"].astype(np.int64), runs)

    centroids = [(float(nodes["centroid"]["x"][v]), float(nodes["centroid"]["y"][v])) for v in (a, b)]
    for v, centroid in zip((a, b), centroids):
        if not all(map(math.isfinite, centroid)):
            raise ValueError(f"argument 'nodes': the centroid {shown(*centroid)} of node {v}, which the "
                             f"link joins, is not finite; give that node a finite centroid")
    if cost is None:
        walk = math.dist(centroids[0], ends[0]) + math.dist(*ends) + math.dist(ends[1], centroids[1])
        whole = math.ceil(walk * scale)
        if whole > MAX_COST:
            raise ValueError(f"the link's cost {whole} exceeds {MAX_COST}; use a smaller scale")
    else:
        if isinstance(cost, bool) or not isinstance(cost, (int, np.integer)):
            raise TypeError(f"argument 'cost' must be an integer, not {type(cost).__name__}")
        whole = int(cost)
        if not 0 <= whole <= MAX_COST:
            raise ValueError(f"argument 'cost' must be from 0 to {MAX_COST}, not {whole}")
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
    out_edges[run_indices(out_nodes["edge_start"].astype(np.int64), old_runs)] = edges[taken]
    filled = old_runs.copy()
    for source, target, part, end_point in added:
        out_edges[int(out_nodes["edge_start"][source]) + int(filled[source])] = (
            target, part, end_point, end_point, 0)
        filled[source] += 1
    return out_nodes, out_edges


__all__ = ["add_link"]
