"""Queries per second over worker processes and a Dask LocalCluster, at 1, 2,
4, ... workers up to the usable cores, with the recipe of
examples/batch_queries.py, on one of the graphs that meshway_bench wrote.

Queries are long: start and target in the graph's largest component, their
centroids at least half the graph's width apart.  Every worker count answers
`--per-worker` queries per worker, so each worker does the same work at every
count; the single-process figure is the same loop in one process (below).  Scaling
efficiency is throughput / (workers x single-process throughput).  Dask's
overhead per chunk is what each worker spent from the start to the end of
its last chunk beyond its searches (dispatch, transfers, gaps; not the idling
of workers that finished first), plus the last chunk's way back, per chunk,
against a chunk's mean search time.  Each figure is the best of --rounds rounds after a warm-up; the
single-process one is the best of the rounds in this process before the
workers, one round after each worker count, and the pool of one worker.

Every route must equal the single-process one bit for bit (exit status 1
otherwise).  Runs under CPython with NumPy, SciPy and dask.distributed.
"""

import argparse
import json
import math
import os
import sys
import tempfile
import time

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

import batch_queries as recipe  # the example script: PYTHONPATH=examples
from meshway_tools import EDGE_DTYPE, NODE_DTYPE

PROCESS_TARGETS = [(2, 0.8), ("all", 0.7)]
DASK_OVERHEAD_LIMIT = 0.10


def long_queries(nodes, edges, count, seed):
    n = len(nodes)
    counts = nodes["edge_count"].astype(np.int64)
    starts = nodes["edge_start"].astype(np.int64)
    src = np.repeat(np.arange(n), counts)
    index = np.repeat(starts - (np.cumsum(counts) - counts), counts) + np.arange(len(src))
    dst = edges["to"][index].astype(np.int64)
    graph = coo_matrix((np.ones(len(src)), (src, dst)), shape=(n, n))
    _, label = connected_components(graph, directed=True, connection="weak")
    members = np.flatnonzero(label == np.bincount(label).argmax())
    x = nodes["centroid"]["x"].astype(np.float64)
    y = nodes["centroid"]["y"].astype(np.float64)
    width = max(x.max() - x.min(), y.max() - y.min())
    rng = np.random.default_rng(seed)
    queries = []
    while len(queries) < count:
        s, t = rng.choice(members, size=(2, 4 * count))
        far = np.hypot(x[t] - x[s], y[t] - y[s]) >= 0.5 * width
        queries += [(int(a), int(b), float(x[b]), float(y[b])) for a, b in zip(s[far], t[far])]
    return queries[:count]


def best_of(rounds, run):
    """The result of the fastest round, and its seconds."""
    best = None
    for _ in range(rounds):
        began = time.perf_counter()
        result = run()
        took = time.perf_counter() - began
        if best is None or took < best[1]:
            best = (result, took)
    return best


def dask_round(client, arrays, batch, chunk):
    from dask.distributed import get_task_stream

    with get_task_stream(client) as stream:
        began = time.time()
        answered = recipe.answer_on_dask(client, arrays, batch, chunk)
        ended = time.time()
    return answered, stream.data, began, ended


def worker_counts(cores):
    counts, w = [], 1
    while w < cores:
        counts.append(w)
        w *= 2
    return counts + [cores]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--graph", required=True, help="prefix of the .nodes and .edges files")
    parser.add_argument("--per-worker", type=int, default=2000, help="queries per worker")
    parser.add_argument("--process-chunk", type=int, default=250)
    parser.add_argument("--dask-chunk", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--cores", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    import dask.distributed

    nodes = np.fromfile(args.graph + ".nodes", dtype=NODE_DTYPE)
    edges = np.fromfile(args.graph + ".edges", dtype=EDGE_DTYPE)
    counts = worker_counts(args.cores)
    queries = long_queries(nodes, edges, args.per_worker * counts[-1], args.seed)
    print("== throughput: %d nodes, %d workers at most, %d queries per worker"
          % (len(nodes), counts[-1], args.per_worker), file=sys.stderr)

    recipe.answer(nodes, edges, queries[:20])
    serial, took = best_of(args.rounds, lambda: recipe.answer(nodes, edges, queries[:args.per_worker]))
    single = args.per_worker / took
    problems = []

    def check(name, workers, routes):
        i = recipe.first_difference(serial, routes[:len(serial)])
        if i is not None or len(routes) != workers * args.per_worker:
            problems.append("%s at %d workers: route %s differs from the single-process one"
                            % (name, workers, i))

    rows = []
    with tempfile.TemporaryDirectory() as directory:
        paths = recipe.save_arrays(nodes, edges, directory)
        for w in counts:
            batch = queries[:w * args.per_worker]
            row = {"workers": w, "queries": len(batch)}

            pool = recipe.process_pool(paths, w)
            try:
                recipe.answer_in_pool(pool, queries[:2 * w], 1)
                routes, took = best_of(args.rounds,
                                       lambda: recipe.answer_in_pool(pool, batch, args.process_chunk))
            finally:
                pool.terminate()
                pool.join()
            check("processes", w, routes)
            row["processes_qps"] = len(batch) / took
            if w == 1:
                single = max(single, row["processes_qps"])
            by_processes = routes

            cluster = recipe.local_cluster(w)
            client = dask.distributed.Client(cluster)
            try:
                client.wait_for_workers(w)
                arrays = recipe.scatter_arrays(client, nodes, edges)
                recipe.answer_on_dask(client, arrays, queries[:2 * w], 1)
                ((routes, seconds), stream, began, ended), took = best_of(
                    args.rounds, lambda: dask_round(client, arrays, batch, args.dask_chunk))
            finally:
                client.close()
                cluster.close()
            check("dask", w, routes)
            if recipe.first_difference(by_processes, routes) is not None:
                problems.append("dask at %d workers: routes differ from the processes' ones" % w)
            search = sum(seconds)
            row["dask_qps"] = len(batch) / took
            row["dask_chunks"] = len(seconds)
            row["dask_chunk_search_s"] = search / len(seconds)
            # Each worker's time from the start to its last chunk's end, and
            # the last chunk's way back, less the searches: dispatch, transfers
            # and gaps, but not the idling of workers that finished first.
            last = {}
            for task in stream:
                stop = max(ss["stop"] for ss in task["startstops"] if ss["action"] == "compute")
                last[task["worker"]] = max(last.get(task["worker"], began), stop)
            spans = sum(stop - began for stop in last.values()) + (ended - max(last.values()))
            row["dask_overhead_per_chunk_s"] = max(0.0, spans - search) / len(seconds)
            row["dask_overhead_fraction"] = row["dask_overhead_per_chunk_s"] / row["dask_chunk_search_s"]
            rows.append(row)
            # The machine is shared: the single-process figure is the best
            # seen before and between the worker counts.
            _, took = best_of(1, lambda: recipe.answer(nodes, edges, queries[:args.per_worker]))
            single = max(single, args.per_worker / took)
            print("   %2d workers: processes %.0f q/s, dask %.0f q/s (overhead %.1f %% per chunk)"
                  % (w, row["processes_qps"], row["dask_qps"], 100 * row["dask_overhead_fraction"]),
                  file=sys.stderr)

    for row in rows:
        for way in ("processes", "dask"):
            row[way + "_efficiency"] = row[way + "_qps"] / (row["workers"] * single)
    targets = []
    for at, limit in PROCESS_TARGETS:
        picked = [r for r in rows if r["workers"] == (counts[-1] if at == "all" else at)]
        if picked:
            values = {"%d workers" % r["workers"]: round(r["processes_efficiency"], 3) for r in picked}
            targets.append({
                "target": "process scaling efficiency >= %.1f (%s)"
                          % (limit, "all %d cores" % counts[-1] if at == "all" else "%d workers" % at),
                "limit": limit, "values": values, "holds": all(v >= limit for v in values.values()),
            })
    values = {"%d workers" % r["workers"]: round(r["dask_overhead_fraction"], 3) for r in rows}
    targets.append({
        "target": "Dask overhead per chunk of %d queries < %d %% of its search"
                  % (args.dask_chunk, round(100 * DASK_OVERHEAD_LIMIT)),
        "limit": DASK_OVERHEAD_LIMIT, "values": values,
        "holds": all(v < DASK_OVERHEAD_LIMIT for v in values.values()),
    })
    hops = [len(r) - 1 for r in serial]
    result = {
        "graph": os.path.basename(args.graph),
        "nodes": len(nodes),
        "cores": args.cores,
        "per_worker": args.per_worker,
        "process_chunk": args.process_chunk,
        "dask_chunk": args.dask_chunk,
        "rounds": args.rounds,
        "median_route_portals": float(np.median(hops)),
        "single_process_qps": single,
        "dask_version": dask.__version__,
        "rows": rows,
        "targets": targets,
        "problems": problems,
    }
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)
    for p in problems:
        print("DISAGREEMENT: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
