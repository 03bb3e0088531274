"""Pictures of levels and arrays (meshway_tools.plot, Level.plot) read back
from their PNG pixels, and the navigation mesh exported (Level.export) read
back by trimesh."""

import io
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import meshway
from meshway_tools import Level, find_paths, mesh_to_arrays, plot
from meshway_tools._bake_settings import BakeSettings

from meshes import linked, stacked

ROOT = pathlib.Path(__file__).resolve().parents[2]


def z_up():
    """stacked() with its y and z swapped, and up="z"."""
    level = stacked()
    return Level(level.vertices[:, [0, 2, 1]], level.polygons, BakeSettings(up="z"))


@pytest.fixture(scope="module")
def mpl():
    matplotlib = pytest.importorskip("matplotlib")
    import matplotlib.image  # noqa: F401
    from matplotlib.figure import Figure

    return matplotlib, Figure


def render(mpl, draw):
    """Draws into a fresh Agg figure, saves it as PNG and reads it back:
    (axes, pixel) where pixel(x, y) is the RGB at a point of the data."""
    matplotlib, Figure = mpl
    figure = Figure(figsize=(6, 6), dpi=100)
    ax = draw(figure.subplots())
    png = io.BytesIO()
    figure.savefig(png, format="png", dpi=100)
    assert png.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"
    image = matplotlib.image.imread(io.BytesIO(png.getvalue()), format="png")
    height = image.shape[0]

    def pixel(x, y):
        column, row = ax.transData.transform((x, y))
        return tuple(np.round(image[int(height - row), int(column), :3] * 255).astype(int).tolist())

    pixel.image = image
    return ax, pixel


def rgb(colour):
    return tuple(int(round(c * 255)) for c in colour[:3])


def near(a, b, tolerance=6):
    return max(abs(p - q) for p, q in zip(a, b)) <= tolerance


def light(mpl, piece):
    return rgb(mpl[0].colormaps["tab20"](2 * piece + 1))


WHITE = (255, 255, 255)


def test_level_picture_colours(mpl):
    # stacked(): the ground (two polygons, piece 0) under one upper floor
    # (piece 1); linked() joins them by a ladder at (2, 2).
    ground, upper = light(mpl, 0), light(mpl, 1)
    viridis, plasma = mpl[0].colormaps["viridis"], mpl[0].colormaps["plasma"]
    cases = [
        # (level, options, plane point, colour there)
        (stacked, {}, (2.5, 5), upper),  # drawn over the ground beneath it
        (stacked, {}, (10.3, 5), WHITE),  # off the mesh
        (stacked, {"heights": (-1, 1)}, (2.5, 5), ground),
        (stacked, {"heights": (-1, 1)}, (7.5, 5), ground),
        (stacked, {"heights": (2, 4)}, (7.5, 5), upper),
        (stacked, {"color_by": "height"}, (2.5, 5), rgb(viridis(1.0))),
        (stacked, {"color_by": "height", "heights": (-1, 1)}, (2.5, 5), rgb(viridis(0.0))),
        (stacked, {"color_by": [0, 1, 2], "cmap": "plasma", "heights": (-1, 1)}, (7.5, 5), rgb(plasma(0.5))),
        (linked, {}, (2, 2), (0, 0, 0)),  # the ladder
        (linked, {}, (2.5, 5), light(mpl, 0)),  # one piece now
    ]
    for make, options, point, colour in cases:
        level = make()
        _, pixel = render(mpl, lambda ax: plot(level, ax=ax, **options))
        assert near(pixel(*point), colour), (make.__name__, options, point, pixel(*point), colour)
    _, pixel = render(mpl, lambda ax: plot(stacked(), ax=ax, heights=(-1, 1)))
    assert max(pixel(0, 5)) < 100 and max(pixel(5, 10)) < 100  # walls
    assert min(pixel(5, 5)) > 150  # the side that the two ground polygons share


def test_picture_is_not_mirrored(mpl):
    # Seen from above: for y up, z runs down the page; for z up, y runs up it.
    for level, inverted, labels in [(stacked(), True, ("x", "z")), (z_up(), False, ("x", "y"))]:
        ax, _ = render(mpl, lambda ax: plot(level, ax=plot(level, ax=ax)))  # twice: no flip back
        assert (ax.yaxis_inverted(), ax.get_xlabel(), ax.get_ylabel()) == (inverted, *labels)


def paths_of(level):
    """The same route across the ground, as each kind of paths argument
    gives it."""
    one = level.path((1, 0, 5), (9, 0, 5))
    start, goal = level.to_mesh((1, 0, 5)), level.to_mesh((9, 0, 5))
    found = find_paths(level.nodes, level.edges, [0, 2], [1, 0], [(goal.x, goal.y), (500, 500)],
                       start_points=[(start.x, start.y), (500, 500)], straight=True)
    assert not found.reached[1]
    return {
        "one path": one,
        "paths with None": [None, one],
        "Paths, in cost units": found,
        "plane positions": [[(x, z) for x, _, z in one]],
    }


@pytest.mark.parametrize("kind", ["one path", "paths with None", "Paths, in cost units", "plane positions"])
def test_paths_are_drawn_where_they_run(mpl, kind):
    level = stacked()
    paths = paths_of(level)[kind]
    _, pixel = render(mpl, lambda ax: plot(level, ax=ax, paths=paths, heights=(-1, 1)))
    assert near(pixel(3, 5), rgb(mpl[0].colormaps["tab10"](0)), 20)
    assert near(pixel(3, 7), light(mpl, 0))


def test_level_method_and_pyplot(mpl):
    mpl[0].use("Agg")
    import matplotlib.pyplot as plt

    level = linked()
    figures = plt.get_fignums()
    with pytest.raises(TypeError):
        level.plot(paths=5)
    assert plt.get_fignums() == figures  # refused before a figure is made
    ax = level.plot(paths=level.path((1, 0, 5), (9, 0, 5)), corners=False, portals=True)
    try:
        assert ax.figure in map(plt.figure, plt.get_fignums())
        png = io.BytesIO()
        ax.figure.savefig(png, format="png")
        assert png.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"
    finally:
        plt.close(ax.figure)


def two_pieces():
    return mesh_to_arrays([(0, 0), (4, 0), (4, 4), (0, 4), (10, 0), (14, 0), (14, 4), (10, 4)],
                          [[0, 1, 2], [0, 2, 3], [4, 5, 6], [4, 6, 7]])


def test_arrays_picture(mpl):
    nodes, edges = two_pieces()
    dark = mpl[0].colormaps["tab20"]
    centroid = [(float(c["x"]), float(c["y"])) for c in nodes["centroid"]]
    path = [meshway.Point(0.5, 3.5), meshway.Point(0.5, 0.5)]
    ax, pixel = render(mpl, lambda ax: plot((nodes, edges), ax=ax, paths=path))
    assert not ax.yaxis_inverted()
    assert near(pixel(*centroid[0]), rgb(dark(0)))
    assert near(pixel(*centroid[2]), rgb(dark(2)))
    assert near(pixel(0.5, 2), rgb(mpl[0].colormaps["tab10"](0)), 20)
    assert max(pixel(2, 2)) < 230  # the portal between the two triangles
    assert near(pixel(12, 3), WHITE)
    _, pixel = render(mpl, lambda ax: plot((nodes, edges), ax=ax, color_by=[0, 0, 0, 1]))
    assert near(pixel(*centroid[3]), rgb(mpl[0].colormaps["viridis"](1.0)))


def test_baked_level_picture(mpl, baked):
    # A polygon that nothing else lies over, at its centre.
    from meshway_tools import components

    pieces = components(baked.nodes, baked.edges)
    plane = baked.vertices[:, baked.plane]
    alone = [p for p, polygon in enumerate(baked.polygons)
             if [n for n, _ in baked.storeys_at(*plane[polygon].mean(axis=0))] == [p]]

    def area(polygon):
        x, y = plane[polygon].T
        return abs(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y)) / 2

    chosen = max(alone, key=lambda p: area(baked.polygons[p]))
    ax, pixel = render(mpl, lambda ax: baked.plot(ax=ax))
    assert near(pixel(*plane[baked.polygons[chosen]].mean(axis=0)), light(mpl, int(pieces[chosen])))
    assert ax.yaxis_inverted()
    assert len({tuple(c) for c in np.round(pixel.image[..., :3].reshape(-1, 3) * 255).astype(int).tolist()}) > 2


def test_refusals(mpl):
    level, (nodes, edges) = stacked(), two_pieces()
    cases = [
        (lambda ax: plot(nodes, ax=ax), TypeError,
         "argument 'level_or_arrays' must be a Level or a (nodes, edges) pair, not ndarray"),
        (lambda ax: plot(level, ax=ax, color_by="area"), ValueError,
         "argument 'color_by' must be \"piece\", \"height\" or one number per polygon (3), not 'area'"),
        (lambda ax: plot(level, ax=ax, color_by=[1, 2]), ValueError,
         "argument 'color_by' must be \"piece\", \"height\" or one number per polygon (3), not [1, 2]"),
        (lambda ax: plot((nodes, edges), ax=ax, color_by="height"), ValueError,
         "argument 'color_by': plain arrays hold no heights; pass \"piece\" or one number per node"),
        (lambda ax: plot(level, ax=ax, heights=(2, 1)), ValueError,
         "argument 'heights' must be a (low, high) pair with low <= high, not (2, 1)"),
        (lambda ax: plot(level, ax=ax, heights=3), ValueError,
         "argument 'heights' must be a (low, high) pair of numbers, not 3"),
        (lambda ax: plot((nodes, edges), ax=ax, heights=(0, 1)), ValueError,
         "argument 'heights' needs a Level: plain arrays hold no heights"),
        (lambda ax: plot(level, ax=ax, paths=[[(0, 0)], "abc"]), ValueError,
         "argument 'paths': path 1 is not a sequence of (x, y) or (x, y, z) points"),
        (lambda ax: plot(level, ax=ax, paths=5), TypeError,
         "argument 'paths' must be a path or a sequence of paths, not int"),
        (lambda ax: plot((nodes, edges), ax=ax, paths=[(0, 0, 0), (1, 1, 1)]), ValueError,
         "argument 'paths': plain arrays take (x, y) points, not (x, y, z) positions"),
    ]
    figure = mpl[1]()
    for call, error, message in cases:
        with pytest.raises(error) as raised:
            call(figure.subplots())
        assert str(raised.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda level: plot(level),
     "plot needs matplotlib, which is not installed here (import of matplotlib halted; None in sys.modules): "
     'pip install "meshway[plot]"'),
    (lambda level: level.plot(),
     "plot needs matplotlib, which is not installed here (import of matplotlib halted; None in sys.modules): "
     'pip install "meshway[plot]"'),
    (lambda level: plot((level.nodes, level.edges)),
     "plot needs matplotlib, which is not installed here (import of matplotlib halted; None in sys.modules): "
     'pip install "meshway[plot]"'),
    (lambda level: level.export("navmesh.obj"),
     "export needs trimesh, which is not installed here (import of trimesh halted; None in sys.modules): "
     'pip install "meshway[levels]"'),
])
def test_missing_optional_dependency(monkeypatch, call, message):
    level = stacked()
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "trimesh", None)
    with pytest.raises(ImportError) as raised:
        call(level)
    assert str(raised.value) == message


# ------------------------------------------------------------ export


def loaded_triangles(trimesh, path):
    """The triangles of an exported file as trimesh reads it, (T, 3, 3)."""
    scene = trimesh.load(path, process=False, force="scene")
    corners = [geometry.vertices[geometry.faces] for geometry in scene.dump()
               if isinstance(geometry, trimesh.Trimesh)]
    return np.concatenate(corners)


def plan_area(vertices, polygons, plane):
    total = 0.0
    for polygon in polygons:
        x, y = np.asarray(vertices)[polygon][:, plane].T
        total += abs(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y)) / 2
    return total


def check_export(trimesh, level, path):
    level.export(path)
    corners = loaded_triangles(trimesh, path)
    a, b = corners[:, :, level.plane[0]], corners[:, :, level.plane[1]]
    area = np.abs((a[:, 1] - a[:, 0]) * (b[:, 2] - b[:, 0]) - (a[:, 2] - a[:, 0]) * (b[:, 1] - b[:, 0])).sum() / 2
    assert area == pytest.approx(plan_area(level.vertices, level.polygons, level.plane), rel=1e-6)
    heights = level.vertices[[v for p in level.polygons for v in p], level.up]
    assert (corners[:, :, level.up].min(), corners[:, :, level.up].max()) == pytest.approx(
        (heights.min(), heights.max()), abs=1e-5)
    return corners


@pytest.mark.parametrize("suffix", [".obj", ".glb", ".gltf"])
def test_export_keeps_area_and_heights(levels, baked, tmp_path, suffix):
    import trimesh

    corners = check_export(trimesh, baked, tmp_path / f"navmesh{suffix}")
    assert len(corners) == sum(len(p) - 2 for p in baked.polygons)


def test_export_links(tmp_path):
    trimesh = pytest.importorskip("trimesh")
    level = linked()
    ends = [(link.start, link.end) for link in level.links]
    for suffix in (".obj", ".glb", ".gltf"):
        path = tmp_path / f"navmesh{suffix}"
        check_export(trimesh, level, path)
        if suffix == ".obj":
            text = path.read_text()
            points = [tuple(map(float, line.split()[1:])) for line in text.splitlines() if line.startswith("v ")]
            lines = [tuple(int(i) - 1 for i in line.split()[1:]) for line in text.splitlines()
                     if line.startswith("l ")]
            assert [(points[i], points[j]) for i, j in lines] == ends
        else:
            # Lines, start and end in turn (trimesh 4 reads them back as one
            # polyline through them, trimesh 5 as a line each).
            links = trimesh.load(path, process=False, force="scene").geometry["links"]
            assert links.vertices.tolist() == pytest.approx(np.array(ends).reshape(-1, 3))
        level.export(path, links=False)
        if suffix == ".obj":
            assert "\nl " not in path.read_text()
        else:
            assert "links" not in trimesh.load(path, process=False, force="scene").geometry


def test_export_refuses_other_formats(tmp_path):
    pytest.importorskip("trimesh")
    with pytest.raises(ValueError) as raised:
        stacked().export(tmp_path / "navmesh.stl")
    assert str(raised.value) == (f"argument 'path': {str(tmp_path / 'navmesh.stl')!r} does not end in "
                                 f".obj, .glb or .gltf, the formats export writes")
    assert not (tmp_path / "navmesh.stl").exists()


# ------------------------------------------------------------ the README's call


@pytest.mark.slow
def test_readme_picture_call_runs(tmp_path, levels, mpl):
    readme = ROOT / "README.md"
    if not readme.is_file():
        pytest.skip("run from a copy of the tests, without the README")
    (block,) = [b for b in re.findall(r"```python\n(.*?)```", readme.read_text(), re.S)
                if "level.plot(paths=level.paths(" in b]
    # As written, from the top of a checkout: the level file where the README says.
    (tmp_path / "tests" / "levels").mkdir(parents=True)
    shutil.copy(ROOT / "tests" / "levels" / "nav_test.obj", tmp_path / "tests" / "levels")
    finished = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, env={**os.environ, "MPLBACKEND": "Agg"},
                              capture_output=True, text=True, timeout=300)
    assert finished.returncode == 0, finished.stderr
    assert (tmp_path / "agents.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
