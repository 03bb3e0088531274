"""Arguments that fight back: conversions that change the arrays after their
borrows were taken, conversions that raise, extreme run lengths, graphs of
millions of nodes and memory that runs out. Every call must end with a
result or a clear exception, read the arrays as they are when the search
starts, give every borrow back and keep nothing.
"""
import os
import sys

import numpy as np
import pytest

import borrow_helper
from meshway import Node, Point, find_path
from meshes import chain
from support import EDGE, NODE, PYPY, Raises, collect, heap_bytes, panic_args
U64_MAX = 2**64 - 1
TARGET = Point(7.0, 8.0)


def panic_message(call):
    return panic_args(call)[0]


def pairs(points):
    return [(p.x, p.y) for p in points]


@pytest.fixture(autouse=True)
def borrows_given_back():
    """Every test here must leave the borrow table as it found it."""
    table = borrow_helper.table()
    before = table.borrowed_keys()
    yield
    assert table.borrowed_keys() == before, "a borrow was not given back"


class Hook:
    """An index whose __index__ first runs `action`."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


def two_node_graph():
    # 0 -> 1 over portal (1, 2)-(3, 5); edge 1 (to 3, portal (4, 4)-(6, 6))
    # belongs to no run yet.
    nodes = np.array([((0, 0), 0, 1), ((1, 0), 1, 0)], NODE)
    edges = np.array([(1, 1, (1, 2), (3, 5), 0), (3, 1, (4, 4), (6, 6), 0)], EDGE)
    return nodes, edges


def grow_nodes(nodes, edges):
    # Four nodes now, and node 1 leads on to node 3.
    nodes.resize(4, refcheck=False)
    nodes[1] = ((1, 0), 1, 1)
    nodes[2] = ((2, 0), 2, 0)
    nodes[3] = ((3, 0), 2, 0)


def shrink_nodes(nodes, edges):
    nodes.resize(1, refcheck=False)


def rewrite_run(nodes, edges):
    nodes["edge_start"][0] = 5


def shrink_edges(nodes, edges):
    edges.resize(0, refcheck=False)


@pytest.mark.parametrize("argument", ["start", "target"])
@pytest.mark.parametrize("change, target, outcome", [
    (grow_nodes, 3, [(2.0, 3.5), (5.0, 5.0), (7.0, 8.0)]),
    (shrink_nodes, 1, "index out of bounds: the len is 1 but the index is 1"),
    (rewrite_run, 1, "range start index 5 out of range for slice of length 2"),
    (shrink_edges, 1, "range end index 1 out of range for slice of length 0"),
], ids=["grow nodes", "shrink nodes", "write nodes", "shrink edges"])
def test_arrays_changed_by_an_index_conversion(argument, change, target, outcome):
    # The borrows are taken before start and target are converted; the
    # search reads the arrays as the conversion left them, and the borrows
    # are given back all the same.
    nodes, edges = two_node_graph()
    indices = {"start": 0, "target": target}
    indices[argument] = Hook(indices[argument], lambda: change(nodes, edges))
    call = lambda: find_path(nodes, edges, indices["start"], indices["target"], TARGET)  # noqa: E731
    if isinstance(outcome, str):
        assert panic_message(call) == outcome
    else:
        assert pairs(call()) == outcome


def retype_nodes(nodes, edges):
    nodes.dtype = np.uint8  # 2 records become 48 one-byte elements


def retype_edges(nodes, edges):
    edges["to"][1] = 0
    nodes["edge_count"][0] = 40
    edges.dtype = np.uint8  # 2 records become 64 one-byte elements


@pytest.mark.parametrize("change, target, read_as_is", [
    (retype_nodes, 40, "index out of bounds: the len is 2 but the index is 40"),
    (retype_edges, 1, "range end index 40 out of range for slice of length 2"),
], ids=["nodes", "edges"])
def test_data_type_changed_by_an_index_conversion(change, target, read_as_is):
    # The records must not be counted in elements of the new type: that
    # would read 48 nodes from 48 bytes, or 40 edges from 64. Reading the
    # two records, or refusing the array, are both fine.
    nodes, edges = two_node_graph()
    message = panic_message(lambda: find_path(nodes, edges, Hook(0, lambda: change(nodes, edges)), target, TARGET))
    array = change.__name__.split("_")[1]
    assert message == read_as_is or message.startswith(f"Array '{array}' "), message


def test_reentrant_call_from_a_conversion():
    nodes, edges = two_node_graph()
    inner = []
    hook = Hook(0, lambda: inner.append(pairs(find_path(nodes, edges, 0, 1, TARGET))))
    assert pairs(find_path(nodes, edges, hook, 1, TARGET)) == [(2.0, 3.5), (7.0, 8.0)]
    assert inner == [[(2.0, 3.5), (7.0, 8.0)]]


def test_panic_raised_again_by_a_conversion(capfd):
    # A PanicException that Python code lets escape into a later call is
    # resumed as that call's own internal failure.
    nodes, edges = two_node_graph()
    caught = []

    def fail_inside():
        try:
            find_path(nodes, edges, 9, 0, TARGET)
        except BaseException as failure:
            caught.append(failure)
            raise

    message = panic_message(lambda: find_path(nodes, edges, Hook(0, fail_inside), 1, TARGET))
    assert message == "index out of bounds: the len is 2 but the index is 9"
    err = capfd.readouterr().err
    assert "Traceback (most recent call last):" in err and "fail_inside" in err


class NotAnInt:
    def __index__(self):
        return "seven"


@pytest.mark.parametrize("error", [ValueError("no index"), KeyboardInterrupt(), SystemExit(3)],
                         ids=["ValueError", "KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("argument", ["start", "target"])
def test_raising_index_passes_unchanged(argument, error):
    nodes, edges = two_node_graph()
    kwargs = {"start": 0, "target": 1, argument: Raises(error)}
    with pytest.raises(type(error)) as caught:
        find_path(nodes, edges, target_point=TARGET, **kwargs)
    assert caught.value is error


def test_index_of_the_wrong_type():
    nodes, edges = two_node_graph()
    with pytest.raises(TypeError) as caught:
        find_path(nodes, edges, 0, NotAnInt(), TARGET)
    assert caught.value.args == ("argument 'target': __index__ returned non-int (type str)",)


@pytest.mark.parametrize("error", [ValueError("no float"), KeyboardInterrupt()], ids=["ValueError", "KeyboardInterrupt"])
def test_raising_float_passes_unchanged(error):
    with pytest.raises(type(error)) as caught:
        Point(0.0, Raises(error))
    assert caught.value is error
    p = Point(1.0, 2.0)
    with pytest.raises(type(error)):
        p.x = Raises(error)
    assert (p.x, p.y) == (1.0, 2.0)


@pytest.mark.parametrize("first, count, message", [
    (1, U64_MAX, "slice index starts at 1 but ends at 0"),
    (U64_MAX, U64_MAX, "range start index 18446744073709551615 out of range for slice of length 2"),
    (2, 2**63, "range end index 9223372036854775810 out of range for slice of length 2"),
    (2**63, 0, "range start index 9223372036854775808 out of range for slice of length 2"),
])
def test_huge_runs(first, count, message):
    node = Node(Point(0, 0), first, count)
    assert (node.edge_start, node.edge_count) == (first, count)
    nodes, edges = two_node_graph()
    nodes[0] = ((0, 0), first, count)
    assert panic_message(lambda: find_path(nodes, edges, 0, 1, TARGET)) == message


MILLIONS = 2_000_000


@pytest.mark.parametrize("last_edge_to, outcome", [
    (0, [(7.0, 8.0)]),
    (MILLIONS + 1, f"index out of bounds: the len is {MILLIONS + 1} but the index is {MILLIONS + 1}"),
], ids=["unreachable", "bad edge at the far end"])
def test_millions_of_nodes(last_edge_to, outcome):
    # Every node is expanded before the search gives up; its 20 bytes per
    # node of work arrays are gone afterwards.
    nodes, edges = chain(MILLIONS, last_edge_to)
    call = lambda: find_path(nodes, edges, 0, MILLIONS, TARGET)  # noqa: E731
    call_outcome = (lambda: pairs(call())) if isinstance(outcome, list) else (lambda: panic_message(call))
    assert call_outcome() == outcome
    collect()
    before = heap_bytes()
    assert call_outcome() == outcome
    collect()
    assert abs(heap_bytes() - before) < 2**20


OUT_OF_MEMORY = """
import resource, sys
import numpy as np
import meshway
import borrow_helper
from support import address_space_bytes
n = 20_000_000
nodes = np.zeros(n, borrow_helper.NODE)
nodes[:] = ((0, 0), 0, 0)  # touch the pages before the limit
edges = np.zeros(0, borrow_helper.EDGE)
small = np.zeros(2, borrow_helper.NODE)
table = borrow_helper.table()
resource.setrlimit(resource.RLIMIT_AS, (address_space_bytes() + 64 * 2**20, resource.RLIM_INFINITY))
try:
    meshway.find_path(nodes, edges, 0, 1, meshway.Point(0, 0))
except MemoryError as failure:
    print(repr(failure))
print(table.borrowed_keys())
print(len(meshway.find_path(small, edges, 0, 1, meshway.Point(0, 0))))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="ASan reserves more address space than the limit")
@pytest.mark.skipif(PYPY, reason="PyPy's collector needs address space beyond the limit")
def test_memory_runs_out(run_python):
    # The search's first work array (8 bytes per node) cannot be had.
    done = run_python(OUT_OF_MEMORY, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["MemoryError('memory allocation of 160000000 bytes failed')", "0", "1"]
    assert done.stderr.splitlines()[-1] == "memory allocation of 160000000 bytes failed"
