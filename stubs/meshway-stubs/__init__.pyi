# Type information for the meshway extension module (PEP 561 stub package).
from typing import Any, SupportsFloat, SupportsIndex, Union, final

import numpy as np

__all__ = ["Point", "Node", "Edge", "find_path"]

# Coordinates accept what float() accepts without text parsing.
_Coordinate = Union[SupportsFloat, SupportsIndex]

@final
class Point:
    """A position: x and y are stored as 32-bit floats."""

    def __new__(cls, x: _Coordinate, y: _Coordinate) -> Point: ...
    @property
    def x(self) -> float: ...
    @x.setter
    def x(self, value: _Coordinate) -> None: ...
    @property
    def y(self) -> float: ...
    @y.setter
    def y(self, value: _Coordinate) -> None: ...

@final
class Node:
    """One walkable area: its outgoing edges are edges[edge_start:edge_start + edge_count]."""

    def __new__(
        cls, centroid: Point, edge_start: SupportsIndex, edge_count: SupportsIndex
    ) -> Node: ...
    # Reading centroid gives a new Point; assigning one stores a copy.
    centroid: Point
    @property
    def edge_start(self) -> int: ...
    @edge_start.setter
    def edge_start(self, value: SupportsIndex) -> None: ...
    @property
    def edge_count(self) -> int: ...
    @edge_count.setter
    def edge_count(self, value: SupportsIndex) -> None: ...

@final
class Edge:
    """A directed connection to node `to`, crossing the portal from left to right."""

    def __new__(
        cls, to: SupportsIndex, cost: SupportsIndex, left: Point, right: Point
    ) -> Edge: ...
    @property
    def to(self) -> int: ...
    @to.setter
    def to(self, value: SupportsIndex) -> None: ...
    @property
    def cost(self) -> int: ...
    @cost.setter
    def cost(self, value: SupportsIndex) -> None: ...
    # Reading left or right gives a new Point; assigning one stores a copy.
    left: Point
    right: Point

def find_path(
    nodes: np.ndarray[Any, np.dtype[np.void]],
    edges: np.ndarray[Any, np.dtype[np.void]],
    start: SupportsIndex,
    target: SupportsIndex,
    target_point: Point,
) -> list[Point]:
    """Waypoints from node start to node target: the midpoints of the portals
    crossed, then a new Point equal to target_point ([target_point] alone when
    the target cannot be reached or is the start)."""
