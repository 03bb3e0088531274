"""Calls of the toolkit's native entries (find_paths, straight_path and the
extension's own find_paths and pull_string) as a careless or hostile caller
makes them, decoded from a stream of choices, and the outcome each must
have: the same generator for the atheris target (tools_boundary_fuzzer.py)
and the hypothesis test (test_tools_boundary_fuzz.py).

The oracle: a batch that succeeds gives, query for query, what the loop of
single calls gives (meshway.find_path, or with straight=True the readable
Python funnel over the route's corridor where that succeeds); a batch that
fails on query k found every query before it answered alone and query k
failing alone for the reason it names. Every other refusal is a TypeError,
ValueError or IndexError naming the argument (or the query, or for the
extension's pull_string the crossing), or the very exception a hook raised;
and the shared borrow table is empty afterwards. While a writer thread
scribbles into the arrays only the kinds of outcome are checked.
"""
import math
import operator
import re
import threading
import warnings

import numpy as np

import borrow_helper
import boundary_cases as bc
import meshway
from meshway_tools import _native, corridor, find_paths, pull_string, straight_path
from support import EDGE, NODE

P = meshway.Point
Choices = bc.Choices
INDEX_KINDS = ["<i1", "<u1", "<i2", "<u2", "<i4", "<u4", "<i8", "<u8", ">i8", ">u4", "?", "list", "object",
               "<f8", "<f4"]
QUERY_COUNTS = [0, 1, 1, 2, 3, 5, 8, 17, 64, 300, 3000]
COORDINATES = bc.COORDINATES + [1e39, -1e39, 0.5, 1.25]
MAX_CHECKED = 400  # queries held against single calls, spread over the batch


# ---------------------------------------------------------------------------
# Arguments.

def make_graph(choose):
    nodes, edges = bc.make_records(choose)
    # Mostly plain arrays, so that most calls reach the search.
    if choose.chance(4):
        name, place = choose.pick(bc.PLACEMENTS)
        choose.label(f"nodes-{name}")
        nodes = place(nodes)
    if choose.chance(4):
        name, place = choose.pick(bc.PLACEMENTS)
        choose.label(f"edges-{name}")
        edges = place(edges)
    return nodes, edges


def node_count(nodes):
    try:
        return len(nodes) if isinstance(nodes, np.ndarray) and nodes.ndim == 1 else 0
    except TypeError:
        return 0


def index_values(choose, q, n):
    def one():
        if choose.chance(12):
            return choose.pick([-1, n, n + 1, -2**63, 2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**70])
        return choose.integer(0, max(n - 1, 0))

    base = [one() for _ in range(min(q, 64))]
    # Longer batches repeat the chosen queries.
    return [base[i % len(base)] for i in range(q)] if base else []


def index_argument(choose, values, hooks):
    """The argument, and the node indices it holds as the batch sees them."""
    kind = choose.pick(INDEX_KINDS)
    choose.label(f"indices-{kind}")
    if kind == "list":
        out = list(values)
        if out and choose.chance(4):
            hook = bc.hostile_value(choose, max(0, min(max(values), 2**16)) + 1) if choose.chance(2) else \
                bc.IndexOnly(out[0])
            hooks.append(hook)
            out[choose.integer(0, len(out) - 1)] = hook
        return out, values
    if kind == "object":
        return np.array(values, dtype=object), values
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            array = np.array(values, dtype=object).astype(kind)
        except (OverflowError, ValueError, TypeError):
            array = np.array([v % 128 for v in values], dtype=kind)
    layout = choose.integer(0, 3)
    if layout == 1 and len(array):
        big = np.zeros(2 * len(array), array.dtype)
        big[::2] = array
        array = big[::2]
    elif layout == 2:
        array = array[::-1].copy()[::-1]
    elif layout == 3 and choose.chance(4):
        array = array.reshape(-1, 1) if choose.chance(2) else array.copy()
        if choose.chance(2):
            array.flags.writeable = False
    return array, array.ravel().tolist()


def point_values(choose, q):
    def one():
        return (choose.pick(COORDINATES), choose.pick(COORDINATES)) if choose.chance(5) else (
            choose.integer(-2, 10) * 0.5, choose.integer(-2, 10) * 0.5)

    base = [one() for _ in range(min(q, 64))]
    return [base[i % len(base)] for i in range(q)] if base else []


def point_argument(choose, values, hooks):
    form = choose.integer(0, 9)
    choose.label(f"points-{form}")
    if form == 0 and all(abs(v) < 3.4e38 or not math.isfinite(v) for xy in values for v in xy):
        return [P(x, y) for x, y in values]
    if form == 1:
        out = [list(v) for v in values]
        if out:
            hook = bc.hostile_value(choose, 3)
            hooks.append(hook)
            out[choose.integer(0, len(out) - 1)][choose.integer(0, 1)] = hook
        return out
    if form == 2:
        return np.array(values, np.float64).reshape(-1, 2)
    if form == 3 and values:
        big = np.zeros((len(values), 4), np.float32)
        big[:, ::2] = values
        return big[:, ::2]
    if form == 4:
        return np.asfortranarray(np.array(values, np.float32).reshape(-1, 2))
    if form == 5 and values:
        return np.array(values, np.float32)[: len(values) - choose.integer(0, 1)]
    if form == 6:
        return choose.pick([None, "ab", [P(0, 0), (1, 2)], np.zeros((len(values), 3), np.float32), 7])
    return np.array(values, np.float32).reshape(-1, 2)


def threads_argument(choose, hooks):
    if choose.chance(8):
        hook = bc.hostile_value(choose, 4)
        hooks.append(hook)
        return hook
    return choose.pick([1, 1, 2, 3, 4, 0, -1, 2**70, 2**64 - 1, True, 2.0, "2", np.uint8(2), np.int64(3)])


# ---------------------------------------------------------------------------
# Outcomes.

# The argument, the query, the crossing or end point (the extension's
# pull_string, whose one argument is the corridor), or the binding of the
# entry's own arguments.
NAMES_ARGUMENT = re.compile(r"(argument '[a-z_]+'|query \d+ |at crossing \d+ of \d+|"
                            r"^the (start|target) point is not finite$|(find_paths|pull_string)\(\))")


def check_refusal(error, hooks, where, overflow=False, panic=False):
    """A refusal: one a hook raised (or the error of a hook's error's own
    __str__), or one of the three kinds naming what was refused.
    `overflow`: or the boundary's OverflowError for an integer beyond 64
    bits, and `panic`: or its PanicException for arrays that find_path
    refuses, both as find_path gives them (the extension's own entries,
    which the Python layer calls after its checks)."""
    if any(error is getattr(h, "error", None) for h in hooks):
        return
    if type(error) is RuntimeError and str(error) in ("no str", "no repr"):
        return
    if overflow and type(error) is OverflowError:
        return
    if panic and bc.is_panic(error):
        return
    assert type(error) in (TypeError, ValueError, IndexError), f"{where}: {type(error).__name__}: {error}"
    assert NAMES_ARGUMENT.search(str(error)), f"{where}: names no argument or query: {error}"


def single_waypoints(nodes, edges, start, target, point):
    path = meshway.find_path(nodes, edges, int(start), int(target), P(*point))
    return np.array([(p.x, p.y) for p in path], np.float32).reshape(-1, 2)


def single_corners(nodes, edges, start, target, first, last):
    """The Python reference, or None where it refuses."""
    first, last = tuple(map(float, first)), tuple(map(float, last))
    if start == target:
        return np.array([first, last], np.float32)
    waypoints = meshway.find_path(nodes, edges, int(start), int(target), P(*last))
    if len(waypoints) == 1:
        return np.zeros((0, 2), np.float32)
    try:
        found = corridor(nodes, edges, int(start), int(target), waypoints[:-1])
        return np.array(pull_string(first, found.portals, last), np.float32).reshape(-1, 2)
    except (ValueError, RuntimeError):
        return None


def same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def checked_queries(q):
    if q <= MAX_CHECKED:
        return range(q)
    return sorted(set(range(0, q, q // MAX_CHECKED + 1)) | {q - 1})


def check_batch(call, outcome):
    kind, value = outcome
    if kind == "raised":
        native = not call.wrapper
        check_refusal(value, call.hooks, call.description, overflow=native and (call.threads_beyond_u64 or call.threads in call.hooks),
                      panic=native and not (plain(call.nodes, NODE) and plain(call.edges, EDGE)))
        if call.scribbled or call.unchecked or call.hooks or type(value) is not ValueError:
            return
        found = re.match(r"query (\d+) \(node (\d+) to node (\d+)\)", str(value))
        if found is None:
            return
        k, start, target = map(int, found.groups())
        assert (start, target) == (int(call.starts[k]), int(call.targets[k])), f"{call.description}: {value}"
        for i in checked_queries(k):
            single_waypoints(call.nodes, call.edges, call.starts[i], call.targets[i], (0, 0))
        message = str(value)
        if " met broken data at node " in message:
            try:
                single_waypoints(call.nodes, call.edges, start, target, (0, 0))
            except BaseException as error:  # noqa: B902 - the core's refusal is a PanicException
                assert bc.is_panic(error) and message.endswith(": " + error.args[0]), \
                    f"{call.description}: {message} / {error!r}"
            else:
                raise AssertionError(f"{call.description}: query {k} succeeds alone: {message}")
        elif message.endswith(": the start point is not finite"):
            assert not np.isfinite(call.start_xy[k]).all(), message
        elif message.endswith(": the target point is not finite"):
            assert not np.isfinite(call.target_xy[k]).all(), message
        else:
            # A point of the corridor: the one named is not finite.
            named = re.search(r": the (.+) is not finite at crossing \d+ of \d+, from node (\d+) into node "
                              r"(\d+) through edge (\d+)$", message)
            assert call.straight and named, f"{call.description}: {message}"
            what, a, b, e = named.group(1), *map(int, named.groups()[1:])
            point = {"left end of the portal": lambda: call.edges[e]["left"],
                     "right end of the portal": lambda: call.edges[e]["right"],
                     "centroid of the node it leaves": lambda: call.nodes[a]["centroid"],
                     "centroid of the node it enters": lambda: call.nodes[b]["centroid"]}[what]()
            assert not (math.isfinite(point["x"]) and math.isfinite(point["y"])), f"{call.description}: {message}"
        return
    assert call.unchecked or call.valid_threads is not False, f"{call.description}: threads {call.threads!r} taken"
    paths = value
    if call.wrapper:
        points, offsets, reached = paths.points, paths.offsets, paths.reached
    else:
        points, offsets, reached = value
    q = len(call.starts)
    assert offsets.shape == (q + 1,) and reached.shape == (q,) and points.shape[1:] == (2,)
    assert offsets[0] == 0 and (np.diff(offsets) >= 0).all() and offsets[-1] == len(points)
    if call.scribbled or call.hooks or call.unchecked:
        return
    for i in checked_queries(q):
        got = points[offsets[i]:offsets[i + 1]]
        s, t = call.starts[i], call.targets[i]
        if call.straight:
            want = single_corners(call.nodes, call.edges, s, t, call.start_xy[i], call.target_xy[i])
            if want is None:
                continue
        else:
            want = single_waypoints(call.nodes, call.edges, s, t, call.target_xy[i])
        assert same_bits(got, want), f"{call.description}: query {i}: {got.tolist()} / {want.tolist()}"
        path = meshway.find_path(call.nodes, call.edges, int(s), int(t), P(0, 0))
        assert bool(reached[i]) == (s == t or len(path) > 1), f"{call.description}: reached[{i}]"


def plain(array, dtype):
    return type(array) in (np.ndarray, np.memmap) and array.ndim == 1 and array.dtype == dtype and \
        array.flags.c_contiguous


def scribbler(arrays, stop):
    """Writes random bytes into the arrays until `stop` is set."""
    views = [a.view(np.uint8) for a in arrays]
    rng = np.random.default_rng(len(views))

    def run():
        while not stop.is_set():
            for v in views:
                if len(v):
                    v[rng.integers(0, len(v), 8)] = rng.integers(0, 256, 8, dtype=np.uint8)

    return threading.Thread(target=run)


class BatchCall(bc.Call):
    def thunk(self):
        if not self.scribbled:
            return self.call()
        stop = threading.Event()
        writer = scribbler([self.nodes, self.edges], stop)
        writer.start()
        try:
            return self.call()
        finally:
            stop.set()
            writer.join()

    def check(self, outcome):
        check_batch(self, outcome)


def batch_call(choose, wrapper):
    nodes, edges = make_graph(choose)
    n = node_count(nodes)
    q = choose.pick(QUERY_COUNTS)
    choose.label(f"queries-{q}")
    hooks = []
    starts, targets = index_values(choose, q, n), index_values(choose, q, n)
    start_xy, target_xy = point_values(choose, q), point_values(choose, q)
    straight = choose.chance(2)
    threads = threads_argument(choose, hooks)
    call = BatchCall()
    call.hooks, call.straight, call.threads, call.wrapper = hooks, straight, threads, wrapper
    call.starts, call.targets = np.array(starts, object), np.array(targets, object)
    call.start_xy = np.array(start_xy, np.float32).reshape(-1, 2)
    call.target_xy = np.array(target_xy, np.float32).reshape(-1, 2)
    whole = isinstance(threads, (int, np.integer))
    call.valid_threads = None if threads in hooks else (whole and type(threads) is not bool and 0 <= threads)
    call.threads_beyond_u64 = whole and not 0 <= threads < 2**64
    call.nodes, call.edges = nodes, edges
    call.scribbled = (plain(nodes, NODE) and plain(edges, EDGE) and nodes.flags.writeable
                      and edges.flags.writeable and choose.chance(8))
    if call.scribbled:
        choose.label("scribbled")
    if wrapper:
        call.description = "find_paths"
        (start_arg, starts), (target_arg, targets) = (index_argument(choose, starts, hooks),
                                                      index_argument(choose, targets, hooks))
        call.starts, call.targets = np.array(starts, object), np.array(targets, object)
        args = [nodes, edges, start_arg, target_arg, point_argument(choose, target_xy, hooks)]
        keywords = {"straight": straight, "threads": threads}
        if straight or choose.chance(3):
            keywords["start_points"] = point_argument(choose, start_xy, hooks)
        call.args, call.keywords = args, list(keywords.items())
        call.call = lambda: find_paths(*args, **keywords)
        call.unchecked = False
        return call
    # The extension's entry: arrays of its types, or near misses.
    call.description = "_native.find_paths"
    call.valid_threads = None if threads in hooks else (whole and 0 <= threads < 2**64)

    def native_indices(values):
        try:
            array = np.array(values, np.int64)
        except OverflowError:
            array = np.array([v % 2**63 for v in values], np.int64)
        if choose.chance(6):
            array = choose.pick([array.astype(np.int32), array.astype(">i8"), array.reshape(-1, 1), list(array)])
        return array

    native_starts, native_targets = native_indices(starts), native_indices(targets)
    call.starts = np.array(list(native_starts) if isinstance(native_starts, list) else native_starts.ravel(), object)
    call.targets = np.array(list(native_targets) if isinstance(native_targets, list) else native_targets.ravel(),
                            object)
    start_points = call.start_xy if straight or choose.chance(3) else None
    if start_points is None:
        call.start_xy = np.full((q, 2), np.nan, np.float32)
    args = [nodes, edges, native_starts, native_targets, call.target_xy, start_points, straight, threads]
    values, keywords = bc.keyword_variant(choose, list(bc_native_params()), args)
    call.args, call.keywords = values, keywords
    # A near miss that still binds may bind other values (a parameter given
    # twice keeps its first): only the kinds of outcome are checked then.
    bound = dict(zip(bc_native_params(), values))
    bound.update((str.__str__(k), v) for k, v in keywords)
    call.unchecked = len(values) + len(keywords) != 8 or any(
        bound.get(name, bound) is not value for name, value in zip(bc_native_params(), args))
    kwargs = dict(keywords)
    call.call = lambda: _native.find_paths(*values, **kwargs)
    return call


def bc_native_params():
    return ("nodes", "edges", "starts", "targets", "target_points", "start_points", "straight", "threads")


class SingleCall(bc.Call):
    """A call made as it is, without a writer thread: a refusal is checked
    as every refusal is, then by refused(); what it gave, by gave()."""

    hooks = ()

    def thunk(self):
        return self.call()

    def check(self, outcome):
        kind, value = outcome
        if kind == "raised":
            check_refusal(value, self.hooks, self.description)
            self.refused(value)
        else:
            self.gave(value)

    def refused(self, error):
        pass


class PullStringCall(SingleCall):
    description = "_native.pull_string"

    def refused(self, error):
        floats = self.floats
        if type(error) is ValueError and "not finite" in str(error):
            assert not np.isfinite(floats).all()
        assert not (self.whole and np.isfinite(floats).all()), f"{self.description}: {error!r}"

    def gave(self, value):
        floats = self.floats
        assert isinstance(value, bytes) and self.whole, self.description
        corners = np.frombuffer(value, np.float32).reshape(-1, 2)
        start, target = floats[0:2], floats[2:4]
        crossings = floats[4:].reshape(-1, 8)
        assert np.isfinite(floats).all(), f"{self.description}: corners of a corridor that is not finite"
        assert 2 <= len(corners) <= len(crossings) + 2
        assert corners[0].tobytes() == start.tobytes() and corners[-1].tobytes() == target.tobytes()
        ends = {c[k:k + 2].tobytes() for c in crossings for k in (0, 2)}
        assert all(c.tobytes() in ends for c in corners[1:-1]), self.description
        # The readable funnel on the same portals, oriented as the C++ one
        # orients them, gives the same corners.
        portals = []
        for c in crossings.astype(np.float64):
            left, right, p, v = c[0:2], c[2:4], c[4:6], c[6:8]
            side = (v[0] - p[0]) * (left[1] - right[1]) - (v[1] - p[1]) * (left[0] - right[0])
            portals.append((tuple(right), tuple(left)) if side < 0 else (tuple(left), tuple(right)))
        try:
            want = pull_string(tuple(map(float, start)), portals, tuple(map(float, target)))
        except (ValueError, RuntimeError):
            return
        assert same_bits(corners, np.array(want, np.float32).reshape(-1, 2)), \
            f"{self.description}: {corners.tolist()} / {want}"


def pull_string_call(choose):
    n = choose.pick([0, 1, 2, 3, 5, 9, 40, 400])
    walk = choose.chance(2)
    values = []
    at = (0.0, 0.0)
    for _ in range(2 + 4 * n):
        if choose.chance(16):
            values.append((choose.pick(COORDINATES), choose.pick(COORDINATES)))
        elif walk:
            at = (at[0] + choose.integer(-1, 3) * 0.5, at[1] + choose.integer(-2, 2) * 0.5)
            values.append(at)
        else:
            values.append((choose.integer(-8, 8) * 0.25, choose.integer(-8, 8) * 0.25))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        floats = np.array(values, np.float32).ravel()
    # start and target first, then the crossings.
    floats = np.concatenate([floats[:2], floats[-2:], floats[2:-2]]) if n else floats
    data = floats.tobytes()
    call = PullStringCall()
    cut = choose.integer(0, 9)
    call.whole = True
    if cut == 0:
        data = data[:-choose.integer(1, 7)] if data else b"\0"
        call.whole = False
    elif cut == 1 and n:
        data = data[:-8]
        call.whole = False
    elif cut == 2:
        data = choose.pick([bytearray(data), memoryview(data), floats, None, data.decode("latin-1")])
        call.whole = False
    call.floats = floats
    values, keywords = bc.keyword_variant(choose, ["corridor"], [data])
    bound = values + [v for _, v in keywords]
    if len(bound) != 1 or bound[0] is not data or any(k != "corridor" for k, _ in keywords):
        call.whole = False
    kwargs = dict(keywords)
    call.args, call.keywords = values, keywords
    call.call = lambda: _native.pull_string(*values, **kwargs)
    return call


class StraightPathCall(SingleCall):
    description = "straight_path"

    def gave(self, value):
        if self.hooks:
            return
        want = single_corners(self.nodes, self.edges, self.start, self.target, self.points[0], self.points[1])
        if value is None:
            assert want is not None and len(want) == 0, self.description
        elif want is not None:
            assert same_bits(np.array(value, np.float32).reshape(-1, 2), want), f"{self.description}: {value}"


def straight_path_call(choose):
    nodes, edges = make_graph(choose)
    n = node_count(nodes)
    call = StraightPathCall()
    call.hooks = []
    call.nodes, call.edges = nodes, edges
    call.start, call.target = index_values(choose, 2, n) if n else (0, 0)
    call.points = [xy if all(abs(v) < 3.4e38 for v in xy) else (0.0, 0.0) for xy in point_values(choose, 2)]
    start, target = call.start, call.target
    if choose.chance(6):
        start = bc.hostile_value(choose, n)
        call.hooks.append(start)
    call.args = [nodes, edges, start, target, P(*call.points[0]), P(*call.points[1])]
    call.keywords = []
    args = call.args
    call.call = lambda: straight_path(*args)
    return call


ENTRY_POINTS = [
    lambda choose: batch_call(choose, True),
    lambda choose: batch_call(choose, True),
    lambda choose: batch_call(choose, False),
    pull_string_call,
    straight_path_call,
]


def make_call(choose):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # float32 overflow on purpose
        call = choose.pick(ENTRY_POINTS)(choose)
    choose.label(call.description)
    call.labels = choose.labels
    return call


def check(call):
    """Makes the call and checks its outcome; AssertionError on a fault."""
    table = borrow_helper.table()
    before = table.borrowed_keys()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        outcome = bc.run_outcome(call.thunk)
    if outcome[0] == "raised" and isinstance(outcome[1], AssertionError):
        raise outcome[1]
    assert table.borrowed_keys() == before, f"{call.description}: a borrow left in the table"
    call.check(outcome)
