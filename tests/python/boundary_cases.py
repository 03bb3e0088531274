"""Calls of every entry point of meshway as a careless or hostile caller makes
them, decoded from a stream of choices, and the outcome each must have.

One generator serves two drivers: the atheris target in fuzz/ (choices from
the fuzzer's bytes) and the hypothesis test (choices drawn by a strategy).
`make_call(choose)` builds a call; `check(call)` runs it and raises
AssertionError unless the outcome is the documented one: on accepted
arguments the result of the search model, otherwise only the exception that
the conversion rules give (TypeError, OverflowError, MemoryError, the
caller's own exceptions passed on, PanicException after a report on standard
error), and the shared borrow table empty afterwards.

The expected outcome of a conversion is worked out from what the argument
does, never by running the argument's own hooks a second time: a hostile
object declares its behaviour, and a twin without side effects stands in
for it where the interpreter's own message is needed.
"""
import math
import mmap
import operator
import os
import sys
import tempfile
import warnings

import numpy as np

import borrow_helper
import meshway
from meshway import Edge, Node, Point, find_path
from search_model import U32_MAX, U64_MAX, ModelPanic, model_search
from support import EDGE, NODE, PYPY
from support import POINT as POINT_FIELDS
F32 = np.float32


class Choices:
    """The stream of decisions: `integer(lo, hi)` gives lo..hi inclusive.
    `labels` names the variants chosen (for naming seed inputs)."""

    def __init__(self, integer):
        self.integer = integer
        self.labels = []

    def label(self, text):
        self.labels.append(text)

    def pick(self, options):
        return options[self.integer(0, len(options) - 1)]

    def chance(self, one_in):
        return self.integer(0, one_in - 1) == 0


# ---------------------------------------------------------------------------
# Outcomes.

class Value:
    """A successful conversion."""

    def __init__(self, value):
        self.value = value


class Raised:
    """An exception that must reach the caller as this very object."""

    def __init__(self, error):
        self.error = error


class Error:
    """An exception of this class and message made by the module or the
    interpreter; `messages` holds every acceptable message."""

    def __init__(self, cls, *messages):
        self.cls, self.messages = cls, messages


class Prefixed:
    """A TypeError re-worded with the argument name, keeping the cause."""

    def __init__(self, name, text, cause):
        self.name, self.text, self.cause = name, text, cause


class Panic:
    """An internal failure with any of `messages`; when `points` is given,
    that result is as good (a retyped array read as the records it holds)."""

    def __init__(self, *messages, points=None):
        self.messages, self.points = messages, points


# ---------------------------------------------------------------------------
# Hostile objects. Each declares what its hook does; live ones also act.

class HostileTypeError(TypeError):
    pass


def _raised(error):
    try:
        raise error
    except BaseException as caught:
        return caught


def caught_earlier(error):
    """`error`, raised and caught in a call below this one. A hook that
    raises it again hands on a traceback holding that call's frame, whose
    caller (this frame) PyPy's JIT has dropped by then: the traceback that
    PyPy's PyErr_Fetch cannot convert and that the module takes in Python."""
    return _raised(error)


class Opaque:
    """Neither str() nor repr() works."""

    def __str__(self):
        raise RuntimeError("no str")

    def __repr__(self):
        raise RuntimeError("no repr")


class Unprintable:
    def __str__(self):
        raise RuntimeError("no str")


class OpaqueAgain:
    """Opaque, raising each error again after catching it."""

    def __str__(self):
        raise caught_earlier(RuntimeError("no str"))

    def __repr__(self):
        raise caught_earlier(RuntimeError("no repr"))


def _type_error_with_cause():
    try:
        raise TypeError("has a cause") from KeyError("the cause")
    except TypeError as error:
        return error


ERRORS = [
    ("ValueError", lambda: ValueError("hostile")),
    ("TypeError", lambda: TypeError("hostile")),
    ("TypeError-with-cause", _type_error_with_cause),
    ("TypeError-subclass", lambda: HostileTypeError("hostile")),
    ("TypeError-unprintable", lambda: TypeError(Unprintable())),
    ("TypeError-opaque", lambda: TypeError(Opaque())),
    ("TypeError-opaque-again", lambda: TypeError(OpaqueAgain())),
    ("TypeError-surrogate", lambda: TypeError("a\udcffb")),
    ("OverflowError", lambda: OverflowError("hostile")),
    ("MemoryError", lambda: MemoryError("hostile")),
    ("KeyboardInterrupt", lambda: KeyboardInterrupt("hostile")),
]

WRONG_RESULTS = ["seven", 1.5, None, b"7", F32(1.0)]


class Hostile:
    """A number whose __index__ and __float__ run `action`, then raise
    `error` (`again`: after raising and catching it in a call below) or
    return `result`. Twins (live=False) only return or raise."""

    def __init__(self, result=0, error=None, action=None, live=True, again=False):
        self.result, self.error, self.action, self.live, self.again = result, error, action, live, again
        self.calls = 0
        self.action_error = None

    def twin(self):
        # A fresh error of the same kind, so that the twin's own raising
        # leaves the live one's traceback alone.
        error = None if self.error is None else type(self.error)(*self.error.args)
        return type(self)(self.result, error, None, live=False)

    def _hook(self):
        if self.live:
            self.calls += 1
            if self.action is not None:
                try:
                    self.action()
                except BaseException as error:
                    self.action_error = error
                    raise
        if self.error is not None:
            raise caught_earlier(self.error) if self.again else self.error
        return self.result

    def __index__(self):
        return self._hook()

    def __float__(self):
        return self._hook()

    def __repr__(self):
        return "<Hostile>"


from support import Index as IndexOnly  # noqa: E402


class NamedQualname(type):
    pass


class SurrogateName(metaclass=NamedQualname):
    pass


SurrogateName.__qualname__ = "odd\ud800name"


class QualnameRaises(type):
    # PyPy reads a type's name through attribute lookup, which reaches this.
    def __getattribute__(cls, name):
        if name == "__qualname__":
            type(cls).fail()
        return type.__getattribute__(cls, name)

    @staticmethod
    def fail():
        raise RuntimeError("no qualname")


class HiddenName(metaclass=QualnameRaises):
    pass


class QualnameRaisesAgain(QualnameRaises):
    @staticmethod
    def fail():
        raise caught_earlier(RuntimeError("no qualname"))


class HiddenNameAgain(metaclass=QualnameRaisesAgain):
    pass


class QualnameNotText(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 42
        return type.__getattribute__(cls, name)


class NumberName(metaclass=QualnameNotText):
    pass


class RecordSubclass(np.ndarray):
    pass


class KeywordName(str):
    """A keyword name whose str() and repr() fail."""

    def __str__(self):
        raise RuntimeError("no str")

    def __repr__(self):
        raise RuntimeError("no repr")


class KeywordNameAgain(str):
    """The same, raising each error again after catching it."""

    def __str__(self):
        raise caught_earlier(RuntimeError("no str"))

    def __repr__(self):
        raise caught_earlier(RuntimeError("no repr"))


# ---------------------------------------------------------------------------
# Interpreter messages the module passes on.

def type_text(obj):
    """{source} of the cast error, as the running interpreter gives it."""
    cls = type(obj)
    if PYPY:
        try:
            name = getattr(cls, "__qualname__")
        except Exception:
            return "<failed to extract type name>"
    else:
        name = type.__dict__["__qualname__"].__get__(cls)  # the type's own, past any metaclass
    if type(name) is not str:
        return "<failed to extract type name>"
    return lenient(name)


def lenient(text):
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def display(obj):
    try:
        text = str(obj)
    except Exception:
        try:
            return f"<unprintable {type(obj).__name__} object>"
        except Exception:
            return "<unprintable object>"
    return lenient(text)


def interpreter_error(call, *args):
    """Value(result) or Error(class, message) of a call without side effects."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return Value(call(*args))
    except Exception as error:
        return Error(type(error), str(error))


def unsigned_overflow(value):
    if value < 0:
        return Error(OverflowError, "cannot convert negative integer to unsigned int" if PYPY
                     else "can't convert negative int to unsigned")
    return Error(OverflowError, "integer too large" if PYPY else "int too big to convert")


def through_hook(obj, plain):
    """The outcome of a conversion that calls obj's hook: its own error
    (passed on as the very object), or `plain` applied to a twin."""
    if isinstance(obj, Hostile) and obj.action_error is not None:
        if is_panic(obj.action_error):
            # A panic let out of an inner call: resumed as this call's own.
            return Panic(obj.action_error.args[0])
        return Raised(obj.action_error)
    if isinstance(obj, Hostile) and obj.error is not None:
        return Raised(obj.error)
    return plain(obj.twin() if isinstance(obj, Hostile) else obj)


def expect_u64(obj):
    if isinstance(obj, int):
        value = int(obj)
    else:
        outcome = through_hook(obj, lambda o: interpreter_error(operator.index, o))
        if not isinstance(outcome, Value):
            return outcome
        value = int(outcome.value)
    if not 0 <= value <= U64_MAX:
        return unsigned_overflow(value)
    return Value(value)


def expect_u32(obj):
    # PyLong_AsLong: the interpreter decides what it takes. CPython takes
    # __index__; PyPy also truncates objects with __int__ (floats) and words
    # the TypeError of others its own way. A hook's exception passes on as
    # raised on both.
    def as_long(o):
        if isinstance(o, int):
            return Value(int(o))
        if not PYPY or hasattr(type(o), "__index__"):
            return interpreter_error(operator.index, o)
        if hasattr(type(o), "__int__"):
            return interpreter_error(int, o)
        return Error(TypeError, f"expected integer, got {type(o).__name__} object")

    outcome = through_hook(obj, as_long)
    if not isinstance(outcome, Value):
        return outcome
    value = int(outcome.value)
    if not -2**63 <= value < 2**63:
        return Error(OverflowError, "Python int too large to convert to C long")
    if not 0 <= value <= U32_MAX:
        return Error(OverflowError, "out of range integral type conversion attempted")
    return Value(value)


def expect_coordinate(obj):
    if type(obj) is float:
        return Value(obj)
    if isinstance(obj, IndexOnly) and PYPY:
        # PyPy's float conversion skips __index__; the module takes it itself.
        return interpreter_error(lambda o: float(operator.index(o)), obj)
    # math.ldexp(x, 0) is PyFloat_AsDouble(x) and nothing else.
    outcome = through_hook(obj, lambda o: interpreter_error(math.ldexp, o, 0))
    return outcome


def expect_point(obj):
    if isinstance(obj, Point):
        return Value((obj.x, obj.y))
    return Error(TypeError, f"'{type_text(obj)}' object cannot be cast as 'Point'")


def named(name, outcome):
    """The argument-error rule."""
    if isinstance(outcome, Raised) and type(outcome.error) is TypeError:
        return Prefixed(name, display(outcome.error), outcome.error.__cause__)
    if isinstance(outcome, Error) and outcome.cls is TypeError:
        return Error(TypeError, *(f"argument '{name}': {m}" for m in outcome.messages))
    return outcome


CONVERSIONS = {"u64": expect_u64, "u32": expect_u32, "coordinate": expect_coordinate, "point": expect_point}


def narrowed(kind, value):
    if kind == "coordinate":
        with np.errstate(all="ignore"):
            return float(F32(value))
    if kind == "point":
        return tuple(float(F32(v)) for v in value)
    return value


# ---------------------------------------------------------------------------
# The argument matcher's messages.

MISSING = object()


def quoted_list(names):
    names = [f"'{n}'" for n in names]
    if len(names) == 1:
        return names[0]
    if len(names) == 2:
        return " and ".join(names)
    return ", ".join(names[:-1]) + ", and " + names[-1]


def expect_binding(callable_name, params, args, keywords):
    """The slots, or Error(TypeError, message)."""
    p, k = len(params), len(args)
    if k > p:
        return Error(TypeError, f"{callable_name} takes {p} positional arguments but {k} were given")
    slots = list(args) + [MISSING] * (p - k)
    for name, value in keywords:
        try:
            text = str.__str__(name)
            text.encode("utf-8")
        except UnicodeError:
            text = None
        if text not in params:
            return Error(TypeError, f"{callable_name} got an unexpected keyword argument '{display(name)}'")
        i = params.index(text)
        if slots[i] is not MISSING:
            return Error(TypeError, f"{callable_name} got multiple values for argument '{text}'")
        slots[i] = value
    empty = [params[i] for i in range(p) if slots[i] is MISSING]
    if empty:
        noun = "argument" if len(empty) == 1 else "arguments"
        return Error(TypeError, f"{callable_name} missing {len(empty)} required positional {noun}: "
                                f"{quoted_list(empty)}")
    return slots


# ---------------------------------------------------------------------------
# Arrays.

def node_dtype(edge_start="<u8", x="<f4", names=("centroid", "edge_start", "edge_count"), align=False):
    point = np.dtype([("x", x), ("y", "<f4")])
    return np.dtype([(names[0], point), (names[1], edge_start), (names[2], "<u8")], align=align)


def edge_dtype(to="<u8", cost="<u4", padding=True, names=("to", "cost", "left", "right")):
    fields = [(names[0], to), (names[1], cost), (names[2], POINT_FIELDS), (names[3], POINT_FIELDS)]
    if padding:
        fields.append(("padding", "<u4"))
    return np.dtype(fields)


# (name, dtype): near misses beside the exact types. NumPy's equivalence
# decides which pass; the oracle asks NumPy the same question (dtype ==).
NODE_DTYPES = [
    ("exact", NODE),
    ("native-order", node_dtype("=u8", "=f4")),
    ("aligned", node_dtype(align=True)),
    ("ulonglong", node_dtype("Q")),
    ("big-endian-edge_start", node_dtype(">u8")),
    ("big-endian-x", node_dtype(x=">f4")),
    ("signed-edge_start", node_dtype("<i8")),
    ("renamed-field", node_dtype(names=("centroid", "edge_first", "edge_count"))),
    ("swapped-fields", node_dtype(names=("centroid", "edge_count", "edge_start"))),
    ("unstructured-void", np.dtype("V24")),
    ("padded-itemsize", np.dtype({"names": list(NODE.names), "formats": [NODE[i] for i in range(3)],
                                  "offsets": [0, 8, 16], "itemsize": 32})),
    ("flat-centroid", np.dtype([("centroid", "<f4", (2,)), ("edge_start", "<u8"), ("edge_count", "<u8")])),
]
EDGE_DTYPES = [
    ("exact", EDGE),
    ("native-order", edge_dtype("=u8", "=u4")),
    ("big-endian-to", edge_dtype(">u8")),
    ("wide-cost", edge_dtype(cost="<u8", padding=False)),
    ("signed-cost", edge_dtype(cost="<i4")),
    ("no-padding", edge_dtype(padding=False)),
    ("renamed-field", edge_dtype(names=("to", "price", "left", "right"))),
    ("unstructured-void", np.dtype("V32")),
    ("bytes-dtype", np.dtype("S32")),
]


def as_dtype(records, dtype):
    """The records' bytes seen as `dtype`, or fresh zeroed elements of it
    when the sizes differ."""
    if dtype.itemsize == records.dtype.itemsize:
        return records.view(dtype)
    return np.zeros(len(records), dtype)


_temporary = tempfile.mkdtemp(prefix="meshway-boundary-")


def memory_mapped(records, writeable):
    path = os.path.join(_temporary, f"records-{os.getpid()}")
    size = max(records.nbytes, 1)
    with open(path, "wb") as f:
        f.write(records.tobytes() + b"\0" * (size - records.nbytes))
    mapped = np.memmap(path, dtype=records.dtype, mode="r+" if writeable else "r", shape=(len(records),))
    os.unlink(path)
    return mapped


def anonymous_mapping(records):
    block = mmap.mmap(-1, max(records.nbytes, 1))
    array = np.frombuffer(block, dtype=records.dtype, count=len(records))
    array[...] = records
    return array


# (name, function of records, dtype itemsize -> array-like)
def _misaligned(r):
    block = np.zeros(r.nbytes + 8, np.uint8)
    array = block[3:3 + r.nbytes].view(r.dtype)
    array[...] = r
    return array


def _inside_larger(r):
    big = np.zeros(len(r) + 5, r.dtype)
    big[2:2 + len(r)] = r
    return big[2:2 + len(r)]


def _view_of_view(r):
    big = np.zeros(len(r) + 4, r.dtype)
    big[1:1 + len(r)] = r
    return big[1:][:len(r)][...].view(r.dtype)


def _read_only(r):
    array = r.copy()
    array.flags.writeable = False
    return array


def _every_second(r):
    big = np.zeros(2 * len(r), r.dtype)
    big[::2] = r
    return big[::2]


def _reversed(r):
    return r[::-1].copy()[::-1]


def _subclass(r):
    return r.copy().view(RecordSubclass)


def _broadcast(r):
    # Every element the same record: stride 0, a length beyond memory.
    return np.broadcast_to(r[:1], (2**40,)) if len(r) else r.copy()


PLACEMENTS = [
    ("fresh", lambda r: r.copy()),
    ("misaligned", _misaligned),
    ("inside-larger", _inside_larger),
    ("view-of-view", _view_of_view),
    ("read-only", _read_only),
    ("memory-mapped", lambda r: memory_mapped(r, True)),
    ("memory-mapped-read-only", lambda r: memory_mapped(r, False)),
    ("anonymous-mapping", anonymous_mapping),
    ("every-second", _every_second),
    ("reversed", _reversed),
    ("subclass", _subclass),
    ("broadcast-huge", _broadcast),
    ("two-dimensional", lambda r: r.copy().reshape(len(r), 1)),
    ("zero-dimensional", lambda r: np.array(r[0]) if len(r) else np.zeros((), r.dtype)),
    ("record-scalar", lambda r: r[0] if len(r) else np.zeros(1, r.dtype)[0]),
    ("list-of-tuples", lambda r: r.tolist()),
    ("memoryview", lambda r: memoryview(r.copy())),
    ("none", lambda r: None),
    ("surrogate-type-name", lambda r: SurrogateName()),
    ("qualname-raises", lambda r: HiddenName()),
    ("qualname-raises-again", lambda r: HiddenNameAgain()),
    ("qualname-not-text", lambda r: NumberName()),
]


# ---------------------------------------------------------------------------
# Graphs.

COORDINATES = [0.0, 1.0, -1.0, 2.5, 3.0, 10.0, math.nan, math.inf, -math.inf, 3.4028234663852886e38,
               -0.0, 1e-45, 5e9]
COSTS = [0, 1, 1, 2, 3, 5, 2**31, U32_MAX - 1, U32_MAX]


def make_records(choose):
    n = choose.pick([0, 1, 2, 2, 3, 4, 5, 6, 8])
    m = choose.integer(0, 2 * n + 2)
    hostile = choose.chance(3)

    def index(bound):
        if hostile and choose.chance(6):
            return choose.pick([bound, bound + 1, U64_MAX])
        return choose.integer(0, max(bound - 1, 0))

    def point():
        return (choose.pick(COORDINATES), choose.pick(COORDINATES))

    nodes = np.zeros(n, NODE)
    for i in range(n):
        if hostile and choose.chance(6):
            first = choose.pick([0, 1, m, m + 1, U64_MAX])
            count = choose.pick([0, 1, m + 1, U64_MAX, (U64_MAX - first + 1) % 2**64])
        else:
            first = choose.integer(0, m)
            count = choose.integer(0, min(m - first, 3))
        nodes[i] = (point(), first, count)
    edges = np.zeros(m, EDGE)
    for i in range(m):
        edges[i] = (index(n), choose.pick(COSTS), point(), point(), choose.pick([0, U32_MAX]))
    return nodes, edges


def huge_records(choose):
    # Many nodes, each with no edges: the search's work arrays are large,
    # and the model needs to look at few of them.
    n = choose.pick([2**12, 2**18])
    return np.zeros(n, NODE), np.zeros(0, EDGE)


# ---------------------------------------------------------------------------
# Values for the scalar arguments.

def plain_values(choose, kind, bound):
    """A value without hooks for a conversion of `kind`."""
    if kind == "point":
        return choose.pick([
            lambda: Point(choose.pick(COORDINATES), choose.pick(COORDINATES)),
            lambda: Point(choose.pick(COORDINATES), choose.pick(COORDINATES)),
            lambda: (1.0, 2.0),
            lambda: None,
            lambda: Edge(0, 0, Point(0, 0), Point(0, 0)),
            lambda: SurrogateName(),
            lambda: HiddenName(),
            lambda: HiddenNameAgain(),
            lambda: NumberName(),
        ])()
    small = choose.integer(0, bound + 1)
    return choose.pick([
        small, small, small, True, False, -1, U32_MAX, U32_MAX + 1, 2**63 - 1, 2**63, U64_MAX,
        2**64, -2**63 - 1, np.uint64(small), np.int64(small), np.int8(-1), np.uint32(small),
        float(small), 0.5, math.nan, math.inf, -1e39, 1e39, 2**1024, "1", None, b"1",
        np.float64(small), np.float32(0.1), np.True_, IndexOnly(small), IndexOnly("x"),
    ])


def hostile_value(choose, bound, action=None):
    behaviour = choose.integer(0, 4)
    if behaviour in (0, 4):
        name, make = choose.pick(ERRORS)
        again = behaviour == 4
        choose.label(f"hostile-raises-{'again-' if again else ''}{name}")
        return Hostile(error=make(), action=action, again=again)
    if behaviour == 1:
        result = choose.pick(WRONG_RESULTS)
        choose.label(f"hostile-returns-{type(result).__name__}")
        return Hostile(result=result, action=action)
    if behaviour == 2:
        result = choose.pick([-1, 2**64, True, U64_MAX, 2.5e38])
        choose.label(f"hostile-returns-{result!r}")
        return Hostile(result=result, action=action)
    choose.label("hostile-returns-index")
    return Hostile(result=choose.integer(0, bound + 1), action=action)


def value_for(choose, kind, bound, action=None):
    if action is not None or choose.chance(6):
        if kind == "point":
            return plain_values(choose, kind, bound)
        return hostile_value(choose, bound, action)
    if choose.chance(3):
        return plain_values(choose, kind, bound)
    # Mostly a value that converts, so that later steps are reached.
    if kind == "point":
        return Point(choose.pick(COORDINATES), choose.pick(COORDINATES))
    if kind == "coordinate":
        return choose.pick(COORDINATES)
    return choose.integer(0, bound + (1 if choose.chance(4) else -1) if bound else 1)


# ---------------------------------------------------------------------------
# Calls.

def safe_repr(obj):
    try:
        return repr(obj)[:200]
    except Exception:
        return f"<{type(obj).__name__} without repr>"


class Call:
    """One call: `thunk()` makes it; `check(outcome)` checks what it gave."""

    description = ""

    def __repr__(self):
        args = ", ".join(safe_repr(a) for a in self.args)
        keywords = ", ".join(f"{safe_repr(k)}={safe_repr(v)}" for k, v in self.keywords)
        return f"<{self.description}: ({args}; {keywords})>"


def keyword_variant(choose, params, values):
    """(args, keywords) binding `values` to `params`, or a near miss of it."""
    values = list(values)
    split = choose.integer(0, len(params))
    args = values[:split]
    keywords = [(p, v) for p, v in zip(params[split:], values[split:])]
    if len(keywords) > 1 and choose.chance(2):
        order = list(range(len(keywords)))
        i, j = choose.integer(0, len(order) - 1), choose.integer(0, len(order) - 1)
        order[i], order[j] = order[j], order[i]
        keywords = [keywords[k] for k in order]
    variant = choose.integer(0, 19)
    choose.label("binding-" + {0: "too-many", 1: "missing", 2: "twice", 3: "unknown-name",
                               4: "name-subclass"}.get(variant, "plain"))
    if variant == 0:
        args = args + [0] * choose.integer(1, 2)  # too many positional arguments
    elif variant == 1 and (args or keywords):
        # one argument left out
        if keywords and choose.chance(2):
            keywords.pop(choose.integer(0, len(keywords) - 1))
        elif args:
            args.pop()
    elif variant == 2:
        name = choose.pick(params)  # a parameter given twice
        keywords.insert(choose.integer(0, len(keywords)), (name, 0))
    elif variant == 3:
        name = choose.pick(["z", "X", params[0].upper(), params[-1] + "_", "caf\u00e9", "\udcff",
                            KeywordName("z"), KeywordName(params[0]), KeywordNameAgain("z")])
        choose.label(f"binding-unknown-name-{ascii(str.__str__(name))}-{type(name).__name__}")
        keywords.insert(choose.integer(0, len(keywords)), (name, 0))
    elif variant == 4 and choose.chance(2):
        keywords = [(p if isinstance(p, KeywordName) else KeywordName(p), v) for p, v in keywords]
    # A dict holds each name once.
    unique = []
    for name, value in keywords:
        if all(name != other for other, _ in unique):
            unique.append((name, value))
    return args, unique


def call_with(function, args, keywords):
    kwargs = dict(keywords)
    return lambda: function(*args, **kwargs)


def run_outcome(thunk):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return "result", thunk()
    except BaseException as error:  # noqa: B902 - every exception is an outcome here
        return "raised", error


def is_panic(error):
    return type(error).__name__ == "PanicException" and not isinstance(error, Exception)


def check_failure(error, expected, where):
    if isinstance(expected, Raised):
        assert error is expected.error, f"{where}: expected the caller's {expected.error!r}, got {error!r}"
    elif isinstance(expected, Prefixed):
        assert type(error) is TypeError and error is not None, f"{where}: expected TypeError, got {error!r}"
        assert error.args == (f"argument '{expected.name}': {expected.text}",), f"{where}: {error.args!r}"
        assert error.__cause__ is expected.cause, f"{where}: cause {error.__cause__!r}"
    elif isinstance(expected, Error):
        assert type(error) is expected.cls, f"{where}: expected {expected.cls.__name__}, got {error!r}"
        assert str(error) in expected.messages, f"{where}: message {str(error)!r}, expected {expected.messages!r}"
    elif isinstance(expected, Panic):
        assert is_panic(error), f"{where}: expected a PanicException, got {error!r}"
        assert len(error.args) == 1 and error.args[0] in expected.messages, \
            f"{where}: panic {error.args!r}, expected {expected.messages!r}"
    else:
        raise AssertionError(f"{where}: unexpected failure {error!r}, expected {expected!r}")


def first_failure(conversions):
    """Runs (name, kind, obj) in order; the values, or the first failure."""
    values = []
    for name, kind, obj in conversions:
        outcome = CONVERSIONS[kind](obj)
        if not isinstance(outcome, Value):
            return named(name, outcome)
        values.append(narrowed(kind, outcome.value))
    return values


class ConstructorCall(Call):
    KINDS = {
        Point: [("x", "coordinate"), ("y", "coordinate")],
        Edge: [("to", "u64"), ("cost", "u32"), ("left", "point"), ("right", "point")],
        Node: [("centroid", "point"), ("edge_start", "u64"), ("edge_count", "u64")],
    }

    def __init__(self, choose):
        self.cls = choose.pick([Point, Edge, Node])
        params = self.KINDS[self.cls]
        values = [value_for(choose, kind, 4) for _, kind in params]
        self.names = [name for name, _ in params]
        self.args, self.keywords = keyword_variant(choose, self.names, values)
        self.via_new = choose.chance(4)
        if self.via_new:
            function = lambda *a, **k: self.cls.__new__(self.cls, *a, **k)  # noqa: E731
        else:
            function = self.cls
        self.thunk = call_with(function, self.args, self.keywords)
        self.description = f"{self.cls.__name__}{'.__new__' if self.via_new else ''}"
        choose.label(f"new-{self.description}")

    def check(self, outcome):
        slots = expect_binding(f"{self.cls.__name__}.__new__()", self.names, self.args, self.keywords)
        if isinstance(slots, Error):
            expected = slots
        else:
            expected = first_failure([(n, k, v) for (n, k), v in zip(self.KINDS[self.cls], slots)])
        if isinstance(expected, list):
            assert outcome[0] == "result", f"{self.description}: raised {outcome[1]!r}"
            obj = outcome[1]
            assert type(obj) is self.cls
            read = [read_back(getattr(obj, name)) for name in self.names]
            assert same_values(read, expected), (self.description, read, expected)
        else:
            assert outcome[0] == "raised", f"{self.description}: returned, expected {expected!r}"
            check_failure(outcome[1], expected, self.description)


def read_back(value):
    if type(value) is Point:
        return (value.x, value.y)
    return value


def same_values(a, b):
    def same(x, y):
        if isinstance(x, tuple):
            return isinstance(y, tuple) and len(x) == len(y) and all(same(p, q) for p, q in zip(x, y))
        if isinstance(x, float) and isinstance(y, float):
            return x == y or (math.isnan(x) and math.isnan(y))
        return type(x) is type(y) and x == y
    return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))


class SetterCall(Call):
    def __init__(self, choose):
        self.cls = choose.pick([Point, Edge, Node])
        params = ConstructorCall.KINDS[self.cls]
        self.obj = {
            Point: lambda: Point(1.0, 2.0),
            Edge: lambda: Edge(3, 4, Point(5.0, 6.0), Point(7.0, 8.0)),
            Node: lambda: Node(Point(9.0, 10.0), 11, 12),
        }[self.cls]()
        self.name, self.kind = choose.pick(params)
        self.before = [read_back(getattr(self.obj, n)) for n, _ in params]
        self.delete = choose.chance(8)
        self.value = value_for(choose, self.kind, 4)
        self.foreign = None
        if choose.chance(8):
            # The attribute's descriptor applied to an object of another class.
            self.foreign = choose.pick([Point(0, 0), Edge(0, 0, Point(0, 0), Point(0, 0)),
                                        Node(Point(0, 0), 0, 0), 1.5])
            if type(self.foreign) is self.cls:
                self.foreign = None
        descriptor = self.cls.__dict__[self.name]
        if self.delete:
            self.thunk = lambda: delattr(self.obj, self.name)
        elif self.foreign is not None:
            self.thunk = lambda: descriptor.__set__(self.foreign, self.value)
        else:
            self.thunk = lambda: setattr(self.obj, self.name, self.value)
        self.description = f"{self.cls.__name__}.{self.name} {'deleted' if self.delete else 'set'}"
        self.args, self.keywords = [self.foreign or self.obj, self.value], []
        choose.label(f"set-{self.cls.__name__}.{self.name}")
        if self.delete:
            choose.label("set-delete")
        if self.foreign is not None:
            choose.label(f"set-foreign-{type(self.foreign).__name__}")

    def check(self, outcome):
        params = ConstructorCall.KINDS[self.cls]
        if self.delete:
            expected = Error(AttributeError, "can't delete attribute")
        elif self.foreign is not None:
            other = type(self.foreign)
            other_name = f"builtins.{other.__name__}" if other in (Point, Edge, Node) else other.__name__
            expected = Error(TypeError,
                             f"'?' object expected, got '{other.__name__}' instead" if PYPY else
                             f"descriptor '{self.name}' for 'builtins.{self.cls.__name__}' objects "
                             f"doesn't apply to a '{other_name}' object")
        else:
            expected = first_failure([(self.name, self.kind, self.value)])
        after = [read_back(getattr(self.obj, n)) for n, _ in params]
        if isinstance(expected, list):
            assert outcome == ("result", None), f"{self.description}: {outcome!r}"
            wanted = [expected[0] if n == self.name else b for (n, _), b in zip(params, self.before)]
            assert same_values(after, wanted), (self.description, after, wanted)
        else:
            assert outcome[0] == "raised", f"{self.description}: succeeded, expected {expected!r}"
            check_failure(outcome[1], expected, self.description)
            assert same_values(after, self.before), f"{self.description}: a failed write changed {after!r}"


# What a hook does to the arrays while find_path holds their borrows.
def grow(array, fill):
    def action():
        array.resize(len(array) + 2, refcheck=False)
        array[-2:] = fill
    return action


def shrink(array):
    return lambda: array.resize(max(len(array) - 1, 0), refcheck=False)


def rewrite(array, field, value):
    def action():
        if len(array):
            array[field][0] = value
    return action


def retype(array):
    def action():
        array.dtype = np.uint8
    return action


def rename(array):
    def action():
        array.dtype = np.dtype(array.dtype.descr)  # same layout, new descriptor object
    return action


class FindPathCall(Call):
    PARAMS = ["nodes", "edges", "start", "target", "target_point"]

    def __init__(self, choose):
        huge = choose.chance(40)
        records = huge_records(choose) if huge else make_records(choose)
        self.placements = []
        arrays = []
        for records_of, dtypes in zip(records, (NODE_DTYPES, EDGE_DTYPES)):
            dtype_name, dtype = choose.pick(dtypes) if choose.chance(6) else dtypes[0]
            placement_name, place = choose.pick(PLACEMENTS) if choose.chance(4) else PLACEMENTS[0]
            if huge:
                placement_name, place = "huge", lambda r: r  # fresh already; a copy costs
            arrays.append(place(as_dtype(records_of, dtype)))
            self.placements.append(f"{dtype_name}/{placement_name}")
            which = "nodes" if dtypes is NODE_DTYPES else "edges"
            choose.label(f"{which}-dtype-{dtype_name}")
            choose.label(f"{which}-{placement_name}")
        if choose.chance(12) and isinstance(arrays[0], np.ndarray) and arrays[0].nbytes >= 32 \
                and arrays[0].ndim == 1 and arrays[0].flags.c_contiguous:
            # nodes and edges over the same memory
            arrays[1] = arrays[0].view(np.uint8)[: arrays[0].nbytes // 32 * 32].view(EDGE)
            self.placements[1] = "shared-memory"
            choose.label("edges-sharing-nodes-memory")
        self.nodes, self.edges = arrays
        n = len(records[0])
        self.inner = []
        self.inner_expected = []
        values = [self.nodes, self.edges,
                  self.index_value(choose, n, "start"), self.index_value(choose, n, "target"),
                  value_for(choose, "point", n)]
        self.args, self.keywords = keyword_variant(choose, self.PARAMS, values)
        # Acceptance as the call will find the arguments: hooks change the
        # arrays only after both were accepted.
        self.refused = {}
        for obj in self.args + [v for _, v in self.keywords]:
            for name, dtype in (("nodes", NODE), ("edges", EDGE)):
                if not (isinstance(obj, np.ndarray) and obj.ndim == 1 and obj.dtype == dtype):
                    self.refused[id(obj), name] = named(
                        name, Error(TypeError, f"'{type_text(obj)}' object cannot be cast as 'ndarray'"))
        self.thunk = call_with(find_path, self.args, self.keywords)
        self.exclusive = None
        if choose.chance(10):
            # Another module holds an exclusive borrow of one array.
            candidate = choose.pick([self.nodes, self.edges])
            if isinstance(candidate, np.ndarray) and candidate.flags.writeable:
                self.exclusive = candidate
                choose.label("exclusively-borrowed-" + ("nodes" if candidate is self.nodes else "edges"))
                self.thunk = self.holding_exclusive(self.thunk)
        self.description = f"find_path nodes={self.placements[0]} edges={self.placements[1]}"

    def holding_exclusive(self, thunk):
        def call():
            table = borrow_helper.table()
            code = table.acquire_exclusive(self.exclusive)
            assert code == 0, f"exclusive borrow refused with {code}"
            try:
                return thunk()
            finally:
                table.release_exclusive(self.exclusive)
        return call

    def index_value(self, choose, n, which):
        if not choose.chance(4):
            return value_for(choose, "u64", n)
        nodes, edges = self.nodes, self.edges
        actions = []
        if isinstance(nodes, np.ndarray) and nodes.dtype == NODE and nodes.ndim == 1:
            if self.placements[1] != "shared-memory":
                # resize(refcheck=False) frees the memory that views of it
                # still show: NumPy's own use after free, not meshway's.
                actions += [grow(nodes, ((1.0, 1.0), 0, 0)), shrink(nodes)]
            actions += [rewrite(nodes, "edge_start", 5), rewrite(nodes, "edge_count", U64_MAX),
                        retype(nodes), rename(nodes)]
        if isinstance(edges, np.ndarray) and edges.dtype == EDGE and edges.ndim == 1:
            actions += [grow(edges, (0, 1, (0, 0), (1, 1), 0)), shrink(edges), rewrite(edges, "to", 7),
                        retype(edges)]
        actions += [self.reenter(choose), self.reenter_panic(), self.construct_inside(choose)]
        action = choose.pick(actions)
        parts = action.__qualname__.split(".")
        choose.label(f"{which}-hook-{parts[1] if parts[0] == 'FindPathCall' else parts[0]}")
        return hostile_value(choose, n, action)

    def reenter(self, choose):
        start, target = choose.integer(0, 3), choose.integer(0, 3)
        point = Point(0.5, 0.25)

        def action():
            self.inner.append(run_outcome(lambda: find_path(self.nodes, self.edges, start, target, point)))
            self.inner_expected.append(self.expect_inner(start, target, (0.5, 0.25)))
        return action

    def reenter_panic(self):
        # A panic of an inner call let out of the hook: the outer call
        # resumes it as its own.
        def action():
            self.inner.append(run_outcome(lambda: find_path(self.nodes, self.edges, U64_MAX, 0, Point(0, 0))))
            self.inner_expected.append(self.expect_inner(U64_MAX, 0, (0.0, 0.0)))
            kind, error = self.inner[-1]
            if kind == "raised":
                raise error
        return action

    def expect_inner(self, start, target, point):
        # Earlier hooks may have retyped the arrays since they were accepted.
        for name, array, dtype in (("nodes", self.nodes, NODE), ("edges", self.edges, EDGE)):
            if not (array.ndim == 1 and array.dtype == dtype):
                return named(name, Error(TypeError, f"'{type_text(array)}' object cannot be cast as 'ndarray'"))
        return expect_search(self.nodes, self.edges, start, target, point)

    def construct_inside(self, choose):
        def action():
            point = Point(1.0, 2.0)
            point.x = 3.0
            Node(point, 1, 2).centroid = point
        return action

    def check(self, outcome):
        for inner, expected in zip(self.inner, self.inner_expected):
            check_search(inner, expected, "inner find_path")
        slots = expect_binding("find_path()", self.PARAMS, self.args, self.keywords)
        if isinstance(slots, Error):
            assert outcome[0] == "raised", f"{self.description}: returned {outcome!r}"
            check_failure(outcome[1], slots, self.description)
            return
        nodes, edges, start, target, point = slots
        expected = None
        for name, array in (("nodes", nodes), ("edges", edges)):
            if (id(array), name) in self.refused:
                expected = self.refused[id(array), name]
                break
            if self.exclusive is not None and (array is self.exclusive or (
                    self.placements[1] == "shared-memory" and np.shares_memory(array, self.exclusive))):
                # edges over the nodes' memory from the same start: the keys conflict
                expected = Panic(f"Array '{name}' is already borrowed: another module holds an exclusive "
                                 "borrow of its memory")
                break
        if expected is None:
            expected = first_failure([("start", "u64", start), ("target", "u64", target),
                                      ("target_point", "point", point)])
        if isinstance(expected, list):
            expected = expect_search(nodes, edges, *expected)
        check_search(outcome, expected, self.description)


def expect_search(nodes, edges, start, target, point):
    """The outcome of the search steps of find_path on the arrays as they are."""
    messages = []
    arrays = []
    for name, array, dtype in (("nodes", nodes, NODE), ("edges", edges, EDGE)):
        if not (array.flags.c_contiguous or array.flags.f_contiguous):
            return Panic(f"Array '{name}' is not contiguous")
        if array.dtype.itemsize != dtype.itemsize:
            return Panic(f"Array '{name}' changed its data type after it was accepted")
        arrays.append(array.reshape(-1).view(dtype))
        if array.dtype != dtype:
            # retyped to another type of the same size: read as records
            messages.append(f"Array '{name}' changed its data type after it was accepted")
    try:
        path = model_search(arrays[0], arrays[1], start, target)
    except ModelPanic as failure:
        return Panic(str(failure), *messages)
    tail = [tuple(float(F32(v)) for v in point)]
    points = [(float(x), float(y)) for x, y in (path or [])] + tail
    return Value(points) if not messages else Panic(*messages, points=points)


def check_search(outcome, expected, where):
    if isinstance(expected, Value):
        assert outcome[0] == "result", f"{where}: raised {outcome[1]!r}, expected {expected.value!r}"
        result = outcome[1]
        assert type(result) is list and all(type(p) is Point for p in result), f"{where}: {result!r}"
        read = [(p.x, p.y) for p in result]
        assert same_values(read, expected.value), f"{where}: {read!r}, expected {expected.value!r}"
        return
    if isinstance(expected, Panic) and getattr(expected, "points", None) is not None and outcome[0] == "result":
        read = [(p.x, p.y) for p in outcome[1]]
        assert same_values(read, expected.points), f"{where}: {read!r}, expected {expected.points!r}"
        return
    assert outcome[0] == "raised", f"{where}: returned {outcome[1]!r}, expected {expected!r}"
    check_failure(outcome[1], expected, where)


ENTRY_POINTS = [FindPathCall, FindPathCall, FindPathCall, ConstructorCall, SetterCall]


def make_call(choose):
    call = choose.pick(ENTRY_POINTS)(choose)
    call.labels = choose.labels
    return call


class StandardError:
    """Captures what is written to file descriptor 2 around a call."""

    def __init__(self):
        # A named file survives a crash inside the call, with its report.
        path = os.environ.get("MESHWAY_BOUNDARY_STDERR")
        self.file = open(path, "w+b") if path else tempfile.TemporaryFile(mode="w+b")

    def __enter__(self):
        sys.stderr.flush()
        self.saved = os.dup(2)
        self.file.seek(0)
        self.file.truncate()
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        sys.stderr.flush()
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode("utf-8", "replace")
        return False


_stderr = None


def check(call):
    """Makes the call and checks its outcome; AssertionError on a fault."""
    global _stderr
    if _stderr is None:
        _stderr = StandardError()
    table = borrow_helper.table()
    before = table.borrowed_keys()
    with _stderr:
        outcome = run_outcome(call.thunk)
    text = _stderr.text
    if outcome[0] == "raised" and isinstance(outcome[1], AssertionError):
        raise outcome[1]
    after = table.borrowed_keys()
    assert after == before, f"{call.description}: {after - before} borrows left in the table"
    call.check(outcome)
    if outcome[0] == "raised" and is_panic(outcome[1]):
        message = outcome[1].args[0]
        if "Traceback (most recent call last)" in text:
            pass  # a resumed panic: notice and traceback instead of a report
        else:
            lines = text.splitlines()
            assert any(line.startswith("thread '") and " failed at src/" in line and line.endswith(":")
                       and lines[i + 1:i + 1 + message.count("\n") + 1] == message.split("\n")
                       for i, line in enumerate(lines)), f"{call.description}: no report of {message!r} in {text!r}"
    if os.environ.get("MESHWAY_BOUNDARY_VERBOSE"):
        print(call.description, outcome, file=sys.__stdout__)
