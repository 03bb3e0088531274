"""meshway_tools.mesh_to_arrays, and the demo in examples/."""

import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import meshway
from meshway_tools import mesh_to_arrays
from support import EDGE, EXAMPLES, NODE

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
FINITE = "give every vertex finite coordinates within the float32 range"
F32_RANGE = "(±3.4028234663852886e+38)"
F32_MAX = float(np.finfo(np.float32).max)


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
        (SQUARE, np.array([[0.0, 1.0, 2.0]]), 1, "faces must hold integer indices, got float64"),
        (SQUARE, [[0, 1, 2.0]], 1, "face 0 must be a sequence of integer indices"),
        (SQUARE, np.array([0, 1, 2]), 1, "faces must be a 2-D array, got shape (3,)"),
        ([(0, 0, 0, 0)], [], 1, "vertices must be an (N, 2) or (N, 3) array, got shape (1, 4)"),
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
        (SQUARE, [[0, 1, 2]], 0, "scale must be a positive finite number, got 0.0"),
        (SQUARE, [[0, 1, 2]], float("inf"), "scale must be a positive finite number, got inf"),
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


def test_demo_writes_png(tmp_path):
    pytest.importorskip("matplotlib")
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "demo.py"), "--out", str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    png = tmp_path / "demo.png"
    assert run.stdout.splitlines()[-1] == f"picture of the mesh, its portals and the paths: {png}"
    assert "A -> D: unreachable, only the target point came back" in run.stdout
    assert (
        "find_path(..., (3.5, 2.5)) raised TypeError: "
        "argument 'target_point': 'tuple' object cannot be cast as 'Point'"
    ) in run.stdout
    width, height = png_size(png.read_bytes())
    assert width > 400 and height > 200


def png_size(data):
    """Width and height of a well-formed 8-bit RGB(A) PNG: every chunk's CRC
    holds and the image data inflates to exactly one filtered row per line."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = [], 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + length]
        assert struct.unpack(">I", data[at + 8 + length : at + 12 + length])[0] == zlib.crc32(kind + body)
        chunks.append((kind, body))
        at += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND"
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    channels = {2: 3, 6: 4}[colour]
    pixels = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    assert depth == 8 and len(pixels) == height * (1 + width * channels)
    return width, height
