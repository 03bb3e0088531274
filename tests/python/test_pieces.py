"""The connected pieces of a mesh: meshway_tools.components."""

import pytest

import meshway
from meshes import build_from_counts
from meshway_tools import components
from support import panic_args


@pytest.mark.parametrize(
    "edge_counts, targets, labels",
    [
        ([], [], []),
        ([0, 0], [], [0, 1]),
        ([1, 0, 1, 1], [2, 0, 2], [0, 1, 0, 0]),  # one-way edges join too
        ([1, 1, 0, 1, 1, 1], [1, 0, 4, 5, 3], [1, 1, 2, 0, 0, 0]),
    ],
)
def test_components(edge_counts, targets, labels):
    assert components(*build_from_counts(edge_counts, targets)).tolist() == labels


@pytest.mark.parametrize(
    "edge_counts, targets, starts, labels",
    [
        # An edge that no run holds is never followed: its `to` is not read.
        ([1, 1], [1, 9, 0], [0, 2], [0, 0]),
        # Empty runs may start anywhere up to the end of the edges.
        ([0, 0, 1], [0], [1, 0, 0], [0, 1, 0]),
        # Runs may overlap.
        ([2, 1, 0], [1, 2], [0, 1, 2], [0, 0, 0]),
    ],
    ids=["edge outside the runs", "empty runs at the end", "overlapping runs"],
)
def test_components_takes_what_find_path_takes(edge_counts, targets, starts, labels):
    nodes, edges = build_from_counts(edge_counts, targets, starts)
    assert components(nodes, edges).tolist() == labels
    for u in range(len(nodes)):
        meshway.find_path(nodes, edges, 0, u, meshway.Point(0, 0))


RULE = "make every edge_start + edge_count at most len(edges)"
U64_MAX = 2**64 - 1


@pytest.mark.parametrize(
    "edge_counts, targets, starts, message",
    [
        ([1, 0], [2], None,
         "argument 'edges': edge 0, in the run of node 0, leads to node 2, but 'nodes' has 2 records; "
         "make every edge's 'to' less than len(nodes)"),
        ([1, 1], [1, U64_MAX], None,
         "argument 'edges': edge 1, in the run of node 1, leads to node 18446744073709551615, but 'nodes' has "
         "2 records; make every edge's 'to' less than len(nodes)"),
        ([0, 2], [0], None,
         f"argument 'nodes': node 1 has edge_start 0 and edge_count 2, a run that ends at 2, "
         f"past the end of 'edges' (1 record); {RULE}"),
        # 2^64 - 1 would wrap round to -1 in int64 and join through edges[-1].
        ([1, 1], [1, 0], [U64_MAX, 1],
         f"argument 'nodes': node 0 has edge_start 18446744073709551615 and edge_count 1, a run that ends at "
         f"18446744073709551616, past the end of 'edges' (2 records); {RULE}"),
        ([0, 1], [1, 0], [U64_MAX, 1],
         f"argument 'nodes': node 0 has edge_start 18446744073709551615 and edge_count 0, a run that ends at "
         f"18446744073709551615, past the end of 'edges' (2 records); {RULE}"),
        ([0, 0], [1, 0], [3, 0],
         f"argument 'nodes': node 0 has edge_start 3 and edge_count 0, a run that ends at 3, past the end of "
         f"'edges' (2 records); {RULE}"),
        # 2^63 is negative in int64; 1 + (2^64 - 1) wraps round to 0 in uint64.
        ([1, 2**63], [1, 0], [0, 1],
         f"argument 'nodes': node 1 has edge_start 1 and edge_count 9223372036854775808, a run that ends at "
         f"9223372036854775809, past the end of 'edges' (2 records); {RULE}"),
        ([1, U64_MAX], [1, 0], [0, 1],
         f"argument 'nodes': node 1 has edge_start 1 and edge_count 18446744073709551615, a run that ends at "
         f"18446744073709551616, past the end of 'edges' (2 records); {RULE}"),
        ([2**63, 1], [1, 0], [2**63, 1],
         f"argument 'nodes': node 0 has edge_start 9223372036854775808 and edge_count 9223372036854775808, "
         f"a run that ends at 18446744073709551616, past the end of 'edges' (2 records); {RULE}"),
        # The first bad node is named.
        ([1, 1, 5], [1, 0], [0, 7, 0],
         f"argument 'nodes': node 1 has edge_start 7 and edge_count 1, a run that ends at 8, past the end of "
         f"'edges' (2 records); {RULE}"),
    ],
    ids=["to out of range", "to 2^64 - 1", "run too long", "start 2^64 - 1", "empty run at 2^64 - 1",
         "empty run past the end", "count 2^63", "sum wraps round", "sum wraps round to 0", "first node"],
)
def test_components_of_broken_graph(edge_counts, targets, starts, message):
    nodes, edges = build_from_counts(edge_counts, targets, starts)
    with pytest.raises(ValueError) as raised:
        components(nodes, edges)
    assert str(raised.value) == message


def test_find_path_refuses_what_components_refuses():
    # The start's run of 2^64 - 1: find_path's own rule, met on expansion.
    nodes, edges = build_from_counts([1, 1], [1, 0], [U64_MAX, 1])
    assert panic_args(lambda: meshway.find_path(nodes, edges, 0, 1, meshway.Point(0, 0))) == (
        "range start index 18446744073709551615 out of range for slice of length 2",
    )


@pytest.mark.parametrize(
    "nodes, edges, message",
    [
        (lambda n, e: list(n), lambda n, e: e,
         "argument 'nodes' is a list, not a NumPy array; build it with np.array(..., dtype=NODE_DTYPE)."),
        (lambda n, e: e, lambda n, e: n,
         "argument 'nodes' holds Edge records and argument 'edges' holds Node records: "
         "the two arrays are swapped; pass the nodes first."),
    ],
    ids=["list", "swapped"],
)
def test_components_refuses_what_find_path_cannot_take(nodes, edges, message):
    n, e = build_from_counts([1, 1], [1, 0])
    with pytest.raises(TypeError) as raised:
        components(nodes(n, e), edges(n, e))
    assert str(raised.value) == message
