"""Write funnel_cases.txt: corridors and the corners the Python funnel gives
for them, for the C++ funnel's tests to compare bit for bit.

    python tests/cpp/make_funnel_cases.py          # any Python with NumPy and meshway
    python tests/cpp/make_funnel_cases.py --check  # the file's corners are the reference's

The corners come from the toolkit's reference funnel: its portal orientation
(`_oriented`) and `pull_string`, run on the inputs as the search knows them
(the portal ends as the edge records store them, the centroids of the nodes
crossed). The corridors are random and adversarial ones (integer grids full
of collinear points, copies of a vertex a rounding apart, ends at exactly the
tolerance, huge and tiny magnitudes, signed zeros, reversed portals,
centroids that cannot tell the sides), and real routes of jittered grid
meshes with holes. The output is the same on every run (fixed seeds).

Each case is five lines of float32 values as exact hex floats: `case NAME N`
then `start x y`, `target x y`, `centroids` (N + 1 pairs), `portals` (N
quadruples left x, left y, right x, right y) and `corners` (pairs).
"""

from __future__ import annotations

import importlib
import importlib.util
import math
import sys
from pathlib import Path

import numpy as np

import meshway
from meshway_tools._checks import F32_SAME_POINT

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
OUT = HERE / "funnel_cases.txt"
F32 = np.float32


def _module(package_name: str, example: str):
    """The toolkit's module, or the recipe it was made from while the
    toolkit is not installed."""
    try:
        return importlib.import_module(package_name)
    except ImportError:
        found = importlib.util.spec_from_file_location(example, ROOT / "examples" / f"{example}.py")
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module


reference = _module("meshway_tools._corridor", "straight_path")
mesh_module = _module("meshway_tools._mesh", "navmesh_import")


def expected(start, target, centroids, ends):
    """The reference funnel's corners: float32 inputs as Python floats."""
    centroids = np.asarray(centroids, F32).reshape(-1, 2)
    ends = np.asarray(ends, F32).reshape(-1, 4)
    n = len(ends)
    portals = reference._oriented(centroids, ends, list(range(n + 1)), list(range(n))).portals
    first = tuple(float(F32(v)) for v in start)
    last = tuple(float(F32(v)) for v in target)
    corners = reference.pull_string(first, portals, last)
    for x, y in corners:  # every corner is an input value
        assert float(F32(x)) == x and float(F32(y)) == y, (x, y)
    return corners


def hexf(value) -> str:
    """A float32 as the shortest exact hex float: 0x1.8p1, -0x0p0."""
    text = float(F32(value)).hex()
    assert float.fromhex(text) == float(F32(value)) and math.isfinite(float(F32(value)))
    mantissa, exponent = text.split("p")
    if "." in mantissa:
        mantissa = mantissa.rstrip("0").rstrip(".")
    return f"{mantissa}p{exponent.lstrip('+')}"


class Writer:
    def __init__(self) -> None:
        self.lines: list[str] = []
        self.count = 0

    def add(self, name, start, target, centroids, ends, corners=None) -> None:
        centroids = np.asarray(centroids, F32).reshape(-1, 2)
        ends = np.asarray(ends, F32).reshape(-1, 4)
        assert len(centroids) == len(ends) + 1
        if corners is None:
            corners = expected(start, target, centroids, ends)
        flat = lambda values: " ".join(hexf(v) for v in np.asarray(values, np.float64).ravel())
        self.lines += [
            f"case {name} {len(ends)}",
            f"start {flat(start)}",
            f"target {flat(target)}",
            f"centroids {flat(centroids)}",
            f"portals {flat(ends)}".rstrip(),
            f"corners {flat(corners)}",
        ]
        self.count += 1


def f32(values):
    return np.asarray(values, dtype=np.float64).astype(F32)


def chain(rng, n, spread=1.0, digits=12):
    """A plausible corridor walking roughly east: portals across the way,
    centroids between them, stored in the agent's order; values in steps of
    2^-digits."""
    xs = np.cumsum(rng.uniform(0.3, 2.0, n + 1)) * spread
    mid = np.cumsum(rng.normal(0, 0.8, n + 1)) * spread
    half = rng.uniform(0.05, 1.5, n + 1) * spread
    ends = np.stack([xs[:n], mid[:n] + half[:n], xs[:n], mid[:n] - half[:n]], axis=1)
    ends += rng.normal(0, 0.2 * spread, ends.shape)
    centroids = np.stack([np.r_[xs[0] - spread, (xs[:-1] + xs[1:]) / 2][: n + 1],
                          np.r_[mid[0], (mid[:-1] + mid[1:]) / 2][: n + 1]], axis=1)
    start = (xs[0] - spread, mid[0] + rng.normal(0, 0.3 * spread))
    target = (xs[n] + spread * 0.5, mid[n] + rng.normal(0, 0.3 * spread))
    step = 2.0**-digits * spread
    return tuple(f32(np.round(np.asarray(v) / step) * step) for v in (start, target, centroids, ends))


def random_cases(w: Writer, rng) -> None:
    # Anything finite: portals that need not make sense.
    for k in range(32):
        n = int(rng.integers(0, 9))
        pts = rng.uniform(-10, 10, (3 + 3 * n + 1, 2))
        if k % 2:  # fewer digits, so more values to the file
            pts = np.round(pts * 2.0**10) / 2.0**10
        w.add(f"random-{k}", pts[0], pts[1], pts[2 : 3 + n], pts[3 + n :].reshape(-1)[: 4 * n])
    # Integer grids: exact zeros of the side tests, collinear ends, repeats.
    for k in range(40):
        n = int(rng.integers(0, 10))
        pts = rng.integers(-3, 4, (3 + 3 * n + 1, 2)).astype(np.float64)
        w.add(f"grid-{k}", pts[0], pts[1], pts[2 : 3 + n], pts[3 + n :].reshape(-1)[: 4 * n])
    # Plausible corridors, as stored and with random ends swapped.
    for k in range(26):
        start, target, centroids, ends = chain(rng, int(rng.integers(1, 10)))
        if k % 2:
            swap = rng.random(len(ends)) < 0.5
            ends[swap] = ends[swap][:, [2, 3, 0, 1]]
        w.add(f"chain-{k}", start, target, centroids, ends)


def nudge(value, steps):
    """A float32 `steps` roundings away."""
    value = F32(value)
    toward = F32(np.inf) if steps > 0 else F32(-np.inf)
    for _ in range(abs(steps)):
        value = np.nextafter(value, toward)
    return value


def adversarial_cases(w: Writer, rng) -> None:
    # Copies of a vertex one or two roundings apart (tile seams): each end
    # of a plausible corridor repeated in the next portal, nudged.
    for k in range(20):
        start, target, centroids, ends = chain(rng, int(rng.integers(2, 8)), spread=float(rng.choice([1, 100, 3000])))
        for i in range(1, len(ends)):
            if rng.random() < 0.6:
                side = int(rng.integers(0, 2)) * 2
                ends[i, side] = nudge(ends[i - 1, side], int(rng.integers(-2, 3)))
                ends[i, side + 1] = nudge(ends[i - 1, side + 1], int(rng.integers(-2, 3)))
        if k % 3 == 0:  # start on a portal end's copy
            start = np.array([nudge(ends[0, 0], 1), ends[0, 1]], F32)
        w.add(f"seam-{k}", start, target, centroids, ends)
    # Ends at exactly the tolerance from the start, and one rounding beyond.
    for k in range(20):
        scale = float(rng.choice([1.0, 8.0, 1000.0, 2.0**20]))
        near = scale * F32_SAME_POINT
        off = near if k % 2 == 0 else float(nudge(near, 1))
        start = f32([0.0, 0.0])
        target = f32([scale, 0.0])
        ends = f32([[off, 1.0, off, -1.0], [2 * off, off, 0.5 * scale, -1.0], [-off, off, off, -off]])
        ends = ends[: 1 + k % 3]
        if k % 4 == 1:
            target = f32([off, -off])
        centroids = f32([[-1.0, 0.0]] + [[i + 1.0, 0.0] for i in range(len(ends))])
        w.add(f"near-{k}", start, target, centroids, ends)
    # Huge, tiny and mixed magnitudes, and signed zeros.
    big = float(np.finfo(F32).max)
    tiny = float(np.finfo(F32).smallest_subnormal)
    for k in range(24):
        n = int(rng.integers(1, 7))
        mags = [big, big / 3, 1e30, 1.0, 1e-30, tiny * 7, tiny, 0.0]
        pts = rng.choice([-1.0, 1.0], (3 + 3 * n + 1, 2)) * rng.choice(mags, (3 + 3 * n + 1, 2))
        if k < 8:  # one magnitude for the whole case
            pts = rng.choice([-1.0, 1.0], pts.shape) * mags[k % len(mags)] * rng.integers(0, 4, pts.shape) / 3
        w.add(f"scale-{k}", pts[0], pts[1], pts[2 : 3 + n], pts[3 + n :].reshape(-1)[: 4 * n])
    for k in range(10):
        n = int(rng.integers(1, 6))
        pts = rng.choice([-0.0, 0.0, 1.0, -1.0], (3 + 3 * n + 1, 2))
        w.add(f"zero-{k}", pts[0], pts[1], pts[2 : 3 + n], pts[3 + n :].reshape(-1)[: 4 * n])
    # Centroids that cannot tell: equal, or along the portal; the stored
    # order stands, whichever it is.
    for k in range(16):
        start, target, centroids, ends = chain(rng, int(rng.integers(1, 8)))
        if k % 2:
            centroids[:] = centroids[0]
        else:
            centroids[1:] = centroids[:-1] + (ends[:, 0:2] - ends[:, 2:4])
        if k % 4 >= 2:
            ends = ends[:, [2, 3, 0, 1]]
        w.add(f"untold-{k}", start, target, centroids, ends)
    # Degenerate portals (both ends one point), repeated portals, collinear
    # ends along the walk's line.
    for k in range(15):
        start, target, centroids, ends = chain(rng, int(rng.integers(1, 8)))
        if k % 3 == 0:
            ends[:, 2:4] = ends[:, 0:2]
        elif k % 3 == 1:
            # Each portal crossed twice, with a centroid between the two.
            halfway = (centroids[:-1] + centroids[1:]) / 2
            ends = np.repeat(ends, 2, axis=0)
            centroids = np.r_[centroids[:1], np.stack([halfway, centroids[1:]], 1).reshape(-1, 2)]
        else:
            ends[:, 1] = start[1]
            target[1] = start[1]
        w.add(f"degenerate-{k}", start, target, centroids, ends)


def grid_mesh(rng, side, holes, jitter, offset, triangles, digits):
    """A side x side grid of jittered cells, some left out, some split in
    two; the jitter in steps of 2^-digits unless digits is None."""
    corners = np.stack(np.meshgrid(np.arange(side + 1), np.arange(side + 1), indexing="xy"), -1).reshape(-1, 2)
    shift = rng.uniform(-jitter, jitter, corners.shape)
    if digits is not None:
        shift = np.round(shift * 2.0**digits) / 2.0**digits
    xy = corners + shift + offset
    faces = []
    for y in range(side):
        for x in range(side):
            if rng.random() < holes:
                continue
            a, b, c, d = y * (side + 1) + x, y * (side + 1) + x + 1, (y + 1) * (side + 1) + x + 1, (y + 1) * (side + 1) + x
            if rng.random() < triangles:
                faces += [[a, b, c], [a, c, d]] if rng.random() < 0.5 else [[a, b, d], [b, c, d]]
            else:
                faces.append([a, b, c, d])
    used = sorted({v for f in faces for v in f})
    index = {v: i for i, v in enumerate(used)}
    faces = [[index[v] for v in f] for f in faces]
    vertices = xy[used]
    nodes, edges = mesh_module.mesh_to_arrays(vertices, faces, scale=100.0)
    return vertices.astype(F32), faces, nodes, edges


def inside(rng, vertices, face):
    weights = rng.dirichlet(np.ones(len(face)))
    return f32(weights @ vertices[face].astype(np.float64))


def first_edge(nodes, edges, p, v):
    first, count = int(nodes["edge_start"][p]), int(nodes["edge_count"][p])
    to = edges["to"][first : first + count].tolist()
    return first + to.index(v)


def mesh_cases(w: Writer, rng) -> None:
    meshes = [
        ("mesh", dict(side=9, holes=0.25, jitter=0.3, offset=0.0, triangles=0.4, digits=8), False),
        ("mesh-swapped", dict(side=9, holes=0.3, jitter=0.25, offset=0.0, triangles=0.5, digits=8), True),
        ("mesh-far", dict(side=8, holes=0.25, jitter=0.3, offset=3000.25, triangles=0.3, digits=None), False),
    ]
    for name, shape, swap in meshes:
        vertices, faces, nodes, edges = grid_mesh(rng, **shape)
        if swap:  # the stored order reversed on every other edge
            left = edges["left"][::2].copy()
            edges["left"][::2] = edges["right"][::2]
            edges["right"][::2] = left
        centroid = np.stack([nodes["centroid"]["x"], nodes["centroid"]["y"]], axis=1)
        ends = np.stack([edges["left"]["x"], edges["left"]["y"], edges["right"]["x"], edges["right"]["y"]], axis=1)
        made = 0
        while made < 14:
            s, t = (int(v) for v in rng.integers(0, len(nodes), 2))
            start, target = inside(rng, vertices, faces[s]), inside(rng, vertices, faces[t])
            whole = reference.straight_path(nodes, edges, s, t, meshway.Point(*map(float, start)),
                                            meshway.Point(*map(float, target)))
            if whole is None or (s != t and len(whole) < 3 and made % 4):
                continue  # unreachable; few routes without a bend
            waypoints = meshway.find_path(nodes, edges, s, t, meshway.Point(*map(float, target)))
            route = [s] if s == t else reference.corridor(nodes, edges, s, t, waypoints[:-1]).nodes
            taken = [first_edge(nodes, edges, p, v) for p, v in zip(route, route[1:])]
            corners = expected(start, target, centroid[route], ends[taken])
            assert corners == whole, (corners, whole)  # as straight_path gives them
            if len(taken) > 16:
                continue  # keep the file small
            w.add(f"{name}-{made}", start, target, centroid[route], ends[taken], corners)
            made += 1


def render() -> str:
    rng = np.random.default_rng(20)
    w = Writer()
    random_cases(w, rng)
    adversarial_cases(w, rng)
    mesh_cases(w, rng)
    header = [
        "# Corridors and the corners of the Python reference funnel, float32 values as",
        "# exact hex floats. Written by make_funnel_cases.py; do not edit.",
    ]
    return "\n".join(header + w.lines) + "\n"


def read_cases(text: str):
    """(name, start, target, centroids, ends, corners) of each case of a file
    this script wrote, as Python floats."""
    lines = [line.split() for line in text.splitlines() if line and not line.startswith("#")]
    cases = []
    for at in range(0, len(lines), 6):
        head, *rows = lines[at : at + 6]
        assert head[0] == "case" and [r[0] for r in rows] == KEYS, (head, [r[0] for r in rows])
        values = [[float.fromhex(v) for v in r[1:]] for r in rows]
        start, target, centroids, ends, corners = values
        pairs = lambda flat: list(zip(flat[0::2], flat[1::2]))
        assert len(centroids) == 2 * int(head[2]) + 2 and len(ends) == 4 * int(head[2])
        cases.append((head[1], start, target, centroids, ends, pairs(corners)))
    return cases


KEYS = ["start", "target", "centroids", "portals", "corners"]


def stale_cases() -> list[str]:
    """The cases of the file whose corners are not, to the bit, the ones the
    reference gives for their inputs."""
    bits = lambda corners: [(x.hex(), y.hex()) for x, y in corners]
    return [c[0] for c in read_cases(OUT.read_text()) if bits(expected(*c[1:5])) != bits(c[5])]


def main(argv: list[str]) -> int:
    if argv == ["--check"]:
        stale = stale_cases()
        print(f"corners differ from the reference in: {stale}" if stale else "up to date",
              file=sys.stderr)
        return 1 if stale else 0
    text = render()
    OUT.write_text(text)
    print(f"{text.count(chr(10) + 'case ')} cases, {len(text)} bytes in {OUT}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
