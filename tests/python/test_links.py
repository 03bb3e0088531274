"""Off-mesh links on plain arrays: meshway_tools.add_link."""

import numpy as np
import pytest

import meshway
import meshway_tools
from meshes import squares
from meshway_tools import EDGE_DTYPE, NODE_DTYPE, add_link, straight_path

P = meshway.Point
NAN = float("nan")

# Two unit squares 2 apart: nothing joins them.
APART = squares([(0, 0), (3, 0)])


def records(nodes, edges):
    return ([(tuple(n["centroid"].tolist()), int(n["edge_start"]), int(n["edge_count"])) for n in nodes],
            [(int(e["to"]), int(e["cost"]), tuple(e["left"].tolist()), tuple(e["right"].tolist()))
             for e in edges])


def test_link_on_arrays():
    nodes, edges = add_link(*APART, 0, (0.75, 0.5), 1, P(3.25, 0.5), scale=100.0)
    # 0.25 from square 0's centroid, 2.5 across, 0.25 on: 300, of which
    # the 25 to the link's own centroid (its start) on square 0's side.
    assert records(nodes, edges) == (
        [((0.5, 0.5), 0, 1), ((3.5, 0.5), 1, 1), ((0.75, 0.5), 2, 2)],
        [(2, 25, (0.75, 0.5), (0.75, 0.5)), (2, 275, (3.25, 0.5), (3.25, 0.5)),
         (1, 275, (3.25, 0.5), (3.25, 0.5)), (0, 25, (0.75, 0.5), (0.75, 0.5))],
    )
    there = meshway.find_path(nodes, edges, 0, 1, P(3.5, 0.25))
    assert [(p.x, p.y) for p in there] == [(0.75, 0.5), (3.25, 0.5), (3.5, 0.25)]
    back = meshway.find_path(nodes, edges, 1, 0, P(0.5, 0.25))
    assert [(p.x, p.y) for p in back] == [(3.25, 0.5), (0.75, 0.5), (0.5, 0.25)]
    assert straight_path(nodes, edges, 0, 1, P(0.25, 0.75), P(3.5, 0.25)) == [
        (0.25, 0.75), (0.75, 0.5), (3.25, 0.5), (3.5, 0.25)]
    # The inputs are as they were.
    assert len(APART[0]) == 2 and len(APART[1]) == 0


def test_one_way_link_and_links_in_a_row():
    nodes, edges = add_link(*APART, 0, (0.75, 0.5), 1, (3.25, 0.5), bidirectional=False, cost=7)
    # 1 of the 7 to the link's start, 0.25 from square 0's centroid.
    assert records(nodes, edges)[1] == [(2, 1, (0.75, 0.5), (0.75, 0.5)), (1, 6, (3.25, 0.5), (3.25, 0.5))]
    assert [(p.x, p.y) for p in meshway.find_path(nodes, edges, 1, 0, P(0.5, 0.5))] == [(0.5, 0.5)]
    # A second link, from square 1 back to square 0, sharing a plane point at
    # each end (the link's two points are two waypoints all the same).
    nodes, edges = add_link(nodes, edges, 1, (3.5, 0.5), 0, (0.5, 0.5), bidirectional=False, cost=7)
    back = meshway.find_path(nodes, edges, 1, 0, P(0.5, 0.5))
    assert [(p.x, p.y) for p in back] == [(3.5, 0.5), (0.5, 0.5), (0.5, 0.5)]


def test_numpy_bools_are_flags():
    # What NumPy's comparisons give reads as the bool it holds.
    for flag in (False, True):
        assert (records(*add_link(*APART, 0, (0.75, 0.5), 1, (3.25, 0.5), bidirectional=np.bool_(flag)))
                == records(*add_link(*APART, 0, (0.75, 0.5), 1, (3.25, 0.5), bidirectional=flag)))


def test_link_rebuilds_runs_in_node_order():
    # Runs out of order, one shared by nodes 1 and 2, edge 1 in no run.
    nodes = np.array([((0, 0), 2, 2), ((1, 0), 0, 1), ((2, 0), 0, 1)], NODE_DTYPE)
    edges = np.array([(0, 1, (1, 1), (1, 0), 0), (9, 9, (9, 9), (9, 9), 0),
                      (1, 2, (0, 1), (0, 0), 0), (2, 3, (2, 1), (2, 0), 0)], EDGE_DTYPE)
    new_nodes, new_edges = add_link(nodes, edges, 0, (0, 0), 2, (2, 0), cost=4)
    link = ((0.0, 0.0), (0.0, 0.0))
    assert records(new_nodes, new_edges) == (
        [((0.0, 0.0), 0, 3), ((1.0, 0.0), 3, 1), ((2.0, 0.0), 4, 2), ((0.0, 0.0), 6, 2)],
        [(1, 2, (0.0, 1.0), (0.0, 0.0)), (2, 3, (2.0, 1.0), (2.0, 0.0)), (3, 0, *link),
         (0, 1, (1.0, 1.0), (1.0, 0.0)),
         (0, 1, (1.0, 1.0), (1.0, 0.0)), (3, 4, (2.0, 0.0), (2.0, 0.0)),
         (2, 4, (2.0, 0.0), (2.0, 0.0)), (0, 0, *link)],
    )


@pytest.mark.parametrize(
    "change, arguments, error, message",
    [
        (None, {"a": 2}, IndexError,
         "argument 'a': there is no node 2, 'nodes' has 2 records; pass an index below len(nodes)"),
        (None, {"b": -1}, IndexError,
         "argument 'b': there is no node -1, 'nodes' has 2 records; pass an index below len(nodes)"),
        (None, {"a": 0.5}, TypeError, "argument 'a': 'float' object cannot be interpreted as an integer"),
        (None, {"a_point": (NAN, 0)}, ValueError,
         "argument 'a_point': (nan, 0.0) is not finite; pass finite coordinates within the float32 range"),
        (None, {"b_point": (1e39, 0)}, ValueError,
         "argument 'b_point': (1e+39, 0.0) lies beyond the float32 range (±3.4028234663852886e+38); "
         "pass finite coordinates within the float32 range"),
        (None, {"b_point": (1, 2, 3)}, TypeError, "argument 'b_point' must be a meshway.Point or an (x, y) pair of numbers, not (1, 2, 3)"),
        (None, {"cost": -1}, ValueError, "argument 'cost' must be from 0 to 4294967295, not -1"),
        (None, {"cost": 2**32}, ValueError, "argument 'cost' must be from 0 to 4294967295, not 4294967296"),
        (None, {"cost": 1.5}, TypeError, "argument 'cost' must be an integer, not float"),
        (None, {"scale": 1e10}, ValueError, "the link's cost 30000000000 exceeds 4294967295; use a smaller scale"),
        (None, {"scale": 0}, ValueError,
         "argument 'scale' must be a positive finite number of cost units per unit of length, not 0"),
        ("start", {}, ValueError,
         "argument 'nodes': node 1 has edge_start 18446744073709551615 and edge_count 0, a run that ends at "
         "18446744073709551615, past the end of 'edges' (0 records); make every edge_start + edge_count at "
         "most len(edges)"),
        ("centroid", {}, ValueError,
         "argument 'nodes': the centroid (nan, 0.5) of node 0, which the link joins, is not finite; "
         "give that node a finite centroid"),
        ("dtype", {}, TypeError,
         "argument 'nodes': field 'edge_start' is little-endian (<u8)... "),
    ],
)
def test_bad_link_on_arrays(change, arguments, error, message):
    nodes, edges = APART[0].copy(), APART[1].copy()
    if change == "start":
        nodes["edge_start"][1] = 2**64 - 1
    elif change == "centroid":
        nodes["centroid"]["x"][0] = NAN
    elif change == "dtype":
        nodes = nodes.astype([("centroid", [("x", "<f4"), ("y", "<f4")]), ("edge_start", ">u8"),
                              ("edge_count", "<u8")])
    given = {"a": 0, "a_point": (0.75, 0.5), "b": 1, "b_point": (3.25, 0.5), **arguments}
    with pytest.raises(error) as raised:
        add_link(nodes, edges, given.pop("a"), given.pop("a_point"), given.pop("b"), given.pop("b_point"), **given)
    if change == "dtype":
        assert str(raised.value) == meshway_tools.explain_arrays(nodes, edges)
    else:
        assert str(raised.value) == message


def test_link_to_a_node_beyond_the_array():
    # An edge to node 2 of 2 would lead into the link once it is added.
    nodes = np.array([((0, 0), 0, 1), ((1, 0), 1, 0)], NODE_DTYPE)
    edges = np.array([(2, 1, (1, 1), (1, 0), 0)], EDGE_DTYPE)
    with pytest.raises(ValueError) as raised:
        add_link(nodes, edges, 0, (0, 0), 1, (1, 0))
    assert str(raised.value) == ("argument 'edges': edge 0, in the run of node 0, leads to node 2, but 'nodes' "
                                 "has 2 records; make every edge's 'to' less than len(nodes)")
