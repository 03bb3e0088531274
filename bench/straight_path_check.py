"""meshway_tools.straight_path against Detour's
findStraightPath, on the Recast meshes that meshway_bench wrote.

For every query both start at the start polygon's centre and end at the
target polygon's centre. Where meshway's corridor (recovered from find_path's
waypoints) is the same polygon sequence as Detour's, the two paths must have
the same corners within 1e-3 of Detour's units and lengths within 0.1 %.
Detour's string pulling also runs over meshway's own corridor, so that every
query compares the two funnels, with the same tolerances. The recipe is timed
per query beside find_path on the same query, as python_peers.py times its
peers.

Runs under CPython and PyPy alike (Python 3.9, NumPy 1.x or 2.x).
"""

import argparse
import json
import math
import os
import platform
import sys

import numpy as np

import meshway
from meshway_tools import corridor, path_length, straight_path
from python_peers import Graph, time_call  # beside this script

CORNER_TOLERANCE = 1e-3  # Detour's units
LENGTH_TOLERANCE = 1e-3  # relative


def off_path(point, path):
    """Distance from a point to a polyline."""
    best = math.inf
    for a, b in zip(path, path[1:]):
        dx, dy = b[0] - a[0], b[1] - a[1]
        span = dx * dx + dy * dy
        t = 0.0 if span == 0 else max(0.0, min(1.0, ((point[0] - a[0]) * dx + (point[1] - a[1]) * dy) / span))
        best = min(best, math.dist(point, (a[0] + t * dx, a[1] + t * dy)))
    return best


def crosses(p, q, a, b):
    def side(o, u, v):
        return (u[0] - o[0]) * (v[1] - o[1]) - (u[1] - o[1]) * (v[0] - o[0])
    return side(p, q, a) * side(p, q, b) <= 0 and side(a, b, p) * side(a, b, q) <= 0


def inside(path, portals):
    """Whether the path meets every portal in order, within the tolerance."""
    segment = 0
    for a, b in portals:
        while not (crosses(path[segment], path[segment + 1], a, b) or min(
                off_path(a, path[segment:segment + 2]), off_path(b, path[segment:segment + 2]),
                off_path(path[segment], [a, b]), off_path(path[segment + 1], [a, b])) <= CORNER_TOLERANCE):
            segment += 1
            if segment == len(path) - 1:
                return False
    return True


def compare(mine, theirs, scale):
    """Why two corner lists differ, or None when they agree: the same
    corners one by one, or, where the counts differ, every corner of each on
    the other's path (a corner with no turn, which float32 and double
    arithmetic may see either way); and the same length."""
    mine = [(x / scale, y / scale) for x, y in mine]
    if len(mine) == len(theirs):
        worst = max(math.dist(a, b) for a, b in zip(mine, theirs))
    else:
        worst = max(max(off_path(p, theirs) for p in mine), max(off_path(p, mine) for p in theirs))
    if worst > CORNER_TOLERANCE:
        return "%d corners, Detour %d, one %.3g away from Detour's" % (len(mine), len(theirs), worst)
    a, b = path_length(mine), path_length(theirs)
    if abs(a - b) > LENGTH_TOLERANCE * b:
        return "length %.6g, Detour %.6g" % (a, b)
    return None


def check_graph(prefix, min_ns, rounds):
    g = Graph(prefix)
    with open(prefix + ".detour-straight.json") as f:
        detour = json.load(f)
    scale = detour["scale"]
    nodes, edges = g.nodes, g.edges
    centroid = nodes["centroid"]
    point = {v: meshway.Point(float(centroid[v]["x"]), float(centroid[v]["y"]))
             for q in g.queries for v in q}

    results = []
    for k, (s, t) in enumerate(g.queries):
        theirs = detour["queries"][k]
        sp, tp = point[s], point[t]
        mine = straight_path(nodes, edges, s, t, sp, tp)
        waypoints = meshway.find_path(nodes, edges, s, t, tp)
        found = corridor(nodes, edges, s, t, waypoints[:-1])
        nodes_mine = found.nodes
        same = theirs["whole"] and nodes_mine == theirs["corridor"]
        over_ours = (compare(mine, theirs["corners_over_ours"], scale)
                     if theirs["ours_whole"] else "no corridor for Detour")
        # Shorter than Detour's over the same corridor, and inside it: Detour's
        # near-equal vertices (one per tile) sent its funnel round a corner.
        shorter = bool(over_ours) and theirs["ours_whole"] and (
            path_length(mine) / scale < path_length(theirs["corners_over_ours"])) and inside(
            [(x / scale, y / scale) for x, y in mine],
            [((l[0] / scale, l[1] / scale), (r[0] / scale, r[1] / scale)) for l, r in found.portals])
        results.append({
            "same_corridor": same,
            "disagreement": compare(mine, theirs["corners"], scale) if same else None,
            # Detour's string pulling over meshway's corridor: every query.
            "disagreement_over_ours": None if shorter else over_ours,
            "shorter_than_detour_over_ours": shorter,
            "corners": len(mine) - 2,
            "same_corner_count_over_ours": len(mine) == len(theirs["corners_over_ours"]),
            "waypoints": len(waypoints) - 1,
            "length_ratio_to_midpoints": path_length(mine) / path_length(
                [(sp.x, sp.y)] + [(p.x, p.y) for p in waypoints]),
            "detour_ns": theirs["ns"],
        })

    # Times: the recipe and find_path in turn, query by query, the least
    # over the rounds.
    recipe_ns = [math.inf] * len(g.queries)
    find_path_ns = [math.inf] * len(g.queries)
    for _ in range(rounds):
        for k, (s, t) in enumerate(g.queries):
            sp, tp = point[s], point[t]
            recipe_ns[k] = min(recipe_ns[k], time_call(
                lambda: straight_path(nodes, edges, s, t, sp, tp), min_ns))
            find_path_ns[k] = min(find_path_ns[k], time_call(
                lambda: meshway.find_path(nodes, edges, s, t, tp), min_ns))
    for r, a, b in zip(results, recipe_ns, find_path_ns):
        r["straight_path_ns"], r["find_path_ns"] = a, b
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--graphs", required=True, help="directory of the graph files")
    parser.add_argument("--names", required=True, help="comma-separated Recast graph names")
    parser.add_argument("--min-ns", type=float, default=1e6)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tag", default="cpython", help="output: NAME.straight.TAG.json")
    args = parser.parse_args()
    for name in args.names.split(","):
        prefix = os.path.join(args.graphs, name)
        results = check_graph(prefix, args.min_ns, args.rounds)
        out = {
            "interpreter": platform.python_implementation(),
            "numpy": np.__version__,
            "queries": results,
        }
        with open("%s.straight.%s.json" % (prefix, args.tag), "w") as f:
            json.dump(out, f)
        same = [r for r in results if r["same_corridor"]]
        bad = [r for r in same if r["disagreement"]]
        over_ours = sum(1 for r in results if not r["disagreement_over_ours"])
        shorter = sum(1 for r in results if r["shorter_than_detour_over_ours"])
        print("  %-8s %-14s straight_path: %d of %d corridors equal to Detour's, %d of those agree; "
              "over meshway's corridor %d of %d agree (%d of them shorter than Detour's, inside)"
              % (out["interpreter"], name, len(same), len(results), len(same) - len(bad),
                 over_ours, len(results), shorter), file=sys.stderr)


if __name__ == "__main__":
    main()
