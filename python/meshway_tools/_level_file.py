"""A Level's file: NumPy's .npz zip of arrays, written and read back, every
array checked before any of it becomes a level.  Format version 1, as
Level.save describes it."""

from __future__ import annotations

import ast
import dataclasses
import math
import os
import re
import zipfile
import zlib
from typing import TYPE_CHECKING, Any, Callable, Dict, List, NamedTuple, Tuple, TypeVar, Union

import numpy as np
import numpy.typing as npt

from ._bake_settings import AXES, SAVED_SETTINGS, BakeSettings

if TYPE_CHECKING:
    from ._level import Level

FORMAT = "meshway_tools.Level"
VERSION = 1

FilePath = Union[str, "os.PathLike[str]"]
XYZ = Tuple[float, float, float]
Built = TypeVar("Built")


# A link as the file holds it, a Link's fields but its node, which comes
# from the level it joins: start_node, start, end_node, end, cost,
# bidirectional.
SavedLink = Tuple[int, XYZ, int, XYZ, int, bool]


class SavedLevel(NamedTuple):
    """A file's contents, checked: what makes the level again."""

    vertices: npt.NDArray[np.float64]
    polygons: List[List[int]]
    settings: BakeSettings
    snap_distance: float
    links: List[SavedLink]


def write_level(path: FilePath, level: Level) -> None:
    """Writes `level` to `path` in format version 1."""
    numbers = dict(dataclasses.asdict(level.settings), snap_distance=level.snap_distance)
    with open(path, "wb") as file:
        np.savez(
            file,
            format=np.array(FORMAT),
            version=np.array(VERSION, dtype=np.int64),
            vertices=level.vertices,
            polygon_sizes=np.array([len(p) for p in level.polygons], dtype=np.int64),
            polygon_vertices=np.array([v for p in level.polygons for v in p], dtype=np.int64),
            up=np.array(level.up, dtype=np.int64),
            settings=np.array([numbers[name] for name in SAVED_SETTINGS], dtype=np.float64),
            link_nodes=np.array([(k.start_node, k.end_node) for k in level.links],
                                dtype=np.int64).reshape(-1, 2),
            link_points=np.array([(k.start, k.end) for k in level.links],
                                 dtype=np.float64).reshape(-1, 2, 3),
            link_costs=np.array([k.cost for k in level.links], dtype=np.int64),
            link_bidirectional=np.array([k.bidirectional for k in level.links], dtype=bool),
        )


def read_level(path: FilePath, build: Callable[[SavedLevel], Built]) -> Built:
    """build(what the file at `path` holds), every problem with the file a
    ValueError that names it (build's own Damaged, ValueError, IndexError,
    TypeError and ArithmeticError too: arrays that do not make a level)."""
    name = os.fsdecode(os.fspath(path))
    # Opened here, so that it is closed whatever the reading raises; a file
    # that cannot be opened raises as open() does.
    with open(name, "rb") as file:
        try:
            magic = file.read(6)
            if magic == b"\x93NUMPY":
                raise Damaged("not a saved level (a NumPy array file, not an .npz one)")
            if not magic.startswith(b"PK\x03\x04"):
                raise Damaged("not a saved level (not an .npz file)")
            file.seek(0, os.SEEK_END)
            size = file.tell()
            file.seek(0)
            arrays = _read_arrays(file, size)
        except Damaged as error:
            raise ValueError(f"{name}: {error}") from None
        except (OSError, ValueError, EOFError, KeyError, NotImplementedError, zipfile.BadZipFile,
                zlib.error) as error:
            raise ValueError(f"{name}: damaged or truncated, or not a saved level "
                             f"({type(error).__name__}: {error})") from error
    try:
        return build(_contents(arrays))
    except Damaged as error:
        raise ValueError(f"{name}: {error}") from None
    except (ValueError, IndexError, TypeError, ArithmeticError) as error:
        raise ValueError(f"{name}: damaged: its arrays do not make a level "
                         f"({type(error).__name__}: {error})") from error


class Damaged(Exception):
    """What is wrong with a saved level, to be named with its file."""


# No member of a level comes near this: the largest .npy header of the
# format's arrays is under a hundred bytes.  NumPy's reader allows as much.
_HEADER_LIMIT = 10_000
# Deflate packs at most about 1032 bytes into one: a member that claims to
# unpack further lies about its sizes.
_DEFLATE_CEILING = 1032
# The format's members together unpack to at most this many times the
# file's size, and 1 MiB: a saved level unpacks to the file's size (Level.save
# stores), a recompressed one to a few times it; a bomb of zeros, to a
# thousand.
_RATIO_LIMIT = 32
_SMALL_FILE = 1 << 20


def _read_arrays(file: Any, size: int) -> Dict[str, Any]:
    """The format's arrays that the zip holds, each member's sizes checked
    against the file's size and its .npy header before any of its data is
    unpacked; other members are never read."""
    arrays = {}
    with zipfile.ZipFile(file) as archive:
        members = {info.filename: info for info in archive.infolist()}
        found = []
        for key in _KEYS:
            info = members.get(key + ".npy")
            if info is None and key in members:
                raise Damaged(f"damaged: its {key} member is not an .npy array (stored as {key!r})")
            if info is not None:
                _check_sizes(key, info, size)
                found.append((key, info))
        total, bound = sum(info.file_size for _, info in found), _RATIO_LIMIT * size + _SMALL_FILE
        if total > bound:
            raise Damaged(f"damaged: its arrays would unpack to {total} bytes, more than a file of "
                          f"{size} bytes holds (at most {bound}; not unpacked)")
        for key, info in found:
            with archive.open(info) as member:
                arrays[key] = _read_npy(key, member, info.file_size)
    return arrays


def _check_sizes(key: str, info: zipfile.ZipInfo, size: int) -> None:
    if info.flag_bits & 1:
        raise Damaged(f"damaged: its {key} array is encrypted")
    if info.compress_size > size:
        raise Damaged(f"damaged or truncated: its {key} array claims {info.compress_size} packed "
                      f"bytes, in a file of {size}")
    if info.compress_type == zipfile.ZIP_STORED:
        bound = info.compress_size
    elif info.compress_type == zipfile.ZIP_DEFLATED:
        bound = info.compress_size * _DEFLATE_CEILING + 64
    else:
        raise Damaged(f"damaged: its {key} array is packed with zip method {info.compress_type}, "
                      f"which a saved level never uses")
    if info.file_size > bound:
        raise Damaged(f"damaged: its {key} array claims to unpack to {info.file_size} bytes from "
                      f"{info.compress_size}, which its packing cannot (not unpacked)")


def _read_npy(key: str, member: Any, stored: int) -> npt.NDArray[Any]:
    """The array of an .npy member of `stored` bytes, its header read and
    checked here (never a pickle) before its data is."""
    prefix = _read_exactly(key, member, 8)
    if prefix[:6] != b"\x93NUMPY":
        raise Damaged(f"damaged: its {key} member is not an .npy array")
    major = prefix[6]
    if major not in (1, 2, 3) or prefix[7] != 0:
        raise Damaged(f"damaged: its {key} array is in .npy version {major}.{prefix[7]}, "
                      f"which a saved level never is")
    width = 2 if major == 1 else 4
    length = int.from_bytes(_read_exactly(key, member, width), "little")
    if length > _HEADER_LIMIT:
        raise Damaged(f"damaged: its {key} array's header is {length} bytes long "
                      f"(a saved level's are under {_HEADER_LIMIT})")
    text = _read_exactly(key, member, length).decode("utf-8" if major == 3 else "latin-1",
                                                     errors="replace")
    dtype, shape, fortran = _header(key, text)
    count = math.prod(shape)
    data = count * dtype.itemsize
    if 8 + width + length + data != stored:
        raise Damaged(f"damaged: its {key} array's header declares {dtype} of shape {shape} "
                      f"({data} bytes), but its member holds {stored - 8 - width - length}")
    raw = _read_exactly(key, member, data)
    if member.read(1):  # also where zipfile checks the CRC
        raise Damaged(f"damaged: its {key} member holds more than its header declares")
    return np.frombuffer(raw, dtype=dtype, count=count).reshape(shape, order="F" if fortran else "C")


def _header(key: str, text: str) -> Tuple["np.dtype[Any]", Tuple[int, ...], bool]:
    """The dtype, shape and order an .npy header's dictionary declares."""
    try:
        header = ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        header = None
    if not isinstance(header, dict) or set(header) != {"descr", "fortran_order", "shape"}:
        raise Damaged(f"damaged: its {key} array's header is not an .npy header")
    descr, shape, fortran = header["descr"], header["shape"], header["fortran_order"]
    if (not isinstance(shape, tuple) or not isinstance(fortran, bool)
            or not all(type(n) is int and n >= 0 for n in shape)):
        raise Damaged(f"damaged: its {key} array's header is not an .npy header")
    if isinstance(descr, str) and _OBJECTS.fullmatch(descr):
        raise Damaged(f"damaged: its {key} array holds Python objects, which a saved level never "
                      f"does (not loaded: that would run code)")
    # Only a plain number or string type reaches NumPy, which makes it
    # without a word of warning.
    try:
        dtype = np.dtype(descr) if isinstance(descr, str) and _PLAIN.fullmatch(descr) else None
    except TypeError:
        dtype = None
    if dtype is None:
        raise Damaged(f"damaged: its {key} array is of type {descr!r}, which a saved level "
                      f"never holds")
    return dtype, shape, fortran


_PLAIN = re.compile(r"[<>|=]?[biufcUS][1-9][0-9]{0,8}")
_OBJECTS = re.compile(r"[<>|=]?O[0-9]*")


def _read_exactly(key: str, member: Any, count: int) -> bytes:
    data: bytes = member.read(count)
    if len(data) != count:
        raise Damaged(f"damaged or truncated: its {key} member ends early")
    return data


# Each array's shape (None: any length) and kinds of dtype ("iu" where not given).
_SHAPES = {"vertices": (None, 3), "polygon_sizes": (None,), "polygon_vertices": (None,),
           "up": (), "settings": (len(SAVED_SETTINGS),), "link_nodes": (None, 2),
           "link_points": (None, 2, 3), "link_costs": (None,), "link_bidirectional": (None,)}
_KINDS = {"vertices": "f", "settings": "f", "link_points": "f", "link_bidirectional": "b"}
_KEYS = ("format", "version", *_SHAPES)
_LINK_KEYS = ("link_nodes", "link_points", "link_costs", "link_bidirectional")


def _contents(arrays: Dict[str, Any]) -> SavedLevel:
    if "format" not in arrays or arrays["format"].shape != () or str(arrays["format"]) != FORMAT:
        raise Damaged(f"not a saved level (its format key is missing or not {FORMAT!r})")
    version = arrays.get("version")
    if version is None or version.shape != () or version.dtype.kind not in "iu":
        raise Damaged("damaged: its version key is missing or not an integer")
    if int(version) != VERSION:
        raise Damaged(f"saved in format version {int(version)}; this meshway_tools "
                      f"reads version {VERSION}")
    for key, shape in _SHAPES.items():
        if key not in arrays:
            raise Damaged(f"damaged: its {key} array is missing")
        array = arrays[key]
        if (array.ndim != len(shape) or any(n is not None and n != m for n, m in zip(shape, array.shape))
                or array.dtype.kind not in _KINDS.get(key, "iu")):
            raise Damaged(f"damaged: its {key} array is {array.dtype} of shape {array.shape}")
    sizes = arrays["polygon_sizes"].astype(np.int64)
    flat = arrays["polygon_vertices"].astype(np.int64)
    if (sizes < 3).any() or (sizes > len(flat)).any() or int(sizes.sum()) != len(flat):
        raise Damaged("damaged: its polygon sizes do not add up to its polygon vertices")
    bounds = np.cumsum(sizes).tolist()
    polygons = [flat[b - n:b].tolist() for b, n in zip(bounds, sizes.tolist())]
    up = int(arrays["up"])
    if up not in (0, 1, 2):
        raise Damaged(f"damaged: its up axis is {up}")
    numbers = dict(zip(SAVED_SETTINGS, arrays["settings"].tolist()))
    snap_distance = numbers.pop("snap_distance")
    try:
        # Checked as bake_level checks its keywords.
        settings = BakeSettings(up=list(AXES)[up], **numbers)
    except (ValueError, TypeError) as error:
        raise Damaged(f"damaged: its settings are ones bake_level refuses ({error})") from None
    if not (math.isfinite(snap_distance) and snap_distance >= 0.0):
        raise Damaged(f"damaged: its snap_distance must be a finite distance of 0 or more, "
                      f"not {snap_distance!r}")
    lengths = [len(arrays[key]) for key in _LINK_KEYS]
    if len(set(lengths)) != 1:
        raise Damaged("damaged: its link arrays differ in length ("
                      + ", ".join(f"{key} {n}" for key, n in zip(_LINK_KEYS, lengths)) + ")")
    count = len(polygons)
    links = []
    for (start_node, end_node), (start, end), cost, both in zip(
            *(arrays[key].tolist() for key in _LINK_KEYS)):
        if not (0 <= start_node < count and 0 <= end_node < count):
            raise Damaged(f"damaged: a link joins polygons {start_node} and {end_node}, "
                          f"but there are {count}")
        links.append((start_node, (start[0], start[1], start[2]), end_node,
                      (end[0], end[1], end[2]), cost, bool(both)))
    return SavedLevel(arrays["vertices"].astype(np.float64), polygons, settings, snap_distance, links)
