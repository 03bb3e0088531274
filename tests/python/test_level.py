"""A baked level's questions and answers: meshway_tools.Level's storeys_at,
locate, nearest, path and paths, off-mesh links (Level.add_link and add_link
on plain arrays), and saving and loading."""

import math
import pickle
import struct
import warnings
import zipfile

import numpy as np
import pytest

import meshway
import meshway_tools
from meshway_tools import EDGE_DTYPE, NODE_DTYPE, Level, Link, Snapped, add_link, mesh_to_arrays, straight_path

import level_generator
from support import closest_on_mesh

P = meshway.Point
NAN, INF = float("nan"), float("inf")


@pytest.fixture(scope="module")
def baked():
    """The tests' generated level, baked: two storeys joined by stairs."""
    pytest.importorskip("trimesh")
    pytest.importorskip("pathfinder.navmesh_baker")
    import trimesh

    parts, _ = level_generator.make_level()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return meshway_tools.bake_level(trimesh.Trimesh(parts.vertices, parts.faces, process=False))


def stacked():
    """A level made by hand, y up: a ground floor 10 m square at height 0 in
    two polygons (x below and above 5), and above it at height 3 an upper
    floor of one polygon, joined to nothing."""
    vertices = np.array([(0, 0, 0), (5, 0, 0), (10, 0, 0), (10, 0, 10), (5, 0, 10), (0, 0, 10),
                         (0, 3, 0), (10, 3, 0), (10, 3, 10), (0, 3, 10)], dtype=float)
    polygons = [[0, 1, 4, 5], [1, 2, 3, 4], [6, 7, 8, 9]]
    return Level(vertices, polygons, up=1, scale=100.0, cell_height=0.2, agent_max_climb=0.9)


def plane(path):
    return [(x, z) for x, _, z in path]


def on_the_floor(level, path):
    """The largest distance of a path's points from the level's polygons."""
    return max(closest_on_mesh(level.vertices, level.polygons, point)[0] for point in path)


# ---------------------------------------------------------------- storeys, locate, nearest


@pytest.mark.parametrize(
    "x, z, storeys",
    [
        (2.0, 2.0, [(2, 3.0), (0, 0.0)]),
        (7.0, 2.0, [(2, 3.0), (1, 0.0)]),
        (5.0, 2.0, [(2, 3.0), (0, 0.0), (1, 0.0)]),  # on the side the ground polygons share
        (10.0, 10.0, [(2, 3.0), (1, 0.0)]),  # a corner
        (10.5, 2.0, []),
        (NAN, 2.0, []),
        (2.0, INF, []),
    ],
)
def test_storeys_at(x, z, storeys):
    assert stacked().storeys_at(x, z) == storeys


@pytest.mark.parametrize(
    "position", [(NAN, 0.0, NAN), (INF, 0.0, 1.0), (1.0, 0.0, -INF), (1.0, NAN, 1.0), (1e300, 0.0, 1.0)]
)
def test_locate_off_the_mesh_is_none(baked, position):
    assert baked.locate(*position) is None
    assert stacked().locate(*position) is None


@pytest.mark.parametrize(
    "position, max_distance, snapped",
    [
        ((2.0, 2.0, 2.0), None, Snapped(2, (2.0, 3.0, 2.0))),  # nearer the upper floor
        ((2.0, 1.0, 2.0), None, Snapped(0, (2.0, 0.0, 2.0))),
        ((7.0, -0.5, 2.0), None, Snapped(1, (7.0, 0.0, 2.0))),
        ((12.0, 0.0, 2.0), None, None),  # 2 m beside it: beyond snap_distance, 1.5 m
        ((12.0, 0.0, 2.0), 2.0, Snapped(1, (10.0, 0.0, 2.0))),
        ((12.0, 0.0, 12.0), INF, Snapped(1, (10.0, 0.0, 10.0))),
        ((NAN, 0.0, 2.0), INF, None),
    ],
)
def test_nearest(position, max_distance, snapped):
    assert stacked().nearest(*position, max_distance) == snapped


@pytest.mark.parametrize("max_distance", [-1.0, NAN])
def test_nearest_needs_a_distance(max_distance):
    with pytest.raises(ValueError) as raised:
        stacked().nearest(1.0, 0.0, 1.0, max_distance)
    assert str(raised.value) == f"max_distance must be a distance of 0 or more, got {max_distance!r}"


def test_nearest_agrees_with_brute_force(baked):
    low, high = baked.vertices.min(axis=0) - 2.0, baked.vertices.max(axis=0) + 2.0
    # (Not uniform(low, high): with array bounds NumPy 1.26 makes a Cython
    # generator that PyPy's cpyext cannot finalise, a fatal error at the next
    # garbage collection.)
    positions = (low + (high - low) * np.random.default_rng(7).random((150, 3))).tolist()
    for position in positions:
        distance, _ = closest_on_mesh(baked.vertices, baked.polygons, position)
        found = baked.nearest(*position, INF)
        assert math.isclose(math.dist(found.point, position), distance, rel_tol=1e-9, abs_tol=1e-9)
        assert closest_on_mesh(baked.vertices, [baked.polygons[found.node]], found.point)[0] < 1e-9
        near = baked.nearest(*position)
        assert (near is None) == (distance > baked.snap_distance)
        assert near is None or near == found


# ---------------------------------------------------------------- paths

# From the ground: to the ground under the upper floor, up the stairs onto
# it, and up the ramp onto the platform.
GOALS = [((3.0, 0.0, 3.0), 0.0), ((3.0, 3.0, 3.0), 3.0), ((9.0, 1.5, 10.0), 1.4)]


@pytest.mark.parametrize("straight", [True, False], ids=["straight", "midpoints"])
@pytest.mark.parametrize("goal, height", GOALS)
def test_path_in_3d(baked, goal, height, straight):
    start = (1.0, 0.0, 10.0)
    path = baked.path(start, goal, straight=straight)
    # From the start and goal snapped to the mesh, as the arrays hold them.
    s, g = baked.nearest(*start), baked.nearest(*goal)
    ends = baked.to_mesh(s.point), baked.to_mesh(g.point)
    assert path[0] == (1.0, 0.0, 10.0)
    assert (path[-1][0], path[-1][2]) == baked.from_mesh(ends[1])
    assert math.dist(path[-1], g.point) < 1e-6 and abs(path[-1][1] - height) < 0.15  # as baked
    assert on_the_floor(baked, path) < 1e-6
    if height == 0.0:  # under the upper floor all the way
        assert max(abs(y) for _, y, _ in path) == 0.0
    # The plane path is straight_path's (or find_path's), in the level's units.
    s, g = s.node, g.node
    if straight:
        found = straight_path(baked.nodes, baked.edges, s, g, *ends)
    else:
        waypoints = meshway.find_path(baked.nodes, baked.edges, s, g, ends[1])
        found = [(ends[0].x, ends[0].y)] + [(p.x, p.y) for p in waypoints]
    assert plane(path) == [baked.from_mesh(p) for p in found]


def test_path_snaps_its_ends(baked):
    # 0.5 m above the ground and 0.3 m beside the mesh (the baked floor
    # keeps the agent's radius from the level's edge at x = 0).
    path = baked.path((0.3, 0.5, 10.0), (3.0, 3.4, 3.0))
    assert path[0] == (0.9, 0.0, 10.0)
    assert path[-1] == (3.0, 3.0, 3.0)


@pytest.mark.parametrize("straight", [True, False], ids=["straight", "midpoints"])
def test_path_none(straight):
    level = stacked()
    assert level.path((1, 0, 1), (9, 3, 9), straight=straight) is None  # unreachable
    assert level.path((1, 0, 1), (20, 0, 1), straight=straight) is None  # off the mesh
    assert level.path((NAN, 0, 1), (9, 0, 9), straight=straight) is None
    assert level.path((1, 0, 1), (2, 0, 2), straight=straight) == [(1, 0, 1), (2, 0, 2)]


@pytest.mark.parametrize("start, message", [
    ((1.0, 2.0), "start_position must be an (x, y, z) position, got (1.0, 2.0)"),
    ("abc", "start_position must be an (x, y, z) position, got 'abc'"),
])
def test_path_needs_positions(start, message):
    with pytest.raises(TypeError) as raised:
        stacked().path(start, (1.0, 0.0, 1.0))
    assert str(raised.value) == message


# ---------------------------------------------------------------- many paths


def positions_on(level, count, seed, spread=0.3):
    """Positions near the polygons' centroids, some of them off the mesh."""
    rng = np.random.default_rng(seed)
    centres = np.array([level.vertices[p].mean(axis=0) for p in level.polygons])
    chosen = centres[rng.integers(0, len(centres), count)]
    return chosen + rng.normal(0.0, spread, chosen.shape)


@pytest.mark.parametrize("straight", [True, False], ids=["straight", "midpoints"])
def test_paths_agree_with_path(baked, straight):
    starts, goals = positions_on(baked, 40, 1, 2.0), positions_on(baked, 40, 2, 2.0)
    many = baked.paths(starts, goals, straight=straight, threads=2)
    one_by_one = [baked.path(s, g, straight=straight) for s, g in zip(starts, goals)]
    assert many == one_by_one
    assert sum(p is None for p in many) not in (0, len(many))  # some off the mesh


@pytest.mark.parametrize("starts, goals, message", [
    ([(1, 0, 1)], [(1, 0, 1), (2, 0, 2)], "starts has 1 positions but goals has 2: pass one goal per start"),
    ([(1, 0)], [(1, 0, 1)], "starts must be a (Q, 3) array of positions, got shape (1, 2)"),
    ([(1, 0, 1)], (1, 0, 1), "goals must be a (Q, 3) array of positions, got shape (3,)"),
])
def test_paths_need_position_arrays(starts, goals, message):
    with pytest.raises(ValueError) as raised:
        stacked().paths(starts, goals)
    assert str(raised.value) == message


@pytest.mark.parametrize("threads", [0, 1.0, True])
def test_paths_need_threads(threads):
    with pytest.raises(ValueError) as raised:
        stacked().paths([(1, 0, 1)], [(2, 0, 2)], threads=threads)
    assert str(raised.value) == f"threads must be a positive whole number, got {threads!r}"


def test_paths_all_off_the_mesh():
    assert stacked().paths([(20, 0, 1), (1, 0, 1)], [(1, 0, 1), (1, 9, 1)]) == [None, None]
    assert stacked().paths(np.zeros((0, 3)), np.zeros((0, 3))) == []


# ---------------------------------------------------------------- links on a level


def test_ladder_straight_up():
    level = stacked()
    assert level.components() == [2, 1]
    link = level.add_link((2, 0, 2), (2, 3, 2))
    # The walk from the ground polygon's centroid (2.5, 5) to the ladder,
    # 3 m up it, and on to the upper floor's centroid (5, 5), at 100 a metre.
    walk = math.hypot(0.5, 3) + 3 + math.hypot(3, 3)
    assert link == Link(3, 0, (2.0, 0.0, 2.0), 2, (2.0, 3.0, 2.0), math.ceil(100 * walk), True)
    assert level.links == [link] and level.components() == [3]
    up = [(8.0, 0.0, 8.0), (2.0, 0.0, 2.0), (2.0, 3.0, 2.0), (8.0, 3.0, 8.0)]
    assert level.path((8, 0, 8), (8, 3, 8)) == up
    assert level.path((8, 3, 8), (8, 0, 8)) == up[::-1]
    # The midpoints: into the ground polygon of the ladder, then both of its ends.
    up.insert(1, (5.0, 0.0, 5.0))
    assert level.path((8, 0, 8), (8, 3, 8), straight=False) == up
    assert level.path((8, 3, 8), (8, 0, 8), straight=False) == up[::-1]


@pytest.mark.parametrize("straight", [True, False], ids=["straight", "midpoints"])
def test_jump_down_one_way(straight):
    level = stacked()
    level.add_link((9, 3, 1), (9.5, 0, 1), bidirectional=False, cost=50)
    down = level.path((1, 3, 1), (6, 0, 1), straight=straight)
    assert down == [(1.0, 3.0, 1.0), (9.0, 3.0, 1.0), (9.5, 0.0, 1.0), (6.0, 0.0, 1.0)]
    assert level.path((6, 0, 1), (1, 3, 1), straight=straight) is None


def test_link_ends_must_be_on_the_mesh():
    with pytest.raises(ValueError) as raised:
        stacked().add_link((2, 0, 2), (20, 0, 20))
    assert str(raised.value) == "b (20.0, 0.0, 20.0) is not within snap_distance (1.5) of the mesh"
    with pytest.raises(TypeError) as raised:
        stacked().add_link(None, (2, 0, 2))
    assert str(raised.value) == "a must be an (x, y, z) position, got None"


# ---------------------------------------------------------------- links on arrays

# Two unit squares 2 apart: nothing joins them.
APART = mesh_to_arrays([(0, 0), (1, 0), (1, 1), (0, 1), (3, 0), (4, 0), (4, 1), (3, 1)],
                       [[0, 1, 2, 3], [4, 5, 6, 7]])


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
        (None, {"a": 2}, IndexError, "a is node 2, but there are 2 nodes"),
        (None, {"b": -1}, IndexError, "b is node -1, but there are 2 nodes"),
        (None, {"a": 0.5}, TypeError, "a must be a node index, not float"),
        (None, {"a_point": (NAN, 0)}, ValueError, "a_point (nan, 0.0) is not finite in float32, which meshway's points hold"),
        (None, {"b_point": (1e39, 0)}, ValueError,
         "b_point (1e+39, 0.0) is not finite in float32, which meshway's points hold"),
        (None, {"b_point": (1, 2, 3)}, TypeError, "b_point must be a meshway.Point or an (x, y) pair, got (1, 2, 3)"),
        (None, {"cost": -1}, ValueError, "cost must be from 0 to 4294967295, got -1"),
        (None, {"cost": 2**32}, ValueError, "cost must be from 0 to 4294967295, got 4294967296"),
        (None, {"cost": 1.5}, TypeError, "cost must be an integer, not float"),
        (None, {"scale": 1e10}, ValueError, "the link's cost 30000000000 exceeds 4294967295; use a smaller scale"),
        (None, {"scale": 0}, ValueError, "scale must be a positive finite number, got 0.0"),
        ("start", {}, ValueError, "node 1's edges run from 18446744073709551615 for 0, but there are 0 edges"),
        ("centroid", {}, ValueError, "node 0's centroid (nan, 0.5) is not finite"),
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
    assert str(raised.value) == "edge 0 leads to node 2, but there are 2 nodes"


# ---------------------------------------------------------------- saving and loading

KEYS = {"format", "version", "vertices", "polygon_sizes", "polygon_vertices", "up", "settings",
        "link_nodes", "link_points", "link_costs", "link_bidirectional"}


def linked():
    level = stacked()
    level.add_link((2, 0, 2), (2, 3, 2))
    level.add_link((9, 3, 1), (9.5, 0, 1), bidirectional=False, cost=50)
    level.snap_distance = 2.0
    return level


def test_save_and_load(tmp_path, baked):
    for level in (linked(), baked):
        path = tmp_path / "level.level"
        level.save(path)
        with np.load(path, allow_pickle=False) as saved:
            assert set(saved.files) == KEYS
            assert str(saved["format"]) == "meshway_tools.Level" and int(saved["version"]) == 1
        loaded = Level.load(path)
        assert loaded.nodes.tobytes() == level.nodes.tobytes()
        assert loaded.edges.tobytes() == level.edges.tobytes()
        assert loaded.vertices.tolist() == level.vertices.tolist() and loaded.polygons == level.polygons
        assert loaded.links == level.links
        settings = ["up", "plane", "scale", "cell_size", "cell_height", "agent_height", "agent_radius",
                    "agent_max_climb", "agent_max_slope", "snap_distance"]
        assert [getattr(loaded, name) for name in settings] == [getattr(level, name) for name in settings]
        starts, goals = positions_on(level, 10, 3), positions_on(level, 10, 4)
        assert loaded.paths(starts, goals) == level.paths(starts, goals)


class Payload:
    """Unpickling this makes a folder: a loader that ran code would leave it."""

    def __init__(self, folder):
        self.folder = folder

    def __reduce__(self):
        import os

        return os.makedirs, (self.folder,)


def saved_arrays(tmp_path):
    path = tmp_path / "good.npz"
    linked().save(path)
    with np.load(path) as saved:
        return {key: saved[key] for key in saved.files}


def rewritten(tmp_path, **changes):
    arrays = saved_arrays(tmp_path)
    arrays.update(changes)
    path = tmp_path / "level.npz"
    np.savez(path, **{key: value for key, value in arrays.items() if value is not None})
    return path


def flipped_byte(tmp_path):
    path = tmp_path / "level.npz"
    linked().save(path)
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo("vertices.npy")
    # The member's data follows its local header and that header's name and extra field.
    name_length, extra_length = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
    data[info.header_offset + 30 + name_length + extra_length + info.compress_size - 8] ^= 1
    path.write_bytes(bytes(data))
    return path


def truncated(tmp_path):
    path = tmp_path / "level.npz"
    linked().save(path)
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])
    return path


def pickled(tmp_path):
    path = tmp_path / "level.npz"
    path.write_bytes(pickle.dumps(Payload(str(tmp_path / "ran"))))
    return path


def pickle_inside(tmp_path):
    payload = np.empty(1, dtype=object)
    payload[0] = Payload(str(tmp_path / "ran"))
    return rewritten(tmp_path, vertices=payload)


def lone_array(tmp_path):
    path = tmp_path / "level.npz"
    with open(path, "wb") as file:
        np.save(file, np.zeros(3))
    return path


DAMAGED = [
    (lambda t: rewritten(t, version=np.array(2)), "saved in format version 2; this meshway_tools reads version 1"),
    (lambda t: rewritten(t, format=None),
     "not a saved level (its format key is missing or not 'meshway_tools.Level')"),
    (lambda t: rewritten(t, format=np.array("something else")),
     "not a saved level (its format key is missing or not 'meshway_tools.Level')"),
    (lone_array, "not a saved level (a NumPy array file, not an .npz one)"),
    (truncated, "damaged or truncated, or not a saved level (BadZipFile: File is not a zip file)"),
    (flipped_byte, "damaged or truncated, or not a saved level (BadZipFile: Bad CRC-32 for file 'vertices.npy')"),
    (pickled, "not a saved level (not an .npz file)"),
    (pickle_inside, "damaged: its vertices array holds Python objects, which a saved level never does "
                    "(not loaded: that would run code)"),
    (lambda t: t / "level.npz" if (t / "level.npz").write_bytes(b"") == 0 else None,
     "not a saved level (not an .npz file)"),
    (lambda t: rewritten(t, settings=None), "damaged: its settings array is missing"),
    (lambda t: rewritten(t, version=np.array(1.0)), "damaged: its version key is missing or not an integer"),
    (lambda t: rewritten(t, up=np.array([1])), "damaged: its up array is int64 of shape (1,)"),
    (lambda t: rewritten(t, up=np.array(3)), "damaged: its up axis is 3"),
    (lambda t: rewritten(t, polygon_sizes=np.array([4, 4, 3])),
     "damaged: its polygon sizes do not add up to its polygon vertices"),
    (lambda t: rewritten(t, polygon_vertices=np.array([0, 1, 4, 5, 1, 2, 3, 4, 6, 7, 8, 99])),
     "damaged: its arrays do not make a level (ValueError: argument 'faces': face 2 refers to vertex 99, but 'vertices' has 10 rows (indices 0 to 9); refer only to vertices that exist)"),
    (lambda t: rewritten(t, settings=np.array([-100.0, 0.3, 0.2, 2.0, 0.6, 0.9, 45.0, 1.5])),
     "damaged: its arrays do not make a level (ValueError: scale must be a positive finite number of "
     "cost units per unit of length, got -100.0)"),
    (lambda t: rewritten(t, link_nodes=np.array([[0, 2], [2, 7]])),
     "damaged: a link joins polygons 2 and 7, but there are 3"),
]


@pytest.mark.parametrize("make, message", DAMAGED)
def test_load_refuses(tmp_path, make, message):
    path = make(tmp_path)
    with pytest.raises(ValueError) as raised:
        Level.load(path)
    assert str(raised.value) == f"{path}: {message}"
    assert not (tmp_path / "ran").exists()


def test_load_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        Level.load(tmp_path / "missing.npz")
