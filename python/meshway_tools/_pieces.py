"""The connected pieces of a navigation mesh.

    sizes = np.bincount(components(nodes, edges))    # largest first
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from ._checks import check_graph, check_layout, run_indices
from ._layouts import RecordArray


def components(nodes: RecordArray, edges: RecordArray) -> npt.NDArray[np.int64]:
    """The connected piece of every node, largest piece first.

    Edges count in both directions: two nodes are in one piece when a chain
    of edges, each followed either way, joins them.

    Parameters
    ----------
    nodes, edges : RecordArray
        The arrays, of NODE_DTYPE and EDGE_DTYPE, as find_path takes them.

    Returns
    -------
    numpy.ndarray of int64, shape (len(nodes),)
        Each node's piece as a number: 0 for the largest piece, 1 for the
        next, and so on (equal sizes in the order of their lowest node).

    Raises
    ------
    TypeError
        For arrays that find_path refuses, in explain_arrays' words.
    ValueError
        For a node whose edge run does not lie within the edges
        (edge_start + edge_count, without overflow, at most len(edges)), or
        an edge of a run that leads to no node, as find_path would where it
        follows them.

    Examples
    --------
    >>> nodes, edges = mesh_to_arrays([(0, 0), (1, 0), (1, 1), (0, 1), (3, 0), (4, 0), (4, 1)],
    ...                               [[0, 1, 2], [0, 2, 3], [4, 5, 6]])
    >>> components(nodes, edges)
    array([0, 0, 1])
    >>> np.bincount(components(nodes, edges))  # the sizes, largest first
    array([2, 1])
    """
    check_layout(nodes, edges)
    check_graph(nodes, edges)
    count = len(nodes)
    # Valid runs end at most at len(edges), so int64 holds them.
    starts = nodes["edge_start"].astype(np.int64)
    runs = nodes["edge_count"].astype(np.int64)
    source = np.repeat(np.arange(count), runs)
    target = edges["to"][run_indices(starts, runs)].astype(np.int64)
    root = lowest_in_group(count, source, target)
    roots, piece, sizes = np.unique(root, return_inverse=True, return_counts=True)
    # Largest first; np.unique sorted the roots, so ties keep the lowest node first.
    rank = np.empty(len(roots), dtype=np.int64)
    rank[np.argsort(-sizes, kind="stable")] = np.arange(len(roots))
    return rank[piece.reshape(-1)]


def lowest_in_group(
    n: int, a: npt.NDArray[np.int64], b: npt.NDArray[np.int64]
) -> npt.NDArray[np.int64]:
    """For each of n items, the lowest item that links of (a[k], b[k]) reach."""
    parent = np.arange(n)
    while True:
        pa, pb = parent[a], parent[b]
        differ = pa != pb
        if not differ.any():
            return parent
        # Hook the higher root under the lower one, then halve the chains
        # until every item points at its root.
        np.minimum.at(parent, np.maximum(pa, pb)[differ], np.minimum(pa, pb)[differ])
        while True:
            grand = parent[parent]
            if np.array_equal(grand, parent):
                break
            parent = grand


__all__ = ["components"]
