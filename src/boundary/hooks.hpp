// The calls of the C API through which the module runs Python code of the
// caller's: a number's __index__ or __float__, an object's __str__ or
// __repr__, a metaclass's attribute lookup, a str subclass's hash. Each
// gives its result, or the exception it raised already taken out of the
// error indicator.
//
// Why they are gathered here: PyPy 7.3's PyErr_Fetch converts the pending
// exception's traceback for C, frame by frame, each with its caller. When a
// hook raises again an exception that was raised and caught earlier in
// JIT-compiled code, one of those callers is a frame the JIT has already
// dropped; the conversion fails, and PyErr_Fetch, declared unable to fail,
// ends the process. So on PyPy (MESHWAY_NEEDS_HOOK_ERRORS_CAUGHT_IN_PYTHON,
// interpreter.hpp) each of these calls is made from a small Python function
// that catches the exception and returns it: the module gets the exception
// object alone, its traceback never reaches C, and restore() raises it again
// from Python, traceback and context as they were. The helper's frames are hidden from tracebacks, so the caller sees
// CPython's frames. On CPython the calls are plain.
#pragma once

#include <Python.h>

#include <optional>

#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "boundary/text.hpp"

namespace meshway::py {

/// A call's new reference, or the exception it raised (nothing when it
/// failed without one).
struct Caught {
  Ref result;
  std::optional<PendingError> error;

  explicit operator bool() const noexcept { return static_cast<bool>(result); }
};

/// str(object) and repr(object) (PyObject_Str, PyObject_Repr), for text
/// whose failure is reported or replaced rather than raised.
Caught object_str(PyObject* object);
Caught object_repr(PyObject* object);
/// PyObject_GetAttrString(object, name), likewise.
Caught object_attribute(PyObject* object, const char* name);

/// The same calls as failures to raise (Failure::taken).
Result<Ref> number_index(PyObject* object);       // PyNumber_Index
Result<double> float_value(PyObject* object);     // PyFloat_AsDouble
Result<long> long_value(PyObject* object);        // PyLong_AsLong
Result<Ref> attribute(PyObject* object, const char* name);
Result<bool> contains(PyObject* container, PyObject* item);  // PySequence_Contains
Status generic_set_attribute(PyObject* object, PyObject* name, PyObject* value);

/// The failure for what a Caught call raised.
Failure failure_of(Caught&& failed);

namespace hooks_detail {
/// PyPy: raises `exception`, which Python code caught, again from Python
/// with its own traceback and context; false when that cannot be done.
bool raise_again(PyObject* exception) noexcept;
}  // namespace hooks_detail

}  // namespace meshway::py
