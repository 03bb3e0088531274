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
from meshway_tools import EDGE_DTYPE as EDGE, NODE_DTYPE as NODE, mesh_to_arrays

# The module itself (its name is also that of its function corridor), for
# its private parts and for patching.
module = importlib.import_module("meshway_tools.corridor")
P = meshway.Point
F32_MAX = float(np.finfo(np.float32).max)


def squares(cells):
    """A unit square, counter-clockwise, per (x, y) cell."""
    index = {}

    def vertex(x, y):
        return index.setdefault((x, y), len(index))

    faces = [[vertex(x, y), vertex(x + 1, y), vertex(x + 1, y + 1), vertex(x, y + 1)] for x, y in cells]
    return mesh_to_arrays(sorted(index, key=index.get), faces)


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
        (P(0.5, 0.5), (3.5, 0.5), "argument 'target_point': 'tuple' object cannot be cast as 'Point'"),
        ((0.5, 0.5), P(3.5, 0.5), "start_point must be a meshway.Point, not tuple"),
    ],
    ids=["find_path's own", "start point"],
)
def test_points_must_be_points(start_point, target_point, message):
    nodes, edges = squares(ROW)
    with pytest.raises(TypeError) as raised:
        module.straight_path(nodes, edges, 0, 3, start_point, target_point)
    assert str(raised.value) == message


# Hand-made graphs for the recovery's rules: four nodes, every centroid at the
# origin unless given, costs steering find_path.
def graph(runs, centroids=None):
    """runs: per node, a list of (to, cost, left, right)."""
    nodes = np.zeros(len(runs), dtype=NODE)
    rows = []
    for i, run in enumerate(runs):
        nodes[i]["edge_start"], nodes[i]["edge_count"] = len(rows), len(run)
        rows.extend((to, cost, left, right, 0) for to, cost, left, right in run)
    if centroids is not None:
        nodes["centroid"] = centroids
    return nodes, np.array(rows, dtype=EDGE)


def test_first_edge_to_the_next_node_gives_the_portal():
    # Two parallel edges 0 -> 1: the second is cheaper, the first gives the portal.
    nodes, edges = graph([[(1, 5, (0, 0), (2, 0)), (1, 2, (0, 2), (0, 4))], []])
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
    nodes, edges = graph(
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
    nodes, edges = graph(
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
    nodes, edges = graph([[(1, 1, left, right)], []])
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
        ("run beyond the edges", "step 2 of 2: the edge run 1..10 of node 1 is beyond the 4 edges"),
        ("leads out of range", "step 2 of 2: edge 1 of node 1 leads to node 3, but there are 3 nodes"),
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
