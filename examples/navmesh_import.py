"""Turn a triangle or polygon mesh into meshway's node and edge arrays.

Navmesh builders and 3D tools export a walkable surface as a vertex array and
an index array: triangles as an (F, 3) array, or polygons as a list of index
sequences.  ``mesh_to_arrays`` makes one node per face and, for every side
shared by two faces, one edge in each direction with that side as the portal.

    nodes, edges = mesh_to_arrays(vertices, faces, scale=100.0)
    path = meshway.find_path(nodes, edges, start_face, goal_face, goal_point)

Needs only NumPy.  Copy this file into your project and adapt it.
"""

from __future__ import annotations

import math
import operator
from typing import Any, Iterable, SupportsIndex

import numpy as np
import numpy.typing as npt

# The record layouts that meshway reads in place (native little-endian).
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

MAX_COST = 4294967295

Faces = Iterable[Iterable[SupportsIndex]]
RecordArray = np.ndarray[Any, np.dtype[np.void]]


def mesh_to_arrays(
    vertices: npt.ArrayLike, faces: Faces, scale: float = 1.0
) -> tuple[RecordArray, RecordArray]:
    """Build meshway's (nodes, edges) arrays from a face mesh.

    vertices: (N, 2) or (N, 3) coordinates; x and y are used (for a y-up
        export pass ``vertices[:, [0, 2]]``).
    faces: an (F, k) integer array, k >= 3, or a list of index sequences
        of any lengths >= 3, each face's vertices in order around it.
    scale: cost units per unit of length.  Edge cost is
        ceil(distance between the two centroids * scale).  With scale >= 1 no
        cost is below the centroid distance that meshway uses as its estimate,
        so the route found is a cheapest one; smaller scales lose that.

    Node i is face i: its centroid is the face's area centroid and its edges
    are edges[edge_start:edge_start + edge_count], in the order of the face's
    sides.  ``left`` and ``right`` of a portal are the ends of the shared side
    as seen by an agent crossing it into the neighbour.

    Raises ValueError for a malformed mesh: bad shapes, non-integer or
    out-of-range indices, degenerate faces (fewer than 3 distinct vertices,
    or zero area), a side shared by more than two faces, non-finite
    coordinates, or a cost beyond the 32-bit limit.
    """
    scale = float(scale)
    if not (math.isfinite(scale) and scale > 0.0):
        raise ValueError(f"scale must be a positive finite number, got {scale!r}")
    xy = _vertex_xy(vertices)
    polygons = _face_list(faces, len(xy))

    centroids = np.empty((len(polygons), 2), dtype=np.float32)
    counter_clockwise = []
    # side (low, high) -> the faces that have it, with the side's order there
    sides: dict[tuple[int, int], list[tuple[int, int, int]]] = {}
    for f, polygon in enumerate(polygons):
        area2, cx, cy = _area_and_centroid(xy[polygon])
        extent = np.ptp(xy[polygon], axis=0).max()
        if abs(area2) <= 1e-12 * extent * extent:
            raise ValueError(f"face {f} is degenerate: its area is zero")
        centroids[f] = (cx, cy)
        counter_clockwise.append(area2 > 0.0)
        for a, b in zip(polygon, polygon[1:] + polygon[:1]):
            owners = sides.setdefault((min(a, b), max(a, b)), [])
            owners.append((f, a, b))
            if len(owners) > 2:
                names = ", ".join(str(o[0]) for o in owners)
                raise ValueError(
                    f"side ({min(a, b)}, {max(a, b)}) is shared by more than two "
                    f"faces: {names}"
                )

    # Outgoing edges of each face, in the order of its sides.
    outgoing: list[list[tuple[int, int, int]]] = [[] for _ in polygons]
    for owners in sides.values():
        if len(owners) == 2:
            (f, a, b), (g, c, d) = owners
            outgoing[f].append((g, a, b))
            outgoing[g].append((f, c, d))

    nodes = np.zeros(len(polygons), dtype=NODE_DTYPE)
    nodes["centroid"]["x"] = centroids[:, 0]
    nodes["centroid"]["y"] = centroids[:, 1]
    nodes["edge_count"] = [len(run) for run in outgoing]
    nodes["edge_start"] = np.cumsum(nodes["edge_count"]) - nodes["edge_count"]
    records = []
    for f, run in enumerate(outgoing):
        position = {v: i for i, v in enumerate(polygons[f])}
        run.sort(key=lambda item: position[item[1]])
        for g, a, b in run:
            # Leaving a counter-clockwise face across a -> b, b is on the left.
            left, right = (b, a) if counter_clockwise[f] else (a, b)
            distance = math.dist(centroids[f].tolist(), centroids[g].tolist())
            cost = math.ceil(distance * scale)
            if cost > MAX_COST:
                raise ValueError(
                    f"cost {cost} of the edge from face {f} to face {g} exceeds "
                    f"{MAX_COST}; use a smaller scale"
                )
            records.append((g, cost, tuple(xy[left]), tuple(xy[right]), 0))
    edges = np.array(records, dtype=EDGE_DTYPE)
    return nodes, edges


def _vertex_xy(vertices: npt.ArrayLike) -> np.ndarray[Any, np.dtype[np.float64]]:
    array = np.asarray(vertices, dtype=np.float64)
    if array.ndim != 2 or array.shape[1] not in (2, 3):
        raise ValueError(
            f"vertices must be an (N, 2) or (N, 3) array, got shape {array.shape}"
        )
    bad = np.flatnonzero(~np.isfinite(array).all(axis=1))
    if bad.size:
        raise ValueError(f"vertex {bad[0]} has a coordinate that is not finite")
    # Portal ends are stored as float32; check the faces against those values.
    return array[:, :2].astype(np.float32).astype(np.float64)


def _face_list(faces: Faces, vertex_count: int) -> list[list[int]]:
    if isinstance(faces, np.ndarray):
        if faces.ndim != 2:
            raise ValueError(f"faces must be a 2-D array, got shape {faces.shape}")
        if faces.dtype.kind not in "iu":
            raise ValueError(f"faces must hold integer indices, got {faces.dtype}")
    polygons = []
    for f, face in enumerate(faces):
        try:
            polygon = [operator.index(v) for v in face]
        except TypeError:
            raise ValueError(f"face {f} must be a sequence of integer indices") from None
        for v in polygon:
            if not 0 <= v < vertex_count:
                raise ValueError(
                    f"face {f} refers to vertex {v}, but there are {vertex_count} vertices"
                )
        if len(set(polygon)) < 3:
            raise ValueError(f"face {f} is degenerate: fewer than 3 distinct vertices")
        if len(set(polygon)) < len(polygon):
            raise ValueError(f"face {f} repeats a vertex")
        polygons.append(polygon)
    return polygons


def _area_and_centroid(
    corners: np.ndarray[Any, np.dtype[np.float64]],
) -> tuple[float, float, float]:
    """Twice the signed area (positive when counter-clockwise) and the centroid."""
    x, y = corners[:, 0], corners[:, 1]
    # Relative to the first corner, so that far-off meshes keep their digits.
    x = x - x[0]
    y = y - y[0]
    xn, yn = np.roll(x, -1), np.roll(y, -1)
    cross = x * yn - xn * y
    area2 = float(cross.sum())
    if area2 == 0.0:
        return 0.0, 0.0, 0.0
    cx = float(((x + xn) * cross).sum()) / (3.0 * area2) + corners[0, 0]
    cy = float(((y + yn) * cross).sum()) / (3.0 * area2) + corners[0, 1]
    return area2, cx, cy
