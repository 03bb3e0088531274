"""A made-up game level as raw triangles, the way a level editor exports it.

    vertices, faces = make_level()            # (N, 3) floats, y up; (F, 3) ints

Every piece has vertices of its own, as exporters write them, so nothing in
it shares a side with anything else:

- a ground storey of square floor modules, laid with small gaps between them;
- an upper storey over the first module, reached by a flight of stairs whose
  treads are joined only by vertical risers;
- a raised platform, reached by a ramp whose foot lies inside a floor module;
- a wall across the ground, with a doorway.

Used by the tests, the benchmark and the README's picture of a bake.  Needs
only NumPy.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, List, Tuple

import numpy as np
import numpy.typing as npt

Floats = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int64]


@dataclass
class LevelParts:
    """The level's triangles, and which part each triangle belongs to."""

    vertices: Floats
    faces: Ints
    part: List[str] = field(default_factory=list)  # one name per face


@dataclass
class Layout:
    """Where the tests can expect things (all in metres, y up)."""

    module_size: float
    storey_height: float
    upper: Tuple[float, float, float, float]  # x0, z0, x1, z1 of the upper floor
    platform: Tuple[float, float, float, float]
    platform_height: float
    stairs: Tuple[float, float, float, float]


class _Builder:
    def __init__(self) -> None:
        self.vertices: List[Tuple[float, float, float]] = []
        self.faces: List[Tuple[int, int, int]] = []
        self.part: List[str] = []

    def quad(self, a: Any, b: Any, c: Any, d: Any, part: str) -> None:
        """A quad a-b-c-d, counter-clockwise seen from the side it faces."""
        n = len(self.vertices)
        self.vertices.extend((float(p[0]), float(p[1]), float(p[2])) for p in (a, b, c, d))
        self.faces.extend([(n, n + 1, n + 2), (n, n + 2, n + 3)])
        self.part.extend([part, part])

    def floor(self, x0: float, z0: float, x1: float, z1: float, y: float,
              cells: int, part: str) -> None:
        """A horizontal grid of cells x cells quads facing up, sharing
        vertices among themselves as one exported object does."""
        xs = np.linspace(x0, x1, cells + 1)
        zs = np.linspace(z0, z1, cells + 1)
        n = len(self.vertices)
        self.vertices.extend((float(x), float(y), float(z)) for z in zs for x in xs)
        row = cells + 1
        for j in range(cells):
            for i in range(cells):
                a = n + j * row + i
                # Seen from above (+y), x to the right and z towards the
                # viewer: a, a+row, a+row+1 runs counter-clockwise.
                self.faces.extend([(a, a + row, a + row + 1), (a, a + row + 1, a + 1)])
                self.part.extend([part, part])

    def box_sides(self, x0: float, z0: float, x1: float, z1: float,
                  y0: float, y1: float, part: str) -> None:
        """The four vertical sides of a box, facing out."""
        self.quad((x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0), part)
        self.quad((x1, y0, z1), (x0, y0, z1), (x0, y1, z1), (x1, y1, z1), part)
        self.quad((x0, y0, z1), (x0, y0, z0), (x0, y1, z0), (x0, y1, z1), part)
        self.quad((x1, y0, z0), (x1, y0, z1), (x1, y1, z1), (x1, y1, z0), part)

    def result(self) -> LevelParts:
        return LevelParts(
            np.array(self.vertices, dtype=np.float64).reshape(-1, 3),
            np.array(self.faces, dtype=np.int64).reshape(-1, 3),
            self.part,
        )


def make_level(modules: Tuple[int, int] = (2, 2), module_size: float = 6.0,
               gap: float = 0.04, cells: int = 2, storey_height: float = 3.0,
               step_height: float = 0.25, step_depth: float = 0.35,
               platform_height: float = 1.5, pillars: bool = False) -> Tuple[LevelParts, Layout]:
    """A level of `modules` ground modules (x by z), each `module_size`
    metres square and split into `cells` x `cells` quads; with the defaults
    about 130 triangles.  More modules and cells make larger levels (the
    benchmark's one has about 10^4 triangles); `pillars` stands a pillar in
    the middle of each module not otherwise used, for a mesh of more
    polygons."""
    nx, nz = modules
    if nx < 2 or nz < 2:
        raise ValueError("a level needs at least 2 x 2 modules")
    s = module_size
    b = _Builder()
    for i in range(nx):
        for j in range(nz):
            x0, z0 = i * (s + gap), j * (s + gap)
            b.floor(x0, z0, x0 + s, z0 + s, 0.0, cells, f"module {i},{j}")

    if pillars:
        for i in range(nx):
            for j in range(nz):
                if i < 2 and j < 2:
                    continue
                cx, cz = i * (s + gap) + s / 2, j * (s + gap) + s / 2
                b.box_sides(cx - 0.5, cz - 0.5, cx + 0.5, cz + 0.5, 0.0, 2.5, "pillar")

    # The upper storey over module 0,0, as a slab: its top, its underside
    # and its edges.
    h = storey_height
    b.floor(0.0, 0.0, s, s, h, cells, "upper floor")
    b.quad((0, h - 0.2, 0), (s, h - 0.2, 0), (s, h - 0.2, s), (0, h - 0.2, s), "upper floor")
    b.box_sides(0.0, 0.0, s, s, h - 0.2, h, "upper floor")

    # Stairs on module 1,0 up to the upper floor's east edge, each tread a
    # separate quad, joined to the next one only by its riser.
    steps = int(round(h / step_height))
    width = min(2.0, s / 2)
    z0, z1 = s / 12, s / 12 + width
    start = s + gap + steps * step_depth
    for k in range(steps):
        y = (k + 1) * step_height
        xa = start - k * step_depth
        xb = xa - step_depth if k + 1 < steps else s
        b.quad((xa, y - step_height, z0), (xa, y - step_height, z1), (xa, y, z1), (xa, y, z0), "stairs")
        b.quad((xa, y, z0), (xb, y, z0), (xb, y, z1), (xa, y, z1), "stairs")
    stairs = (s, z0, start, z1)

    # A raised platform on module 1,1, reached by a ramp whose foot lies
    # inside the floor of module 1,0 (on no vertex of it).
    px0, pz0 = s + gap + s / 5, s + gap + s / 5
    px1, pz1 = px0 + 0.6 * s, pz0 + 0.6 * s
    ph = platform_height
    b.floor(px0, pz0, px1, pz1, ph, 1, "platform")
    b.box_sides(px0, pz0, px1, pz1, 0.0, ph, "platform")
    run = ph / np.tan(np.radians(20.0))
    rx0, rx1 = px0 + 0.5, px1 - 0.5
    foot = pz0 - run
    b.quad((rx0, 0.0, foot), (rx0, ph, pz0), (rx1, ph, pz0), (rx1, 0.0, foot), "ramp")

    # A wall along the ground between modules x = 0 and x = 1 in the second
    # row, with a doorway in it.
    wx = s + gap / 2
    wz0, wz1 = s + gap, s + gap + s
    door0, door1 = wz0 + s / 2 - 0.75, wz0 + s / 2 + 0.75
    for a, c in ((wz0, door0), (door1, wz1)):
        b.box_sides(wx - 0.1, a, wx + 0.1, c, 0.0, 2.5, "wall")
    return b.result(), Layout(s, h, (0.0, 0.0, s, s), (px0, pz0, px1, pz1), ph, stairs)


def walkable_faces(parts: LevelParts, max_slope: float = 45.0) -> Ints:
    """Indices of the faces that face up no steeper than max_slope degrees."""
    v = parts.vertices[parts.faces]
    normal = np.cross(v[:, 1] - v[:, 0], v[:, 2] - v[:, 0])
    length = np.linalg.norm(normal, axis=1)
    up = normal[:, 1] / np.where(length > 0, length, 1.0)
    return np.flatnonzero(up >= np.cos(np.radians(max_slope)))
