"""Turn a triangle or polygon mesh into meshway's node and edge arrays.

Navmesh builders and 3D tools export a walkable surface as a vertex array and
an index array: triangles as an (F, 3) array, or polygons as a list of index
sequences.  ``mesh_to_arrays`` makes one node per face and, for every side
shared by two faces, one edge in each direction with that side as the portal.

    nodes, edges = mesh_to_arrays(vertices * 100.0, faces)  # metres in, centimetres kept
    path = meshway.find_path(nodes, edges, start_face, goal_face, goal_point)  # in centimetres

``weld=`` merges vertices split at seams, and ``on_crowded="split"`` gets
past sides of more than two faces.  Needs only NumPy.
"""

from __future__ import annotations

import itertools
import math
import operator
import warnings
from typing import Any, Iterable, List, Optional, SupportsIndex

import numpy as np
import numpy.typing as npt

from ._checks import beyond_error, check_points, check_scale, run_indices
from ._layouts import EDGE_DTYPE, MAX_COST, NODE_DTYPE, RecordArray
from ._pieces import lowest_in_group

Faces = Iterable[Iterable[SupportsIndex]]


def mesh_to_arrays(
    vertices: npt.ArrayLike,
    faces: Faces,
    scale: float = 1.0,
    *,
    weld: Optional[float] = None,
    on_crowded: str = "raise",
) -> tuple[RecordArray, RecordArray]:
    """Build meshway's (nodes, edges) arrays from a face mesh.

    Node i is face i: its centroid is the face's area centroid and its edges
    are edges[edge_start:edge_start + edge_count], in the order of the face's
    sides.  ``left`` and ``right`` of a portal are the ends of the shared side
    as seen by an agent crossing it into the neighbour.

    Parameters
    ----------
    vertices : array_like, shape (N, 2) or (N, 3)
        Coordinates; x and y are used (for a y-up export pass
        ``vertices[:, [0, 2]]``).  Every column must be finite and within
        the float32 range that meshway stores.
    faces : array_like of int, shape (F, k), or sequence of sequences of int
        An (F, k) integer array, k >= 3, or a list of index sequences of any
        lengths >= 3, each face's vertices in order around it.
    scale : float, default 1.0
        Cost units per unit of length.  Edge cost is ceil(distance between
        the two centroids * scale).  With scale >= 1 no cost is below the
        centroid distance that meshway uses as its estimate, so the route
        found is a cheapest one; smaller scales lose that.  But the estimate
        is then only 1/scale of the cost ahead and steers the search that
        much less, which expands more nodes: for the fastest search give the
        coordinates in cost units (multiplied by the scale) with scale 1, as
        bake_level does.
    weld : float, optional
        When given, vertices closer than this distance (over all the columns
        of `vertices`, so a third coordinate keeps stacked floors apart)
        count as one before sides are matched: for meshes whose exporter
        split vertices at seams.  Each group of vertices within reach of one
        another, link by link, takes the position of its lowest-numbered
        vertex.
    on_crowded : {"raise", "split"}, default "raise"
        What to do with a side used by more than two faces.  "raise" raises
        ValueError.  "split" joins, across such a side, the faces that cross
        it in opposite directions (one on each side of it in the plane, as a
        floor continues past a ramp folded back over it), first with first
        in face order, and leaves the rest unjoined there; a warning tells
        how many.

    Returns
    -------
    nodes, edges : tuple of RecordArray
        Arrays of NODE_DTYPE and EDGE_DTYPE, one node per face and, for
        every side shared by two faces, one edge in each direction.

    Raises
    ------
    TypeError
        For a scale that is not a number.
    ValueError
        For a scale that is not positive and finite, and for a malformed
        mesh: bad shapes, non-integer or out-of-range indices (named as
        given, however wide), degenerate faces (fewer than 3 distinct
        vertices, or zero area), a face whose centroid a float32 cannot hold
        (its sides cross), a side shared by more than two faces, a
        coordinate that is not finite or beyond the float32 range (every
        column of `vertices`), or a cost beyond the 32-bit limit.

    Examples
    --------
    Two triangles of a unit square, in metres, with costs in centimetres:

    >>> nodes, edges = mesh_to_arrays(np.array([(0, 0), (1, 0), (1, 1), (0, 1)]) * 100.0,
    ...                               [[0, 1, 2], [0, 2, 3]])
    >>> nodes["edge_count"].tolist(), edges["to"].tolist(), edges["cost"].tolist()
    ([1, 1], [1, 0], [48, 48])
    """
    scale = check_scale(scale)
    if on_crowded not in ("raise", "split"):
        raise ValueError(f"argument 'on_crowded' must be 'raise' or 'split', not {on_crowded!r}")
    xy, welded = _vertex_xy(vertices, weld)
    corners, face_of, first = _flat_faces(faces, len(xy))
    if welded is not None:
        corners = welded[corners]
        _check_repeats(corners, face_of, len(first))
    face_count = len(first)

    # Each corner's successor around its face, and the side it starts.
    after = np.arange(1, len(corners) + 1)
    last = np.append(first[1:], len(corners))[:face_count] - 1
    after[last] = first
    a, b = corners, corners[after]

    # Twice the signed area (positive when counter-clockwise) and the area
    # centroid, relative to each face's first corner to keep the digits.
    x = xy[a, 0] - xy[corners[first], 0][face_of]
    y = xy[a, 1] - xy[corners[first], 1][face_of]
    xn, yn = x[after], y[after]
    cross = x * yn - xn * y
    area2 = np.bincount(face_of, cross, face_count)
    extent = np.maximum(
        np.maximum.reduceat(x, first) - np.minimum.reduceat(x, first),
        np.maximum.reduceat(y, first) - np.minimum.reduceat(y, first),
    ) if face_count else np.zeros(0)
    zero_area = np.flatnonzero(np.abs(area2) <= 1e-12 * extent * extent)
    if zero_area.size:
        raise ValueError(f"face {zero_area[0]} is degenerate: its area is zero")
    centroids = np.stack(
        [
            np.bincount(face_of, (x + xn) * cross, face_count),
            np.bincount(face_of, (y + yn) * cross, face_count),
        ],
        axis=1,
    ) / (3 * area2[:, None]) + xy[corners[first]]
    with np.errstate(over="ignore"):
        centroids = centroids.astype(np.float32).astype(np.float64)  # as meshway stores them
    beyond = np.flatnonzero(~np.isfinite(centroids).all(axis=1))
    if beyond.size:
        raise ValueError(
            f"argument 'faces': face {beyond[0]}'s centroid lies beyond the float32 range: "
            f"its sides cross so that its signed area nearly cancels; split it into simple polygons"
        )
    counter_clockwise = area2 > 0.0

    # Sides by their two vertices, in either order; equal keys are one side.
    key = np.minimum(a, b) * len(xy) + np.maximum(a, b)
    order = np.argsort(key, kind="stable")
    sorted_key = key[order]
    starts = np.flatnonzero(np.r_[True, sorted_key[1:] != sorted_key[:-1]])
    counts = np.diff(np.r_[starts, len(key)])
    crowded = np.flatnonzero(counts > 2)
    if crowded.size and on_crowded == "raise":
        i = starts[crowded[0]]
        owners = face_of[np.sort(order[i : i + counts[crowded[0]]])]
        low, high = divmod(int(sorted_key[i]), len(xy))
        names = ", ".join(str(f) for f in owners)
        raise ValueError(f"side ({low}, {high}) is shared by more than two faces: {names}")

    # A side held by two faces gives one edge each way; each edge belongs to
    # the corner that starts the side in its own face, so ordering edges by
    # that corner groups them by face, in the order of the face's sides.
    shared = starts[counts == 2]
    here = np.r_[order[shared], order[shared + 1]]
    there = np.r_[order[shared + 1], order[shared]]
    if crowded.size:
        # Walked counter-clockwise, each corner's face runs along its side
        # from the lower vertex to the higher one, or the other way.
        rising = (a < b) == counter_clockwise[face_of]
        ahead, behind = _split_crowded(starts[crowded], counts[crowded], order, rising)
        joined = len(ahead)
        here = np.r_[here, ahead, behind]
        there = np.r_[there, behind, ahead]
        left_over = int(counts[crowded].sum()) - 2 * joined
        sides = "1 side is" if crowded.size == 1 else f"{crowded.size} sides are"
        warnings.warn(
            f"{sides} shared by more than two faces: joined {_count(joined, 'pair')} of faces "
            f"across them and left {_count(left_over, 'face')} unjoined there",
            stacklevel=2,
        )
    by_corner = np.argsort(here, kind="stable")
    here, there = here[by_corner], there[by_corner]
    source, target = face_of[here], face_of[there]

    distance = np.hypot(
        centroids[target, 0] - centroids[source, 0], centroids[target, 1] - centroids[source, 1]
    )
    cost = np.ceil(distance * scale)
    too_costly = np.flatnonzero(cost > MAX_COST)
    if too_costly.size:
        e = too_costly[0]
        raise ValueError(
            f"cost {int(cost[e])} of the edge from face {source[e]} to face {target[e]} "
            f"exceeds {MAX_COST}; use a smaller scale"
        )

    nodes = np.zeros(face_count, dtype=NODE_DTYPE)
    nodes["centroid"]["x"] = centroids[:, 0]
    nodes["centroid"]["y"] = centroids[:, 1]
    nodes["edge_count"] = np.bincount(source, minlength=face_count)
    nodes["edge_start"] = np.cumsum(nodes["edge_count"]) - nodes["edge_count"]

    # Leaving a counter-clockwise face across a -> b, b is on the left.
    ccw = counter_clockwise[source]
    left = np.where(ccw, b[here], a[here])
    right = np.where(ccw, a[here], b[here])
    edges = np.zeros(len(here), dtype=EDGE_DTYPE)
    edges["to"] = target
    edges["cost"] = cost
    edges["left"]["x"], edges["left"]["y"] = xy[left, 0], xy[left, 1]
    edges["right"]["x"], edges["right"]["y"] = xy[right, 0], xy[right, 1]
    return nodes, edges


def _count(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def _split_crowded(group_starts: npt.NDArray[np.int64], group_counts: npt.NDArray[np.int64],
                   order: npt.NDArray[np.int64], rising: npt.NDArray[np.bool_]
                   ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Pairs of corners that join across crowded sides: one whose face runs
    along the side from its lower to its higher vertex when walked
    counter-clockwise (`rising`), one whose face runs the other way."""
    ahead: List[int] = []
    behind: List[int] = []
    for start, count in zip(group_starts.tolist(), group_counts.tolist()):
        group = order[start : start + count]  # in corner order, so face order
        up, down = group[rising[group]], group[~rising[group]]
        pairs = min(len(up), len(down))
        ahead.extend(up[:pairs].tolist())
        behind.extend(down[:pairs].tolist())
    return np.array(ahead, dtype=np.int64), np.array(behind, dtype=np.int64)


def _vertex_xy(
    vertices: npt.ArrayLike, weld: Optional[float]
) -> tuple[npt.NDArray[np.float64], Optional[npt.NDArray[np.int64]]]:
    """The vertices' x and y, and with `weld` the vertex that stands for each."""
    try:
        array = np.asarray(vertices, dtype=np.float64)
    except OverflowError:  # ints too large for a float
        raise beyond_error("vertices") from None
    except (TypeError, ValueError) as failure:
        raise ValueError(f"argument 'vertices' must be an (N, 2) or (N, 3) array of numbers: "
                         f"{failure}") from None
    if array.ndim != 2 or array.shape[1] not in (2, 3):
        raise vertices_shape_error(array)
    # Stored as float32, every coordinate must fit one; the third too, so
    # that a vertex is refused whatever columns a caller picks.
    check_points("vertices", array, "vertex")
    welded = None
    if weld is not None:
        tolerance = float(weld)
        if not (math.isfinite(tolerance) and tolerance >= 0.0):
            raise ValueError(f"argument 'weld' must be a finite distance of 0 or more, not {tolerance!r}")
        welded = _weld(array, tolerance)
    # Portal ends are stored as float32; check the faces against those values.
    return array[:, :2].astype(np.float32).astype(np.float64), welded


def _weld(points: npt.NDArray[np.float64], tolerance: float) -> npt.NDArray[np.int64]:
    """For each point, the lowest-numbered point of its group: points closer
    than `tolerance` are in one group, and so are chains of them."""
    n = len(points)
    if n == 0 or tolerance == 0.0:
        return np.arange(n)
    scaled = points / tolerance
    largest = float(np.abs(scaled).max())
    if not largest < 2.0**52:
        raise ValueError(f"weld {tolerance!r} is too small for coordinates as large as "
                         f"{float(np.abs(points).max())!r}")
    # Two points closer than the tolerance lie in the same or in neighbouring
    # cells of a grid of that spacing.  Cells are found by a hash of their
    # coordinates; a collision only adds candidates, which the exact
    # distance test then drops.
    cells = np.floor(scaled).astype(np.int64)
    keys = _cell_hash(cells)
    order = np.argsort(keys, kind="stable")
    sorted_keys = keys[order]
    firsts, seconds = [], []
    dimensions = points.shape[1]
    for offset in itertools.product((0, -1, 1), repeat=dimensions):
        # Each pair of neighbouring cells once: the offsets of one half-space.
        if offset < (0,) * dimensions:
            continue
        wanted = _cell_hash(cells + np.array(offset, dtype=np.int64))
        low = np.searchsorted(sorted_keys, wanted, side="left")
        count = np.searchsorted(sorted_keys, wanted, side="right") - low
        if not count.any():
            continue
        mine = np.repeat(np.arange(n), count)
        theirs = order[run_indices(low, count)]
        keep = np.sum((points[mine] - points[theirs]) ** 2, axis=1) < tolerance * tolerance
        if not any(offset):
            keep &= mine < theirs
        firsts.append(mine[keep])
        seconds.append(theirs[keep])
    return lowest_in_group(n, np.concatenate(firsts), np.concatenate(seconds))


def _cell_hash(cells: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    # Products wrap around in 64 bits, which a hash may do.
    factors = np.array([-7046029254386353131, 4477743854520897589, 2876349284536474923],
                       dtype=np.int64)[: cells.shape[1]]
    with np.errstate(over="ignore"):
        mixed = cells * factors
    result = mixed[:, 0].copy()
    for k in range(1, cells.shape[1]):
        result ^= mixed[:, k]
    return result


def _flat_faces(
    faces: Faces, vertex_count: int
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """All corners face after face, the face of each corner, and the index of
    each face's first corner."""
    if isinstance(faces, np.ndarray):
        if faces.ndim != 2:
            raise ValueError(f"argument 'faces' must be a 2-D array, got shape {faces.shape}")
        if faces.dtype.kind not in "iu":
            raise ValueError(f"argument 'faces' must hold integer indices, got {faces.dtype}")
        # Compared in the array's own kind, widened: a uint64 index of 2^63
        # or more must not wrap round to a negative one.
        wide = faces.astype(np.uint64 if faces.dtype.kind == "u" else np.int64).ravel()
        outside = np.flatnonzero((wide < 0) | (wide >= wide.dtype.type(vertex_count)))
        if outside.size:
            f, k = divmod(int(outside[0]), faces.shape[1])
            raise ValueError(outside_message(f, int(faces[f, k]), vertex_count))
        sizes = np.full(len(faces), faces.shape[1])
        corners = wide.astype(np.int64)
    else:
        lists = []
        for f, face in enumerate(faces):
            try:
                lists.append([operator.index(v) for v in face])
            except TypeError:
                raise ValueError(not_indices_message(f)) from None
        sizes = np.array([len(face) for face in lists], dtype=np.int64)
        flat = [v for face in lists for v in face]
        try:
            corners = np.array(flat, dtype=np.int64)
        except OverflowError:  # an index beyond 64 bits, refused below in face order
            corners = np.array([v if 0 <= v < vertex_count else -1 for v in flat], dtype=np.int64)
        outside = np.flatnonzero((corners < 0) | (corners >= vertex_count))
        if outside.size:
            i = int(outside[0])
            raise ValueError(outside_message(int(np.searchsorted(np.cumsum(sizes), i, side="right")),
                                      flat[i], vertex_count))
    face_of = np.repeat(np.arange(len(sizes)), sizes)
    first = np.cumsum(sizes) - sizes
    _check_repeats(corners, face_of, len(sizes))
    return corners, face_of, first


def vertices_shape_error(array: npt.NDArray[Any]) -> ValueError:
    """The error for vertices of another shape or kind than an (N, 2) or
    (N, 3) array of numbers."""
    return ValueError(f"argument 'vertices' must be an (N, 2) or (N, 3) array of numbers, "
                      f"got shape {array.shape} of {array.dtype}")


def not_indices_message(face: int) -> str:
    """The message for a face that is not a sequence of integer indices."""
    return f"argument 'faces': face {face} must be a sequence of integer indices"


def outside_message(face: int, index: int, vertex_count: int) -> str:
    """The message for a face's vertex index out of range, the index as given."""
    have = (f"'vertices' has {vertex_count} rows (indices 0 to {vertex_count - 1})" if vertex_count
            else "'vertices' is empty")
    return (f"argument 'faces': face {face} refers to vertex {index}, but {have}; "
            f"refer only to vertices that exist")


def _check_repeats(
    corners: npt.NDArray[np.int64], face_of: npt.NDArray[np.int64], face_count: int
) -> None:
    sizes = np.bincount(face_of, minlength=face_count)
    # Repeated vertices of a face sit side by side once sorted within faces.
    order = np.lexsort((corners, face_of))
    repeat = np.zeros(len(corners), dtype=bool)
    repeat[1:] = (corners[order][1:] == corners[order][:-1]) & (
        face_of[order][1:] == face_of[order][:-1]
    )
    repeats = np.bincount(face_of[order][repeat], minlength=face_count)
    few = np.flatnonzero(sizes - repeats < 3)
    if few.size:
        raise ValueError(f"face {few[0]} is degenerate: fewer than 3 distinct vertices")
    twice = np.flatnonzero(repeats)
    if twice.size:
        raise ValueError(f"face {twice[0]} repeats a vertex")


__all__ = ["mesh_to_arrays"]
