"""The record layouts that ``meshway.find_path`` reads in place: one node or
edge per record, native little-endian, no padding beyond the edge's own.

    nodes = np.zeros(count, dtype=NODE_DTYPE)
    edges = np.zeros(total, dtype=EDGE_DTYPE)

A node's edges are ``edges[edge_start:edge_start + edge_count]``; an edge's
``left`` and ``right`` are the ends of the portal it crosses, as seen by an
agent walking through it, and ``cost`` is at most ``MAX_COST``.
"""

from __future__ import annotations

import struct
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


def offset(dtype: np.dtype, name: str) -> int:
    """The byte offset of field `name` in a record of `dtype`."""
    fields = dtype.fields
    assert fields is not None
    return int(fields[name][1])


def record_struct(dtype: np.dtype, *names: str) -> struct.Struct:
    """A struct that reads the fields `names` (in the order of their
    offsets) out of one record of `dtype`, skipping the bytes between; its
    size is the record's, so that iter_unpack walks record by record."""
    fields = dtype.fields
    assert fields is not None
    codes = {"<f4": "f", "<u4": "I", "<u8": "Q"}
    layout, at = "<", 0
    for name in sorted(names, key=lambda n: offset(dtype, n)):
        field_type, start = fields[name][:2]
        if start > at:
            layout += f"{start - at}x"
        # A Point is its own fields side by side.
        parts = [field_type[n] for n in field_type.names] if field_type.names else [field_type]
        layout += "".join(codes[part.str] for part in parts)
        at = start + field_type.itemsize
    if dtype.itemsize > at:
        layout += f"{dtype.itemsize - at}x"
    return struct.Struct(layout)


# Where the fields lie in the records, for reading them without NumPy's
# field lookup: the record sizes, the fields' byte offsets, and structs for
# the few reads that the corridor search does record by record.
NODE_SIZE = NODE_DTYPE.itemsize
EDGE_SIZE = EDGE_DTYPE.itemsize
CENTROID_AT = offset(NODE_DTYPE, "centroid")
EDGE_START_AT = offset(NODE_DTYPE, "edge_start")
EDGE_COUNT_AT = offset(NODE_DTYPE, "edge_count")
TO_AT = offset(EDGE_DTYPE, "to")
# A portal's left x, left y, right x, right y: four float32 in a row.
ENDS_AT = offset(EDGE_DTYPE, "left")
assert offset(EDGE_DTYPE, "right") == ENDS_AT + POINT_DTYPE.itemsize
NODE_RUN = record_struct(NODE_DTYPE, "edge_start", "edge_count")
NODE_CENTROID_RUN = record_struct(NODE_DTYPE, "centroid", "edge_start", "edge_count")
EDGE_TO_ENDS = record_struct(EDGE_DTYPE, "to", "left", "right")

__all__ = ["EDGE_DTYPE", "MAX_COST", "NODE_DTYPE", "POINT_DTYPE", "RecordArray"]
