"""Answer a batch of find_path queries on many cores, then on many machines.

find_path holds the interpreter lock for its whole search, so Python threads
give one core's worth of queries.  ``meshway_tools.find_paths`` answers a whole
chunk of queries in one call, on native threads with the lock let go, without
the per-call cost of find_path; this recipe uses it for every chunk, and
spreads a batch of queries

- over the cores of this process: one find_paths call with ``threads=0``;
- over worker processes on this machine, the arrays shared without copying:
  saved once with ``np.save`` and opened in every worker with
  ``np.load(..., mmap_mode="r")`` (find_path takes read-only memory-mapped
  arrays as they are, so every worker reads the same pages of the page cache);
- over a Dask cluster through ``dask.distributed``: the arrays are scattered to
  every worker once, and the queries go out in chunks, each task answering its
  chunk in one find_paths call.

Routes come back as tuples of ``(x, y)`` float pairs: ``Point`` does not pickle,
on purpose, and plain floats are exact copies of its 32-bit coordinates.  The
script checks that every route equals that of a loop of find_path calls bit
for bit (exit status 1 otherwise) and prints queries per second for each way:

    python batch_queries.py                              # a generated grid; a LocalCluster
    python batch_queries.py --scheduler tcp://host:8786  # a running Dask cluster
    python batch_queries.py --nodes nodes.npy --edges edges.npy --queries 20000

Needs NumPy; the Dask part needs ``pip install "meshway[dask]"`` (``--no-dask``
leaves it out).  On a cluster of your own, every worker needs NumPy and
meshway installed.  Copy this file into your project and adapt it.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import struct
import sys
import tempfile
import time
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

import meshway

from meshway_tools import EDGE_DTYPE, NODE_DTYPE, find_paths

# (start node, target node, target x, target y): plain numbers, cheap to pickle.
Query = Tuple[int, int, float, float]
# The waypoints of one route.
Route = Tuple[Tuple[float, float], ...]


def grid_mesh(side: int, blocked: float = 0.2, seed: int = 1) -> Tuple[np.ndarray, np.ndarray]:
    """A side x side grid of unit squares, a fraction of them walled off at
    random; one node per open square, an edge to each open neighbour, costs
    in hundredths of a unit (never below the centroid distance)."""
    rng = np.random.default_rng(seed)
    open_cell = rng.random((side, side)) >= blocked
    index = np.full((side, side), -1, dtype=np.int64)
    index[open_cell] = np.arange(int(open_cell.sum()))
    ys, xs = np.nonzero(open_cell)  # row-major: the order of the node indices

    # Leaving a cell towards (dx, dy), the portal is the shared side; its
    # left end is on the left of an agent crossing it.
    moves = [  # dx, dy, left corner, right corner (offsets from the cell's corner)
        (1, 0, (1, 1), (1, 0)),
        (-1, 0, (0, 0), (0, 1)),
        (0, 1, (0, 1), (1, 1)),
        (0, -1, (1, 0), (0, 0)),
    ]
    per_move = []
    for dx, dy, left, right in moves:
        nx, ny = xs + dx, ys + dy
        inside = (nx >= 0) & (nx < side) & (ny >= 0) & (ny < side)
        to = np.full(len(xs), -1, dtype=np.int64)
        to[inside] = index[ny[inside], nx[inside]]
        per_move.append((to, left, right))
    has = np.stack([to >= 0 for to, _, _ in per_move], axis=1)  # (nodes, 4)

    nodes = np.zeros(len(xs), dtype=NODE_DTYPE)
    nodes["centroid"]["x"] = xs + 0.5
    nodes["centroid"]["y"] = ys + 0.5
    nodes["edge_count"] = has.sum(axis=1)
    nodes["edge_start"] = np.cumsum(nodes["edge_count"]) - nodes["edge_count"]

    # Edge k of a node is its k-th open move, in the order of `moves`.
    slot = nodes["edge_start"].astype(np.int64)[:, None] + np.cumsum(has, axis=1) - 1
    edges = np.zeros(int(has.sum()), dtype=EDGE_DTYPE)
    for m, (to, left, right) in enumerate(per_move):
        here = has[:, m]
        e = slot[here, m]
        edges["to"][e] = to[here]
        edges["cost"][e] = 100
        edges["left"]["x"][e] = xs[here] + left[0]
        edges["left"]["y"][e] = ys[here] + left[1]
        edges["right"]["x"][e] = xs[here] + right[0]
        edges["right"]["y"][e] = ys[here] + right[1]
    return nodes, edges


def random_queries(nodes: np.ndarray, count: int, seed: int = 2) -> List[Query]:
    """Random start and target nodes, each route ending at the target's centroid."""
    rng = np.random.default_rng(seed)
    pairs = rng.integers(0, len(nodes), size=(count, 2))
    centroid = nodes["centroid"]
    return [
        (int(s), int(t), float(centroid["x"][t]), float(centroid["y"][t]))
        for s, t in pairs
    ]


def answer(nodes: np.ndarray, edges: np.ndarray, queries: Sequence[Query], threads: int = 1) -> List[Route]:
    """Every query's route, in one find_paths call: the work of one chunk."""
    if not queries:
        return []
    starts, targets, xs, ys = zip(*queries)
    paths = find_paths(nodes, edges, starts, targets, np.stack([xs, ys], axis=1), threads=threads)
    return [tuple(map(tuple, route.tolist())) for route in paths]


def answer_one_by_one(nodes: np.ndarray, edges: np.ndarray, queries: Sequence[Query]) -> List[Route]:
    """Every query's route, in a loop of find_path calls: the reference."""
    find_path, point = meshway.find_path, meshway.Point
    return [
        tuple((p.x, p.y) for p in find_path(nodes, edges, s, t, point(x, y)))
        for s, t, x, y in queries
    ]


def chunked(queries: Sequence[Query], size: int) -> List[Sequence[Query]]:
    return [queries[i : i + size] for i in range(0, len(queries), size)]


def route_bytes(route: Route) -> bytes:
    """A route's exact bits: == would call 0.0 and -0.0 the same."""
    flat = [c for xy in route for c in xy]
    return struct.pack("<%dd" % len(flat), *flat)


def first_difference(expected: Sequence[Route], actual: Sequence[Route]) -> Optional[int]:
    """Index of the first route that differs, len(expected) if the counts
    differ, None if every route is the same bit for bit."""
    for i, (a, b) in enumerate(zip(expected, actual)):
        if route_bytes(a) != route_bytes(b):
            return i
    return None if len(expected) == len(actual) else min(len(expected), len(actual))


# --- worker processes on this machine -------------------------------------

_shared: Tuple[Any, Any] = (None, None)


def save_arrays(nodes: np.ndarray, edges: np.ndarray, directory: str) -> Tuple[str, str]:
    """Writes the arrays once, for every worker to map."""
    paths = (os.path.join(directory, "nodes.npy"), os.path.join(directory, "edges.npy"))
    np.save(paths[0], nodes)
    np.save(paths[1], edges)
    return paths


def _open_shared(nodes_path: str, edges_path: str) -> None:
    global _shared
    # Read-only maps of the same file pages in every process: no copy.
    _shared = (np.load(nodes_path, mmap_mode="r"), np.load(edges_path, mmap_mode="r"))


def _answer_shared(chunk: Sequence[Query]) -> List[Route]:
    return answer(_shared[0], _shared[1], chunk)


def _ready(_: int) -> bool:
    return _shared[0] is not None


def process_pool(paths: Tuple[str, str], workers: int) -> Any:
    """A started pool whose workers have the arrays open.  Spawned, not
    forked: the same on every platform, and safe beside threads (Dask's)."""
    pool = multiprocessing.get_context("spawn").Pool(
        workers, initializer=_open_shared, initargs=paths
    )
    pool.map(_ready, range(workers), chunksize=1)
    return pool


def answer_in_pool(pool: Any, queries: Sequence[Query], chunk_size: int) -> List[Route]:
    routes: List[Route] = []
    for part in pool.imap(_answer_shared, chunked(queries, chunk_size)):
        routes.extend(part)
    return routes


# --- a Dask cluster ---------------------------------------------------------


def answer_timed(chunk: Sequence[Query], nodes: np.ndarray, edges: np.ndarray) -> Tuple[List[Route], float]:
    """A Dask task: one chunk's routes and the seconds its loop of calls took."""
    began = time.perf_counter()
    routes = answer(nodes, edges, chunk)
    return routes, time.perf_counter() - began


def local_cluster(workers: int) -> Any:
    """Worker processes of one thread each on this machine."""
    import dask
    import dask.distributed

    # Dask's nanny sets MALLOC_TRIM_THRESHOLD_ in its workers, which also
    # stops glibc from raising its mmap threshold: every search's working
    # memory is then mapped afresh and faulted in page by page, on each
    # call.  Leave malloc as it is (in your own cluster's configuration:
    # distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_: null).
    with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
        return dask.distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
        )


def scatter_arrays(client: Any, nodes: np.ndarray, edges: np.ndarray) -> Tuple[Any, Any]:
    """Sends the arrays to every worker once; tasks then find them there."""
    if __name__ != "__main__":
        # Imported from a file the workers may not have: send the task
        # functions by value, as cloudpickle does for a script's own.
        import cloudpickle

        cloudpickle.register_pickle_by_value(sys.modules[__name__])
    nodes_future, edges_future = client.scatter([nodes, edges], broadcast=True, hash=False)
    return nodes_future, edges_future


def answer_on_dask(
    client: Any, arrays: Tuple[Any, Any], queries: Sequence[Query], chunk_size: int
) -> Tuple[List[Route], List[float]]:
    """Routes in query order, and the search seconds of each chunk."""
    from dask.distributed import as_completed

    chunks = chunked(queries, chunk_size)
    futures = client.map(
        answer_timed, chunks, nodes=arrays[0], edges=arrays[1], pure=False
    )
    order = {future.key: i for i, future in enumerate(futures)}
    parts: List[Any] = [None] * len(chunks)
    # Each chunk's routes travel while later chunks are still searched.
    for future, part in as_completed(futures, with_results=True):
        parts[order[future.key]] = part
    routes = [route for part, _ in parts for route in part]
    return routes, [took for _, took in parts]


# --- the command line -------------------------------------------------------


def main(argv: Optional[Sequence[str]] = None) -> int:
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", help="a .npy file of node records (with --edges)")
    parser.add_argument("--edges", help="a .npy file of edge records (with --nodes)")
    parser.add_argument("--side", type=int, default=150, help="side of the generated grid (default 150)")
    parser.add_argument("--queries", type=int, default=4000, help="queries in the batch (default 4000)")
    parser.add_argument("--chunk", type=int, default=250, help="queries per task (default 250)")
    parser.add_argument("--workers", type=int, default=min(cores, 4), help="worker processes (default: up to 4 cores)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--no-dask", action="store_true", help="leave the Dask part out")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    if (args.nodes is None) != (args.edges is None):
        parser.error("--nodes and --edges go together")
    if min(args.queries, args.chunk, args.workers, args.side) < 1:
        parser.error("--queries, --chunk, --workers and --side must be at least 1")

    client_module = None
    if not args.no_dask:
        try:
            import dask.distributed as client_module
        except ImportError:
            print('dask.distributed is not installed: pip install "meshway[dask]", or pass --no-dask',
                  file=sys.stderr)
            return 2

    if args.nodes is not None:
        nodes, edges = np.load(args.nodes), np.load(args.edges)
    else:
        nodes, edges = grid_mesh(args.side, seed=args.seed)
    queries = random_queries(nodes, args.queries, seed=args.seed + 1)
    print("mesh: %d nodes, %d edges; %d queries in chunks of %d"
          % (len(nodes), len(edges), len(queries), args.chunk))

    began = time.perf_counter()
    serial = answer_one_by_one(nodes, edges, queries)
    serial_rate = len(queries) / (time.perf_counter() - began)
    print("serial:    %10.0f queries/s (a loop of find_path calls)" % serial_rate)
    failures = 0

    def compare(name: str, routes: Sequence[Route], rate: float, where: str) -> None:
        nonlocal failures
        print("%-10s %10.0f queries/s  %.2fx serial, %s" % (name + ":", rate, rate / serial_rate, where))
        i = first_difference(serial, routes)
        if i is not None:
            failures += 1
            got = routes[i] if i < len(routes) else "no route"
            print("MISMATCH (%s): query %d %r: serial %r, got %r"
                  % (name, i, queries[min(i, len(queries) - 1)], serial[min(i, len(serial) - 1)], got))

    for threads, where in ((1, "one call, 1 thread"), (0, "one call, %d threads" % cores)):
        began = time.perf_counter()
        routes = answer(nodes, edges, queries, threads=threads)
        compare("batch", routes, len(queries) / (time.perf_counter() - began), where)

    with tempfile.TemporaryDirectory() as directory:
        paths = save_arrays(nodes, edges, directory)
        pool = process_pool(paths, args.workers)
        try:
            began = time.perf_counter()
            routes = answer_in_pool(pool, queries, args.chunk)
            rate = len(queries) / (time.perf_counter() - began)
        finally:
            pool.terminate()
            pool.join()
        compare("processes", routes, rate, "%d workers" % args.workers)

    if client_module is not None:
        if args.scheduler:
            client = client_module.Client(args.scheduler)
            cluster = None
        else:
            cluster = local_cluster(args.workers)
            client = client_module.Client(cluster)
        try:
            # Workers that join later would not have the arrays.
            client.wait_for_workers(1 if cluster is None else args.workers)
            workers = sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())
            arrays = scatter_arrays(client, nodes, edges)
            answer_on_dask(client, arrays, queries[:workers], 1)  # every worker imports meshway
            began = time.perf_counter()
            routes, seconds = answer_on_dask(client, arrays, queries, args.chunk)
            wall = time.perf_counter() - began
            # What the cluster spent beyond the searches, per chunk.
            overhead = max(0.0, wall * workers - sum(seconds)) / len(seconds)
            compare("dask", routes, len(queries) / wall,
                    "%d workers at %s, %.1f ms overhead per chunk (%.1f %% of its search)"
                    % (workers, client.scheduler.address, overhead * 1e3,
                       100 * overhead * len(seconds) / max(sum(seconds), 1e-9)))
        finally:
            client.close()
            if cluster is not None:
                cluster.close()

    if failures:
        return 1
    print("every route equals the serial one, bit for bit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
