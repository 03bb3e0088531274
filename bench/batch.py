"""meshway_tools.find_paths, the batch search, beside Detour in the same process.

Three steps, each a command:

- ``prepare`` (CPython, once per run): the query sets. On the Recast meshes
  that meshway_bench wrote, random pairs of distinct polygons of the largest
  piece, between their centres. On the level files, bake_level's arrays
  (written beside the queries, so that both interpreters search the same
  arrays) and random pairs of points on the baked polygons, each located in
  both meshes: in the baked one by Level.locate, in Detour's (built by
  Recast from the same file, libmeshway_detour.so) by findNearestPoly, the
  same x and z in both. A pair is kept when both reach its target (Detour's
  corridor whole, its findStraightPath too).
- ``measure`` (each interpreter): per query set, one pass over every query
  by each of: find_paths; find_paths with straight=True; Detour's findPath;
  findPath then findStraightPath over its corridor; the batch's C++ alone
  (run_batch, libmeshway_floor.so); a loop of the core's astar_search; and
  over the first --loop-queries queries, a loop of find_path calls and a
  loop of straight_path calls, each beside find_paths over those queries.
  The passes take turns, round after round (the loops in rounds of their
  own, after the others); each pass is timed as the other peers are (one
  call when it takes at least --min-ns, else the mean of a batch that
  does), and a column's figure is the median over the rounds, per query.
  Before timing, find_paths must equal the loop of find_path calls bit for
  bit (x, y), and with straight=True the loop of straight_path calls.
- ``threads`` (each interpreter): one batch of --queries queries over one
  mesh at 1, 2, 4 threads and every usable core, in one process, the counts
  taking turns round after round (their order turned each round); the
  median seconds of each count, queries per second, and the load average
  before and after. The routes must not depend on the thread count.

Writes JSON to --out, with the checks that failed (report.py then fails the
run). Runs under CPython
and PyPy (Python 3.9, NumPy 1.x or 2.x).
"""

import argparse
import ctypes
import gc
import hashlib
import json
import os
import platform
import statistics
import sys
import time

import numpy as np

import meshway
from meshway_tools import EDGE_DTYPE, NODE_DTYPE, components, find_paths, straight_path
from python_peers import time_call  # beside this script

P = ctypes.c_void_p
SIZE = ctypes.c_size_t
U64 = ctypes.c_uint64


def load_detour(path):
    lib = ctypes.CDLL(path)
    lib.detour_open_generated.argtypes = [U64, U64, ctypes.c_char_p, SIZE]
    lib.detour_open_generated.restype = P
    lib.detour_open_level.argtypes = [ctypes.c_char_p, ctypes.c_char_p, SIZE]
    lib.detour_open_level.restype = P
    lib.detour_open_saved.argtypes = [ctypes.c_char_p, ctypes.c_char_p, SIZE]
    lib.detour_open_saved.restype = P
    lib.detour_save.argtypes = [P, ctypes.c_char_p, ctypes.c_char_p, SIZE]
    lib.detour_save.restype = ctypes.c_int
    lib.detour_close.argtypes = [P]
    lib.detour_polygons.argtypes = [P]
    lib.detour_polygons.restype = U64
    lib.detour_build_seconds.argtypes = [P]
    lib.detour_build_seconds.restype = ctypes.c_double
    lib.detour_locate.argtypes = [P, P, P, P]
    lib.detour_locate.restype = ctypes.c_int64
    lib.detour_answer.argtypes = [P, P, P, P, P, SIZE, ctypes.c_int, P, P, P]
    lib.detour_answer.restype = ctypes.c_int
    lib.detour_time.argtypes = [P, P, P, P, P, SIZE, ctypes.c_int, ctypes.c_double]
    lib.detour_time.restype = ctypes.c_double
    return lib


def load_floor(path):
    lib = ctypes.CDLL(path)
    lib.meshway_floor_loop_time.argtypes = [P, SIZE, P, SIZE, P, P, SIZE, ctypes.c_double]
    lib.meshway_floor_loop_time.restype = ctypes.c_double
    lib.meshway_floor_batch_time.argtypes = [P, SIZE, P, SIZE, P, P, P, P, SIZE, ctypes.c_int, SIZE,
                                             ctypes.c_double]
    lib.meshway_floor_batch_time.restype = ctypes.c_double
    return lib


class Detour:
    """One Detour mesh of libmeshway_detour.so."""

    def __init__(self, lib, handle):
        self.lib = lib
        self.handle = handle
        self.polygons = lib.detour_polygons(handle)
        self.build_seconds = lib.detour_build_seconds(handle)

    @classmethod
    def open(cls, lib, generated=None, level=None, saved=None):
        error = ctypes.create_string_buffer(512)
        if generated is not None:
            handle = lib.detour_open_generated(generated[0], generated[1], error, len(error))
        elif saved is not None:
            handle = lib.detour_open_saved(saved.encode(), error, len(error))
        else:
            handle = lib.detour_open_level(level.encode(), error, len(error))
        if not handle:
            sys.exit("Detour mesh: " + error.value.decode())
        return cls(lib, handle)

    def save(self, path):
        error = ctypes.create_string_buffer(512)
        if self.lib.detour_save(self.handle, path.encode(), error, len(error)) != 0:
            sys.exit("Detour mesh: " + error.value.decode())

    def close(self):
        self.lib.detour_close(self.handle)

    def locate(self, position, half_extents):
        p = np.array(position, np.float32)
        e = np.array(half_extents, np.float32)
        nearest = np.zeros(3, np.float32)
        node = self.lib.detour_locate(self.handle, p.ctypes.data, e.ctypes.data, nearest.ctypes.data)
        return (None, None) if node < 0 else (int(node), nearest)

    def _arguments(self, q):
        positions = [q.get("detour_start_positions"), q.get("detour_target_positions")]
        return [q["detour_starts"].ctypes.data, q["detour_targets"].ctypes.data] + [
            None if a is None else a.ctypes.data for a in positions] + [len(q["detour_starts"])]

    def answer(self, q, straight):
        count = len(q["detour_starts"])
        whole = np.zeros(count, np.uint8)
        polys = np.zeros(count, np.uint32)
        corners = np.zeros(count, np.uint32)
        if self.lib.detour_answer(self.handle, *self._arguments(q), int(straight), whole.ctypes.data,
                                  polys.ctypes.data, corners.ctypes.data) != 0:
            sys.exit("Detour: a query names a polygon out of range")
        return whole.astype(bool), polys, corners

    def time(self, q, straight, min_ns):
        return self.lib.detour_time(self.handle, *self._arguments(q), int(straight), min_ns)


# ---------------------------------------------------------------------------
# prepare


def draw_pairs(count, nodes, edges, detour, rng):
    """Random pairs of distinct nodes of the largest piece, between their
    centres, kept where Detour's corridor and corners come out whole (all,
    without Detour)."""
    members = np.flatnonzero(components(nodes, edges) == 0)
    kept = {"starts": [], "targets": []}
    dropped = 0
    while len(kept["starts"]) < count:
        s, t = rng.choice(members, size=(2, 2 * count))
        distinct = s != t
        q = {"detour_starts": s[distinct].astype(np.uint64), "detour_targets": t[distinct].astype(np.uint64)}
        whole = detour.answer(q, straight=True)[0] if detour else np.ones(len(q["detour_starts"]), bool)
        dropped += int((~whole).sum())
        kept["starts"] += s[distinct][whole].tolist()
        kept["targets"] += t[distinct][whole].tolist()
    starts = np.array(kept["starts"][:count], np.uint64)
    targets = np.array(kept["targets"][:count], np.uint64)
    centroid = nodes["centroid"]
    xy = np.stack([centroid["x"], centroid["y"]], axis=1).astype(np.float32)
    return {
        "starts": starts, "targets": targets,
        "start_points": np.ascontiguousarray(xy[starts.astype(np.int64)]),
        "target_points": np.ascontiguousarray(xy[targets.astype(np.int64)]),
        "detour_starts": starts, "detour_targets": targets,
    }, dropped


def level_point(level, detour, polygons, weights, rng):
    """A random point on one of `polygons` of the baked level (a polygon
    drawn by its area, then a point in one of its fan triangles, drawn
    alike: uniform over the polygons' floor) that Detour's mesh
    holds too: (baked node, Detour's node, the point in the baked arrays
    (x and z in cost units), Detour's position: the same x and z, Detour's
    height); None when Detour's mesh is not there."""
    chosen = rng.choice(polygons, p=weights / weights.sum())
    polygon = level.polygons[chosen]
    corners = level.vertices[polygon]
    fans = [fan_area(corners[[0, k, k + 1]]) for k in range(1, len(polygon) - 1)]
    k = 1 + rng.choice(len(fans), p=np.array(fans) / sum(fans))
    x, y, z = (rng.dirichlet([1.0, 1.0, 1.0]) @ corners[[0, k, k + 1]]).tolist()
    x, z = float(np.float32(x)), float(np.float32(z))  # as meshway stores them
    node = level.locate(x, y, z)
    if node is None:
        return None
    y = level.height_at(node, x, z)
    # The baker puts its vertices a cell height below Recast's: look a
    # metre up and down, within a centimetre across.
    detour_node, nearest = detour.locate((x, y, z), (0.01, 1.0, 0.01))
    if detour_node is None or abs(float(nearest[0]) - x) > 1e-4 or abs(float(nearest[2]) - z) > 1e-4:
        return None
    point = level.to_mesh((x, y, z))
    return node, detour_node, (point.x, point.y), (x, float(nearest[1]), z)


def fan_area(triangle):
    """Area of a triangle seen from above (y up)."""
    (ax, _, az), (bx, _, bz), (cx, _, cz) = triangle.tolist()
    return abs((bx - ax) * (cz - az) - (cx - ax) * (bz - az)) / 2


def level_queries(level, detour, count, rng):
    """`count` pairs of points, the second on the baked piece of the first,
    kept where both meshes reach the second from the first; and how many
    points were drawn."""
    labels = components(level.nodes, level.edges)
    everywhere = np.arange(len(level.polygons))
    pieces = [np.flatnonzero(labels == k) for k in range(labels.max() + 1)]
    area = np.array([sum(fan_area(level.vertices[p][[0, k, k + 1]]) for k in range(1, len(p) - 1))
                     for p in level.polygons])
    drawn = 0

    def draw(polygons):
        nonlocal drawn
        while True:
            drawn += 1
            point = level_point(level, detour, polygons, area[polygons], rng)
            if point is not None:
                return point

    def pair():
        start = draw(everywhere)
        return start, draw(pieces[labels[start[0]]])

    pairs = [pair() for _ in range(count)]
    while True:
        q = {
            "starts": np.array([a[0] for a, _ in pairs], np.uint64),
            "targets": np.array([b[0] for _, b in pairs], np.uint64),
            "start_points": np.array([a[2] for a, _ in pairs], np.float32),
            "target_points": np.array([b[2] for _, b in pairs], np.float32),
            "detour_starts": np.array([a[1] for a, _ in pairs], np.uint64),
            "detour_targets": np.array([b[1] for _, b in pairs], np.uint64),
            "detour_start_positions": np.array([a[3] for a, _ in pairs], np.float32),
            "detour_target_positions": np.array([b[3] for _, b in pairs], np.float32),
        }
        reached = find_paths(level.nodes, level.edges, q["starts"], q["targets"], q["target_points"]).reached
        both = reached & detour.answer(q, straight=True)[0]
        if both.all():
            return q, drawn
        # Pieces that Detour's mesh has apart: a new pair there.
        pairs = [p if ok else pair() for p, ok in zip(pairs, both.tolist())]


def file_digest(paths):
    digest = hashlib.sha1()
    for path in paths:
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def baked(obj, cache):
    """bake_level's arrays of a level file, kept in `cache` while the file
    and the toolkit's sources stay the same."""
    import meshway_tools

    from meshway_tools import bake_level

    package = os.path.dirname(meshway_tools.__file__)
    sources = sorted(os.path.join(package, f) for f in os.listdir(package) if f.endswith(".py"))
    stamp = file_digest([obj] + sources)
    name = os.path.splitext(os.path.basename(obj))[0]
    path = os.path.join(cache, name + ".level.npz")
    if os.path.exists(path):
        kept = np.load(path, allow_pickle=False)
        if str(kept["stamp"]) == stamp:
            return kept, None
    import warnings

    began = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # nav_test.obj: islands, by design
        level = bake_level(obj)
    seconds = time.perf_counter() - began
    flat = np.array([i for p in level.polygons for i in p], np.int64)
    sizes = np.array([len(p) for p in level.polygons], np.int64)
    np.savez(path, stamp=np.array(stamp), vertices=level.vertices, flat=flat, sizes=sizes,
             bake_seconds=np.array(seconds))
    return np.load(path, allow_pickle=False), seconds


def write_set(directory, info, q, nodes=None, edges=None):
    """A query set: its description, its queries, and its arrays unless they
    are a graph's of meshway_bench."""
    name = info["name"]
    if nodes is not None:
        nodes.tofile(os.path.join(directory, name + ".nodes"))
        edges.tofile(os.path.join(directory, name + ".edges"))
    np.savez(os.path.join(directory, name + ".queries.npz"), **q)
    with open(os.path.join(directory, name + ".json"), "w") as f:
        json.dump(info, f)


def detour_summary(detour, q):
    _, polys, corners = detour.answer(q, straight=True)
    return {"detour_polygons": int(detour.polygons), "detour_build_seconds": detour.build_seconds,
            "detour_median_corridor": float(np.median(polys)),
            "detour_median_corners": float(np.median(corners))}


def prepare_level(obj, count, rng, detour_lib, directory):
    """The query set of one level, on bake_level's arrays."""
    from meshway_tools import Level

    kept, seconds = baked(obj, directory)
    sizes = kept["sizes"].tolist()
    flat = kept["flat"].tolist()
    polygons, at = [], 0
    for n in sizes:
        polygons.append(flat[at:at + n])
        at += n
    # The Level as bake_level made it, at its default settings.
    level = Level(kept["vertices"], polygons)
    detour = Detour.open(detour_lib, level=obj)
    q, tried = level_queries(level, detour, count, rng)
    name = os.path.splitext(os.path.basename(obj))[0]
    info = {"kind": "level", "file": obj, "bake_seconds": float(kept["bake_seconds"]),
            "baked_now": seconds is not None, "pieces": level.components(), "points_drawn": tried,
            "queries": count, "nodes": len(level.nodes), "edges": len(level.edges)}
    info.update(detour_summary(detour, q))
    detour.close()
    write_set(directory, dict(info, name=name), q, level.nodes, level.edges)
    return [name]


def prepare_graph(name, count, rng, detour_lib, graphs, directory, seed):
    set_name, suffix = name, ""
    if "@" in name:  # the same mesh, another set of queries
        name, suffix = name.split("@")
        set_name = name + "-" + suffix
        rng = np.random.default_rng(seed * 1000003 + 7)
    prefix = os.path.join(graphs, name)
    nodes = np.fromfile(prefix + ".nodes", dtype=NODE_DTYPE)
    edges = np.fromfile(prefix + ".edges", dtype=EDGE_DTYPE)
    with open(prefix + ".cpp.json") as f:
        graph = json.load(f)["graph"]
    detour = None
    if not suffix:  # a set for meshway alone has no need of Detour
        detour = Detour.open(detour_lib, generated=(graph["size"], graph["seed"]))
        if detour.polygons != len(nodes):
            sys.exit("%s: Detour's mesh has %d polygons, the graph %d nodes" % (name, detour.polygons, len(nodes)))
    q, dropped = draw_pairs(count, nodes, edges, detour, rng)
    info = {"kind": "recast", "name": set_name, "graph": prefix, "detour_partial_dropped": dropped,
            "queries": count, "nodes": len(nodes), "edges": len(edges)}
    if detour is not None:
        info.update(detour_summary(detour, q))
        # Built once per run: the interpreters read its tiles back.
        info["navmesh"] = os.path.join(directory, set_name + ".navmesh")
        detour.save(info["navmesh"])
        detour.close()
    write_set(directory, info, q)
    return [set_name]


def prepare(args):
    detour_lib = load_detour(args.detour)
    os.makedirs(args.dir, exist_ok=True)
    for entry in args.make.split(","):
        name, count = entry.rsplit(":", 1)
        rng = np.random.default_rng(args.seed)
        began = time.perf_counter()
        if name.endswith(".obj"):
            made = prepare_level(name, int(count), rng, detour_lib, args.dir)
        else:
            made = prepare_graph(name, int(count), rng, detour_lib, args.graphs, args.dir, args.seed)
        with open(os.path.join(args.dir, made[0] + ".json")) as f:
            info = json.load(f)
        print("  batch queries %-22s %6d queries, %6d nodes (Detour: %s polygons), %.1f s"
              % (",".join(made), info["queries"], info["nodes"], info.get("detour_polygons", "-"),
                 time.perf_counter() - began), file=sys.stderr)


# ---------------------------------------------------------------------------
# measure


def load_set(directory, name):
    with open(os.path.join(directory, name + ".json")) as f:
        info = json.load(f)
    if info["kind"] == "level":
        base = os.path.join(directory, name)
    else:
        base = info["graph"]
    nodes = np.fromfile(base + ".nodes", dtype=NODE_DTYPE)
    edges = np.fromfile(base + ".edges", dtype=EDGE_DTYPE)
    with np.load(os.path.join(directory, name + ".queries.npz")) as kept:
        q = {k: np.ascontiguousarray(kept[k]) for k in kept.files}
    return info, nodes, edges, q


def same_bits(a, b):
    a = np.ascontiguousarray(a, np.float32)
    b = np.ascontiguousarray(b, np.float32)
    return a.shape == b.shape and a.view(np.uint32).tolist() == b.view(np.uint32).tolist()


def check(nodes, edges, q, problems, name):
    """find_paths against the loops of single calls, bit for bit."""
    paths = find_paths(nodes, edges, q["starts"], q["targets"], q["target_points"])
    pulled = find_paths(nodes, edges, q["starts"], q["targets"], q["target_points"],
                        start_points=q["start_points"], straight=True)
    bad = bad_straight = 0
    corners = []
    for i, (s, t) in enumerate(zip(q["starts"].tolist(), q["targets"].tolist())):
        sp = meshway.Point(*q["start_points"][i].tolist())
        tp = meshway.Point(*q["target_points"][i].tolist())
        single = [(p.x, p.y) for p in meshway.find_path(nodes, edges, s, t, tp)]
        if not same_bits(paths[i], single) or not paths.reached[i]:
            bad += 1
        one = straight_path(nodes, edges, s, t, sp, tp)
        if one is None or not same_bits(pulled[i], one):
            bad_straight += 1
        corners.append(len(pulled[i]))
    if bad:
        problems.append("%s: find_paths differs from find_path on %d of %d queries" % (name, bad, len(corners)))
    if bad_straight:
        problems.append("%s: find_paths(straight=True) differs from straight_path on %d of %d queries"
                        % (name, bad_straight, len(corners)))
    return {"median_waypoints": float(np.median(np.diff(paths.offsets))),
            "median_corners": float(np.median(corners))}


def passes(nodes, edges, q, detour, floor, min_ns, loop_queries):
    """The timed passes of one query set: name -> (function giving ns per
    pass, queries in the pass). The loops of single calls, and find_paths
    beside them, take the first `loop_queries` queries."""
    starts, targets = q["starts"], q["targets"]
    tp, sp = q["target_points"], q["start_points"]
    count = len(starts)
    some = min(count, loop_queries)
    s_list, t_list = starts[:some].tolist(), targets[:some].tolist()
    tp_list = [meshway.Point(x, y) for x, y in tp[:some].tolist()]
    sp_list = [meshway.Point(x, y) for x, y in sp[:some].tolist()]
    find_path = meshway.find_path
    arrays = (nodes.ctypes.data, len(nodes), edges.ctypes.data, len(edges))

    def find_path_loop():
        for s, t, p in zip(s_list, t_list, tp_list):
            find_path(nodes, edges, s, t, p)

    def straight_path_loop():
        for s, t, a, b in zip(s_list, t_list, sp_list, tp_list):
            straight_path(nodes, edges, s, t, a, b)

    def batch(n, straight=False):
        s, t, a, b = starts[:n], targets[:n], sp[:n], tp[:n]
        if straight:
            return lambda: time_call(lambda: find_paths(nodes, edges, s, t, b, start_points=a, straight=True), min_ns)
        return lambda: time_call(lambda: find_paths(nodes, edges, s, t, b), min_ns)

    def floor_batch(straight):
        return floor.meshway_floor_batch_time(*arrays, starts.ctypes.data, targets.ctypes.data, tp.ctypes.data,
                                              sp.ctypes.data, count, int(straight), 1, min_ns)

    return {
        "batch": (batch(count), count),
        "detour": (lambda: detour.time(q, False, min_ns), count),
        "batch_straight": (batch(count, True), count),
        "detour_straight": (lambda: detour.time(q, True, min_ns), count),
        "find_path_loop": (lambda: time_call(find_path_loop, min_ns), some),
        "loop_batch": (batch(some), some),
        "straight_path_loop": (lambda: time_call(straight_path_loop, min_ns), some),
        "loop_batch_straight": (batch(some, True), some),
        "batch_cpp": (lambda: floor_batch(False), count),
        "batch_cpp_straight": (lambda: floor_batch(True), count),
        "core_loop": (lambda: floor.meshway_floor_loop_time(*arrays, starts.ctypes.data, targets.ctypes.data,
                                                            count, min_ns), count),
    }


BATCH_PASSES = ("batch", "detour", "batch_straight", "detour_straight", "batch_cpp", "batch_cpp_straight",
                 "core_loop")
LOOP_PASSES = ("find_path_loop", "loop_batch", "straight_path_loop", "loop_batch_straight")


def fixed_cost(nodes, edges, min_ns, rounds):
    """A find_paths call of no queries, and of one query of one node."""
    none = np.zeros(0, np.int64)
    no_points = np.zeros((0, 2), np.float32)
    one = np.zeros(1, np.int64)
    point = np.zeros((1, 2), np.float32)
    empty = min(time_call(lambda: find_paths(nodes, edges, none, none, no_points), min_ns) for _ in range(rounds))
    single = min(time_call(lambda: find_paths(nodes, edges, one, one, point), min_ns) for _ in range(rounds))
    return {"empty_call_ns": empty, "one_node_query_ns": single}


def measure(args):
    detour_lib = load_detour(args.detour)
    floor = load_floor(args.floor)
    problems = []
    out = interpreter_info()
    out["sets"] = {}
    for name in args.names.split(","):
        info, nodes, edges, q = load_set(args.dir, name)
        if info["kind"] == "level":
            detour = Detour.open(detour_lib, level=info["file"])
        else:
            detour = Detour.open(detour_lib, saved=info["navmesh"])
        if detour.polygons != info["detour_polygons"] or not detour.answer(q, straight=True)[0].all():
            problems.append("%s: Detour's mesh is not the one the queries were drawn on" % name)
        began = time.perf_counter()
        shape = check(nodes, edges, q, problems, name)
        timed = passes(nodes, edges, q, detour, floor, args.min_ns, args.loop_queries)
        # Two phases: the batch beside Detour and the C++ alone, then the
        # loops of single calls beside the batch. Under PyPy, the loops'
        # garbage would otherwise be collected during the passes after them;
        # and right after a collection that freed many objects, meshway's
        # C++ (which allocates per query) runs several times slower for a
        # while, Detour's (which does not) does not. So each phase starts
        # with a collection, then its warm-up (PyPy's JIT, the caches), and
        # no collection is forced between passes.
        ns = {}
        for phase in (BATCH_PASSES, LOOP_PASSES):
            gc.collect()
            for key in phase:
                timed[key][0]()
            for key in phase:
                ns[key] = []
            for _ in range(args.rounds):
                for key in phase:
                    run, count = timed[key]
                    value = run()
                    if value < 0:
                        sys.exit("%s: %s failed" % (name, key))
                    ns[key].append(value / count)
        detour.close()
        entry = dict(info, **shape)
        entry["loop_queries"] = timed["find_path_loop"][1]
        entry["per_query_ns"] = ns
        entry["median_ns"] = {k: statistics.median(v) for k, v in ns.items()}
        if not out.get("fixed_cost"):
            out["fixed_cost"] = fixed_cost(nodes, edges, args.min_ns, args.rounds)
        out["sets"][name] = entry
        m = entry["median_ns"]
        print("  %-8s batch %-20s %5.1f s: find_paths %.2f us/query, Detour %.2f; straight %.2f, Detour %.2f"
              % (out["interpreter"], name, time.perf_counter() - began, m["batch"] / 1e3, m["detour"] / 1e3,
                 m["batch_straight"] / 1e3, m["detour_straight"] / 1e3), file=sys.stderr)
    out["problems"] = problems
    write(args.out, out)


# ---------------------------------------------------------------------------
# threads


def usable_cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def threads(args):
    info, nodes, edges, q = load_set(args.dir, args.names)
    cores = usable_cores()
    counts = sorted({1, 2, 4, cores})
    problems = []
    reference = None
    gc.collect()  # before the warm-up: see measure
    for k in counts:  # also the warm-up
        paths = find_paths(nodes, edges, q["starts"], q["targets"], q["target_points"], threads=k)
        got = (paths.offsets.tolist(), paths.points.view(np.uint32).tolist())
        if reference is None:
            reference = got
        elif got != reference:
            problems.append("%s: find_paths gives other routes on %d threads" % (args.names, k))
    seconds = {k: [] for k in counts}
    loads = [os.getloadavg()]
    order = list(counts)
    for r in range(args.rounds):
        for k in order:
            began = time.perf_counter()
            find_paths(nodes, edges, q["starts"], q["targets"], q["target_points"], threads=k)
            seconds[k].append(time.perf_counter() - began)
        order.reverse()
        loads.append(os.getloadavg())
    queries = len(q["starts"])
    one = statistics.median(seconds[1])
    rows = []
    for k in counts:
        median = statistics.median(seconds[k])
        rows.append({"threads": k, "seconds": seconds[k], "median_seconds": median,
                     "queries_per_second": queries / median, "speedup": one / median,
                     "efficiency": one / median / k})
    out = interpreter_info()
    out.update({"set": info, "queries": queries, "cores": cores, "machine_cores": os.cpu_count(),
                "rows": rows, "load_average": [list(x) for x in loads], "problems": problems})
    write(args.out, out)
    print("  %-8s threads on %s, %d queries: %s; load %.1f to %.1f"
          % (out["interpreter"], args.names, queries,
             ", ".join("%d: %.0f q/s (%.2fx)" % (r["threads"], r["queries_per_second"], r["speedup"]) for r in rows),
             min(x[0] for x in loads), max(x[0] for x in loads)), file=sys.stderr)


def interpreter_info():
    return {"interpreter": platform.python_implementation(), "python": platform.python_version(),
            "numpy": np.__version__}


def write(path, out):
    """The results; report.py fails the run on their problems."""
    with open(path, "w") as f:
        json.dump(out, f)
    for p in out["problems"]:
        print("DISAGREEMENT: " + p, file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("step", choices=("prepare", "measure", "threads"))
    parser.add_argument("--graphs", help="prepare: meshway_bench's graph directory")
    parser.add_argument("--dir", required=True, help="the query sets' directory")
    parser.add_argument("--make", help="prepare: NAME:QUERIES,... (a graph name, NAME@TAG for another "
                                       "query set on it, or a level file)")
    parser.add_argument("--names", help="measure, threads: the query sets")
    parser.add_argument("--detour", help="libmeshway_detour.so")
    parser.add_argument("--floor", help="libmeshway_floor.so")
    parser.add_argument("--min-ns", type=float, default=1e6)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--loop-queries", type=int, default=100,
                        help="measure: the queries of the loops of single calls")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", help="measure, threads: the JSON written")
    args = parser.parse_args()
    {"prepare": prepare, "measure": measure, "threads": threads}[args.step](args)


if __name__ == "__main__":
    main()
