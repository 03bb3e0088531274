"""Two game levels that nobody on this project made (tests/levels/, with
their licence), baked once and asked what users ask: the pieces, routes
between located positions, positions snapped to the floor, 3-D paths on it,
a link between two islands, saving and loading.

Baking both takes about 11 s on CPython and 3 s on PyPy, so the module's
tests run in one xdist worker (scripts/env.sh passes --dist loadgroup) and
bake each level once per run; nothing is kept on disk between runs."""

import math
import pathlib
import warnings

import numpy as np
import pytest

import meshway
from meshway_tools import Level, bake_level, components, straight_path

from support import closest_on_mesh

pytestmark = [pytest.mark.xdist_group("real levels"), pytest.mark.slow]

LEVELS = pathlib.Path(__file__).resolve().parents[1] / "levels"
P = meshway.Point


@pytest.fixture(scope="module")
def real():
    """Both levels baked at the default settings, and the warnings of the bakes."""
    pytest.importorskip("trimesh")
    pytest.importorskip("pathfinder.navmesh_baker")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        baked = {name: bake_level(LEVELS / f"{name}.obj") for name in ("nav_test", "undulating")}
    return baked, [str(w.message) for w in caught]


@pytest.fixture(scope="module")
def floor_points(real):
    """For each level, 120 points on its file's floor: triangles facing up
    within 25 degrees, sampled by area from a fixed seed."""
    import trimesh

    points = {}
    for name in real[0]:
        mesh = trimesh.load(LEVELS / f"{name}.obj", force="mesh", process=False)
        corners = np.asarray(mesh.vertices)[np.asarray(mesh.faces)]
        normal = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        area = np.linalg.norm(normal, axis=1)
        floor = np.flatnonzero(normal[:, 1] > math.cos(math.radians(25)) * area)
        rng = np.random.default_rng(19)
        chosen = rng.choice(floor, 120, p=area[floor] / area[floor].sum())
        r1, r2 = np.sqrt(rng.random(120))[:, None], rng.random(120)[:, None]
        t = corners[chosen]
        points[name] = ((1 - r1) * t[:, 0] + r1 * (1 - r2) * t[:, 1] + r1 * r2 * t[:, 2]).tolist()
    return points


def test_pieces(real):
    levels, caught = real
    nav_test, undulating = levels["nav_test"], levels["undulating"]
    # Three islands, and the tops of blocks and pillars that the agent can
    # stand on but not reach.
    assert caught == ["the baked mesh falls apart into 17 pieces: the largest holds 77 of its 158 polygons"]
    assert len(nav_test.polygons) == 158 and nav_test.components()[:3] == [77, 25, 21]
    assert len(nav_test.components()) == 17
    assert undulating.components() == [216]


@pytest.mark.parametrize("name", ["nav_test", "undulating"])
def test_routes_between_located_positions(real, floor_points, name):
    level = real[0][name]
    pieces = components(level.nodes, level.edges)
    located = [(p, level.locate(*p)) for p in floor_points[name]]
    located = [(p, node) for p, node in located if node is not None]
    assert len(located) >= 20
    reached = 0
    for (_, start), (goal_at, goal) in zip(located, located[1:]):
        target = level.to_mesh(goal_at)
        path = meshway.find_path(level.nodes, level.edges, start, goal, target)
        assert (path[-1].x, path[-1].y) == (target.x, target.y)
        if pieces[start] != pieces[goal]:
            assert len(path) == 1
        elif start != goal:
            assert len(path) > 1
            reached += 1
    assert reached >= 5


@pytest.mark.parametrize("name", ["nav_test", "undulating"])
def test_nearest_on_floor_points(real, floor_points, name):
    level = real[0][name]
    snapped = located = 0
    for position in floor_points[name]:
        distance, _ = closest_on_mesh(level.vertices, level.polygons, position)
        found = level.nearest(*position)
        if distance > level.snap_distance:
            assert found is None
            continue
        snapped += 1
        assert math.isclose(math.dist(found.point, position), distance, rel_tol=1e-9, abs_tol=1e-9)
        node = level.locate(*position)
        if node is not None:
            located += 1
            # The storey that locate picks, or one that meets it there.
            assert abs(level.height_at(node, position[0], position[2]) - found.point[1]) <= level.cell_height + distance
    # The margin the bake leaves along walls: floor points that locate
    # misses, nearest finds.
    assert snapped > located


def rounding(level):
    """How far apart float32 coordinates lie at the level's largest: the
    plane points of paths are meshway's float32 points (undulating.obj lies
    about 5 km from its origin, where they are 0.5 mm apart)."""
    return float(np.spacing(np.float32(np.abs(level.vertices).max())))


def pairs_in_one_piece(level, points, count):
    """Pairs of floor points near the mesh whose polygons are in one piece."""
    pieces = components(level.nodes, level.edges)
    near = [p for p in points if level.nearest(*p) is not None]
    pairs = [(a, b) for a, b in zip(near, near[7:] + near[:7])
             if pieces[level.nearest(*a).node] == pieces[level.nearest(*b).node]]
    return pairs[:count]


@pytest.mark.parametrize("straight", [True, False], ids=["straight", "midpoints"])
@pytest.mark.parametrize("name", ["nav_test", "undulating"])
def test_3d_paths_stay_on_the_floor(real, floor_points, name, straight):
    level = real[0][name]
    pairs = pairs_in_one_piece(level, floor_points[name], 20)
    assert len(pairs) == 20
    near = 2 * rounding(level)
    for a, b in pairs:
        path = level.path(a, b, straight=straight)
        start, goal = level.nearest(*a), level.nearest(*b)
        assert math.dist(path[0], start.point) < near and math.dist(path[-1], goal.point) < near
        for point in path:
            assert closest_on_mesh(level.vertices, level.polygons, point)[0] < near
        if straight:
            ends = [level.to_mesh(s.point) for s in (start, goal)]
            plane = straight_path(level.nodes, level.edges, start.node, goal.node, *ends)
            assert [(x, z) for x, _, z in path] == [level.from_mesh(p) for p in plane]


@pytest.mark.parametrize("name", ["nav_test", "undulating"])
def test_paths_agree_with_path(real, floor_points, name):
    level = real[0][name]
    points = np.array(floor_points[name][:60])
    starts, goals = points[:30], points[30:]
    for straight in (True, False):
        assert level.paths(starts, goals, straight=straight, threads=2) == [
            level.path(s, g, straight=straight) for s, g in zip(starts, goals)]


def test_link_joins_two_islands_and_survives_saving(real, floor_points, tmp_path):
    baked = real[0]["nav_test"]
    path = tmp_path / "nav_test.npz"
    baked.save(path)
    level = Level.load(path)  # a copy to change
    # The closest corners of the largest island and the third piece, the
    # island east of it, 3 m apart across the gap.
    pieces = components(level.nodes, level.edges)
    corners = [np.unique([v for p in np.flatnonzero(pieces == k) for v in level.polygons[p]]) for k in (0, 2)]
    gaps = np.linalg.norm(level.vertices[corners[0]][:, None] - level.vertices[corners[1]][None], axis=2)
    i, j = np.unravel_index(np.argmin(gaps), gaps.shape)
    a, b = level.vertices[corners[0][i]].tolist(), level.vertices[corners[1][j]].tolist()
    here = [p for p in floor_points["nav_test"] if level.nearest(*p) and pieces[level.nearest(*p).node] == 0]
    there = [p for p in floor_points["nav_test"] if level.nearest(*p) and pieces[level.nearest(*p).node] == 2]
    assert level.path(here[0], there[0]) is None

    link = level.add_link(a, b)
    assert (link.start_node, link.end_node) == (level.nearest(*a).node, level.nearest(*b).node)
    assert level.components()[:2] == [77 + 21, 25] and len(level.components()) == 16
    for straight in (True, False):
        for start, goal, first, second in [(here[0], there[0], link.start, link.end),
                                           (there[1], here[1], link.end, link.start)]:
            walk = level.path(start, goal, straight=straight)
            # The link's two ends, one after the other.
            k = next(k for k, point in enumerate(walk) if math.dist(point, first) < 1e-4)
            assert math.dist(walk[k + 1], second) < 1e-4

    level.save(path)
    loaded = Level.load(path)
    assert loaded.links == level.links
    assert (loaded.nodes.tobytes(), loaded.edges.tobytes()) == (level.nodes.tobytes(), level.edges.tobytes())
    starts, goals = np.array(here[:10]), np.array(there[:10])
    assert loaded.paths(starts, goals) == level.paths(starts, goals)
    assert all(p is not None for p in loaded.paths(starts, goals))
