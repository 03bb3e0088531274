/*
 * Moves an exception between the interpreter's error indicator and owned references, and turns one
 * into text. Taking empties the indicator and restoring hands the references back to it.
 * Describing calls Python code, so it belongs after taking and before restoring.
 */
#include "boundary/pending_error.hpp"

#include <utility>

#include "boundary/hooks.hpp"
#include "boundary/text.hpp"

namespace meshway::py {
namespace {

std::string repr_text(PyObject* object) {
  if (Caught text = object_repr(object)) {
    if (auto utf8 = utf8_text(text.result.get())) return std::move(*utf8);
  }
  return "<unrepresentable object>";
}

}  // namespace

std::optional<PendingError> take_pending_error() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    const Ref dropped[] = {Ref::steal(value), Ref::steal(traceback)};
    return std::nullopt;
  }
  // C code may have set a bare type and message: ValueError with "x" becomes the instance
  // ValueError('x'), whose repr describe() then shows.
  PyErr_NormalizeException(&type, &value, &traceback);
  return PendingError{Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
}

void restore(PendingError&& error) noexcept {
  if (error.caught_in_python) {
    const Ref value = std::move(error.value);
    error = PendingError{};  // the rest goes before anything is raised
    if (hooks_detail::raise_again(value.get())) return;
    // Without the helper, the exception itself all the same.
    PyErr_Restore(Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get()))).release(),
                  value.share().release(), nullptr);
    return;
  }
  PyErr_Restore(error.type.release(), error.value.release(), error.traceback.release());
}

void discard_pending_error() noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Released on return, when the indicator is already clear.
  const Ref dropped[] = {Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
}

std::string describe(const PendingError& error) {
  std::string out = repr_text(error.type.get());
  out += ": ";
  out += error.value ? repr_text(error.value.get()) : "None";
  out += ", traceback: ";
  if (!error.traceback) {
    out += "none";
    return out;
  }
  // An import, formatting, join or decoding that fails leaves text without a value, so one check
  // covers them all.
  Ref module = Ref::steal(PyImport_ImportModule("traceback"));
  Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "O",
                                                      error.traceback.get()))
                     : Ref();
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
  Ref joined = lines && empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
  std::optional<std::string> text = joined ? utf8_text(joined.get()) : std::nullopt;
  if (!text) {
    // An error raised while formatting must not stay pending once the message is built.
    discard_pending_error();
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

}  // namespace meshway::py
