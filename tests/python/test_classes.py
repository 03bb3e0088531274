"""The record classes Point, Edge and Node: conversions, copies, attribute
rules and lifetimes."""
import math
import struct

import pytest

import meshway
from meshway import Edge, Node, Point
from support import PYPY, Index
U64_MAX = 2**64 - 1
U32_MAX = 2**32 - 1
FLT_MAX = float.fromhex("0x1.fffffep127")
# Texts of the interpreter's own conversion errors, which reach the caller
# unchanged (PyPy words them differently).
NEGATIVE_U64 = "cannot convert negative integer to unsigned int" if PYPY else "can't convert negative int to unsigned"
LARGE_U64 = "integer too large" if PYPY else "int too big to convert"
LARGE_LONG = "Python int too large to convert to C long"


def single(value):
    """The float32 nearest to `value`, widened back (for finite values in range)."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def p(x=0.0, y=0.0):
    return Point(x, y)


class Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Big(int):
    pass


@pytest.mark.parametrize(
    "value, stored",
    [
        (0.1, 0.10000000149011612),
        (0.2, 0.20000000298023224),
        (True, 1.0),
        (2, 2.0),
        (Float(0.1), 0.10000000149011612),
        (-0.0, -0.0),
        (1e39, math.inf),
        (-1e39, -math.inf),
        (math.inf, math.inf),
        (FLT_MAX, FLT_MAX),
        # Just below FLT_MAX + half an ulp still rounds down to FLT_MAX...
        (float.fromhex("0x1.fffffefffffffp127"), FLT_MAX),
        (-float.fromhex("0x1.fffffefffffffp127"), -FLT_MAX),
        # ...and the tie itself goes to the even neighbour, infinity.
        (float.fromhex("0x1.ffffffp127"), math.inf),
        (-float.fromhex("0x1.ffffffp127"), -math.inf),
        (2**200, math.inf),
        # Ties to even, among normals and subnormals.
        (1 + 2**-24, 1.0),
        (1 + 3 * 2**-24, 1 + 2**-22),
        (2**-150, 0.0),
        (3 * 2**-150, 2**-148),
        (2**-149, 2**-149),
    ],
)
def test_coordinate_conversion(value, stored):
    point = Point(value, value)
    for read in (point.x, point.y):
        assert type(read) is float
        assert read == stored and math.copysign(1, read) == math.copysign(1, stored)
    point.x = 0.5
    point.x = value
    assert point.x == stored
    if math.isfinite(stored):
        assert stored == single(value)


def test_coordinate_nan():
    point = Point(math.nan, -math.nan)
    assert math.isnan(point.x) and math.isnan(point.y)


def test_coordinate_through_index():
    assert Point(Index(3), 0).x == 3.0


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("1.0", TypeError, "argument 'x': must be real number, not str"),
        (None, TypeError, "argument 'x': must be real number, not NoneType"),
        (2**1024, OverflowError, "int too large to convert to float"),
    ],
)
def test_coordinate_errors(value, error, message):
    with pytest.raises(error) as caught:
        Point(value, 0.0)
    assert type(caught.value) is error and caught.value.args == (message,)


# (class, attribute, a value accepted, what it reads back as)
U64_CASES = [
    (0, 0),
    (U64_MAX, U64_MAX),
    (True, 1),
    (Big(7), 7),
    (Index(U64_MAX), U64_MAX),
    (Index(5), 5),
]


def _u64_holders():
    return [
        (lambda v: Edge(v, 0, p(), p()), "to"),
        (lambda v: Node(p(), v, 0), "edge_start"),
        (lambda v: Node(p(), 0, v), "edge_count"),
    ]


@pytest.mark.parametrize("value, stored", U64_CASES)
@pytest.mark.parametrize("make, attribute", _u64_holders())
def test_u64_conversion(make, attribute, value, stored):
    record = make(value)
    assert getattr(record, attribute) == stored
    assert type(getattr(record, attribute)) is int
    setattr(record, attribute, 1)
    setattr(record, attribute, value)
    assert getattr(record, attribute) == stored


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, OverflowError, NEGATIVE_U64),
        (Index(-1), OverflowError, NEGATIVE_U64),
        (2**64, OverflowError, LARGE_U64),
        (1.0, TypeError, "argument '{}': 'float' object cannot be interpreted as an integer"),
        ("1", TypeError, "argument '{}': 'str' object cannot be interpreted as an integer"),
        (None, TypeError, "argument '{}': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
@pytest.mark.parametrize("make, attribute", _u64_holders())
def test_u64_errors(make, attribute, value, error, message):
    with pytest.raises(error) as caught:
        make(value)
    assert type(caught.value) is error
    assert caught.value.args == (message.format(attribute),)


@pytest.mark.parametrize("value, stored", [(0, 0), (U32_MAX, U32_MAX), (True, 1), (Index(9), 9), (Big(3), 3)])
def test_u32_conversion(value, stored):
    edge = Edge(0, value, p(), p())
    assert edge.cost == stored
    edge.cost = 1
    edge.cost = value
    assert edge.cost == stored


OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "value, error, message",
    [
        (U32_MAX + 1, OverflowError, OUT_OF_RANGE),
        (-1, OverflowError, OUT_OF_RANGE),
        (Index(-5), OverflowError, OUT_OF_RANGE),
        (-(2**63), OverflowError, OUT_OF_RANGE),
        (2**63 - 1, OverflowError, OUT_OF_RANGE),
        (2**63, OverflowError, LARGE_LONG),
        (2**64, OverflowError, LARGE_LONG),
        (
            "1",
            TypeError,
            "argument 'cost': expected integer, got str object"
            if PYPY
            else "argument 'cost': 'str' object cannot be interpreted as an integer",
        ),
    ],
)
def test_u32_errors(value, error, message):
    with pytest.raises(error) as caught:
        Edge(0, value, p(), p())
    assert type(caught.value) is error and caught.value.args == (message,)


def _point_holders():
    return [
        (lambda v: Edge(0, 0, v, p()), "left"),
        (lambda v: Edge(0, 0, p(), v), "right"),
        (lambda v: Node(v, 0, 0), "centroid"),
    ]


@pytest.mark.parametrize("make, attribute", _point_holders())
def test_point_conversion_errors(make, attribute):
    class Local:
        pass

    for value, source in [((1, 2), "tuple"), (None, "NoneType"), (Edge(0, 0, p(), p()), "Edge"), (Local(), Local.__qualname__)]:
        message = f"argument '{attribute}': '{source}' object cannot be cast as 'Point'"
        with pytest.raises(TypeError) as caught:
            make(value)
        assert type(caught.value) is TypeError and caught.value.args == (message,)
        record = make(p(1, 2))
        with pytest.raises(TypeError) as caught:
            setattr(record, attribute, value)
        assert caught.value.args == (message,)


def test_round_trip_of_limits():
    edge = Edge(U64_MAX, U32_MAX, Point(-1, 2), Point(3, -4))
    assert (edge.to, edge.cost) == (U64_MAX, U32_MAX)
    assert (edge.left.x, edge.left.y, edge.right.x, edge.right.y) == (-1.0, 2.0, 3.0, -4.0)
    node = Node(Point(5, 6), U64_MAX, U64_MAX - 1)
    assert (node.centroid.x, node.centroid.y, node.edge_start, node.edge_count) == (5.0, 6.0, U64_MAX, U64_MAX - 1)


READS = [
    (lambda: Edge(0, 0, Point(1, 2), Point(3, 4)), "left", (1.0, 2.0)),
    (lambda: Edge(0, 0, Point(1, 2), Point(3, 4)), "right", (3.0, 4.0)),
    (lambda: Node(Point(5, 6), 0, 0), "centroid", (5.0, 6.0)),
]


@pytest.mark.parametrize("make, attribute, held", READS)
def test_points_are_copied_out(make, attribute, held):
    record = make()
    first, second = getattr(record, attribute), getattr(record, attribute)
    assert first is not second
    assert type(first) is Point and type(second) is Point
    first.x = 5.0
    second.y = -5.0
    again = getattr(record, attribute)
    assert (again.x, again.y) == held


@pytest.mark.parametrize("make, attribute, held", READS)
def test_points_are_copied_in(make, attribute, held):
    record = make()
    given = Point(7, 8)
    setattr(record, attribute, given)
    given.x = 9.0
    assert (getattr(record, attribute).x, getattr(record, attribute).y) == (7.0, 8.0)
    # The argument's shared borrow is given back: it can be written.
    given.y = 10.0
    assert (given.x, given.y) == (9.0, 10.0)


def test_constructor_copies_points():
    a, b = Point(1, 2), Point(3, 4)
    edge, node = Edge(0, 0, a, b), Node(a, 0, 0)
    a.x = b.y = 0.0
    assert (edge.left.x, edge.right.y, node.centroid.x) == (1.0, 4.0, 1.0)


def test_new_edge_has_zero_padding_and_no_padding_attribute():
    edge = Edge(1, 2, p(), p())
    assert not hasattr(edge, "padding")
    with pytest.raises(TypeError) as caught:
        Edge(1, 2, p(), p(), padding=0)
    assert caught.value.args == ("Edge.__new__() got an unexpected keyword argument 'padding'",)


ALL_ATTRIBUTES = [
    (lambda: Point(1, 2), "x"),
    (lambda: Point(1, 2), "y"),
    (lambda: Edge(1, 2, p(), p()), "to"),
    (lambda: Edge(1, 2, p(), p()), "cost"),
    (lambda: Edge(1, 2, p(), p()), "left"),
    (lambda: Edge(1, 2, p(), p()), "right"),
    (lambda: Node(p(), 1, 2), "centroid"),
    (lambda: Node(p(), 1, 2), "edge_start"),
    (lambda: Node(p(), 1, 2), "edge_count"),
]


def _value(record, attribute):
    value = getattr(record, attribute)
    return (value.x, value.y) if type(value) is Point else value


@pytest.mark.parametrize("make, attribute", ALL_ATTRIBUTES)
def test_deletion_refused(make, attribute):
    record = make()
    before = _value(record, attribute)
    with pytest.raises(AttributeError) as caught:
        delattr(record, attribute)
    assert type(caught.value) is AttributeError and caught.value.args == ("can't delete attribute",)
    assert _value(record, attribute) == before


@pytest.mark.parametrize(
    "make, attribute, bad",
    [
        (lambda: Point(1, 2), "x", "3"),
        (lambda: Point(1, 2), "y", 2**1024),
        (lambda: Edge(1, 2, p(), p()), "to", -1),
        (lambda: Edge(1, 2, p(), p()), "cost", U32_MAX + 1),
        (lambda: Edge(1, 2, p(), p()), "left", (1, 2)),
        (lambda: Edge(1, 2, p(), p()), "right", None),
        (lambda: Node(p(), 1, 2), "centroid", Edge(0, 0, p(), p())),
        (lambda: Node(p(), 1, 2), "edge_start", 1.5),
        (lambda: Node(p(), 1, 2), "edge_count", 2**64),
    ],
)
def test_failed_assignment_keeps_old_value(make, attribute, bad):
    record = make()
    before = _value(record, attribute)
    with pytest.raises((TypeError, OverflowError)):
        setattr(record, attribute, bad)
    assert _value(record, attribute) == before
    # Nothing stays borrowed: the next write goes through.
    setattr(record, attribute, getattr(record, attribute))


def test_conversion_may_use_the_instance_being_written():
    # The value is converted before the instance is borrowed, so Python code
    # run by the conversion can read and write the same instance.
    edge = Edge(1, 2, Point(1, 2), p())

    class Reentrant:
        def __index__(self):
            edge.cost = 7
            return edge.to + edge.cost + int(edge.left.x)

    edge.to = Reentrant()
    assert (edge.to, edge.cost) == (9, 7)


CLASSES = [(Point, "Point", "x, y"), (Edge, "Edge", "to, cost, left, right"), (Node, "Node", "centroid, edge_start, edge_count")]


@pytest.mark.parametrize("cls, name, parameters", CLASSES)
def test_class_surface(cls, name, parameters):
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "builtins")
    # PyPy reports None for a doc that is a text signature alone.
    assert cls.__doc__ == (None if PYPY else "")
    if not PYPY:
        assert cls.__text_signature__ == f"({parameters})"
    assert getattr(meshway, name) is cls


@pytest.mark.parametrize("cls, name, parameters", CLASSES)
def test_subclassing_refused(cls, name, parameters):
    message = f"type 'builtins.{name}' is not an acceptable base type"
    with pytest.raises(TypeError) as caught:

        class Sub(cls):
            pass

    assert caught.value.args == (message,)
    with pytest.raises(TypeError) as caught:
        type("Sub", (cls,), {})
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "record",
    [Point(1, 2), Edge(0, 0, Point(1, 2), Point(3, 4)), Node(Point(1, 2), 0, 0)],
    ids=["Point", "Edge", "Node"],
)
def test_no_instance_dictionary(record):
    name = type(record).__name__
    assert not hasattr(record, "__dict__")
    for attribute in ["z", "padding", "__dict__", "X"]:
        with pytest.raises(AttributeError) as caught:
            setattr(record, attribute, 1)
        assert caught.value.args == (f"'builtins.{name}' object has no attribute '{attribute}'",)
        assert not hasattr(record, attribute)
    with pytest.raises(AttributeError) as caught:
        record.__doc__ = "text"
    assert caught.value.args == (f"'builtins.{name}' object attribute '__doc__' is read-only",)
    with pytest.raises(TypeError):
        vars(record)


def test_no_behaviour_of_their_own():
    a, b = Point(1, 2), Point(1, 2)
    assert a != b and a == a
    assert hash(a) != hash(b)


# Shared arguments whose reference counts must not move.
SHARED_POINT = Point(1.0, 2.0)
SHARED_INDEX = Index(3)
BIG = 2**40
TOO_BIG = 2**64
NEGATIVE = -1
SURROGATE = "\ud800"
WATCHED = (Point, Edge, Node, meshway, SHARED_POINT, SHARED_INDEX, BIG, TOO_BIG, NEGATIVE, SURROGATE)


class Raising:
    # A fresh exception each time: one kept here would form a cycle through
    # its traceback's frames, which PyPy 7.3.11 never frees once C code has
    # fetched it.
    def __init__(self, make):
        self.make = make

    def __index__(self):
        raise self.make()


def _caused_type_error():
    error = TypeError("t")
    error.__cause__ = KeyError("k")
    return error


def _exercise(track):
    """Every constructor, getter and setter, with their error paths."""
    a = track(Point(1.0, 2))
    b = track(Point(track(Float(3.0)), True))
    edge = track(Edge(track(Index(5)), SHARED_INDEX, SHARED_POINT, right=b))
    node = track(Node(centroid=SHARED_POINT, edge_start=BIG, edge_count=7))
    for record, attribute in [(a, "x"), (b, "y"), (edge, "to"), (edge, "cost"), (edge, "left"), (edge, "right"),
                              (node, "centroid"), (node, "edge_start"), (node, "edge_count")]:
        setattr(record, attribute, track(getattr(record, attribute)))
        for bad in [None, (1, 2), NEGATIVE, TOO_BIG, track(Index(-1)), SHARED_POINT, "1"]:
            try:
                setattr(record, attribute, bad)
            except (TypeError, OverflowError) as error:
                track(error)
        try:
            delattr(record, attribute)
        except AttributeError as error:
            track(error)
    failing = [
        lambda: Point("1", 2),
        lambda: Point(1),
        lambda: Point(1, 2, 3),
        lambda: Point(1, z=2),
        lambda: Point(1, x=2),
        lambda: Point(**{SURROGATE: 1}),
        lambda: Edge(NEGATIVE, 0, a, b),
        lambda: Edge(0, BIG, a, b),
        lambda: Edge(0, 0, (1, 2), SHARED_POINT),
        lambda: setattr(a, "z", 1),
    ]
    for call in failing:
        try:
            call()
        except (TypeError, OverflowError, ValueError, AttributeError) as error:
            track(error)
    # Exceptions raised by Python code that the conversions call. Called
    # here rather than through a lambda: when C code fetches such an
    # exception, PyPy 7.3.11 keeps the frames of a lambda-shaped call chain
    # above it alive for good (measured with a bare C probe as well).
    try:
        Edge(track(Raising(lambda: track(_caused_type_error()))), 0, a, b)
    except TypeError as error:
        track(error)
    try:
        Node(a, 0, track(Raising(lambda: track(ValueError("v")))))
    except ValueError as error:
        track(error)


@pytest.mark.slow
def test_no_reference_or_memory_growth(assert_no_growth):
    assert_no_growth(_exercise, watched=WATCHED)
