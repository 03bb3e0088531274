"""A top-down picture of a level or of plain arrays, with paths over it.

    ax = plot(level, paths=level.paths(starts, goals))
    ax.figure.savefig("level.png")

matplotlib is imported here, when a picture is drawn, and only here.
"""

from __future__ import annotations

import math
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import meshway

from ._batch import Paths
from ._checks import run_indices
from ._optional import optional_module
from ._pieces import components

Floats = npt.NDArray[np.float64]

# Pieces take the light half of tab20 (polygons) or its dark half (plain
# arrays' centroids); paths take tab10, which stands out on the light half.
_PIECES = "tab20"
_PATHS = "tab10"
_OUTLINE = "white"
_WALL = "0.15"
_PORTAL = "0.45"
_LINK = "black"


def plot(level_or_arrays: Any, *, paths: Any = None, color_by: Any = "piece", ax: Any = None,
         heights: Optional[Tuple[float, float]] = None, portals: bool = False, corners: bool = True,
         cmap: Any = "viridis") -> Any:
    """A picture of a level from above, or of plain arrays, with paths over it.

    For a Level: its polygons, filled; walls (the polygons' sides that no
    other polygon shares) drawn dark; off-mesh links as arrows between
    their ends (two-headed when they go both ways, a triangle where both
    ends share a plane position, as a ladder's do).  For plain arrays,
    which hold no polygons: every portal as a line, each node's centroid
    as a dot, and the single-point portals of links as small squares.
    Any paths are drawn over it, one colour each, with a dot at each
    corner.

    The picture looks down the level's up axis, so it is never mirrored:
    for a y-up level x runs right and z down the page.  Stacked storeys
    overlap: polygons are drawn lowest first, so a higher one covers what
    lies under it (walls of all storeys show).  Draw one picture per
    storey with ``heights=(low, high)``, or tell storeys apart by
    ``color_by="height"``.

    Parameters
    ----------
    level_or_arrays : Level or (nodes, edges)
        A baked level, or plain arrays of NODE_DTYPE and EDGE_DTYPE.
    paths : optional
        One path or many.  A path is a sequence of points: (x, y, z)
        positions or (x, y) plane positions of the level, as Level.path
        and Level.paths give them (None in a list of paths is left out),
        or, for plain arrays, (x, y) points or meshway.Point.  A Paths
        from find_paths is drawn too, its unreached queries left out
        (with a Level, its points are in the arrays' cost units and are
        divided by the level's scale).
    color_by : "piece", "height" or sequence of float, default "piece"
        "piece": each connected piece in a colour of its own, piece k
        (0 the largest, as components numbers them) in tab20's light
        colour 2k + 1 for polygons and dark colour 2k for centroids,
        repeating after ten pieces.  "height": each polygon by the mean
        height of its corners, through `cmap` from the level's lowest
        polygon to its highest (a Level only).  Or one number per polygon
        (per node for plain arrays), through `cmap` from the least to the
        greatest.
    ax : matplotlib Axes, optional
        Where to draw; a new figure of pyplot's by default.
    heights : (float, float), optional
        Only the polygons whose mean corner height lies in [low, high],
        the links with an end there, and the parts of 3-D paths there:
        one storey (a Level only).
    portals : bool, default False
        Also draw the portals between a level's polygons, thin (plain
        arrays always show theirs).
    corners : bool, default True
        Mark each path's corners with a dot.
    cmap : str or matplotlib Colormap, default "viridis"
        The colours of "height" and of numbers.

    Returns
    -------
    matplotlib Axes
        The axes drawn into, to add to or save (``ax.figure.savefig``).
        With "height" or numbers, ``ax.collections[0]`` is what
        ``figure.colorbar`` takes.

    Raises
    ------
    ImportError
        When matplotlib is not installed, saying how to install it.
    TypeError
        When level_or_arrays is neither a Level nor a (nodes, edges)
        pair; for arrays that find_path refuses.
    ValueError
        For a color_by or heights that does not fit, a path that is not
        a list of points, or broken arrays (as components says).

    Examples
    --------
    >>> ax = plot(level, paths=level.paths(starts, goals))  # doctest: +SKIP
    >>> ax.figure.savefig("level.png")  # doctest: +SKIP
    >>> plot((nodes, edges), paths=find_paths(nodes, edges, starts, targets, points))  # doctest: +SKIP
    """
    from ._level import Level

    mpl = _Matplotlib(ax is None)
    # Every argument is checked before anything is drawn.
    level: Any = None
    nodes: Any = None
    edges: Any = None
    if isinstance(level_or_arrays, Level):
        level = level_or_arrays
        plane, up = list(level.plane), int(level.up)
        pieces = components(level.nodes, level.edges)[: len(level.polygons)]
        colours = _colouring(color_by, len(level.polygons), "polygon")
        drawn = _path_list(paths, level.scale, True)
    elif isinstance(level_or_arrays, (tuple, list)) and len(level_or_arrays) == 2:
        nodes, edges = level_or_arrays
        plane, up = [0, 1], 2
        pieces = components(nodes, edges)  # checks the arrays as find_path does
        colours = _colouring(color_by, len(nodes), "node")
        if isinstance(colours, str) and colours == "height":
            raise ValueError("argument 'color_by': plain arrays hold no heights; pass \"piece\" or one number per node")
        drawn = _path_list(paths, 1.0, False)
    else:
        raise TypeError(f"argument 'level_or_arrays' must be a Level or a (nodes, edges) pair, "
                        f"not {type(level_or_arrays).__name__}")
    band = _band(heights)
    if level is None and band is not None:
        raise ValueError("argument 'heights' needs a Level: plain arrays hold no heights")
    if ax is None:
        _, ax = mpl.pyplot.subplots()
    if level is not None:
        _draw_level(mpl, ax, level, pieces, colours, band, bool(portals), cmap)
    else:
        _draw_arrays(mpl, ax, nodes, edges, pieces, colours, cmap)
    _draw_paths(mpl, ax, drawn, plane, up, band, bool(corners))
    ax.set_aspect("equal")
    ax.autoscale_view()
    # Seen from above the up axis: mirrored unless the plane's two axes
    # turn towards the viewer, so flip the page's vertical then.
    axes = np.eye(3)
    if np.dot(np.cross(axes[plane[0]], axes[plane[1]]), axes[up]) < 0 and not ax.yaxis_inverted():
        ax.invert_yaxis()
    if level is not None:
        ax.set_xlabel("xyz"[plane[0]])
        ax.set_ylabel("xyz"[plane[1]])
    return ax


class _Matplotlib:
    """The parts of matplotlib that a picture uses."""

    def __init__(self, pyplot: bool) -> None:
        def part(name: str) -> Any:
            return optional_module(name, "plot", "matplotlib", "plot")

        self.matplotlib = part("matplotlib")  # first: its absence is what the message names
        self.collections = part("matplotlib.collections")
        self.colors = part("matplotlib.colors")
        self.patches = part("matplotlib.patches")
        self.effects = part("matplotlib.patheffects")
        self.pyplot: Any = part("matplotlib.pyplot") if pyplot else None

    def colormap(self, name: Any) -> Any:
        return self.matplotlib.colormaps[name] if isinstance(name, str) else name


def _band(heights: Any) -> Optional[Tuple[float, float]]:
    if heights is None:
        return None
    try:
        low, high = (float(h) for h in heights)
    except (TypeError, ValueError):
        raise ValueError(f"argument 'heights' must be a (low, high) pair of numbers, not {heights!r}") from None
    if not low <= high:
        raise ValueError(f"argument 'heights' must be a (low, high) pair with low <= high, not {heights!r}")
    return low, high


def _colouring(color_by: Any, count: int, what: str) -> Any:
    """color_by checked: "piece", "height", or one number per polygon or node."""
    if isinstance(color_by, str) and color_by in ("piece", "height"):
        return color_by
    try:
        values = np.asarray(color_by, dtype=np.float64)
    except (TypeError, ValueError):
        values = np.zeros(0)
    if values.shape != (count,):
        raise ValueError(f"argument 'color_by' must be \"piece\", \"height\" or one number per {what} "
                         f"({count}), not {color_by!r}")
    return values


def _normalize(mpl: _Matplotlib, values: Floats) -> Any:
    finite = values[np.isfinite(values)]
    low, high = (float(finite.min()), float(finite.max())) if len(finite) else (0.0, 1.0)
    return mpl.colors.Normalize(low, high if high > low else low + 1.0)


def _draw_level(mpl: _Matplotlib, ax: Any, level: Any, pieces: Any, colours: Any,
                band: Optional[Tuple[float, float]], portals: bool, cmap: Any) -> None:
    vertices = np.asarray(level.vertices, dtype=np.float64)
    polygons: List[List[int]] = [list(p) for p in level.polygons]
    plane, up = list(level.plane), int(level.up)
    count = len(polygons)
    height = np.array([vertices[p, up].mean() for p in polygons]) if count else np.zeros(0)
    kept = np.arange(count)
    if band is not None:
        kept = kept[(height >= band[0]) & (height <= band[1])]
    kept = kept[np.argsort(height[kept], kind="stable")]  # lowest first: higher ones cover them
    outlines = [vertices[polygons[i]][:, plane] for i in kept.tolist()]

    style = dict(edgecolors=_OUTLINE, linewidths=0.4, zorder=1)
    if isinstance(colours, str) and colours == "piece":
        shades = mpl.colormap(_PIECES)
        collection = mpl.collections.PolyCollection(
            outlines, facecolors=[shades(2 * (int(pieces[i]) % 10) + 1) for i in kept.tolist()], **style)
    else:
        values = height if isinstance(colours, str) else colours
        collection = mpl.collections.PolyCollection(outlines, cmap=mpl.colormap(cmap),
                                                    norm=_normalize(mpl, values), **style)
        collection.set_array(values[kept])
    ax.add_collection(collection)

    # A side that no other polygon has is a wall, whether or not its
    # neighbour is in the picture.
    corner = [tuple(v) for v in vertices.tolist()]
    sides: dict[Tuple[Any, Any], int] = {}
    for polygon in polygons:
        for a, b in zip(polygon, polygon[1:] + polygon[:1]):
            key = (corner[a], corner[b]) if corner[a] <= corner[b] else (corner[b], corner[a])
            sides[key] = sides.get(key, 0) + 1
    walls = []
    for i in kept.tolist():
        polygon = polygons[i]
        for a, b in zip(polygon, polygon[1:] + polygon[:1]):
            key = (corner[a], corner[b]) if corner[a] <= corner[b] else (corner[b], corner[a])
            if sides[key] == 1:
                walls.append(vertices[[a, b]][:, plane])
    ax.add_collection(mpl.collections.LineCollection(walls, colors=_WALL, linewidths=1.2, zorder=2))

    if portals:
        runs = level.nodes["edge_count"][:count].astype(np.int64)
        run = run_indices(level.nodes["edge_start"][:count].astype(np.int64), runs)
        source = np.repeat(np.arange(count), runs)
        inside = (level.edges["to"][run].astype(np.int64) < count) & np.isin(source, kept)
        ends = _portal_ends(level.edges)[run[inside]] / level.scale
        ax.add_collection(mpl.collections.LineCollection(ends, colors=_PORTAL, linewidths=0.6,
                                                         linestyles="dashed", zorder=2))

    for link in level.links:
        if band is not None and not any(band[0] <= point[up] <= band[1] for point in (link.start, link.end)):
            continue
        start = (link.start[plane[0]], link.start[plane[1]])
        end = (link.end[plane[0]], link.end[plane[1]])
        if math.dist(start, end) <= 1e-9 * max(1.0, *map(abs, start)):
            ax.plot(*start, marker="^", color=_LINK, markersize=7, linestyle="none", zorder=4)
            continue
        ax.add_patch(mpl.patches.FancyArrowPatch(
            start, end, arrowstyle="<|-|>" if link.bidirectional else "-|>", mutation_scale=10,
            color=_LINK, linewidth=1.2, connectionstyle="arc3,rad=0.2", zorder=4))


def _portal_ends(edges: Any) -> Floats:
    """Each edge's portal as ((left x, left y), (right x, right y))."""
    return np.stack([np.stack([edges["left"]["x"], edges["left"]["y"]], axis=1),
                     np.stack([edges["right"]["x"], edges["right"]["y"]], axis=1)],
                    axis=1).astype(np.float64).reshape(-1, 2, 2)


def _draw_arrays(mpl: _Matplotlib, ax: Any, nodes: Any, edges: Any, pieces: Any, colours: Any, cmap: Any) -> None:
    ends = _portal_ends(edges)
    point = np.all(ends[:, 0] == ends[:, 1], axis=1)
    ax.add_collection(mpl.collections.LineCollection(ends[~point], colors=_PORTAL, linewidths=0.8, zorder=2))
    if point.any():
        ax.plot(ends[point, 0, 0], ends[point, 0, 1], marker="s", color=_LINK, markersize=4,
                linestyle="none", zorder=4)
    centroids = np.stack([nodes["centroid"]["x"], nodes["centroid"]["y"]], axis=1).astype(np.float64)
    if isinstance(colours, str):
        shades = mpl.colormap(_PIECES)
        ax.scatter(centroids[:, 0], centroids[:, 1], s=20, zorder=3,
                   c=[shades(2 * (int(k) % 10)) for k in pieces.tolist()])
    else:
        ax.scatter(centroids[:, 0], centroids[:, 1], s=20, zorder=3, c=colours, cmap=mpl.colormap(cmap),
                   norm=_normalize(mpl, colours))
    # add_collection leaves the limits alone; the dots' own do not reach the portals.
    ax.update_datalim(ends.reshape(-1, 2))


def _path_list(paths: Any, scale: float, level: bool) -> List[Floats]:
    """paths as a list of (k, 2) or (k, 3) arrays, in the picture's units."""
    if paths is None:
        return []
    if isinstance(paths, Paths):
        return [paths[i].astype(np.float64) / scale for i in range(len(paths)) if paths.reached[i]]
    one = _as_path(paths)
    if one is not None:
        found = [one]
    else:
        try:
            items = list(paths)
        except TypeError:
            raise TypeError(f"argument 'paths' must be a path or a sequence of paths, "
                            f"not {type(paths).__name__}") from None
        found = []
        for k, item in enumerate(items):
            if item is None:
                continue
            path = _as_path(item)
            if path is None:
                raise ValueError(f"argument 'paths': path {k} is not a sequence of (x, y) or (x, y, z) points")
            found.append(path)
    if not level and any(path.shape[1] == 3 for path in found):
        raise ValueError("argument 'paths': plain arrays take (x, y) points, not (x, y, z) positions")
    return found


def _as_path(item: Any) -> Optional[Floats]:
    """One path as a (k, 2) or (k, 3) array, or None when it is not one."""
    if isinstance(item, Sequence) and len(item) and all(isinstance(p, meshway.Point) for p in item):
        return np.array([(p.x, p.y) for p in item], dtype=np.float64)
    try:
        array = np.asarray(item, dtype=np.float64)
    except (TypeError, ValueError):
        return None
    if array.ndim == 1 and array.size == 0:
        return array.reshape(0, 2)
    if array.ndim != 2 or array.shape[1] not in (2, 3):
        return None
    return array


def _draw_paths(mpl: _Matplotlib, ax: Any, paths: List[Floats], plane: List[int], up: int,
                band: Optional[Tuple[float, float]], corners: bool) -> None:
    colours = mpl.colormap(_PATHS)
    halo = [mpl.effects.Stroke(linewidth=3.2, foreground="white"), mpl.effects.Normal()]
    for k, path in enumerate(paths):
        if path.shape[1] == 3:
            inside = np.ones(len(path), dtype=bool)
            if band is not None:
                inside = (path[:, up] >= band[0]) & (path[:, up] <= band[1])
            flat = path[:, plane]
        else:
            inside, flat = np.ones(len(path), dtype=bool), path
        # One line per run of points within the band.
        breaks = np.flatnonzero(np.diff(inside.astype(np.int8))) + 1
        for run in np.split(np.arange(len(path)), breaks):
            if len(run) and inside[run[0]]:
                ax.plot(flat[run, 0], flat[run, 1], color=colours(k % 10), linewidth=1.6,
                        marker="o" if corners else None, markersize=2.5, zorder=5, path_effects=halo)


__all__ = ["plot"]
