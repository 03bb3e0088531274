"""From a level file to meshway's arrays and 3-D paths: bake the walkable
surface first.

Raw level geometry rarely forms a navigation mesh: stair treads are joined
only by vertical risers, modules lie with small gaps between them, ramps end
inside floor triangles, exporters split vertices at seams.  Matching sides
cannot join those.  ``bake_level`` voxelises the triangles and bakes walkable
polygons for an agent of a given size, then builds meshway's arrays from the
polygons with ``mesh_to_arrays``; the ``Level`` it returns answers in
positions of the level file.

Needs ``trimesh`` (to read OBJ, glTF, PLY, STL and the other formats it
knows) and ``pynavmesh`` (its voxel baker, pure Python), with what trimesh
needs for material libraries and text detection: ``pip install
"meshway[levels]"``.  All of them run on CPython and PyPy.  Both are imported
when a bake starts, which runs the baker's stages one by one, for progress.
"""

from __future__ import annotations

import contextlib
import io
import json
import math
import os
import posixpath
import re
import stat
import struct
import time
import urllib.parse
import warnings
from types import ModuleType
from typing import Any, Callable, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._bake_settings import DEFAULT_SETTINGS as DEFAULT, BakeSettings
from ._checks import F32_MAX, flag
from ._level import Level
from ._optional import optional_module

Source = Union[str, "os.PathLike[str]", Any]
Progress = Callable[[str, float], Any]

# Each stage's share of a bake's time, measured on the tests' levels.
_STAGES = [("reading", 0.01), ("rasterizing", 0.30), ("filtering", 0.10), ("compacting", 0.13),
           ("eroding", 0.12), ("distance field", 0.14), ("regions", 0.12), ("contours", 0.05),
           ("polygons", 0.02), ("arrays", 0.01)]
# The baker's span heights have 13 bits.
_MAX_SPAN_HEIGHT = (1 << 13) - 1
# The largest file read, a level or a file it names: far more triangles than
# the baker gets through in hours, far less memory than reading it whole takes.
MAX_FILE_BYTES = 1 << 30
# A triangle whose twice area is at most this share of its longest side
# squared has none: rounding leaves about 1e-16 of three points in a line.
_FLAT = 1e-12


def bake_level(source: Source, *, up: str = DEFAULT.up, cell_size: float = DEFAULT.cell_size,
               cell_height: float = DEFAULT.cell_height, agent_height: float = DEFAULT.agent_height,
               agent_radius: float = DEFAULT.agent_radius,
               agent_max_climb: float = DEFAULT.agent_max_climb,
               agent_max_slope: float = DEFAULT.agent_max_slope, scale: float = DEFAULT.scale,
               max_columns: int = DEFAULT.max_columns, progress: Optional[Progress] = None,
               verbose: bool = False) -> Level:
    """Bake the walkable surface of a level for one kind of agent.

    The file is read and checked before anything is baked.  Triangles of
    zero area (a repeated vertex, or three in a line) are left out: nothing
    stands on them.  Files the level names (a material library, a glTF
    buffer or image) are read only from its folder and below.

    Parameters
    ----------
    source : str, os.PathLike or trimesh.Trimesh
        A file path (any format trimesh reads; a scene is merged into one
        mesh) or a mesh.
    up : {"x", "y", "z"}
        The up axis of the source.
    cell_size, cell_height : float
        The voxel size across and up, in the source's units; smaller is
        finer and slower (time and memory follow the number of voxel
        columns, (width / cell_size) * (depth / cell_size)).
    agent_height, agent_radius : float
        The agent's size (radius 0 or more).
    agent_max_climb : float
        The highest step it climbs.
    agent_max_slope : float
        The steepest slope it walks, in degrees, above 0 and below 90.
    scale : float
        Cost units per unit of length, passed to mesh_to_arrays.
    max_columns : int
        The largest voxel grid baked, in columns: a bake takes about 0.5 to
        0.8 kB of memory and, on CPython, 60 us per column.
    progress : callable, optional
        Called as progress(stage, fraction) at the start of each stage and
        during the long ones, fraction being the share of the whole bake
        done (from 0 to 1, estimated), and last as ("done", 1.0); an
        exception it raises stops the bake.
    verbose : bool, default False
        True prints each stage and its time.

    Returns
    -------
    Level
        The baked level, which holds the settings.

    Raises
    ------
    ValueError
        For every problem with the file, as "<file>: <what is wrong>" (a
        line number for an OBJ file's bad lines; "mesh" for a
        trimesh.Trimesh): not a regular file (a device, a pipe, a folder)
        or larger than 1 GiB, a glTF or GLB file naming a file outside its
        folder (an absolute path, or one climbing out with ".."), a GLB
        chunk longer than the file, no triangles but ones of zero area,
        coordinates that are not finite or
        beyond float32's range, a voxel grid larger than max_columns or
        taller than the baker's 8191 cells (with the cell size that fits),
        floor triangles that all face down, nothing walkable after the
        bake.  For a bad argument, naming it.
    TypeError
        For an argument of the wrong type, naming it.
    FileNotFoundError
        For a missing file.
    ImportError
        When trimesh or pynavmesh is not installed, saying how to install
        them.

    Warns
    -----
    UserWarning
        When the baked mesh has no edges, or when its largest connected
        piece holds less than half of the polygons.

    Examples
    --------
    >>> level = bake_level("level.obj")  # y up, metres  # doctest: +SKIP
    >>> level = bake_level("level.glb", up="z", agent_radius=0.4)  # doctest: +SKIP
    """
    trimesh = optional_module("trimesh", "bake_level", "trimesh", "levels")
    baker = optional_module("pathfinder.navmesh_baker", "bake_level", "pynavmesh", "levels")
    settings = BakeSettings(up=up, cell_size=cell_size, cell_height=cell_height,
                            agent_height=agent_height, agent_radius=agent_radius,
                            agent_max_climb=agent_max_climb, agent_max_slope=agent_max_slope,
                            scale=scale, max_columns=max_columns)
    if progress is not None and not callable(progress):
        raise TypeError(f"argument 'progress' must be a callable taking (stage, fraction), "
                        f"not {type(progress).__name__}")
    verbose = flag(verbose, "verbose")
    axis = settings.axis
    label = "mesh" if isinstance(source, trimesh.Trimesh) else os.fsdecode(os.fspath(source))
    report = _Report(label, progress, verbose)

    report.stage("reading")
    vertices, faces = _read(trimesh, source, label)
    vertices, faces, flat = _check_geometry(label, vertices, faces, settings)
    report.done(f"{len(faces)} triangles" + (f" ({flat} of zero area left out)" if flat else ""))

    # The baker works with y up.  Rotate (never mirror: the baker tells a
    # floor from a ceiling by its winding) and rotate the result back.
    to_baker, from_baker = _rotations(axis)
    baked_vertices, polygons, said = _bake(baker, (vertices @ to_baker.T), faces, settings, report)
    report.stage("arrays")
    level_vertices = np.array(baked_vertices, dtype=np.float64).reshape(-1, 3) @ from_baker.T
    plane = [a for a in range(3) if a != axis]
    kept = _with_area(level_vertices[:, plane], polygons)
    if not kept:
        raise ValueError(f"{label}: baking its {len(faces)} triangles gave no walkable polygons"
                         + _why_nothing(said, vertices, faces, axis, settings.agent_max_slope))
    level = Level(level_vertices, kept, settings)
    report.done(f"{len(kept)} polygons")
    report.finish()
    _warn_if_apart(level)
    return level


class _Report:
    """Progress: the caller's callback, and printed stages with verbose."""

    def __init__(self, label: str, progress: Optional[Progress], verbose: bool) -> None:
        self.label, self.progress, self.verbose = label, progress, verbose
        self.shares = dict(_STAGES)
        self.before = 0.0  # the share of the stages done
        self.current = ""
        self.began = self.started = time.perf_counter()

    def stage(self, name: str) -> None:
        if self.current:
            self.done()
        self.current = name
        self.started = time.perf_counter()
        self.call(name, self.before)

    def part(self, fraction: float) -> None:
        """The current stage is `fraction` done."""
        self.call(self.current, self.before + self.shares[self.current] * fraction)

    def done(self, what: str = "") -> None:
        if self.verbose:
            extra = f", {what}" if what else ""
            print(f"{self.label}: {self.current} {time.perf_counter() - self.started:.2f} s{extra}",
                  flush=True)
        self.before += self.shares[self.current]
        self.current = ""

    def finish(self) -> None:
        if self.verbose:
            print(f"{self.label}: baked in {time.perf_counter() - self.began:.2f} s", flush=True)
        self.call("done", 1.0)

    def call(self, stage: str, fraction: float) -> None:
        if self.progress is not None:
            self.progress(stage, min(1.0, fraction))


def _read(trimesh: ModuleType, source: Source, label: str) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """The vertices and triangles of the source, after checking an OBJ
    file's lines (trimesh reads bad ones without a word, or fails far from
    them) and the files a glTF file names."""
    mesh: Any = source
    if not isinstance(source, trimesh.Trimesh):
        data = _read_file(label, label)
        kind = trimesh.util.split_extension(label).lower()
        if kind == "obj":
            _check_obj(label, data)
        elif kind in ("gltf", "glb"):
            _check_gltf(label, trimesh, data, kind == "glb")
        # trimesh gets the bytes read, not the path: what it reads is what
        # was checked, and it reads other files only through the resolver.
        resolver = _folder_resolver(trimesh, label)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # a missing material library is no matter
                mesh = trimesh.load(io.BytesIO(data), file_type=kind, resolver=resolver,
                                    force="mesh", process=False)
        except ImportError as error:
            raise ImportError(f"{label}: reading it needs {error.name}, which is not installed "
                              f"here ({error}): pip install \"meshway[levels]\"") from error
        except Exception as error:
            raise ValueError(f"{label}: cannot be read as a level "
                             f"({type(error).__name__}: {error})") from error
        if not isinstance(mesh, trimesh.Trimesh):
            raise ValueError(f"{label}: holds no triangles (trimesh read a {type(mesh).__name__})")
    vertices = np.asarray(mesh.vertices, dtype=np.float64).reshape(-1, 3)
    faces = np.asarray(mesh.faces, dtype=np.int64).reshape(-1, 3)
    outside = np.flatnonzero(((faces < 0) | (faces >= len(vertices))).any(axis=1))
    if outside.size:
        t = int(outside[0])
        raise ValueError(f"{label}: triangle {t} refers to vertices {tuple(faces[t].tolist())}, "
                         f"but there are {len(vertices)}")
    return vertices, faces


_FILE_KINDS = [(stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a pipe"), (stat.S_ISCHR, "a character device"),
               (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")]


def _read_file(path: str, label: str) -> bytes:
    """The bytes of a regular file of at most MAX_FILE_BYTES, or a
    ValueError "<label>: ..." before anything is read."""
    # Non-blocking: opening a pipe must not wait for a writer.
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            kind = next((name for test, name in _FILE_KINDS if test(info.st_mode)), "a special file")
            raise ValueError(f"{label}: is {kind}, not a level file")
        too_large = ValueError(f"{label}: is larger than the {MAX_FILE_BYTES} bytes (1 GiB) "
                               f"that bake_level reads")
        if info.st_size > MAX_FILE_BYTES:
            raise too_large
        # In pieces up to the limit, whatever the size said (/proc's files say 0).
        pieces, total = [], 0
        while total <= MAX_FILE_BYTES:
            piece = os.read(fd, min(1 << 24, MAX_FILE_BYTES + 1 - total))
            if not piece:
                break
            pieces.append(piece)
            total += len(piece)
        if total > MAX_FILE_BYTES:
            raise too_large
        return b"".join(pieces)
    finally:
        os.close(fd)


def _outside(folder: str, name: str) -> bool:
    """Whether the file `name`, as a level in `folder` names it, lies
    outside the folder: absolute, climbing out with "..", or behind a
    scheme (file:, http:)."""
    for form in {name, urllib.parse.unquote(name)}:
        form = form.strip().replace("\\", "/")
        if re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", form) or posixpath.isabs(form):
            return True
        target = os.path.normpath(os.path.join(folder, form))
        if os.path.commonpath([folder, target]) != folder:
            return True
    return False


def _folder_resolver(trimesh: ModuleType, label: str) -> Any:
    """trimesh's resolver of the files a level names, confined to the
    level's folder and bounded as the level is."""
    root = os.path.dirname(os.path.abspath(label))

    class Folder(trimesh.resolvers.FilePathResolver):  # type: ignore[misc, name-defined]
        def get(self, name: str) -> bytes:
            path = os.path.normpath(os.path.join(self.parent, name.strip()))
            if _outside(self.parent, name) or os.path.commonpath([root, path]) != root:
                raise ValueError(f"{name!r} lies outside the folder of {label}")
            return _read_file(path, path)

        def namespaced(self, namespace: str) -> Any:
            return Folder(os.path.join(self.parent, namespace, ""))

        def write(self, name: str, data: Any) -> None:
            raise ValueError("bake_level writes no files")

    return Folder(label)


_GLB_JSON, _GLB_HEADER = 0x4E4F534A, 12


def _check_gltf(label: str, trimesh: ModuleType, data: bytes, binary: bool) -> None:
    """ValueError for a glTF or GLB file that names a file outside its
    folder (a buffer's or an image's uri), or a GLB chunk longer than the
    file: trimesh follows such a uri, and reads what a chunk claims."""
    text = _glb_json(label, data) if binary else data
    try:
        tree = json.loads(trimesh.util.decode_text(text))
    except (ValueError, RecursionError) as error:
        raise ValueError(f"{label}: cannot be read as a level ({type(error).__name__}: {error})") from None
    folder = os.path.dirname(os.path.abspath(label))
    stack: List[Tuple[str, Any]] = [("", tree)]
    while stack:
        where, node = stack.pop()
        if isinstance(node, dict):
            items = [(f"{where}.{key}" if where else str(key), value) for key, value in node.items()]
        elif isinstance(node, list):
            items = [(f"{where}[{k}]", value) for k, value in enumerate(node)]
        else:
            continue
        for place, value in reversed(items):  # reported in the file's order
            if not place.endswith(".uri") or not isinstance(value, str):
                stack.append((place, value))
            # trimesh decodes a uri holding "base64," in place, and reads any other as a file.
            elif "base64," not in value and _outside(folder, value):
                shown = value if len(value) <= 200 else value[:200] + "..."
                raise ValueError(f"{label}: {place} is {shown!r}, not a file in its folder: a "
                                 f"level file reads data: URIs and files in its folder or below")


def _glb_json(label: str, data: bytes) -> bytes:
    """The JSON chunk of a GLB file, after checking that the length in its
    header and those of its chunks fit in the file."""
    if len(data) < _GLB_HEADER + 8 or data[:4] != b"glTF":
        raise ValueError(f"{label}: is not a GLB file (no 'glTF' header and JSON chunk)")
    version, length = struct.unpack_from("<II", data, 4)
    if version != 2:
        raise ValueError(f"{label}: is a GLB file of version {version}; only version 2 is read")
    if length > len(data):
        raise ValueError(f"{label}: its header gives a length of {length} bytes, but the file "
                         f"has {len(data)}")
    offset, chunk, chunks = _GLB_HEADER, 0, []
    while offset + 8 <= length:
        size, kind = struct.unpack_from("<II", data, offset)
        offset += 8
        if size > length - offset:
            raise ValueError(f"{label}: chunk {chunk} claims {size} bytes, but {length - offset} "
                             f"of the file's {length} are left")
        chunks.append((kind, data[offset:offset + size]))
        offset += size
        chunk += 1
    if not chunks or chunks[0][0] != _GLB_JSON:
        raise ValueError(f"{label}: is not a GLB file (its first chunk is not JSON)")
    return chunks[0][1]


def _check_obj(label: str, data: bytes) -> None:
    """ValueError naming the first line of an OBJ file whose vertex or face
    is broken."""
    count = 0
    # A face is checked where it stands unless it names a vertex further on
    # (which OBJ allows): then at the end, when all are counted.  Nothing is
    # kept for the others, which are nearly all.
    later: List[Tuple[int, List[int], int]] = []  # (line, vertices named, vertices before it)
    broken: Optional[Tuple[int, int, int]] = None  # the first face found wrong where it stands

    def fail(number: int, line: str, what: str) -> ValueError:
        return ValueError(f"{label}: line {number}: {what}: {line.strip()!r}")

    def wrong(index: int, before: int, count: int) -> bool:
        # Negative numbers count back from the vertices read so far.
        resolved = index if index > 0 else before + 1 + index
        return index == 0 or not 1 <= resolved <= count

    lines = data.decode("utf-8", errors="replace").splitlines()
    number = 0
    while number < len(lines):
        first = number + 1
        line = lines[number]
        number += 1
        while line.endswith("\\") and number < len(lines):  # continued on the next line
            line = line[:-1] + " " + lines[number]
            number += 1
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if fields[0] == "v":
            values = fields[1:]
            if len(values) not in (3, 4, 6, 7):
                raise fail(first, line, f"a vertex has 3 coordinates (4 with a weight, 6 or 7 "
                                        f"with a colour), this one {len(values)}")
            try:
                x, y, z = map(float, values[:3])
                if len(values) > 3:
                    [float(v) for v in values[3:]]
            except ValueError:
                raise fail(first, line, "a vertex's coordinates must be numbers") from None
            count += 1
            if not all(map(math.isfinite, (x, y, z))):
                raise fail(first, line, f"vertex {count} is not finite")
            if max(abs(x), abs(y), abs(z)) > F32_MAX:
                raise fail(first, line, f"vertex {count} lies beyond float32's range, "
                                        f"which meshway's records hold")
        elif fields[0] == "f":
            if len(fields) < 4:
                raise fail(first, line, f"a face needs 3 vertices or more, this one has {len(fields) - 1}")
            indices = []
            for token in fields[1:]:
                try:
                    indices.append(int(token.split("/")[0]))
                except ValueError:
                    raise fail(first, line, f"{token!r} is not a vertex number") from None
            if max(indices) > count:
                later.append((first, indices, count))
            elif min(indices) < 1 and broken is None and any(wrong(i, count, count) for i in indices):
                broken = (first, next(i for i in indices if wrong(i, count, count)), count)
    faults = [(first, next(i for i in indices if wrong(i, before, count)), before)
              for first, indices, before in later if any(wrong(i, before, count) for i in indices)]
    if broken is not None:
        faults.append(broken)
    if faults:
        first, index, before = min(faults)
        raise fail(first, lines[first - 1], f"the face refers to vertex {index}, but the file has "
                                            f"{count} vertices" + ("" if index > 0 else f" ({before} before it)"))


def _check_geometry(label: str, vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64],
                    settings: BakeSettings) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.int64], int]:
    """The vertices and triangles to bake, after checking them: the
    triangles of zero area left out, and only the vertices of the others
    (a stray vertex far away must not widen the voxel grid), with how many
    were left out."""
    if not len(faces):
        raise ValueError(f"{label}: holds no triangles")
    used = np.zeros(len(vertices), dtype=bool)
    used[faces.ravel()] = True
    bad = np.flatnonzero(used & ~np.isfinite(vertices).all(axis=1))
    if bad.size:
        raise ValueError(f"{label}: vertex {bad[0]} is not finite: {tuple(vertices[bad[0]].tolist())}")
    far = np.flatnonzero(used & (np.maximum(vertices.max(axis=1), -vertices.min(axis=1)) > F32_MAX))
    if far.size:
        i = int(far[0])
        raise ValueError(f"{label}: vertex {i} lies beyond float32's range, which meshway's "
                         f"records hold: {tuple(vertices[i].tolist())}")
    count = len(faces)
    faces = faces[_has_area(vertices, faces)]
    if not len(faces):
        raise ValueError(f"{label}: holds no triangles but {count} of zero area "
                         f"(a repeated vertex, or three in a line)")
    used[:] = False
    used[faces.ravel()] = True
    renumbered = np.cumsum(used) - 1
    vertices, faces = vertices[used], renumbered[faces]
    largest = float(np.abs(vertices).max())
    axis, cell_size, cell_height = settings.axis, settings.cell_size, settings.cell_height
    plane = [a for a in range(3) if a != axis]
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    width, depth = (float(high[a] - low[a]) for a in plane)
    names = "xyz"
    across = f"{width:g} by {depth:g} ({names[plane[0]]} by {names[plane[1]]})"
    if width < cell_size or depth < cell_size:
        raise ValueError(f"{label}: it spans {across}, less than one cell "
                         f"(cell_size={cell_size:g}) across")
    columns = _columns(width, depth, cell_size)
    most = settings.max_columns
    if columns > most:
        fits = _size_that_fits(lambda size: _columns(width, depth, size) <= most,
                               math.sqrt(width * depth / most))
        raise ValueError(f"{label}: it spans {across}: at cell_size={cell_size:g} the voxel grid "
                         f"would be {_columns_text(width, depth, cell_size)} columns, more than "
                         f"max_columns={most}; cell_size={fits:g} or more fits")
    height = float(high[axis] - low[axis])
    cells = math.ceil(height / cell_height)
    if cells > _MAX_SPAN_HEIGHT:
        fits = _size_that_fits(lambda size: math.ceil(height / size) <= _MAX_SPAN_HEIGHT,
                               height / _MAX_SPAN_HEIGHT)
        raise ValueError(f"{label}: it is {height:g} high: at cell_height={cell_height:g} that is "
                         f"{cells} cells, more than the baker's {_MAX_SPAN_HEIGHT}; "
                         f"cell_height={fits:g} or more fits")
    spacing = float(np.spacing(np.float32(largest)))
    if spacing > cell_size / 4:
        raise ValueError(f"{label}: its vertices lie as far as {largest:g} from the origin, where "
                         f"meshway's 32-bit coordinates are {spacing:g} apart, too coarse for "
                         f"cell_size={cell_size:g}: move the level nearer the origin")
    slope = settings.agent_max_slope
    facing = _facing(vertices, faces, slope)
    up, down = facing[axis]
    if not up and not down:
        names = "xyz"
        others = [f"{facing[a][0] + facing[a][1]} are with up={names[a]!r}"
                  for a in range(3) if a != axis and facing[a][0] + facing[a][1]]
        hint = f" ({', '.join(others)}: wrong `up=`?)" if others else ""
        raise ValueError(f"{label}: none of its {len(faces)} triangles is flat enough to walk on, "
                         f"within agent_max_slope ({slope:g} degrees) of level with "
                         f"up={names[axis]!r}{hint}")
    if not up:
        raise ValueError(f"{label}: {_face_down(down, down)}")
    return vertices, faces, count - len(faces)


def _has_area(vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64]) -> npt.NDArray[np.bool_]:
    """Which triangles have an area: the baker divides by it, and nothing
    stands on a triangle with a repeated vertex or three in a line."""
    has = np.empty(len(faces), dtype=bool)
    step = 1 << 16  # in blocks: a few MB of work arrays, whatever the count
    for first in range(0, len(faces), step):
        a, b, c = (vertices[faces[first:first + step, k]] for k in range(3))
        ab, ac, bc = b - a, c - a, c - b
        cross = np.cross(ab, ac)
        longest = np.maximum(np.maximum(np.einsum("ij,ij->i", ab, ab), np.einsum("ij,ij->i", ac, ac)),
                             np.einsum("ij,ij->i", bc, bc))
        has[first:first + step] = np.sqrt(np.einsum("ij,ij->i", cross, cross)) > _FLAT * longest
    return has


def _face_down(down: int, floors: int) -> str:
    verb = "faces" if down == 1 else "face"
    return (f"{down} of {floors} floor triangle{'' if floors == 1 else 's'} {verb} down: "
            f"wrong `up=` or reversed winding?")


def _columns(width: float, depth: float, size: float) -> int:
    # As the baker counts them.
    return int(width / size + 0.5) * int(depth / size + 0.5)


def _columns_text(width: float, depth: float, size: float) -> str:
    def count(n: int) -> str:
        return str(n) if n < 10**9 else f"{n:.3g}"

    return f"{count(int(width / size + 0.5))} x {count(int(depth / size + 0.5))}"


def _size_that_fits(fits: Callable[[float], bool], guess: float) -> float:
    """The smallest size of two significant digits, from about `guess` up,
    for which fits(size) holds."""
    size = float(f"{guess:.2g}")
    while not fits(size):
        size = float(f"{size * 1.01:.2g}") if float(f"{size * 1.01:.2g}") > size else size * 1.1
    return size


def _facing(vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64],
            max_slope: float) -> List[Tuple[int, int]]:
    """For each axis as up: (floor triangles facing up, facing down), a
    floor being within max_slope of level."""
    corners = vertices[faces]
    normal = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    length = np.sqrt((normal * normal).sum(axis=1))
    level = math.cos(math.radians(max_slope))
    counts = []
    for a in range(3):
        along = normal[:, a]
        counts.append((int((along > level * length).sum()), int((along < -level * length).sum())))
    return counts


def _why_nothing(said: str, vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64],
                 axis: int, max_slope: float) -> str:
    up, down = _facing(vertices, faces, max_slope)[axis]
    if down:
        return f"; {_face_down(down, up + down)}"
    return f" ({said})" if said else " (nowhere is there room for the agent)"


def _bake(baker: ModuleType, vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64],
          settings: BakeSettings, report: _Report) -> Tuple[List[Tuple[float, float, float]], List[List[int]], str]:
    """The baker's stages, one by one, for progress: its polygons' corners
    (y up) and polygons, and what it printed."""
    cs, ch = settings.cell_size, settings.cell_height
    walkable_height = math.ceil(settings.agent_height / ch)
    walkable_climb = math.floor(settings.agent_max_climb / ch)
    walkable_radius = math.ceil(settings.agent_radius / cs)
    # Plain floats and lists: the baker's loops are pure Python.
    verts = vertices.ravel().tolist()
    tris = faces.ravel().tolist()
    count = len(faces)
    bmin = tuple(float(v) for v in vertices.min(axis=0))
    bmax = tuple(float(v) for v in vertices.max(axis=0))
    said = io.StringIO()

    def quietly(call: Callable[..., Any], *args: Any) -> Any:
        with contextlib.redirect_stdout(said):  # the baker prints its failures
            return call(*args)

    report.stage("rasterizing")
    width, depth = baker.calc_grid_size(bmin, bmax, cs)
    solid = baker.create_height_field(width, depth, bmin, bmax, cs, ch)
    areas = baker.mark_walkable_triangles(settings.agent_max_slope, verts, len(vertices), tris, count)
    chunk = max(256, count // 50)
    for first in range(0, count, chunk):
        last = min(count, first + chunk)
        if not quietly(baker.rasterize_triangles, verts, tris[3 * first:3 * last],
                       areas[first:last], last - first, solid, walkable_climb):
            return [], [], said.getvalue().strip()
        report.part(last / count)
    report.stage("filtering")
    quietly(baker.filter_low_hanging_walkable_obstacles, walkable_climb, solid)
    quietly(baker.filter_ledge_spans, walkable_height, walkable_climb, solid)
    quietly(baker.filter_walkable_low_height_spans, walkable_height, solid)
    report.stage("compacting")
    compact = quietly(baker.build_compact_heightfield, walkable_height, walkable_climb, solid)
    del solid
    report.stage("eroding")
    ok = quietly(baker.erode_walkable_area, walkable_radius, compact)
    if ok:
        report.stage("distance field")
        ok = quietly(baker.build_distance_field, compact)
    if ok:
        report.stage("regions")
        ok = quietly(baker.build_regions, compact, 0, 8 * 8, 20 * 20)
    contours = baker.ContourSet()
    if ok:
        report.stage("contours")
        ok = quietly(baker.build_contours, compact, 1.3, int(12.0 / cs), contours)
    if not ok:
        return [], [], said.getvalue().strip()
    report.stage("polygons")
    mesh = baker.PolyMesh()
    quietly(baker.build_poly_mesh, contours, 6, mesh)
    text = said.getvalue().strip()
    if "too many vertices" in text or "too many polygons" in text:
        raise ValueError(f"{report.label}: the baked mesh is too large for the baker "
                         f"(at most 65535 corners and polygons); use a larger cell_size ({text})")
    corners = [(mesh.bmin[0] + mesh.cs * mesh.verts[3 * i],
                mesh.bmin[1] + mesh.ch * (mesh.verts[3 * i + 1] - 1),
                mesh.bmin[2] + mesh.cs * mesh.verts[3 * i + 2]) for i in range(mesh.nverts)]
    polygons = []
    for p in range(mesh.npolys):
        row = mesh.polys[p * 2 * mesh.nvp:p * 2 * mesh.nvp + mesh.nvp]
        polygons.append([v for v in row[:row.index(0xFFFF)]] if 0xFFFF in row else list(row))
    return corners, polygons, text


def _with_area(plane: npt.NDArray[np.float64], polygons: Sequence[Sequence[int]]) -> List[List[int]]:
    """The polygons whose area seen from above is not zero: a sliver that
    the baker leaves along a steep edge is nowhere to stand."""
    kept = []
    for polygon in polygons:
        corners = plane[list(polygon)]
        x, y = corners[:, 0], corners[:, 1]
        twice_area = float(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y))
        extent = float(np.ptp(corners, axis=0).max())
        if abs(twice_area) > 1e-12 * extent * extent:
            kept.append(list(polygon))
    return kept


def _rotations(axis: int) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    if axis == 1:
        rotation = np.eye(3)
    elif axis == 2:  # (x, y, z) -> (x, z, -y)
        rotation = np.array([[1.0, 0, 0], [0, 0, 1], [0, -1, 0]])
    else:  # (x, y, z) -> (-y, x, z)
        rotation = np.array([[0.0, -1, 0], [1, 0, 0], [0, 0, 1]])
    return rotation, rotation.T


def _warn_if_apart(level: Level) -> None:
    count = len(level.polygons)
    sizes = level.components()
    if len(level.edges) == 0 and count > 1:
        warnings.warn(f"the baked mesh has {count} polygons and no edges: no two of them are "
                      f"joined, so no path leaves its start polygon", stacklevel=3)
    elif 2 * sizes[0] < count:
        warnings.warn(f"the baked mesh falls apart into {len(sizes)} pieces: the largest holds "
                      f"{sizes[0]} of its {count} polygons", stacklevel=3)



__all__ = ["bake_level"]
