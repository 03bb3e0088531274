#include "boundary/text.hpp"

#include <charconv>

#include "boundary/handle.hpp"

namespace meshway::py {
namespace {

void discard_pending_error() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const Ref dropped[] = {Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
}

// PyPy 3.9 lacks PyType_GetName and PyType_GetQualName; the attributes give
// the same text for the module's types and everyone else's.
Ref type_name_object(PyTypeObject* type, bool qualified) {
#if defined(PYPY_VERSION) || PY_VERSION_HEX < 0x030B0000
  return Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type),
                                           qualified ? "__qualname__" : "__name__"));
#else
  return Ref::steal(qualified ? PyType_GetQualName(type) : PyType_GetName(type));
#endif
}

}  // namespace

std::optional<std::string> utf8_text(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, size);
  discard_pending_error();
  if (!PyUnicode_Check(text)) return std::nullopt;
  // Lone surrogates: encode them through, then decode leniently.
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!bytes) {
    discard_pending_error();
    return std::nullopt;
  }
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
  Ref text = Ref::steal(PyObject_Str(object));
  if (!text) {
#if defined(PYPY_VERSION)
    // PyPy's PyErr_WriteUnraisable takes repr(object) for its report and
    // ends the process when that raises too: report without the object.
    PyErr_WriteUnraisable(nullptr);
#else
    PyErr_WriteUnraisable(object);
#endif
    if (auto name = short_name(Py_TYPE(object))) return "<unprintable " + *name + " object>";
    return "<unprintable object>";
  }
  if (auto utf8 = utf8_text(text.get())) return std::move(*utf8);
  return "<unprintable object>";
}

std::string qualified_name(PyTypeObject* type) {
  Ref name = type_name_object(type, true);
  if (name) {
    if (auto utf8 = utf8_text(name.get())) return std::move(*utf8);
  } else {
    discard_pending_error();
  }
  return "<failed to extract type name>";
}

std::optional<std::string> short_name(PyTypeObject* type) {
  Ref name = type_name_object(type, false);
  if (!name) {
    discard_pending_error();
    return std::nullopt;
  }
  return utf8_text(name.get());
}

void append_decimal(std::string& out, unsigned long long value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_decimal(std::string& out, long long value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace meshway::py
