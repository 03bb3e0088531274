"""The connected pieces of a navigation mesh.

    sizes = np.bincount(components(nodes, edges))    # largest first
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from .layouts import RecordArray


def components(nodes: RecordArray, edges: RecordArray) -> npt.NDArray[np.int64]:
    """The connected piece of every node, as a number: 0 for the largest
    piece, 1 for the next, and so on (equal sizes in the order of their
    lowest node).  Edges count in both directions.

        sizes = np.bincount(components(nodes, edges))    # largest first
    """
    count = len(nodes)
    starts = nodes["edge_start"].astype(np.int64)
    runs = nodes["edge_count"].astype(np.int64)
    if np.any(starts + runs > len(edges)):
        bad = int(np.flatnonzero(starts + runs > len(edges))[0])
        raise ValueError(
            f"node {bad}'s edges run to {int(starts[bad] + runs[bad])}, "
            f"but there are {len(edges)} edges"
        )
    source = np.repeat(np.arange(count), runs)
    within = np.arange(len(source)) - np.repeat(np.cumsum(runs) - runs, runs)
    target = edges["to"][np.repeat(starts, runs) + within].astype(np.uint64)
    if np.any(target >= count):
        bad = int(np.flatnonzero(target >= count)[0])
        raise ValueError(f"an edge of node {source[bad]} leads to node {int(target[bad])}, "
                         f"but there are {count} nodes")
    root = _lowest_in_group(count, source, target.astype(np.int64))
    roots, piece, sizes = np.unique(root, return_inverse=True, return_counts=True)
    # Largest first; np.unique sorted the roots, so ties keep the lowest node first.
    rank = np.empty(len(roots), dtype=np.int64)
    rank[np.argsort(-sizes, kind="stable")] = np.arange(len(roots))
    return rank[piece.reshape(-1)]


def _lowest_in_group(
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
