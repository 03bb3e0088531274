// Guards of the record classes against Python code that makes, retypes or
// reaches into an instance other than through the class's own constructor.
// CPython's type machinery refuses all of that before the module's code
// runs; PyPy's compatibility layer lets much of it through, so on PyPy the
// layer below (its own section) gives the record classes what CPython gives
// them, with CPython's messages where the module can produce them.
#pragma once

#include <Python.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "boundary/entry_point.hpp"
#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "boundary/interpreter.hpp"

namespace meshway::py::record_guard {

/// A record class's constructor was given `requested` where its own class
/// `own` (full name `full_name`) belongs: CPython's TypeError for a foreign
/// type or a non-type, and for a subclass the refusal of the class as a base.
[[gnu::cold]] Failure foreign_type(PyTypeObject* requested, PyTypeObject* own,
                                   std::string_view full_name);

/// A getter or setter of `own` reached with an object of another class
/// (only PyPy lets Python code get there): the cast error.
[[gnu::cold]] Failure foreign_instance(PyObject* self, PyTypeObject* own);

/// The type's name as CPython's messages write it ("builtins.Point" for the
/// record classes, tp_name for the rest).
std::string full_type_name(PyTypeObject* type);

#if MESHWAY_NEEDS_OWN_TYPE_GUARDS
// ---------------------------------------------------------------------------
// The PyPy layer.
//
// PyPy 7.3 lets Python code subclass a heap type without
// Py_TPFLAGS_BASETYPE, gives its instances a dictionary, lets object.__new__
// make an instance whose constructor never ran and assigns __class__ across
// classes of different sizes. The class gets, on top of the common slots:
// a setattro that lets only the fields (and __class__) through; __dict__ and
// __class__ descriptors found before object's; pickling methods that refuse
// as CPython's object.__reduce_ex__ does; and, once made, an
// __init_subclass__ that refuses subclasses and an abstract-method mark that
// makes object.__new__ refuse the class.

int set_declared_attribute(PyObject* self, PyObject* name, PyObject* value,
                           std::string_view full_name,
                           std::span<const std::string_view> fields) noexcept;
template <typename Class>
int set_declared_attribute(PyObject* self, PyObject* name, PyObject* value) noexcept {
  return set_declared_attribute(self, name, value, Class::spec_name, Class::parameters);
}

/// AttributeError "'{full_name}' object has no attribute '{name}'".
Failure missing_attribute(std::string_view full_name, std::string_view name);

/// Stands in for the instance dictionary PyPy would show as __dict__.
template <typename Class>
PyObject* get_missing_dictionary(PyObject*, void*) noexcept {
  return entry_point(
      []() -> Result<Ref> { return missing_attribute(Class::spec_name, "__dict__"); });
}

/// __class__ reads as type(self); assignments are refused as CPython
/// refuses them for these classes.
PyObject* get_class(PyObject* self, void*) noexcept;
int set_class(PyObject* self, PyObject* value, void*) noexcept;

/// __reduce_ex__ and __reduce__, refusing with CPython's texts.
PyMethodDef* pickling_methods() noexcept;

template <typename Class>
std::array<PyGetSetDef, 2> extra_getsets() {
  return {{{"__dict__", get_missing_dictionary<Class>, nullptr, nullptr, nullptr},
           {"__class__", get_class, set_class, nullptr, nullptr}}};
}

template <typename Class>
std::array<PyType_Slot, 2> extra_slots() {
  return {{{Py_tp_setattro, reinterpret_cast<void*>(&set_declared_attribute<Class>)},
           {Py_tp_methods, pickling_methods()}}};
}

/// Runs once the class is made: the __init_subclass__ and the mark above.
/// The full name is passed in because PyPy's tp_name drops "builtins.".
Status finish_class(PyObject* type, std::string_view full_name);

#else

template <typename Class>
std::array<PyGetSetDef, 0> extra_getsets() {
  return {};
}
template <typename Class>
std::array<PyType_Slot, 0> extra_slots() {
  return {};
}
inline Status finish_class(PyObject*, std::string_view) { return Status::success(); }

#endif

}  // namespace meshway::py::record_guard
