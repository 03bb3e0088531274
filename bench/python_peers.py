"""The Python-side peers, run on the graphs and queries that meshway_bench wrote.

Each peer answers every query of a graph; its time per query is measured as in
the C++ driver (one call when it takes at least --min-ns, otherwise the mean
over a batch that does), the least over --rounds rounds. Besides the times it
records the cost of the route that the peer returned, so that the report can
check that every optimal peer found the same cost.

Runs under CPython (every peer) and under PyPy (find_path only); written for
Python 3.9 and NumPy 1.x as well as 3.11 and NumPy 2.x.
"""

import argparse
import gc
import json
import math
import platform
import sys
import time

import numpy as np

from meshway_tools import EDGE_DTYPE as EDGE, NODE_DTYPE as NODE
clock = time.perf_counter_ns


def time_call(call, min_ns):
    """Nanoseconds per call, timed as the C++ driver does."""
    began = clock()
    call()
    first = clock() - began
    if first >= min_ns:
        return float(first)
    reps = int(min_ns / max(first, 1)) + 1
    while True:
        began = clock()
        for _ in range(reps):
            call()
        total = clock() - began
        if total >= min_ns:
            return total / reps
        reps *= 2


class Graph:
    def __init__(self, prefix):
        self.nodes = np.fromfile(prefix + ".nodes", dtype=NODE)
        self.edges = np.fromfile(prefix + ".edges", dtype=EDGE)
        q = np.fromfile(prefix + ".queries", dtype="<u8").reshape(-1, 2)
        self.queries = [(int(s), int(t)) for s, t in q]
        with open(prefix + ".cpp.json") as f:
            self.cpp = json.load(f)
        self.points = np.fromfile(prefix + ".paths", dtype="<f4").reshape(-1, 2)
        self.offsets = self.cpp["path_offsets"]
        self.n = len(self.nodes)
        self._edge_list = None
        self._centroids = None

    @property
    def edge_list(self):
        """(from, to, cost) arrays in run order; the runs of these graphs are back to back."""
        if self._edge_list is None:
            counts = self.nodes["edge_count"].astype(np.int64)
            src = np.repeat(np.arange(self.n, dtype=np.int64), counts)
            starts = self.nodes["edge_start"].astype(np.int64)
            index = np.repeat(starts - np.cumsum(counts) + counts, counts) + np.arange(len(src))
            self._edge_list = (src, self.edges["to"][index].astype(np.int64),
                               self.edges["cost"][index].astype(np.int64))
        return self._edge_list

    @property
    def src(self):
        return self.edge_list[0]

    @property
    def dst(self):
        return self.edge_list[1]

    @property
    def cost(self):
        return self.edge_list[2]

    @property
    def centroids(self):
        if self._centroids is None:
            self._centroids = (self.nodes["centroid"]["x"].astype(np.float64).tolist(),
                               self.nodes["centroid"]["y"].astype(np.float64).tolist())
        return self._centroids

    def simple_edges(self):
        """One edge per (from, to) pair, the cheapest: for peers without parallel edges."""
        order = np.lexsort((self.cost, self.dst, self.src))
        s, d, c = self.src[order], self.dst[order], self.cost[order]
        keep = np.ones(len(s), dtype=bool)
        keep[1:] = (s[1:] != s[:-1]) | (d[1:] != d[:-1])
        return s[keep], d[keep], c[keep]

    def estimate(self, target):
        """The search's estimate in double precision: never above a route's cost."""
        cx, cy = self.centroids
        gx, gy = cx[target], cy[target]
        floor, hypot = math.floor, math.hypot
        return lambda v: floor(hypot(cx[v] - gx, cy[v] - gy))

    def route_cost(self, route):
        """Cost of a node route, each step along its cheapest edge."""
        nodes, edges = self.nodes, self.edges
        total = 0
        for a, b in zip(route, route[1:]):
            start, count = int(nodes[a]["edge_start"]), int(nodes[a]["edge_count"])
            run = edges[start:start + count]
            costs = run["cost"][run["to"] == b]
            if len(costs) == 0:
                return None
            total += int(costs.min())
        return total


# ---------------------------------------------------------------------------
# Peers. Each returns (setup, search): setup() builds what the peer needs
# once per graph; search(s, t) answers one query and returns its result;
# cost(result) gives the route's cost.


def peer_find_path(g):
    import meshway

    nodes, edges = g.nodes, g.edges
    half = np.float32(0.5)
    mid_x = (edges["left"]["x"] + edges["right"]["x"]) * half
    mid_y = (edges["left"]["y"] + edges["right"]["y"]) * half
    centroid = nodes["centroid"]
    targets = {t: meshway.Point(float(centroid[t]["x"]), float(centroid[t]["y"])) for _, t in g.queries}

    def search(s, t):
        return meshway.find_path(nodes, edges, s, t, targets[t])

    def cost(result, s, t, k):
        # The same waypoints as the core, bit for bit, then the target point.
        got = np.array([(p.x, p.y) for p in result], dtype="<f4")
        want = g.points[g.offsets[k]:g.offsets[k + 1]]
        if len(got) != len(want) + 1 or got[:-1].view("<u4").tolist() != want.view("<u4").tolist():
            return None
        # The route the midpoints describe, as the C++ driver follows it.
        v, total = s, 0
        for x, y in got[:-1].tolist():
            start, count = int(nodes[v]["edge_start"]), int(nodes[v]["edge_count"])
            for i in range(start, start + count):
                if mid_x[i] == x and mid_y[i] == y:
                    total += int(edges[i]["cost"])
                    v = int(edges[i]["to"])
                    break
            else:
                return None
        return total if v == t else None

    return search, cost


def peer_scipy(g):
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import dijkstra

    s_, d_, c_ = g.simple_edges()
    matrix = csr_matrix((c_.astype(np.float64), (s_, d_)), shape=(g.n, g.n))

    def search(s, t):
        return dijkstra(matrix, directed=True, indices=s)[t]

    return search, lambda result, s, t, k: int(result)


def peer_networkx(g):
    import networkx as nx

    s_, d_, c_ = g.simple_edges()
    graph = nx.DiGraph()
    graph.add_nodes_from(range(g.n))
    graph.add_weighted_edges_from(zip(s_.tolist(), d_.tolist(), c_.tolist()))

    def search(s, t):
        h = g.estimate(t)
        return nx.astar_path(graph, s, t, heuristic=lambda u, v: h(u), weight="weight")

    return search, lambda result, s, t, k: g.route_cost(result)


def peer_rustworkx(g):
    import rustworkx as rx

    graph = rx.PyDiGraph()
    graph.add_nodes_from(range(g.n))
    graph.add_edges_from(list(zip(g.src.tolist(), g.dst.tolist(), g.cost.astype(np.float64).tolist())))

    def search(s, t):
        return list(rx.digraph_astar_shortest_path(graph, s, lambda v: v == t, float, g.estimate(t)))

    return search, lambda result, s, t, k: g.route_cost(result)


def peer_igraph(g):
    import igraph

    graph = igraph.Graph(n=g.n, edges=list(zip(g.src.tolist(), g.dst.tolist())), directed=True)
    weights = g.cost.astype(np.float64).tolist()

    def search(s, t):
        return graph.get_shortest_path(s, to=t, weights=weights, mode="out", output="vpath")

    return search, lambda result, s, t, k: g.route_cost(result)


PEERS = {
    "find_path": peer_find_path,
    "scipy": peer_scipy,
    "networkx": peer_networkx,
    "rustworkx": peer_rustworkx,
    "igraph": peer_igraph,
}


def load_floor(path, g):
    """The core timed in C++ on this process's arrays (see floor.cpp)."""
    import ctypes

    lib = ctypes.CDLL(path)
    time_core = lib.meshway_floor_time
    time_core.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                          ctypes.c_uint64, ctypes.c_uint64, ctypes.c_double]
    time_core.restype = ctypes.c_double
    nodes, edges = g.nodes.ctypes.data, g.edges.ctypes.data
    n, m = len(g.nodes), len(g.edges)
    return lambda s, t, min_ns: time_core(nodes, n, edges, m, s, t, min_ns)


def run_peer(name, g, min_ns, rounds, slow_ns, floor=None):
    """Times one peer; with `floor`, the core is timed right beside it on
    every query (in alternating order), as "core_paired"."""
    began = time.perf_counter()
    search, cost = PEERS[name](g)
    setup_seconds = time.perf_counter() - began
    costs = []
    best = [math.inf] * len(g.queries)
    paired = [math.inf] * len(g.queries)
    for r in range(rounds):
        for k, (s, t) in enumerate(g.queries):
            if floor is not None and r % 2 == 1:
                paired[k] = min(paired[k], floor(s, t, min_ns))
            if r == 0:
                # The answer; a call that takes long enough is also the time.
                began = clock()
                result = search(s, t)
                elapsed = clock() - began
                costs.append(cost(result, s, t, k))
                if elapsed >= min_ns:
                    best[k] = float(elapsed)
            if best[k] < slow_ns or r == 0:
                best[k] = min(best[k], time_call(lambda: search(s, t), min_ns))
            if floor is not None and r % 2 == 0:
                paired[k] = min(paired[k], floor(s, t, min_ns))
    out = {"ns": best, "cost": costs, "setup_seconds": setup_seconds}
    if floor is not None:
        if min(paired) < 0:
            sys.exit("the core failed on a query")
        out["core_paired_ns"] = paired
    return out


def overhead(min_ns, rounds):
    """A two-node find_path against building the five record types it builds."""
    import meshway

    nodes = np.zeros(2, dtype=NODE)
    nodes[0]["edge_count"] = 1
    nodes[1]["edge_start"] = 1
    edges = np.zeros(1, dtype=EDGE)
    edges[0]["to"] = 1
    edges[0]["cost"] = 1
    target = meshway.Point(1.0, 0.0)
    find_path = meshway.find_path

    def two_nodes():
        return find_path(nodes, edges, 0, 1, target)

    # What building the two record types from their fields costs a caller,
    # so written out here rather than taken from meshway_tools.
    point = [("x", "<f4"), ("y", "<f4")]

    def record_types():
        node_point = np.dtype(point)
        np.dtype([("centroid", node_point), ("edge_start", "<u8"), ("edge_count", "<u8")])
        left, right = np.dtype(point), np.dtype(point)
        np.dtype([("to", "<u8"), ("cost", "<u4"), ("left", left), ("right", right), ("padding", "<u4")])

    def empty_call():
        return len(())

    # Short batches of the three in turn, the least of each: the machine's
    # speed may change between batches, but rarely within one.
    calls = {"find_path_two_nodes_ns": two_nodes, "record_types_ns": record_types,
             "python_call_ns": empty_call}
    results = dict.fromkeys(calls, math.inf)
    deadline = clock() + rounds * 5 * min_ns
    while clock() < deadline:
        for key, call in calls.items():
            results[key] = min(results[key], time_call(call, min_ns / 20))
    return results


# ---------------------------------------------------------------------------
# Short queries on large meshes: 4-neighbour grids of side s (every edge cost
# 100; a node on the border has self loops for its missing neighbours, so
# every node has a run of 4), queries from a node in the middle to the nodes
# 1 and 10 steps to its right.

HOP_SIDES = (32, 1000, 3163)  # about 10^3, 10^6 and 10^7 nodes
HOPS = (1, 10)


def four_neighbour_grid(side):
    n = side * side
    index = np.arange(n, dtype=np.int64)
    row, col = index // side, index % side
    nodes = np.zeros(n, dtype=NODE)
    nodes["centroid"]["x"] = (col * 100).astype(np.float32)
    nodes["centroid"]["y"] = (row * 100).astype(np.float32)
    nodes["edge_start"] = (index * 4).astype(np.uint64)
    nodes["edge_count"] = 4
    edges = np.zeros(4 * n, dtype=EDGE)
    x, y = (col * 100).astype(np.float32), (row * 100).astype(np.float32)
    for k, (dc, dr) in enumerate(((1, 0), (0, 1), (-1, 0), (0, -1))):
        inside = (col + dc >= 0) & (col + dc < side) & (row + dr >= 0) & (row + dr < side)
        run = edges[k::4]
        run["to"] = np.where(inside, index + dr * side + dc, index).astype(np.uint64)
        run["cost"] = 100
        # The shared side, from the left to the right of the walking direction.
        run["left"]["x"] = x + np.float32(50 * dc + 50 * dr)
        run["left"]["y"] = y + np.float32(50 * dr - 50 * dc)
        run["right"]["x"] = x + np.float32(50 * dc - 50 * dr)
        run["right"]["y"] = y + np.float32(50 * dr + 50 * dc)
    return nodes, edges


def resident_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def query_peak_kib(call):
    """Growth of the peak resident set over one call (Linux: the peak is reset first)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return None
    before = resident_kib("VmRSS")
    call()
    return resident_kib("VmHWM") - before


def short_queries(min_ns, rounds, floor_path):
    import ctypes

    import meshway

    floor = None
    if floor_path:
        floor = ctypes.CDLL(floor_path).meshway_floor_time
        floor.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                          ctypes.c_uint64, ctypes.c_uint64, ctypes.c_double]
        floor.restype = ctypes.c_double
    out = []
    for side in HOP_SIDES:
        began = time.perf_counter()
        nodes, edges = four_neighbour_grid(side)
        start = (side // 2) * side + side // 2 - max(HOPS) // 2
        entry = {"side": side, "nodes": len(nodes), "start": start, "hops": {}}
        for hops in HOPS:
            target = start + hops
            point = meshway.Point(float(nodes[target]["centroid"]["x"]), float(nodes[target]["centroid"]["y"]))
            result = meshway.find_path(nodes, edges, start, target, point)
            if len(result) != hops + 1:
                sys.exit("short query: %d waypoints for %d hops" % (len(result), hops))
            best, core = math.inf, math.inf
            for _ in range(rounds):
                best = min(best, time_call(lambda: meshway.find_path(nodes, edges, start, target, point), min_ns))
                if floor is not None:
                    core = min(core, floor(nodes.ctypes.data, len(nodes), edges.ctypes.data, len(edges),
                                           start, target, min_ns))
            entry["hops"][str(hops)] = {
                "find_path_ns": best,
                "core_ns": core if floor is not None else None,
                "peak_kib": query_peak_kib(lambda: meshway.find_path(nodes, edges, start, target, point)),
            }
        print("  %-8s short queries, %d nodes  %6.1f s" % (platform.python_implementation(), len(nodes),
                                                          time.perf_counter() - began), file=sys.stderr)
        out.append(entry)
        del nodes, edges
        gc.collect()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--graphs", help="directory of the graph files")
    parser.add_argument("--names", help="comma-separated graph names")
    parser.add_argument("--peers", default="find_path", help="comma-separated peers")
    parser.add_argument("--small-only", default="networkx", help="peers run only on graphs below --small-nodes")
    parser.add_argument("--small-nodes", type=int, default=20000)
    parser.add_argument("--min-ns", type=float, default=1e6)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--slow-ns", type=float, default=2e7)
    parser.add_argument("--overhead-only", action="store_true", help="measure the per-call overhead only")
    parser.add_argument("--floor", help="libmeshway_floor.so: time the core beside find_path")
    parser.add_argument("--short-queries", action="store_true", help="1- and 10-step queries on large grids")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    out = {
        "interpreter": platform.python_implementation(),
        "python": platform.python_version(),
        "numpy": np.__version__,
    }
    if args.overhead_only:
        out["overhead"] = overhead(args.min_ns, args.rounds)
    elif args.short_queries:
        out["short_queries"] = short_queries(args.min_ns, args.rounds, args.floor)
    else:
        if not args.graphs or not args.names:
            sys.exit("--graphs and --names are needed")
        peers = args.peers.split(",")
        small_only = set(args.small_only.split(","))
        for name in peers:
            if name not in PEERS:
                sys.exit("unknown peer " + name)
            if name != "find_path":
                out[name + "_version"] = __import__(name).__version__
        out["graphs"] = {}
        for graph_name in args.names.split(","):
            g = Graph(args.graphs + "/" + graph_name)
            results = {}
            for name in peers:
                if name in small_only and g.n >= args.small_nodes:
                    continue
                gc.collect()
                began = time.perf_counter()
                floor = load_floor(args.floor, g) if args.floor and name == "find_path" else None
                results[name] = run_peer(name, g, args.min_ns, args.rounds, args.slow_ns, floor)
                print("  %-8s %-14s %-10s %6.1f s" % (out["interpreter"], graph_name, name,
                                                      time.perf_counter() - began), file=sys.stderr)
            out["graphs"][graph_name] = results
    with open(args.out, "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
