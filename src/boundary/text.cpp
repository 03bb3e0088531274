/*
 * Moves errors and text between Python and C++ strings for messages and reports. A pending
 * exception leaves the error indicator as owned references, which are then put back, described or
 * reported as unraisable. The text helpers turn a failed conversion into a fixed string or an
 * empty optional and drop the error it raised, so message building can go on.
 */
#include "boundary/text.hpp"

#include <utility>

#include "boundary/hooks.hpp"
#include "boundary/interpreter.hpp"

namespace meshway::py {
namespace {

std::string repr_text(PyObject* object) {
  if (Caught text = object_repr(object)) {
    // A repr that raised and one that has no UTF-8 form end in the same fixed text.
    if (auto utf8 = utf8_text(text.result.get())) return std::move(*utf8);
  }
  return "<unrepresentable object>";
}

// The attributes give the same text as PyType_GetName and PyType_GetQualName
// for the module's types and everyone else's (and run a metaclass's lookup).
Ref type_name_object(PyTypeObject* type, bool qualified) {
#if MESHWAY_NEEDS_TYPE_NAMES_BY_ATTRIBUTE
  return std::move(
      object_attribute(reinterpret_cast<PyObject*>(type), qualified ? "__qualname__" : "__name__")
          .result);
#else
  Ref name = Ref::steal(qualified ? PyType_GetQualName(type) : PyType_GetName(type));
  // Callers see only a null name and pick their own fallback, so the error must not stay pending.
  if (!name) discard_pending_error();
  return name;
#endif
}

}  // namespace

// ---------------------------------------------------------------------------
// The pending exception.

std::optional<PendingError> take_pending_error() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    const Ref dropped[] = {Ref::steal(value), Ref::steal(traceback)};
    return std::nullopt;
  }
  // Normalising may replace all three pointers, so ownership is taken only afterwards.
  PyErr_NormalizeException(&type, &value, &traceback);
  return PendingError{Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
}

void restore(PendingError&& error) noexcept {
  if (error.caught_in_python) {
    // Moved out first, or the reset below would drop the reference that is about to be raised.
    const Ref value = std::move(error.value);
    error = PendingError{};  // the rest goes before anything is raised
    if (hooks_detail::raise_again(value.get())) return;
    // Without the helper, the exception itself all the same.
    PyErr_Restore(Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get()))).release(),
                  value.share().release(), nullptr);
    return;
  }
  // PyErr_Restore steals all three references, hence release() and not get().
  PyErr_Restore(error.type.release(), error.value.release(), error.traceback.release());
}

void discard_pending_error() noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The indicator is already clear when these go, so a finalizer they trigger starts with no error
  // pending.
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
  Ref module = Ref::steal(PyImport_ImportModule("traceback"));
  // Each step runs only if the one before it gave an object; a failure anywhere leaves `text`
  // empty.
  Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "O",
                                                      error.traceback.get()))
                     : Ref();
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
  Ref joined = lines && empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
  std::optional<std::string> text = joined ? utf8_text(joined.get()) : std::nullopt;
  // One discard serves the import, the formatting and the join alike.
  if (!text) {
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

// ---------------------------------------------------------------------------
// Text of objects.

std::optional<std::string> utf8_text(PyObject* text) {
  Py_ssize_t size = 0;
  // The size is passed on so that text with embedded NULs is kept whole, and the bytes are copied
  // because the buffer belongs to the str.
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, size);
  discard_pending_error();
  if (!PyUnicode_Check(text)) return std::nullopt;
  // Lone surrogates: encode them through, then decode leniently.
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!bytes) {
    discard_pending_error();
    return std::nullopt;
  }
  // A lone U+D800 was encoded as the bytes ED A0 80; none of them is valid UTF-8 here, so each
  // becomes one U+FFFD.
  Ref lenient = Ref::steal(
      PyUnicode_DecodeUTF8(PyBytes_AsString(bytes.get()), PyBytes_Size(bytes.get()), "replace"));
  const char* data = lenient ? PyUnicode_AsUTF8AndSize(lenient.get(), &size) : nullptr;
  if (data == nullptr) {
    discard_pending_error();
    return std::nullopt;
  }
  return std::string(data, size);
}

std::string display_text(PyObject* object) {
  Caught text = object_str(object);
  if (!text) {
    // Reporting consumes the error before the type's name is looked up, which may run Python code
    // of its own.
    write_unraisable(std::move(text.error), object);
    if (auto name = short_name(Py_TYPE(object))) return "<unprintable " + *name + " object>";
    return "<unprintable object>";
  }
  if (auto utf8 = utf8_text(text.result.get())) return std::move(*utf8);
  return "<unprintable object>";
}

std::string qualified_name(PyTypeObject* type) {
  // For a class Inner nested in Outer this gives "Outer.Inner", where short_name gives "Inner".
  if (Ref name = type_name_object(type, true)) {
    if (auto utf8 = utf8_text(name.get())) return std::move(*utf8);
  }
  return "<failed to extract type name>";
}

std::optional<std::string> short_name(PyTypeObject* type) {
  Ref name = type_name_object(type, false);
  if (!name) return std::nullopt;
  return utf8_text(name.get());
}

// ---------------------------------------------------------------------------
// The unraisable report.

void write_unraisable(std::optional<PendingError> error, PyObject* object) noexcept {
#if MESHWAY_NEEDS_UNRAISABLE_WITHOUT_OBJECT
  // PyPy's report reads "Exception ignored in: {repr}" and carries no object, so
  // the repr is made here, with CPython's text standing in when it fails.
  static constexpr const char* failed = "in: <object repr() failed>";
  std::string message;
  // The function is noexcept, so an allocation failure that escaped from here would end the
  // process.
  try {
    Caught shown = object_repr(object);
    std::optional<std::string> text = shown ? utf8_text(shown.result.get()) : std::nullopt;
    // A successful message starts with "in: " and is never empty, so an empty one can stand for
    // failure below.
    if (text) message = "in: " + *text;
  } catch (...) {
    message.clear();  // out of memory: the fixed text
  }
  // Restored only after the repr, which may run Python code and must not do so with this error
  // pending.
  if (error) restore(std::move(*error));
  _PyErr_WriteUnraisableMsg(message.empty() ? failed : message.c_str(), nullptr);
#else
  if (error) restore(std::move(*error));
  PyErr_WriteUnraisable(object);
#endif
}

}  // namespace meshway::py
