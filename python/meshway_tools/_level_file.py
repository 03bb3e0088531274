"""A Level's file: NumPy's .npz zip of arrays, written and read back, every
array checked before any of it becomes a level.  Format version 1, as
Level.save describes it."""

from __future__ import annotations

import dataclasses
import os
import zipfile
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
    ValueError that names it (build's own ValueError, IndexError and
    TypeError too: arrays that do not make a level)."""
    name = os.fsdecode(os.fspath(path))
    # Opened here, so that it is closed whatever np.load raises; a file
    # that cannot be opened raises as open() does.
    with open(name, "rb") as file:
        try:
            magic = file.read(6)
            # Only a zip reaches np.load, which never unpickles here.
            if magic == b"\x93NUMPY":
                raise _Damaged("not a saved level (a NumPy array file, not an .npz one)")
            if not magic.startswith(b"PK\x03\x04"):
                raise _Damaged("not a saved level (not an .npz file)")
            file.seek(0)
            arrays = _read_arrays(file)
        except _Damaged as error:
            raise ValueError(f"{name}: {error}") from None
        except (OSError, ValueError, EOFError, KeyError, zipfile.BadZipFile) as error:
            raise ValueError(f"{name}: damaged or truncated, or not a saved level "
                             f"({type(error).__name__}: {error})") from error
    try:
        return build(_contents(arrays))
    except _Damaged as error:
        raise ValueError(f"{name}: {error}") from None
    except (ValueError, IndexError, TypeError) as error:
        raise ValueError(f"{name}: damaged: its arrays do not make a level "
                         f"({type(error).__name__}: {error})") from error


class _Damaged(Exception):
    """What is wrong with a saved level, to be named with its file."""


def _read_arrays(file: Any) -> Dict[str, Any]:
    arrays = {}
    with np.load(file, allow_pickle=False) as saved:
        for key in saved.files:
            try:
                arrays[key] = saved[key]
            except ValueError as error:
                if "allow_pickle" not in str(error):
                    raise
                raise _Damaged(f"damaged: its {key} array holds Python objects, which a "
                               f"saved level never does (not loaded: that would run code)") from None
    return arrays


# Each array's shape (None: any length) and kinds of dtype ("iu" where not given).
_SHAPES = {"vertices": (None, 3), "polygon_sizes": (None,), "polygon_vertices": (None,),
           "up": (), "settings": (len(SAVED_SETTINGS),), "link_nodes": (None, 2),
           "link_points": (None, 2, 3), "link_costs": (None,), "link_bidirectional": (None,)}
_KINDS = {"vertices": "f", "settings": "f", "link_points": "f", "link_bidirectional": "b"}


def _contents(arrays: Dict[str, Any]) -> SavedLevel:
    if "format" not in arrays or arrays["format"].shape != () or str(arrays["format"]) != FORMAT:
        raise _Damaged("not a saved level (its format key is missing or not "
                       f"{FORMAT!r})")
    version = arrays.get("version")
    if version is None or version.shape != () or version.dtype.kind not in "iu":
        raise _Damaged("damaged: its version key is missing or not an integer")
    if int(version) != VERSION:
        raise _Damaged(f"saved in format version {int(version)}; this meshway_tools "
                       f"reads version {VERSION}")
    for key, shape in _SHAPES.items():
        if key not in arrays:
            raise _Damaged(f"damaged: its {key} array is missing")
        array = arrays[key]
        if (array.ndim != len(shape) or any(n is not None and n != m for n, m in zip(shape, array.shape))
                or array.dtype.kind not in _KINDS.get(key, "iu")):
            raise _Damaged(f"damaged: its {key} array is {array.dtype} of shape {array.shape}")
    sizes = arrays["polygon_sizes"].astype(np.int64)
    flat = arrays["polygon_vertices"].astype(np.int64)
    if (sizes < 3).any() or int(sizes.sum()) != len(flat):
        raise _Damaged("damaged: its polygon sizes do not add up to its polygon vertices")
    bounds = np.cumsum(sizes).tolist()
    polygons = [flat[b - n:b].tolist() for b, n in zip(bounds, sizes.tolist())]
    up = int(arrays["up"])
    if up not in (0, 1, 2):
        raise _Damaged(f"damaged: its up axis is {up}")
    numbers = dict(zip(SAVED_SETTINGS, arrays["settings"].tolist()))
    snap_distance = numbers.pop("snap_distance")
    settings = BakeSettings(up=list(AXES)[up], **numbers)
    count = len(polygons)
    links = []
    for (start_node, end_node), (start, end), cost, both in zip(
            arrays["link_nodes"].tolist(), arrays["link_points"].tolist(),
            arrays["link_costs"].tolist(), arrays["link_bidirectional"].tolist()):
        if not (0 <= start_node < count and 0 <= end_node < count):
            raise _Damaged(f"damaged: a link joins polygons {start_node} and {end_node}, "
                           f"but there are {count}")
        links.append((start_node, (start[0], start[1], start[2]), end_node,
                      (end[0], end[1], end[2]), cost, bool(both)))
    return SavedLevel(arrays["vertices"].astype(np.float64), polygons, settings, snap_distance, links)
