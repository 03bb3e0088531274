"""Binding constructor arguments, the argument-name prefix of conversion
errors, and the text of objects inside messages."""
import traceback

import pytest

from meshway import Edge, Node, Point
from support import PYPY, Raises

P = Point(1.0, 2.0)


class Name(str):
    """A keyword name whose str() fails; its UTF-8 text is still its own."""

    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "cls, args, kwargs, message",
    [
        (Point, (1, 2, 3), {}, "Point.__new__() takes 2 positional arguments but 3 were given"),
        # Too many positional arguments is reported before any keyword.
        (Point, (1, 2, 3), {"z": 0}, "Point.__new__() takes 2 positional arguments but 3 were given"),
        (Edge, (0, 0, P, P, P), {}, "Edge.__new__() takes 4 positional arguments but 5 were given"),
        (Point, (1.0,), {}, "Point.__new__() missing 1 required positional argument: 'y'"),
        (Point, (), {"y": 2.0}, "Point.__new__() missing 1 required positional argument: 'x'"),
        (Point, (), {}, "Point.__new__() missing 2 required positional arguments: 'x' and 'y'"),
        (
            Node,
            (P,),
            {},
            "Node.__new__() missing 2 required positional arguments: 'edge_start' and 'edge_count'",
        ),
        (
            Edge,
            (),
            {},
            "Edge.__new__() missing 4 required positional arguments: 'to', 'cost', 'left', and 'right'",
        ),
        (
            Edge,
            (0,),
            {},
            "Edge.__new__() missing 3 required positional arguments: 'cost', 'left', and 'right'",
        ),
        (Edge, (0,), {"right": P}, "Edge.__new__() missing 2 required positional arguments: 'cost' and 'left'"),
        (Point, (1.0,), {"x": 2.0}, "Point.__new__() got multiple values for argument 'x'"),
        (Node, (P,), {"edge_start": 0, "centroid": P}, "Node.__new__() got multiple values for argument 'centroid'"),
        # The first keyword that fails is named, in the order of the call.
        (Point, (), {"z": 1.0, "q": 2.0}, "Point.__new__() got an unexpected keyword argument 'z'"),
        (Point, (), {"q": 1.0, "z": 2.0}, "Point.__new__() got an unexpected keyword argument 'q'"),
        (Point, (), {"x": 1.0, "z": 2.0}, "Point.__new__() got an unexpected keyword argument 'z'"),
        # Keyword errors come before the missing check.
        (Edge, (), {"t": 0}, "Edge.__new__() got an unexpected keyword argument 't'"),
        # Names match in full and with case.
        (Point, (1.0,), {"yy": 2.0}, "Point.__new__() got an unexpected keyword argument 'yy'"),
        (Point, (1.0,), {"Y": 2.0}, "Point.__new__() got an unexpected keyword argument 'Y'"),
        (Node, (P, 0), {"edge_coun": 0}, "Node.__new__() got an unexpected keyword argument 'edge_coun'"),
        # Binding fails before any conversion.
        (Point, ("not a number",), {"z": 0}, "Point.__new__() got an unexpected keyword argument 'z'"),
        (Edge, (-1, -1), {}, "Edge.__new__() missing 2 required positional arguments: 'left' and 'right'"),
        # A name that cannot be encoded is unrecognised; its display text
        # shows each lone surrogate as three replacement characters.
        (Point, (1, 2), {"\ud800": 0}, "Point.__new__() got an unexpected keyword argument '\ufffd\ufffd\ufffd'"),
        (Point, (), {"x\udcffy": 0}, "Point.__new__() got an unexpected keyword argument 'x\ufffd\ufffd\ufffdy'"),
        # Matching reads the name's UTF-8, not its str().
        (Point, (1.0,), {Name("y"): 2.0, Name("x"): 0}, "Point.__new__() got multiple values for argument 'x'"),
    ],
)
def test_matcher_messages(cls, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        cls(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "cls, args, kwargs",
    [
        (Point, (1, 2), {}),
        (Point, (), {"x": 1, "y": 2}),
        (Point, (1,), {"y": 2}),
        (Point, (), {"y": 2, "x": 1}),
        (Edge, (1,), {"right": P, "cost": 2, "left": P}),
        (Node, (), {"centroid": Point(0, 0), "edge_start": 0, "edge_count": 3}),
        (Point, (1,), {Name("y"): 2}),
    ],
)
def test_matcher_accepts_positions_and_keywords(cls, args, kwargs):
    assert type(cls(*args, **kwargs)) is cls


def test_new_is_the_constructor():
    point = Point.__new__(Point, 1.0, y=2.0)
    assert (type(point), point.x, point.y) == (Point, 1.0, 2.0)


def test_unprintable_keyword_name(unraisable):
    name = Name("z")
    with pytest.raises(TypeError) as caught:
        Point(1, 2, **{name: 0})
    assert caught.value.args == ("Point.__new__() got an unexpected keyword argument '<unprintable Name object>'",)
    [(error, obj)] = unraisable
    assert (type(error), error.args) == (ValueError, ("no text",))
    # PyPy hands the hook the object's repr in the message instead.
    assert obj is (None if PYPY else name)


def _type_error_with_cause(message):
    try:
        raise TypeError(message) from KeyError("the cause")
    except TypeError as error:
        return error


class MyTypeError(TypeError):
    pass


# (call with the raising value in one argument, the argument's name)
CONVERSIONS = [
    (lambda v: Point(v, 0.0), "x"),
    (lambda v: Point(0.0, y=v), "y"),
    (lambda v: Edge(v, 0, P, P), "to"),
    (lambda v: Edge(0, v, P, P), "cost"),
    (lambda v: Node(P, v, 0), "edge_start"),
    (lambda v: Node(P, 0, edge_count=v), "edge_count"),
    (lambda v: setattr(Point(0, 0), "x", v), "x"),
    (lambda v: setattr(Edge(0, 0, P, P), "to", v), "to"),
    (lambda v: setattr(Edge(0, 0, P, P), "cost", v), "cost"),
    (lambda v: setattr(Node(P, 0, 0), "edge_count", v), "edge_count"),
]


@pytest.mark.parametrize("call, name", CONVERSIONS)
def test_type_error_gets_argument_name_and_keeps_cause(call, name):
    original = _type_error_with_cause("bad number")
    with pytest.raises(TypeError) as caught:
        call(Raises(original))
    error = caught.value
    assert type(error) is TypeError and error is not original
    assert error.args == (f"argument '{name}': bad number",)
    assert error.__cause__ is original.__cause__


@pytest.mark.parametrize("call, name", CONVERSIONS)
@pytest.mark.parametrize("error", [MyTypeError("sub"), ValueError("value"), OverflowError("big")])
def test_other_errors_pass_unchanged(call, name, error):
    with pytest.raises(type(error)) as caught:
        call(Raises(error))
    assert caught.value is error
    assert caught.value.args == error.args


class RaisesWhileHandling:
    """Raises `error` while handling an error of its own."""

    def __init__(self, error):
        self.error = error

    def hook(self):
        try:
            raise KeyError("inner")
        except KeyError:
            raise self.error

    __index__ = __float__ = hook


@pytest.mark.parametrize("call, name", CONVERSIONS)
def test_passed_error_keeps_its_context_and_traceback(call, name):
    # Called while the caller handles an error: the hook's own context
    # stays, and the traceback runs from the caller into the hook.
    error = OverflowError("passed")
    try:
        raise IndexError("outer")
    except IndexError:
        with pytest.raises(OverflowError) as caught:
            call(RaisesWhileHandling(error))
    assert caught.value is error
    assert (type(error.__context__), error.__cause__) == (KeyError, None)
    frames = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    assert frames[-3:] == ["test_passed_error_keeps_its_context_and_traceback", "<lambda>", "hook"]


@pytest.mark.parametrize(
    "argument, text",
    [
        ("\ud800", "\ufffd\ufffd\ufffd"),
        ("a\udfffb", "a\ufffd\ufffd\ufffdb"),
        ("caf\u00e9 \U0001f600", "caf\u00e9 \U0001f600"),
    ],
)
def test_display_text_of_converted_error(argument, text):
    with pytest.raises(TypeError) as caught:
        Edge(Raises(TypeError(argument)), 0, P, P)
    assert caught.value.args == (f"argument 'to': {text}",)


class Unprintable:
    def __str__(self):
        raise RuntimeError("cannot print")


def test_unprintable_error_in_prefixed_message(unraisable):
    original = TypeError(Unprintable())
    with pytest.raises(TypeError) as caught:
        Edge(Raises(original), 0, P, P)
    assert caught.value.args == ("argument 'to': <unprintable TypeError object>",)
    [(error, obj)] = unraisable
    assert (type(error), error.args) == (RuntimeError, ("cannot print",))
    assert obj is (None if PYPY else original)


UNPRINTABLE_AND_UNREPRESENTABLE = """
import meshway

class Opaque:
    def __str__(self):
        raise RuntimeError("cannot print")

    def __repr__(self):
        raise RuntimeError("cannot represent")

class Name(str):
    __str__ = Opaque.__str__
    __repr__ = Opaque.__repr__

class Raising:
    def __index__(self):
        raise TypeError(Opaque())

for call in [lambda: meshway.Point(1, 2, **{Name("z"): 0}),
             lambda: meshway.Edge(Raising(), 0, meshway.Point(0, 0), meshway.Point(0, 0))]:
    try:
        call()
    except TypeError as error:
        print(error.args[0])
"""


def test_unprintable_object_whose_repr_raises_too(run_python):
    # The unraisable report must not need repr() of the object either (PyPy's
    # takes it and used to end the process when it raised): a fresh
    # interpreter, so that such an end fails the test instead of the suite.
    done = run_python(UNPRINTABLE_AND_UNREPRESENTABLE)
    assert (done.returncode, done.stdout.splitlines()) == (0, [
        "Point.__new__() got an unexpected keyword argument '<unprintable Name object>'",
        "argument 'to': <unprintable TypeError object>",
    ]), done.stderr
    assert done.stderr.count("RuntimeError: cannot print") == 2, done.stderr


def test_first_failing_argument_is_reported():
    # Every argument is wrong; `to` comes first.
    with pytest.raises(OverflowError) as caught:
        Edge(-1, -1, None, None)
    assert not str(caught.value).startswith("argument")
    with pytest.raises(OverflowError) as caught:
        Edge(0, -1, None, None)
    assert caught.value.args == ("out of range integral type conversion attempted",)
    with pytest.raises(TypeError) as caught:
        Edge(0, 0, None, (1, 2))
    assert caught.value.args == ("argument 'left': 'NoneType' object cannot be cast as 'Point'",)
