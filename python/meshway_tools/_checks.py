"""Checks that the package's functions share, so that one fault reads the
same from each: coordinates that meshway can store, node indices, scales,
thread counts, and node and edge arrays that find_path can walk.  Each
failure names the argument and says what to do."""

from __future__ import annotations

import math
import operator
from typing import Any, Optional, Sequence, SupportsIndex

import numpy as np
import numpy.typing as npt

from ._explain import explain_arrays
from ._layouts import RecordArray

# meshway stores coordinates as 32-bit floats.
F32_MAX = float(np.finfo(np.float32).max)

# A float32 rounding, with room: 2^-22 of a magnitude (two units in the last
# place), and twice the smallest subnormal near zero, for values by zero.
F32_ROUNDING = 2.0**-22
F32_TINY = 2.0**-148
# Points this near, relative to the largest magnitude about, are one point
# stored twice (meshes store a vertex once per tile): a few roundings.
F32_SAME_POINT = 2.0**-21


def rounding_at(magnitude: float) -> float:
    """How far a float32 rounding or two can move a value of `magnitude`."""
    return magnitude * F32_ROUNDING + F32_TINY


# What a caller should give instead of a coordinate refused by point_problem.
FINITE_F32 = "finite coordinates within the float32 range"
BEYOND = f"lies beyond the float32 range (±{F32_MAX!r})"


def point_problem(*coordinates: float) -> Optional[str]:
    """Why a point's coordinates cannot be meshway's, or None: each must be
    finite and at most F32_MAX in magnitude."""
    for c in coordinates:
        if not abs(c) <= F32_MAX:  # NaN too
            break
    else:
        return None
    if not all(_finite(c) for c in coordinates):
        return "is not finite"
    return BEYOND


def _finite(c: float) -> bool:
    try:
        return math.isfinite(c)
    except OverflowError:  # an int too large for a float
        return True


def point_error(name: str, coordinates: Sequence[float], item: str = "") -> ValueError:
    """The error for a point of argument `name` that point_problem refuses;
    `item` says which point of the argument it is ("vertex 3"), "" when the
    argument is the point."""
    where = f"{item} " if item else ""
    return ValueError(f"argument '{name}': {where}{shown(*coordinates)} {point_problem(*coordinates)}; "
                      f"pass {FINITE_F32}")


def beyond_error(name: str) -> ValueError:
    """The error for a coordinate of argument `name` too large for a float."""
    return ValueError(f"argument '{name}': a coordinate {BEYOND}; pass {FINITE_F32}")


def check_point(name: str, coordinates: Sequence[float], item: str = "") -> None:
    """ValueError, as point_error says it, unless meshway can store the point."""
    if point_problem(*coordinates) is not None:
        raise point_error(name, coordinates, item)


def check_points(name: str, points: npt.NDArray[np.float64], item: str = "point") -> None:
    """check_point for each row of `points`, the first bad one named as
    `item` and its row number."""
    with np.errstate(invalid="ignore"):
        bad = np.flatnonzero(~(np.abs(points) <= F32_MAX).all(axis=1))
    if bad.size:
        i = int(bad[0])
        raise point_error(name, points[i].tolist(), f"{item} {i}")


def plane_point(value: Any, name: str) -> tuple[float, float]:
    """(x, y) of a meshway.Point or an (x, y) pair of numbers, checked as
    check_point does, as the float32 values that meshway stores (in
    doubles)."""
    try:
        x, y = (value.x, value.y) if hasattr(value, "x") else value
        if isinstance(x, (str, bytes)) or isinstance(y, (str, bytes)):
            raise TypeError
        problem = point_problem(x, y)
    except (TypeError, ValueError):
        raise TypeError(f"argument '{name}' must be a meshway.Point or an (x, y) pair of numbers, "
                        f"not {value!r}") from None
    if problem is not None:
        raise point_error(name, (x, y))
    return float(np.float32(x)), float(np.float32(y))


def shown(*coordinates: float) -> str:
    """A point for a message: its coordinates as floats where they fit one."""
    def text(c: float) -> str:
        try:
            return repr(float(c))
        except OverflowError:
            return repr(c)

    return "(" + ", ".join(text(c) for c in coordinates) + ")"


def check_layout(nodes: Any, edges: Any) -> None:
    """TypeError, in explain_arrays' words, unless find_path takes the arrays."""
    problem = explain_arrays(nodes, edges)
    if problem is not None:
        raise TypeError(problem)


def node_index(value: SupportsIndex, name: str, node_count: int) -> int:
    """`value` as an index into the nodes, or IndexError naming `name`."""
    try:
        index = operator.index(value)
    except TypeError as failure:
        raise TypeError(f"argument '{name}': {failure}") from None
    if not 0 <= index < node_count:
        raise IndexError(f"argument '{name}': there is no node {index}, 'nodes' has "
                         f"{_records(node_count)}; pass an index below len(nodes)")
    return index


def query_nodes(name: str, array: npt.NDArray[Any], node_count: int) -> None:
    """IndexError for the first query of `array` whose node index is not a
    node.  find_paths' native side checks the indices that fit 64 bits, this
    the others: in the same words."""
    outside = np.flatnonzero((array < 0) | (array >= node_count))
    if len(outside):
        query = int(outside[0])
        raise IndexError(f"argument '{name}': query {query} asks for node {int(array[query])}, "
                         f"but 'nodes' has {node_count}")


def check_scale(value: Any, name: str = "scale") -> float:
    """`value` as a scale (cost units per unit of length), or ValueError."""
    scale = number(value, name)
    if not (math.isfinite(scale) and scale > 0.0):
        raise ValueError(f"argument '{name}' must be a positive finite number of cost units "
                         f"per unit of length, not {value!r}")
    return scale


def number(value: Any, name: str) -> float:
    """`value` as a float, or TypeError naming `name`: a bool or a string is
    no number here, though float() takes them."""
    if isinstance(value, (bool, str, bytes)):
        raise TypeError(f"argument '{name}' must be a number, not {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"argument '{name}' must be a number, not {type(value).__name__}") from None


def thread_count(value: Any) -> int:
    """`threads` as every toolkit call takes it: a whole number, 0 for every
    core the process may run on."""
    if isinstance(value, bool):
        raise TypeError("argument 'threads' must be an integer, not bool")
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"argument 'threads' must be an integer, not {type(value).__name__}") from None
    if count < 0:
        raise ValueError(f"argument 'threads' must be 0 (every core) or more, not {count}")
    # The native side takes 64 bits and runs on at most a few hundred
    # threads whatever it is asked: more than 64 bits hold is as many.
    return min(count, 2**64 - 1)


def run_indices(starts: Any, counts: Any) -> Any:
    """starts[i], starts[i] + 1, ... for counts[i] values, for each i in turn
    (int64 arrays)."""
    return np.repeat(starts, counts) + offsets_within(counts)


def offsets_within(counts: Any) -> Any:
    """0, 1, ..., counts[i] - 1 for each i in turn: each item's place in its
    group, groups of counts[i] items one after the other."""
    return np.arange(int(counts.sum())) - np.repeat(np.cumsum(counts) - counts, counts)


def check_graph(nodes: RecordArray, edges: RecordArray) -> None:
    """ValueError unless every node's edge run lies within the edges and
    every edge of a run leads to a node: find_path's rule for the runs and
    edges it follows (edge_start + edge_count, in 64 bits without overflow,
    at most len(edges); `to` below len(nodes)), applied to all of them.
    Edges that no run holds are never followed and not looked at.  The
    arrays must have meshway's layout (check_layout)."""
    node_count, edge_total = len(nodes), len(edges)
    starts, counts = nodes["edge_start"], nodes["edge_count"]
    total = np.uint64(edge_total)
    # Reductions first, the common case; the sum of two values at most
    # len(edges) cannot wrap round.
    if node_count and not (counts.max() <= total and starts.max() <= total
                           and (starts + counts).max() <= total):
        # In unsigned 64 bits, counts <= total first, so that total - counts cannot wrap.
        too_long = counts > total
        bad = np.flatnonzero(too_long | (starts > total - np.where(too_long, total, counts)))
        i = int(bad[0])
        raise ValueError(f"argument 'nodes': {run_past_end(i, int(starts[i]), int(counts[i]), edge_total)}; "
                         f"make every edge_start + edge_count at most len(edges)")
    to = edges["to"]
    if not edge_total or to.max() < np.uint64(node_count):
        return
    # The edges that some run holds, by a running count of runs open at each.
    opened = np.bincount(starts.astype(np.int64), minlength=edge_total + 1)
    opened -= np.bincount((starts + counts).astype(np.int64), minlength=edge_total + 1)
    held = np.cumsum(opened[:-1]) > 0
    wrong = np.flatnonzero(held & (to >= np.uint64(node_count)))
    if wrong.size:
        k = int(wrong[0])
        owner = int(np.flatnonzero((starts <= k) & (k < starts + counts))[0])
        raise ValueError(f"argument 'edges': {edge_to_missing(k, owner, int(to[k]), node_count)}; "
                         f"make every edge's 'to' less than len(nodes)")


def run_past_end(node: int, start: int, count: int, edge_total: int) -> str:
    """What is wrong with a node's edge run that ends past the edges."""
    return (f"node {node} has edge_start {start} and edge_count {count}, a run that ends at "
            f"{start + count}, past the end of 'edges' ({_records(edge_total)})")


def edge_to_missing(edge: int, node: int, to: int, node_count: int) -> str:
    """What is wrong with an edge of a node's run that leads to no node."""
    return f"edge {edge}, in the run of node {node}, leads to node {to}, but 'nodes' has {_records(node_count)}"


def _records(count: int) -> str:
    return "1 record" if count == 1 else f"{count} records"
