"""Why ``meshway.find_path`` refuses a pair of arrays, in words.

    problem = explain_arrays(nodes, edges)
    if problem is not None:
        raise TypeError(problem)
"""

from __future__ import annotations

from typing import Any, List, Optional

import numpy as np

from ._layouts import EDGE_DTYPE, NODE_DTYPE


# What explain_arrays checks against, for each argument.
_LAYOUTS = {"nodes": ("Node", NODE_DTYPE), "edges": ("Edge", EDGE_DTYPE)}


def explain_arrays(nodes: Any, edges: Any) -> Optional[str]:
    """Why find_path would refuse these arrays, or None when it takes them.

    find_path refuses an array whose record type differs from meshway's in
    any way with one and the same message ("'ndarray' object cannot be cast
    as 'ndarray'"), and stops on a non-contiguous one.  This names each
    difference.  The records' contents (indices in range and so on) are not
    looked at.

    Parameters
    ----------
    nodes, edges : object
        What would be passed to find_path as its first two arguments.

    Returns
    -------
    str or None
        One sentence per problem, one per line: field names, field types,
        offsets and byte order against the Node and Edge layouts, the item
        size, the number of dimensions, contiguity, and the two arrays
        passed in each other's place.  None when find_path takes the arrays.

    Examples
    --------
    >>> nodes = np.zeros(4, NODE_DTYPE)
    >>> print(explain_arrays(nodes, np.zeros(3, EDGE_DTYPE)))
    None
    >>> print(explain_arrays(nodes[::2], [1, 2]))
    argument 'nodes' is not contiguous: its records lie 48 bytes apart instead of 24; pass np.ascontiguousarray(nodes).
    argument 'edges' is a list, not a NumPy array; build it with np.array(..., dtype=EDGE_DTYPE).
    """
    problems: List[str] = []
    swapped = [
        isinstance(array, np.ndarray) and array.dtype == _LAYOUTS[other][1]
        for array, other in ((nodes, "edges"), (edges, "nodes"))
    ]
    if all(swapped):
        problems.append(
            "argument 'nodes' holds Edge records and argument 'edges' holds Node records: "
            "the two arrays are swapped; pass the nodes first."
        )
    else:
        for name, array, holds_other in (("nodes", nodes, swapped[0]), ("edges", edges, swapped[1])):
            problems.extend(_explain_array(name, array, holds_other))
    return "\n".join(problems) if problems else None


def _explain_array(name: str, array: Any, holds_other: bool) -> List[str]:
    kind, expected = _LAYOUTS[name]
    other = "Edge" if kind == "Node" else "Node"
    if not isinstance(array, np.ndarray):
        return [f"argument '{name}' is a {type(array).__name__}, not a NumPy array; "
                f"build it with np.array(..., dtype={kind.upper()}_DTYPE)."]
    problems: List[str] = []
    if array.ndim != 1:
        problems.append(f"argument '{name}' has {array.ndim} dimensions (shape {array.shape}); "
                        f"it must have one: pass {name}.reshape(-1).")
    if holds_other:
        problems.append(f"argument '{name}' holds {other} records, not {kind} records; "
                        f"pass the {kind.lower()} array there.")
    elif array.dtype != expected:
        problems.extend(f"argument '{name}': {text}" for text in
                        _dtype_differences(array.dtype, expected, kind))
    elif array.ndim == 1 and not (array.flags.c_contiguous or array.flags.f_contiguous):
        problems.append(
            f"argument '{name}' is not contiguous: its records lie {array.strides[0]} bytes "
            f"apart instead of {array.itemsize}; pass np.ascontiguousarray({name})."
        )
    return problems


def _dtype_differences(actual: np.dtype, expected: np.dtype, kind: str,
                       path: str = "") -> List[str]:
    """Sentences on how `actual` differs from the record type `expected`;
    `path` names the field that holds them, "" for the array's records."""
    whole = f"field '{path}'" if path else "its dtype"
    if actual.names is None:
        return [f"{whole} is {_type_name(actual)}, not a record type; the {kind} record is "
                f"{_describe(expected)}."]
    problems: List[str] = []
    want = list(expected.names or ())
    have = list(actual.names)
    missing = [_joined(path, n) for n in want if n not in have]
    extra = [_joined(path, n) for n in have if n not in want]
    holder = f"field '{path}' has" if path else "it has"
    if missing or extra:
        parts = []
        if missing:
            parts.append(_listing("field", missing) + " missing")
        if extra:
            parts.append(_listing("field", extra) + f" not part of the {kind} record")
        problems.append(f"{' and '.join(parts)}; {holder} fields {_names(have)}, "
                        f"the {kind} record has {_names(want)}.")
    elif have != want:
        problems.append(f"{holder} fields in the order {_names(have)}, "
                        f"the {kind} record has {_names(want)}.")
    # An offset is worth naming only where the fields before it do not
    # explain it: a gap or an overlap, not the shift after a wider field.
    end_before = {}
    end = 0
    for field_name in have:
        end_before[field_name] = end
        end = _fields(actual)[field_name][1] + _fields(actual)[field_name][0].itemsize
    for field_name in want:
        if field_name not in have:
            continue
        have_type, have_offset = _fields(actual)[field_name][:2]
        want_type = _fields(expected)[field_name][0]
        where = _joined(path, field_name)
        if have_offset != end_before[field_name]:
            problems.append(f"field '{where}' is at byte offset {have_offset}, but the "
                            f"fields before it end at {end_before[field_name]}.")
        problems.extend(_field_differences(where, have_type, want_type))
    if actual.itemsize != expected.itemsize:
        size = f"field '{path}' is" if path else "its records are"
        problems.append(f"{size} {actual.itemsize} bytes, "
                        f"the {kind} record is {expected.itemsize}.")
    if not problems:
        problems.append(f"{whole} {actual} is not equivalent to the {kind} record "
                        f"{_describe(expected)}.")
    return problems


def _joined(path: str, name: str) -> str:
    return f"{path}.{name}" if path else name


def _field_differences(path: str, have_type: np.dtype, want_type: np.dtype) -> List[str]:
    if have_type == want_type:
        return []
    if want_type.names is not None:
        if have_type.names is None:
            return [f"field '{path}' is {_type_name(have_type)}, "
                    f"not a Point record ({_describe(want_type)})."]
        return _dtype_differences(have_type, want_type, "Point", path)
    if (have_type.names is not None or have_type.subdtype is not None
            or have_type.kind != want_type.kind or have_type.itemsize != want_type.itemsize):
        return [f"field '{path}' is {_type_name(have_type)}, not {_type_name(want_type)}."]
    if not _native(have_type):
        return [f"field '{path}' is big-endian ({have_type.str}), "
                f"not little-endian ({want_type.str})."]
    return [f"field '{path}' is {_type_name(have_type)}, not {_type_name(want_type)}."]


def _fields(dtype: Any) -> Any:
    fields = dtype.fields
    assert fields is not None  # only asked of record types
    return fields


def _native(dtype: np.dtype) -> bool:
    return dtype.byteorder in ("=", "|") or dtype.byteorder == ("<" if np.little_endian else ">")


def _type_name(dtype: np.dtype) -> str:
    if dtype.names is not None:
        return f"a record type ({_describe(dtype)})"
    if dtype.subdtype is not None:
        return f"an array field {dtype.subdtype[0]}{dtype.subdtype[1]}"
    return f"{dtype.name} ({dtype.str})"


def _describe(dtype: np.dtype) -> str:
    parts = []
    for field_name in dtype.names or ():
        field_type = _fields(dtype)[field_name][0]
        if field_type.names is not None:
            parts.append(f"{field_name}: ({_describe(field_type)})")
        else:
            parts.append(f"{field_name} {field_type.str}")
    return ", ".join(parts)


def _names(names: List[str]) -> str:
    return "(" + ", ".join(repr(n) for n in names) + ")"


def _listing(word: str, names: List[str]) -> str:
    quoted = ", ".join(repr(n) for n in names)
    return f"{word} {quoted} is" if len(names) == 1 else f"{word}s {quoted} are"


__all__ = ["explain_arrays"]
