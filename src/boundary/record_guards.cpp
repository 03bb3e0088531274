#include "boundary/record_guards.hpp"

#include <string>
#include <string_view>

#include "boundary/hooks.hpp"
#include "boundary/record_object.hpp"
#include "boundary/text.hpp"

namespace meshway::py::record_guard {

std::string full_type_name(PyTypeObject* type) {
  std::string name = type->tp_name;
  // PyPy keeps only the last part of a type specification's name.
  if (is_record_class(type) && name.find('.') == std::string::npos) name.insert(0, "builtins.");
  return name;
}

Failure foreign_type(PyTypeObject* requested, PyTypeObject* own, std::string_view full_name) {
  auto* object = reinterpret_cast<PyObject*>(requested);
  std::string message;
  if (!PyType_Check(object)) {
    message += full_name;
    message += ".__new__(X): X is not a type object (";
    message += full_type_name(Py_TYPE(object));
    message += ")";
  } else if (PyType_IsSubtype(requested, own)) {
    // A subclass made past the refusal of the class as a base (PyPy).
    message += "type '";
    message += full_name;
    message += "' is not an acceptable base type";
  } else {
    const std::string name = full_type_name(requested);
    message += full_name;
    message += ".__new__(";
    message += name;
    message += "): ";
    message += name;
    message += " is not a subtype of ";
    message += full_name;
  }
  return Failure::error(PyExc_TypeError, std::move(message));
}

Failure foreign_instance(PyObject* self, PyTypeObject* own) {
  return Failure::cast_error(self, reinterpret_cast<PyObject*>(own));
}

#if MESHWAY_NEEDS_OWN_TYPE_GUARDS

namespace {

Failure type_error(std::string message) {
  return Failure::error(PyExc_TypeError, std::move(message));
}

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

Status set_type_attribute(PyObject* type, const char* name, Ref value) {
  if (!value) return Failure::fetch_after_failed_call();
  if (PyObject_SetAttrString(type, name, value.get()) < 0) {
    return Failure::fetch_after_failed_call();
  }
  return Status::success();
}

Status refuse_subclassing(PyObject* type, std::string_view full_name) {
  std::string text = "type '";
  text += full_name;
  text += "' is not an acceptable base type";
  Ref message =
      Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return Failure::api_failure();
  return set_type_attribute(
      type, "__init_subclass__",
      Ref::steal(PyCFunction_NewEx(&refuse_subclass_definition, message.get(), nullptr)));
}

// PyPy's object.__new__ makes an instance of any class that does not name
// an abstract method, without running its tp_new; the constructor itself
// does not look at the mark.
Status refuse_object_new(PyObject* type) {
  Ref name = Ref::steal(PyUnicode_FromString("__new__"));
  if (!name) return Failure::api_failure();
  Ref names = Ref::steal(PyFrozenSet_New(nullptr));
  if (!names) return Failure::api_failure();
  if (PySet_Add(names.get(), name.get()) < 0) return Failure::api_failure();
  return set_type_attribute(type, "__abstractmethods__", std::move(names));
}

// Whether a class of the type's method resolution order has `name` in its
// own dictionary, as CPython's attribute lookup on the type would find it.
// A metaclass may answer these lookups (an order that is no tuple defines
// nothing), and the name may be a str subclass with its own hash.
Result<bool> type_defines(PyTypeObject* type, PyObject* name) {
  Result<Ref> mro = attribute(reinterpret_cast<PyObject*>(type), "__mro__");
  if (!mro) return std::move(mro).failure();
  if (!PyTuple_Check(mro->get())) return false;
  const Py_ssize_t count = PyTuple_GET_SIZE(mro->get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    Result<Ref> dictionary = attribute(PyTuple_GET_ITEM(mro->get(), i), "__dict__");
    if (!dictionary) return std::move(dictionary).failure();
    Result<bool> found = contains(dictionary->get(), name);
    if (!found) return std::move(found).failure();
    if (found.value()) return true;
  }
  return false;
}

// CPython's object.__reduce_ex__ for a C type without pickling support:
// protocols below 2 go through copyreg, which names the class by __name__.
PyObject* reduce_ex(PyObject* self, PyObject* protocol) noexcept {
  return entry_point([=]() -> Result<Ref> {
    Result<long> converted = long_value(protocol);
    if (!converted) return std::move(converted).failure();
    const long value = converted.value();
    std::string message = "cannot pickle '";
    if (value < 2) {
      message += short_name(Py_TYPE(self)).value_or("?");
    } else {
      message += full_type_name(Py_TYPE(self));
    }
    message += "' object";
    return type_error(std::move(message));
  });
}

PyObject* reduce(PyObject* self, PyObject*) noexcept {
  return entry_point([=]() -> Result<Ref> {
    return type_error("cannot pickle '" + short_name(Py_TYPE(self)).value_or("?") + "' object");
  });
}

PyMethodDef pickling_table[] = {
    {"__reduce_ex__", reduce_ex, METH_O, nullptr},
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyMethodDef* pickling_methods() noexcept { return pickling_table; }

Status finish_class(PyObject* type, std::string_view full_name) {
  if (Status refused = refuse_subclassing(type, full_name); !refused) return refused;
  return refuse_object_new(type);
}

namespace {

// AttributeError "'{full_name}' object {before}{name}{after}".
Failure attribute_error(std::string_view full_name, std::string_view before, std::string_view name,
                        std::string_view after) {
  std::string message = "'";
  message += full_name;
  message += "' object ";
  message += before;
  message += name;
  message += after;
  return Failure::error(PyExc_AttributeError, std::move(message));
}

}  // namespace

Failure missing_attribute(std::string_view full_name, std::string_view name) {
  return attribute_error(full_name, "has no attribute '", name, "'");
}

PyObject* get_class(PyObject* self, void*) noexcept { return PyObject_Type(self); }

// CPython's checks and texts for __class__ assignment, as they fall out for
// these classes: the only class an instance may take is its own.
int set_class(PyObject* self, PyObject* value, void*) noexcept {
  return entry_point_status([=]() -> Status {
    if (value == nullptr) return type_error("can't delete __class__ attribute");
    if (!PyType_Check(value)) {
      return type_error("__class__ must be set to a class, not '" +
                        full_type_name(Py_TYPE(value)) + "' object");
    }
    auto* to = reinterpret_cast<PyTypeObject*>(value);
    PyTypeObject* from = Py_TYPE(self);
    if (to == from) return Status::success();
    if (!PyType_HasFeature(to, Py_TPFLAGS_HEAPTYPE)) {
      return type_error(
          "__class__ assignment only supported for mutable types or ModuleType subclasses");
    }
    // The record classes share their deallocator; every other class's
    // differs on CPython.
    std::string message = "__class__ assignment: '";
    message += full_type_name(to);
    message += is_record_class(to) ? "' object layout differs from '"
                                   : "' deallocator differs from '";
    message += full_type_name(from);
    message += "'";
    return type_error(std::move(message));
  });
}

int set_declared_attribute(PyObject* self, PyObject* name, PyObject* value,
                           std::string_view full_name,
                           std::span<const std::string_view> fields) noexcept {
  return entry_point_status([=]() -> Status {
    // The interpreter has checked that the name is a str: its text, as
    // CPython's lookup takes it, not what a subclass's __str__ makes of it.
    const std::string text = utf8_text(name).value_or(std::string());
    bool settable = text == "__class__";
    for (std::string_view field : fields) settable = settable || text == field;
    // The field setters convert the value, running its hooks.
    if (settable) return generic_set_attribute(self, name, value);
    // What PyPy adds for the instance dictionary does not count.
    bool defined = false;
    if (text != "__dict__" && text != "__weakref__") {
      Result<bool> found = type_defines(Py_TYPE(self), name);
      if (!found) return std::move(found).failure();
      defined = found.value();
    }
    if (!defined) return missing_attribute(full_name, text);
    // CPython's text for a class attribute that is no data descriptor.
    return attribute_error(full_name, "attribute '", text, "' is read-only");
  });
}

#endif

}  // namespace meshway::py::record_guard
