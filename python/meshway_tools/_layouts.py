"""The record layouts that ``meshway.find_path`` reads in place: one node or
edge per record, native little-endian, no padding beyond the edge's own.

    nodes = np.zeros(count, dtype=NODE_DTYPE)
    edges = np.zeros(total, dtype=EDGE_DTYPE)

A node's edges are ``edges[edge_start:edge_start + edge_count]``; an edge's
``left`` and ``right`` are the ends of the portal it crosses, as seen by an
agent walking through it, and ``cost`` is at most ``MAX_COST``.
"""

from __future__ import annotations

from typing import Any

import numpy as np

POINT_DTYPE = np.dtype([("x", "<f4"), ("y", "<f4")])
NODE_DTYPE = np.dtype(
    [("centroid", POINT_DTYPE), ("edge_start", "<u8"), ("edge_count", "<u8")]
)
EDGE_DTYPE = np.dtype(
    [
        ("to", "<u8"),
        ("cost", "<u4"),
        ("left", POINT_DTYPE),
        ("right", POINT_DTYPE),
        ("padding", "<u4"),
    ]
)

# The largest cost an edge holds (32 bits).
MAX_COST = 4294967295

# What the functions of this package take and give for nodes and edges.
RecordArray = np.ndarray[Any, np.dtype[np.void]]

__all__ = ["EDGE_DTYPE", "MAX_COST", "NODE_DTYPE", "POINT_DTYPE", "RecordArray"]
