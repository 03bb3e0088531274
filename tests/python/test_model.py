"""find_path against a small model of the search, on random graphs.

The model is written from the rules of the search, not from the native code:
32-bit float geometry through numpy.float32, a heapq open set ordered by
(f, -node) so that ties go to the greater node, no closed set, outdated
entries skipped, the goal tested when an entry is taken out, each portal
taken from the first edge of the predecessor's run that leads on, and cost
sums that saturate at 4294967295.
"""
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from meshway import Point, find_path
from search_model import U32_MAX, U64_MAX, ModelPanic, expected_result, run, same
from support import EDGE, NODE



def actual_result(nodes, edges, start, target, target_point):
    try:
        result = find_path(nodes, edges, start, target, target_point)
    except BaseException as failure:
        if type(failure).__name__ != "PanicException" or isinstance(failure, Exception):
            raise
        assert len(failure.args) == 1
        return "panic", failure.args[0]
    assert type(result) is list and all(type(p) is Point for p in result)
    assert target_point not in result
    return "points", [(p.x, p.y) for p in result]


def placed(records, dtype, misaligned):
    """The records in a fresh array, optionally one byte off alignment."""
    if not misaligned:
        return np.array(records, dtype=dtype)
    block = np.zeros(len(records) * dtype.itemsize + 1, np.uint8)
    array = block[1:].view(dtype)
    array[:] = np.array(records, dtype=dtype)
    return array


# ---------------------------------------------------------------------------
# Random graphs: mostly well-formed, with ties (few distinct centroids and
# costs), parallel edges, self loops and zero costs arising naturally, and
# now and then a value at the edge of its range.

SPECIAL_COORDINATES = [math.nan, math.inf, -math.inf, 3.4028234663852886e38, -0.0, 1e-45, 3e9, 5e9]
SPECIAL_COSTS = [0, 2**31, U32_MAX - 1, U32_MAX]

rare = st.integers(0, 15).map(lambda k: k == 0)
coordinates = st.one_of(
    st.integers(-3, 3).map(float), st.integers(-3, 3).map(float), st.integers(-40, 40).map(lambda v: v / 4),
    st.sampled_from(SPECIAL_COORDINATES), st.floats(width=32))
points = st.tuples(coordinates, coordinates)


@st.composite
def graphs(draw):
    # Two graphs in three are well-formed; in the others a field now and
    # then takes a value at the edge of its range.
    hostile = draw(st.integers(0, 2)) == 0
    rare_here = rare if hostile else st.just(False)
    n = 0 if draw(rare_here) else draw(st.integers(1, 30))
    m = draw(st.integers(n, 3 * n + 2))

    def index(bound):
        if bound == 0 or draw(rare_here):
            return draw(st.sampled_from([bound, bound + 1, U64_MAX]))
        return draw(st.integers(0, bound - 1))

    nodes = []
    for _ in range(n):
        if draw(rare_here):
            first = draw(st.sampled_from([0, 1, m, m + 1, U64_MAX]))
            count = draw(st.sampled_from([0, 1, m + 1 - min(first, m + 1), U64_MAX, U64_MAX - first + 1]))
            count = count % 2**64
        else:
            first = draw(st.integers(0, m))
            count = draw(st.integers(min(1, m - first), min(m - first, 4)))
        nodes.append((draw(points), first, count))
    edges = []
    for _ in range(m):
        cost = draw(st.sampled_from(SPECIAL_COSTS) if draw(rare_here) else st.integers(0, 6))
        edges.append((index(n), cost, draw(points), draw(points), draw(st.integers(0, U32_MAX))))
    start = index(n)
    if 1 < n and start < n and not draw(rare_here):
        target = (start + draw(st.integers(1, n - 1))) % n  # another node
    else:
        target = index(n)
    return {
        "nodes": nodes, "edges": edges, "start": start, "target": target,
        "target_point": draw(points), "misaligned": draw(st.booleans()),
    }


def case(nodes, edges, start, target, target_point=(7.0, 8.0)):
    edges = [(to, cost, left, right, 0) for to, cost, left, right in edges]
    return {"nodes": nodes, "edges": edges, "start": start, "target": target,
            "target_point": target_point, "misaligned": False}


ZERO = (0.0, 0.0)


@pytest.mark.slow
@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(graph=graphs())
# Equal priorities go to the greater node index.
@example(case([(ZERO, 0, 2), (ZERO, 2, 1), (ZERO, 3, 1), (ZERO, 4, 0)],
              [(1, 1, (0, 0), (2, 0)), (2, 1, (0, 2), (0, 4)),
               (3, 1, (10, 0), (12, 0)), (3, 1, (0, 10), (0, 12))], 0, 3))
# Parallel edges: the first edge's portal, although the second set the cost.
@example(case([(ZERO, 0, 2), (ZERO, 2, 0)], [(1, 5, (0, 0), (2, 0)), (1, 2, (0, 2), (0, 4))], 0, 1))
# An outdated entry of node 1 is skipped after node 1 has been expanded.
@example(case([(ZERO, 0, 2), (ZERO, 3, 1), (ZERO, 2, 1), (ZERO, 4, 0), (ZERO, 4, 0)],
              [(1, 5, (0, 0), (1, 0)), (2, 1, (0, 0), (0, 1)), (1, 1, (1, 1), (2, 2)),
               (4, 10, (3, 3), (4, 4))], 0, 4))
# The estimate of node 1 exceeds its remaining cost: node 2 is expanded
# first over the dear edge, then again once node 1 has found it cheaper.
@example(case([((0, 0), 0, 2), ((0, -50), 2, 1), ((0, 100), 3, 1), ((0, 101), 4, 0)],
              [(1, 1, (0, 0), (0, 1)), (2, 10, (0, 2), (0, 3)), (2, 1, (0, 4), (0, 5)),
               (3, 200, (0, 6), (0, 7))], 0, 3))
# Start equal to target, its own run invalid; an unreachable target.
@example(case([(ZERO, 5, 0)], [], 0, 0))
@example(case([(ZERO, 0, 1), (ZERO, 1, 0), (ZERO, 1, 0)], [(1, 0, (0, 0), (1, 1))], 0, 2))
# A cost sum at the limit never improves a node.
@example(case([(ZERO, 0, 1), (ZERO, 1, 1), (ZERO, 2, 0)],
              [(1, U32_MAX - 1, (0, 0), (1, 1)), (2, 1, (1, 1), (2, 2))], 0, 2))
def test_find_path_agrees_with_the_model(graph):
    nodes = placed(graph["nodes"], NODE, graph["misaligned"])
    edges = placed(graph["edges"], EDGE, graph["misaligned"])
    target_point = Point(*graph["target_point"])
    expected = expected_result(nodes, edges, graph["start"], graph["target"], target_point)
    actual = actual_result(nodes, edges, graph["start"], graph["target"], target_point)
    assert same(actual, expected), (actual, expected)


@pytest.mark.parametrize("first, count, message", [
    (3, 0, "range start index 3 out of range for slice of length 2"),
    (1, 2, "range end index 3 out of range for slice of length 2"),
    (1, U64_MAX, "slice index starts at 1 but ends at 0"),
    (U64_MAX, 2, "range start index 18446744073709551615 out of range for slice of length 2"),
])
def test_model_run_messages(first, count, message):
    # The model's own messages, so that agreement above means something.
    node = np.array([(ZERO, first, count)], NODE)[0]
    with pytest.raises(ModelPanic) as failure:
        run(node, 2)
    assert str(failure.value) == message
