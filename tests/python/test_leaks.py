"""Every public entry point, thousands of times over, on its success path and
on each of its failure paths: nothing may be retained.

Measured per case, after a warm-up: weak references to what the calls made
or were given fresh, which must all die; the keys left in the borrow table,
which must be none after every call; on a debug interpreter (with meshway
built with Py_DEBUG) the growth of sys.gettotalrefcount(); on CPython the
reference counts of the objects passed in and of the classes, the growth of
memory traced by tracemalloc and of the C heap (mallinfo2); on PyPy the
growth of resident size over a second round. Each case prints its figures
(run with -s to see them).
"""
import ast
import signal
import sys
import threading
import time
import weakref

import numpy as np
import pytest

import borrow_helper
from meshway import Edge, Node, Point, find_path
from meshway_tools import _native, find_paths, straight_path
from support import EDGE, NODE, PYPY, Index, collect, heap_bytes, resident_bytes
TOTAL_REFS = getattr(sys, "gettotalrefcount", None)
CALLS = 5000
WARM_UP = 300
# On PyPy memory moves in steps of about 0.5 MiB as the collector's arenas
# come and go, and for a while its heap keeps growing; a leak grows in every
# round. Measured there: one Point leaked a call adds 430 bytes of resident
# size and 185 of C heap, 64 bytes lost to malloc 80 of C heap. So growth is
# taken as the least over several rounds of CALLS calls.
PYPY_ROUNDS = 4
PYPY_LIMITS = {"heap": 2**18, "resident": 2**20}
# PyPy 7.3's C API itself loses 32 to 48 bytes for every non-ASCII string
# made through it (PyUnicode_FromStringAndSize, PyUnicode_DecodeUTF8 with
# "replace"): messages that show lone surrogates as U+FFFD pay that for
# each of their up to four strings (measured 160 bytes a call), so these
# cases get a bound instead.
PYPY_NON_ASCII_MESSAGES = {"Point bad keyword name": 4 * 64 * CALLS}
# Mostly Python code around native calls that have cases of their own: on
# PyPy its C heap moves with the interpreter's own (measured 7 to 14 MB over
# 5,000 calls, alike on every run), so weak references and the borrow table
# are its check there.
PYPY_PYTHON_LEVEL = {"straight_path"}


# ---------------------------------------------------------------------------
# The calls.

P, Q = Point(1.0, 2.0), Point(3.0, 5.0)
EDGE_OBJECT = Edge(1, 2, P, Q)
NODE_OBJECT = Node(P, 0, 1)


def graph(first=0):
    """0 -> 1 -> 2 in a row, with node 3 unreachable."""
    nodes = np.array([((0, 0), first, 1), ((1, 0), 1, 1), ((2, 0), 2, 0), ((9, 9), 2, 0)], NODE)
    edges = np.array([(1, 1, (0, 0), (1, 1), 0), (2, 1, (1, 1), (2, 2), 0)], EDGE)
    return nodes, edges


NODES, EDGES = graph()


def with_run(first, count):
    nodes = NODES.copy()
    nodes[0]["edge_start"], nodes[0]["edge_count"] = first, count
    return nodes


BAD_NODES = {
    "run start": with_run(3, 0),
    "run end": with_run(1, 2),
    "run overflow": with_run(1, 2**64 - 1),
}
BAD_EDGES = EDGES.copy()
BAD_EDGES[0]["to"] = 4
STRIDED = np.repeat(NODES, 2)[::2]
WRONG_DTYPE = np.zeros(2, [("to", "<u8")])


class RaisingIndex:
    def __index__(self):
        raise TypeError("no index") from KeyError("the cause")


class RaisingFloat:
    def __float__(self):
        raise ValueError("no float")


START = Index(0)
WATCHED = [NODES, EDGES, P, Q, START, EDGE_OBJECT, NODE_OBJECT, Point, Edge, Node, *BAD_NODES.values(),
           BAD_EDGES, STRIDED]

_panic_class = []


def panic_class():
    if not _panic_class:
        try:
            find_path(NODES, EDGES, 9, 0, P)
        except BaseException as failure:
            _panic_class.append(type(failure))
    return _panic_class[0]


def fails(kind, call, *args, **kwargs):
    def step():
        expected = panic_class() if kind == "panic" else kind
        try:
            call(*args, **kwargs)
        except expected:
            return
        raise AssertionError(f"no {kind}")

    return step


def succeeds(call, *args, **kwargs):
    return lambda: call(*args, **kwargs)


def assign(obj, attribute, value):
    setattr(obj, attribute, value)


def delete(obj, attribute):
    delattr(obj, attribute)


def exclusively_borrowed():
    with borrow_helper.table().exclusive(NODES):
        fails("panic", find_path, NODES, EDGES, 0, 2, P)()


# New arguments every call: each must die with its call.
def fresh_arguments():
    nodes, edges = graph()
    target_point, start = Point(1.0, 2.0), Index(0)
    return nodes, edges, target_point, start, find_path(nodes, edges, start, 2, target_point)


def fresh_arguments_failing():
    nodes, edges = graph(first=3)
    target_point, start = Point(1.0, 2.0), Index(0)
    fails("panic", find_path, nodes, edges, start, 2, target_point)()
    return nodes, edges, target_point, start


def fresh_records():
    p = Point(0, 0)
    edge = Edge(Index(1), 2, p, p)
    edge.left = p
    return p, edge, edge.left, Node(p, 1, 2)


RECORD_CASES = {
    # Constructors.
    "Point": succeeds(Point, 1.0, 2.0),
    "Point keywords": succeeds(Point, y=2, x=1),
    "Edge": succeeds(Edge, 2**64 - 1, 2**32 - 1, P, Q),
    "Node": succeeds(Node, centroid=P, edge_start=Index(3), edge_count=4),
    "Point too many": fails(TypeError, Point, 1, 2, 3),
    "Point missing": fails(TypeError, Point, 1.0),
    "Point twice": fails(TypeError, Point, 1, x=2),
    "Point unknown keyword": fails(TypeError, Point, 1, z=2),
    "Point bad keyword name": fails(TypeError, Point, 1, **{"\ud800": 2}),
    "Point str": fails(TypeError, Point, "1", 2),
    "Point raising float": fails(ValueError, Point, RaisingFloat(), 2),
    "Edge to negative": fails(OverflowError, Edge, -1, 0, P, Q),
    "Edge to raising index": fails(TypeError, Edge, RaisingIndex(), 0, P, Q),
    "Edge cost range": fails(OverflowError, Edge, 0, 2**32, P, Q),
    "Edge left tuple": fails(TypeError, Edge, 0, 0, (1, 2), Q),
    "Node count 2**64": fails(OverflowError, Node, P, 0, 2**64),
    "fresh records": fresh_records,
    # Getters and setters.
    "get x": succeeds(getattr, P, "x"),
    "get to": succeeds(getattr, EDGE_OBJECT, "to"),
    "get cost": succeeds(getattr, EDGE_OBJECT, "cost"),
    "get left": succeeds(getattr, EDGE_OBJECT, "left"),
    "get right": succeeds(getattr, EDGE_OBJECT, "right"),
    "get centroid": succeeds(getattr, NODE_OBJECT, "centroid"),
    "get edge_start": succeeds(getattr, NODE_OBJECT, "edge_start"),
    "get edge_count": succeeds(getattr, NODE_OBJECT, "edge_count"),
    "set y": succeeds(assign, Point(0, 0), "y", 2.5),
    "set to": succeeds(assign, EDGE_OBJECT, "to", 2**63),
    "set cost": succeeds(assign, EDGE_OBJECT, "cost", 7),
    "set left": succeeds(assign, EDGE_OBJECT, "left", Q),
    "set centroid": succeeds(assign, NODE_OBJECT, "centroid", P),
    "set edge_count": succeeds(assign, NODE_OBJECT, "edge_count", START),
    "set x str": fails(TypeError, assign, P, "x", "no"),
    "set cost range": fails(OverflowError, assign, EDGE_OBJECT, "cost", -1),
    "set right None": fails(TypeError, assign, EDGE_OBJECT, "right", None),
    "set edge_start raising index": fails(TypeError, assign, NODE_OBJECT, "edge_start", RaisingIndex()),
    "delete x": fails(AttributeError, delete, P, "x"),
    "delete centroid": fails(AttributeError, delete, NODE_OBJECT, "centroid"),
}

# These also reach NumPy, which is a release build even under a debug
# interpreter: its reference operations escape the interpreter's total, so
# that total drifts by a fixed amount per call and is only reported here.
FIND_PATH_CASES = {
    # find_path on success.
    "route": succeeds(find_path, NODES, EDGES, START, 2, P),
    "route by keyword": succeeds(find_path, target_point=P, target=2, start=0, edges=EDGES, nodes=NODES),
    "no route": succeeds(find_path, NODES, EDGES, 0, 3, P),
    "start is target": succeeds(find_path, NODES, EDGES, 1, 1, P),
    "fresh arguments": fresh_arguments,
    "fresh arguments, failing": fresh_arguments_failing,
    # find_path on each failure.
    "six positional": fails(TypeError, find_path, NODES, EDGES, 0, 2, P, P),
    "unknown keyword": fails(TypeError, find_path, NODES, EDGES, 0, 2, P, Nodes=NODES),
    "keyword twice": fails(TypeError, find_path, NODES, EDGES, 0, 2, nodes=NODES, target_point=P),
    "missing": fails(TypeError, find_path, NODES, EDGES, 0),
    "nodes list": fails(TypeError, find_path, [], EDGES, 0, 2, P),
    "nodes two-dimensional": fails(TypeError, find_path, NODES.reshape(2, 2), EDGES, 0, 2, P),
    "edges wrong dtype": fails(TypeError, find_path, NODES, WRONG_DTYPE, 0, 2, P),
    "start float": fails(TypeError, find_path, NODES, EDGES, 0.0, 2, P),
    "start raising index": fails(TypeError, find_path, NODES, EDGES, RaisingIndex(), 2, P),
    "start negative": fails(OverflowError, find_path, NODES, EDGES, -1, 2, P),
    "target 2**64": fails(OverflowError, find_path, NODES, EDGES, 0, 2**64, P),
    "target_point tuple": fails(TypeError, find_path, NODES, EDGES, 0, 2, (1, 2)),
    "nodes strided": fails("panic", find_path, STRIDED, EDGES, 0, 2, P),
    "nodes borrowed exclusively": exclusively_borrowed,
    "start out of range": fails("panic", find_path, NODES, EDGES, 4, 2, P),
    "target out of range": fails("panic", find_path, NODES, EDGES, 0, 2**64 - 1, P),
    "edge to out of range": fails("panic", find_path, NODES, BAD_EDGES, 0, 2, P),
    **{name: fails("panic", find_path, nodes, EDGES, 0, 2, P) for name, nodes in BAD_NODES.items()},
}


def track(refs, made):
    """Weak references to what a call made, where the interpreter allows them
    (on CPython not to records, whose instances have no weak-reference list)."""
    for obj in made if isinstance(made, (list, tuple)) else [made]:
        if isinstance(obj, list):
            track(refs, obj)
            continue
        try:
            refs.append(weakref.ref(obj))
        except TypeError:
            pass


def measure(step, warm_up=WARM_UP, calls=CALLS):
    table = borrow_helper.table()
    keys = table.borrowed_keys()  # none, unless an earlier test left some
    refs = []
    for _ in range(warm_up):
        track(refs, step())
        assert table.borrowed_keys() == keys, "a borrow was not given back"
    collect()
    figures = {"alive": sum(ref() is not None for ref in refs)}
    if PYPY:
        # The collector's heap settles over a first round.
        for _ in range(calls):
            step()
        collect()
    counts = None if PYPY else [sys.getrefcount(obj) for obj in WATCHED]
    if not PYPY:
        import tracemalloc

        tracemalloc.start()
    total = TOTAL_REFS() if TOTAL_REFS else 0
    growth = {"heap": [], "resident": []}
    for _ in range(PYPY_ROUNDS if PYPY else 1):
        heap, resident = heap_bytes(), resident_bytes()
        for _ in range(calls):
            step()
        collect()
        growth["heap"].append(heap_bytes() - heap)
        growth["resident"].append(resident_bytes() - resident)
    # Keys would pile up if any call kept its borrow.
    figures["borrows left"] = table.borrowed_keys() - keys
    if TOTAL_REFS:
        figures["refs"] = TOTAL_REFS() - total
    figures.update({kind: min(values) for kind, values in growth.items()})
    if not PYPY:
        figures["traced"] = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        figures["refcounts kept"] = [sys.getrefcount(obj) for obj in WATCHED] == counts
    return figures


TWO_POINTS = np.array([(1, 2), (3, 4)], np.float32)


def fresh_batch():
    nodes, edges = graph()
    starts, targets = np.array([0, 0]), [2, 3]
    paths = find_paths(nodes, edges, starts, targets, TWO_POINTS, start_points=[P, Q], straight=True, threads=2)
    return nodes, edges, starts, paths, paths.points, paths.offsets, paths.reached


def batch_exclusively_borrowed():
    # The toolkit's extension raises a PanicException class of its own.
    with borrow_helper.table().exclusive(EDGES):
        try:
            find_paths(NODES, EDGES, [0], [2], TWO_POINTS[:1])
        except BaseException as failure:
            assert type(failure).__name__ == "PanicException"
            return
    raise AssertionError("no PanicException")


# The batch of the toolkit, on success and on each kind of failure.
FIND_PATHS_CASES = {
    "find_paths": succeeds(find_paths, NODES, EDGES, [0, 0], [2, 3], TWO_POINTS),
    # Node 1's start point on the side of its portal's line where its centroid lies.
    "find_paths straight, threads": succeeds(find_paths, NODES, EDGES, [0, 1], [2, 2], [P, Q],
                                             start_points=[Q, Point(2.0, 1.0)], straight=True, threads=3),
    "find_paths fresh arguments": fresh_batch,
    "find_paths arrays refused": fails(TypeError, find_paths, NODES, WRONG_DTYPE, [0], [2], TWO_POINTS[:1]),
    "find_paths index out of range": fails(IndexError, find_paths, NODES, EDGES, [0, 4], [2, 2], TWO_POINTS),
    "find_paths broken data": fails(ValueError, find_paths, BAD_NODES["run end"], EDGES, [0, 1], [2, 2], TWO_POINTS,
                                    threads=2),
    "find_paths edge to out of range": fails(ValueError, find_paths, NODES, BAD_EDGES, [0], [2], TWO_POINTS[:1]),
    "find_paths borrowed exclusively": batch_exclusively_borrowed,
    "find_paths point not finite": fails(ValueError, find_paths, NODES, EDGES, [0], [2], TWO_POINTS[:1],
                                         start_points=[(np.nan, 0)], straight=True),
}

# The native entries called directly, past the Python layer's checks.
ONE = np.zeros(1, np.int64)
NATIVE_BATCH = [NODES, EDGES, ONE, ONE + 2, TWO_POINTS[:1], TWO_POINTS[:1], True, 2]


def native_batch(slot=None, value=None):
    arguments = list(NATIVE_BATCH)
    if slot is not None:
        arguments[slot] = value
    return arguments


# start, target, then per crossing left, right and the two centroids.
CORRIDOR = np.array([(0, 0), (3, 1), (1, 1), (1, 0), (0.5, 0.5), (1.5, 0.5),
                     (2, 2), (2, 0), (1.5, 0.5), (2.5, 0.5)], np.float32).tobytes()
NOT_FINITE_CORRIDOR = np.array([(0, 0), (3, 1), (1, 1), (np.inf, 0), (0.5, 0.5), (1.5, 0.5)], np.float32).tobytes()

NATIVE_CASES = {
    "_native.find_paths": succeeds(_native.find_paths, *native_batch()),
    "_native.find_paths wrong type": fails(TypeError, _native.find_paths, *native_batch(2, ONE.tobytes())),
    "_native.find_paths index out of range": fails(IndexError, _native.find_paths, *native_batch(3, ONE + 7)),
    "_native.find_paths short points": fails(ValueError, _native.find_paths, *native_batch(5, TWO_POINTS)),
    "_native.find_paths too few arguments": fails(TypeError, _native.find_paths, NODES, EDGES),
    "_native.find_paths unknown keyword": fails(TypeError, _native.find_paths, *NATIVE_BATCH[:7], thread=1),
    "_native.find_paths raising threads": fails(TypeError, _native.find_paths, *native_batch(7, RaisingIndex())),
    "_native.pull_string": succeeds(_native.pull_string, CORRIDOR),
    "_native.pull_string keyword": succeeds(_native.pull_string, corridor=CORRIDOR),
    "_native.pull_string not bytes": fails(TypeError, _native.pull_string, bytearray(CORRIDOR)),
    "_native.pull_string partial crossing": fails(ValueError, _native.pull_string, CORRIDOR[:-8]),
    "_native.pull_string ragged bytes": fails(ValueError, _native.pull_string, CORRIDOR[:-1]),
    "_native.pull_string not finite": fails(ValueError, _native.pull_string, NOT_FINITE_CORRIDOR),
    "_native.pull_string no arguments": fails(TypeError, _native.pull_string),
    "straight_path": succeeds(straight_path, NODES, EDGES, 0, 2, P, Q),
}


# An interrupted batch: a long one, stopped by KeyboardInterrupt from a
# signal handler once it searches. Each takes at least the batch's poll
# interval, so these cases make fewer calls; and they take a fixed few KiB
# of C heap and traced memory whatever their number (measured 4 to 7 KiB
# over 150 to 1200 calls), which the bounds allow for.
def long_batch():
    width = 60
    nodes = np.zeros(width * width, NODE)
    edges = []
    for y in range(width):
        for x in range(width):
            i = y * width + x
            first = len(edges)
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                if 0 <= x + dx < width and 0 <= y + dy < width:
                    mid = (x + dx / 2, y + dy / 2)
                    edges.append(((y + dy) * width + x + dx, 10, mid, mid, 0))
            nodes[i] = ((x, y), first, len(edges) - first)
    count = 200000
    rng = np.random.default_rng(3)
    points = np.zeros((count, 2), np.float32)
    return nodes, np.array(edges, EDGE), rng.integers(0, len(nodes), count), rng.integers(0, len(nodes), count), points


LONG_BATCH = []
ARMED = threading.Event()


def send_once_searching():
    """One thread for every interrupted call, so that the calls make none:
    once armed, it waits for the batch's two borrows and sends SIGINT."""
    table = borrow_helper.table()
    main = threading.main_thread().ident
    while True:
        ARMED.wait()
        ARMED.clear()
        while table.borrowed_keys() != 2:
            pass
        signal.pthread_kill(main, signal.SIGINT)


def interrupted(threads, straight):
    def step():
        if not LONG_BATCH:
            LONG_BATCH.extend(long_batch())
            threading.Thread(target=send_once_searching, daemon=True).start()
        nodes, edges, starts, targets, points = LONG_BATCH
        ARMED.set()
        try:
            find_paths(nodes, edges, starts, targets, points, start_points=points if straight else None,
                       straight=straight, threads=threads)
        except KeyboardInterrupt:
            return
        # Seen now and then on PyPy on a loaded machine: the signal handled
        # only after the batch; it is taken here, and the call was a whole one.
        try:
            time.sleep(5)
        except KeyboardInterrupt:
            return
        raise AssertionError("no signal")

    return step


INTERRUPTED_CASES = {
    "find_paths interrupted": interrupted(1, False),
    "find_paths interrupted, straight, threads": interrupted(3, True),
}
SHORT_CASES = {name: (100, 800) for name in INTERRUPTED_CASES}
FIXED_BYTES = {name: 2**13 for name in INTERRUPTED_CASES}

CASES = {**RECORD_CASES, **FIND_PATH_CASES, **FIND_PATHS_CASES, **NATIVE_CASES, **INTERRUPTED_CASES}


@pytest.mark.slow
@pytest.mark.parametrize("name", list(CASES))
def test_nothing_retained(name, run_python):
    warm_up, calls = SHORT_CASES.get(name, (WARM_UP, CALLS))
    if name in INTERRUPTED_CASES and PYPY:
        # Measured: in a fresh PyPy the signal sent from the watching thread
        # is often handled only after the batch, or not before the next one,
        # so the case measures whole batches; Ctrl-C itself is tested on PyPy
        # in test_batch.py.
        pytest.skip("PyPy handles the watching thread's signal too late to interrupt these batches")
    if name in INTERRUPTED_CASES:
        # Signal handlers run on the main thread alone, which a test runner's
        # worker may not be: a fresh interpreter's.
        done = run_python(f"import test_leaks as t; print(repr(t.measure(t.CASES[{name!r}], {warm_up}, {calls})))",
                          timeout=600)
        assert done.returncode == 0, done.stderr
        figures = ast.literal_eval(done.stdout.splitlines()[-1])
    else:
        figures = measure(CASES[name], warm_up, calls)
    print(f"leaks: {name}: {calls} calls, " + ", ".join(f"{k} {v}" for k, v in figures.items()))
    assert figures["alive"] == 0
    assert figures["borrows left"] == 0
    if TOTAL_REFS and name in RECORD_CASES:
        assert figures["refs"] < 100
    if not PYPY:
        assert figures["refcounts kept"]
        fixed = FIXED_BYTES.get(name, 0)
        assert figures["traced"] < calls * 8 + fixed
        # A leak of the smallest native block a call would show as 16 bytes each.
        assert figures["heap"] < calls * 8 + fixed
    else:
        limits = {} if name in PYPY_PYTHON_LEVEL else dict(PYPY_LIMITS)
        if name in PYPY_NON_ASCII_MESSAGES:
            limits["heap"] = PYPY_NON_ASCII_MESSAGES[name]
        assert all(figures[kind] < limit for kind, limit in limits.items())
