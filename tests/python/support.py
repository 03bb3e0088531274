"""What the Python tests share: which interpreter runs them, the record types
of find_path's arrays (from meshway_tools), NumPy's multiarray module, the
examples' folder, fresh interpreters, PanicException checks, garbage
collection, the process's C heap and memory sizes, and a number whose
conversions raise.

Light on purpose: fresh interpreters import it (through borrow_helper) before
meshway has reached NumPy, so it imports no pytest and calls nothing of
meshway up front (importing meshway_tools imports meshway, which reaches
NumPy only on its first search).
"""
import ctypes
import functools
import gc
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np

# The record types of find_path's arrays.
from meshway_tools import EDGE_DTYPE as EDGE, NODE_DTYPE as NODE, POINT_DTYPE as POINT  # noqa: F401

PYPY = sys.implementation.name == "pypy"

TESTS = str(pathlib.Path(__file__).resolve().parent)
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# The module that holds NumPy's C API capsule (and the borrow table's), by
# NumPy's major version.
MULTIARRAY = "numpy._core.multiarray" if int(np.__version__.split(".")[0]) >= 2 else "numpy.core.multiarray"


class Subclass(np.ndarray):
    """An ndarray subclass: find_path takes its instances as arrays."""


def read_only(array):
    array.flags.writeable = False
    return array


class Index:
    """A number with __index__ alone: CPython's float conversion takes it,
    PyPy's does not (the module takes it there itself)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def run_fresh(source, env=None, timeout=300):
    """Runs `source` (dedented) in a new interpreter like this one, where the
    modules of this folder are importable; `env` replaces the environment. A
    hang fails through the timeout instead of stopping the suite. Returns the
    finished process."""
    environment = dict(os.environ if env is None else env)
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS, environment.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        env=environment,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def fresh_results(source):
    """The cases' outcomes that `source`, run by run_fresh, prints as JSON
    objects, one a line, merged into one dict; fails unless it exits 0."""
    finished = run_fresh(source)
    assert finished.returncode == 0, finished.stderr
    results = {}
    for line in finished.stdout.splitlines():
        results.update(json.loads(line))
    return results


def panic_args(call):
    """The arguments of the PanicException that `call()` raises; fails unless
    it raises one, a BaseException that is no Exception."""
    try:
        call()
    except BaseException as failure:
        assert type(failure).__name__ == "PanicException" and not isinstance(failure, Exception), repr(failure)
        return failure.args
    raise AssertionError("no PanicException")


def collect():
    # PyPy frees what C code let go of over several collections, and some of
    # it only when C code is next entered after one.
    import meshway

    for _ in range(3):
        gc.collect()
        meshway.Point(0.0, 0.0)


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


@functools.cache
def _mallinfo2():
    mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
    if mallinfo2 is not None:
        mallinfo2.restype = _MallInfo2
    return mallinfo2


def heap_bytes():
    """Bytes handed out by the C allocator, mapped blocks included (glibc's
    mallinfo2; 0 where the C library has none)."""
    mallinfo2 = _mallinfo2()
    if mallinfo2 is None:
        return 0
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def _statm_bytes(field):
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[field]) * os.sysconf("SC_PAGE_SIZE")


def address_space_bytes():
    """The process's virtual size (/proc/self/statm)."""
    return _statm_bytes(0)


def resident_bytes():
    """The process's resident size (/proc/self/statm)."""
    return _statm_bytes(1)


class Raises:
    """A number whose conversion raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


def closest_on_mesh(vertices, polygons, position):
    """(distance, point): the point of the polygons (each a fan of triangles
    over the (N, 3) vertices) closest to a 3-D position, by brute force: the
    foot of the perpendicular on each triangle's plane where it falls
    inside, else the closest point of its sides."""
    fans = [(p[0], p[k], p[k + 1]) for p in polygons for k in range(1, len(p) - 1)]
    corners = np.asarray(vertices, dtype=np.float64)[np.array(fans)]
    p = np.asarray(position, dtype=np.float64)
    a, b, c = corners[:, 0], corners[:, 1], corners[:, 2]
    normal = np.cross(b - a, c - a)
    area2 = (normal * normal).sum(axis=1)
    foot = p - ((p - a) * normal).sum(axis=1, keepdims=True) / area2[:, None] * normal
    weights = [(np.cross(e - s, foot - s) * normal).sum(axis=1) for s, e in ((a, b), (b, c), (c, a))]
    inside = (weights[0] >= 0) & (weights[1] >= 0) & (weights[2] >= 0)
    candidates = [np.where(inside[:, None], foot, np.inf)]
    for s, e in ((a, b), (b, c), (c, a)):
        d = e - s
        t = np.clip(((p - s) * d).sum(axis=1) / (d * d).sum(axis=1), 0.0, 1.0)
        candidates.append(s + t[:, None] * d)
    points = np.concatenate(candidates)
    distances = np.sqrt(((points - p) ** 2).sum(axis=1))
    best = int(np.nanargmin(distances))
    return float(distances[best]), tuple(points[best].tolist())
