#include "boundary/hooks.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "boundary/interpreter.hpp"
#include "boundary/once.hpp"

namespace meshway::py {
namespace {

constexpr bool kCatchInPython = MESHWAY_NEEDS_HOOK_ERRORS_CAUGHT_IN_PYTHON;

enum Operation : std::size_t {
  kStr, kRepr, kAttribute, kIndex, kInt, kFloat, kContains, kSetAttribute, kOperationCount
};

// Each call as a new reference, or null with the error indicator set: the
// form in which the Python helper receives them (values as objects, None
// for a setter).
PyObject* perform(Operation operation, PyObject* const* a) noexcept {
  switch (operation) {
    case kStr:
      return PyObject_Str(a[0]);
    case kRepr:
      return PyObject_Repr(a[0]);
    case kAttribute:
      return PyObject_GetAttr(a[0], a[1]);
    case kIndex:
      return PyNumber_Index(a[0]);
    case kInt:
      return PyNumber_Long(a[0]);
    case kFloat: {
      const double value = PyFloat_AsDouble(a[0]);
      return value == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(value);
    }
    case kContains: {
      const int found = PySequence_Contains(a[0], a[1]);
      return found < 0 ? nullptr : PyBool_FromLong(found);
    }
    case kSetAttribute:
      if (PyObject_GenericSetAttr(a[0], a[1], a[2]) < 0) return nullptr;
      Py_INCREF(Py_None);
      return Py_None;
    case kOperationCount:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "unknown operation");
  return nullptr;
}

Caught direct(Operation operation, PyObject* const* arguments) {
  Ref result = Ref::steal(perform(operation, arguments));
  if (result) return Caught{std::move(result), std::nullopt};
  return Caught{Ref(), take_pending_error()};
}

// The helpers, in Python. call() gives the exception itself, never inside
// a tuple: PyPy 7.3 keeps the frames of a traceback alive for good once a
// tuple holding its exception has crossed into C (measured: about 1 kB a
// call). A result that is itself an exception (or a box) comes boxed, so an
// exception instance always means a failure.
//
// hidden_applevel keeps the helpers' frames out of tracebacks (and
// sys._getframe), as C frames are on CPython; so a caught exception's
// traceback holds the hook's frames alone, nothing of the helper's that
// could keep its arguments alive. raise_again restores the context because
// a raise sets it to whatever is being handled, which CPython's restoring
// of the error indicator does not.
constexpr const char kHelperSource[] = R"(
from __pypy__ import hidden_applevel

class Returned:
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

@hidden_applevel
def call(operation, *arguments):
    try:
        result = operation(*arguments)
    except BaseException as error:
        return error
    if isinstance(result, (BaseException, Returned)):
        return Returned(result)
    return result

@hidden_applevel
def raise_again(error):
    context = error.__context__
    try:
        raise error
    finally:
        error.__context__ = context
)";

constexpr Py_ssize_t kArity[kOperationCount] = {1, 1, 2, 1, 1, 1, 2, 3};

// The operation as a built-in function for the helper to call. It hands on
// the error indicator exactly as the call left it: the interpreter raises
// that exception into the helper without converting it for C.
template <std::size_t kOperation>
PyObject* operation_function(PyObject*, PyObject* const* arguments, Py_ssize_t count) noexcept {
  if (count != kArity[kOperation]) {
    PyErr_SetString(PyExc_TypeError, "wrong number of arguments");
    return nullptr;
  }
  return perform(static_cast<Operation>(kOperation), arguments);
}

template <std::size_t... I>
std::array<PyMethodDef, kOperationCount> operation_table(std::index_sequence<I...>) {
  return {{{"operation",
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&operation_function<I>)),
            METH_FASTCALL, nullptr}...}};
}

std::array<PyMethodDef, kOperationCount> operation_definitions =
    operation_table(std::make_index_sequence<kOperationCount>{});

struct Helpers {
  Ref call;
  Ref raise_again;
  Ref returned;  // the box's class
  std::array<Ref, kOperationCount> operations;
};

OnceCell<Helpers> helpers_cell;

Result<Helpers> make_helpers() {
  Ref code = Ref::steal(Py_CompileString(kHelperSource, "<meshway hooks>", Py_file_input));
  if (!code) return Failure::fetch_after_failed_call();
  Ref globals = Ref::steal(PyDict_New());
  if (!globals) return Failure::api_failure();
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
    return Failure::fetch_after_failed_call();
  }
  Ref executed = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!executed) return Failure::fetch_after_failed_call();
  Helpers helpers;
  helpers.call = Ref::borrow(PyDict_GetItemString(globals.get(), "call"));
  helpers.raise_again = Ref::borrow(PyDict_GetItemString(globals.get(), "raise_again"));
  helpers.returned = Ref::borrow(PyDict_GetItemString(globals.get(), "Returned"));
  if (!helpers.call || !helpers.raise_again || !helpers.returned) {
    return Failure::internal("hook helpers missing");
  }
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    helpers.operations[i] = Ref::steal(PyCFunction_NewEx(&operation_definitions[i], nullptr, nullptr));
    if (!helpers.operations[i]) return Failure::fetch_after_failed_call();
  }
  return helpers;
}

Caught through_python(Operation operation, std::initializer_list<PyObject*> arguments) {
  Result<const Helpers*> helpers = helpers_cell.get_or_make(make_helpers);
  // Helpers that cannot be made (no memory) leave the plain call.
  if (!helpers) return direct(operation, arguments.begin());
  PyObject* call_arguments[4] = {(*helpers)->operations[operation].get()};
  std::copy(arguments.begin(), arguments.end(), call_arguments + 1);
  Ref outcome = Ref::steal(
      PyObject_Vectorcall((*helpers)->call.get(), call_arguments, arguments.size() + 1, nullptr));
  // The helper's own failure (the recursion limit) has only its hidden
  // frame to show.
  if (!outcome) return Caught{Ref(), take_pending_error()};
  PyObject* const returned = outcome.get();
  if (Py_TYPE(returned) == reinterpret_cast<PyTypeObject*>((*helpers)->returned.get())) {
    Ref value = Ref::steal(PyObject_GetAttrString(returned, "value"));
    if (!value) return Caught{Ref(), take_pending_error()};
    return Caught{std::move(value), std::nullopt};
  }
  if (!PyExceptionInstance_Check(returned)) return Caught{std::move(outcome), std::nullopt};
  return Caught{Ref(), PendingError{Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(returned))),
                                    std::move(outcome), Ref(), true}};
}

Caught attribute_through_python(PyObject* object, const char* name) {
  Ref name_object = Ref::steal(PyUnicode_FromString(name));
  if (!name_object) return Caught{Ref(), take_pending_error()};
  return through_python(kAttribute, {object, name_object.get()});
}

Result<Ref> as_result(Caught&& called) {
  if (called) return std::move(called.result);
  return failure_of(std::move(called));
}

}  // namespace

// Exact ints, floats and strs are converted without Python code: those
// calls stay plain everywhere.

Caught object_str(PyObject* object) {
  if (kCatchInPython && !PyUnicode_CheckExact(object)) return through_python(kStr, {object});
  return direct(kStr, &object);
}

Caught object_repr(PyObject* object) {
  if (kCatchInPython) return through_python(kRepr, {object});
  return direct(kRepr, &object);
}

Caught object_attribute(PyObject* object, const char* name) {
  if (kCatchInPython) return attribute_through_python(object, name);
  Ref result = Ref::steal(PyObject_GetAttrString(object, name));
  if (result) return Caught{std::move(result), std::nullopt};
  return Caught{Ref(), take_pending_error()};
}

Result<Ref> number_index(PyObject* object) {
  if (kCatchInPython && !PyLong_CheckExact(object)) {
    return as_result(through_python(kIndex, {object}));
  }
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return Failure::fetch_after_failed_call();
  return index;
}

Result<double> float_value(PyObject* object) {
  if (kCatchInPython && !PyLong_CheckExact(object) && !PyFloat_CheckExact(object)) {
    Caught value = through_python(kFloat, {object});
    if (!value) return failure_of(std::move(value));
    return PyFloat_AsDouble(value.result.get());
  }
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return Failure::fetch_after_failed_call();
  return value;
}

Result<long> long_value(PyObject* object) {
  // PyPy's PyLong_AsLong reports whatever a hook raised as OverflowError.
  // There the hook runs here instead, as PyPy's own picks it (__index__,
  // else __int__), and its exception passes on as raised; what is taken,
  // and the TypeError of an object with neither, stay PyPy's.
  Ref converted;
  if (kCatchInPython && !PyLong_CheckExact(object)) {
    Operation hook = kOperationCount;
    if (PyIndex_Check(object)) {
      hook = kIndex;
    } else {
      const int has_int =
          PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__int__");
      if (has_int != 0) hook = kInt;
    }
    if (hook != kOperationCount) {
      Result<Ref> number = as_result(through_python(hook, {object}));
      if (!number) return std::move(number).failure();
      converted = std::move(*number);
      object = converted.get();
    }
  }
  const long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred()) return Failure::fetch_after_failed_call();
  return value;
}

Result<Ref> attribute(PyObject* object, const char* name) {
  return as_result(object_attribute(object, name));
}

Result<bool> contains(PyObject* container, PyObject* item) {
  if (kCatchInPython) {
    Result<Ref> found = as_result(through_python(kContains, {container, item}));
    if (!found) return std::move(found).failure();
    return found->get() == Py_True;
  }
  const int found = PySequence_Contains(container, item);
  if (found < 0) return Failure::fetch_after_failed_call();
  return found == 1;
}

Status generic_set_attribute(PyObject* object, PyObject* name, PyObject* value) {
  if (kCatchInPython) {
    Result<Ref> done = as_result(through_python(kSetAttribute, {object, name, value}));
    if (!done) return std::move(done).failure();
    return Status::success();
  }
  if (PyObject_GenericSetAttr(object, name, value) < 0) return Failure::fetch_after_failed_call();
  return Status::success();
}

Failure failure_of(Caught&& failed) {
  if (failed.error) return Failure::taken(std::move(*failed.error));
  return Failure::error(PyExc_SystemError, "attempted to fetch exception but none was set");
}

bool hooks_detail::raise_again(PyObject* exception) noexcept {
  const Helpers* helpers = helpers_cell.get();
  if (helpers == nullptr) return false;
  // It always raises; a result would mean it did not.
  return !Ref::steal(PyObject_CallOneArg(helpers->raise_again.get(), exception));
}

}  // namespace meshway::py
