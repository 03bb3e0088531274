"""Fixtures shared by the Python tests: fresh interpreters, leak checks,
captured unraisable reports, on CPython and PyPy alike, and the baked test
level. Plain helpers live in support.py, the meshes the tests build in
meshes.py."""
import os
import sys
import warnings
import weakref

import pytest

pytest.register_assert_rewrite("support")

from support import PYPY, Raises, collect, run_fresh  # noqa: E402,F401 (re-exported)


def pytest_configure(config):
    # Here rather than in pyproject.toml, so that the suite run from a copy
    # beside an installed wheel knows the marker too.
    config.addinivalue_line(
        "markers", "slow: left out of make check (a fresh interpreter, a real-level bake, mypy, or seconds of work)")


def pytest_collection_modifyitems(items):
    # A fresh interpreter takes a good part of a second to start and import:
    # every test that asks for one is slow (make check leaves them out).
    for item in items:
        if "run_python" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.slow)


@pytest.fixture
def run_python():
    """support.run_fresh, with `env` added to this environment."""

    def run(source, timeout=120, env=None):
        return run_fresh(source, env=None if env is None else {**os.environ, **env}, timeout=timeout)

    return run


@pytest.fixture
def assert_no_growth():
    """Calls step(track) many times and fails if anything it did is kept.

    `track(obj)` registers an object that the step made or passed in; each
    must be gone once the step has returned (PyPy's weak references also
    reach the record classes' instances; CPython's do not, and there the
    classes' reference counts stand for them). On CPython, `watched`
    objects (classes, shared arguments) must keep their reference counts,
    and memory traced by tracemalloc must not grow. PyPy has neither
    reference counts nor tracemalloc, and its resident size moves by
    megabytes with its own heap, so weak references are its whole check.
    """

    def check(step, watched=()):
        refs = []

        def track(obj):
            try:
                refs.append(weakref.ref(obj))
            except TypeError:
                pass
            return obj

        for _ in range(200):
            step(track)
        collect()
        assert [ref() for ref in refs if ref() is not None] == []
        if PYPY:
            return

        import tracemalloc

        def no_track(obj):
            return obj

        rounds = 1000
        counts = [sys.getrefcount(obj) for obj in watched]
        tracemalloc.start()
        try:
            for _ in range(rounds):
                step(no_track)
            collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(rounds):
                step(no_track)
            collect()
            grown = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
        assert [sys.getrefcount(obj) for obj in watched] == counts
        # One leaked object a round would add at least 16 kB; noise measured
        # at 0.
        assert grown < rounds * 8

    return check


@pytest.fixture
def unraisable(monkeypatch):
    """The reports that PyErr_WriteUnraisable makes, as (exception, object)."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append((report.exc_value, report.object)))
    return seen


@pytest.fixture(scope="module")
def levels():
    """meshway_tools, where the packages of meshway[levels] that bake_level
    needs are installed."""
    pytest.importorskip("trimesh")
    pytest.importorskip("pathfinder.navmesh_baker")
    import meshway_tools

    return meshway_tools


@pytest.fixture(scope="module")
def baked(levels):
    """The tests' generated level (level_generator.py), baked: two storeys
    joined by stairs, and a platform up a ramp."""
    import trimesh

    import level_generator

    parts, _ = level_generator.make_level()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return levels.bake_level(trimesh.Trimesh(parts.vertices, parts.faces, process=False))
