"""Hostile uses of the record classes: every route by which Python code can
make, retype, extend or reach into a Point, Edge or Node other than through
its constructor. CPython's type machinery refuses them; on PyPy the module's
own checks must, or at least keep the instance's memory out of reach.

Each case runs in a fresh interpreter, so that a crash fails that case
alone; after it, new records must still read back what they were given and
the collector must survive. Run as a script, the file runs every case one
after the other in its own process, for a memory checker to watch.
"""
import gc
import sys
import textwrap

import pytest

from support import PYPY

SAME = object()  # PyPy's outcome is CPython's

# What every case may use.
PRELUDE = """\
import copy, copyreg, gc, pickle, sys, weakref
import meshway
from meshway import Edge, Node, Point

p = Point(1.0, 2.0)
edge = Edge(1, 2, Point(3.0, 4.0), Point(5.0, 6.0))
node = Node(Point(7.0, 8.0), 9, 10)

class A:
    pass

class IndexOnly:
    def __index__(self):
        return 3

class Unprintable:
    def __str__(self):
        raise TypeError(self)
    __repr__ = __str__

class RaisesUnprintable:
    def __float__(self):
        raise TypeError(Unprintable())

class NoisyName(str):
    # An attribute name is taken by its text, never through these.
    def __str__(self):
        raise TypeError("no str")
    __repr__ = __str__

class Mixin:
    def __init_subclass__(cls, **kwargs):
        pass

class Meta(type):
    pass

# A __set_name__ hook sees the class being made before the class can refuse
# it, and keeps it.
kept = []

class Keep:
    def __set_name__(self, owner, name):
        kept.append(owner)

def describe(outcome):
    # One line: the exception's class and text, or "ok" and the value.
    kind, value = outcome
    if kind == "raised":
        return f"{type(value).__name__}: {value}"
    return f"ok: {value!r}"
"""

# Whatever the case did, the classes still make and read records, and the
# collector walks the heap.
EPILOGUE = """\
q = Point(1.5, -2.5)
e = Edge(2**64 - 1, 2**32 - 1, q, Point(3.25, 4.5))
n = Node(q, 5, 2**64 - 1)
read = ((q.x, q.y), (e.to, e.cost, e.left.x, e.left.y, e.right.x, e.right.y),
        (n.centroid.x, n.centroid.y, n.edge_start, n.edge_count))
assert read == ((1.5, -2.5), (2**64 - 1, 2**32 - 1, 1.5, -2.5, 3.25, 4.5), (1.5, -2.5, 5, 2**64 - 1)), read
for _ in range(3):
    gc.collect()
print("intact")
"""


def case_source(body):
    return (
        PRELUDE
        + "def case():\n"
        + textwrap.indent(textwrap.dedent(body).strip(), "    ")
        + "\n"
        + "try:\n    outcome = ('returned', case())\nexcept BaseException as error:\n    outcome = ('raised', error)\n"
        + "print(describe(outcome))\n"
        + "del outcome\n"
        + EPILOGUE
    )


def descriptor_text(name, owner, other):
    return f"descriptor '{name}' for 'builtins.{owner}' objects doesn't apply to a 'builtins.{other}' object"


NOT_BASE = "TypeError: type 'builtins.Point' is not an acceptable base type"
OBJECT_NEW = "TypeError: object.__new__(builtins.{0}) is not safe, use builtins.{0}.__new__()"
# PyPy's object.__new__ cannot be told apart from CPython's; the classes
# name an abstract method so that it refuses them at all.
PYPY_OBJECT_NEW = "TypeError: Can't instantiate abstract class {0} with abstract method __new__"
CANNOT_PICKLE = "TypeError: cannot pickle '{0}' object"

# (id, body of a function whose return value or exception is the outcome,
#  outcome on CPython, outcome on PyPy)
CASES = [
    # tp_new reached with a type other than its own class
    ("edge-new-point", "return Edge.__new__(Point, 1, 2, p, p)",
     "TypeError: builtins.Edge.__new__(builtins.Point): builtins.Point is not a subtype of builtins.Edge", SAME),
    ("node-new-edge", "return Node.__new__(Edge, p, 1, 2)",
     "TypeError: builtins.Node.__new__(builtins.Edge): builtins.Edge is not a subtype of builtins.Node", SAME),
    ("point-new-node", "return Point.__new__(Node, 1.0, 2.0)",
     "TypeError: builtins.Point.__new__(builtins.Node): builtins.Node is not a subtype of builtins.Point", SAME),
    ("point-new-int", "return Point.__new__(int, 1.0, 2.0)",
     "TypeError: builtins.Point.__new__(int): int is not a subtype of builtins.Point", SAME),
    ("point-new-python-class", "return Point.__new__(A, 1.0, 2.0)",
     "TypeError: builtins.Point.__new__(A): A is not a subtype of builtins.Point", SAME),
    ("point-new-not-a-type", "return Point.__new__(1, 1.0, 2.0)",
     "TypeError: builtins.Point.__new__(X): X is not a type object (int)", SAME),
    ("point-new-own-class", "return Point.__new__(Point, 1.0, 2.0).y", "ok: 2.0", SAME),
    ("type-call", "return type.__call__(Edge, 1, 2, p, p).to", "ok: 1", SAME),
    ("init-changes-nothing", "Point.__init__(p, 5.0, 6.0)\nreturn p.x", "ok: 1.0", SAME),
    # instances made without the constructor
    ("object-new-point", "return object.__new__(Point)", OBJECT_NEW.format("Point"), PYPY_OBJECT_NEW.format("Point")),
    ("object-new-edge", "return object.__new__(Edge)", OBJECT_NEW.format("Edge"), PYPY_OBJECT_NEW.format("Edge")),
    ("object-new-node", "return object.__new__(Node)", OBJECT_NEW.format("Node"), PYPY_OBJECT_NEW.format("Node")),
    ("super-new", "return super(Point, Point).__new__(Point)", OBJECT_NEW.format("Point"),
     PYPY_OBJECT_NEW.format("Point")),
    ("copyreg-reconstructor", "return copyreg._reconstructor(Edge, object, None)", OBJECT_NEW.format("Edge"),
     PYPY_OBJECT_NEW.format("Edge")),
    ("copyreg-newobj", "return copyreg.__newobj__(Point)",
     "TypeError: Point.__new__() missing 2 required positional arguments: 'x' and 'y'", SAME),
    # copying and pickling
    ("copy-point", "return copy.copy(p)", CANNOT_PICKLE.format("builtins.Point"), SAME),
    ("deepcopy-edge", "return copy.deepcopy(edge)", CANNOT_PICKLE.format("builtins.Edge"), SAME),
    ("pickle-node", "return pickle.dumps(node)", CANNOT_PICKLE.format("builtins.Node"), SAME),
    ("pickle-protocol-0", "return pickle.dumps(p, 0)", CANNOT_PICKLE.format("Point"), SAME),
    ("reduce-ex-2", "return edge.__reduce_ex__(2)", CANNOT_PICKLE.format("builtins.Edge"), SAME),
    ("reduce-ex-1", "return node.__reduce_ex__(1)", CANNOT_PICKLE.format("Node"), SAME),
    ("reduce", "return p.__reduce__()", CANNOT_PICKLE.format("Point"), SAME),
    # __class__ assignment on an instance
    ("point-to-edge", "p.__class__ = Edge",
     "TypeError: __class__ assignment: 'builtins.Edge' object layout differs from 'builtins.Point'", SAME),
    ("edge-to-point", "edge.__class__ = Point",
     "TypeError: __class__ assignment: 'builtins.Point' object layout differs from 'builtins.Edge'", SAME),
    ("node-to-edge-by-setattr", "object.__setattr__(node, '__class__', Edge)",
     "TypeError: __class__ assignment: 'builtins.Edge' object layout differs from 'builtins.Node'", SAME),
    ("point-to-python-class", "p.__class__ = A",
     "TypeError: __class__ assignment: 'A' deallocator differs from 'builtins.Point'", SAME),
    ("point-to-int", "p.__class__ = int",
     "TypeError: __class__ assignment only supported for mutable types or ModuleType subclasses", SAME),
    ("point-to-non-class", "p.__class__ = 1", "TypeError: __class__ must be set to a class, not 'int' object", SAME),
    ("delete-class", "del p.__class__", "TypeError: can't delete __class__ attribute", SAME),
    ("point-to-point", "p.__class__ = Point\nreturn (p.__class__ is Point, p.x)", "ok: (True, 1.0)", SAME),
    # object's own __class__ descriptor is past the classes' reach on PyPy:
    # the retyped instance is then refused by every field of its new class.
    ("object-descriptor-point-to-edge", "object.__dict__['__class__'].__set__(p, Edge)\nreturn p.left",
     "TypeError: __class__ assignment: 'builtins.Edge' object layout differs from 'builtins.Point'",
     "TypeError: 'Point' object cannot be cast as 'Edge'"),
    ("object-descriptor-write-after", "object.__dict__['__class__'].__set__(p, Edge)\np.right = p",
     "TypeError: __class__ assignment: 'builtins.Edge' object layout differs from 'builtins.Point'",
     "TypeError: 'Point' object cannot be cast as 'Edge'"),
    ("object-descriptor-edge-to-point-conversion",
     "object.__dict__['__class__'].__set__(edge, Point)\nreturn Node(edge, 0, 0)",
     "TypeError: __class__ assignment: 'builtins.Point' object layout differs from 'builtins.Edge'",
     "TypeError: argument 'centroid': 'Edge' object cannot be cast as 'Point'"),
    # An instance of a Python class made a Point: PyPy allows it; the record
    # it then shows is a fresh zero-filled one of the Point's own size, or,
    # when the object had already met native code, refused.
    ("python-object-to-point", "a = A()\na.__class__ = Point\nreturn (a.x, a.y)",
     "TypeError: __class__ assignment: 'builtins.Point' deallocator differs from 'A'", "ok: (0.0, 0.0)"),
    ("python-object-seen-to-point",
     "a = A()\ntry:\n    Node(a, 0, 0)\nexcept TypeError:\n    pass\na.__class__ = Point\nreturn a.x",
     "TypeError: __class__ assignment: 'builtins.Point' deallocator differs from 'A'",
     "TypeError: 'A' object cannot be cast as 'Point'"),
    # subclasses, by every route
    ("subclass", "class S(Point):\n    pass", NOT_BASE, SAME),
    ("subclass-by-type", "return type('S', (Edge,), {})",
     "TypeError: type 'builtins.Edge' is not an acceptable base type", SAME),
    ("subclass-by-metaclass", "class S(Node, metaclass=Meta):\n    pass",
     "TypeError: type 'builtins.Node' is not an acceptable base type", SAME),
    ("subclass-by-meta-call", "return Meta('S', (Point,), {})", NOT_BASE, SAME),
    ("subclass-with-own-init-subclass",
     "class S(Point):\n    def __init_subclass__(cls):\n        pass", NOT_BASE, SAME),
    ("subclass-with-mixin-after", "class S(Point, Mixin):\n    pass", NOT_BASE, SAME),
    # A mixin's __init_subclass__ comes first in the order of lookup: PyPy
    # makes the class, and the module refuses all its instances.
    ("mixin-subclass-new", "class S(Mixin, Point):\n    pass\nreturn Point.__new__(S, 1.0, 2.0)", NOT_BASE, SAME),
    ("mixin-subclass-object-new-read",
     "class S(Mixin, Point):\n    pass\nreturn object.__new__(S).x", NOT_BASE,
     "TypeError: 'case.<locals>.S' object cannot be cast as 'Point'"),
    ("mixin-subclass-object-new-write",
     "class S(Mixin, Point):\n    pass\nobject.__new__(S).y = 1.0", NOT_BASE,
     "TypeError: 'case.<locals>.S' object cannot be cast as 'Point'"),
    ("mixin-subclass-conversion",
     "class S(Mixin, Point):\n    pass\nreturn Edge(0, 0, p, object.__new__(S))", NOT_BASE,
     "TypeError: argument 'right': 'case.<locals>.S' object cannot be cast as 'Point'"),
    # a class kept by a __set_name__ hook before its refusal
    ("set-name-keeps-class",
     "try:\n    class S(Point):\n        hook = Keep()\nexcept TypeError as error:\n    refused = str(error)\n"
     "return refused, [Point.__new__(S, 1.0, 2.0) for S in kept]",
     "ok: (\"type 'builtins.Point' is not an acceptable base type\", [])", NOT_BASE),
    ("set-name-kept-class-object-new",
     "try:\n    class S(Edge):\n        hook = Keep()\nexcept TypeError:\n    pass\n"
     "return [object.__new__(S).cost for S in kept]",
     "ok: []", "TypeError: 'case.<locals>.S' object cannot be cast as 'Edge'"),
    # the PyPy layer's own marks taken away: what is left is still safe
    ("object-new-after-mark-removed", "del Point.__abstractmethods__\no = object.__new__(Point)\nreturn (o.x, o.y)",
     "AttributeError: __abstractmethods__", "ok: (0.0, 0.0)"),
    ("subclass-after-refusal-removed",
     "del Edge.__init_subclass__\nclass S(Edge):\n    pass\nreturn object.__new__(S).to",
     "AttributeError: type object 'builtins.Edge' has no attribute '__init_subclass__'",
     "TypeError: 'case.<locals>.S' object cannot be cast as 'Edge'"),
    ("subclass-after-refusal-removed-new",
     "del Node.__init_subclass__\nclass S(Node):\n    pass\nreturn S(p, 0, 0)",
     "AttributeError: type object 'builtins.Node' has no attribute '__init_subclass__'",
     "TypeError: type 'builtins.Node' is not an acceptable base type"),
    # attributes past the classes' setattro
    ("point-attribute", "p.z = 1", "AttributeError: 'builtins.Point' object has no attribute 'z'", SAME),
    ("object-setattr-field", "object.__setattr__(p, 'x', 3)\nreturn p.x", "ok: 3.0", SAME),
    ("attribute-name-str-subclass", "setattr(p, NoisyName('y'), 5.0)\nreturn p.y", "ok: 5.0", SAME),
    ("unknown-attribute-name-str-subclass", "setattr(edge, NoisyName('z'), 1)",
     "AttributeError: 'builtins.Edge' object has no attribute 'z'", SAME),
    ("object-delattr-field", "object.__delattr__(edge, 'cost')", "AttributeError: can't delete attribute", SAME),
    ("instance-dictionary", "return p.__dict__", "AttributeError: 'builtins.Point' object has no attribute '__dict__'",
     SAME),
    ("vars", "return vars(node)", "TypeError: vars() argument must have __dict__ attribute", SAME),
    # PyPy gives every instance of such a class a dictionary of its own that
    # object.__setattr__ writes to directly, and a weak reference list: the
    # module cannot take them away (see README, Known differences on PyPy).
    # Neither reaches the record.
    ("object-setattr-unknown", "object.__setattr__(p, 'z', 1)\nreturn (p.x, p.y)",
     "AttributeError: 'builtins.Point' object has no attribute 'z'", "ok: (1.0, 2.0)"),
    ("super-setattr-unknown", "super(Edge, edge).__setattr__('z', 1)\nreturn edge.cost",
     "AttributeError: 'builtins.Edge' object has no attribute 'z'", "ok: 2"),
    ("weak-reference", "return weakref.ref(p)() is p",
     "TypeError: cannot create weak reference to 'builtins.Point' object", "ok: True"),
    # descriptors of one class applied to another: refused on both, in
    # PyPy's own words there, before the module is reached
    ("point-getter-on-edge", "return Point.__dict__['x'].__get__(edge)",
     "TypeError: " + descriptor_text("x", "Point", "Edge"), "TypeError: '?' object expected, got 'Edge' instead"),
    ("edge-setter-on-point", "Edge.__dict__['left'].__set__(p, p)",
     "TypeError: " + descriptor_text("left", "Edge", "Point"), "TypeError: '?' object expected, got 'Point' instead"),
    ("node-getter-on-python-object", "return Node.__dict__['edge_count'].__get__(A())",
     "TypeError: descriptor 'edge_count' for 'builtins.Node' objects doesn't apply to a 'A' object",
     "TypeError: '?' object expected, got 'A' instead"),
    # conversions
    ("coordinate-through-index", "return Point(IndexOnly(), 0.0).x", "ok: 3.0", SAME),
    ("unprintable-conversion-error", "return Point(0.0, RaisesUnprintable())",
     "TypeError: argument 'y': <unprintable TypeError object>", SAME),
]

# The unraisable report that the unprintable error leaves on standard error.
UNRAISABLE = {"unprintable-conversion-error": "Exception ignored in: <object repr() failed>"}


def expected(name, cpython, pypy):
    outcome = cpython if not PYPY or pypy is SAME else pypy
    return f"{outcome}\nintact\n"


@pytest.mark.parametrize("name, body, cpython, pypy", CASES, ids=[case[0] for case in CASES])
def test_hostile_use(run_python, name, body, cpython, pypy):
    result = run_python(case_source(body))
    assert (result.returncode, result.stdout) == (0, expected(name, cpython, pypy)), result.stderr
    if name in UNRAISABLE:
        assert result.stderr.splitlines()[0] == UNRAISABLE[name]
    else:
        assert result.stderr == ""


def test_case_names_are_unique():
    assert len({case[0] for case in CASES}) == len(CASES)


def main():
    """Runs every case in this process and reports those whose outcome is
    not the expected one."""
    import contextlib
    import io

    failed = 0
    for name, body, cpython, pypy in CASES:
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(io.StringIO()):
            exec(compile(case_source(body), name, "exec"), {"__name__": name})
        if printed.getvalue() != expected(name, cpython, pypy):
            failed += 1
            print(f"{name}: {printed.getvalue()!r}")
    gc.collect()
    print(f"{len(CASES) - failed} of {len(CASES)} hostile uses as expected")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
