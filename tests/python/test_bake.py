"""From raw level geometry to a Level: meshway_tools.bake_level, its
checks of arguments and files, and what the bake of the generated level
holds."""

import re

import numpy as np
import pytest

import meshway

import level_generator
from meshes import floor_quads
from meshway_tools import components, mesh_to_arrays


# ---------------------------------------------------------------- baking


@pytest.fixture(scope="module")
def generated():
    return level_generator.make_level()


def test_raw_level_falls_apart_by_shared_vertices(generated):
    # Four ground modules and the upper floor (8 triangles each), then the
    # twelve stair treads, the platform and the ramp (2 each).
    parts, _ = generated
    walkable = parts.faces[level_generator.walkable_faces(parts)]
    nodes, edges = mesh_to_arrays(parts.vertices[:, [0, 2]], walkable)
    assert np.bincount(components(nodes, edges)).tolist() == [8] * 5 + [2] * 14


def test_level_bakes_into_one_piece(baked):
    assert len(baked.polygons) > 1
    assert baked.components() == [len(baked.polygons)]
    assert len(baked.nodes) == len(baked.polygons)
    assert baked.vertices.shape[1] == 3


def test_path_from_ground_to_upper_floor_and_platform(baked):
    start = baked.locate(1.0, 0.0, 10.0)
    for goal in [(3.0, 3.0, 3.0), (9.0, 1.5, 10.0)]:
        target = baked.locate(*goal)
        path = meshway.find_path(baked.nodes, baked.edges, start, target, baked.to_mesh(goal))
        assert len(path) > 1  # reached through portals, not the one-point answer
        assert baked.from_mesh(path[-1]) == (goal[0], goal[2])


def test_costs_and_estimate_share_one_unit(baked):
    # The search's estimate is the centroid distance in the arrays; each
    # edge between polygons costs that distance rounded up, so the estimate
    # is as strong as it can be, not a fraction of the cost ahead.
    nodes, edges = baked.nodes, baked.edges
    sources = np.repeat(np.arange(len(nodes)), nodes["edge_count"].astype(np.int64))
    centroids = np.stack([nodes["centroid"]["x"], nodes["centroid"]["y"]], axis=1).astype(np.float64)
    distance = np.linalg.norm(centroids[edges["to"].astype(np.int64)] - centroids[sources], axis=1)
    assert len(edges) >= 20 and (edges["cost"] >= np.floor(distance)).all()
    assert (edges["cost"] <= np.ceil(distance) + 1).all()
    # A level position and its point in the arrays.
    point = baked.to_mesh((1.25, 0.0, 10.5))
    assert (point.x, point.y) == (125.0, 1050.0) and baked.from_mesh(point) == (1.25, 10.5)
    assert baked.from_mesh((125.0, 1050.0)) == (1.25, 10.5)
    with pytest.raises(TypeError) as raised:
        baked.from_mesh("ab")
    assert str(raised.value) == "argument 'point' must be a meshway.Point or an (x, y) pair, not 'ab'"


def rotated_to_z_up(vertices):
    # A rotation, (x, y, z) -> (x, -z, y): windings keep their sense.
    return np.stack([vertices[:, 0], -vertices[:, 2], vertices[:, 1]], axis=1)


def test_z_up_source_and_level_file(levels, generated, baked, tmp_path):
    import trimesh

    parts, _ = generated
    mesh = trimesh.Trimesh(rotated_to_z_up(parts.vertices), parts.faces, process=False)
    z_up = levels.bake_level(mesh, up="z")
    assert z_up.components() == baked.components()
    assert z_up.plane == [0, 1] and z_up.up == 2
    node = z_up.locate(3.0, -3.0, 3.05)
    assert abs(z_up.height_at(node, 3.0, -3.0) - 3.0) <= 0.25

    path = tmp_path / "level.obj"
    trimesh.Trimesh(parts.vertices, parts.faces, process=False).export(path)
    from_file = levels.bake_level(str(path))
    assert from_file.components() == baked.components()
    assert from_file.vertices.tolist() == baked.vertices.tolist()


def l_shape(x):
    return [(x, 0, 0, x + 6, 6), (x + 6, 0, 0, x + 12, 6), (x, 0, 6, x + 6, 12)]


@pytest.mark.parametrize(
    "quads, message",
    [
        (
            [(10 * k, 0, 0, 10 * k + 6, 6) for k in range(3)],
            "the baked mesh has 3 polygons and no edges: no two of them are joined, "
            "so no path leaves its start polygon",
        ),
        (
            l_shape(0) + l_shape(20) + l_shape(40),
            "the baked mesh falls apart into 3 pieces: the largest holds {0} of its {1} polygons",
        ),
    ],
    ids=["three squares", "three L shapes"],
)
def test_warns_when_the_bake_falls_apart(levels, quads, message):
    with pytest.warns(UserWarning) as caught:
        level = levels.bake_level(floor_quads(quads))
    sizes = level.components()
    assert len(sizes) == 3
    assert [str(w.message) for w in caught] == [message.format(sizes[0], len(level.polygons))]


@pytest.mark.parametrize(
    "vertices, message",
    [
        # A roof steeper than the agent walks: told before the bake.
        ([(0, 0, 0), (0, 0, 4), (3, 6, 4), (3, 6, 0)],
         "none of its 2 triangles is flat enough to walk on, within agent_max_slope (45 degrees) "
         "of level with up='y' (2 are with up='x': wrong `up=`?)"),
        ([(0, 0, 0), (4, 0, 0), (4, 3, 0), (0, 3, 0)],
         "it spans 4 by 0 (x by z), less than one cell (cell_size=0.3) across"),
    ],
    ids=["steep", "flat wall"],
)
def test_nothing_walkable(levels, vertices, message):
    import trimesh

    source = trimesh.Trimesh(vertices, [[0, 1, 2], [0, 2, 3]], process=False)
    with pytest.raises(ValueError) as raised:
        levels.bake_level(source)
    assert str(raised.value) == "mesh: " + message


def test_unknown_up_axis(levels):
    with pytest.raises(ValueError) as raised:
        levels.bake_level(floor_quads([(0, 0, 0, 6, 6)]), up="w")
    assert str(raised.value) == "argument 'up' must be 'x', 'y' or 'z', not 'w'"


# ---------------------------------------------------------------- bake_level's checks

# A 10 m square of floor, as an OBJ file; its corners' coordinates are {0} and {1}.
SQUARE = "v {0} 0 {0}\nv {0} 0 {1}\nv {1} 0 {1}\nv {1} 0 {0}\nf 1 2 3\nf 1 3 4\n"
SQUARE_OBJ = SQUARE.format(0, 10)


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"up": "w"}, ValueError, "argument 'up' must be 'x', 'y' or 'z', not 'w'"),
        ({"up": 1}, ValueError, "argument 'up' must be 'x', 'y' or 'z', not 1"),
        ({"cell_size": 0}, ValueError, "argument 'cell_size' must be a positive finite size, in the level's units, not 0"),
        ({"cell_size": float("nan")}, ValueError,
         "argument 'cell_size' must be a positive finite size, in the level's units, not nan"),
        ({"cell_size": "0.3"}, TypeError, "argument 'cell_size' must be a number, not str"),
        ({"cell_height": -0.2}, ValueError,
         "argument 'cell_height' must be a positive finite size, in the level's units, not -0.2"),
        ({"agent_height": float("inf")}, ValueError, "argument 'agent_height' must be a positive finite height, not inf"),
        ({"agent_radius": -0.1}, ValueError, "argument 'agent_radius' must be a finite radius of 0 or more, not -0.1"),
        ({"agent_max_climb": True}, TypeError, "argument 'agent_max_climb' must be a number, not bool"),
        ({"agent_max_slope": 0}, ValueError,
         "argument 'agent_max_slope' must be an angle in degrees above 0 and below 90, not 0"),
        ({"agent_max_slope": 90.0}, ValueError,
         "argument 'agent_max_slope' must be an angle in degrees above 0 and below 90, not 90.0"),
        ({"scale": 0.0}, ValueError,
         "argument 'scale' must be a positive finite number of cost units per unit of length, not 0.0"),
        ({"max_columns": 0}, ValueError, "argument 'max_columns' must be a positive whole number, not 0"),
        ({"max_columns": 1e6}, ValueError, "argument 'max_columns' must be a positive whole number, not 1000000.0"),
        ({"progress": "stages"}, TypeError, "argument 'progress' must be a callable taking (stage, fraction), not str"),
    ],
)
def test_bad_arguments(levels, tmp_path, options, error, message):
    # Arguments are checked before the file is read: this one is not there.
    with pytest.raises(error) as raised:
        levels.bake_level(tmp_path / "level.obj", **options)
    assert str(raised.value) == message


# (file contents, options, message after "<file>: ")
FILE_PROBLEMS = [
    # A vertex line with one coordinate (trimesh read it as garbage).
    ("v 0 0 0\nv 1 0 0\nv 1\nv 0 0 1\nf 1 2 4\n", {},
     "line 3: a vertex has 3 coordinates (4 with a weight, 6 or 7 with a colour), this one 1: 'v 1'"),
    ("v 0 0 0\nv 1 0 x\nv 0 0 1\nf 1 3 2\n", {}, "line 2: a vertex's coordinates must be numbers: 'v 1 0 x'"),
    ("# level\nv 0 0 0\nv 4 0 0\nv 4 0 nan\nv 0 0 4\nf 1 3 2\nf 1 4 3\n", {},
     "line 4: vertex 3 is not finite: 'v 4 0 nan'"),
    ("v 0 0 0\nv 4 0 0\nv 4 0 1e39\nf 1 3 2\n", {},
     "line 3: vertex 3 lies beyond float32's range, which meshway's records hold: 'v 4 0 1e39'"),
    ("v 0 0 0\nv 1 0 0\nv 0 0 1\nf 1 3 9\n", {},
     "line 4: the face refers to vertex 9, but the file has 3 vertices: 'f 1 3 9'"),
    ("v 0 0 0\nv 1 0 0\nf -1 -2 -3\nv 0 0 1\n", {},
     "line 3: the face refers to vertex -3, but the file has 3 vertices (2 before it): 'f -1 -2 -3'"),
    # The first wrong face in the file, one naming a vertex further on or not.
    ("f 1 2 9\nv 0 0 0\nv 1 0 0\nv 0 0 1\nf -1 -2 -5\n", {},
     "line 1: the face refers to vertex 9, but the file has 3 vertices: 'f 1 2 9'"),
    ("f 1 2 3\nv 0 0 0\nv 1 0 0\nf -1 -2 -3\nv 0 0 1\nf 1 2 9\n", {},
     "line 4: the face refers to vertex -3, but the file has 3 vertices (2 before it): 'f -1 -2 -3'"),
    ("v 0 0 0\nv 1 0 0\nv 0 0 1\nf 1/1 a/2 3\n", {}, "line 4: 'a/2' is not a vertex number: 'f 1/1 a/2 3'"),
    ("v 0 0 0\nv 1 0 0\nf 1 2\n", {}, "line 3: a face needs 3 vertices or more, this one has 2: 'f 1 2'"),
    ("", {}, "holds no triangles"),
    ("v 0 0 0\nv 1 0 0\nv 0 0 1\n", {}, "holds no triangles"),
    # The square wound clockwise seen from above.
    ("v 0 0 0\nv 4 0 0\nv 4 0 4\nv 0 0 4\nf 1 2 3\nf 1 3 4\n", {},
     "2 of 2 floor triangles face down: wrong `up=` or reversed winding?"),
    ("v 0 0 0\nv 4 0 0\nv 4 0 4\nf 1 2 3\n", {},
     "1 of 1 floor triangle faces down: wrong `up=` or reversed winding?"),
    # A y-up floor read as z-up: upright to the baker.
    (SQUARE_OBJ, {"up": "z"},
     "it spans 10 by 0 (x by y), less than one cell (cell_size=0.3) across"),
    # A roof 80 degrees steep.
    ("v 0 0 0\nv 0 0 4\nv 1 6 4\nv 1 6 0\nf 1 2 3\nf 1 3 4\n", {},
     "none of its 2 triangles is flat enough to walk on, within agent_max_slope (45 degrees) of level "
     "with up='y' (2 are with up='x': wrong `up=`?)"),
    # Two triangles 1e30 wide: the voxel grid would not fit in any memory.
    ("v 0 0 0\nv 1e30 0 0\nv 1e30 0 1e30\nv 0 0 1e30\nf 1 3 2\nf 1 4 3\n", {},
     "it spans 1e+30 by 1e+30 (x by z): at cell_size=0.3 the voxel grid would be 3.33e+30 x 3.33e+30 "
     "columns, more than max_columns=4000000; cell_size=5e+26 or more fits"),
    (SQUARE.format(0, 400), {"max_columns": 10000},
     "it spans 400 by 400 (x by z): at cell_size=0.3 the voxel grid would be 1333 x 1333 columns, "
     "more than max_columns=10000; cell_size=4 or more fits"),
    (SQUARE_OBJ + "v 0 5000 0\nv 1 5000 0\nf 5 6 1\n", {},
     "it is 5000 high: at cell_height=0.2 that is 25000 cells, more than the baker's 8191; "
     "cell_height=0.62 or more fits"),
    # 100 m of floor, 1e9 m from the origin: float32 steps of 64 m there.
    (SQUARE.format(1000000000, 1000000100), {},
     "its vertices lie as far as 1e+09 from the origin, where meshway's 32-bit coordinates are 64 apart, "
     "too coarse for cell_size=0.3: move the level nearer the origin"),
]


@pytest.mark.parametrize("text, options, message", FILE_PROBLEMS)
def test_file_problems_are_named_with_the_file(levels, tmp_path, text, options, message):
    path = tmp_path / "level.obj"
    path.write_text(text)
    with pytest.raises(ValueError) as raised:
        levels.bake_level(path, **options)
    assert str(raised.value) == f"{path}: {message}"


def test_other_formats_and_missing_files(levels, tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        levels.bake_level(tmp_path / "missing.obj")
    assert raised.value.filename == str(tmp_path / "missing.obj")
    garbage = tmp_path / "level.ply"
    garbage.write_bytes(bytes(range(256)) * 4)
    with pytest.raises(ValueError) as raised:
        levels.bake_level(garbage)
    assert str(raised.value) == f"{garbage}: cannot be read as a level (ValueError: Not a ply file!)"


def test_mesh_problems_are_named_mesh(levels):
    import trimesh

    square = [(0, 0, 0), (0, 0, 4), (4, 0, 4), (4, 0, 0)]
    for vertices, faces, message in [
        ([(np.nan, 0, 0)] + square[1:], [[0, 1, 2]], "vertex 0 is not finite: (nan, 0.0, 0.0)"),
        (square, [[0, 1, 7]], "triangle 0 refers to vertices (0, 1, 7), but there are 4"),
        (square, np.zeros((0, 3), int), "holds no triangles"),
    ]:
        with pytest.raises(ValueError) as raised:
            levels.bake_level(trimesh.Trimesh(vertices, faces, process=False, validate=False))
        assert str(raised.value) == "mesh: " + message


def test_a_face_may_name_vertices_further_on(levels, tmp_path):
    path = tmp_path / "level.obj"
    path.write_text("f 1 2 3\nf 1 3 4\n" + SQUARE_OBJ.replace("f 1 2 3\nf 1 3 4\n", ""))
    assert len(levels.bake_level(path).polygons) == 1


def test_a_stray_vertex_does_not_widen_the_grid(levels, tmp_path):
    # A vertex of no triangle 1e30 away: the baker would size its grid by it.
    path = tmp_path / "level.obj"
    path.write_text(SQUARE_OBJ + "v 1e30 0 1e30\n")
    assert len(levels.bake_level(path).polygons) == 1


def test_progress_and_verbose(levels, tmp_path, capsys):
    path = tmp_path / "level.obj"
    path.write_text(SQUARE_OBJ)
    calls = []
    levels.bake_level(path, progress=lambda stage, fraction: calls.append((stage, fraction)))
    assert capsys.readouterr().out == ""  # silent by default
    stages = [stage for k, (stage, _) in enumerate(calls) if k == 0 or calls[k - 1][0] != stage]
    assert stages == ["reading", "rasterizing", "filtering", "compacting", "eroding", "distance field",
                      "regions", "contours", "polygons", "arrays", "done"]
    fractions = [fraction for _, fraction in calls]
    assert fractions[0] == 0.0 and calls[-1] == ("done", 1.0)
    assert fractions == sorted(fractions) and len(calls) > len(stages)  # rasterizing reports its part

    levels.bake_level(path, verbose=True)
    printed = re.sub(r"\d+\.\d\d s", "T s", capsys.readouterr().out)
    assert printed == "".join(f"{path}: {line}\n" for line in [
        "reading T s, 2 triangles", "rasterizing T s", "filtering T s", "compacting T s", "eroding T s",
        "distance field T s", "regions T s", "contours T s", "polygons T s", "arrays T s, 1 polygons",
        "baked in T s"])


def test_progress_can_stop_the_bake(levels, tmp_path):
    class Stop(Exception):
        pass

    def progress(stage, fraction):
        if stage == "regions":
            raise Stop(fraction)

    path = tmp_path / "level.obj"
    path.write_text(SQUARE_OBJ)
    with pytest.raises(Stop):
        levels.bake_level(path, progress=progress)


# ---------------------------------------------------------------- hostile files


def test_zero_area_triangles_are_left_out(levels, tmp_path):
    # Beside the square: a triangle with a repeated vertex, one of three
    # points in a line (the baker divided by their area), and one of each
    # 1e30 away (the voxel grid must not reach out to them).
    path = tmp_path / "level.obj"
    path.write_text(SQUARE_OBJ + "v 20 0 0\nv 21 0 1\nv 22 0 2\nv 1e30 0 1e30\nv 2e30 0 2e30\n"
                    "f 5 6 5\nf 5 6 7\nf 8 9 1\nf 8 8 8\n")
    level = levels.bake_level(path)
    assert len(level.polygons) == 1 and level.vertices.max() <= 10
    import trimesh

    mesh = trimesh.Trimesh([(0, 0, 0), (0, 0, 10), (10, 0, 10), (10, 0, 0), (3, 0, 3)],
                           [[0, 1, 2], [0, 2, 3], [4, 4, 4], [0, 4, 2]], process=False)
    assert len(levels.bake_level(mesh).polygons) == 1


def test_reading_says_how_many_were_left_out(levels, tmp_path, capsys):
    path = tmp_path / "level.obj"
    path.write_text(SQUARE_OBJ + "f 1 1 2\nf 1 3 3\n")
    levels.bake_level(path, verbose=True)
    assert capsys.readouterr().out.splitlines()[0].endswith(" s, 2 triangles (2 of zero area left out)")


# A floor square as glTF: its buffer's bytes, and the JSON naming `uri`.
FLOOR_VERTICES = np.array([(0, 0, 0), (0, 0, 10), (10, 0, 10), (10, 0, 0)], np.float32)
FLOOR_BUFFER = FLOOR_VERTICES.tobytes() + np.array([0, 1, 2, 0, 2, 3], np.uint16).tobytes()


def gltf_floor(uri, **extra):
    import base64

    if uri is None:
        uri = "data:application/octet-stream;base64," + base64.b64encode(FLOOR_BUFFER).decode()
    return {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "buffers": [{"byteLength": len(FLOOR_BUFFER), "uri": uri}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 48},
                        {"buffer": 0, "byteOffset": 48, "byteLength": 12}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3",
                       "min": [0, 0, 0], "max": [10, 0, 10]},
                      {"bufferView": 1, "componentType": 5123, "count": 6, "type": "SCALAR"}],
        **extra,
    }


def glb(tree, binary=b""):
    import json
    import struct

    text = json.dumps(tree).encode()
    text += b" " * (-len(text) % 4)
    chunks = struct.pack("<II", len(text), 0x4E4F534A) + text
    if binary:
        chunks += struct.pack("<II", len(binary), 0x004E4942) + binary
    return struct.pack("<4sII", b"glTF", 2, 12 + len(chunks)) + chunks


@pytest.mark.parametrize(
    "uri, where",
    [
        ("../../../../etc/passwd", "buffers[0].uri"),
        ("/etc/passwd", "buffers[0].uri"),
        ("file:///etc/passwd", "buffers[0].uri"),
        ("%2e%2e/%2e%2e/etc/passwd", "buffers[0].uri"),
        ("inside/../../level.bin", "buffers[0].uri"),
        (None, "images[1].uri"),  # a data URI for the buffer, an image outside
    ],
    ids=["climbing", "absolute", "file scheme", "quoted", "climbing from below", "image"],
)
@pytest.mark.parametrize("suffix", [".gltf", ".glb"])
def test_gltf_reads_no_file_outside_its_folder(levels, tmp_path, uri, where, suffix):
    import json

    images = [{"uri": "floor.png"}, {"uri": "../../../../etc/shadow"}]
    tree = gltf_floor(uri, images=images) if uri is None else gltf_floor(uri)
    folder = tmp_path / "level"
    folder.mkdir()
    path = folder / f"level{suffix}"
    path.write_bytes(glb(tree) if suffix == ".glb" else json.dumps(tree).encode())
    with pytest.raises(ValueError) as raised:
        levels.bake_level(path)
    named = uri if uri is not None else images[1]["uri"]
    assert str(raised.value) == (f"{path}: {where} is {named!r}, not a file in its folder: a level "
                                 f"file reads data: URIs and files in its folder or below")


def test_gltf_reads_data_uris_and_files_in_its_folder(levels, tmp_path):
    import json

    (tmp_path / "level.gltf").write_text(json.dumps(gltf_floor(None)))
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "floor.bin").write_bytes(FLOOR_BUFFER)
    (tmp_path / "beside.gltf").write_text(json.dumps(gltf_floor("data/floor.bin")))
    (tmp_path / "level.glb").write_bytes(glb(gltf_floor(None)))
    tree = gltf_floor(None)
    del tree["buffers"][0]["uri"]
    (tmp_path / "binary.glb").write_bytes(glb(tree, FLOOR_BUFFER))
    for name in ["level.gltf", "beside.gltf", "level.glb", "binary.glb"]:
        level = levels.bake_level(tmp_path / name)
        assert len(level.polygons) == 1, name


def test_glb_lengths_fit_in_the_file(levels, tmp_path):
    import struct

    tree = gltf_floor(None)
    del tree["buffers"][0]["uri"]
    good = glb(tree, FLOOR_BUFFER)
    json_length = struct.unpack_from("<I", good, 12)[0]
    binary_at = 20 + json_length
    cases = [
        # The binary chunk claims 2 GB.
        (good[:binary_at] + struct.pack("<I", 2**31) + good[binary_at + 4:],
         f"chunk 1 claims 2147483648 bytes, but {len(FLOOR_BUFFER)} of the file's {len(good)} are left"),
        (good[:12] + struct.pack("<I", 2**32 - 1) + good[16:],
         f"chunk 0 claims 4294967295 bytes, but {len(good) - 20} of the file's {len(good)} are left"),
        (good[:8] + struct.pack("<I", 2**31) + good[12:],
         f"its header gives a length of 2147483648 bytes, but the file has {len(good)}"),
        (good[:4] + struct.pack("<I", 1) + good[8:], "is a GLB file of version 1; only version 2 is read"),
        (b"glTF\x02\x00\x00\x00", "is not a GLB file (no 'glTF' header and JSON chunk)"),
    ]
    path = tmp_path / "level.glb"
    for data, message in cases:
        path.write_bytes(data)
        with pytest.raises(ValueError) as raised:
            levels.bake_level(path)
        assert str(raised.value) == f"{path}: {message}"


def test_only_regular_files_of_a_bounded_size_are_read(levels, tmp_path):
    import os

    pipe = tmp_path / "pipe.obj"
    os.mkfifo(pipe)  # opening it for reading would wait for a writer
    huge = tmp_path / "huge.obj"
    with open(huge, "wb") as file:
        file.truncate((1 << 30) + 1)  # sparse: no disk taken
    for path, message in [
        ("/dev/zero", "is a character device, not a level file"),
        (pipe, "is a pipe, not a level file"),
        (tmp_path, "is a folder, not a level file"),
        (huge, "is larger than the 1073741824 bytes (1 GiB) that bake_level reads"),
    ]:
        with pytest.raises(ValueError) as raised:
            levels.bake_level(path)
        assert str(raised.value) == f"{path}: {message}"


def test_files_a_level_names_are_read_from_its_folder_only(levels, tmp_path):
    # A material library that would not end (read as a file outside the
    # folder or as a pipe beside it): left out, as a missing one is.
    import os

    folder = tmp_path / "level"
    folder.mkdir()
    os.mkfifo(folder / "pipe.mtl")
    for library in ["/dev/zero", "../../../../../../dev/zero", "pipe.mtl"]:
        path = folder / "level.obj"
        path.write_text(f"mtllib {library}\nusemtl floor\n" + SQUARE_OBJ)
        assert len(levels.bake_level(path).polygons) == 1, library
