#include "boundary/text.hpp"

#include "boundary/handle.hpp"
#include "boundary/hooks.hpp"
#include "boundary/pending_error.hpp"
#include "boundary/unraisable.hpp"

namespace meshway::py {
namespace {

// PyPy 3.9 lacks PyType_GetName and PyType_GetQualName; the attributes give
// the same text for the module's types and everyone else's (and run a
// metaclass's lookup).
Ref type_name_object(PyTypeObject* type, bool qualified) {
#if defined(PYPY_VERSION) || PY_VERSION_HEX < 0x030B0000
  return std::move(
      object_attribute(reinterpret_cast<PyObject*>(type), qualified ? "__qualname__" : "__name__")
          .result);
#else
  Ref name = Ref::steal(qualified ? PyType_GetQualName(type) : PyType_GetName(type));
  if (!name) discard_pending_error();
  return name;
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
  Caught text = object_str(object);
  if (!text) {
    write_unraisable(std::move(text.error), object);
    if (auto name = short_name(Py_TYPE(object))) return "<unprintable " + *name + " object>";
    return "<unprintable object>";
  }
  if (auto utf8 = utf8_text(text.result.get())) return std::move(*utf8);
  return "<unprintable object>";
}

std::string qualified_name(PyTypeObject* type) {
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

}  // namespace meshway::py
