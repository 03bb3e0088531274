"""Why find_path refuses arrays: meshway_tools.explain_arrays, and that it
explains exactly the arrays find_path refuses."""

import numpy as np
import pytest

import meshway
from meshes import misaligned
from meshway_tools import explain_arrays
from support import EDGE, NODE, POINT, Subclass, read_only

P = POINT

NODE_ROWS = [((0.5, 0.5), 0, 1), ((1.5, 0.5), 1, 1)]
EDGE_ROWS = [(1, 1, (1, 1), (1, 0), 0), (0, 1, (1, 0), (1, 1), 0)]


def retyped(rows, dtype):
    # Positional casts between record types keep the values.
    return np.array(rows, dtype=dtype)


def good_nodes():
    return np.array(NODE_ROWS, NODE)


def good_edges():
    return np.array(EDGE_ROWS, EDGE)


NODE_U4 = [("centroid", P), ("edge_start", "<u4"), ("edge_count", "<u8")]
EDGE_BIG = [("to", ">u8"), ("cost", "<u4"), ("left", P), ("right", P), ("padding", "<u4")]
EDGE_NAMES = [("target", "<u8"), ("cost", "<u4"), ("left", P), ("right", P), ("padding", "<u4")]
EDGE_NO_PADDING = [("to", "<u8"), ("cost", "<u4"), ("left", P), ("right", P)]
NODE_F8 = [("centroid", [("x", "<f8"), ("y", "<f8")]), ("edge_start", "<u8"), ("edge_count", "<u8")]
EDGE_GAP = np.dtype({"names": ["to", "cost", "left", "right", "padding"],
                     "formats": ["<u8", "<u4", P, P, "<u4"], "offsets": [0, 8, 16, 24, 32]})

# (nodes, edges, explanation); None: find_path takes them.
EXPLAINED = [
    (good_nodes, good_edges, None),
    (lambda: read_only(good_nodes()), lambda: read_only(good_edges()), None),
    (lambda: good_nodes().view(Subclass), good_edges, None),
    (lambda: misaligned(good_nodes()), lambda: misaligned(good_edges()), None),
    (lambda: retyped(NODE_ROWS, [("centroid", [("x", "=f4"), ("y", "f4")]), ("edge_start", "=u8"),
                                 ("edge_count", np.uint64)]), good_edges, None),
    (lambda: good_nodes()[:1], lambda: good_edges()[::2][:1], None),  # one record: contiguous
    # Aligned layouts of these records put every field where the packed ones do.
    (lambda: retyped(NODE_ROWS, np.dtype(NODE.descr, align=True)),
     lambda: retyped(EDGE_ROWS, np.dtype(EDGE.descr, align=True)), None),
    (lambda: np.zeros(2), good_edges,
     "argument 'nodes': its dtype is float64 (<f8), not a record type; the Node record is "
     "centroid: (x <f4, y <f4), edge_start <u8, edge_count <u8."),
    (lambda: retyped(NODE_ROWS, NODE_U4), good_edges,
     "argument 'nodes': field 'edge_start' is uint32 (<u4), not uint64 (<u8).\n"
     "argument 'nodes': its records are 20 bytes, the Node record is 24."),
    (good_nodes, lambda: retyped(EDGE_ROWS, EDGE_BIG),
     "argument 'edges': field 'to' is big-endian (>u8), not little-endian (<u8)."),
    (good_nodes, lambda: retyped(EDGE_ROWS, EDGE_NAMES),
     "argument 'edges': field 'to' is missing and field 'target' is not part of the Edge record; "
     "it has fields ('target', 'cost', 'left', 'right', 'padding'), "
     "the Edge record has ('to', 'cost', 'left', 'right', 'padding')."),
    (good_nodes, lambda: np.array([r[:4] for r in EDGE_ROWS], EDGE_NO_PADDING),
     "argument 'edges': field 'padding' is missing; it has fields ('to', 'cost', 'left', 'right'), "
     "the Edge record has ('to', 'cost', 'left', 'right', 'padding').\n"
     "argument 'edges': its records are 28 bytes, the Edge record is 32."),
    (good_nodes, lambda: retyped(EDGE_ROWS, EDGE_GAP),
     "argument 'edges': field 'left' is at byte offset 16, but the fields before it end at 12.\n"
     "argument 'edges': its records are 36 bytes, the Edge record is 32."),
    (lambda: retyped(NODE_ROWS, NODE_F8), good_edges,
     "argument 'nodes': field 'centroid.x' is float64 (<f8), not float32 (<f4).\n"
     "argument 'nodes': field 'centroid.y' is float64 (<f8), not float32 (<f4).\n"
     "argument 'nodes': field 'centroid' is 16 bytes, the Point record is 8.\n"
     "argument 'nodes': its records are 32 bytes, the Node record is 24."),
    (good_edges, good_nodes,
     "argument 'nodes' holds Edge records and argument 'edges' holds Node records: "
     "the two arrays are swapped; pass the nodes first."),
    (good_nodes, good_nodes,
     "argument 'edges' holds Node records, not Edge records; pass the edge array there."),
    (lambda: good_nodes().reshape(2, 1), good_edges,
     "argument 'nodes' has 2 dimensions (shape (2, 1)); it must have one: pass nodes.reshape(-1)."),
    (lambda: good_nodes()[::-1], good_edges,
     "argument 'nodes' is not contiguous: its records lie -24 bytes apart instead of 24; "
     "pass np.ascontiguousarray(nodes)."),
    (good_nodes, lambda: np.array(EDGE_ROWS * 2, EDGE)[::2],
     "argument 'edges' is not contiguous: its records lie 64 bytes apart instead of 32; "
     "pass np.ascontiguousarray(edges)."),
    (lambda: list(good_nodes()), good_edges,
     "argument 'nodes' is a list, not a NumPy array; build it with np.array(..., dtype=NODE_DTYPE)."),
    (lambda: np.zeros((2, 2)), lambda: retyped(EDGE_ROWS, EDGE_BIG),
     "argument 'nodes' has 2 dimensions (shape (2, 2)); it must have one: pass nodes.reshape(-1).\n"
     "argument 'nodes': its dtype is float64 (<f8), not a record type; the Node record is "
     "centroid: (x <f4, y <f4), edge_start <u8, edge_count <u8.\n"
     "argument 'edges': field 'to' is big-endian (>u8), not little-endian (<u8)."),
]


@pytest.mark.parametrize("nodes, edges, explanation", EXPLAINED)
def test_explain_arrays(nodes, edges, explanation):
    assert explain_arrays(nodes(), edges()) == explanation


@pytest.mark.parametrize("nodes, edges, explanation", EXPLAINED)
def test_explain_arrays_agrees_with_find_path(nodes, edges, explanation):
    try:
        meshway.find_path(nodes(), edges(), 0, 0, meshway.Point(0.5, 0.5))
        taken = True
    except TypeError:
        taken = False
    except BaseException as e:  # a broken invariant, such as a strided array
        if type(e).__name__ != "PanicException":
            raise
        taken = False
    assert taken == (explanation is None)
