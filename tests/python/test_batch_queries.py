"""The batch recipe in examples/: serial, process and Dask answers agree."""

import gc
import importlib.util
import re
import subprocess
import sys

import numpy as np
import pytest

import meshway

# The script under test, by name: pytest's configuration (pythonpath) puts
# examples/ on the module path, which spawned worker processes inherit.
import batch_queries
from support import EXAMPLES

# distributed hooks gc.callbacks when its scheduler and workers start; PyPy
# has no such list, so no cluster starts there.
# The sanitizer runs' venvs leave the optional extra out; make test's CPython
# venv has it.
if not hasattr(gc, "callbacks"):
    NO_DASK = "dask.distributed cannot start on this interpreter: it needs gc.callbacks, which PyPy lacks"
elif importlib.util.find_spec("distributed") is None:
    NO_DASK = "dask.distributed is not installed in this environment"
else:
    NO_DASK = None


def test_grid_mesh_records():
    nodes, edges = batch_queries.grid_mesh(2, blocked=0.0)
    expected_nodes = [((0.5, 0.5), 0, 2), ((1.5, 0.5), 2, 2), ((0.5, 1.5), 4, 2), ((1.5, 1.5), 6, 2)]
    # Per node: east, west, north, south, those inside the grid; the left end
    # of each portal is on the left of an agent crossing it.
    expected_edges = [
        (1, 100, (1, 1), (1, 0), 0), (2, 100, (0, 1), (1, 1), 0),
        (0, 100, (1, 0), (1, 1), 0), (3, 100, (1, 1), (2, 1), 0),
        (3, 100, (1, 2), (1, 1), 0), (0, 100, (1, 1), (0, 1), 0),
        (2, 100, (1, 1), (1, 2), 0), (1, 100, (2, 1), (1, 1), 0),
    ]
    assert nodes.tobytes() == np.array(expected_nodes, dtype=batch_queries.NODE_DTYPE).tobytes()
    assert edges.tobytes() == np.array(expected_edges, dtype=batch_queries.EDGE_DTYPE).tobytes()


def hops_from(nodes, edges, start):
    """Breadth-first edge counts from start; -1 where unreachable."""
    hops = [-1] * len(nodes)
    hops[start] = 0
    frontier = [start]
    while frontier:
        following = []
        for v in frontier:
            first, count = int(nodes[v]["edge_start"]), int(nodes[v]["edge_count"])
            for w in edges["to"][first:first + count].tolist():
                if hops[w] < 0:
                    hops[w] = hops[v] + 1
                    following.append(w)
        frontier = following
    return hops


def test_walled_grid_routes_are_shortest():
    nodes, edges = batch_queries.grid_mesh(12, seed=3)
    assert len(nodes) < 144
    hops = hops_from(nodes, edges, 0)
    far = max(range(len(nodes)), key=hops.__getitem__)
    assert hops[far] > 11
    (route,) = batch_queries.answer(nodes, edges, [(0, far, 7.25, 7.75)])
    # One waypoint per cell side crossed, a unit apart, then the target point.
    steps = np.abs(np.diff(np.array(route[:-1]), axis=0)).sum(axis=1)
    assert (len(route) - 1, set(steps.tolist()), route[-1]) == (hops[far], {1.0}, (7.25, 7.75))


def test_answers_from_read_only_maps(tmp_path):
    nodes, edges = batch_queries.grid_mesh(20)
    queries = batch_queries.random_queries(nodes, 40)
    paths = batch_queries.save_arrays(nodes, edges, str(tmp_path))
    mapped = [np.load(p, mmap_mode="r") for p in paths]
    assert [(type(a), a.flags.writeable) for a in mapped] == [(np.memmap, False)] * 2
    expected = batch_queries.answer(nodes, edges, queries)
    assert batch_queries.first_difference(batch_queries.answer(*mapped, queries), expected) is None
    assert batch_queries.first_difference(batch_queries.answer_one_by_one(*mapped, queries), expected) is None
    assert all(type(c) is float for route in expected for xy in route for c in xy)


@pytest.mark.parametrize(
    "expected, actual, index",
    [
        ([((1.0, 2.0),)], [((1.0, 2.0),)], None),
        ([((1.0, 2.0),), ((0.0, 1.0),)], [((1.0, 2.0),), ((-0.0, 1.0),)], 1),
        ([((1.0, 2.0), (3.0, 4.0))], [((1.0, 2.0),)], 0),
        ([((1.0, 2.0),), ((3.0, 4.0),)], [((1.0, 2.0),)], 1),
        ([((1.0, 2.0),)], [((1.0, 2.0),), ((3.0, 4.0),)], 1),
    ],
    ids=["same", "signed zero", "shorter route", "fewer routes", "more routes"],
)
def test_first_difference(expected, actual, index):
    assert batch_queries.first_difference(expected, actual) == index


def test_process_pool_agrees_with_serial(tmp_path):
    nodes, edges = batch_queries.grid_mesh(24)
    queries = batch_queries.random_queries(nodes, 60)
    pool = batch_queries.process_pool(batch_queries.save_arrays(nodes, edges, str(tmp_path)), 2)
    try:
        routes = batch_queries.answer_in_pool(pool, queries, 7)
    finally:
        pool.terminate()
        pool.join()
    assert batch_queries.first_difference(batch_queries.answer(nodes, edges, queries), routes) is None


def test_a_differing_route_fails_the_run(monkeypatch, capsys):
    real = batch_queries.answer_in_pool

    def signed_zero_at_3(route):
        return route[:-1] + ((route[-1][0], -0.0),)

    def one_off(pool, queries, chunk_size):
        routes = real(pool, queries, chunk_size)
        routes[3] = signed_zero_at_3(routes[3])
        return routes

    monkeypatch.setattr(batch_queries, "answer_in_pool", one_off)
    args = ["--side", "10", "--queries", "8", "--chunk", "3", "--workers", "1", "--no-dask"]
    assert batch_queries.main(args) == 1
    nodes, edges = batch_queries.grid_mesh(10, seed=1)
    query = batch_queries.random_queries(nodes, 8, seed=2)[3]
    (route,) = batch_queries.answer(nodes, edges, [query])
    lines = capsys.readouterr().out.splitlines()
    assert lines[5:] == [
        "MISMATCH (processes): query 3 %r: serial %r, got %r" % (query, route, signed_zero_at_3(route))
    ]


@pytest.mark.slow
@pytest.mark.parametrize(
    "with_dask", [True, False], ids=["serial, processes and Dask", "serial and processes"]
)
def test_recipe_runs(with_dask, tmp_path):
    if with_dask and NO_DASK:
        pytest.skip(NO_DASK)
    args = ["--side", "40", "--queries", "300", "--chunk", "40", "--workers", "2"]
    if not with_dask:
        args.append("--no-dask")
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "batch_queries.py"), *args],
        capture_output=True, text=True, timeout=300, cwd=str(tmp_path),
    )
    assert run.returncode == 0, run.stdout + run.stderr
    nodes, edges = batch_queries.grid_mesh(40)
    rate = r" +\d+ queries/s  \d+\.\d\dx serial, "
    expected = [
        re.escape("mesh: %d nodes, %d edges; 300 queries in chunks of 40" % (len(nodes), len(edges))),
        r"serial: +\d+ queries/s \(a loop of find_path calls\)",
        "batch:" + rate + "one call, 1 thread",
        "batch:" + rate + r"one call, \d+ threads",
        "processes:" + rate + "2 workers",
    ]
    if with_dask:
        expected.append(
            "dask:" + rate + r"2 workers at tcp://127\.0\.0\.1:\d+, "
            r"\d+\.\d ms overhead per chunk \(\d+\.\d % of its search\)"
        )
    expected.append("every route equals the serial one, bit for bit")
    lines = run.stdout.splitlines()
    assert len(lines) == len(expected), run.stdout
    for pattern, line in zip(expected, lines):
        assert re.fullmatch(pattern, line), line
