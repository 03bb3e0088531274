/*
 * Carries a Python error as a value in one of three states: an exception already fetched, a type
 * with its message text, or the two types of a failed cast. The last two become exception objects
 * only when raise() or instance() needs one. fetch() takes a pending error out of the
 * interpreter's indicator and raise() puts one back. Internal failures write their report when
 * they are made, not when they are raised.
 */
#include "boundary/failure.hpp"

#include <utility>

#include "boundary/failure_report.hpp"
#include "boundary/hooks.hpp"
#include "boundary/panic_exception.hpp"
#include "boundary/text.hpp"
#include "graph/decimal.hpp"

namespace meshway::py {
namespace {

Failure panic(std::string message) {
  PyObject* type = panic_exception_class();
  // Without the class (its making failed and was reported), a SystemError
  // still carries the message.
  return Failure::error(type != nullptr ? type : PyExc_SystemError, std::move(message));
}

}  // namespace

std::optional<Failure> Failure::fetch() {
  std::optional<PendingError> error = take_pending_error();
  if (!error) return std::nullopt;
  return taken(std::move(*error));
}

Failure Failure::taken(PendingError error) {
  PyObject* panic_type = panic_exception_class();
  // The type is compared exactly, so an instance of a subclass is kept as an ordinary fetched
  // error.
  if (panic_type == nullptr || Py_TYPE(error.value.get()) != reinterpret_cast<PyTypeObject*>(panic_type)) {
    return Failure(std::move(error));
  }
  // A PanicException that went through Python code and came back: resume it
  // as an internal failure, after showing where it has been.
  write_stderr(
      "An internal failure is being resumed after its PanicException was fetched from "
      "Python.\nPython stack trace below:\n");
  // A second reference is needed because restore() consumes the error and printing then clears the
  // indicator, while the text is still to be read from the value.
  Ref value = error.value.share();
  restore(std::move(error));
  PyErr_PrintEx(0);
  std::string message = "Unwrapped panic from Python code";
  if (Caught text = object_str(value.get())) {
    if (auto utf8 = utf8_text(text.result.get())) message = std::move(*utf8);
  }
  // Built directly rather than through internal(), so no further failure report is written for it.
  return Failure(Message{panic_type, std::move(message)});
}

// For use after a call that signalled failure: it yields a Failure even if no exception was
// pending.
Failure Failure::fetch_after_failed_call() {
  if (std::optional<Failure> pending = fetch()) return std::move(*pending);
  return error(PyExc_SystemError, "attempted to fetch exception but none was set");
}

Failure Failure::error(PyObject* type, std::string message) {
  return Failure(Message{type, std::move(message)});
}

// Keeps only the two types, as owned references; the message is put together in raise().
Failure Failure::cast_error(PyObject* object, PyObject* target_type) {
  return Failure(Cast{Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object))),
                      Ref::borrow(target_type)});
}

Failure Failure::internal(std::string message, std::source_location where) {
  write_failure_report(message, where);
  return panic(std::move(message));
}

Failure Failure::internal_with_python_error(std::string message, std::source_location where) {
  // The Python error's description is appended to the message, giving "message: description", and
  // the error itself is not kept.
  if (std::optional<PendingError> error = take_pending_error()) {
    message += ": ";
    message += describe(*error);
  }
  return internal(std::move(message), where);
}

Failure Failure::api_failure(std::source_location where) {
  // The check is needed because PyErr_Print must not be called without a pending error.
  if (PyErr_Occurred()) PyErr_Print();
  return internal("Python API call failed", where);
}

Failure Failure::out_of_memory(std::size_t bytes) {
  std::string message = "memory allocation of ";
  append_decimal(message, bytes);
  message += " bytes failed";
  write_stderr(message + "\n");
  return error(PyExc_MemoryError, std::move(message));
}

PyObject* Failure::type() const noexcept {
  if (auto* fetched = std::get_if<Fetched>(&state_)) return fetched->type.get();
  if (auto* message = std::get_if<Message>(&state_)) return message->type;
  return PyExc_TypeError;
}

PyObject* Failure::instance() {
  // The pointer returned is borrowed from this Failure and lasts only as long as its state does.
  if (!std::holds_alternative<Fetched>(state_)) make_instance();
  if (auto* fetched = std::get_if<Fetched>(&state_)) return fetched->value.get();
  return nullptr;
}

void Failure::make_instance() {
  // Takes a detour through the error indicator: raise() lets the interpreter build the exception,
  // and taking it back leaves the indicator clear and this Failure in the fetched state. If
  // building the message string failed, that error becomes the state instead.
  std::move(*this).raise();
  if (std::optional<PendingError> error = take_pending_error()) state_ = std::move(*error);
}

void Failure::raise() && {
  if (auto* fetched = std::get_if<Fetched>(&state_)) {
    restore(std::move(*fetched));
    return;
  }
  std::string text;
  PyObject* type = PyExc_TypeError;
  if (auto* message = std::get_if<Message>(&state_)) {
    type = message->type;
    text = std::move(message->text);
  } else {
    auto& cast = std::get<Cast>(state_);
    text = "'";
    text += qualified_name(reinterpret_cast<PyTypeObject*>(cast.source_type.get()));
    text += "' object cannot be cast as '";
    text += qualified_name(reinterpret_cast<PyTypeObject*>(cast.target_type.get()));
    text += "'";
  }
  Ref argument = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (argument) PyErr_SetObject(type, argument.get());
  // else: the string's own error is left pending and raised instead.
}

Failure argument_error(std::string_view name, Failure failure) {
  // Compared by identity, so other errors, subclasses of TypeError included, pass through without
  // the argument's name.
  if (failure.type() != PyExc_TypeError) return failure;
  // Borrowed from `failure`, which therefore has to stay unmoved until the cause has been copied.
  PyObject* original = failure.instance();
  if (original == nullptr) return failure;
  // For the name "start" and the text "must be real number, not str", the result is "argument
  // 'start': must be real number, not str".
  std::string message = "argument '";
  message += name;
  message += "': ";
  message += display_text(original);
  Failure renamed = Failure::error(PyExc_TypeError, std::move(message));
  // Renaming makes a new exception, so the original's cause is carried over to keep the chain
  // shown in tracebacks.
  if (PyObject* instance = renamed.instance()) {
    // SetCause takes over the reference GetCause gives.
    PyException_SetCause(instance, PyException_GetCause(original));
  }
  return renamed;
}

}  // namespace meshway::py
