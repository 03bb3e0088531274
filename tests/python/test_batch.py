"""The batch search: meshway_tools.find_paths and Paths."""

import re
import threading

import numpy as np
import pytest

import meshway
from borrow_helper import table
from meshes import random_mesh
from meshway_tools import EDGE_DTYPE, NODE_DTYPE, Paths, _native, explain_arrays, find_paths, mesh_to_arrays
from meshway_tools import straight_path
from support import PYPY, panic_args
from tools_boundary_cases import single_corners, single_waypoints

P = meshway.Point


def random_queries(nodes, count, seed, edges=None):
    """Starts, targets, and points near their nodes' centroids (nudged); a
    tenth of the queries start at their target.  With `edges`, the points
    lie inside the nodes, as straight=True needs them: each on the way from
    its node's centroid to the left end of its first portal (a corner of
    its convex polygon), from none to half of the way."""
    rng = np.random.default_rng(seed)
    starts = rng.integers(0, len(nodes), count)
    targets = rng.integers(0, len(nodes), count)
    same = rng.random(count) < 0.1
    targets[same] = starts[same]
    centroid = np.stack([nodes["centroid"]["x"], nodes["centroid"]["y"]], axis=1).astype(np.float64)
    if edges is None:
        nudge = rng.integers(-2, 3, (count, 2)) / 64
        return (starts, targets, (centroid[starts] + nudge).astype(np.float32),
                (centroid[targets] + nudge).astype(np.float32))
    left = np.stack([edges["left"]["x"], edges["left"]["y"]], axis=1).astype(np.float64)

    def inside(chosen):
        has_run = nodes["edge_count"][chosen] > 0
        first = np.where(has_run, nodes["edge_start"][chosen], 0).astype(np.int64)
        corner = np.where(has_run[:, None], left[first], centroid[chosen])
        share = rng.integers(0, 5, (len(chosen), 1)) / 8
        return (centroid[chosen] + share * (corner - centroid[chosen])).astype(np.float32)

    return starts, targets, inside(starts), inside(targets)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_batch_equals_the_loop_of_calls_bit_for_bit(seed):
    nodes, edges = random_mesh(seed)
    starts, targets, start_points, target_points = random_queries(nodes, 150, seed, edges)
    paths = find_paths(nodes, edges, starts, targets, target_points)
    straight = find_paths(nodes, edges, starts, targets, target_points, start_points=start_points, straight=True)
    assert len(paths) == len(straight) == 150
    reached = []
    for i in range(150):
        expected = single_waypoints(nodes, edges, starts[i], targets[i], target_points[i])
        assert paths[i].tobytes() == expected.tobytes(), i
        corners = single_corners(nodes, edges, starts[i], targets[i], start_points[i], target_points[i])
        assert straight[i].tobytes() == corners.tobytes(), i
        reached.append(starts[i] == targets[i] or len(expected) > 1)
    assert paths.reached.tolist() == straight.reached.tolist() == reached
    # Both kinds of query are there: unreachable targets and start == target.
    assert not all(reached) and any(starts == targets)


def test_results_do_not_depend_on_threads():
    nodes, edges = random_mesh(4, width=14, height=10, pieces=3)
    starts, targets, start_points, target_points = random_queries(nodes, 700, 4, edges)
    for straight in (False, True):
        runs = [
            find_paths(nodes, edges, starts, targets, target_points, start_points=start_points,
                       straight=straight, threads=threads)
            # Beyond the cores, beyond 64 bits: as many as the cores.
            for threads in (1, 2, 8, 0, 1000, 2**64, 10**30)
        ]
        for run in runs[1:]:
            assert run.points.tobytes() == runs[0].points.tobytes()
            assert run.offsets.tolist() == runs[0].offsets.tolist()
            assert run.reached.tolist() == runs[0].reached.tolist()


def test_paths_views_lengths_and_iteration():
    nodes, edges = random_mesh(5)
    starts, targets, _, target_points = random_queries(nodes, 20, 5)
    paths = find_paths(nodes, edges, starts, targets, target_points)
    assert isinstance(paths, Paths)
    assert (paths.points.dtype, paths.points.shape[1]) == (np.float32, 2)
    assert (paths.offsets.dtype, paths.offsets.shape, paths.offsets[0]) == (np.int64, (21,), 0)
    assert (paths.reached.dtype, paths.reached.shape) == (np.bool_, (20,))
    assert paths.offsets[-1] == len(paths.points)
    routes = list(paths)
    assert [r.tobytes() for r in routes] == [paths[i].tobytes() for i in range(20)]
    assert paths[-1].tobytes() == paths[19].tobytes() and paths[np.int64(3)].shape == paths[3].shape
    assert all(np.shares_memory(r, paths.points) for r in routes if len(r))
    for bad in (20, -21):
        with pytest.raises(IndexError) as raised:
            paths[bad]
        assert str(raised.value) == f"query {bad} is out of range for 20 queries"
    assert repr(paths) == f"<Paths: 20 queries, {len(paths.points)} points>"


def test_query_arrays_of_any_strides_and_order_give_what_their_copies_give():
    nodes, edges = random_mesh(11)
    starts, targets, start_points, target_points = random_queries(nodes, 80, 11, edges)
    every_other = np.repeat(starts, 2)[::2], np.repeat(targets, 2)[::2]
    backwards = starts[::-1].copy()[::-1], targets[::-1].copy()[::-1]
    fortran = np.asfortranarray(start_points), np.asfortranarray(target_points)
    # Columns the other way round in memory (the same points).
    swapped = start_points[:, ::-1].copy()[:, ::-1], target_points[:, ::-1].copy()[:, ::-1]
    for (s, t), (sp, tp) in [(every_other, fortran), (backwards, swapped), ((starts, targets), swapped)]:
        given = find_paths(nodes, edges, s, t, tp, start_points=sp, straight=True)
        copies = find_paths(nodes, edges, *(np.ascontiguousarray(a) for a in (s, t, tp)),
                            start_points=np.ascontiguousarray(sp), straight=True)
        assert given.points.tobytes() == copies.points.tobytes()
        assert given.offsets.tolist() == copies.offsets.tolist()


def test_reached_tells_an_unreachable_target_from_start_equal_to_target():
    nodes, edges = mesh_to_arrays([(0, 0), (1, 0), (1, 1), (0, 1), (5, 0), (6, 0), (6, 1)],
                                  [[0, 1, 2], [0, 2, 3], [4, 5, 6]])
    points = [P(0.5, 0.25), P(5.5, 0.5), P(0.25, 0.5)]
    paths = find_paths(nodes, edges, [0, 0, 1], [0, 2, 0], points)
    assert paths.reached.tolist() == [True, False, True]
    assert [p.tolist() for p in paths] == [[[0.5, 0.25]], [[5.5, 0.5]], [[0.5, 0.5], [0.25, 0.5]]]
    # Each point in its node: 0, 0, 1 for the starts, 0, 2, 0 for the targets.
    starting, ending = [P(0.75, 0.25), P(0.5, 0.25), P(0.25, 0.5)], [P(0.5, 0.25), P(5.5, 0.5), P(0.75, 0.5)]
    straight = find_paths(nodes, edges, [0, 0, 1], [0, 2, 0], ending, start_points=starting, straight=True)
    assert straight.reached.tolist() == [True, False, True]
    assert [p.tolist() for p in straight] == [[[0.75, 0.25], [0.5, 0.25]], [], [[0.25, 0.5], [0.75, 0.5]]]
    empty = find_paths(nodes, edges, [], [], np.zeros((0, 2)))
    assert (len(empty), empty.points.shape, empty.offsets.tolist()) == (0, (0, 2), [0])


# ---------------------------------------------------------------------------
# Failures, each before anything is searched, then those the search meets.

NODES, EDGES = mesh_to_arrays([(0, 0), (1, 0), (2, 0), (2, 1), (1, 1), (0, 1)],
                              [[0, 1, 4, 5], [1, 2, 3, 4]])
TWO = np.zeros((2, 2), np.float32)
WRONG = np.zeros(2, [("to", "<u8")])


def broken(field, value):
    """The two-square mesh with node 1's record or its first edge changed."""
    nodes, edges = NODES.copy(), EDGES.copy()
    if field == "to":
        edges[nodes[1]["edge_start"]]["to"] = value
    else:
        nodes[1][field] = value
    return nodes, edges


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: find_paths([], EDGES, [0], [1], TWO[:1]), TypeError, explain_arrays([], EDGES)),
        (lambda: find_paths(NODES, WRONG, [0], [1], TWO[:1]), TypeError, explain_arrays(NODES, WRONG)),
        (lambda: find_paths(EDGES, NODES, [0], [1], TWO[:1]), TypeError, explain_arrays(EDGES, NODES)),
        (lambda: find_paths(NODES[::-1], EDGES, [0], [1], TWO[:1]), TypeError,
         "argument 'nodes' is not contiguous: its records lie -24 bytes apart instead of 24; "
         "pass np.ascontiguousarray(nodes)."),
        (lambda: find_paths(NODES, EDGES, [[0]], [1], TWO[:1]), TypeError,
         "argument 'starts' must be one-dimensional, not of shape (1, 1)"),
        (lambda: find_paths(NODES, EDGES, [0.0], [1], TWO[:1]), TypeError,
         "argument 'starts' must hold node indices (integers), not float64"),
        (lambda: find_paths(NODES, EDGES, [0], ["1"], TWO[:1]), TypeError,
         "argument 'targets' must hold node indices (integers), not <U1"),
        (lambda: find_paths(NODES, EDGES, [0, 1], [1], TWO), ValueError,
         "argument 'targets' has 1 queries, but 'starts' has 2"),
        (lambda: find_paths(NODES, EDGES, [0], [1], np.zeros((1, 3))), TypeError,
         "argument 'target_points' must have shape (Q, 2), not (1, 3)"),
        (lambda: find_paths(NODES, EDGES, [0], [1], TWO), ValueError,
         "argument 'target_points' has 2 points, but 'starts' has 1 queries"),
        (lambda: find_paths(NODES, EDGES, [0], [1], [P(0, 0)], start_points=[P(0, 0), (1, 1)]), TypeError,
         "argument 'start_points' mixes meshway.Point with other values"),
        (lambda: find_paths(NODES, EDGES, [0], [1], TWO[:1], straight=True), TypeError,
         "find_paths() needs start_points when straight=True"),
        (lambda: find_paths(NODES, EDGES, [0], [1], TWO[:1], threads=-1), ValueError,
         "argument 'threads' must be 0 (every core) or more, not -1"),
        (lambda: find_paths(NODES, EDGES, [0], [1], TWO[:1], threads=1.5), TypeError,
         "argument 'threads' must be an integer, not float"),
        (lambda: find_paths(NODES, EDGES, [0, 2], [1, 1], TWO), IndexError,
         "argument 'starts': query 1 asks for node 2, but 'nodes' has 2"),
        (lambda: find_paths(NODES, EDGES, np.array([0, -1]), [1, 1], TWO), IndexError,
         "argument 'starts': query 1 asks for node -1, but 'nodes' has 2"),
        (lambda: find_paths(NODES, EDGES, np.array([0, 1], np.uint64), [1, 2**64 - 1], TWO), IndexError,
         "argument 'targets': query 1 asks for node 18446744073709551615, but 'nodes' has 2"),
        (lambda: find_paths(NODES, EDGES, [0, 1], [2**64, 1], TWO), IndexError,
         "argument 'targets': query 0 asks for node 18446744073709551616, but 'nodes' has 2"),
        # Query 0 would meet broken data: the index check comes first.
        (lambda: find_paths(*broken("to", 7), [0, 1], [1, 9], TWO), IndexError,
         "argument 'targets': query 1 asks for node 9, but 'nodes' has 2"),
        (lambda: find_paths(*broken("to", 7), [1, 1], [1, 0], TWO), ValueError,
         "query 1 (node 1 to node 0) met broken data at node 1: "
         "index out of bounds: the len is 2 but the index is 7"),
        (lambda: find_paths(*broken("edge_start", 9), [0, 1], [0, 0], TWO, threads=2), ValueError,
         "query 1 (node 1 to node 0) met broken data at node 1: "
         "range start index 9 out of range for slice of length 2"),
        (lambda: find_paths(*broken("edge_count", 2**64 - 1), [1], [0], TWO[:1]), ValueError,
         "query 0 (node 1 to node 0) met broken data at node 1: "
         "slice index starts at 1 but ends at 0"),
        (lambda: find_paths(NODES, EDGES, [0], [1], TWO[:1], start_points=[(np.nan, 0)], straight=True),
         ValueError, "query 0 (node 0 to node 1): the start point is not finite"),
        (lambda: find_paths(NODES, EDGES, [0], [1], [(0, np.inf)], start_points=TWO[:1], straight=True),
         ValueError, "query 0 (node 0 to node 1): the target point is not finite"),
    ],
    ids=lambda value: None if callable(value) or isinstance(value, type) else value[:50],
)
def test_failures(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
    assert table().is_empty()


ONE = np.zeros(1, np.int64)


@pytest.mark.parametrize(
    "slot, value, message",
    [
        (2, ONE.tobytes(), "argument 'starts': 'bytes' object cannot be cast as 'ndarray'"),
        (2, ONE.astype(np.int32), "argument 'starts': 'ndarray' object cannot be cast as 'ndarray'"),
        (3, ONE.astype(">i8"), "argument 'targets': 'ndarray' object cannot be cast as 'ndarray'"),
        (3, ONE.reshape(1, 1), "argument 'targets': 'ndarray' object cannot be cast as 'ndarray'"),
        (4, np.zeros((1, 3), np.float32), "argument 'target_points' has 3 values a row, not 2"),
        (5, np.zeros((2, 2), np.float32), "argument 'start_points' holds 2 values, but 'starts' holds 1"),
    ],
)
def test_the_native_entry_reads_only_arrays_of_its_types_and_shapes(slot, value, message):
    arguments = [NODES, EDGES, ONE, ONE, TWO[:1], None, False, 1]
    arguments[slot] = value
    with pytest.raises((TypeError, ValueError)) as raised:
        _native.find_paths(*arguments)
    assert str(raised.value) == message
    assert table().is_empty()


def test_record_types_changed_in_place_after_a_batch_are_compared_anew(run_python):
    # The native side remembers the record types it found equivalent to its
    # own; renaming fields or unpickling into a type (or into a Point type
    # inside it) after a batch took it must not keep it accepted.
    result = run_python(
        """
        import numpy as np
        from meshway_tools import _native
        import test_batch as t

        def point():
            return [("x", "<f4"), ("y", "<f4")]

        def node_type():
            return np.dtype([("centroid", point()), ("edge_start", "<u8"), ("edge_count", "<u8")])

        def edge_type():
            return np.dtype([("to", "<u8"), ("cost", "<u4"), ("left", point()), ("right", point()),
                             ("padding", "<u4")])

        def state(fields):
            return np.dtype(fields).__reduce__()[2]

        changes = {
            "fields renamed": ("nodes", lambda d: setattr(d, "names", ("c", "edge_start", "edge_count"))),
            "renamed and back": ("nodes", lambda d: (setattr(d, "names", ("a", "b", "c")),
                                                     setattr(d, "names", ("centroid", "edge_start", "edge_count")))),
            "a Point's fields renamed": ("nodes", lambda d: setattr(d["centroid"], "names", ("p", "q"))),
            "unpickled into": ("nodes", lambda d: d.__setstate__(state(
                [("centroid", point()), ("edge_start", "<u8"), ("edge_count", "<i8")]))),
            "a Point unpickled into": ("edges", lambda d: d["right"].__setstate__(state(
                [("x", "<f4"), ("y", ">f4")]))),
        }
        one, point_array = np.zeros(1, np.int64), np.zeros((1, 2), np.float32)
        for name, (argument, change) in changes.items():
            arrays = {"nodes": t.NODES.view(node_type()), "edges": t.EDGES.view(edge_type())}
            call = lambda: _native.find_paths(arrays["nodes"], arrays["edges"], one, one, point_array,
                                              None, False, 1)
            call()
            change(arrays[argument].dtype)
            try:
                call()
                print(name, "accepted")
            except TypeError as refusal:
                print(name, refusal)
        """
    )
    assert result.returncode == 0, result.stderr
    refused = "'ndarray' object cannot be cast as 'ndarray'"
    assert result.stdout.splitlines() == [
        f"fields renamed argument 'nodes': {refused}",
        "renamed and back accepted",
        f"a Point's fields renamed argument 'nodes': {refused}",
        f"unpickled into argument 'nodes': {refused}",
        f"a Point unpickled into argument 'edges': {refused}",
    ]


def test_broken_data_names_the_first_failing_query_whatever_the_threads():
    nodes, edges = random_mesh(6)
    starts, targets, _, target_points = random_queries(nodes, 400, 6)
    edges = edges.copy()
    edges["to"][len(edges) // 2] = 10**6
    messages = set()
    for threads in (1, 3, 8):
        with pytest.raises(ValueError) as raised:
            find_paths(nodes, edges, starts, targets, target_points, threads=threads)
        messages.add(str(raised.value))
    assert len(messages) == 1, messages


def test_an_exclusive_borrow_refuses_the_batch():
    with table().exclusive(EDGES):
        (message,) = panic_args(lambda: find_paths(NODES, EDGES, [0], [1], TWO[:1]))
    assert message == "Array 'edges' is already borrowed: another module holds an exclusive borrow of its memory"
    assert table().is_empty()


def test_a_centroid_that_is_not_finite_stops_the_straight_path():
    nodes = NODES.copy()
    nodes[1]["centroid"]["x"] = np.inf
    with pytest.raises(ValueError) as raised:
        find_paths(nodes, EDGES, [0], [1], TWO[:1], start_points=TWO[:1], straight=True)
    assert str(raised.value) == ("query 0 (node 0 to node 1): the centroid of the node it enters is not finite "
                                 "at crossing 1 of 1, from node 0 into node 1 through edge 0")
    # Without the funnel the same query has its route.
    assert find_paths(nodes, EDGES, [0], [1], TWO[:1]).reached.tolist() == [True]


# Far from the origin: two unit squares from x = 2^20, where a float32
# rounding is 2^-3 and the tolerance about 2^-2.
FAR_NODES, FAR_EDGES = mesh_to_arrays([(x + 2**20, y) for x, y in [(0, 0), (1, 0), (2, 0), (2, 1), (1, 1), (0, 1)]],
                                      [[0, 1, 4, 5], [1, 2, 3, 4]])
OUTSIDE = ("argument '{name}': query 1 {point} lies outside node {node}: {distance} beyond the line of its portal to "
           "node {to} (edge {edge}), more than a float32 rounding; pass a point inside node {node}, or as '{index}' "
           "the node that holds it")


def outside(name, point, node, distance):
    return OUTSIDE.format(name=name, point=point, node=node, distance=distance, to=1 - node, edge=node,
                          index=name.split("_")[0] + "s")


def batch_of_two(nodes, edges, start, target, start_point, target_point):
    """find_paths over a query that is fine (from centroid to centroid), then
    the one given."""
    centroid = nodes["centroid"]
    return find_paths(nodes, edges, [start, start], [target, target], [centroid[target].tolist(), target_point],
                      start_points=[centroid[start].tolist(), start_point], straight=True)


# (arrays, start, target, start point, target point, message or None when
# the points count as inside)
POINTS = [
    # Far off: the tolerance is the node's and the portal's, never the point's.
    (NODES, 0, 1, (1e6, 0.5), (1.5, 0.5), outside("start_points", "(1000000.0, 0.5)", 0, "999999")),
    (NODES, 0, 1, (1e7, 0.5), (1.5, 0.5), outside("start_points", "(10000000.0, 0.5)", 0, "9999999")),
    (NODES, 0, 1, (1e30, 0.5), (1.5, 0.5), outside("start_points", "(1.0000000150474662e+30, 0.5)", 0,
                                                   "1.00000002e+30")),
    (NODES, 0, 1, (0.5, 0.5), (-1e7, 0.5), outside("target_points", "(-10000000.0, 0.5)", 1, "10000001")),
    (NODES, 0, 0, (0.5, 0.5), (5, 0.5), outside("target_points", "(5.0, 0.5)", 0, "4")),
    (NODES, 1, 1, (-1e30, 0.5), (1.5, 0.5), outside("start_points", "(-1.0000000150474662e+30, 0.5)", 1,
                                                    "1.00000002e+30")),
    (NODES, 1, 0, (1.5, 0.5), (1e6, -1e6), outside("target_points", "(1000000.0, -1000000.0)", 0, "999999")),
    # The order: the start point, then the target point.
    (NODES, 0, 1, (1e7, 0.5), (-1e7, 0.5), outside("start_points", "(10000000.0, 0.5)", 0, "9999999")),
    # On the boundary, or within a float32 rounding of it.
    (NODES, 0, 1, (1.0, 0.5), (1.0, 0.0), None),
    (NODES, 0, 1, (1.0, 1.0), (2.0, 1.0), None),
    (NODES, 0, 1, (float(np.nextafter(np.float32(1), np.float32(2))), 0.5),
     (float(np.nextafter(np.float32(1), np.float32(0))), 0.75), None),
    (FAR_NODES, 0, 1, (2**20 + 1.25, 0.5), (2**20 + 0.75, 0.5), None),
    (FAR_NODES, 0, 1, (2**20 + 1.375, 0.5), (2**20 + 1.5, 0.5),
     outside("start_points", "(1048577.375, 0.5)", 0, "0.375")),
    (FAR_NODES, 0, 1, (2**20 + 0.5, 0.5), (2**20 + 0.625, 0.5),
     outside("target_points", "(1048576.625, 0.5)", 1, "0.375")),
]


@pytest.mark.parametrize("nodes, start, target, start_point, target_point, message", POINTS,
                         ids=[f"{'far ' if c[0] is FAR_NODES else ''}{c[3]} to {c[4]}" for c in POINTS])
def test_straight_points_outside_their_nodes_are_refused_as_straight_path_refuses_them(
        nodes, start, target, start_point, target_point, message):
    edges = EDGES if nodes is NODES else FAR_EDGES
    single = [P(*start_point), P(*target_point)]
    if message is None:
        paths = batch_of_two(nodes, edges, start, target, start_point, target_point)
        assert paths[1].tolist() == [list(xy) for xy in straight_path(nodes, edges, start, target, *single)]
        return
    with pytest.raises(ValueError) as raised:
        batch_of_two(nodes, edges, start, target, start_point, target_point)
    assert str(raised.value) == message
    # straight_path's words, the query named as the argument's item.
    with pytest.raises(ValueError) as alone:
        straight_path(nodes, edges, start, target, *single)
    name, rest = str(alone.value).split(": ", 1)
    assert message == f"{name[:-1]}s': query 1 {rest}".replace("' the node that", "s' the node that")


def test_straight_points_are_checked_before_the_search():
    # Finite first, then inside, start before target, whether the target
    # can be reached or not, and when the start is the target (no funnel).
    cases = [
        (0, 0, (np.nan, 0.5), (5, 0.5), "query 1 (node 0 to node 0): the start point is not finite"),
        (0, 1, (1e7, 0.5), (np.inf, 0.5), "query 1 (node 0 to node 1): the target point is not finite"),
        (0, 0, (0.5, 0.5), (5, 0.5), outside("target_points", "(5.0, 0.5)", 0, "4")),
    ]
    for start, target, start_point, target_point, message in cases:
        with pytest.raises(ValueError) as raised:
            batch_of_two(NODES, EDGES, start, target, start_point, target_point)
        assert str(raised.value) == message
    # Node 2 cannot be reached from node 0.
    apart = mesh_to_arrays([(0, 0), (1, 0), (1, 1), (0, 1), (5, 0), (6, 0), (6, 1)], [[0, 1, 2], [0, 2, 3], [4, 5, 6]])
    assert find_paths(*apart, [0], [2], [(5.75, 0.25)], start_points=[(0.75, 0.25)], straight=True).reached.tolist() == [False]
    with pytest.raises(ValueError) as raised:
        find_paths(*apart, [0], [2], [(5.75, 0.25)], start_points=[(1e7, 1e7 + 1)], straight=True)
    assert str(raised.value) == ("argument 'start_points': query 0 (10000000.0, 10000001.0) lies outside node 0: "
                                 "0.707106781 beyond the line of its portal to node 1 (edge 0), more than a float32 "
                                 "rounding; pass a point inside node 0, or as 'starts' the node that holds it")


@pytest.mark.parametrize("seed", [1, 2])
def test_find_paths_and_straight_path_refuse_the_same_points(seed):
    # Points about the nodes' corners at every scale, the same rule on
    # both sides, operation for operation.
    nodes, edges = random_mesh(seed)
    rng = np.random.default_rng(seed)
    corners = np.stack([edges["left"]["x"], edges["left"]["y"]], axis=1)
    with_runs = np.flatnonzero(nodes["edge_count"] > 0)
    outcomes = set()
    for _ in range(300):
        node = int(rng.choice(with_runs))
        edge = int(nodes[node]["edge_start"] + rng.integers(0, nodes[node]["edge_count"]))
        offset = rng.normal(size=2) * 10.0 ** rng.integers(-9, 8)
        point = (corners[edge] + offset).astype(np.float32)
        centroid = tuple(nodes[node]["centroid"].tolist())
        try:
            straight_path(nodes, edges, node, node, P(*point), P(*centroid))
            alone = None
        except ValueError as error:
            alone = str(error).split(": ", 1)[1].replace("as 'start'", "as 'starts'")
        try:
            find_paths(nodes, edges, [node], [node], [centroid], start_points=[point], straight=True)
            batch = None
        except ValueError as error:
            batch = str(error).split(": query 0 ", 1)[1]
        assert batch == alone, (node, point.tolist())
        outcomes.add(batch is None)
    assert outcomes == {True, False}  # points taken and points refused


# ---------------------------------------------------------------------------
# While the lock is let go.


def test_a_writer_thread_scribbling_into_the_arrays_cannot_make_the_batch_read_outside_them():
    # Random bytes anywhere, soon written back, and plausible indices, costs
    # and runs that stay: the searches go on while the records change under
    # them. Every answer is unspecified, but a failure is a ValueError naming
    # its query, and nothing is read outside the arrays (which the sanitizer
    # build checks).
    nodes, edges = random_mesh(7, width=20, height=16, pieces=1)
    starts, targets, start_points, target_points = random_queries(nodes, 3000, 7, edges)
    node_bytes, edge_bytes = nodes.view(np.uint8), edges.view(np.uint8)
    done = threading.Event()
    writes = [0]

    def scribble():
        rng = np.random.default_rng(8)
        n, m = len(nodes), len(edges)
        pristine = node_bytes.copy(), edge_bytes.copy()
        while not done.is_set():
            for target, kept in zip((node_bytes, edge_bytes), pristine):
                at = rng.integers(0, len(target), 8)
                target[at] = rng.integers(0, 256, 8, dtype=np.uint8)
                target[at] = kept[at]
            edges["cost"][rng.integers(0, m, 32)] = rng.integers(0, 300, 32)
            if rng.random() < 0.05:
                edges["to"][rng.integers(0, m)] = rng.integers(0, n)
                at = rng.integers(0, n)
                nodes["edge_start"][at], nodes["edge_count"][at] = rng.integers(0, m - 4), rng.integers(0, 5)
            writes[0] += 1

    writer = threading.Thread(target=scribble)
    writer.start()
    outcomes = []
    try:
        for _ in range(3):
            for straight in (False, True):
                try:
                    paths = find_paths(nodes, edges, starts, targets, target_points, start_points=start_points,
                                       straight=straight, threads=4)
                    outcomes.append(len(paths))
                except ValueError as failure:  # broken data met, or a point outside its node, by query
                    assert re.match(r"(argument '(start|target)_points': )?query \d+ ", str(failure)), failure
                    outcomes.append(str(failure))
    finally:
        done.set()
        writer.join()
    assert writes[0] > 0 and len(outcomes) == 6
    assert table().is_empty()


@pytest.mark.parametrize("name, size", [("edges", 1), ("nodes", 1), ("nodes", 10**5)])
def test_an_array_cannot_be_resized_under_a_batch(run_python, name, size):
    if PYPY:
        pytest.skip("PyPy's NumPy resizes an array whatever refers to it: the README says what not to do")
    # With refcheck=False NumPy looks at nothing but the array's weak
    # references; a resize that went through would free the memory that the
    # searches read (a crash, which the fresh interpreter reports).
    result = run_python(
        f"""
        import threading, time
        import borrow_helper
        import test_batch as t
        from meshway_tools import find_paths

        nodes, edges = t.random_mesh(10, width=40, height=40, pieces=1)
        starts, targets, _, points = t.random_queries(nodes, 20000, 10)
        expected = find_paths(nodes, edges, starts, targets, points)
        array, refused = {name}, []

        def resize():
            while borrow_helper.table().borrowed_keys() != 2:
                time.sleep(0.0005)
            try:
                array.resize({size}, refcheck=False)
            except ValueError as error:
                refused.append(str(error).splitlines()[0])

        resizer = threading.Thread(target=resize)
        resizer.start()
        found = find_paths(nodes, edges, starts, targets, points, threads=2)
        resizer.join()
        same = (found.offsets == expected.offsets).all() and (found.points == expected.points).all()
        print(refused, same)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "['cannot resize an array that references or is referenced'] True\n"


def signal_once_searching(signum):
    """Sends `signum` to this process from another thread once a batch holds
    its two borrows (and so is searching); the list gets the time it was sent."""
    import os
    import time

    sent = []

    def send():
        borrows = table()
        while borrows.borrowed_keys() != 2:
            time.sleep(0.001)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signum)

    table()  # published and read here, before the batch
    threading.Thread(target=send, daemon=True).start()
    return sent


def test_the_batch_holds_shared_borrows_and_signal_handlers_run_while_it_searches(run_python):
    # A signal handler runs on the calling thread while the batch searches:
    # it sees both arrays borrowed and its exception ends the batch.
    result = run_python(
        """
        import signal
        import numpy as np
        import borrow_helper
        import test_batch as t
        from meshway_tools import find_paths

        nodes, edges = t.random_mesh(9, width=40, height=40, pieces=1)
        starts, targets, _, points = t.random_queries(nodes, 400000, 9)
        borrows = borrow_helper.table()
        seen = []

        class Stop(Exception):
            pass

        def handler(signum, frame):
            seen.append((borrows.borrowed_keys(), borrows.acquire_exclusive(nodes),
                         borrows.acquire_exclusive(edges), borrows.acquire_shared(nodes)))
            borrows.release_shared(nodes)
            raise Stop()

        signal.signal(signal.SIGUSR1, handler)
        t.signal_once_searching(signal.SIGUSR1)
        try:
            find_paths(nodes, edges, starts, targets, points, threads=2)
            print("not stopped")
        except Stop:
            print("stopped", seen, borrows.borrowed_keys())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "stopped [(2, -1, -1, 0)] 0\n"


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_long_batch(run_python, threads):
    result = run_python(
        f"""
        import signal, sys, time
        import borrow_helper
        import test_batch as t
        from meshway_tools import find_paths

        nodes, edges = t.random_mesh(10, width=40, height=40, pieces=1)
        starts, targets, _, points = t.random_queries(nodes, 2000000, 10)
        sent = t.signal_once_searching(signal.SIGINT)
        try:
            find_paths(nodes, edges, starts, targets, points, threads={threads})
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted", borrow_helper.table().borrowed_keys())
            print("after %.0f ms" % ((time.perf_counter() - sent[0]) * 1000), file=sys.stderr)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "interrupted 0\n"
    print(result.stderr)
