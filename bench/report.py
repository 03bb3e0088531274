"""Merges the C++ and Python results of a benchmark run: checks that every
optimal peer found the same route cost for every query, prints the table of
medians and ratios with the targets, and writes the same as JSON.

Exit status 1 when peers disagree on a cost (or a result is missing).
"""

import argparse
import datetime
import glob
import json
import os
import platform
import statistics
import sys

# Peers in table order: (key, column title).
PEERS = [
    ("core", "core (C++)"),
    ("core_paired", "core beside"),
    ("find_path", "find_path"),
    ("find_path_pypy", "PyPy"),
    ("detour", "Detour"),
    ("boost", "Boost"),
    ("scipy", "scipy"),
    ("networkx", "networkx"),
    ("rustworkx", "rustworkx"),
    ("igraph", "igraph"),
]
# Parts of a two-node call that every call must do (see call_split.py).
REQUIRED_PARTS = ("record types", "freeing the record types", "equivalence checks")
OPTIMAL = {"core", "find_path", "find_path_pypy", "boost", "scipy", "networkx", "rustworkx", "igraph"}


def median(values):
    return statistics.median(values) if values else None


def load(path):
    with open(path) as f:
        return json.load(f)


def merge_rounds(paths, problems):
    """The results of several invocations of python_peers.py (rounds run in
    turn with the other interpreter): the least time of each query."""
    merged = None
    for path in paths:
        part = load(path)
        if merged is None:
            merged = part
            continue
        for k, v in part.items():
            if k.endswith("_version"):
                merged[k] = v
        for graph, peers in part["graphs"].items():
            into = merged["graphs"].setdefault(graph, {})
            for peer, value in peers.items():
                if peer not in into:
                    into[peer] = value
                    continue
                old = into[peer]
                if old["cost"] != value["cost"]:
                    problems.append("%s: %s gave different costs in two rounds" % (graph, peer))
                for key in ("ns", "core_paired_ns"):
                    if key in value:
                        old[key] = [min(a, b) for a, b in zip(old[key], value[key])]
    return merged


def machine():
    model = platform.processor() or ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return {
        "cores": usable,
        "machine_cores": os.cpu_count(),
        "cpu": model,
        "date": datetime.date.today().isoformat(),
        "load_average": [round(x, 2) for x in os.getloadavg()],
    }


def ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="the output directory of the run")
    parser.add_argument("--names", required=True)
    parser.add_argument("--mode", default="full")
    args = parser.parse_args()

    def optional(path):
        return load(path) if os.path.exists(path) else None

    problems = []
    graphs = []
    versions = {}
    pypy_versions = None
    for name in args.names.split(","):
        prefix = os.path.join(args.dir, "graphs", name)
        cpp = load(prefix + ".cpp.json")
        cpython = merge_rounds(sorted(glob.glob(prefix + ".cpython*.json")), problems)
        pypy = merge_rounds(sorted(glob.glob(prefix + ".pypy*.json")), problems)
        peers = dict(cpp["peers"])
        if cpython is not None:
            versions = {k: v for k, v in cpython.items() if k.endswith("_version") or k in ("python", "numpy")}
            peers.update(cpython["graphs"].get(name, {}))
        if "find_path" not in peers:
            problems.append("%s: no CPython results for find_path" % name)
        if pypy is not None and "find_path" in pypy["graphs"].get(name, {}):
            pypy_versions = {k: pypy[k] for k in ("python", "numpy")}
            peers["find_path_pypy"] = pypy["graphs"][name]["find_path"]
        reference = peers["core"]["cost"]
        agree = {}
        for key, value in peers.items():
            if key in OPTIMAL:
                same = value["cost"] == reference
                agree[key] = same
                if not same:
                    bad = sum(1 for a, b in zip(value["cost"], reference) if a != b)
                    problems.append("%s: %s disagrees with the core on %d of %d queries"
                                    % (name, key, bad, len(reference)))
        entry = {
            "name": name,
            "kind": cpp["graph"]["kind"],
            "local": cpp["graph"].get("local_hops", 0) > 0,
            "nodes": cpp["graph"]["nodes"],
            "edges": cpp["graph"]["edges"],
            "queries": cpp["queries"],
            "build_seconds": cpp["graph"]["build_seconds"],
            "median_ns": {key: median(value["ns"]) for key, value in peers.items()},
            "costs_agree": agree,
            "median_route_cost": median(reference),
            "median_route_edges": median(peers["core"]["hops"]),
        }
        if "detour" in peers:
            d = peers["detour"]
            whole = [c for c in d["cost"] if c < 2 ** 63]
            excess = [c / r - 1 for c, r in zip(d["cost"], reference) if c < 2 ** 63]
            if any(c < r for c, r in zip(d["cost"], reference)):
                problems.append("%s: a Detour corridor is cheaper than the optimal route" % name)
            entry["detour"] = {
                "whole_routes": len(whole),
                "optimal_routes": sum(1 for c, r in zip(d["cost"], reference) if c == r),
                "median_excess_cost": median(excess),
                "statuses": sorted(set(d["status"])),
                "pool_nodes": d["pool_nodes"],
            }
        straight = straight_path_summary(prefix, name, problems)
        if straight:
            entry["straight_path"] = straight
        mem = cpp["memory"]
        n = entry["nodes"]
        entry["memory"] = {
            "core_bytes_per_node": max(mem["core_node_block_bytes"]) / n,
            "core_open_set_bytes": max(mem["core_open_set_bytes"]),
            "core_peak_bytes": max(mem["core_peak_bytes"]),
            "boost_bytes_per_node": max(mem["boost_peak_bytes"]) / n,
        }
        if "detour_pool_bytes" in mem:
            entry["memory"]["detour_pool_bytes"] = mem["detour_pool_bytes"]
        m = entry["median_ns"]
        if "core_paired_ns" in peers.get("find_path", {}):
            m["core_paired"] = median(peers["find_path"]["core_paired_ns"])
        if "core_paired_ns" in peers.get("find_path_pypy", {}):
            m["core_paired_pypy"] = median(peers["find_path_pypy"]["core_paired_ns"])
        entry["ratios"] = {
            # Against the core timed beside it in the same process.
            "find_path/core": ratio(m.get("find_path"), m.get("core_paired")),
            "find_path/detour": ratio(m.get("find_path"), m.get("detour")),
            "core/boost": ratio(m.get("core"), m.get("boost")),
            "scipy/find_path": ratio(m.get("scipy"), m.get("find_path")),
            "igraph/find_path": ratio(m.get("igraph"), m.get("find_path")),
            "networkx/find_path": ratio(m.get("networkx"), m.get("find_path")),
            "rustworkx/find_path": ratio(m.get("rustworkx"), m.get("find_path")),
            "pypy/cpython": ratio(m.get("find_path_pypy"), m.get("find_path")),
        }
        graphs.append(entry)

    overhead = {}
    for key in ("cpython", "pypy"):
        measured = optional(os.path.join(args.dir, "overhead.%s.json" % key))
        if measured is not None:
            value = measured["overhead"]
            value["ratio"] = value["find_path_two_nodes_ns"] / value["record_types_ns"]
            overhead[key] = value

    for key in ("cpython", "pypy"):
        measured = optional(os.path.join(args.dir, "call_split.%s.json" % key))
        if measured and measured["shares"] and key in overhead:
            call_ns = overhead[key]["find_path_two_nodes_ns"]
            shares = measured["shares"]
            overhead[key]["split_ns"] = {part: share * call_ns for part, share in shares.items()}
            required = sum(shares[p] for p in REQUIRED_PARTS)
            overhead[key]["required_ns"] = required * call_ns
            overhead[key]["not_required_ns"] = (1 - required) * call_ns

    short = {}
    for key in ("cpython", "pypy"):
        measured = optional(os.path.join(args.dir, "short.%s.json" % key))
        if measured is not None:
            short[key] = short_query_table(measured["short_queries"])

    targets = evaluate([g for g in graphs if not g["local"]], overhead)
    targets += evaluate_short(short)
    # Worker processes and Dask (bench/throughput.py), when it ran.
    throughput = optional(os.path.join(args.dir, "throughput.json"))
    if throughput is not None:
        targets += throughput["targets"]
        problems += throughput["problems"]
    # The batch beside Detour, and its threads (bench/batch.py), when they ran.
    batch = {key: optional(os.path.join(args.dir, "batch.%s.json" % key)) for key in ("cpython", "pypy")}
    batch = {k: v for k, v in batch.items() if v is not None}
    threads = {key: optional(os.path.join(args.dir, "threads.%s.json" % key)) for key in ("cpython", "pypy")}
    threads = {k: v for k, v in threads.items() if v is not None}
    for measured in list(batch.values()) + list(threads.values()):
        problems += measured["problems"]
    targets += evaluate_batch(batch, threads)
    result = {
        "mode": args.mode,
        "machine": machine(),
        "versions": versions,
        "pypy": pypy_versions,
        "graphs": graphs,
        "overhead": overhead,
        "short_queries": short,
        "targets": targets,
        "problems": problems,
        "throughput": throughput,
        "batch": batch,
        "threads": threads,
    }
    with open(os.path.join(args.dir, "results.json"), "w") as f:
        json.dump(result, f, indent=1)
    print_table(result)
    result["levels"] = print_levels(args.dir)
    with open(os.path.join(args.dir, "results.json"), "w") as f:
        json.dump(result, f, indent=1)
    if problems:
        for p in problems:
            print("DISAGREEMENT: " + p)
        sys.exit(1)


def short_query_table(entries):
    """Times of the 1- and 10-step queries with their ratios to the smallest grid."""
    smallest = min(entries, key=lambda e: e["nodes"])
    rows = []
    for e in sorted(entries, key=lambda e: e["nodes"]):
        row = {"nodes": e["nodes"]}
        for hops, value in e["hops"].items():
            base = smallest["hops"][hops]
            row[hops] = dict(value, ratio=value["find_path_ns"] / base["find_path_ns"],
                             core_ratio=ratio(value["core_ns"], base["core_ns"]))
        rows.append(row)
    return rows


def evaluate_short(short):
    targets = []
    for key, rows in short.items():
        values = {"%d nodes, %s step%s" % (row["nodes"], hops, "" if hops == "1" else "s"): v["ratio"]
                  for row in rows if row["nodes"] >= 500000 for hops, v in row.items() if hops != "nodes"}
        if values:
            targets.append({
                "target": "short query on 10^6 and 10^7 nodes <= 4 x the same on 10^3 (%s)" % key,
                "limit": 4,
                "values": {k: round(v, 3) for k, v in values.items()},
                "holds": all(v <= 4 for v in values.values()),
            })
    return targets


def evaluate(graphs, overhead):
    targets = []

    def check(text, limit, pairs, at_most=True):
        values = [(g, v) for g, v in pairs if v is not None]
        if not values:
            return
        holds = all((v <= limit) if at_most else (v >= limit) for _, v in values)
        targets.append({
            "target": text,
            "limit": limit,
            "values": {g: round(v, 3) for g, v in values},
            "holds": holds,
        })

    def r(g, key):
        return g["ratios"][key]

    check("find_path / core <= 1.05 (10^5 nodes and more)", 1.05,
          [(g["name"], r(g, "find_path/core")) for g in graphs if g["nodes"] >= 50000])
    check("find_path / core <= 1.3 (10^3 nodes)", 1.3,
          [(g["name"], r(g, "find_path/core")) for g in graphs if g["nodes"] < 5000])
    recast = [g for g in graphs if g["kind"] == "recast"]
    if recast:
        largest = max(g["nodes"] for g in recast)
        check("find_path / Detour <= 0.5 (Recast meshes up to 10^4 polygons)", 0.5,
              [(g["name"], r(g, "find_path/detour")) for g in recast if g["nodes"] < largest])
        check("find_path / Detour <= 1.0 (largest Recast mesh)", 1.0,
              [(g["name"], r(g, "find_path/detour")) for g in recast if g["nodes"] == largest])
    check("core / Boost <= 0.8 (every graph)", 0.8, [(g["name"], r(g, "core/boost")) for g in graphs])
    check("scipy / find_path >= 10", 10, [(g["name"], r(g, "scipy/find_path")) for g in graphs], False)
    check("igraph / find_path >= 10", 10, [(g["name"], r(g, "igraph/find_path")) for g in graphs], False)
    check("networkx / find_path >= 30", 30, [(g["name"], r(g, "networkx/find_path")) for g in graphs], False)
    check("PyPy / CPython <= 1.2 (10^4 nodes and more)", 1.2,
          [(g["name"], r(g, "pypy/cpython")) for g in graphs if g["nodes"] >= 5000])
    check("two-node find_path / five record types <= 1.5", 1.5,
          [(k, v["ratio"]) for k, v in overhead.items() if v])
    # The blocks cleared by chunk carry one bit per 512 nodes on top.
    check("core working memory <= 12 bytes per node (+ 1 bit per 512 nodes)", 12.001,
          [(g["name"], g["memory"]["core_bytes_per_node"]) for g in graphs])
    return targets


# The batch's columns: (key in batch.py's medians, title).
BATCH_COLUMNS = [
    ("batch", "find_paths"),
    ("detour", "Detour findPath"),
    ("batch_straight", "straight=True"),
    ("detour_straight", "findPath+findStraightPath"),
    ("find_path_loop", "find_path loop"),
    ("straight_path_loop", "straight_path loop"),
    ("batch_cpp", "run_batch (C++)"),
    ("batch_cpp_straight", "run_batch straight"),
    ("core_loop", "astar_search loop"),
]


def batch_rows(batch):
    """(interpreter, set entry, ratios) for every measured query set."""
    rows = []
    for key, measured in batch.items():
        for name, e in measured["sets"].items():
            m = e["median_ns"]
            rows.append((key, e, {
                "batch/detour": ratio(m["batch"], m["detour"]),
                "straight/detour": ratio(m["batch_straight"], m["detour_straight"]),
                # The loops took the first queries, find_paths beside them.
                "loop/batch": ratio(m["find_path_loop"], m["loop_batch"]),
                "straight_loop/straight": ratio(m["straight_path_loop"], m["loop_batch_straight"]),
            }))
    return rows


def evaluate_batch(batch, threads):
    """The batch's targets: ratios of medians in this run."""
    targets = []

    def add(text, limit, values, at_most=True):
        if values:
            targets.append({"target": text, "limit": limit, "values": {k: round(v, 3) for k, v in values.items()},
                            "holds": all((v <= limit) if at_most else (v >= limit) for v in values.values())})

    rows = batch_rows(batch)
    add("find_paths per query <= 1.0 x Detour findPath (10^2 to 10^3 polygons)", 1.0,
        {"%s %s" % (k, e["name"]): r["batch/detour"] for k, e, r in rows if e["nodes"] < 5000})
    add("find_paths per query <= 0.7 x Detour findPath (10^4 polygons and more)", 0.7,
        {"%s %s" % (k, e["name"]): r["batch/detour"] for k, e, r in rows if e["nodes"] >= 5000})
    add("find_paths(straight=True) per query <= 1.0 x Detour findPath + findStraightPath", 1.0,
        {"%s %s" % (k, e["name"]): r["straight/detour"] for k, e, r in rows})
    four = {}
    linear = {}
    for key, measured in threads.items():
        by_count = {r["threads"]: r for r in measured["rows"]}
        if 4 in by_count:
            four[key] = by_count[4]["speedup"]
        linear["%s %d cores" % (key, measured["cores"])] = by_count[measured["cores"]]["efficiency"]
    add("find_paths on 4 threads >= 3.2 x the queries/s of 1 thread (10^4 queries, 10^4 polygons)", 3.2, four,
        at_most=False)
    add("find_paths on every core >= 0.7 x linear", 0.7, linear, at_most=False)
    return targets


def print_batch(batch, threads):
    if batch:
        print("find_paths (meshway_tools) beside Detour in the same process: one pass over every query "
              "of a set, per query, median over the rounds; the loops of single calls over the first "
              "queries (loop q), their ratios against find_paths over the same queries")
        titles = [t for _, t in BATCH_COLUMNS]
        body = []
        for key, e, r in batch_rows(batch):
            polygons = "%d" % e["nodes"]
            if e.get("detour_polygons") not in (None, e["nodes"]):
                polygons += " (Detour %d)" % e["detour_polygons"]
            body.append([key, e["name"], polygons, str(e["queries"]), str(e["loop_queries"])]
                        + [fmt_time(e["median_ns"][c]) for c, _ in BATCH_COLUMNS]
                        + [fmt_ratio(r[k]) for k in ("batch/detour", "straight/detour", "loop/batch",
                                                     "straight_loop/straight")])
        table(["python", "set", "polygons", "q", "loop q"] + titles
              + ["find_paths / Detour", "straight / Detour", "loop / find_paths", "straight loop / straight"], body)
        for key, measured in batch.items():
            f = measured.get("fixed_cost") or {}
            if f:
                print("%s: a find_paths call of no queries %s, of one query of one node %s"
                      % (key, fmt_time(f["empty_call_ns"]), fmt_time(f["one_node_query_ns"])))
    for key, measured in threads.items():
        loads = [x[0] for x in measured["load_average"]]
        print("threads (%s): one find_paths batch of %d queries on %s, %d usable cores, median of %d rounds; "
              "load average %.1f to %.1f" % (key, measured["queries"], measured["set"]["name"], measured["cores"],
                                              len(measured["rows"][0]["seconds"]), min(loads), max(loads)))
        table(["threads", "q/s", "speed-up", "of linear"],
              [[str(r["threads"]), "%.0f" % r["queries_per_second"], "%.2f" % r["speedup"],
                "%.2f" % r["efficiency"]] for r in measured["rows"]])


def fmt_time(ns):
    if ns is None:
        return "-"
    if ns >= 1e6:
        return "%.1f ms" % (ns / 1e6)
    return "%.1f us" % (ns / 1e3)


def fmt_ratio(x):
    return "-" if x is None else ("%.2f" % x if x < 10 else "%.0f" % x)


def print_table(result):
    graphs = result["graphs"]
    mc = result["machine"]
    print()
    print("meshway benchmark (%s run), %s, %d of %d cores (%s), load average %s"
          % (result["mode"], mc["date"], mc["cores"], mc["machine_cores"], mc["cpu"],
             " ".join("%.1f" % x for x in mc["load_average"])))
    print("Median time per query; each query's time is the least over the rounds.")
    print()
    cols = [k for k, _ in PEERS if any(k in g["median_ns"] for g in graphs)]
    titles = dict(PEERS)
    header = ["graph", "nodes", "edges", "q"] + [titles[k] for k in cols]
    rows = []
    for g in graphs:
        rows.append([g["name"], str(g["nodes"]), str(g["edges"]), str(g["queries"])]
                    + [fmt_time(g["median_ns"].get(k)) for k in cols])
    table(header, rows)
    print()
    keys = ["find_path/core", "find_path/detour", "core/boost", "scipy/find_path",
            "igraph/find_path", "networkx/find_path", "rustworkx/find_path", "pypy/cpython"]
    table(["graph"] + keys, [[g["name"]] + [fmt_ratio(g["ratios"][k]) for k in keys] for g in graphs])
    print()
    for key, value in result["overhead"].items():
        if value:
            print("per-call overhead (%s): two-node find_path %s, five record types %s, ratio %.2f"
                  % (key, fmt_time(value["find_path_two_nodes_ns"]), fmt_time(value["record_types_ns"]),
                     value["ratio"]))
        if value.get("split_ns"):
            print("  split (perf samples scaled to the call): "
                  + ", ".join("%s %.0f ns" % (k, v) for k, v in value["split_ns"].items()))
            print("  required (record types, their freeing, equivalence checks) %s; the rest %s"
                  % (fmt_time(value["required_ns"]), fmt_time(value["not_required_ns"])))
    print()
    table(["graph", "core B/node", "core open set B", "core peak B", "Boost B/node", "Detour pool B"],
          [[g["name"], "%.1f" % g["memory"]["core_bytes_per_node"], str(g["memory"]["core_open_set_bytes"]),
            str(g["memory"]["core_peak_bytes"]), "%.1f" % g["memory"]["boost_bytes_per_node"],
            str(g["memory"].get("detour_pool_bytes", "-"))] for g in graphs])
    for key, rows in result["short_queries"].items():
        print()
        print("Short queries (%s): 4-neighbour grid, from the middle 1 and 10 steps along a row;"
              " ratio to the smallest grid; peak RSS growth over one query" % key)
        hop_keys = [h for h in rows[0] if h != "nodes"]
        header = ["nodes"]
        for h in hop_keys:
            header += ["%s-step find_path" % h, "ratio", "core", "core ratio", "peak RSS"]
        body = []
        for row in rows:
            line = [str(row["nodes"])]
            for h in hop_keys:
                v = row[h]
                peak = "-" if v.get("peak_kib") is None else "%d KiB" % v["peak_kib"]
                line += [fmt_time(v["find_path_ns"]), fmt_ratio(v["ratio"]), fmt_time(v["core_ns"]),
                         fmt_ratio(v["core_ratio"]), peak]
            body.append(line)
        table(header, body)
    local = [g for g in graphs if g["local"]]
    if local:
        print()
        print("Local queries (2 to 8 edges apart, drawn across the whole graph):")
        table(["graph", "median edges", "core (C++)", "core beside", "find_path", "PyPy", "Detour",
               "find_path / Detour", "PyPy / Detour", "core / Detour"],
              [[g["name"], "%g" % g["median_route_edges"]]
               + [fmt_time(g["median_ns"].get(k)) for k in ("core", "core_paired", "find_path",
                                                            "find_path_pypy", "detour")]
               + [fmt_ratio(ratio(g["median_ns"].get(a), g["median_ns"].get("detour")))
                  for a in ("find_path", "find_path_pypy", "core")] for g in local])
    detour = [g for g in graphs if "detour" in g]
    if detour:
        print()
        table(["graph", "Detour whole routes", "optimal by our costs", "median excess cost", "statuses"],
              [[g["name"], "%d/%d" % (g["detour"]["whole_routes"], g["queries"]),
                "%d/%d" % (g["detour"]["optimal_routes"], g["queries"]),
                "%.1f%%" % (100 * (g["detour"]["median_excess_cost"] or 0)),
                " ".join(g["detour"]["statuses"])] for g in detour])
    print_straight_path(graphs)
    print()
    agree = all(all(g["costs_agree"].values()) for g in graphs)
    print("route costs: %s" % ("every optimal peer agrees on every query" if agree else "DISAGREEMENT"))
    print()
    if result.get("throughput"):
        print_throughput(result["throughput"])
        print()
    if result.get("batch") or result.get("threads"):
        print_batch(result["batch"], result["threads"])
        print()
    for t in result["targets"]:
        print("%-4s %s: %s" % ("ok" if t["holds"] else "MISS", t["target"],
                               ", ".join("%s %s" % (k, fmt_ratio(v)) for k, v in t["values"].items())))


def print_levels(directory):
    """The baked-level rows (bench/levels.py), one per interpreter."""
    found = []
    for name in (".venv-bench", ".venv-bench-pypy"):
        path = os.path.join(directory, "levels.%s.json" % name)
        if os.path.exists(path):
            found.append(load(path))
    if not found:
        return []
    print()
    print("baked level (bench/levels.py): bake once; queries between the same random ground points")
    rows = []
    for r in found:
        m = r["median_ns"]
        rows.append([r["python"], str(r["triangles"]), "%.2f s" % r["bake_seconds"],
                     "%d/%d" % (r["polygons"], len(r["pieces"])), fmt_time(m["find_path"]),
                     fmt_time(m["locate_find_path"]), fmt_time(m["pynavmesh"]),
                     fmt_ratio(ratio(m["pynavmesh"], m["locate_find_path"])),
                     "%.3f" % r["length_ratio_median"] if r["length_ratio_median"] else "-"])
    table(["python", "triangles", "bake", "polygons/pieces", "find_path", "locate+find_path",
           "pynavmesh", "pynavmesh/ours", "length ours/theirs"], rows)
    return found


def print_throughput(tp):
    print("throughput on %s, long queries (median %.0f portals), %d per worker; efficiency = q/s / "
          "(workers x %.0f q/s of one process); Dask chunks of %d, processes' of %d"
          % (tp["graph"], tp["median_route_portals"], tp["per_worker"], tp["single_process_qps"],
             tp["dask_chunk"], tp["process_chunk"]))
    table(["workers", "processes q/s", "efficiency", "Dask q/s", "efficiency", "Dask overhead/chunk"],
          [[str(r["workers"]), "%.0f" % r["processes_qps"], "%.2f" % r["processes_efficiency"],
            "%.0f" % r["dask_qps"], "%.2f" % r["dask_efficiency"],
            "%.0f ms (%.1f%%)" % (1e3 * r["dask_overhead_per_chunk_s"], 100 * r["dask_overhead_fraction"])]
           for r in tp["rows"]])


def straight_path_summary(prefix, name, problems):
    """meshway_tools.straight_path against Detour's findStraightPath
    (straight_path_check.py), per interpreter."""
    summary = {}
    for tag in ("cpython", "pypy"):
        path = "%s.straight.%s.json" % (prefix, tag)
        if not os.path.exists(path):
            continue
        queries = load(path)["queries"]
        same = [q for q in queries if q["same_corridor"]]
        bad = [k for k, q in enumerate(queries) if q["disagreement"]]
        for k in bad:
            problems.append("%s: straight_path (%s) disagrees with Detour on query %d: %s"
                            % (name, tag, k, queries[k]["disagreement"]))
        bad_over_ours = [k for k, q in enumerate(queries) if q["disagreement_over_ours"]]
        for k in bad_over_ours:
            problems.append("%s: straight_path (%s) disagrees with Detour over meshway's corridor "
                            "on query %d: %s" % (name, tag, k, queries[k]["disagreement_over_ours"]))
        recipe = median([q["straight_path_ns"] for q in queries])
        find_path = median([q["find_path_ns"] for q in queries])
        summary[tag] = {
            "queries": len(queries),
            "same_corridors": len(same),
            "agree": len(same) - len(bad),
            "agree_over_ours": len(queries) - len(bad_over_ours),
            "shorter_over_ours": sum(1 for q in queries if q["shorter_than_detour_over_ours"]),
            "median_ns": recipe,
            "find_path_median_ns": find_path,
            "ratio_to_find_path": ratio(recipe, find_path),
            "detour_straight_median_ns": median([q["detour_ns"] for q in queries]),
            "median_corners": median([q["corners"] for q in queries]),
            "median_waypoints": median([q["waypoints"] for q in queries]),
            "median_length_to_midpoint_path": median([q["length_ratio_to_midpoints"] for q in queries]),
        }
    return summary


def print_straight_path(graphs):
    rows = []
    for g in graphs:
        for tag, s in sorted(g.get("straight_path", {}).items()):
            rows.append([g["name"], tag, "%d/%d" % (s["same_corridors"], s["queries"]),
                         "%d/%d" % (s["agree"], s["same_corridors"]),
                         "%d/%d (%d shorter)" % (s["agree_over_ours"], s["queries"], s["shorter_over_ours"]),
                         fmt_time(s["median_ns"]),
                         fmt_time(s["find_path_median_ns"]), fmt_ratio(s["ratio_to_find_path"]),
                         fmt_time(s["detour_straight_median_ns"]),
                         "%g / %g" % (s["median_corners"], s["median_waypoints"]),
                         "%.3f" % s["median_length_to_midpoint_path"]])
    if rows:
        print()
        print("straight_path (meshway_tools) against Detour's findStraightPath, where the corridors are equal:")
        table(["graph", "interpreter", "equal corridors", "agree", "agree over ours", "straight_path", "find_path",
               "ratio", "Detour findStraightPath", "corners / waypoints", "length / midpoints"], rows)


def table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    line = "  ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(header, widths)))
    print(line)
    for row in rows:
        print("  ".join(str(x).ljust(w) if i == 0 else str(x).rjust(w) for i, (x, w) in enumerate(zip(row, widths))))


if __name__ == "__main__":
    main()
