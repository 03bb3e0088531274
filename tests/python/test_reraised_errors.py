"""Hooks that raise again an exception raised and caught earlier, called
tens of thousands of times in a hot loop: every conversion and message of
every entry point that runs the caller's Python code.

With PyPy's JIT on, such an exception's traceback holds a frame whose caller
the JIT has already discarded, and PyPy's PyErr_Fetch, converting that
traceback for C, ends the process (after about a thousand calls). The module
takes these exceptions in Python instead; here each case runs its loop in a
fresh interpreter (one abort cannot hide another) and checks every outcome:
the class, the arguments, the chaining and, for the last call, the frames
the caller sees, which are CPython's on both interpreters.
"""
import os

import pytest

from support import PYPY, run_fresh

ITERATIONS = 50_000

LOOP = """
import os
import sys
import traceback

import numpy as np

from meshway import Edge, Node, Point, find_path
from support import EDGE, NODE, PYPY

P = Point(1.0, 2.0)
NODES = np.zeros(2, NODE)
EDGES = np.zeros(0, EDGE)


def raised(error):
    try:
        raise error
    except BaseException as caught:
        return caught


def caught_earlier(error):
    # raised() has returned into this frame, which the traceback does not
    # show; in JIT-compiled code PyPy has dropped it by the time it is read.
    return raised(error)


class Hook:
    # Every hook raises again what make() gives, after raising and catching
    # it in caught_earlier.
    def __init__(self, make):
        self.make = make
        self.last = None

    def fire(self):
        self.last = caught_earlier(self.make())
        raise self.last

    def __index__(self):
        self.fire()

    def __float__(self):
        self.fire()


class IndexOnly:
    def __init__(self, hook):
        self.hook = hook

    def __index__(self):
        self.hook.fire()


class Text:
    # str() and repr() fail, as the hook does.
    def __init__(self, hook):
        self.hook = hook

    def __str__(self):
        self.hook.fire()

    def __repr__(self):
        self.hook.fire()


class KeywordName(str):
    def __str__(self):
        HOOK.fire()

    def __repr__(self):
        HOOK.fire()


class NameHook(type):
    def __getattribute__(cls, name):
        if name in ARMED:
            HOOK.fire()
        return type.__getattribute__(cls, name)


# The names whose lookup on a NameHook class runs the hook. PyPy reads a
# class's __name__ itself when the class first reaches C code, and ends the
# process if that fails, so __name__ is armed only after that.
ARMED = {{"__qualname__"}}


class Named(metaclass=NameHook):
    pass


class NamedKeyword(KeywordName, metaclass=NameHook):
    pass


def with_cause(error, cause):
    error.__cause__ = cause
    return error


def panic():
    try:
        find_path(NODES, EDGES, 7, 0, P)
    except BaseException as error:
        return error


unraisable = []
sys.unraisablehook = lambda report: unraisable.append(type(report.exc_value).__name__)
HOOK = Hook({make})
{setup}
log = os.open({log!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.dup2(log, 2)  # failure reports and the unraisable's fallbacks

def outcome_text(error):
    if error is None:
        return "no error"
    args = tuple(a if type(a) in (str, int) else type(a).__name__ for a in error.args)
    return (f"{{type(error).__name__}}{{args}} cause {{type(error.__cause__).__name__}} "
            f"context {{type(error.__context__).__name__}} same {{error is HOOK.last}}")


def run():
    expected = {expected!r}
    for i in range({iterations}):
        try:
            {call}
        except BaseException as caught:
            error = caught
        else:
            error = None
        text = outcome_text(error)
        if text != expected:
            print(f"call {{i}}: {{text}}")
            return None
    return error


error = run()
frames = [] if error is None else [f.name for f in traceback.extract_tb(error.__traceback__)]
print(outcome_text(error))
print(" ".join(frames))
print(f"{{len(unraisable)}} unraisable {{' '.join(sorted(set(unraisable)))}}".rstrip())
"""

VALUE = "lambda: ValueError('x')"
TYPE = "lambda: with_cause(TypeError('x'), KeyError('k'))"
INTERRUPT = "lambda: KeyboardInterrupt('x')"
UNPRINTABLE = "lambda: TypeError(Text(TEXT_HOOK))"
# What the caller sees: outcome of every call, frames of the last.
PASSED = "{cls}('x',) cause NoneType context NoneType same True"
RENAMED = "TypeError(\"argument '{name}': x\",) cause KeyError context NoneType same False"
HOOK_FRAMES = "run __index__ fire raised"
FLOAT_FRAMES = "run __float__ fire raised"
CAST = "TypeError(\"argument '{name}': '{type}' object cannot be cast as '{target}'\",) " \
       "cause NoneType context NoneType same False"
# PyPy reads a type's name through attribute lookup, which runs the
# metaclass; CPython reads the type's own.
NAMED = "<failed to extract type name>" if PYPY else "Named"
NO_UNRAISABLE = "0 unraisable"
UNPRINTABLE_ARGUMENT = "TypeError(\"argument '{name}': <unprintable TypeError object>\",) " \
                       "cause NoneType context NoneType same False"

CASES = {
    # find_path
    "find_path start": (VALUE, "", "find_path(NODES, EDGES, HOOK, 0, P)", PASSED.format(cls="ValueError"),
                        HOOK_FRAMES, NO_UNRAISABLE),
    "find_path target": (TYPE, "", "find_path(NODES, EDGES, 0, HOOK, P)", RENAMED.format(name="target"),
                         "run", NO_UNRAISABLE),
    "find_path start interrupted": (INTERRUPT, "", "find_path(NODES, EDGES, HOOK, 0, P)",
                                    PASSED.format(cls="KeyboardInterrupt"), HOOK_FRAMES, NO_UNRAISABLE),
    "find_path nodes type name": (VALUE, "", "find_path(Named(), EDGES, 0, 0, P)",
                                  CAST.format(name="nodes", type=NAMED, target="ndarray"), "run",
                                  NO_UNRAISABLE),
    "find_path target_point type name": (VALUE, "", "find_path(NODES, EDGES, 0, 0, Named())",
                                         CAST.format(name="target_point", type=NAMED, target="Point"), "run",
                                         NO_UNRAISABLE),
    "find_path keyword name": (
        VALUE, "NAME = KeywordName('z')", "find_path(NODES, EDGES, 0, 0, P, **{NAME: 1})",
        "TypeError(\"find_path() got an unexpected keyword argument '<unprintable KeywordName object>'\",) "
        "cause NoneType context NoneType same False", "run", "50000 unraisable ValueError"),
    "find_path start unprintable": (
        UNPRINTABLE, "TEXT_HOOK = Hook(lambda: RuntimeError('x'))", "find_path(NODES, EDGES, HOOK, 0, P)",
        UNPRINTABLE_ARGUMENT.format(name="start"), "run", "50000 unraisable RuntimeError"),
    "find_path start panic": (
        "panic", "", "find_path(NODES, EDGES, HOOK, 0, P)",
        "PanicException('index out of bounds: the len is 2 but the index is 7',) cause NoneType "
        "context NoneType same False", "run", NO_UNRAISABLE),
    # Point
    "Point x": (VALUE, "", "Point(HOOK, 0.0)", PASSED.format(cls="ValueError"), FLOAT_FRAMES, NO_UNRAISABLE),
    "Point y through __index__": (TYPE, "", "Point(0.0, IndexOnly(HOOK))", RENAMED.format(name="y"), "run",
                                  NO_UNRAISABLE),
    # The type's name of an unprintable name is looked up too.
    "Point keyword name": (
        VALUE, "NAME = NamedKeyword('z')\ntry:\n    Point(0.0, **{NAME: 1})\nexcept TypeError:\n    pass\n"
               "unraisable.clear()\nARMED.add('__name__')", "Point(0.0, **{NAME: 1})",
        "TypeError(\"Point.__new__() got an unexpected keyword argument '{}'\",) "
        "cause NoneType context NoneType same False".format(
            "<unprintable object>" if PYPY else "<unprintable NamedKeyword object>"),
        "run", "50000 unraisable ValueError"),
    # Edge
    "Edge to": (INTERRUPT, "", "Edge(HOOK, 0, P, P)", PASSED.format(cls="KeyboardInterrupt"), HOOK_FRAMES,
                NO_UNRAISABLE),
    "Edge cost": (TYPE, "", "Edge(0, HOOK, P, P)", RENAMED.format(name="cost"), "run", NO_UNRAISABLE),
    # An unsigned 32-bit value: the hook's class kept, as for the 64-bit ones.
    "Edge cost value": (VALUE, "", "Edge(0, HOOK, P, P)", PASSED.format(cls="ValueError"), HOOK_FRAMES,
                        NO_UNRAISABLE),
    "Edge left type name": (VALUE, "", "Edge(0, 0, Named(), P)",
                            CAST.format(name="left", type=NAMED, target="Point"), "run", NO_UNRAISABLE),
    # Node
    "Node centroid type name": (VALUE, "", "Node(Named(), 0, 0)",
                                CAST.format(name="centroid", type=NAMED, target="Point"), "run", NO_UNRAISABLE),
    "Node edge_start": (VALUE, "", "Node(P, HOOK, 0)", PASSED.format(cls="ValueError"), HOOK_FRAMES,
                        NO_UNRAISABLE),
    "Node edge_count": (TYPE, "", "Node(P, 0, HOOK)", RENAMED.format(name="edge_count"), "run", NO_UNRAISABLE),
    # Setters
    "set Point y": (VALUE, "OBJECT = Point(0.0, 0.0)", "OBJECT.y = HOOK", PASSED.format(cls="ValueError"),
                    FLOAT_FRAMES, NO_UNRAISABLE),
    "set Edge cost": (INTERRUPT, "OBJECT = Edge(0, 0, P, P)", "OBJECT.cost = HOOK",
                      PASSED.format(cls="KeyboardInterrupt"), HOOK_FRAMES, NO_UNRAISABLE),
    "set Node edge_start": (TYPE, "OBJECT = Node(P, 0, 0)", "OBJECT.edge_start = HOOK",
                            RENAMED.format(name="edge_start"), "run", NO_UNRAISABLE),
    "set Edge right type name": (VALUE, "OBJECT = Edge(0, 0, P, P)", "OBJECT.right = Named()",
                                 CAST.format(name="right", type=NAMED, target="Point"), "run", NO_UNRAISABLE),
    # Pickling refuses after converting the protocol.
    "Point __reduce_ex__ protocol": (TYPE, "", "P.__reduce_ex__(HOOK)", PASSED.format(cls="TypeError").replace(
        "cause NoneType", "cause KeyError"), HOOK_FRAMES, NO_UNRAISABLE),
    # PyPy lets a mixin make a subclass, whose metaclass the check of an
    # unknown attribute then meets.
    "set unknown attribute of a subclass": (
        VALUE, "class Mixin:\n    def __init_subclass__(cls): pass\n"
               "class Sub(Mixin, Point, metaclass=NameHook): pass\nOBJECT = object.__new__(Sub)\n"
               "ARMED = {'__mro__'}",
        "OBJECT.unknown = 1", PASSED.format(cls="ValueError"), "run __getattribute__ fire raised",
        NO_UNRAISABLE),
}
PYPY_ONLY = {"set unknown attribute of a subclass"}


@pytest.mark.slow
@pytest.mark.parametrize("name", list(CASES))
def test_hook_raising_again_an_error_caught_earlier(name, tmp_path):
    if name in PYPY_ONLY and not PYPY:
        pytest.skip("CPython refuses the subclass")
    make, setup, call, expected, frames, unraisable = CASES[name]
    log = tmp_path / "stderr"
    source = LOOP.format(make=make, setup=setup, call=call, expected=expected, iterations=ITERATIONS,
                         log=str(log))
    # One BLAS thread: NumPy's start-up spins the others for a second.
    finished = run_fresh(source, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    report = log.read_text(errors="replace")[-3000:] if log.exists() else ""
    assert (finished.returncode, finished.stdout.splitlines()) == (0, [expected, frames, unraisable]), \
        finished.stdout[-3000:] + finished.stderr[-3000:] + report
