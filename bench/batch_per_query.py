"""Per-query cost of meshway_tools.find_paths beside a loop of find_path calls.

    python bench/batch_per_query.py                                  # generated grids
    python bench/batch_per_query.py --graph bench/out/graphs/recast-10000
    python bench/batch_per_query.py --side 300 --queries 20000 --threads 1,2,4,0

--graph takes a graph written by bench/run.sh (PREFIX.nodes, .edges and
.queries, whose queries are repeated up to --queries); otherwise a walled grid
of examples/batch_queries.py, with random queries inside its largest piece.
For each way, the least over --rounds runs of the whole batch, per query: the
loop of find_path calls, find_paths on each number of threads (0: every core
the process may use), and find_paths(straight=True) on 1 thread and on every
core. Checks that the batch's routes are the loop's, bit for bit.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

import meshway
from meshway_tools import EDGE_DTYPE, NODE_DTYPE, components, find_paths

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))


def graph_and_queries(args):
    rng = np.random.default_rng(args.seed)
    if args.graph:
        nodes = np.fromfile(args.graph + ".nodes", dtype=NODE_DTYPE)
        edges = np.fromfile(args.graph + ".edges", dtype=EDGE_DTYPE)
        pairs = np.fromfile(args.graph + ".queries", dtype="<u8").reshape(-1, 2).astype(np.int64)
        pairs = pairs[np.arange(args.queries) % len(pairs)]
        name = os.path.basename(args.graph)
    else:
        import batch_queries

        nodes, edges = batch_queries.grid_mesh(args.side, seed=args.seed)
        piece = components(nodes, edges)
        largest = np.flatnonzero(piece == np.bincount(piece).argmax())
        pairs = rng.choice(largest, size=(args.queries, 2))
        name = f"grid {args.side}x{args.side}"
    centroid = np.stack([nodes["centroid"]["x"], nodes["centroid"]["y"]], axis=1)
    return name, nodes, edges, pairs[:, 0], pairs[:, 1], centroid[pairs[:, 0]], centroid[pairs[:, 1]]


def least(call, rounds):
    best = float("inf")
    for _ in range(rounds):
        began = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - began)
    return best


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--graph", help="PREFIX of a graph written by bench/run.sh")
    parser.add_argument("--side", type=int, default=100, help="side of the generated grid (default 100)")
    parser.add_argument("--queries", type=int, default=10000, help="queries in the batch (default 10000)")
    parser.add_argument("--threads", default="1,2,4,0", help="numbers of threads, 0 for every core (default 1,2,4,0)")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each way, the least counts (default 3)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    name, nodes, edges, starts, targets, start_points, target_points = graph_and_queries(args)
    q = len(starts)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{name}: {len(nodes)} nodes, {len(edges)} edges, {q} queries, "
          f"{sys.implementation.name} {sys.version.split()[0]}, {cores} usable cores")

    points = [meshway.Point(float(x), float(y)) for x, y in target_points]
    start_list, target_list = starts.tolist(), targets.tolist()
    find_path = meshway.find_path

    def loop():
        return [find_path(nodes, edges, s, t, p) for s, t, p in zip(start_list, target_list, points)]

    routes = loop()
    reference = find_paths(nodes, edges, starts, targets, target_points)
    flat = np.array([(p.x, p.y) for route in routes for p in route], np.float32).reshape(-1, 2)
    if flat.tobytes() != reference.points.tobytes():
        print("the batch's routes differ from the loop's", file=sys.stderr)
        return 1

    def row(label, seconds, base=None):
        extra = "" if base is None else f"  {base / seconds:5.2f}x the queries/s of 1 thread"
        print(f"{label:<38} {seconds / q * 1e9:10.0f} ns/query{extra}")

    row("loop of find_path", least(loop, args.rounds))
    for straight in (False, True):
        base = None
        for threads in [int(t) for t in args.threads.split(",")]:
            if straight and threads not in (1, 0):
                continue
            seconds = least(lambda: find_paths(nodes, edges, starts, targets, target_points,
                                               start_points=start_points, straight=straight,
                                               threads=threads), args.rounds)
            base = seconds if threads == 1 else base
            label = f"find_paths{', straight' if straight else ''}, threads={threads}"
            row(label + (f" ({cores})" if threads == 0 else ""), seconds, None if threads == 1 else base)
    return 0


if __name__ == "__main__":
    sys.exit(main())
