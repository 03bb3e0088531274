"""A small model of find_path's search, written from the rules of the search,
not from the native code: 32-bit float geometry through numpy.float32, a
heapq open set ordered by (f, -node) so that ties go to the greater node, no
closed set, outdated entries skipped, the goal tested when an entry is taken
out, each portal taken from the first edge of the predecessor's run that
leads on, and cost sums that saturate at 4294967295.

Shared by the model test and the boundary fuzzers.
"""
import heapq
import math

import numpy as np

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
F32 = np.float32


class ModelPanic(Exception):
    pass


def heuristic(a, b):
    with np.errstate(all="ignore"):
        dx = a[0] - b[0]
        dy = a[1] - b[1]
        d = float(np.sqrt(dx * dx + dy * dy))
    if not d >= 1.0:
        return 0
    if d >= 4294967296.0:
        return U32_MAX
    return int(d)


def midpoint(edge):
    with np.errstate(all="ignore"):
        return ((edge["left"]["x"] + edge["right"]["x"]) * F32(0.5),
                (edge["left"]["y"] + edge["right"]["y"]) * F32(0.5))


def index_failure(n, index):
    return ModelPanic(f"index out of bounds: the len is {n} but the index is {index}")


def run(node, m):
    first, count = int(node["edge_start"]), int(node["edge_count"])
    if first > m:
        raise ModelPanic(f"range start index {first} out of range for slice of length {m}")
    end = first + count
    if end > U64_MAX:
        raise ModelPanic(f"slice index starts at {first} but ends at {end - 2**64}")
    if end > m:
        raise ModelPanic(f"range end index {end} out of range for slice of length {m}")
    return range(first, end)


class _Centroids:
    """The nodes' centroids, read when first needed (arrays may be huge)."""

    def __init__(self, nodes):
        self.nodes, self.seen = nodes, {}

    def __getitem__(self, v):
        if v not in self.seen:
            self.seen[v] = (self.nodes[v]["centroid"]["x"], self.nodes[v]["centroid"]["y"])
        return self.seen[v]


def model_search(nodes, edges, start, target):
    """The portal midpoints of the route, or None when there is none."""
    n, m = len(nodes), len(edges)
    if start >= n:
        raise index_failure(n, start)
    if target >= n:
        raise index_failure(n, target)
    centroid = _Centroids(nodes)
    goal = centroid[target]
    g_score = [U32_MAX] * n
    came_from = [None] * n
    g_score[start] = 0
    open_set = [(heuristic(goal, centroid[start]), -start)]
    while open_set:
        f, u = heapq.heappop(open_set)
        u = -u
        if u == target:
            path = []
            v = target
            while came_from[v] is not None:
                p = came_from[v]
                first = next(i for i in run(nodes[p], m) if int(edges[i]["to"]) == v)
                path.append(midpoint(edges[first]))
                v = p
                if v == start:
                    break
            return path[::-1]
        if f > min(g_score[u] + heuristic(goal, centroid[u]), U32_MAX):
            continue
        for i in run(nodes[u], m):
            to = int(edges[i]["to"])
            if to >= n:
                raise index_failure(n, to)
            tentative = min(g_score[u] + int(edges[i]["cost"]), U32_MAX)
            if tentative < g_score[to]:
                g_score[to] = tentative
                came_from[to] = u
                heapq.heappush(open_set, (min(tentative + heuristic(goal, centroid[to]), U32_MAX), -to))
    return None


def expected_result(nodes, edges, start, target, target_point):
    """('points', [(x, y), ...]) or ('panic', message)."""
    try:
        path = model_search(nodes, edges, start, target)
    except ModelPanic as failure:
        return "panic", str(failure)
    tail = [(F32(target_point.x), F32(target_point.y))]
    return "points", [(float(x), float(y)) for x, y in (path or []) + tail]


def same(actual, expected):
    if actual[0] != expected[0] or len(actual[1]) != len(expected[1]):
        return False
    if actual[0] == "panic":
        return actual[1] == expected[1]
    return all(
        a == e or (math.isnan(a) and math.isnan(e))
        for pa, pe in zip(actual[1], expected[1])
        for a, e in zip(pa, pe))
