"""Many threads at once: find_path, record construction, and reads and writes
of the same Point, Edge and Node instances; and the first import and first
calls racing in fresh interpreters. No crash, no deadlock (every join and
every subprocess is bounded), no wrong result. Borrow-state refusals are
allowed, counted and printed (run with -s to see them); under the
interpreter lock none is expected.
"""
import json
import random
import sys
import threading

import pytest

from meshway import Edge, Node, Point, find_path
from meshes import grid
from support import PYPY

THREADS = 16
ITERATIONS = 1000 if PYPY else 3000
JOIN_SECONDS = 300
REFUSALS = ("Already borrowed", "Already mutably borrowed")


GRAPHS = [grid(6, 5), grid(12, 1), grid(1, 1)]
QUERIES = [(g, start, target) for g, (nodes, _) in enumerate(GRAPHS)
           for start, target in ((0, len(nodes) - 1), (len(nodes) - 1, 0), (0, 0))]
COORDINATES = [0.0, 1.5, -2.0, 2.0**100]
PAIRS = [(float(a), float(b)) for a in COORDINATES for b in COORDINATES]
COUNTS = [0, 7, 2**64 - 1]


def as_pairs(points):
    return [(p.x, p.y) for p in points]


@pytest.fixture
def fast_switching():
    if not hasattr(sys, "setswitchinterval"):
        yield
        return
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_many_threads_share_records_and_graphs(fast_switching):
    # Single-threaded results first; the queries' target point is the shared
    # Point, whose coordinates the threads keep rewriting.
    expected = [as_pairs(find_path(*GRAPHS[g], s, t, Point(0, 0)))[:-1] for g, s, t in QUERIES]
    shared_point = Point(0.0, 0.0)
    shared_edge = Edge(0, 0, Point(*PAIRS[0]), Point(*PAIRS[0]))
    shared_node = Node(Point(*PAIRS[0]), 0, 0)
    barrier = threading.Barrier(THREADS)
    refusals = {message: 0 for message in REFUSALS}
    counts_lock = threading.Lock()
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    def work(seed):
        rng = random.Random(seed)
        barrier.wait()
        for _ in range(ITERATIONS):
            action = rng.randrange(8)
            try:
                if action == 0:
                    q = rng.randrange(len(QUERIES))
                    g, s, t = QUERIES[q]
                    got = as_pairs(find_path(*GRAPHS[g], s, t, shared_point))
                    check(got[:-1] == expected[q], f"route {q}: {got}")
                    check(got[-1][0] in COORDINATES and got[-1][1] in COORDINATES, f"target {got[-1]}")
                elif action == 1:
                    x, y = rng.choice(PAIRS)
                    count = rng.choice(COUNTS)
                    node = Node(Point(x, y), count, 3)
                    check((node.centroid.x, node.centroid.y, node.edge_start) == (x, y, count), "new node")
                elif action == 2:
                    shared_point.x = rng.choice(COORDINATES)
                    shared_point.y = rng.choice(COORDINATES)
                elif action == 3:
                    check(shared_point.x in COORDINATES and shared_point.y in COORDINATES, "point read")
                elif action == 4:
                    setattr(shared_edge, rng.choice(["left", "right"]), Point(*rng.choice(PAIRS)))
                    shared_edge.cost = rng.choice([0, 5, 2**32 - 1])
                elif action == 5:
                    left, right = shared_edge.left, shared_edge.right
                    check((left.x, left.y) in PAIRS and (right.x, right.y) in PAIRS, "edge read")
                    check(shared_edge.cost in (0, 5, 2**32 - 1), "cost read")
                elif action == 6:
                    shared_node.centroid = Point(*rng.choice(PAIRS))
                    shared_node.edge_count = rng.choice(COUNTS)
                else:
                    centroid = shared_node.centroid
                    check((centroid.x, centroid.y) in PAIRS, "centroid read")
                    check(shared_node.edge_count in COUNTS, "count read")
            except RuntimeError as refusal:
                check(refusal.args[0] in REFUSALS, repr(refusal))
                with counts_lock:
                    refusals[refusal.args[0]] = refusals.get(refusal.args[0], 0) + 1
            except BaseException as failure:  # noqa: B036 - PanicException is a BaseException
                failures.append(repr(failure))

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "threads still running: deadlock?"
    print(f"threads: {THREADS} x {ITERATIONS} iterations, refusals {refusals}")
    assert failures == []


FIRST_USE = """
import json, sys, threading
THREADS = {threads}
barrier = threading.Barrier(THREADS)
results = [None] * THREADS

def work(i):
    barrier.wait()
    try:
        import numpy as np
        import meshway
        from meshway_tools import EDGE_DTYPE as edge, NODE_DTYPE as node
        nodes = np.array([((0, 0), 0, 1), ((1, 0), 1, 0)], node)
        edges = np.array([(1, 1, (1, 2), (3, 5), 0)], edge)
        if i % 3 == 0:
            path = meshway.find_path(nodes, edges, 0, 1, meshway.Point(7, 8))
            results[i] = [[p.x, p.y] for p in path]
        elif i % 3 == 1:
            meshway.find_path(nodes, edges, 5, 1, meshway.Point(7, 8))
        else:
            meshway.find_path(nodes, edges, 0.5, 1, meshway.Point(7, 8))
    except BaseException as failure:
        results[i] = [type(failure).__name__, str(failure)]

threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(60)
print(json.dumps(["hang" if thread.is_alive() else "done" for thread in threads]))
print(json.dumps(results))
sys.stdout.flush()
"""


@pytest.mark.parametrize("round", range(6))
def test_first_import_and_first_calls_race(run_python, round):
    # Fresh interpreters: the module object, the interned names, the panic
    # class, NumPy's tables and the borrow table are all made while threads
    # wait for each other.
    done = run_python(FIRST_USE.format(threads=THREADS), timeout=180)
    assert done.returncode == 0, done.stderr
    states, results = (json.loads(line) for line in done.stdout.splitlines()[-2:])
    assert states == ["done"] * THREADS
    expected = [
        [[2.0, 3.5], [7.0, 8.0]],
        ["PanicException", "index out of bounds: the len is 2 but the index is 5"],
        ["TypeError", "argument 'start': 'float' object cannot be interpreted as an integer"],
    ]
    assert results == [expected[i % 3] for i in range(THREADS)]
