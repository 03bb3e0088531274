"""find_path end to end: binding, the order of checks, routes, failures, lifetimes."""

import gc
import operator
import re
import sys
import textwrap
import weakref

import numpy as np
import pytest

import meshway
from borrow_helper import table
from meshes import build
from meshway_tools._checks import F32_MAX
from support import PYPY, heap_bytes, panic_args, run_fresh

U64_MAX = 2**64 - 1


def xy(points):
    return [(p.x, p.y) for p in points]


NODES, EDGES = build([(0, 0), (4, 0)], {0: [(1, 4, (2, -1), (2, 1))], 1: [(0, 4, (2, 1), (2, -1))]})
POINT = meshway.Point(4, 0)
REVERSED = NODES[::-1]
TARGET = (7.0, -3.0)

ROUTES = [
    # Equal priorities go to the greater node index: node 2 comes out first.
    (
        "ties",
        build(
            [(0, 0)] * 4,
            {
                0: [(1, 1, (0, 0), (2, 0)), (2, 1, (0, 2), (0, 4))],
                1: [(3, 1, (10, 0), (12, 0))],
                2: [(3, 1, (0, 10), (0, 12))],
            },
        ),
        0,
        3,
        [(0.0, 3.0), (0.0, 11.0)],
    ),
    # The first of parallel edges gives the portal, though the second set the cost.
    (
        "parallel edges",
        build([(0, 0)] * 2, {0: [(1, 5, (0, 0), (2, 0)), (1, 2, (0, 2), (0, 4))]}),
        0,
        1,
        [(1.0, 0.0)],
    ),
    # Node 1 goes in with f 5, then 2; the outdated entry is skipped.
    (
        "outdated entries",
        build(
            [(0, 0)] * 5,
            {
                0: [(1, 5, (8, 8), (10, 10)), (2, 1, (0, 0), (2, 0))],
                1: [(4, 10, (4, 4), (6, 6))],
                2: [(1, 1, (0, 2), (0, 4))],
            },
        ),
        0,
        4,
        [(1.0, 0.0), (0.0, 3.0), (5.0, 5.0)],
    ),
    ("start is target", build([(0, 0), (1, 1)], runs={1: (99, 1)}), 1, 1, []),
    ("unreachable", build([(0, 0), (5, 0), (9, 0)], {0: [(1, 1, (2, 0), (2, 1))]}), 0, 2, []),
    (
        "zero-cost cycle, unreachable",
        build([(0, 0), (1, 0), (2, 0)], {0: [(1, 0, (0, 0), (0, 1))], 1: [(0, 0, (0, 1), (0, 0))]}),
        0,
        2,
        [],
    ),
    (
        "self edge and harmless bad edge",
        build(
            [(0, 0), (4, 0), (8, 0)],
            {0: [(0, 0, (9, 9), (9, 9)), (1, 4, (2, -1), (2, 1))], 2: [(99, 1, (0, 0), (0, 0))]},
        ),
        0,
        1,
        [(2.0, 0.0)],
    ),
    (
        "empty run at the end",
        build([(0, 0), (3, 4)], {0: [(1, 5, (1, 2), (3, 5))]}, runs={1: (1, 0)}),
        0,
        1,
        [(2.0, 3.5)],
    ),
    (
        "midpoint overflow",
        build([(0, 0), (1, 0)], {0: [(1, 1, (F32_MAX, 0), (F32_MAX, 0))]}),
        0,
        1,
        [(float("inf"), 0.0)],
    ),
]


@pytest.mark.parametrize(
    "graph, start, target, midpoints", [r[1:] for r in ROUTES], ids=[r[0] for r in ROUTES]
)
def test_routes(graph, start, target, midpoints):
    nodes, edges = graph
    target_point = meshway.Point(*TARGET)
    points = meshway.find_path(nodes, edges, start, target, target_point)
    assert type(points) is list and all(type(p) is meshway.Point for p in points)
    assert xy(points) == midpoints + [TARGET]
    assert all(p is not target_point for p in points)


def test_results_are_always_new_objects():
    nodes, edges = ROUTES[0][1]
    target_point = meshway.Point(*TARGET)
    first = meshway.find_path(nodes, edges, 0, 3, target_point)
    second = meshway.find_path(nodes, edges, 0, 3, target_point)
    assert xy(first) == xy(second)
    assert not {id(p) for p in first} & {id(p) for p in second}
    assert first[-1] is not target_point and first[-1] is not second[-1]
    first[-1].x = 100.0
    assert (target_point.x, second[-1].x) == (TARGET[0], TARGET[0])


SEARCH_FAILURES = [
    (
        "start out of range",
        build([(0, 0)] * 3),
        5,
        7,
        "index out of bounds: the len is 3 but the index is 5",
    ),
    (
        "target out of range",
        build([(0, 0)] * 3),
        0,
        7,
        "index out of bounds: the len is 3 but the index is 7",
    ),
    (
        "largest start",
        build([(0, 0)] * 2),
        U64_MAX,
        0,
        f"index out of bounds: the len is 2 but the index is {U64_MAX}",
    ),
    (
        "edge leads nowhere",
        build([(0, 0)] * 3, {0: [(99, 1, (0, 0), (0, 0))]}),
        0,
        2,
        "index out of bounds: the len is 3 but the index is 99",
    ),
    (
        "run starts beyond",
        build([(0, 0)] * 2, {1: [(0, 1, (0, 0), (0, 0))]}, runs={0: (2, 0)}),
        0,
        1,
        "range start index 2 out of range for slice of length 1",
    ),
    (
        "run ends beyond",
        build([(0, 0)] * 2, {1: [(0, 1, (0, 0), (0, 0))] * 4}, runs={0: (2, 3)}),
        0,
        1,
        "range end index 5 out of range for slice of length 4",
    ),
    (
        "run overflows",
        build([(0, 0)] * 2, {1: [(0, 1, (0, 0), (0, 0))] * 4}, runs={0: (1, U64_MAX)}),
        0,
        1,
        "slice index starts at 1 but ends at 0",
    ),
    (
        "run start checked first",
        build([(0, 0)] * 2, {1: [(0, 1, (0, 0), (0, 0))] * 4}, runs={0: (U64_MAX, 2)}),
        0,
        1,
        f"range start index {U64_MAX} out of range for slice of length 4",
    ),
]


@pytest.mark.parametrize(
    "graph, start, target, message", [r[1:] for r in SEARCH_FAILURES], ids=[r[0] for r in SEARCH_FAILURES]
)
def test_search_failures(graph, start, target, message):
    nodes, edges = graph
    assert panic_args(lambda: meshway.find_path(nodes, edges, start, target, meshway.Point(0, 0))) == (
        message,
    )
    assert table().is_empty()


def test_indices_through_the_index_protocol():
    for start, target in [(False, True), (np.uint64(0), np.int8(1))]:
        assert xy(meshway.find_path(NODES, EDGES, start, target, POINT)) == [(2.0, 0.0), (4.0, 0.0)]


def test_keywords_in_any_order():
    nodes, edges = ROUTES[0][1]
    point = meshway.Point(*TARGET)
    positional = xy(meshway.find_path(nodes, edges, 0, 3, point))
    by_keyword = meshway.find_path(target_point=point, target=3, start=0, edges=edges, nodes=nodes)
    mixed = meshway.find_path(nodes, edges, target_point=point, start=0, target=3)
    assert xy(by_keyword) == xy(mixed) == positional


def interpreter_message(call):
    try:
        call()
    except TypeError as error:
        return str(error)
    raise AssertionError("no TypeError")


NOT_INDEX = interpreter_message(lambda: operator.index(1.5))
STR_NOT_INDEX = interpreter_message(lambda: operator.index("0"))

# Each row: arguments (positional, keyword), expected class and message. A
# message of None means the interpreter's own words, without an argument name.
CALL_FAILURES = [
    (
        "six positional",
        (1, 2, 3, 4, 5, 6),
        {},
        TypeError,
        "find_path() takes 5 positional arguments but 6 were given",
    ),
    (
        "six positional and a bad keyword",
        (1, 2, 3, 4, 5, 6),
        {"bogus": 1},
        TypeError,
        "find_path() takes 5 positional arguments but 6 were given",
    ),
    (
        "unknown keyword",
        (NODES, EDGES, 0, 1, POINT),
        {"Nodes": 1},
        TypeError,
        "find_path() got an unexpected keyword argument 'Nodes'",
    ),
    (
        "keyword that cannot be encoded",
        (NODES, EDGES, 0, 1, POINT),
        {"\udc80": 1},
        TypeError,
        "find_path() got an unexpected keyword argument '\ufffd\ufffd\ufffd'",
    ),
    (
        "keyword error before missing arguments",
        (NODES,),
        {"bogus": 1, "edges": EDGES},
        TypeError,
        "find_path() got an unexpected keyword argument 'bogus'",
    ),
    (
        "given twice",
        (NODES, EDGES, 0, 1, POINT),
        {"nodes": NODES},
        TypeError,
        "find_path() got multiple values for argument 'nodes'",
    ),
    (
        "keyword twice",
        (NODES,),
        {"edges": EDGES, "nodes": NODES},
        TypeError,
        "find_path() got multiple values for argument 'nodes'",
    ),
    (
        "one missing",
        (NODES, EDGES, 0, 1),
        {},
        TypeError,
        "find_path() missing 1 required positional argument: 'target_point'",
    ),
    (
        "two missing",
        (NODES, EDGES, 0),
        {},
        TypeError,
        "find_path() missing 2 required positional arguments: 'target' and 'target_point'",
    ),
    (
        "all missing",
        (),
        {},
        TypeError,
        "find_path() missing 5 required positional arguments: 'nodes', 'edges', 'start', 'target', and 'target_point'",
    ),
    (
        "missing between keywords",
        (),
        {"target_point": POINT, "edges": EDGES},
        TypeError,
        "find_path() missing 3 required positional arguments: 'nodes', 'start', and 'target'",
    ),
    (
        "nodes a list",
        ([], EDGES, 0, 1, POINT),
        {},
        TypeError,
        "argument 'nodes': 'list' object cannot be cast as 'ndarray'",
    ),
    (
        "nodes first, start a str",
        ([], EDGES, "0", 1, POINT),
        {},
        TypeError,
        "argument 'nodes': 'list' object cannot be cast as 'ndarray'",
    ),
    (
        "nodes 2-D",
        (NODES.reshape(1, 2), EDGES, 0, 1, POINT),
        {},
        TypeError,
        "argument 'nodes': 'ndarray' object cannot be cast as 'ndarray'",
    ),
    (
        "edges of nodes",
        (NODES, NODES, 0, 1, POINT),
        {},
        TypeError,
        "argument 'edges': 'ndarray' object cannot be cast as 'ndarray'",
    ),
    (
        "edges before start",
        (NODES, None, 1.5, 1, POINT),
        {},
        TypeError,
        "argument 'edges': 'NoneType' object cannot be cast as 'ndarray'",
    ),
    ("start a float", (NODES, EDGES, 1.5, 1, POINT), {}, TypeError, f"argument 'start': {NOT_INDEX}"),
    ("start negative", (NODES, EDGES, -1, 1, POINT), {}, OverflowError, None),
    ("start too large", (NODES, EDGES, 2**64, 1, POINT), {}, OverflowError, None),
    (
        "start before target",
        (NODES, EDGES, "0", 1.5, POINT),
        {},
        TypeError,
        f"argument 'start': {STR_NOT_INDEX}",
    ),
    ("target a float", (NODES, EDGES, 0, 1.5, POINT), {}, TypeError, f"argument 'target': {NOT_INDEX}"),
    ("target negative", (NODES, EDGES, 0, -1, POINT), {}, OverflowError, None),
    (
        "target_point a tuple",
        (NODES, EDGES, 0, 1, (4, 0)),
        {},
        TypeError,
        "argument 'target_point': 'tuple' object cannot be cast as 'Point'",
    ),
    (
        "target_point a node",
        (NODES, EDGES, 0, 1, meshway.Node(POINT, 0, 0)),
        {},
        TypeError,
        "argument 'target_point': 'Node' object cannot be cast as 'Point'",
    ),
    # Contiguity is looked at only after every argument is converted.
    (
        "start before contiguity",
        (REVERSED, EDGES, 1.5, 1, POINT),
        {},
        TypeError,
        f"argument 'start': {NOT_INDEX}",
    ),
    (
        "target_point before contiguity",
        (REVERSED, EDGES[::-1], 0, 1, None),
        {},
        TypeError,
        "argument 'target_point': 'NoneType' object cannot be cast as 'Point'",
    ),
]


@pytest.mark.parametrize(
    "args, kwargs, error, message", [r[1:] for r in CALL_FAILURES], ids=[r[0] for r in CALL_FAILURES]
)
def test_call_failures(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        meshway.find_path(*args, **kwargs)
    assert type(caught.value) is error
    if message is None:
        assert "start" not in str(caught.value) and "target" not in str(caught.value)
    else:
        assert str(caught.value) == message
    assert table().is_empty()


class CustomTypeError(TypeError):
    pass


def test_conversion_errors_keep_their_cause():
    cause = ValueError("the cause")

    class Index:
        def __init__(self, error):
            self.error = error

        def __index__(self):
            raise self.error from cause

    with pytest.raises(TypeError) as caught:
        meshway.find_path(NODES, EDGES, Index(TypeError("bad index")), 1, POINT)
    assert str(caught.value) == "argument 'start': bad index" and caught.value.__cause__ is cause
    custom = CustomTypeError("unchanged")
    with pytest.raises(CustomTypeError) as caught:
        meshway.find_path(NODES, EDGES, 0, Index(custom), POINT)
    assert caught.value is custom
    assert table().is_empty()


@pytest.mark.parametrize(
    "nodes, edges, message",
    [
        (REVERSED, EDGES, "Array 'nodes' is not contiguous"),
        (NODES, EDGES[::-1], "Array 'edges' is not contiguous"),
        (REVERSED, EDGES[::-1], "Array 'nodes' is not contiguous"),
    ],
    ids=["nodes", "edges", "nodes before edges"],
)
def test_contiguity_failures(nodes, edges, message):
    assert panic_args(lambda: meshway.find_path(nodes, edges, 0, 1, POINT)) == (message,)
    assert table().is_empty()


def test_panic_exception():
    with pytest.raises(BaseException) as caught:
        try:
            meshway.find_path(NODES, EDGES, 2, 0, POINT)
        except Exception:  # must not catch it
            pytest.fail("PanicException caught as an Exception")
    panic = type(caught.value)
    assert panic.__name__ == "PanicException" and panic.__bases__ == (BaseException,)
    assert not issubclass(panic, Exception)
    assert caught.value.args == ("index out of bounds: the len is 2 but the index is 2",)
    assert panic.__module__ != "meshway" and not hasattr(meshway, "PanicException")
    assert "PanicException" not in meshway.__all__


REPORT = textwrap.dedent("""
    import threading
    import numpy as np
    import meshway
    from borrow_helper import NODE, EDGE
    print(threading.get_native_id(), flush=True)
    for start in (5, 6):
        try:
            meshway.find_path(np.zeros(3, NODE), np.zeros(0, EDGE), start, 0, meshway.Point(0, 0))
        except BaseException as error:
            print(type(error).__name__, error.args, flush=True)
    """)


@pytest.mark.slow
def test_failure_report_on_standard_error():
    import os

    environment = {k: v for k, v in os.environ.items() if k != "MESHWAY_BACKTRACE"}
    finished = run_fresh(REPORT, env=environment)
    assert finished.returncode == 0, finished.stderr
    tid, first, second = finished.stdout.splitlines()
    assert first == "PanicException ('index out of bounds: the len is 3 but the index is 5',)"
    assert second == "PanicException ('index out of bounds: the len is 3 but the index is 6',)"
    where = rf"thread '<unnamed>' \({tid}\) failed at src/astar/astar\.cpp:\d+:\d+:"
    assert re.fullmatch(
        "\n"
        f"{where}\n"
        "index out of bounds: the len is 3 but the index is 5\n"
        r"note: run with `MESHWAY_BACKTRACE=1` environment variable to display a native stack trace\n"
        "\n"
        f"{where}\n"
        "index out of bounds: the len is 3 but the index is 6\n",
        finished.stderr,
    ), finished.stderr


def native_bytes_in_use():
    for _ in range(3):
        gc.collect()
    return heap_bytes()


def test_no_growth_across_many_calls():
    nodes, edges = build([(0, 0), (4, 0)], {0: [(1, 4, (2, -1), (2, 1))]})
    point = meshway.Point(4, 0)
    arguments = [
        (nodes, edges, 0, 1, point),
        (nodes, edges, 1, 1, point),
        (nodes, nodes, 0, 1, point),
        (nodes, edges, 1.5, 1, point),
        (nodes, edges, 0, -1, point),
        (nodes, edges, 0, 1, (4, 0)),
        (nodes[::-1], edges, 0, 1, point),
        (nodes, edges, 7, 1, point),
        ([], edges, 0, 1, point),
        (nodes, edges, 0, 1, point, None),
    ]

    def run(rounds):
        for _ in range(rounds):
            for call in arguments:
                try:
                    meshway.find_path(*call)
                except BaseException:
                    pass

    if PYPY:
        # PyPy's heap settles over the first blocks (collected after each);
        # a leak keeps growing. Reference counts are not exact there.
        usage = []
        for _ in range(6):
            run(300)
            usage.append(native_bytes_in_use())
        assert usage[-1] - usage[2] < 4 << 20, usage
    else:

        def counts():
            objects = (nodes, edges, point, meshway.Point, nodes.dtype, edges.dtype, meshway.find_path)
            return [sys.getrefcount(o) for o in objects], sys.getallocatedblocks()

        run(300)
        references, blocks = counts()
        run(3000)
        assert counts()[0] == references
        assert abs(counts()[1] - blocks) < 100
    assert table().is_empty()
    alive = [weakref.ref(nodes), weakref.ref(edges)]
    del nodes, edges, arguments
    for _ in range(3):
        gc.collect()
    assert [ref() for ref in alive] == [None, None]
