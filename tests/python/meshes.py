"""The small meshes and arrays that the tests build: node and edge records by
hand, grids, squares and triangle soups, random meshes with holes, a level
made by hand, and floors for the baker.

The builders by records need only NumPy and meshway; those through
mesh_to_arrays or Level need meshway_tools (which support.py imports
anyway), floor_quads needs trimesh and imports it when called. The generated
level for the baker is level_generator.py's, which the benchmark loads too.
"""
import numpy as np

from meshway_tools import Level, mesh_to_arrays
from meshway_tools._bake_settings import BakeSettings
from support import EDGE, NODE


# ---------------------------------------------------------------- records by hand


def build(centroids, edges_of=(), runs=None):
    """Node and edge arrays: `edges_of[i]` lists node i's edges as (to, cost, left, right);
    `runs` overrides the (edge_start, edge_count) of some nodes."""
    edges_of = dict(edges_of)
    node_rows, edge_rows = [], []
    for i, centroid in enumerate(centroids):
        out = edges_of.get(i, [])
        start, count = (runs or {}).get(i, (len(edge_rows), len(out)))
        node_rows.append((centroid, start, count))
        edge_rows.extend((to, cost, left, right, 0) for to, cost, left, right in out)
    return np.array(node_rows, NODE), np.array(edge_rows, EDGE)


def build_at_origin(runs):
    """build's arrays with every centroid at the origin; runs: per node, a
    list of (to, cost, left, right)."""
    return build([(0, 0)] * len(runs), dict(enumerate(runs)))


def build_from_counts(edge_counts, targets, starts=None):
    """Nodes at the origin with runs back to back unless `starts` are given,
    edges with only their targets set."""
    nodes = np.zeros(len(edge_counts), NODE)
    nodes["edge_count"] = edge_counts
    nodes["edge_start"] = np.cumsum(edge_counts) - edge_counts if starts is None else starts
    edges = np.zeros(len(targets), EDGE)
    edges["to"] = targets
    return nodes, edges


def grid(width, height):
    """A grid of unit cells with a cost-10 edge to each neighbour."""
    nodes, edges = [], []
    for y in range(height):
        for x in range(width):
            first = len(edges)
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                if 0 <= x + dx < width and 0 <= y + dy < height:
                    mid = (x + dx / 2, y + dy / 2)
                    edges.append(((y + dy) * width + x + dx, 10, mid, mid, 0))
            nodes.append(((x, y), first, len(edges) - first))
    return np.array(nodes, NODE), np.array(edges, EDGE)


def chain(n, last_edge_to):
    """Node i leads to node i + 1; the last node's one edge leads to
    `last_edge_to`; node n (the target) is reached by nothing."""
    nodes = np.zeros(n + 1, NODE)
    nodes["centroid"]["x"][:n] = np.arange(n, dtype=np.float32)
    nodes["edge_start"][:n] = np.arange(n)
    nodes["edge_count"][:n] = 1
    nodes["edge_start"][n] = n
    edges = np.zeros(n, EDGE)
    edges["to"] = np.arange(1, n + 1)
    edges["to"][-1] = last_edge_to
    edges["cost"] = 1
    return nodes, edges


def misaligned(rows, dtype=None):
    """The records at an odd byte offset of a byte buffer; `rows` of
    `dtype`, or an array of its own dtype."""
    dtype = np.dtype(rows.dtype if dtype is None else dtype)
    raw = np.zeros(len(rows) * dtype.itemsize + 1, np.uint8)
    view = raw[1:].view(dtype)
    view[:] = rows
    return view


# ---------------------------------------------------------------- meshes through mesh_to_arrays


def squares(cells):
    """A unit square, counter-clockwise, per (x, y) cell."""
    index = {}

    def vertex(x, y):
        return index.setdefault((x, y), len(index))

    faces = [[vertex(x, y), vertex(x + 1, y), vertex(x + 1, y + 1), vertex(x, y + 1)] for x, y in cells]
    return mesh_to_arrays(sorted(index, key=index.get), faces)


def grid_soup(n, height=None, jitter=0.0, seed=0):
    """An n x n grid of unit squares as triangles: shared-index vertices and
    faces, and the same triangles with three vertices of their own each."""
    xs = np.arange(n + 1, dtype=float)
    points = np.array([(x, y) for y in xs for x in xs])
    faces = []
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            faces += [(a, a + 1, a + n + 2), (a, a + n + 2, a + n + 1)]
    faces = np.array(faces)
    soup = points[faces.ravel()]
    soup = soup + np.random.default_rng(seed).uniform(-jitter, jitter, soup.shape)
    if height is not None:
        soup = np.column_stack([soup, np.full(len(soup), height)])
    return points, faces, soup, np.arange(len(soup)).reshape(-1, 3)


def random_mesh(seed, width=9, height=7, pieces=2):
    """Pieces of a jittered triangulated grid side by side, with holes: several
    components, so some targets cannot be reached."""
    rng = np.random.default_rng(seed)
    vertices, faces = [], []
    for piece in range(pieces):
        base = len(vertices)
        for y in range(height + 1):
            for x in range(width + 1):
                vertices.append((piece * (width + 3) + x + rng.integers(-5, 6) / 16, y + rng.integers(-5, 6) / 16))

        def v(x, y):
            return base + y * (width + 1) + x

        for y in range(height):
            for x in range(width):
                if rng.random() < 0.15:
                    continue  # a hole
                a, b, c, d = v(x, y), v(x + 1, y), v(x + 1, y + 1), v(x, y + 1)
                for face in ([a, b, c], [a, c, d]) if rng.random() < 0.5 else ([a, b, d], [b, c, d]):
                    (ox, oy), (px, py), (qx, qy) = (vertices[i] for i in face)
                    if (px - ox) * (qy - oy) - (py - oy) * (qx - ox) > 0:
                        faces.append(face)
    nodes, edges = mesh_to_arrays(vertices, faces)
    return nodes, edges


# ---------------------------------------------------------------- levels


def stacked(settings=BakeSettings()):
    """A level made by hand, y up: a ground floor 10 m square at height 0 in
    two polygons (x below and above 5), and above it at height 3 an upper
    floor of one polygon, joined to nothing; bake_level's settings unless
    given."""
    vertices = np.array([(0, 0, 0), (5, 0, 0), (10, 0, 0), (10, 0, 10), (5, 0, 10), (0, 0, 10),
                         (0, 3, 0), (10, 3, 0), (10, 3, 10), (0, 3, 10)], dtype=float)
    polygons = [[0, 1, 4, 5], [1, 2, 3, 4], [6, 7, 8, 9]]
    return Level(vertices, polygons, settings)


def linked(settings=BakeSettings(), snap_distance=2.0):
    """stacked() with a ladder up, a jump down and a wider snap distance."""
    level = stacked(settings)
    level.add_link((2, 0, 2), (2, 3, 2))
    level.add_link((9, 3, 1), (9.5, 0, 1), bidirectional=False, cost=50)
    level.snap_distance = snap_distance
    return level


def positions_on(level, count, seed, spread=0.3):
    """Positions near the polygons' centroids, some of them off the mesh."""
    rng = np.random.default_rng(seed)
    centres = np.array([level.vertices[p].mean(axis=0) for p in level.polygons])
    chosen = centres[rng.integers(0, len(centres), count)]
    return chosen + rng.normal(0.0, spread, chosen.shape)


def floor_quads(quads):
    """Quads given by two opposite corners (x0, y, z0, x1, z1) on the ground
    plane, facing up, as one trimesh mesh."""
    import trimesh

    vertices, faces = [], []
    for x0, y, z0, x1, z1 in quads:
        n = len(vertices)
        vertices += [(x0, y, z0), (x0, y, z1), (x1, y, z1), (x1, y, z0)]
        faces += [(n, n + 1, n + 2), (n, n + 2, n + 3)]
    return trimesh.Trimesh(np.array(vertices, float), faces, process=False)
