#include "boundary/unraisable.hpp"

#ifdef PYPY_VERSION
#include <string>

#include "boundary/handle.hpp"
#include "boundary/text.hpp"
#endif

namespace meshway::py {

void write_unraisable(PyObject* object) noexcept {
#ifdef PYPY_VERSION
  // PyPy's report is "Exception ignored in: {repr}" with no object attached;
  // CPython's text stands in for a repr that fails.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const char* failed = "in: <object repr() failed>";
  try {
    std::string message = "in: ";
    Ref shown = Ref::steal(PyObject_Repr(object));
    std::optional<std::string> text;
    if (shown) {
      text = utf8_text(shown.get());
    } else {
      PyErr_Clear();
    }
    if (text) {
      message += *text;
    } else {
      message = failed;
    }
    PyErr_Restore(type, value, traceback);
    _PyErr_WriteUnraisableMsg(message.c_str(), nullptr);
  } catch (...) {
    PyErr_Restore(type, value, traceback);
    _PyErr_WriteUnraisableMsg(failed, nullptr);
  }
#else
  PyErr_WriteUnraisable(object);
#endif
}

}  // namespace meshway::py
