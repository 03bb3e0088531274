#include "boundary/unraisable.hpp"

#include <utility>

#ifdef PYPY_VERSION
#include <string>

#include "boundary/hooks.hpp"
#include "boundary/text.hpp"
#endif

namespace meshway::py {

void write_unraisable(std::optional<PendingError> error, PyObject* object) noexcept {
#ifdef PYPY_VERSION
  // PyPy's PyErr_WriteUnraisable ends the process when repr(object) raises.
  // Its report reads "Exception ignored in: {repr}" and carries no object, so
  // the repr is made here, with CPython's text standing in when it fails.
  static constexpr const char* failed = "in: <object repr() failed>";
  std::string message;
  try {
    Caught shown = object_repr(object);
    std::optional<std::string> text = shown ? utf8_text(shown.result.get()) : std::nullopt;
    if (text) message = "in: " + *text;
  } catch (...) {
    message.clear();  // out of memory: the fixed text
  }
  if (error) restore(std::move(*error));
  _PyErr_WriteUnraisableMsg(message.empty() ? failed : message.c_str(), nullptr);
#else
  if (error) restore(std::move(*error));
  PyErr_WriteUnraisable(object);
#endif
}

}  // namespace meshway::py
