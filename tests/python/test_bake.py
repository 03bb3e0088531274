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
