"""Pulling the string: meshway_tools.corridor."""

import importlib
import math
import types
from unittest import mock

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import meshway
from meshes import build_at_origin, squares
from meshway_tools import EDGE_DTYPE as EDGE, NODE_DTYPE as NODE, find_paths, mesh_to_arrays
from meshway_tools._checks import F32_MAX

# The module itself (its name is also that of its function corridor), for
# its private parts and for patching.
module = importlib.import_module("meshway_tools._corridor")
P = meshway.Point


def swap_ends(edges, which):
    """The same portals with left and right exchanged on the chosen edges."""
    edges = edges.copy()
    left = edges["left"][which].copy()
    edges["left"][which] = edges["right"][which]
    edges["right"][which] = left
    return edges


ROW = [(0, 0), (1, 0), (2, 0), (3, 0)]
L_SHAPE = [(0, 0), (1, 0), (2, 0), (2, 1), (2, 2)]
U_SHAPE = [(0, 1), (0, 0), (1, 0), (2, 0), (2, 1)]
RIGHT_TURN = [(0, 2), (0, 1), (0, 0), (1, 0), (2, 0)]


@pytest.mark.parametrize("portal_order", ["as imported", "all swapped", "every other swapped"])
@pytest.mark.parametrize(
    "cells, start_point, target_point, corners",
    [
        # A straight corridor: nothing to go round, start and target only.
        (ROW, (0.5, 0.5), (3.5, 0.25), [(0.5, 0.5), (3.5, 0.25)]),
        (ROW, (0.25, 0.75), (3.75, 0.25), [(0.25, 0.75), (3.75, 0.25)]),
        # One bend, at the inner corner, turning left and turning right.
        (L_SHAPE, (0.5, 0.5), (2.5, 2.5), [(0.5, 0.5), (2.0, 1.0), (2.5, 2.5)]),
        (RIGHT_TURN, (0.5, 2.5), (2.5, 0.5), [(0.5, 2.5), (1.0, 1.0), (2.5, 0.5)]),
        # Round both inner corners of a U.
        (U_SHAPE, (0.5, 1.5), (2.5, 1.5), [(0.5, 1.5), (1.0, 1.0), (2.0, 1.0), (2.5, 1.5)]),
        # Round the corner of an L, but with the target in sight of the start.
        (L_SHAPE[:4], (0.25, 0.125), (2.75, 1.25), [(0.25, 0.125), (2.75, 1.25)]),
    ],
    ids=["row", "row slanted", "L", "right turn", "U", "L in sight"],
)
def test_corners(cells, start_point, target_point, corners, portal_order):
    nodes, edges = squares(cells)
    which = {"as imported": slice(0, 0), "all swapped": slice(None), "every other swapped": slice(None, None, 2)}
    edges = swap_ends(edges, which[portal_order])
    got = module.straight_path(nodes, edges, 0, len(cells) - 1, P(*start_point), P(*target_point))
    assert got == corners


@pytest.mark.parametrize(
    "portals, target, corners",
    [
        # Walking east, left ends north: the second portal pushes the path
        # up round the first one's left end, and after that corner the very
        # next portal holds it up again before the wide third one.
        ([((2, 0.5), (2, -3)), ((4, 3), (4, 2)), ((6, 10), (6, -10))], (8, 0), [(2, 0.5), (4, 2)]),
        # The same, mirrored: round right ends.
        ([((2, 3), (2, -0.5)), ((4, -2), (4, -3)), ((6, 10), (6, -10))], (8, 0), [(2, -0.5), (4, -2)]),
        # A portal shrunk to a point is a corner that must be passed.
        ([((4, 1), (4, 1))], (8, 0), [(4, 1)]),
        # Portal ends that the straight line touches are corners (with no
        # turn), as in the usual funnel.
        ([((2, 0), (2, -1)), ((4, 1), (4, 0)), ((6, 0), (6, -2))], (8, 0), [(2, 0), (4, 0), (6, 0)]),
        # Three portals sharing the left end that the path goes round: one
        # corner, not three.
        ([((2, 1), (2, -1)), ((2, 1), (3, -1)), ((2, 1), (4, -1))], (8, 6), [(2, 1)]),
    ],
    ids=["left corners", "right corners", "point portal", "ends on the line", "fan"],
)
def test_pull_string(portals, target, corners):
    assert module.pull_string((0, 0), portals, target) == [(0, 0), *corners, target]


# Six portals of a Recast mesh across a tile border, where the corner's
# vertex is stored once per tile: (41040.00390625, 38400.0) on one side and,
# one float32 unit in the last place away, (41040.00390625, 38400.00390625)
# on the other. Seen from the corner, its copy points back the way the path
# came; it must not send the path round the next portals' far ends.
TILE_BORDER = [
    ((41850.0, 38850.0), (41580.0, 39090.0)),
    ((42180.0, 38400.0), (41040.00390625, 38400.0)),
    ((41520.0, 38220.0), (41040.00390625, 38400.00390625)),
    ((41220.0, 38190.00390625), (41040.00390625, 38400.00390625)),
    ((41220.0, 37860.0), (40530.0, 38400.00390625)),
    ((40320.0, 37080.0), (40320.0, 38400.00390625)),
]


def test_pull_string_round_a_vertex_stored_twice():
    start, target = (41715.00390625, 39127.50390625), (38640.0, 36330.0)
    assert module.pull_string(start, TILE_BORDER, target) == [start, (41040.00390625, 38400.0), target]


def test_unreachable_target_gives_none():
    # Two squares that share only a corner: no portal between them.
    nodes, edges = squares([(0, 0), (1, 1)])
    assert len(edges) == 0
    assert module.straight_path(nodes, edges, 0, 1, P(0.5, 0.5), P(1.5, 1.5)) is None


def test_start_equal_to_target_gives_the_segment():
    nodes, edges = squares(L_SHAPE)
    got = module.straight_path(nodes, edges, np.uint64(3), 3, P(2.25, 1.5), P(2.75, 1.25))
    assert got == [(2.25, 1.5), (2.75, 1.25)]


@pytest.mark.parametrize(
    "start_point, target_point, message",
    [
        (P(0.5, 0.5), (3.5, 0.5), "argument 'target_point' must be a meshway.Point, not tuple"),
        ((0.5, 0.5), P(3.5, 0.5), "argument 'start_point' must be a meshway.Point, not tuple"),
        ((0.5, 0.5), (3.5, 0.5), "argument 'start_point' must be a meshway.Point, not tuple"),
    ],
    ids=["target point", "start point", "both"],
)
def test_points_must_be_points(start_point, target_point, message):
    nodes, edges = squares(ROW)
    with pytest.raises(TypeError) as raised:
        module.straight_path(nodes, edges, 0, 3, start_point, target_point)
    assert str(raised.value) == message


# ---------------------------------------------------------------------------
# Bad input: refused with a message that names the argument, before
# find_path sees it.

NAN, INF = math.nan, math.inf
F32_RANGE = "(±3.4028234663852886e+38)"
WANTED = "pass finite coordinates within the float32 range"


@pytest.mark.parametrize(
    "start, portals, target, message",
    [
        ((NAN, 0), [], (2, 0), f"argument 'start': (nan, 0.0) is not finite; {WANTED}"),
        ((0, -INF), [], (2, 0), f"argument 'start': (0.0, -inf) is not finite; {WANTED}"),
        ((0, 1e39), [], (2, 0),
         f"argument 'start': (0.0, 1e+39) lies beyond the float32 range {F32_RANGE}; {WANTED}"),
        ((0, 0), [], (INF, 0), f"argument 'target': (inf, 0.0) is not finite; {WANTED}"),
        ((0, 0), [((1, NAN), (1, -1))], (2, 0),
         f"argument 'portals': the left end of portals[0] (1.0, nan) is not finite; {WANTED}"),
        ((0, 0), [((1, 1), (1, -1)), ((2, 1), (-1e39, -1))], (3, 0),
         f"argument 'portals': the right end of portals[1] (-1e+39, -1.0) lies beyond the float32 range "
         f"{F32_RANGE}; {WANTED}"),
        ((0, 0), [((1, 1), (1, -(2**1024)))], (3, 0),
         f"argument 'portals': the right end of portals[0] (1.0, {-(2**1024)}) lies beyond the float32 range "
         f"{F32_RANGE}; {WANTED}"),
        # The first bad point is named: start, target, then each portal's ends.
        ((NAN, 0), [((1, NAN), (1, -1))], (INF, 0),
         f"argument 'start': (nan, 0.0) is not finite; {WANTED}"),
        ((0, 0), [((1, NAN), (1, -1))], (INF, 0),
         f"argument 'target': (inf, 0.0) is not finite; {WANTED}"),
        ((0, 0), [((1, 1), (1, INF)), ((2, NAN), (2, -1))], (3, 0),
         f"argument 'portals': the right end of portals[0] (1.0, inf) is not finite; {WANTED}"),
    ],
    ids=["start nan", "start -inf", "start too big", "target inf", "left end nan", "right end too big",
         "int too big for a float", "start first", "then target", "then portal by portal"],
)
def test_pull_string_refuses(start, portals, target, message):
    with pytest.raises(ValueError) as raised:
        module.pull_string(start, portals, target)
    assert str(raised.value) == message


def test_the_funnel_refuses_to_stall():
    # Unchecked, a NaN end makes its side tests false: the left side stays at
    # the apex, and the target's swing across it would restart the funnel at
    # the same gate for ever.
    with pytest.raises(RuntimeError) as raised:
        module._funnel((0.0, 0.0), [((1.0, NAN), (1.0, -1.0))], (2.0, 0.0))
    assert str(raised.value) == (
        "the funnel stalled at gate 2 of 3: a restart would not move the apex on from gate 0; "
        "is a point not finite?"
    )


coordinate = st.one_of(st.sampled_from([NAN, INF, -INF, 0.0, 1.0]), st.integers(-4, 4).map(float))


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(st.tuples(coordinate, coordinate), st.tuples(coordinate, coordinate)), max_size=6),
       st.tuples(coordinate, coordinate), st.tuples(coordinate, coordinate))
def test_the_funnel_ends_on_any_input(portals, start, target):
    try:
        corners = module._funnel(start, portals, target)
    except RuntimeError as stalled:
        assert str(stalled).startswith("the funnel stalled at gate ")
    else:
        assert len(corners) <= len(portals) + 2


# Four unit squares in a row, nodes 0 to 3 from west to east: edges 0, 1 and
# 3 are crossed on the way from 0 to 3.
ROW_VERTICES = [(0, 0), (1, 0), (1, 1), (0, 1), (2, 0), (2, 1), (3, 0), (3, 1), (4, 0), (4, 1)]
ROW_FACES = [[0, 1, 2, 3], [1, 4, 5, 2], [4, 6, 7, 5], [6, 8, 9, 7]]


def row_query():
    """The arguments of a query along the row, as keywords."""
    nodes, edges = mesh_to_arrays(ROW_VERTICES, ROW_FACES)
    return dict(nodes=nodes, edges=edges, start=0, target=3, start_point=P(0.5, 0.5), target_point=P(3.5, 0.5))


def with_faces(query):
    return dict(query, vertices=ROW_VERTICES, faces=ROW_FACES)


def changed(field, index, value, array="edges"):
    def change(query):
        query[array][field][index] = value
        return query

    return change


def argument(name, value):
    return lambda query: dict(query, **{name: value})


def rounding_apart(x, steps):
    """x moved by `steps` float32 units in the last place."""
    value = np.float32(x)
    for _ in range(abs(steps)):
        value = np.nextafter(value, np.float32(math.copysign(INF, steps)))
    return float(value)


INSIDE = "pass a point inside node"
EDGE_ENDS = "give that edge finite portal ends"
CENTROID = "give that node a finite centroid"

# (change of the row query, error, message)
REFUSED = [
    (argument("nodes", [((0.5, 0.5), 0, 1)]), TypeError,
     "argument 'nodes' is a list, not a NumPy array; build it with np.array(..., dtype=NODE_DTYPE)."),
    (lambda q: dict(q, nodes=q["edges"], edges=q["nodes"]), TypeError,
     "argument 'nodes' holds Edge records and argument 'edges' holds Node records: "
     "the two arrays are swapped; pass the nodes first."),
    (lambda q: dict(q, nodes=np.repeat(q["nodes"], 2)[::2]), TypeError,
     "argument 'nodes' is not contiguous: its records lie 48 bytes apart instead of 24; "
     "pass np.ascontiguousarray(nodes)."),
    (changed("edge_count", 2, 99, "nodes"), ValueError,
     "argument 'nodes': node 2 has edge_start 3 and edge_count 99, a run that ends at 102, past the end of "
     "'edges' (6 records); make every edge_start + edge_count at most len(edges)"),
    # The target's run, which find_path never reads; the start's 2^64 - 1
    # would wrap round to -1 in int64.
    (changed("edge_start", 3, 2**64 - 1, "nodes"), ValueError,
     "argument 'nodes': node 3 has edge_start 18446744073709551615 and edge_count 1, a run that ends at "
     "18446744073709551616, past the end of 'edges' (6 records); make every edge_start + edge_count at most "
     "len(edges)"),
    (changed("edge_count", 0, 2**63, "nodes"), ValueError,
     "argument 'nodes': node 0 has edge_start 0 and edge_count 9223372036854775808, a run that ends at "
     "9223372036854775808, past the end of 'edges' (6 records); make every edge_start + edge_count at most "
     "len(edges)"),
    (changed("to", 4, 7), ValueError,
     "argument 'edges': edge 4, in the run of node 2, leads to node 7, but 'nodes' has 4 records; "
     "make every edge's 'to' less than len(nodes)"),
    (argument("start", 4), IndexError,
     "argument 'start': there is no node 4, 'nodes' has 4 records; pass an index below len(nodes)"),
    (argument("start", -1), IndexError,
     "argument 'start': there is no node -1, 'nodes' has 4 records; pass an index below len(nodes)"),
    (argument("target", 2**64), IndexError,
     "argument 'target': there is no node 18446744073709551616, 'nodes' has 4 records; "
     "pass an index below len(nodes)"),
    (argument("start", 1.0), TypeError, "argument 'start': 'float' object cannot be interpreted as an integer"),
    (argument("start_point", P(NAN, 0.5)), ValueError,
     f"argument 'start_point': (nan, 0.5) is not finite; {WANTED}"),
    (argument("target_point", P(3.5, -INF)), ValueError,
     f"argument 'target_point': (3.5, -inf) is not finite; {WANTED}"),
    (argument("start_point", P(1.5, 0.5)), ValueError,
     f"argument 'start_point': (1.5, 0.5) lies outside node 0: 0.5 beyond the line of its portal to node 1 "
     f"(edge 0), more than a float32 rounding; {INSIDE} 0, or as 'start' the node that holds it"),
    (argument("target_point", P(0.5, 0.75)), ValueError,
     f"argument 'target_point': (0.5, 0.75) lies outside node 3: 2.5 beyond the line of its portal to node 2 "
     f"(edge 5), more than a float32 rounding; {INSIDE} 3, or as 'target' the node that holds it"),
    (argument("start_point", P(rounding_apart(1, 3), 0.5)), ValueError,
     f"argument 'start_point': (1.0000003576278687, 0.5) lies outside node 0: 3.57627869e-07 beyond the line "
     f"of its portal to node 1 (edge 0), more than a float32 rounding; {INSIDE} 0, or as 'start' the node "
     f"that holds it"),
    # Beyond a wall, which only the faces show.
    (lambda q: argument("start_point", P(0.5, 1.25))(with_faces(q)), ValueError,
     f"argument 'start_point': (0.5, 1.25) lies outside node 0: 0.25 from the polygon of face 0 of 'faces', "
     f"more than a float32 rounding; {INSIDE} 0, or as 'start' the node that holds it"),
    (lambda q: argument("target_point", P(rounding_apart(4, 3), 0.5))(with_faces(q)), ValueError,
     f"argument 'target_point': (4.000001430511475, 0.5) lies outside node 3: 1.43051147e-06 from the "
     f"polygon of face 3 of 'faces', more than a float32 rounding; {INSIDE} 3, or as 'target' the node that "
     f"holds it"),
    (lambda q: dict(q, faces=ROW_FACES), TypeError,
     "straight_path takes vertices and faces together: pass both, as given to mesh_to_arrays, or neither"),
    (lambda q: dict(with_faces(q), faces=ROW_FACES[:3]), ValueError,
     "argument 'faces' has 3 faces, but 'nodes' has 4 records; pass the faces that mesh_to_arrays made the "
     "nodes from"),
    (lambda q: dict(with_faces(q), faces=(f for f in ROW_FACES)), TypeError,
     "argument 'faces' must be a sequence, not generator"),
    (lambda q: dict(with_faces(q), faces=[[0, 1, 10, 3]] + ROW_FACES[1:]), ValueError,
     "argument 'faces': face 0 refers to vertex 10, but 'vertices' has 10 rows (indices 0 to 9); "
     "refer only to vertices that exist"),
    (lambda q: dict(with_faces(q), faces=ROW_FACES[:3] + [[6, 8.0, 9, 7]]), ValueError,
     "argument 'faces': face 3 must be a sequence of integer indices"),
    (lambda q: dict(with_faces(q), faces=ROW_FACES[:3] + [[6, 8]]), ValueError,
     "argument 'faces': face 3 has 2 vertices; a face needs 3 or more"),
    (lambda q: dict(with_faces(q), vertices=ROW_VERTICES[:2] + [(1, NAN)] + ROW_VERTICES[3:]), ValueError,
     f"argument 'vertices': vertex 2 (1.0, nan) is not finite; {WANTED}"),
    (lambda q: dict(with_faces(q), vertices=np.zeros(10)), ValueError,
     "argument 'vertices' must be an (N, 2) or (N, 3) array of numbers, "
     "got shape (10,) of float64"),
    # After the search, for each crossing: left end, right end, the centroid
    # of the node it leaves, of the node it enters (each alone: SAME_WORDS).
    # The first bad one.
    (lambda q: changed("right", 0, (1, NAN))(changed("left", 1, (NAN, 1))(q)), ValueError,
     f"argument 'edges': the right end of the portal is not finite at crossing 1 of 3, from node 0 into node 1 "
     f"through edge 0: edge 0's right end is (1.0, nan); {EDGE_ENDS}"),
    (lambda q: changed("centroid", 1, (NAN, 0), "nodes")(changed("right", 1, (2, INF))(q)), ValueError,
     f"argument 'nodes': the centroid of the node it enters is not finite at crossing 1 of 3, from node 0 into "
     f"node 1 through edge 0: node 1's centroid is (nan, 0.0); {CENTROID}"),
    (lambda q: changed("centroid", 1, (NAN, 0), "nodes")(argument("target_point", P(NAN, 0))(q)), ValueError,
     f"argument 'target_point': (nan, 0.0) is not finite; {WANTED}"),
]


def straight_path_refusal(query, error):
    with pytest.raises(error) as raised:
        module.straight_path(**query)
    return str(raised.value)


@pytest.mark.parametrize("change, error, message", REFUSED)
def test_straight_path_refuses(change, error, message):
    assert straight_path_refusal(change(row_query()), error) == message


# A point of a crossing that is not finite, named in the same words by the
# batch's native funnel and by straight_path: (change of the row query, the
# words, straight_path's message around them).
SAME_WORDS = [
    (changed("left", 1, (NAN, 1)),
     "the left end of the portal is not finite at crossing 2 of 3, from node 1 into node 2 through edge 1",
     f"argument 'edges': {{}}: edge 1's left end is (nan, 1.0); {EDGE_ENDS}"),
    (changed("right", 3, (INF, 0)),
     "the right end of the portal is not finite at crossing 3 of 3, from node 2 into node 3 through edge 3",
     f"argument 'edges': {{}}: edge 3's right end is (inf, 0.0); {EDGE_ENDS}"),
    (changed("centroid", 0, (NAN, NAN), "nodes"),
     "the centroid of the node it leaves is not finite at crossing 1 of 3, from node 0 into node 1 through edge 0",
     f"argument 'nodes': {{}}: node 0's centroid is (nan, nan); {CENTROID}"),
    (changed("centroid", 3, (3.5, -INF), "nodes"),
     "the centroid of the node it enters is not finite at crossing 3 of 3, from node 2 into node 3 through edge 3",
     f"argument 'nodes': {{}}: node 3's centroid is (3.5, -inf); {CENTROID}"),
]


@pytest.mark.parametrize("change, words, single", SAME_WORDS)
def test_find_paths_and_straight_path_name_a_crossing_alike(change, words, single):
    query = change(row_query())
    assert straight_path_refusal(query, ValueError) == single.format(words)
    start, target = query["start_point"], query["target_point"]
    with pytest.raises(ValueError) as batch:
        find_paths(query["nodes"], query["edges"], [0], [3], [(target.x, target.y)],
                   start_points=[(start.x, start.y)], straight=True)
    assert str(batch.value) == f"query 0 (node 0 to node 3): {words}"


@pytest.mark.parametrize(
    "poisoned, message",
    [
        (0, "the start point is not finite"),
        (3, "the target point is not finite"),
        (4, "the left end of the portal is not finite at crossing 1 of 2"),
        (7, "the right end of the portal is not finite at crossing 1 of 2"),
        (16, "the centroid of the node it leaves is not finite at crossing 2 of 2"),
        (19, "the centroid of the node it enters is not finite at crossing 2 of 2"),
    ],
)
def test_the_native_funnel_names_the_point_in_the_same_words(poisoned, message):
    # start, target, then per crossing left, right and the two centroids.
    values = np.array([0.5, 0.5, 2.5, 0.5] + [1, 1, 1, 0, 0.5, 0.5, 1.5, 0.5] + [2, 1, 2, 0, 1.5, 0.5, 2.5, 0.5],
                      np.float32)
    assert np.frombuffer(module._native.pull_string(values.tobytes()), np.float32).tolist() == [0.5, 0.5, 2.5, 0.5]
    values[poisoned] = NAN
    with pytest.raises(ValueError) as raised:
        module._native.pull_string(values.tobytes())
    assert str(raised.value) == message


@pytest.mark.parametrize("faces", [False, True], ids=["portals", "faces"])
@pytest.mark.parametrize(
    "node, point",
    [
        (0, (0.0, 0.0)),  # corners
        (0, (1.0, 1.0)),
        (1, (1.0, 0.5)),  # on a portal
        (1, (1.5, 0.0)),  # on a wall
        (0, (rounding_apart(1, 1), 0.5)),  # a rounding outside
        (3, (4.0, rounding_apart(0, -1))),
        (3, (rounding_apart(4, 1), rounding_apart(1, 1))),
    ],
)
def test_points_on_the_boundary_count_as_inside(node, point, faces):
    query = dict(row_query(), start=node, start_point=P(*point))
    got = module.straight_path(**(with_faces(query) if faces else query))
    assert got[0] == point and got[-1] == (3.5, 0.5)


# Far off: the rounding allowed is that of the node's coordinates (the
# portal's ends and the centroid, or the face's corners), never the point's.
# (argument, point, what the portals show, what the face shows; None: taken)
FAR_OFF = [
    ("start_point", (1e6, 0.5), "999999 beyond the line of its portal to node 1 (edge 0)", "999999"),
    ("start_point", (1e7, 0.5), "9999999 beyond the line of its portal to node 1 (edge 0)", "9999999"),
    ("start_point", (1e30, 0.5), "1.00000002e+30 beyond the line of its portal to node 1 (edge 0)",
     "1.00000002e+30"),
    ("start_point", (1e7, -1e7), "9999999 beyond the line of its portal to node 1 (edge 0)", "14142134.9"),
    ("target_point", (-1e6, 0.5), "1000003 beyond the line of its portal to node 2 (edge 5)", "1000003"),
    ("target_point", (-1e7, 0.5), "10000003 beyond the line of its portal to node 2 (edge 5)", "10000003"),
    ("target_point", (-1e30, 0.5), "1.00000002e+30 beyond the line of its portal to node 2 (edge 5)",
     "1.00000002e+30"),
    # Beyond a wall: only the face shows it.
    ("start_point", (0.5, 1e7), None, "9999999"),
    ("target_point", (1e30, 0.5), None, "1.00000002e+30"),
]


@pytest.mark.parametrize("faces", [False, True], ids=["portals", "faces"])
@pytest.mark.parametrize("name, point, beyond, gap", FAR_OFF)
def test_far_off_points_are_refused(name, point, beyond, gap, faces):
    given = P(*point)  # as float32
    query = dict(row_query(), **{name: given})
    node = query[name.split("_")[0]]
    why = f"{gap} from the polygon of face {node} of 'faces'" if faces else beyond
    if why is None:
        assert module.straight_path(**query)[-1 if name == "target_point" else 0] == (given.x, given.y)
        return
    assert straight_path_refusal(with_faces(query) if faces else query, ValueError) == (
        f"argument '{name}': {module.shown(given.x, given.y)} lies outside node {node}: {why}, "
        f"more than a float32 rounding; "
        f"{INSIDE} {node}, or as '{name.split('_')[0]}' the node that holds it")


def test_the_arrays_are_checked_before_find_path(monkeypatch):
    def find_path(*args):
        raise AssertionError("find_path called")

    monkeypatch.setattr(module, "meshway", types.SimpleNamespace(Point=meshway.Point, find_path=find_path))
    for change, error, message in REFUSED:
        query = change(row_query())
        if "crossing" not in message:
            with pytest.raises(error):
                module.straight_path(**query)


@pytest.mark.parametrize(
    "change, error, message",
    [
        (argument("start", 4), IndexError,
         "argument 'start': there is no node 4, 'nodes' has 4 records; pass an index below len(nodes)"),
        (argument("target", -1), IndexError,
         "argument 'target': there is no node -1, 'nodes' has 4 records; pass an index below len(nodes)"),
        (lambda q: dict(q, nodes=list(q["nodes"])), TypeError,
         "argument 'nodes' is a list, not a NumPy array; build it with np.array(..., dtype=NODE_DTYPE)."),
    ],
)
def test_corridor_refuses(change, error, message):
    query = change(row_query())
    del query["start_point"], query["target_point"]
    with pytest.raises(error) as raised:
        module.corridor(**query, waypoints=[P(1, 0.5), P(2, 0.5), P(3, 0.5)])
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "points, message",
    [
        ([(0, 0), (1, 2, 3)], "argument 'points' must be a sequence of (x, y) points, as numbers"),
        ([(0, 0), ("a", 1)], "argument 'points' must be a sequence of (x, y) points, as numbers"),
        ([0, 1, 2, 3], "argument 'points' must be a sequence of (x, y) points, got shape (4,)"),
        ([(0, 0, 0), (1, 1, 1)], "argument 'points' must be a sequence of (x, y) points, got shape (2, 3)"),
        ([(0, 0), (1, NAN)], f"argument 'points': point 1 (1.0, nan) is not finite; {WANTED}"),
        ([(0, 0), (1, 1), (-1e39, 0)],
         f"argument 'points': point 2 (-1e+39, 0.0) lies beyond the float32 range {F32_RANGE}; {WANTED}"),
        ([(0, 0), (2**1024, 0)],
         f"argument 'points': a coordinate lies beyond the float32 range {F32_RANGE}; {WANTED}"),
    ],
    ids=["ragged", "text", "flat", "three columns", "nan", "too big", "int too big for a float"],
)
def test_path_length_refuses(points, message):
    with pytest.raises(ValueError) as raised:
        module.path_length(points)
    assert str(raised.value) == message


def test_path_length():
    assert module.path_length([]) == 0.0
    assert module.path_length([(0, 0)]) == 0.0
    assert module.path_length([(0, 0), (3, 4), (3, 5)]) == 6.0


# Hand-made graphs for the recovery's rules: four nodes, every centroid at the
# origin (build_at_origin), costs steering find_path.


def test_first_edge_to_the_next_node_gives_the_portal():
    # Two parallel edges 0 -> 1: the second is cheaper, the first gives the portal.
    nodes, edges = build_at_origin([[(1, 5, (0, 0), (2, 0)), (1, 2, (0, 2), (0, 4))], []])
    waypoints = meshway.find_path(nodes, edges, 0, 1, P(0, 0))[:-1]
    found = module.corridor(nodes, edges, 0, 1, waypoints)
    assert found.nodes == [0, 1]
    assert found.portals == [((0.0, 0.0), (2.0, 0.0))]
    with pytest.raises(ValueError) as raised:
        module.corridor(nodes, edges, 0, 1, [P(0, 3)])
    assert str(raised.value) == (
        "cannot recover the corridor at step 1 of 1: no edge of node 0 has its portal midpoint at (0.0, 3.0)"
    )


def test_a_tie_is_resolved_by_the_walk_that_reaches_the_target():
    # Nodes 1 and 2 are entered through portals with one midpoint; only 2 goes on.
    nodes, edges = build_at_origin(
        [
            [(1, 1, (0, 0), (2, 0)), (2, 1, (2, 0), (0, 0))],
            [],
            [(3, 1, (5, 5), (7, 7))],
            [],
        ]
    )
    found = module.corridor(nodes, edges, 0, 3, meshway.find_path(nodes, edges, 0, 3, P(9, 9))[:-1])
    assert found.nodes == [0, 2, 3]


def test_midpoints_are_compared_bit_for_bit():
    # Midpoints (0, 1) and (-0, 1) are equal numbers but different bits; both
    # nodes 1 and 2 go on to the target through portals of one midpoint.
    nodes, edges = build_at_origin(
        [
            [(1, 9, (0.0, 0), (0.0, 2)), (2, 1, (-0.0, 0), (-0.0, 2))],
            [(3, 1, (5, 5), (7, 7))],
            [(3, 1, (7, 7), (5, 5))],
            [],
        ]
    )
    waypoints = meshway.find_path(nodes, edges, 0, 3, P(9, 9))[:-1]
    assert math.copysign(1, waypoints[0].x) == -1
    assert module.corridor(nodes, edges, 0, 3, waypoints).nodes == [0, 2, 3]


@pytest.mark.parametrize(
    "left, right",
    [((F32_MAX, 0), (F32_MAX, 2)), ((1e-45, 0), (0, 2)), ((math.nan, 0), (1, 2)), ((math.inf, 0), (-math.inf, 2))],
    ids=["sum overflows", "subnormal halved", "nan", "inf minus inf"],
)
def test_midpoint_arithmetic_matches_find_path(left, right):
    nodes, edges = build_at_origin([[(1, 1, left, right)], []])
    waypoints = meshway.find_path(nodes, edges, 0, 1, P(0, 0))[:-1]
    assert module.corridor(nodes, edges, 0, 1, waypoints).nodes == [0, 1]


def broken_arrays(case):
    """A three-node row whose arrays change after find_path's search."""
    nodes, edges = squares([(0, 0), (1, 0), (2, 0)])
    waypoints = meshway.find_path(nodes, edges, 0, 2, P(2.5, 0.5))[:-1]
    step_2 = int(nodes["edge_start"][1])  # the edge 1 -> 2
    if case == "portal moved":
        edges["left"]["y"][step_2] = 7
    elif case == "run beyond the edges":
        nodes["edge_count"][1] = 9
    elif case == "leads out of range":
        edges["to"][step_2] = 3
    elif case == "too few waypoints":
        waypoints = waypoints[:1]
    return nodes, edges, waypoints


@pytest.mark.parametrize(
    "case, message",
    [
        ("portal moved", "step 2 of 2: no edge of node 1 has its portal midpoint at (2.0, 0.5)"),
        ("run beyond the edges", "step 2 of 2: node 1 has edge_start 1 and edge_count 9, a run that ends at 10, "
                                 "past the end of 'edges' (4 records)"),
        ("leads out of range", "step 2 of 2: edge 1, in the run of node 1, leads to node 3, but 'nodes' has "
                               "3 records"),
        ("too few waypoints", "step 1 of 1: the walk ends at node 1, not at the target node 2"),
    ],
)
def test_corridor_that_cannot_be_recovered(case, message):
    nodes, edges, waypoints = broken_arrays(case)
    with pytest.raises(ValueError) as raised:
        module.corridor(nodes, edges, 0, 2, waypoints)
    assert str(raised.value) == "cannot recover the corridor at " + message


def test_straight_path_raises_when_the_arrays_change_under_it(monkeypatch):
    nodes, edges = squares([(0, 0), (1, 0), (2, 0)])

    def find_path_then_move_a_portal(*args):
        path = meshway.find_path(*args)
        edges["left"]["y"] += 3
        return path

    fake = types.SimpleNamespace(Point=meshway.Point, find_path=find_path_then_move_a_portal)
    monkeypatch.setattr(module, "meshway", fake)
    with pytest.raises(ValueError) as raised:
        module.straight_path(nodes, edges, 0, 2, P(0.5, 0.5), P(2.5, 0.5))
    assert str(raised.value) == (
        "cannot recover the corridor at step 1 of 2: no edge of node 0 has its portal midpoint at (1.0, 0.5)"
    )


# ---------------------------------------------------------------------------
# Random triangulated grids with holes. Every coordinate is a multiple of
# 1/128 between -1 and 8, so every product and sum below is exact in doubles and the
# checks need no tolerance.


@st.composite
def grid_queries(draw):
    width, height = draw(st.integers(2, 10)), draw(st.integers(1, 8))
    # Drawn through hypothesis' own Random: plain integer strategies lean
    # towards their bounds, which would make every other cell a hole.
    rnd = draw(st.randoms(use_true_random=False))
    # Strong jitter: neighbouring triangles form non-convex quadrilaterals,
    # where a path must bend; a triangle that it turns over is left out.
    vertices = [
        (x + rnd.randint(-6, 6) / 16, y + rnd.randint(-6, 6) / 16)
        for y in range(height + 1)
        for x in range(width + 1)
    ]

    def v(x, y):
        return y * (width + 1) + x

    faces = []
    for y in range(height):
        for x in range(width):
            if rnd.random() < 0.12:
                continue  # a hole
            a, b, c, d = v(x, y), v(x + 1, y), v(x + 1, y + 1), v(x, y + 1)
            pair = [[a, b, c], [a, c, d]] if rnd.random() < 0.5 else [[a, b, d], [b, c, d]]
            faces += [f for f in pair if cross(*(vertices[i] for i in f)) > 0]
    assume(faces)
    start, target = rnd.randrange(len(faces)), rnd.randrange(len(faces))

    def inside(face):
        w = rnd.choice([(1, 1, 6), (1, 6, 1), (6, 1, 1), (2, 3, 3), (3, 2, 3), (3, 3, 2), (1, 3, 4)])
        return tuple(sum(k * vertices[i][axis] for k, i in zip(w, face)) / 8 for axis in (0, 1))

    return vertices, faces, start, target, inside(faces[start]), inside(faces[target])


def cross(o, a, b):
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])


def touches(p, q, a, b):
    """Whether the closed segments pq and ab meet."""
    d1, d2, d3, d4 = cross(p, q, a), cross(p, q, b), cross(a, b, p), cross(a, b, q)
    if d1 == d2 == 0:  # on one line: do their extents overlap?
        return all(
            max(min(p[k], q[k]), min(a[k], b[k])) <= min(max(p[k], q[k]), max(a[k], b[k])) for k in (0, 1)
        )
    return (d1 <= 0 <= d2 or d2 <= 0 <= d1) and (d3 <= 0 <= d4 or d4 <= 0 <= d3)


def shortest_through(start, portals, target):
    """Length of the shortest polyline that meets every portal in order,
    bending only at portal ends: every pair of ends in sight of each other."""
    gates = [(start, start), *portals, (target, target)]
    points = [(g, end) for g, gate in enumerate(gates) for end in set(gate)]
    best = {points[0]: 0.0}
    for j, (gj, b) in enumerate(points[1:], 1):
        best[(gj, b)] = min(
            best[(gi, a)] + math.dist(a, b)
            for gi, a in points[:j]
            if gi < gj and all(touches(a, b, *gates[k]) for k in range(gi + 1, gj))
        )
    return best[(len(gates) - 1, target)]


def reachable(nodes, edges, start):
    seen, todo = {start}, [start]
    while todo:
        u = todo.pop()
        first, count = int(nodes[u]["edge_start"]), int(nodes[u]["edge_count"])
        for v in edges["to"][first : first + count].tolist():
            if v not in seen:
                seen.add(v)
                todo.append(v)
    return seen


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(grid_queries())
def test_random_grid_with_holes(query):
    vertices, faces, start, target, start_point, target_point = query
    nodes, edges = mesh_to_arrays(vertices, faces)
    got = module.straight_path(nodes, edges, start, target, P(*start_point), P(*target_point))
    if start == target:
        assert got == [start_point, target_point]
        return
    if target not in reachable(nodes, edges, start):
        assert got is None
        return
    waypoints = meshway.find_path(nodes, edges, start, target, P(*target_point))
    found = module.corridor(nodes, edges, start, target, waypoints[:-1])
    # The quick walk, when it answers, answers as the exact search does.
    with mock.patch.object(module, "_quick_walk", lambda *args: None):
        assert module.corridor(nodes, edges, start, target, waypoints[:-1]) == found

    # The corridor is find_path's: from each node the first edge to the next
    # one has the waypoint as its midpoint, and its ends are the portal's,
    # left on the left of an agent walking from centroid to centroid.
    assert found.nodes[0] == start and found.nodes[-1] == target
    for (p, v), waypoint, (left, right) in zip(zip(found.nodes, found.nodes[1:]), waypoints, found.portals):
        first = int(nodes[p]["edge_start"])
        run = edges[first : first + int(nodes[p]["edge_count"])]
        edge = run[run["to"].tolist().index(v)]
        ends = {tuple(edge["left"].tolist()), tuple(edge["right"].tolist())}
        assert {left, right} == ends
        assert ((left[0] + right[0]) / 2, (left[1] + right[1]) / 2) == (waypoint.x, waypoint.y)
        (px, py), (vx, vy) = nodes[p]["centroid"].tolist(), nodes[v]["centroid"].tolist()
        assert cross((0, 0), (vx - px, vy - py), (left[0] - right[0], left[1] - right[1])) > 0

    # From the start point to the target point, bending at portal ends only.
    assert got[0] == start_point and got[-1] == target_point
    portal_ends = {end for portal in found.portals for end in portal}
    assert all(corner in portal_ends for corner in got[1:-1])
    # Each segment meets the portals it passes inside them, in order.
    segment = 0
    for portal in found.portals:
        while not touches(got[segment], got[segment + 1], *portal):
            segment += 1
            assert segment < len(got) - 1, f"the path misses portal {portal}"
    # Never longer than the midpoint path, never shorter than the straight
    # line, and as short as any path through the portals.
    length = module.path_length(got)
    midpoints = module.path_length([start_point] + [(p.x, p.y) for p in waypoints])
    assert length <= midpoints * (1 + 1e-12)
    assert length >= math.dist(start_point, target_point) * (1 - 1e-12)
    assert length == pytest.approx(shortest_through(start_point, found.portals, target_point), rel=1e-12)


def in_triangle(p, a, b, c):
    """Whether p lies in the closed triangle abc (exact for these values)."""
    sides = [cross(a, b, p), cross(b, c, p), cross(c, a, p)]
    return all(s >= 0 for s in sides) or all(s <= 0 for s in sides)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(grid_queries(), st.data())
def test_a_point_is_refused_only_outside_its_face(query, data):
    vertices, faces, start, target, _, target_point = query
    nodes, edges = mesh_to_arrays(vertices, faces)
    corners = [vertices[i] for i in faces[start]]
    # On the face's boundary (a corner, a point of a side), or anywhere in a
    # face of the mesh; all of them multiples of 1/128, exact in float32.
    a, b = data.draw(st.permutations(corners))[:2]
    t = data.draw(st.integers(0, 8)) / 8
    on_side = (a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]))
    other = [vertices[i] for i in faces[data.draw(st.integers(0, len(faces) - 1))]]
    w = data.draw(st.sampled_from([(1, 1, 6), (2, 3, 3), (0, 4, 4), (0, 0, 8)]))
    elsewhere = tuple(sum(k * v[axis] for k, v in zip(w, other)) / 8 for axis in (0, 1))
    for point in (on_side, elsewhere):
        inside = in_triangle(point, *corners)
        for mesh in ({}, {"vertices": vertices, "faces": faces}):
            try:
                module.straight_path(nodes, edges, start, target, P(*point), P(*target_point), **mesh)
                refused = False
            except ValueError as error:
                assert str(error).startswith(f"argument 'start_point': {point!r} lies outside node {start}: ")
                refused = True
            if mesh:
                assert refused == (not inside)
            elif refused:  # the portals' lines only ever show a point outside
                assert not inside
