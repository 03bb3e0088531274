#include "boundary/record_object.hpp"

#ifdef PYPY_VERSION

#include <string>
#include <string_view>

#include "boundary/text.hpp"

namespace meshway::py::record_detail {
namespace {

// Bound to its message, which names the class refused as a base whatever
// the subclass.
PyObject* refuse_subclass(PyObject* message, PyObject*, PyObject*) noexcept {
  return entry_point([message]() -> Result<Ref> {
    PyErr_SetObject(PyExc_TypeError, message);
    return Failure::fetch_after_failed_call();
  });
}

PyMethodDef refuse_subclass_definition = {
    "__init_subclass__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_subclass)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

Status refuse_subclassing(PyObject* type, std::string_view full_name) {
  std::string text = "type '";
  text += full_name;
  text += "' is not an acceptable base type";
  Ref message =
      Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return Failure::api_failure();
  Ref refuse =
      Ref::steal(PyCFunction_NewEx(&refuse_subclass_definition, message.get(), nullptr));
  if (!refuse) return Failure::fetch_after_failed_call();
  if (PyObject_SetAttrString(type, "__init_subclass__", refuse.get()) < 0) {
    return Failure::fetch_after_failed_call();
  }
  return Status::success();
}

Failure missing_attribute(std::string_view full_name, std::string_view name) {
  std::string message = "'";
  message += full_name;
  message += "' object has no attribute '";
  message += name;
  message += "'";
  return Failure::error(PyExc_AttributeError, std::move(message));
}

namespace {

// Whether a class of the type's method resolution order has `name` in its
// own dictionary, as CPython's attribute lookup on the type would find it.
Result<bool> type_defines(PyTypeObject* type, PyObject* name) {
  Ref mro = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__mro__"));
  if (!mro) return Failure::fetch_after_failed_call();
  const Py_ssize_t count = PyTuple_Size(mro.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref dictionary = Ref::steal(PyObject_GetAttrString(PyTuple_GetItem(mro.get(), i), "__dict__"));
    if (!dictionary) return Failure::fetch_after_failed_call();
    const int found = PySequence_Contains(dictionary.get(), name);
    if (found < 0) return Failure::fetch_after_failed_call();
    if (found == 1) return true;
  }
  return false;
}

}  // namespace

int set_declared_attribute(PyObject* self, PyObject* name, PyObject* value,
                           std::string_view full_name,
                           std::span<const std::string_view> fields) noexcept {
  return entry_point_status([=]() -> Status {
    // The interpreter has checked that the name is a str.
    const std::string text = display_text(name);
    bool settable = text == "__class__";
    for (std::string_view field : fields) settable = settable || text == field;
    if (settable) {
      if (PyObject_GenericSetAttr(self, name, value) < 0) return Failure::fetch_after_failed_call();
      return Status::success();
    }
    // What PyPy adds for the instance dictionary does not count.
    bool defined = false;
    if (text != "__dict__" && text != "__weakref__") {
      Result<bool> found = type_defines(Py_TYPE(self), name);
      if (!found) return std::move(found).failure();
      defined = found.value();
    }
    if (!defined) return missing_attribute(full_name, text);
    // CPython's text for a class attribute that is no data descriptor.
    std::string message = "'";
    message += full_name;
    message += "' object attribute '";
    message += text;
    message += "' is read-only";
    return Failure::error(PyExc_AttributeError, std::move(message));
  });
}

}  // namespace meshway::py::record_detail

#endif
