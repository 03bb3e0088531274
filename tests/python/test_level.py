"""A Level's questions and answers: meshway_tools.Level's storeys_at,
locate, nearest, path and paths, and its off-mesh links (Level.add_link)."""

import math
import sys
import threading

import numpy as np
import pytest

import meshway
from meshes import positions_on, stacked
from meshway_tools import Link, Snapped, straight_path
from support import PYPY, closest_on_mesh

NAN, INF = float("nan"), float("inf")


def plane(path):
    return [(x, z) for x, _, z in path]


def on_the_floor(level, path):
    """The largest distance of a path's points from the level's polygons."""
    return max(closest_on_mesh(level.vertices, level.polygons, point)[0] for point in path)


# ---------------------------------------------------------------- storeys, locate, nearest

# (position, height of the surface found there, or None off the mesh)
STOREYS = [
    ((3.0, 3.05, 3.0), 3.0),  # the upper floor
    ((3.0, 0.05, 3.0), 0.0),  # the ground under it
    ((3.0, 3.5, 3.0), 3.0),  # jumping over the upper floor: still on it
    ((3.0, 1.8, 3.0), None),  # halfway up: the ground is beyond a climb below
    ((1.0, 0.0, 10.0), 0.0),  # a ground module of the second row
    ((9.0, 1.5, 10.0), 1.5),  # the raised platform
    ((9.0, 0.0, 10.0), None),  # inside the platform's block
    ((30.0, 0.0, 30.0), None),  # beyond the level
]


@pytest.mark.parametrize("position, height", STOREYS)
def test_locate_finds_the_storey_below(baked, position, height):
    x, y, z = position
    node = baked.locate(x, y, z)
    if height is None:
        assert node is None
    else:
        # Baked corners lie on the voxel grid, 0.2 apart; between them a
        # polygon's height is interpolated.
        assert abs(baked.height_at(node, x, z) - height) <= 0.25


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
    assert str(raised.value) == f"argument 'max_distance' must be a distance of 0 or more, not {max_distance!r}"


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
    ((1.0, 2.0), "argument 'start_position' must be an (x, y, z) position, not (1.0, 2.0)"),
    ("abc", "argument 'start_position' must be an (x, y, z) position, not 'abc'"),
])
def test_path_needs_positions(start, message):
    with pytest.raises(TypeError) as raised:
        stacked().path(start, (1.0, 0.0, 1.0))
    assert str(raised.value) == message


# ---------------------------------------------------------------- many paths


@pytest.mark.parametrize("threads", [2, 0], ids=["2 threads", "every core"])
@pytest.mark.parametrize("straight", [True, False], ids=["straight", "midpoints"])
def test_paths_agree_with_path(baked, straight, threads):
    starts, goals = positions_on(baked, 40, 1, 2.0), positions_on(baked, 40, 2, 2.0)
    many = baked.paths(starts, goals, straight=straight, threads=threads)
    one_by_one = [baked.path(s, g, straight=straight) for s, g in zip(starts, goals)]
    assert many == one_by_one
    assert sum(p is None for p in many) not in (0, len(many))  # some off the mesh


@pytest.mark.parametrize("starts, goals, message", [
    ([(1, 0, 1)], [(1, 0, 1), (2, 0, 2)], "argument 'goals' has 2 positions, but 'starts' has 1; pass one goal per start"),
    ([(1, 0)], [(1, 0, 1)], "argument 'starts' must be a (Q, 3) array of positions, not of shape (1, 2)"),
    ([(1, 0, 1)], (1, 0, 1), "argument 'goals' must be a (Q, 3) array of positions, not of shape (3,)"),
])
def test_paths_need_position_arrays(starts, goals, message):
    with pytest.raises(ValueError) as raised:
        stacked().paths(starts, goals)
    assert str(raised.value) == message


@pytest.mark.parametrize("threads, error, message", [
    (-1, ValueError, "argument 'threads' must be 0 (every core) or more, not -1"),
    (1.0, TypeError, "argument 'threads' must be an integer, not float"),
    (True, TypeError, "argument 'threads' must be an integer, not bool"),
])
def test_paths_need_threads(threads, error, message):
    with pytest.raises(error) as raised:
        stacked().paths([(1, 0, 1)], [(2, 0, 2)], threads=threads)
    assert str(raised.value) == message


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
    assert str(raised.value) == "argument 'a' must be an (x, y, z) position, not None"


# ---------------------------------------------------------------- links added while others ask

# Ladders up from the ground floor, nearer and nearer the corner (9.5, 9.5):
# the routes between the floors change as they come.
LADDERS = [((1 + 0.25 * i, 0, 1 + 0.25 * i), (1 + 0.25 * i, 3, 1 + 0.25 * i)) for i in range(32)]
RACED = [((9.5, 0, 9.5), (9.5, 3, 9.5)), ((9.5, 3, 9.5), (0.5, 0, 0.5)), ((1, 0, 9), (9, 0, 1)),
         ((6, 0, 6), (2, 3, 8))]


@pytest.fixture
def fast_switching():
    # Threads handed the lock often meet mid-call; PyPy hands it over far
    # more slowly, where 1e-4 s meets as often and takes a second.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4 if PYPY else 1e-6)
    yield
    sys.setswitchinterval(interval)


def test_queries_read_one_state_while_links_are_added(fast_switching):
    starts, goals = [start for start, _ in RACED], [goal for _, goal in RACED]
    # expected[k]: the answers of the level with the first k ladders.
    reference, expected = stacked(), []
    for a, b in LADDERS:
        expected.append(reference.paths(starts, goals))
        reference.add_link(a, b)
    expected.append(reference.paths(starts, goals))
    # Most link counts have answers of their own, so a mixed state shows.
    assert len({repr(answers) for answers in expected}) > len(LADDERS) // 2

    level = stacked()
    barrier = threading.Barrier(4)
    adding = threading.Event()
    adding.set()
    failures = []

    def add():
        barrier.wait()
        try:
            for a, b in LADDERS:
                level.add_link(a, b)
        finally:
            adding.clear()

    def ask(query, calls):
        # `calls`: the answers of each call that query() makes.
        barrier.wait()
        try:
            while adding.is_set():
                # Links only grow: each call's answers must be those of
                # a level of some link count between the two counts.
                first = len(level.links)
                answers = query()
                last = len(level.links)
                for call in calls:
                    if not any(all(answers[i] == expected[k][i] for i in call)
                               for k in range(first, last + 1)):
                        failures.append((first, last, call, answers))
        except Exception as failure:
            failures.append(failure)

    every = [range(len(RACED))]
    queries = [(lambda: level.paths(starts, goals, threads=2), every), (lambda: level.paths(starts, goals), every),
               (lambda: [level.path(s, g) for s, g in RACED], [[i] for i in range(len(RACED))])]
    threads = [threading.Thread(target=add)] + [threading.Thread(target=ask, args=q) for q in queries]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(300)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    assert level.links == reference.links
