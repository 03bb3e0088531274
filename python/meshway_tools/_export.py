"""A level's navigation mesh written for 3-D viewers and modellers.

    level.export("navmesh.obj")      # or .glb / .gltf

trimesh is imported here, when a file is written.
"""

from __future__ import annotations

import os
from typing import Any, List, Tuple, Union

import numpy as np

from ._optional import optional_module

_FORMATS = (".obj", ".glb", ".gltf")


def export_level(level: Any, path: Union[str, "os.PathLike[str]"], *, links: bool = True) -> None:
    """Writes a level's polygons, as triangles, to an OBJ or glTF file.

    The file holds the level's vertices as they are, in its own axes and
    units, so it lines up with the level file it was baked from: each
    convex polygon is a fan of triangles from its first corner, every
    corner keeping its height.  The off-mesh links, when asked for, are
    line segments from start to end: OBJ ``l`` records after the faces,
    and in glTF a second node, "links", of lines beside "navmesh".

    Parameters
    ----------
    level : Level
        The level.
    path : str or os.PathLike
        Where to write; its suffix picks the format: ``.obj`` (text),
        ``.glb`` (binary glTF) or ``.gltf`` (glTF with its buffers
        embedded).  glTF holds float32 coordinates.
    links : bool, default True
        Whether to write the links too.

    Raises
    ------
    ImportError
        When trimesh is not installed, saying how to install it.
    ValueError
        When the path ends in none of the suffixes.

    Examples
    --------
    >>> level.export("navmesh.glb")  # doctest: +SKIP
    """
    trimesh = optional_module("trimesh", "export", "trimesh", "levels")
    obj, gltf, paths = (optional_module(f"trimesh.{part}", "export", "trimesh", "levels")
                        for part in ("exchange.obj", "exchange.gltf", "path"))
    name = os.fsdecode(os.fspath(path))
    suffix = os.path.splitext(name)[1].lower()
    if suffix not in _FORMATS:
        raise ValueError(f"argument 'path': {name!r} does not end in .obj, .glb or .gltf, "
                         f"the formats export writes")
    vertices = np.asarray(level.vertices, dtype=np.float64).reshape(-1, 3)
    mesh = trimesh.Trimesh(vertices=vertices, faces=_fans(level.polygons), process=False)
    segments = [(tuple(link.start), tuple(link.end)) for link in level.links] if links else []
    if suffix == ".obj":
        text = obj.export_obj(mesh, include_normals=False, include_color=False, include_texture=False)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text.rstrip("\n") + "\n")
            if segments:
                # OBJ counts vertices from 1 over the whole file.
                first = len(vertices) + 1
                file.write("o links\n")
                file.writelines(f"v {' '.join(repr(float(c)) for c in end)}\n"
                                for segment in segments for end in segment)
                file.writelines(f"l {first + 2 * k} {first + 2 * k + 1}\n" for k in range(len(segments)))
        return
    scene = trimesh.Scene()
    scene.add_geometry(mesh, geom_name="navmesh")
    if segments:
        lines = [paths.entities.Line([2 * k, 2 * k + 1]) for k in range(len(segments))]
        ends = np.array(segments, dtype=np.float64).reshape(-1, 3)
        scene.add_geometry(paths.Path3D(entities=lines, vertices=ends, process=False), geom_name="links")
    if suffix == ".glb":
        data = scene.export(file_type="glb")
    else:
        (data,) = gltf.export_gltf(scene, embed_buffers=True).values()
    with open(path, "wb") as file:
        file.write(data)


def _fans(polygons: List[List[int]]) -> Any:
    triangles: List[Tuple[int, int, int]] = [
        (polygon[0], polygon[k], polygon[k + 1]) for polygon in polygons for k in range(1, len(polygon) - 1)
    ]
    return np.array(triangles, dtype=np.int64).reshape(-1, 3)


__all__ = ["export_level"]
