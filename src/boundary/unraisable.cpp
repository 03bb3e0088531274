#include "boundary/unraisable.hpp"

#ifdef PYPY_VERSION
#include <optional>
#include <string>

#include "boundary/handle.hpp"
#include "boundary/pending_error.hpp"
#include "boundary/text.hpp"
#endif

namespace meshway::py {

void write_unraisable(PyObject* object) noexcept {
#ifdef PYPY_VERSION
  // PyPy's PyErr_WriteUnraisable ends the process when repr(object) raises.
  // Its report reads "Exception ignored in: {repr}" and carries no object, so
  // the repr is made here, with CPython's text standing in when it fails.
  std::optional<PendingError> reported = take_pending_error();
  static constexpr const char* failed = "in: <object repr() failed>";
  std::string message;
  try {
    Ref shown = Ref::steal(PyObject_Repr(object));
    std::optional<std::string> text = shown ? utf8_text(shown.get()) : std::nullopt;
    if (text) message = "in: " + *text;
  } catch (...) {
    message.clear();  // out of memory: the fixed text
  }
  discard_pending_error();
  if (reported) {
    PyErr_Restore(reported->type.release(), reported->value.release(),
                  reported->traceback.release());
  }
  _PyErr_WriteUnraisableMsg(message.empty() ? failed : message.c_str(), nullptr);
#else
  PyErr_WriteUnraisable(object);
#endif
}

}  // namespace meshway::py
