"""One fault, one message: each fault of an argument asked of every public
function of meshway_tools that takes that argument.

A row is a fault, its error and its whole message, with `{name}` for the
argument and `{item}` for which point of it ("vertex 1 "); each case calls
one function with the fault.  The batch's per-query messages come from its
native side, which words them per query; they have rows of their own.
"""

import math

import numpy as np
import pytest

import meshway
from meshes import stacked
from meshway_tools import (EDGE_DTYPE, NODE_DTYPE, Level, add_link, bake_level, components, corridor, explain_arrays,
                           find_paths, mesh_to_arrays, path_length, pull_string, straight_path)
from meshway_tools._bake_settings import BakeSettings

P = meshway.Point
NAN = math.nan
# Two unit squares side by side: nodes 0 and 1, edge 0 from 0 to 1, edge 1 back.
VERTICES = [(0, 0), (1, 0), (2, 0), (0, 1), (1, 1), (2, 1)]
FACES = [[0, 1, 4, 3], [1, 2, 5, 4]]
NODES, EDGES = mesh_to_arrays(VERTICES, FACES)
BACK = meshway.find_path(NODES, EDGES, 1, 0, P(0.5, 0.5))[:-1]  # the waypoints from node 1 to node 0
FINITE = "pass finite coordinates within the float32 range"
RANGE = "(±3.4028234663852886e+38)"


def broken(field, index, value):
    """The two squares with one field of one record changed."""
    nodes, edges = NODES.copy(), EDGES.copy()
    (nodes if field in NODE_DTYPE.names else edges)[field][index] = value
    return nodes, edges


def node_calls(value):
    """(function, argument, call) for each node index argument, given `value`."""
    return [
        ("straight_path", "start", lambda: straight_path(NODES, EDGES, value, 1, P(0.5, 0.5), P(1.5, 0.5))),
        ("straight_path", "target", lambda: straight_path(NODES, EDGES, 0, value, P(0.5, 0.5), P(1.5, 0.5))),
        ("corridor", "start", lambda: corridor(NODES, EDGES, value, 0, BACK)),
        ("corridor", "target", lambda: corridor(NODES, EDGES, 1, value, BACK)),
        ("add_link", "a", lambda: add_link(NODES, EDGES, value, (0.5, 0.5), 1, (1.5, 0.5))),
        ("add_link", "b", lambda: add_link(NODES, EDGES, 0, (0.5, 0.5), value, (1.5, 0.5))),
    ]


def batch_node_calls(value):
    return [
        ("find_paths", "starts", lambda: find_paths(NODES, EDGES, [0, value], [1, 1], [(1.5, 0.5)] * 2)),
        ("find_paths", "targets", lambda: find_paths(NODES, EDGES, [0, 0], [1, value], [(1.5, 0.5)] * 2)),
    ]


def array_calls(nodes, edges):
    """Every function that takes the node and edge arrays; straight_path and
    components check the whole graph, the others only their layout."""
    return [
        ("find_paths", None, lambda: find_paths(nodes, edges, [1], [0], [(0.5, 0.5)])),
        ("straight_path", None, lambda: straight_path(nodes, edges, 1, 0, P(1.5, 0.5), P(0.5, 0.5))),
        ("corridor", None, lambda: corridor(nodes, edges, 1, 0, BACK)),
        ("components", None, lambda: components(nodes, edges)),
        ("add_link", None, lambda: add_link(nodes, edges, 1, (1.5, 0.5), 0, (0.5, 0.5))),
    ]


def graph_calls(nodes, edges):
    return [case for case in array_calls(nodes, edges) if case[0] in ("straight_path", "components", "add_link")]


def scale_calls(value):
    """The level's scale is checked before its file is read: no file is needed."""
    return [
        ("mesh_to_arrays", "scale", lambda: mesh_to_arrays(VERTICES, FACES, value)),
        ("add_link", "scale", lambda: add_link(NODES, EDGES, 0, (0.5, 0.5), 1, (1.5, 0.5), scale=value)),
        ("bake_level", "scale", lambda: bake_level("missing.obj", scale=value)),
        ("Level", "scale", lambda: Level(np.zeros((3, 3)), [[0, 1, 2]], BakeSettings(scale=value))),
    ]


def thread_calls(value):
    return [
        ("find_paths", "threads", lambda: find_paths(NODES, EDGES, [0], [1], [(1.5, 0.5)], threads=value)),
        ("Level.paths", "threads", lambda: stacked().paths([(1, 0, 1)], [(2, 0, 2)], threads=value)),
    ]


def flag_calls(value):
    """Every boolean flag of the public functions, given `value`."""
    return [
        ("add_link", "bidirectional",
         lambda: add_link(NODES, EDGES, 0, (0.5, 0.5), 1, (1.5, 0.5), bidirectional=value)),
        ("find_paths", "straight",
         lambda: find_paths(NODES, EDGES, [0], [1], [(1.5, 0.5)], start_points=[(0.5, 0.5)], straight=value)),
        ("Level.add_link", "bidirectional", lambda: stacked().add_link((2, 0, 2), (2, 3, 2), bidirectional=value)),
        ("Level.path", "straight", lambda: stacked().path((1, 0, 1), (2, 0, 2), straight=value)),
        ("Level.paths", "straight", lambda: stacked().paths([(1, 0, 1)], [(2, 0, 2)], straight=value)),
        ("bake_level", "verbose", lambda: bake_level("missing.obj", verbose=value)),
    ]


def point_calls(x, y, points=True):
    """(function, argument, item, call) for each point argument, given a
    point at (x, y); `points` adds those of meshway.Point, which holds
    float32 (a value beyond its range is infinite there)."""
    vertices = VERTICES[:1] + [(x, y)] + VERTICES[2:]
    cases = [
        ("add_link", "a_point", "", lambda: add_link(NODES, EDGES, 0, (x, y), 1, (1.5, 0.5))),
        ("add_link", "b_point", "", lambda: add_link(NODES, EDGES, 0, (0.5, 0.5), 1, (x, y))),
        ("pull_string", "start", "", lambda: pull_string((x, y), [], (1.5, 0.5))),
        ("pull_string", "target", "", lambda: pull_string((0.5, 0.5), [], (x, y))),
        ("pull_string", "portals", "the right end of portals[0] ",
         lambda: pull_string((0.5, 0.5), [((1, 1), (x, y))], (1.5, 0.5))),
        ("path_length", "points", "point 1 ", lambda: path_length([(0, 0), (x, y)])),
        ("mesh_to_arrays", "vertices", "vertex 1 ", lambda: mesh_to_arrays(vertices, FACES)),
        ("straight_path", "vertices", "vertex 1 ",
         lambda: straight_path(NODES, EDGES, 0, 1, P(0.5, 0.5), P(1.5, 0.5), vertices=vertices, faces=FACES)),
    ]
    if points:
        cases += [
            ("add_link", "a_point", "", lambda: add_link(NODES, EDGES, 0, P(x, y), 1, (1.5, 0.5))),
            ("straight_path", "start_point", "", lambda: straight_path(NODES, EDGES, 0, 1, P(x, y), P(1.5, 0.5))),
            ("straight_path", "target_point", "", lambda: straight_path(NODES, EDGES, 0, 1, P(0.5, 0.5), P(x, y))),
        ]
    return cases


def mesh_calls(vertices, faces):
    """The functions that take a mesh: mesh_to_arrays, and straight_path
    holding its points against their faces."""
    return [
        ("mesh_to_arrays", None, lambda: mesh_to_arrays(vertices, faces)),
        ("straight_path", None, lambda: straight_path(NODES, EDGES, 0, 1, P(0.5, 0.5), P(1.5, 0.5),
                                                      vertices=vertices, faces=faces)),
    ]


NOT_A_NODE = "argument '{name}': there is no node {value}, 'nodes' has 2 records; pass an index below len(nodes)"
RUN_PAST_END = ("argument 'nodes': node 1 has edge_start 1 and edge_count 5, a run that ends at 6, past the end "
                "of 'edges' (2 records); make every edge_start + edge_count at most len(edges)")
TO_MISSING = ("argument 'edges': edge 1, in the run of node 1, leads to node 9, but 'nodes' has 2 records; "
              "make every edge's 'to' less than len(nodes)")
BIG_ENDIAN = NODES.astype([("centroid", [("x", "<f4"), ("y", "<f4")]), ("edge_start", ">u8"), ("edge_count", "<u8")])
SCALE = "argument 'scale' must be a positive finite number of cost units per unit of length, not {value}"

# fault: (error, message, cases); a case is (function, argument, item, call).
FAULTS = {
    "node out of range": (IndexError, NOT_A_NODE.replace("{value}", "7"), node_calls(7)),
    "node beyond 64 bits": (IndexError, NOT_A_NODE.replace("{value}", str(2**64)), node_calls(2**64)),
    "negative node": (IndexError, NOT_A_NODE.replace("{value}", "-1"), node_calls(-1)),
    "node not an integer": (TypeError, "argument '{name}': 'float' object cannot be interpreted as an integer",
                            node_calls(1.5)),
    "run past the end of edges": (ValueError, RUN_PAST_END, graph_calls(*broken("edge_count", 1, 5))),
    "edge to a missing node": (ValueError, TO_MISSING, graph_calls(*broken("to", 1, 9))),
    "wrong layout": (TypeError, "argument 'nodes': field 'edge_start' is big-endian (>u8), not little-endian (<u8).",
                     array_calls(BIG_ENDIAN, EDGES)),
    "swapped arrays": (TypeError, "argument 'nodes' holds Edge records and argument 'edges' holds Node records: "
                                  "the two arrays are swapped; pass the nodes first.", array_calls(EDGES, NODES)),
    "vertices of another shape": (ValueError, "argument 'vertices' must be an (N, 2) or (N, 3) array of numbers, "
                                              "got shape (6, 4) of float64",
                                  mesh_calls(np.array([(x, y, 0, 0) for x, y in VERTICES], float), FACES)),
    "a face not of indices": (ValueError, "argument 'faces': face 0 must be a sequence of integer indices",
                              mesh_calls(VERTICES, [[0, 1, 4.0, 3], FACES[1]])),
    "scale 0": (ValueError, SCALE.format(value=0), scale_calls(0)),
    "scale -1": (ValueError, SCALE.format(value=-1), scale_calls(-1)),
    "scale nan": (ValueError, SCALE.format(value=NAN), scale_calls(NAN)),
    "scale inf": (ValueError, SCALE.format(value=math.inf), scale_calls(math.inf)),
    "scale a string": (TypeError, "argument 'scale' must be a number, not str", scale_calls("1")),
    "threads -1": (ValueError, "argument 'threads' must be 0 (every core) or more, not -1", thread_calls(-1)),
    "threads 1.5": (TypeError, "argument 'threads' must be an integer, not float", thread_calls(1.5)),
    "threads True": (TypeError, "argument 'threads' must be an integer, not bool", thread_calls(True)),
    "threads numpy.True_": (TypeError, "argument 'threads' must be an integer, not bool", thread_calls(np.True_)),
    # Truthiness would read each of these as True.
    "flag a string": (TypeError, "argument '{name}' must be True or False, not str", flag_calls("no")),
    "flag an integer": (TypeError, "argument '{name}' must be True or False, not int", flag_calls(1)),
    "flag None": (TypeError, "argument '{name}' must be True or False, not NoneType", flag_calls(None)),
    "flag an array": (TypeError, "argument '{name}' must be True or False, not ndarray",
                      flag_calls(np.array([True]))),
    "point not finite": (ValueError, "argument '{name}': {item}(nan, 0.5) is not finite; " + FINITE,
                         point_calls(NAN, 0.5)),
    "point beyond float32": (ValueError, "argument '{name}': {item}(1e+39, 0.5) lies beyond the float32 range "
                                         f"{RANGE}; {FINITE}", point_calls(1e39, 0.5, points=False)),
    "coordinate beyond a float": (ValueError, f"argument '{{name}}': a coordinate lies beyond the float32 range "
                                              f"{RANGE}; {FINITE}",
                                  [case for case in point_calls(2**1024, 0.5, points=False)
                                   if case[0] in ("path_length", "mesh_to_arrays")]),
}

# The same faults where the batch's native side or the corridor's walk meets
# them: per query, or at the step of the walk.
MET = "query 0 (node 1 to node 0) met broken data at node 1: "
WALKED = [
    ("node out of range", batch_node_calls(7), IndexError,
     "argument '{name}': query 1 asks for node 7, but 'nodes' has 2"),
    ("negative node", batch_node_calls(-1), IndexError,
     "argument '{name}': query 1 asks for node -1, but 'nodes' has 2"),
    ("node beyond 64 bits", batch_node_calls(2**64), IndexError,
     f"argument '{{name}}': query 1 asks for node {2**64}, but 'nodes' has 2"),
    ("node not an integer", batch_node_calls(1.5), TypeError,
     "argument '{name}' must hold node indices (integers), not float64"),
    ("run past the end of edges", array_calls(*broken("edge_count", 1, 5))[:1], ValueError,
     MET + "range end index 6 out of range for slice of length 2"),
    ("edge to a missing node", array_calls(*broken("to", 1, 9))[:1], ValueError,
     MET + "index out of bounds: the len is 2 but the index is 9"),
    ("run past the end of edges", array_calls(*broken("edge_count", 1, 5))[2:3], ValueError,
     "cannot recover the corridor at step 1 of 1: node 1 has edge_start 1 and edge_count 5, a run that ends "
     "at 6, past the end of 'edges' (2 records)"),
    ("edge to a missing node", array_calls(*broken("to", 1, 9))[2:3], ValueError,
     "cannot recover the corridor at step 1 of 1: edge 1, in the run of node 1, leads to node 9, "
     "but 'nodes' has 2 records"),
    ("point not finite",
     [("find_paths", "start_points",
       lambda: find_paths(NODES, EDGES, [0], [1], [(1.5, 0.5)], start_points=[(NAN, 0.5)], straight=True)),
      ("find_paths", "target_points",
       lambda: find_paths(NODES, EDGES, [0], [1], [(NAN, 0.5)], start_points=[(0.5, 0.5)], straight=True))],
     ValueError, "query 0 (node 0 to node 1): the {point} point is not finite"),
    # straight_path's words (its own table in test_corridor), the query as
    # the item of the argument.
    ("point outside its node",
     [("find_paths", "start_points",
       lambda: find_paths(NODES, EDGES, [0], [0], [(0.5, 0.5)], start_points=[(5, 0.5)], straight=True)),
      ("find_paths", "target_points",
       lambda: find_paths(NODES, EDGES, [0], [0], [(5, 0.5)], start_points=[(0.5, 0.5)], straight=True))],
     ValueError, "argument '{name}': query 0 (5.0, 0.5) lies outside node 0: 4 beyond the line of its portal to "
                 "node 1 (edge 0), more than a float32 rounding; pass a point inside node 0, or as '{point}s' the "
                 "node that holds it"),
]


def cases(table):
    return [pytest.param(error, message, name, item[0] if item else "", call, id=f"{fault}: {function} {name}")
            for fault, (error, message, calls) in table.items() for function, name, *item, call in calls]


@pytest.mark.parametrize("error, message, name, item, call", cases(FAULTS))
def test_one_fault_reads_the_same_from_every_function(error, message, name, item, call):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message.format(name=name, item=item)


@pytest.mark.parametrize("fault", FAULTS)
def test_each_fault_has_one_message(fault):
    # Every function that takes the argument, the argument's own name and
    # item put back to the placeholders: one text.
    error, _, calls = FAULTS[fault]
    texts = set()
    for function, name, *item, call in calls:
        with pytest.raises(error) as raised:
            call()
        text = str(raised.value)
        for given, placeholder in ((f"argument '{name}': {item[0] if item else ''}", "argument '{name}': {item}"),
                                   (f"argument '{name}'", "argument '{name}'")):
            if name and text.startswith(given):
                text = placeholder + text[len(given):]
                break
        texts.add(text)
    assert len(texts) == 1, texts


@pytest.mark.parametrize(
    "error, message, name, call",
    [pytest.param(error, message, name, call, id=f"{fault}: {function} {name or ''}")
     for fault, calls, error, message in WALKED for function, name, call in calls],
)
def test_where_the_search_meets_the_fault(error, message, name, call):
    with pytest.raises(error) as raised:
        call()
    point = (name or "").split("_")[0]
    assert str(raised.value) == message.format(name=name, point=point)


def test_layout_faults_are_explain_arrays_words():
    for nodes, edges in ((BIG_ENDIAN, EDGES), (EDGES, NODES)):
        assert explain_arrays(nodes, edges) in {message for _, message, _ in FAULTS.values()}
