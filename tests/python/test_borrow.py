"""The shared borrow table, as another extension module of the process sees it."""

import sys
import textwrap

import numpy as np
import pytest

import meshway
from borrow_helper import CAPSULE_NAME, table
from support import EDGE, MULTIARRAY, NODE, PYPY, fresh_results, panic_args


def graph():
    nodes = np.array([((0, 0), 0, 1), ((4, 0), 1, 0)], NODE)
    edges = np.array([(1, 4, (2, -1), (2, 1), 0)], EDGE)
    return nodes, edges


def test_the_table_is_published_on_the_multiarray_module():
    borrows = table()
    assert type(getattr(sys.modules[MULTIARRAY], CAPSULE_NAME)).__name__ == "PyCapsule"
    assert borrows.version == 1
    assert borrows.record.name == CAPSULE_NAME.encode() and len(CAPSULE_NAME) == 31


@pytest.mark.parametrize("argument", ["nodes", "edges"])
def test_an_exclusive_borrow_refuses_find_path(argument):
    nodes, edges = graph()
    borrowed = {"nodes": nodes, "edges": edges}[argument]
    with table().exclusive(borrowed):
        assert panic_args(lambda: meshway.find_path(nodes, edges, 0, 1, meshway.Point(4, 0))) == (
            f"Array '{argument}' is already borrowed: another module holds an exclusive borrow of its memory",
        )
        assert table().borrowed_keys() == 1  # the peer's own
    assert table().is_empty()
    assert len(meshway.find_path(nodes, edges, 0, 1, meshway.Point(4, 0))) == 2


# Views of one byte buffer held exclusively by a peer, against nodes on its
# first 48 bytes and edges on the next 32.
@pytest.mark.parametrize(
    "peer_view, refused",
    [
        (lambda raw: raw, "nodes"),
        (lambda raw: raw[::-1], "nodes"),
        (lambda raw: raw[47:48], "nodes"),
        (lambda raw: raw[0::24], "nodes"),
        (lambda raw: np.ndarray((0,), np.uint8, buffer=raw, offset=24), "nodes"),  # empty, strictly inside
        (lambda raw: raw[48:49], "edges"),
        (lambda raw: raw[79:], "edges"),
        (lambda raw: np.ndarray((0,), np.uint8, buffer=raw, offset=80), None),  # empty, at the end
        (lambda raw: raw[1::24], None),  # between the node records' grid points
        (lambda raw: raw[:0], None),  # empty, at the start
    ],
    ids=[
        "whole buffer",
        "reversed buffer",
        "last node byte",
        "node grid",
        "empty inside nodes",
        "first edge byte",
        "last edge byte",
        "empty at the end",
        "off the node grid",
        "empty at the start",
    ],
)
def test_conflicts_with_a_peers_exclusive_borrow(peer_view, refused):
    raw = np.zeros(80, np.uint8)
    nodes, edges = raw[:48].view(NODE), raw[48:].view(EDGE)
    nodes[:], edges[:] = graph()
    with table().exclusive(peer_view(raw)):
        call = lambda: meshway.find_path(nodes, edges, 0, 1, meshway.Point(4, 0))  # noqa: E731
        if refused is None:
            assert [(p.x, p.y) for p in call()] == [(2.0, 0.0), (4.0, 0.0)]
        else:
            assert panic_args(call) == (
                f"Array '{refused}' is already borrowed: another module holds an exclusive borrow of its memory",
            )
    assert table().is_empty()


def test_protocol_codes():
    borrows = table()
    records = np.zeros(3, NODE)
    reversed_view = records[::-1]  # same range, data pointer at the last record
    assert borrows.acquire_shared(records) == 0
    assert borrows.acquire_shared(records) == 0
    assert borrows.acquire_exclusive(records) == -1
    assert borrows.acquire_exclusive(reversed_view) == -1
    assert borrows.acquire_shared(reversed_view) == 0  # shared borrows never conflict
    assert borrows.borrowed_keys() == 2
    for view in (records, records, reversed_view):
        borrows.release_shared(view)
    assert borrows.is_empty()

    assert borrows.acquire_exclusive(reversed_view) == 0
    assert borrows.acquire_shared(records) == -1
    assert borrows.acquire_exclusive(records) == -1
    assert borrows.acquire_shared(reversed_view) == -1
    elsewhere = np.zeros(3, NODE)  # another base object
    assert borrows.acquire_shared(elsewhere) == 0
    borrows.release_shared(elsewhere)
    borrows.release_exclusive(reversed_view)
    assert borrows.is_empty()

    frozen = np.zeros(3, NODE)
    frozen.flags.writeable = False
    assert borrows.acquire_exclusive(frozen) == -2
    assert borrows.is_empty()


def failing_calls():
    nodes, edges = graph()
    point = meshway.Point(4, 0)
    doubled_edges = np.repeat(np.concatenate([edges, edges]), 2)
    broken_run = np.array([((0, 0), 5, 1), ((4, 0), 1, 0)], NODE)
    far_edge = np.array([(9, 4, (2, -1), (2, 1), 0)], EDGE)
    return (
        {
            "edges of another type": (TypeError, lambda: meshway.find_path(nodes, nodes, 0, 1, point)),
            "start not an integer": (TypeError, lambda: meshway.find_path(nodes, edges, 1.5, 1, point)),
            "start negative": (OverflowError, lambda: meshway.find_path(nodes, edges, -1, 1, point)),
            "target too large": (OverflowError, lambda: meshway.find_path(nodes, edges, 0, 2**64, point)),
            "target_point a tuple": (TypeError, lambda: meshway.find_path(nodes, edges, 0, 1, (4, 0))),
            "nodes reversed": ("panic", lambda: meshway.find_path(nodes[::-1], edges, 0, 1, point)),
            "edges every second": (
                "panic",
                lambda: meshway.find_path(nodes, doubled_edges[::2], 0, 1, point),
            ),
            "start out of range": ("panic", lambda: meshway.find_path(nodes, edges, 2, 1, point)),
            "edge run out of range": ("panic", lambda: meshway.find_path(broken_run, edges, 0, 1, point)),
            "edge to out of range": ("panic", lambda: meshway.find_path(nodes, far_edge, 0, 1, point)),
            "success": (None, lambda: meshway.find_path(nodes, edges, 0, 1, point)),
        },
        nodes,
        edges,
    )


@pytest.mark.parametrize("kind", list(failing_calls()[0]))
def test_nothing_stays_borrowed(kind):
    calls, nodes, edges = failing_calls()
    expected, call = calls[kind]
    if expected is None:
        call()
    elif expected == "panic":
        panic_args(call)
    else:
        with pytest.raises(expected):
            call()
    assert table().is_empty()
    with table().exclusive(nodes), table().exclusive(edges):
        pass


# A record of another module's making, published before meshway first
# borrows: meshway must use it, whatever its version above 0, and give back
# exactly what it took, edges before nodes.
FOREIGN = textwrap.dedent("""
    import json
    import numpy as np
    import meshway
    import borrow_helper

    codes = {}
    record = borrow_helper.ForeignRecord(version=2, shared_code=lambda array: codes.get(array, 0))
    record.publish()
    nodes = np.zeros(2, borrow_helper.NODE)
    edges = np.zeros(0, borrow_helper.EDGE)
    names = {borrow_helper.address(nodes): "nodes", borrow_helper.address(edges): "edges"}

    def case(name, start=0, nodes_code=0, edges_code=0, view=None):
        codes.clear()
        codes[borrow_helper.address(nodes)] = nodes_code
        codes[borrow_helper.address(edges)] = edges_code
        del record.log[:]
        try:
            meshway.find_path(nodes, edges, start, 0, meshway.Point(0, 0))
            result = "ok"
        except BaseException as error:
            result = type(error).__name__
            if result == "PanicException":
                result += ": " + error.args[0]
        log = [operation + " " + names[array] for operation, array in record.log]
        print(json.dumps({name: [result, log]}))

    case("success")
    case("bad start", start=-1)
    case("search fails", start=5)
    case("nodes refused", nodes_code=-1)
    case("edges refused", edges_code=-1)
    case("unexpected code", edges_code=7)
    case("not writeable is unexpected here", nodes_code=-2)
    """)


@pytest.fixture(scope="module")
def foreign():
    return fresh_results(FOREIGN)


BOTH = ["acquire_shared nodes", "acquire_shared edges", "release_shared edges", "release_shared nodes"]


@pytest.mark.slow
@pytest.mark.skipif(
    PYPY, reason="PyPy's ctypes callbacks wait for the interpreter lock that the caller holds"
)
@pytest.mark.parametrize(
    "case, result, log",
    [
        ("success", "ok", BOTH),
        ("bad start", "OverflowError", BOTH),
        ("search fails", "PanicException: index out of bounds: the len is 2 but the index is 5", BOTH),
        (
            "nodes refused",
            "PanicException: Array 'nodes' is already borrowed: another module holds an exclusive borrow of its memory",
            ["acquire_shared nodes"],
        ),
        (
            "edges refused",
            "PanicException: Array 'edges' is already borrowed: another module holds an exclusive borrow of its memory",
            ["acquire_shared nodes", "acquire_shared edges", "release_shared nodes"],
        ),
        (
            "unexpected code",
            "PanicException: Unexpected return code 7 from borrow checking API",
            ["acquire_shared nodes", "acquire_shared edges", "release_shared nodes"],
        ),
        (
            "not writeable is unexpected here",
            "PanicException: Unexpected return code -2 from borrow checking API",
            ["acquire_shared nodes"],
        ),
    ],
)
def test_a_record_published_by_another_module(foreign, case, result, log):
    assert foreign[case] == [result, log]


REFUSED = textwrap.dedent("""
    import json, sys
    import numpy as np
    import meshway
    import borrow_helper
    from support import MULTIARRAY

    multiarray = sys.modules[MULTIARRAY]
    name = borrow_helper.CAPSULE_NAME

    def case(label):
        try:
            meshway.find_path(np.zeros(1, borrow_helper.NODE), np.zeros(0, borrow_helper.EDGE), 0, 0, meshway.Point(0, 0))
            result = "ok"
        except BaseException as error:
            result = type(error).__name__ + ": " + error.args[0]
        print(json.dumps({label: result}))

    setattr(multiarray, name, 5)
    case("not a capsule")
    borrow_helper.ForeignRecord().publish(capsule_name="another name")
    case("another capsule name")
    borrow_helper.ForeignRecord(version=0).publish()
    case("version 0")
    delattr(multiarray, name)
    case("absent")
    print(json.dumps({"published": type(getattr(multiarray, name)).__name__}))
    print(json.dumps({"empty": borrow_helper.table().is_empty()}))
    """)


@pytest.fixture(scope="module")
def refused():
    return fresh_results(REFUSED)


def record_failure(error_class, error):
    return (
        "PanicException: Interal borrow checking API error: "
        f"<class '{error_class}'>: {error_class}({error!r}), traceback: none"
    )


@pytest.mark.slow
@pytest.mark.parametrize(
    "case, expected",
    [
        ("not a capsule", record_failure("TypeError", "'int' object cannot be cast as 'PyCapsule'")),
        (
            "another capsule name",
            record_failure("ValueError", "PyCapsule_GetPointer called with incorrect name"),
        ),
        (
            "version 0",
            record_failure(
                "TypeError", "Version 0 of the shared borrow checking API is not supported by this module"
            ),
        ),
        ("absent", "ok"),  # then meshway publishes its own
        ("published", "PyCapsule"),
        ("empty", True),
    ],
)
def test_records_that_are_refused(refused, case, expected):
    assert refused[case] == expected


def resize(array):
    array.resize(8, refcheck=False)


def reshape(array):
    array.shape = (2, 2)


def retype(array):
    array.dtype = np.uint8


def empty(array):
    array.resize(0, refcheck=False)


@pytest.mark.parametrize("change", [resize, reshape, retype, empty])
@pytest.mark.parametrize("exclusive", [False, True], ids=["shared", "exclusive"])
def test_a_borrow_is_given_back_after_the_array_changed(change, exclusive):
    # Python code may change an array while a native caller holds its borrow;
    # giving the borrow back must still remove what was taken.
    borrows = table()
    array = np.zeros(4, NODE)
    acquire, release = (
        (borrows.acquire_exclusive, borrows.release_exclusive)
        if exclusive
        else (borrows.acquire_shared, borrows.release_shared)
    )
    assert acquire(array) == 0
    change(array)
    release(array)
    assert borrows.is_empty()
    assert borrows.acquire_exclusive(array) == 0
    borrows.release_exclusive(array)
