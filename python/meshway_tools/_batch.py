"""Many queries in one call, at the search's own speed.

``meshway.find_path`` answers one query per call and builds five NumPy record
types each time, which costs more than a short search.  ``find_paths`` takes
the arrays once for a whole batch and answers every query in C++, on worker
threads, with the interpreter lock let go:

    paths = find_paths(nodes, edges, starts, targets, target_points)
    for route in paths:          # (k, 2) float32 views, one per query
        ...

``paths[i]`` is exactly what ``find_path(nodes, edges, starts[i], targets[i],
Point(*target_points[i]))`` gives, as x, y pairs; with ``straight=True`` it
is the corners of ``straight_path`` instead.
"""

from __future__ import annotations

import operator
from typing import Any, Iterator, Optional, Sequence

import numpy as np
import numpy.typing as npt

import meshway

from . import _native
from ._checks import check_layout, flag, query_nodes, thread_count
from ._layouts import EDGE_DTYPE, NODE_DTYPE, RecordArray

# NumPy's own descriptors: arrays of these types mostly share them, so that
# a test of identity spares a comparison.
_INT64 = np.dtype(np.int64)
_FLOAT32 = np.dtype(np.float32)
_NO_POINTS = np.zeros((0, 2), np.float32)
_NO_POINTS.flags.writeable = False
_PLAIN_TYPES = (np.ndarray, np.memmap)


class Paths:
    """The routes of a batch, in query order, stored as a sparse matrix
    stores its rows: one flat array of points, and where each query's points
    begin.

    ``len(paths)`` is Q, ``paths[i]`` the (k, 2) view of query i's points
    (negative indices count from the end), and iterating gives them in turn.
    Views, never copies: writing into one writes into ``points``.

    Attributes
    ----------
    points : numpy.ndarray of float32, shape (M, 2)
        The x, y of every query's points in turn.
    offsets : numpy.ndarray of int64, shape (Q + 1,)
        Query i's points are ``points[offsets[i]:offsets[i + 1]]``.
    reached : numpy.ndarray of bool, shape (Q,)
        Whether query i's target was reached (true when its start is its
        target): without it an unreachable target and a start equal to the
        target look alike.
    """

    __slots__ = ("points", "offsets", "reached")

    def __init__(self, points: npt.NDArray[np.float32], offsets: npt.NDArray[np.int64],
                 reached: npt.NDArray[np.bool_]) -> None:
        self.points = points
        self.offsets = offsets
        self.reached = reached

    def __len__(self) -> int:
        return len(self.reached)

    def __getitem__(self, query: Any) -> npt.NDArray[np.float32]:
        count = len(self.reached)
        i = operator.index(query)
        if i < 0:
            i += count
        if not 0 <= i < count:
            raise IndexError(f"query {operator.index(query)} is out of range for {count} queries")
        return self.points[int(self.offsets[i]):int(self.offsets[i + 1])]

    def __iter__(self) -> Iterator[npt.NDArray[np.float32]]:
        bounds = self.offsets.tolist()
        points = self.points
        for i in range(len(self.reached)):
            yield points[bounds[i]:bounds[i + 1]]

    def __repr__(self) -> str:
        return f"<Paths: {len(self)} queries, {len(self.points)} points>"


def find_paths(
    nodes: RecordArray,
    edges: RecordArray,
    starts: Any,
    targets: Any,
    target_points: Any,
    *,
    start_points: Optional[Any] = None,
    straight: bool = False,
    threads: int = 1,
) -> Paths:
    """Every query's route: query i goes from node ``starts[i]`` to node
    ``targets[i]`` and ends at ``target_points[i]``.

    ``threads`` worker threads share the queries, each with its own work
    memory kept from query to query.  The interpreter lock is let go while
    the queries are answered; Ctrl-C stops a long batch with
    KeyboardInterrupt.  The two arrays stay borrowed, read-only, in the
    borrow table that extension modules share for the whole call.  Values
    written into them meanwhile by another thread give unspecified routes,
    never a read outside the arrays.  They must not be resized meanwhile:
    on CPython the call holds a weak reference to each, so NumPy refuses
    ``resize(..., refcheck=False)`` with a ValueError in the resizing
    thread; PyPy's NumPy resizes regardless, and the batch would then read
    freed memory.

    Parameters
    ----------
    nodes, edges : RecordArray
        The arrays, of NODE_DTYPE and EDGE_DTYPE, as find_path takes them.
    starts, targets : array_like of int, shape (Q,)
        One-dimensional integer arrays (or sequences) of one length Q: each
        query's start and target node.
    target_points : array_like, shape (Q, 2), or sequence of meshway.Point
        Where each query ends, convertible to float32.
    start_points : array_like, shape (Q, 2), or sequence of meshway.Point, optional
        Where each query begins; needed with ``straight``.
    straight : bool, default False
        True gives the corners of ``straight_path`` instead of find_path's
        waypoints.  Each query's start and target points must then be
        finite and lie in their nodes, as ``straight_path`` holds them
        against the nodes' portals (within a float32 rounding of the
        portal's and the node's coordinates), checked before its search.
    threads : int, default 1
        How many worker threads share the queries; 0 means every core the
        process may run on (its CPU affinity), and a larger count than those
        cores runs on those cores (more would only add work memory).  The
        answers do not depend on it.

    Returns
    -------
    Paths
        The routes in query order.  Without ``straight``, ``paths[i]`` is
        ``find_path``'s answer to query i as x, y pairs, bit for bit: the
        midpoint of every portal crossed, then the target point (alone when
        the target cannot be reached).  With ``straight=True`` it is the
        corners of ``straight_path``: the start point, every portal end the
        walk bends round, the target point; no points when the target
        cannot be reached.

    Raises
    ------
    TypeError
        For arrays that ``find_path`` would refuse (with ``explain_arrays``'
        sentences), for arguments of the wrong kind, and for ``straight``
        without ``start_points``.
    IndexError
        For a start or target that is not a node (before any search).
    ValueError
        For lengths that disagree and a negative ``threads``; naming the
        query and the node, for broken data met by the search (an edge run
        past the end of ``edges``, an edge to a missing node) or, with
        ``straight``, a start or target point that is not finite or lies
        outside its node (in straight_path's words, the query named) and a
        point of a corridor that is not finite.  The first failing query
        by index is reported, whatever the threads.

    Examples
    --------
    >>> nodes, edges = mesh_to_arrays([(0, 0), (1, 0), (1, 1), (0, 1)], [[0, 1, 2], [0, 2, 3]])
    >>> paths = find_paths(nodes, edges, [0, 1], [1, 1], [(0.25, 0.75), (0.5, 0.5)])
    >>> len(paths), paths[0].tolist(), paths.reached.tolist()
    (2, [[0.5, 0.5], [0.25, 0.75]], [True, True])
    """
    if not (_plain(nodes, NODE_DTYPE) and _plain(edges, EDGE_DTYPE)):
        check_layout(nodes, edges)
    start_array = _indices("starts", starts)
    target_array = _indices("targets", targets)
    queries = len(start_array)
    if len(target_array) != queries:
        raise ValueError(f"argument 'targets' has {len(target_array)} queries, but 'starts' has {queries}")
    target_xy = _points("target_points", target_points, queries)
    straight = flag(straight, "straight")
    start_xy = None
    if start_points is not None:
        start_xy = _points("start_points", start_points, queries)
    elif straight:
        raise TypeError("find_paths() needs start_points when straight=True")
    workers = thread_count(threads)
    if start_array.dtype is not _INT64 or target_array.dtype is not _INT64:
        if not (_fits_int64(start_array) and _fits_int64(target_array)):
            # Indices beyond 64-bit signed: found here. The others are
            # checked against the node count by the native side, before any
            # search.
            for name, array in (("starts", start_array), ("targets", target_array)):
                query_nodes(name, array, len(nodes))
        start_array, target_array = _int64(start_array), _int64(target_array)
    # The native side copies the values out of the arrays before it searches.
    points, offsets, reached = _native.find_paths(
        nodes, edges, start_array, target_array, target_xy, start_xy, straight, workers)
    return Paths(points, offsets, reached)


def _plain(array: Any, dtype: np.dtype) -> bool:
    """Whether check_layout would find nothing wrong with `array` as the
    argument of this record type; False leaves it to check_layout."""
    # Subclasses other than memory maps (the arrays np.load maps) may
    # answer these attributes in their own way. One-dimensional: C and
    # Fortran contiguity are the same.
    return (type(array) in _PLAIN_TYPES and array.ndim == 1 and array.dtype == dtype
            and array.flags.c_contiguous)


def _indices(name: str, values: Any) -> npt.NDArray[Any]:
    array = values if type(values) is np.ndarray else np.asarray(values)
    if array.ndim != 1:
        raise TypeError(f"argument '{name}' must be one-dimensional, not of shape {array.shape}")
    if array.dtype.kind in "iu":
        return array
    if array.dtype.kind == "b" or array.size == 0:  # np.asarray([]) is float64
        return array.astype(np.int64)
    if array.dtype == object or (array.dtype.kind == "f" and not isinstance(values, np.ndarray)):
        # Python ints beyond 64 bits (which NumPy holds as objects, or
        # beside smaller ones as floats), or anything else.
        try:
            return np.array([operator.index(v) for v in values], dtype=object)
        except TypeError:
            pass
    raise TypeError(f"argument '{name}' must hold node indices (integers), not {array.dtype}")


def _int64(array: npt.NDArray[Any]) -> npt.NDArray[np.int64]:
    return array if array.dtype is _INT64 else array.astype(np.int64)


def _fits_int64(array: npt.NDArray[Any]) -> bool:
    if array.dtype.kind == "i":
        return True
    if array.dtype.kind != "u":
        return False
    return array.dtype.itemsize < 8 or len(array) == 0 or int(array.max()) < 2**63


def _points(name: str, values: Any, queries: int) -> npt.NDArray[np.float32]:
    if type(values) is np.ndarray and values.dtype is _FLOAT32:
        array = values
    else:
        if isinstance(values, Sequence) and len(values) and isinstance(values[0], meshway.Point):
            if not all(isinstance(p, meshway.Point) for p in values):
                raise TypeError(f"argument '{name}' mixes meshway.Point with other values")
            values = [(p.x, p.y) for p in values]
        try:
            array = np.asarray(values, dtype=np.float32)
        except (TypeError, ValueError) as error:
            raise TypeError(f"argument '{name}' must be (Q, 2) x, y values or meshway.Points: {error}") from None
    if array.size == 0 and queries == 0:
        return _NO_POINTS
    if array.ndim != 2 or array.shape[1] != 2:
        raise TypeError(f"argument '{name}' must have shape (Q, 2), not {array.shape}")
    if len(array) != queries:
        raise ValueError(f"argument '{name}' has {len(array)} points, but 'starts' has {queries} queries")
    return array


__all__ = ["Paths", "find_paths"]
