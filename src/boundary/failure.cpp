#include "boundary/failure.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "astar/astar.hpp"
#include "boundary/once.hpp"
#include "boundary/text.hpp"
#include "boundary/trace.hpp"

namespace meshway::py {
namespace {

constexpr const char kPanicName[] = "meshway_runtime.PanicException";
constexpr const char kPanicDoc[] =
    "Raised when native code called from Python fails internally.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that\n"
    "it normally travels all the way up the stack and ends the interpreter.";

// Writes the whole text with as few system calls as possible, so reports of
// two threads do not interleave mid-line.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

struct RawError {
  Ref type, value, traceback;
};

// PyErr_Fetch and normalisation, with no panic handling.
std::optional<RawError> fetch_raw() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    const Ref dropped[] = {Ref::steal(value), Ref::steal(traceback)};
    return std::nullopt;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  return RawError{Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
}

std::string repr_text(PyObject* object) {
  Ref text = Ref::steal(PyObject_Repr(object));
  if (text) {
    if (auto utf8 = utf8_text(text.get())) return std::move(*utf8);
  }
  fetch_raw();
  return "<unrepresentable object>";
}

// "<class 'X'>: X('message'), traceback: ..." for a message that carries a
// Python error.
std::string render(const RawError& error) {
  std::string out = repr_text(error.type.get());
  out += ": ";
  out += error.value ? repr_text(error.value.get()) : "None";
  out += ", traceback: ";
  if (!error.traceback) {
    out += "none";
    return out;
  }
  Ref module = Ref::steal(PyImport_ImportModule("traceback"));
  Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "O",
                                                      error.traceback.get()))
                     : Ref();
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
  Ref joined = lines && empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
  std::optional<std::string> text = joined ? utf8_text(joined.get()) : std::nullopt;
  if (!text) {
    fetch_raw();
    out += "<unavailable>";
    return out;
  }
  // PyPy gives errors raised by C code a traceback without Python frames.
  if (text->empty()) {
    out += "none";
    return out;
  }
  out += "\n";
  out += *text;
  return out;
}

// A thread that was never named shows the process's own name.
std::string thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  const std::string_view process = program_invocation_short_name;
  if (std::string_view(name) == process.substr(0, 15)) return "<unnamed>";
  return name;
}

std::atomic<bool> first_report{true};

void write_report(std::string_view message, std::source_location where) {
  std::string report = "\nthread '";
  report += thread_name();
  report += "' (";
  append_decimal(report, static_cast<long long>(::gettid()));
  report += ") failed at ";
  report += where.file_name();
  report += ':';
  append_decimal(report, static_cast<unsigned long long>(where.line()));
  report += ':';
  append_decimal(report, static_cast<unsigned long long>(where.column()));
  report += ":\n";
  report += message;
  report += '\n';
  const char* setting = std::getenv("MESHWAY_BACKTRACE");
  if (setting != nullptr && std::strcmp(setting, "0") != 0 && setting[0] != '\0') {
    report += native_stack_trace();
  } else if (first_report.exchange(false)) {
    report +=
        "note: run with `MESHWAY_BACKTRACE=1` environment variable to display a native "
        "stack trace\n";
  }
  write_stderr(report);
}

OnceCell<Ref> panic_class_cell;

Failure panic(std::string message) {
  PyObject* type = panic_exception_class();
  // Without the class (its making failed and was reported), a SystemError
  // still carries the message.
  return Failure::error(type != nullptr ? type : PyExc_SystemError, std::move(message));
}

}  // namespace

PyObject* panic_exception_class() {
  Result<const Ref*> made = panic_class_cell.get_or_make([]() -> Result<Ref> {
    Ref type = Ref::steal(
        PyErr_NewExceptionWithDoc(kPanicName, kPanicDoc, PyExc_BaseException, nullptr));
    if (type) return type;
    // Fetching normally would ask for this very class: take the error raw.
    std::string message = "Failed to initialize new exception type.";
    if (auto error = fetch_raw()) {
      message += ": ";
      message += render(*error);
    }
    write_report(message, std::source_location::current());
    return Failure::error(PyExc_SystemError, std::move(message));
  });
  return made ? made.value()->get() : nullptr;
}

std::optional<Failure> Failure::fetch() {
  std::optional<RawError> error = fetch_raw();
  if (!error) return std::nullopt;
  PyObject* panic_type = panic_exception_class();
  if (panic_type == nullptr || Py_TYPE(error->value.get()) != reinterpret_cast<PyTypeObject*>(panic_type)) {
    return Failure(Fetched{std::move(error->type), std::move(error->value),
                           std::move(error->traceback)});
  }
  // A PanicException that went through Python code and came back: resume it
  // as an internal failure, after showing where it has been.
  write_stderr(
      "An internal failure is being resumed after its PanicException was fetched from "
      "Python.\nPython stack trace below:\n");
  Ref value = error->value.share();
  PyErr_Restore(error->type.release(), error->value.release(), error->traceback.release());
  PyErr_PrintEx(0);
  std::string message = "Unwrapped panic from Python code";
  if (Ref text = Ref::steal(PyObject_Str(value.get()))) {
    if (auto utf8 = utf8_text(text.get())) message = std::move(*utf8);
  } else {
    fetch_raw();
  }
  return Failure(Message{panic_type, std::move(message)});
}

Failure Failure::fetch_after_failed_call() {
  if (std::optional<Failure> pending = fetch()) return std::move(*pending);
  return error(PyExc_SystemError, "attempted to fetch exception but none was set");
}

Failure Failure::error(PyObject* type, std::string message) {
  return Failure(Message{type, std::move(message)});
}

Failure Failure::cast_error(PyObject* object, PyObject* target_type) {
  return Failure(Cast{Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object))),
                      Ref::borrow(target_type)});
}

Failure Failure::internal(std::string message, std::source_location where) {
  write_report(message, where);
  return panic(std::move(message));
}

Failure Failure::internal_with_python_error(std::string message, std::source_location where) {
  if (std::optional<RawError> error = fetch_raw()) {
    message += ": ";
    message += render(*error);
  }
  return internal(std::move(message), where);
}

Failure Failure::api_failure(std::source_location where) {
  if (PyErr_Occurred()) PyErr_Print();
  return internal("Python API call failed", where);
}

Failure Failure::out_of_memory(std::size_t bytes) {
  std::string message = "memory allocation of ";
  append_decimal(message, static_cast<unsigned long long>(bytes));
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
  if (!std::holds_alternative<Fetched>(state_)) make_instance();
  if (auto* fetched = std::get_if<Fetched>(&state_)) return fetched->value.get();
  return nullptr;
}

void Failure::make_instance() {
  std::move(*this).raise();
  if (std::optional<RawError> error = fetch_raw()) {
    state_ = Fetched{std::move(error->type), std::move(error->value), std::move(error->traceback)};
  }
}

void Failure::raise() && {
  if (auto* fetched = std::get_if<Fetched>(&state_)) {
    PyErr_Restore(fetched->type.release(), fetched->value.release(),
                  fetched->traceback.release());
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
  if (failure.type() != PyExc_TypeError) return failure;
  PyObject* original = failure.instance();
  if (original == nullptr) return failure;
  std::string message = "argument '";
  message += name;
  message += "': ";
  message += display_text(original);
  Failure renamed = Failure::error(PyExc_TypeError, std::move(message));
  if (PyObject* instance = renamed.instance()) {
    // SetCause takes over the reference GetCause gives.
    PyException_SetCause(instance, PyException_GetCause(original));
  }
  return renamed;
}

Failure failure_from_exception() noexcept {
  try {
    throw;
  } catch (const CoreFailure& failure) {
    return Failure::internal(failure.message, failure.where);
  } catch (const AllocationFailure& failure) {
    return Failure::out_of_memory(failure.bytes);
  } catch (const std::bad_alloc&) {
    return Failure::out_of_memory(0);
  } catch (const std::exception& exception) {
    return Failure::internal(exception.what());
  } catch (...) {
    return Failure::internal("unknown C++ exception");
  }
}

}  // namespace meshway::py
