"""Which arrays find_path accepts, how it reads them, and how it reaches NumPy."""

import textwrap

import numpy as np
import pytest

import meshway
from borrow_helper import table
from meshes import misaligned
from support import EDGE, MULTIARRAY, NODE, POINT, Subclass, fresh_results, read_only, run_fresh

# Two nodes joined both ways; from 0 to 1 the route crosses one portal.
NODE_ROWS = [((0.0, 0.0), 0, 1), ((10.0, 0.0), 1, 1)]
EDGE_ROWS = [(1, 10, (5.0, -1.0), (5.0, 3.0), 0), (0, 10, (5.0, 3.0), (5.0, -1.0), 0)]
ROUTE = [(5.0, 1.0), (10.0, 0.0)]


def route(nodes, edges):
    points = meshway.find_path(nodes, edges, 0, 1, meshway.Point(10.0, 0.0))
    return [(p.x, p.y) for p in points]


def nodes_array():
    return np.array(NODE_ROWS, NODE)


def edges_array():
    return np.array(EDGE_ROWS, EDGE)


ACCEPTED = [
    pytest.param(lambda rows, dtype: np.array(rows, dtype), id="from a list of tuples"),
    pytest.param(lambda rows, dtype: np.asfortranarray(np.array(rows, dtype)), id="Fortran order"),
    pytest.param(lambda rows, dtype: read_only(np.array(rows, dtype)), id="read-only"),
    pytest.param(misaligned, id="misaligned"),
    pytest.param(lambda rows, dtype: np.array(rows, dtype).view(Subclass), id="ndarray subclass"),
    pytest.param(lambda rows, dtype: np.array(rows, dtype).view(np.recarray), id="recarray"),
    pytest.param(lambda rows, dtype: np.array(rows * 2, dtype)[: len(rows)], id="leading slice"),
]


@pytest.mark.parametrize("make", ACCEPTED)
@pytest.mark.parametrize("argument", ["nodes", "edges"])
def test_accepted_arrays_are_read_in_place(make, argument):
    nodes = make(NODE_ROWS, NODE) if argument == "nodes" else nodes_array()
    edges = make(EDGE_ROWS, EDGE) if argument == "edges" else edges_array()
    assert route(nodes, edges) == ROUTE
    assert table().is_empty()


def test_arrays_sharing_one_buffer():
    raw = np.zeros(NODE.itemsize * 2 + EDGE.itemsize * 2, np.uint8)
    nodes = raw[: NODE.itemsize * 2].view(NODE)
    edges = raw[NODE.itemsize * 2 :].view(EDGE)
    nodes[:] = NODE_ROWS
    edges[:] = EDGE_ROWS
    assert route(nodes, edges) == ROUTE
    # Overlapping views of one buffer take their shared borrows side by side.
    overlapping = raw[: EDGE.itemsize].view(EDGE)
    assert meshway.find_path(raw[: NODE.itemsize].view(NODE), overlapping, 0, 0, meshway.Point(1, 2))
    assert table().is_empty()


NODE_FIELDS = [("centroid", POINT), ("edge_start", "<u8"), ("edge_count", "<u8")]
EDGE_FIELDS = [("to", "<u8"), ("cost", "<u4"), ("left", POINT), ("right", POINT), ("padding", "<u4")]


@pytest.mark.parametrize(
    "argument, dtype",
    [
        ("nodes", NODE_FIELDS[:1] + [("edge_start", ">u8")] + NODE_FIELDS[2:]),
        ("nodes", NODE_FIELDS[:1] + [("start", "<u8")] + NODE_FIELDS[2:]),
        ("nodes", [NODE_FIELDS[0], NODE_FIELDS[2], NODE_FIELDS[1]]),
        ("nodes", [("centroid", [("y", "<f4"), ("x", "<f4")])] + NODE_FIELDS[1:]),
        ("nodes", [("centroid", "<f4", 2)] + NODE_FIELDS[1:]),
        ("nodes", NODE_FIELDS[:1] + [("edge_start", "<i8")] + NODE_FIELDS[2:]),
        ("nodes", NODE_FIELDS[:2]),
        (
            "nodes",
            {
                "names": ["centroid", "edge_start", "edge_count"],
                "formats": [POINT, "<u8", "<u8"],
                "itemsize": 32,
            },
        ),
        ("nodes", "<f8"),
        ("edges", [("to", ">u8")] + EDGE_FIELDS[1:]),
        ("edges", EDGE_FIELDS[:4]),
        (
            "edges",
            {
                "names": ["to", "cost", "left", "right"],
                "formats": ["<u8", "<u4", POINT, POINT],
                "itemsize": 32,
            },
        ),
        ("edges", EDGE_FIELDS[:2] + [EDGE_FIELDS[3], EDGE_FIELDS[2]] + EDGE_FIELDS[4:]),
        ("edges", EDGE_FIELDS[:4] + [("padding", "<i4")]),
        ("edges", NODE_FIELDS),
    ],
    ids=[
        "big-endian field",
        "renamed field",
        "reordered fields",
        "reordered point fields",
        "point as a subarray",
        "signed field",
        "field missing",
        "field missing, same size",
        "plain numbers",
        "big-endian to",
        "padding missing",
        "padding missing, same size",
        "left and right swapped",
        "signed padding",
        "node records",
    ],
)
def test_other_data_types_are_refused(argument, dtype):
    wrong = np.zeros(2, dtype)
    arguments = {"nodes": nodes_array(), "edges": edges_array(), argument: wrong}
    with pytest.raises(TypeError) as caught:
        meshway.find_path(arguments["nodes"], arguments["edges"], 0, 1, meshway.Point(0, 0))
    assert str(caught.value) == f"argument '{argument}': 'ndarray' object cannot be cast as 'ndarray'"
    assert table().is_empty()


@pytest.mark.parametrize(
    "make, type_name",
    [
        (lambda: [meshway.Node(meshway.Point(0, 0), 0, 0)], "list"),
        (lambda: np.zeros((1, 2), NODE), "ndarray"),
        (lambda: np.zeros((), NODE), "ndarray"),
        (lambda: np.zeros(1, NODE)[0], "void"),
        (lambda: memoryview(np.zeros(1, NODE)), "memoryview"),
        (lambda: None, "NoneType"),
    ],
    ids=["list of records", "2-D", "0-D", "record scalar", "memoryview", "None"],
)
@pytest.mark.parametrize("argument", ["nodes", "edges"])
def test_non_arrays_are_refused(make, type_name, argument):
    arguments = {"nodes": nodes_array(), "edges": edges_array(), argument: make()}
    with pytest.raises(TypeError) as caught:
        meshway.find_path(arguments["nodes"], arguments["edges"], 0, 1, meshway.Point(0, 0))
    assert str(caught.value) == f"argument '{argument}': '{type_name}' object cannot be cast as 'ndarray'"
    assert caught.value.__cause__ is None


@pytest.mark.parametrize(
    "nodes, edges, message",
    [
        (lambda: nodes_array()[::-1], edges_array, "Array 'nodes' is not contiguous"),
        (nodes_array, lambda: edges_array()[::-1], "Array 'edges' is not contiguous"),
        (lambda: np.array(NODE_ROWS * 2, NODE)[::2], edges_array, "Array 'nodes' is not contiguous"),
        (lambda: nodes_array()[::-1], lambda: edges_array()[::-1], "Array 'nodes' is not contiguous"),
    ],
    ids=["reversed nodes", "reversed edges", "every second node", "both reversed"],
)
def test_records_must_lie_back_to_back(nodes, edges, message):
    with pytest.raises(BaseException) as caught:
        meshway.find_path(nodes(), edges(), 0, 1, meshway.Point(0, 0))
    assert type(caught.value).__name__ == "PanicException"
    assert caught.value.args == (message,)
    assert table().is_empty()


def test_contiguity_follows_numpy_flags():
    # One element is contiguous whatever its stride; so is an empty array.
    nodes = np.array(NODE_ROWS * 2, NODE)[::2][:1]
    assert nodes.strides == (2 * NODE.itemsize,)
    edges = np.array(EDGE_ROWS, EDGE)[::-2][:0]
    points = meshway.find_path(nodes, edges, 0, 0, meshway.Point(3, 4))
    assert [(p.x, p.y) for p in points] == [(3.0, 4.0)]


def test_empty_nodes_are_accepted_and_refused_by_the_search():
    with pytest.raises(BaseException) as caught:
        meshway.find_path(np.zeros(0, NODE), np.zeros(0, EDGE), 0, 0, meshway.Point(0, 0))
    assert caught.value.args == ("index out of bounds: the len is 0 but the index is 0",)


def test_records_are_read_at_their_offsets():
    # Field values that would be misread at any other offset or width.
    nodes = np.array([((1.5, -2.5), 0, 1), ((7.0, 9.0), 1, 0)], NODE)
    edges = np.array([(1, 4294967295 // 4, (1.0, 2.0), (3.0, 5.0), 0xFFFFFFFF)], EDGE)
    points = meshway.find_path(nodes, edges, 0, 1, meshway.Point(7, 9))
    assert [(p.x, p.y) for p in points] == [(2.0, 3.5), (7.0, 9.0)]


FIRST_USE = textwrap.dedent("""
    import json, sys
    import meshway
    print(json.dumps({"numpy imported with meshway": "numpy" in sys.modules}))

    def outcome(nodes=None, edges=None):
        import numpy as np
        from borrow_helper import NODE, EDGE
        try:
            meshway.find_path(
                np.zeros(1, NODE) if nodes is None else nodes,
                np.zeros(0, EDGE) if edges is None else edges, 0, 0, meshway.Point(0, 0))
            return "ok"
        except BaseException as error:
            return type(error).__name__ + ": " + error.args[0]

    def case(name, result):
        print(json.dumps({name: result}))

    sys.modules["numpy"] = None
    try:
        meshway.find_path([], 0, 0, 0, meshway.Point(0, 0))
    except BaseException as error:
        case("numpy cannot be imported", type(error).__name__ + ": " + error.args[0])
    del sys.modules["numpy"]

    import numpy as np
    from support import MULTIARRAY
    multiarray = sys.modules[MULTIARRAY]
    version_class = np.lib.NumpyVersion

    class Major:
        def __init__(self, version):
            self.major = MAJOR
    for MAJOR in (256, -1, "2"):
        np.lib.NumpyVersion = Major
        case(f"major {MAJOR!r}", outcome())
    np.lib.NumpyVersion = version_class

    array_api = multiarray._ARRAY_API
    multiarray._ARRAY_API = 5
    case("_ARRAY_API not a capsule", outcome())
    del multiarray._ARRAY_API
    case("_ARRAY_API absent", outcome())
    multiarray._ARRAY_API = array_api

    case("list as nodes once NumPy is reachable", outcome(nodes=[]))
    case("afterwards", outcome())
    """)


@pytest.fixture(scope="module")
def first_use():
    return fresh_results(FIRST_USE)


def api_failure(error_class, error):
    return (
        "PanicException: Failed to access NumPy array API capsule: "
        f"<class '{error_class}'>: {error_class}({error!r}), traceback: none"
    )


@pytest.mark.slow
@pytest.mark.parametrize(
    "case, expected",
    [
        ("numpy imported with meshway", False),
        (
            "numpy cannot be imported",
            api_failure("ModuleNotFoundError", "import of numpy halted; None in sys.modules"),
        ),
        ("major 256", api_failure("OverflowError", "out of range integral type conversion attempted")),
        ("major -1", api_failure("OverflowError", "out of range integral type conversion attempted")),
        ("major '2'", None),
        (
            "_ARRAY_API not a capsule",
            api_failure("TypeError", "'int' object cannot be cast as 'PyCapsule'"),
        ),
        (
            "_ARRAY_API absent",
            api_failure("AttributeError", f"module '{MULTIARRAY}' has no attribute '_ARRAY_API'"),
        ),
        (
            "list as nodes once NumPy is reachable",
            "TypeError: argument 'nodes': 'list' object cannot be cast as 'ndarray'",
        ),
        ("afterwards", "ok"),
    ],
)
def test_first_use_of_numpy(first_use, case, expected):
    if expected is None:
        # A str has no integer value: the interpreter's TypeError, whatever its words.
        assert first_use[case].startswith(
            "PanicException: Failed to access NumPy array API capsule: <class 'TypeError'>: TypeError("
        )
    else:
        assert first_use[case] == expected


RACE = textwrap.dedent(
    """
    import sys, threading
    import numpy as np
    import meshway
    import borrow_helper

    nodes, edges = np.zeros(1, borrow_helper.NODE), np.zeros(0, borrow_helper.EDGE)
    barrier = threading.Barrier(8)
    results = []

    def first_call():
        barrier.wait()
        results.append(len(meshway.find_path(nodes, edges, 0, 0, meshway.Point(0, 0))))

    threads = [threading.Thread(target=first_call) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(results, borrow_helper.table().is_empty())
    """
)


@pytest.mark.slow
def test_first_use_from_several_threads_at_once():
    finished = run_fresh(RACE)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == "[1, 1, 1, 1, 1, 1, 1, 1] True\n"


@pytest.mark.parametrize("argument", ["nodes", "edges"])
def test_an_array_retyped_after_acceptance_is_not_overread(argument):
    # A later argument's conversion runs Python code, which may give an
    # accepted array another data type: its elements are no records now.
    arrays = {"nodes": nodes_array(), "edges": edges_array()}

    class Start:
        def __index__(self):
            arrays[argument].dtype = np.uint8
            return 0

    with pytest.raises(BaseException) as caught:
        meshway.find_path(arrays["nodes"], arrays["edges"], Start(), 1, meshway.Point(0, 0))
    assert caught.value.args == (f"Array '{argument}' changed its data type after it was accepted",)
    assert table().is_empty()
