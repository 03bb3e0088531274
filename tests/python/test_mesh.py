"""meshway_tools.mesh_to_arrays: records of a mesh, malformed meshes, welding
and crowded sides."""

import numpy as np
import pytest

import meshway
from meshes import grid_soup
from meshway_tools import components, mesh_to_arrays
from meshway_tools._checks import F32_MAX
from support import EDGE, NODE

SQUARE = [(0, 0), (2, 0), (2, 2), (0, 2)]


def assert_records(actual, dtype, expected):
    assert actual.dtype == dtype and actual.dtype.itemsize == dtype.itemsize
    assert actual.tobytes() == np.array(expected, dtype=dtype).tobytes()


@pytest.mark.parametrize(
    "vertices, faces",
    [
        (SQUARE, np.array([[0, 1, 2], [0, 2, 3]])),
        (SQUARE, [[0, 1, 2], [0, 2, 3]]),
        (np.array([(x, y, 7.5) for x, y in SQUARE]), np.array([[0, 1, 2], [0, 2, 3]], np.uint32)),
    ],
    ids=["triangle array", "index lists", "xyz vertices"],
)
def test_two_triangles(vertices, faces):
    nodes, edges = mesh_to_arrays(vertices, faces, scale=10)
    # Centroids 0.943 apart: cost ceil(9.43); each portal is the diagonal,
    # its left end on the left of an agent crossing into the other triangle.
    assert_records(nodes, NODE, [((4 / 3, 2 / 3), 0, 1), ((2 / 3, 4 / 3), 1, 1)])
    assert_records(edges, EDGE, [(1, 10, (0, 0), (2, 2), 0), (0, 10, (2, 2), (0, 0), 0)])


def test_polygons_of_either_winding():
    # A counter-clockwise square between a counter-clockwise triangle (face 1,
    # west) and a clockwise one (face 2, east): the square's edges follow its
    # sides, east before west.
    vertices = SQUARE + [(3, 1), (-1, 1)]
    nodes, edges = mesh_to_arrays(vertices, [[0, 1, 2, 3], [0, 3, 5], [2, 4, 1]])
    assert_records(nodes, NODE, [((1, 1), 0, 2), ((-1 / 3, 1), 2, 1), ((7 / 3, 1), 3, 1)])
    assert_records(
        edges,
        EDGE,
        [
            (2, 2, (2, 2), (2, 0), 0),
            (1, 2, (0, 0), (0, 2), 0),
            (0, 2, (0, 2), (0, 0), 0),
            (0, 2, (2, 0), (2, 2), 0),
        ],
    )


def test_arrays_feed_find_path():
    nodes, edges = mesh_to_arrays(SQUARE, [[0, 1, 2], [0, 2, 3]])
    path = meshway.find_path(nodes, edges, 0, 1, meshway.Point(0.5, 1.5))
    assert [(p.x, p.y) for p in path] == [(1.0, 1.0), (0.5, 1.5)]


UNIT_SQUARES = [(0, 0), (1, 0), (1, 1), (0, 1), (2, 0), (2, 1)]
HAS_4 = "'vertices' has 4 rows (indices 0 to 3); refer only to vertices that exist"
FINITE = "pass finite coordinates within the float32 range"
F32_RANGE = "(±3.4028234663852886e+38)"


@pytest.mark.parametrize(
    "vertices, faces, scale, message",
    [
        (SQUARE, [[0, 1, 4]], 1, f"argument 'faces': face 0 refers to vertex 4, but {HAS_4}"),
        (SQUARE, [[0, 1, 2], [0, 2, -1]], 1, f"argument 'faces': face 1 refers to vertex -1, but {HAS_4}"),
        # Indices as given, however wide: not wrapped round, not an OverflowError.
        (SQUARE, [[0, 1, 2**70]], 1,
         f"argument 'faces': face 0 refers to vertex 1180591620717411303424, but {HAS_4}"),
        (SQUARE, [[0, 1, 2], [0, 2**64, -1]], 1,
         f"argument 'faces': face 1 refers to vertex 18446744073709551616, but {HAS_4}"),
        (SQUARE, [[0, 1, 2], [0, -2**70, 2**70]], 1,
         f"argument 'faces': face 1 refers to vertex -1180591620717411303424, but {HAS_4}"),
        (SQUARE, np.array([[0, 1, 2**64 - 1]], np.uint64), 1,
         f"argument 'faces': face 0 refers to vertex 18446744073709551615, but {HAS_4}"),
        (SQUARE, np.array([[0, 1, 2], [3, 2**63, 0]], np.uint64), 1,
         f"argument 'faces': face 1 refers to vertex 9223372036854775808, but {HAS_4}"),
        (SQUARE, np.array([[0, 1, 2], [3, 0, -7]], np.int8), 1,
         f"argument 'faces': face 1 refers to vertex -7, but {HAS_4}"),
        (SQUARE, np.array([[0, 1, 200]], np.uint8), 1,
         f"argument 'faces': face 0 refers to vertex 200, but {HAS_4}"),
        (np.zeros((0, 2)), [[0, 1, 2]], 1,
         "argument 'faces': face 0 refers to vertex 0, but 'vertices' is empty; refer only to vertices that exist"),
        (SQUARE, [[0, 1, 1]], 1, "face 0 is degenerate: fewer than 3 distinct vertices"),
        (SQUARE, [[0, 1]], 1, "face 0 is degenerate: fewer than 3 distinct vertices"),
        ([(0, 0), (1, 1), (3, 3)], [[0, 1, 2]], 1, "face 0 is degenerate: its area is zero"),
        (SQUARE, [[0, 1, 2, 1]], 1, "face 0 repeats a vertex"),
        (
            SQUARE + [(1, -1)],
            [[0, 1, 2], [0, 1, 3], [1, 0, 4]],
            1,
            "side (0, 1) is shared by more than two faces: 0, 1, 2",
        ),
        (SQUARE, np.array([[0.0, 1.0, 2.0]]), 1, "argument 'faces' must hold integer indices, got float64"),
        (SQUARE, [[0, 1, 2.0]], 1, "argument 'faces': face 0 must be a sequence of integer indices"),
        (SQUARE, np.array([0, 1, 2]), 1, "argument 'faces' must be a 2-D array, got shape (3,)"),
        ([(0, 0, 0, 0)], [], 1, "argument 'vertices' must be an (N, 2) or (N, 3) array of numbers, got shape (1, 4) of float64"),
        ([(0, 0), (1, float("nan"))], [], 1, f"argument 'vertices': vertex 1 (1.0, nan) is not finite; {FINITE}"),
        ([(0, 0), (float("-inf"), 1)], [], 1, f"argument 'vertices': vertex 1 (-inf, 1.0) is not finite; {FINITE}"),
        ([(0, 0, 0), (1, 1, float("inf"))], [], 1,
         f"argument 'vertices': vertex 1 (1.0, 1.0, inf) is not finite; {FINITE}"),
        # Finite as float64, not as the float32 that meshway stores.
        ([(0, 0), (1e39, 0), (0, 1)], [[0, 1, 2]], 1,
         f"argument 'vertices': vertex 1 (1e+39, 0.0) lies beyond the float32 range {F32_RANGE}; {FINITE}"),
        ([(0, 0, 0), (0, -3.5e38, 0), (0, 1, 5e300)], [], 1,
         f"argument 'vertices': vertex 1 (0.0, -3.5e+38, 0.0) lies beyond the float32 range {F32_RANGE}; {FINITE}"),
        ([(0, 0, 0), (0, 1, 5e300)], [], 1,
         f"argument 'vertices': vertex 1 (0.0, 1.0, 5e+300) lies beyond the float32 range {F32_RANGE}; {FINITE}"),
        ([(0, 0), (0, 2**1024)], [], 1,
         f"argument 'vertices': a coordinate lies beyond the float32 range {F32_RANGE}; {FINITE}"),
        ([(0, 0), (0, "a")], [], 1,
         "argument 'vertices' must be an (N, 2) or (N, 3) array of numbers: could not convert string to float: 'a'"),
        # A bow tie whose two halves nearly cancel: the area centroid lies far away.
        ([(0, 0), (1e35, 1e35), (1e35, 0), (0, 1.000001e35)], [[0, 1, 2, 3]], 1,
         "argument 'faces': face 0's centroid lies beyond the float32 range: its sides cross so that its "
         "signed area nearly cancels; split it into simple polygons"),
        (SQUARE, [[0, 1, 2]], 0,
         "argument 'scale' must be a positive finite number of cost units per unit of length, not 0"),
        (SQUARE, [[0, 1, 2]], float("inf"),
         "argument 'scale' must be a positive finite number of cost units per unit of length, not inf"),
        (
            UNIT_SQUARES,
            [[0, 1, 2, 3], [1, 4, 5, 2]],
            2.0**32,
            "cost 4294967296 of the edge from face 0 to face 1 exceeds 4294967295; "
            "use a smaller scale",
        ),
    ],
)
def test_malformed_mesh(vertices, faces, scale, message):
    with pytest.raises(ValueError) as raised:
        mesh_to_arrays(vertices, faces, scale=scale)
    assert str(raised.value) == message


def test_coordinates_up_to_the_float32_limit():
    nodes, edges = mesh_to_arrays([(0, 0), (F32_MAX, 0), (0, -F32_MAX)], [[0, 1, 2]])
    assert nodes["centroid"].tolist() == [(np.float32(F32_MAX / 3), np.float32(-F32_MAX / 3))]
    # Two such faces side by side: their centroids lie too far apart for a cost.
    with pytest.raises(ValueError) as raised:
        mesh_to_arrays([(0, 0), (F32_MAX, 0), (0, F32_MAX), (-F32_MAX, 0)], [[0, 1, 2], [0, 2, 3]])
    assert str(raised.value) == (
        "cost 226854897759019239874469455656344616960 of the edge from face 0 to face 1 exceeds 4294967295; "
        "use a smaller scale"
    )


# ---------------------------------------------------------------- welding


def test_soup_has_no_edges_until_welded():
    points, faces, soup, soup_faces = grid_soup(3)
    nodes, edges = mesh_to_arrays(soup, soup_faces)
    assert len(nodes) == 18 and len(edges) == 0
    shared_nodes, shared_edges = mesh_to_arrays(points, faces)
    welded_nodes, welded_edges = mesh_to_arrays(soup, soup_faces, weld=1e-6)
    # The same mesh, but each side's ends are the soup's lowest-numbered copies.
    assert welded_nodes.tobytes() == shared_nodes.tobytes()
    assert welded_edges.tobytes() == shared_edges.tobytes()


@pytest.mark.parametrize(
    "jitter, weld, pieces",
    [
        (1e-4, 1e-3, [18]),  # copies a little apart all meet
        (1e-4, None, [1] * 18),
        (0.0, 0.0, [1] * 18),  # closer than 0: nothing
    ],
)
def test_weld_tolerance(jitter, weld, pieces):
    _, _, soup, soup_faces = grid_soup(3, jitter=jitter)
    nodes, edges = mesh_to_arrays(soup, soup_faces, weld=weld)
    assert np.bincount(components(nodes, edges)).tolist() == pieces


# Triangle 1's copies of the shared side lie 0.5 from triangle 0's ends.
APART = ([(0, 0), (1, 0), (0, 1), (1.5, 0), (0, 1.5), (1.5, 1.5)], [[0, 1, 2], [3, 5, 4]])


@pytest.mark.parametrize("weld, edge_count", [(0.5, 0), (0.5000001, 2)], ids=["at", "beyond"])
def test_weld_joins_only_closer_than_the_tolerance(weld, edge_count):
    nodes, edges = mesh_to_arrays(*APART, weld=weld)
    assert len(edges) == edge_count


def test_weld_keeps_stacked_floors_apart():
    # x and y are the plane, the third column the height: two storeys.
    _, _, low, low_faces = grid_soup(2, height=0.0)
    _, _, high, high_faces = grid_soup(2, height=3.0)
    vertices = np.concatenate([low, high])
    faces = np.concatenate([low_faces, high_faces + len(low)])
    nodes, edges = mesh_to_arrays(vertices, faces, weld=0.01)
    assert components(nodes, edges).tolist() == [0] * 8 + [1] * 8


@pytest.mark.parametrize(
    "weld, message",
    [
        (-1.0, "argument 'weld' must be a finite distance of 0 or more, not -1.0"),
        (float("nan"), "argument 'weld' must be a finite distance of 0 or more, not nan"),
        (2.0, "face 0 is degenerate: fewer than 3 distinct vertices"),
        (1e-300, "weld 1e-300 is too small for coordinates as large as 1.0"),
    ],
)
def test_bad_weld(weld, message):
    _, _, soup, soup_faces = grid_soup(1)
    with pytest.raises(ValueError) as raised:
        mesh_to_arrays(soup, soup_faces, weld=weld)
    assert str(raised.value) == message


# ---------------------------------------------------------------- crowded sides

# Side (0, 1) of three faces: faces 0 and 1 lie north of it (1 a ramp folded
# back over floor 0), face 2 south of it, wound the other way round.
CROWDED = ([(0, 0), (2, 0), (2, 2), (0, 2), (1, -1)], [[0, 1, 2], [0, 1, 3], [1, 0, 4]])


def test_crowded_side_raises_by_default():
    with pytest.raises(ValueError) as raised:
        mesh_to_arrays(*CROWDED)
    assert str(raised.value) == "side (0, 1) is shared by more than two faces: 0, 1, 2"


def test_crowded_side_split():
    with pytest.warns(UserWarning) as caught:
        nodes, edges = mesh_to_arrays(*CROWDED, on_crowded="split")
    assert [str(w.message) for w in caught] == [
        "1 side is shared by more than two faces: joined 1 pair of faces across them "
        "and left 1 face unjoined there"
    ]
    # Faces 0 and 2 join across y = 0, their centroids 1.054 apart; face 1
    # is left alone.
    expected_nodes = np.array([((4 / 3, 2 / 3), 0, 1), ((2 / 3, 2 / 3), 1, 0), ((1, -1 / 3), 1, 1)], NODE)
    expected_edges = np.array([(2, 2, (2, 0), (0, 0), 0), (0, 2, (0, 0), (2, 0), 0)], EDGE)
    assert nodes.tobytes() == expected_nodes.tobytes()
    assert edges.tobytes() == expected_edges.tobytes()
    goal = meshway.Point(1.0, -0.5)
    assert [(p.x, p.y) for p in meshway.find_path(nodes, edges, 0, 2, goal)] == [(1.0, 0.0), (1.0, -0.5)]
    assert [(p.x, p.y) for p in meshway.find_path(nodes, edges, 1, 2, goal)] == [(1.0, -0.5)]


def test_crowded_sides_pair_in_face_order():
    # Four faces on side (0, 1): two north (0, 2), two south (1, 3); one
    # more side, (1, 2), of three faces all west of it, left unjoined.
    vertices = [(0, 0), (2, 0), (1, 1), (1, -1), (1, 2), (1, -2), (0, 1.5), (0.5, 0.5)]
    faces = [[0, 1, 2], [1, 0, 3], [0, 1, 4], [1, 0, 5], [1, 6, 2], [1, 7, 2]]
    with pytest.warns(UserWarning) as caught:
        nodes, edges = mesh_to_arrays(vertices, faces, on_crowded="split")
    assert [str(w.message) for w in caught] == [
        "2 sides are shared by more than two faces: joined 2 pairs of faces across them "
        "and left 3 faces unjoined there"
    ]
    pairs = sorted((i, int(e["to"])) for i, n in enumerate(nodes)
                   for e in edges[n["edge_start"]:n["edge_start"] + n["edge_count"]])
    assert pairs == [(0, 1), (1, 0), (2, 3), (3, 2)]


def test_on_crowded_must_be_known():
    with pytest.raises(ValueError) as raised:
        mesh_to_arrays(*CROWDED, on_crowded="merge")
    assert str(raised.value) == "argument 'on_crowded' must be 'raise' or 'split', not 'merge'"
