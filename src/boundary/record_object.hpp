// The machinery shared by the record classes Point, Edge and Node: one heap
// type per record, instances holding the record by value and a borrow state,
// a constructor taking every listed field, and a getter and setter per field.
//
// A class is described by a struct such as
//
//   struct PointClass {
//     using Record = Point;
//     static constexpr const char* spec_name = "builtins.Point";
//     static constexpr const char* doc = "Point(x, y)\n--\n\n";
//     static constexpr std::string_view callable = "Point.__new__()";
//     static constexpr std::string_view parameters[] = {"x", "y"};
//     static constexpr std::tuple fields{&Point::x, &Point::y};
//     static Result<PyTypeObject*> obtain();  // the class from its cell
//   };
//
// where parameter i is the constructor parameter and attribute for field i.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "boundary/arguments.hpp"
#include "boundary/borrow_state.hpp"
#include "boundary/conversions.hpp"
#include "boundary/entry_point.hpp"
#include "boundary/handle.hpp"
#include "geometry/point_class.hpp"

namespace meshway::py {

/// The memory of an instance: object header, record, borrow state.
template <typename Record>
struct RecordObject {
  PyObject_HEAD
  Record record;
  BorrowState borrow;
};

template <typename Record>
RecordObject<Record>& record_object(PyObject* object) noexcept {
  return *reinterpret_cast<RecordObject<Record>*>(object);
}

/// A new, zero-filled instance of `type` with borrow state 0.
template <typename Record>
Result<Ref> allocate_record_object(PyTypeObject* type) {
  allocfunc allocate = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
  Ref object = Ref::steal(allocate(type, 0));
  if (!object) return Failure::fetch_after_failed_call();
  record_object<Record>(object.get()).borrow.reset();
  return object;
}

/// Makes the class from its type specification (a new reference).
template <typename Class>
Result<Ref> make_record_class();

// ---------------------------------------------------------------------------
// Implementation details.

namespace record_detail {

template <typename Class, std::size_t I>
using FieldType = std::remove_cvref_t<decltype(std::declval<typename Class::Record&>().*
                                               std::get<I>(Class::fields))>;

template <typename Class>
constexpr std::size_t field_count = std::size(Class::parameters);

// Converts a value for a field; failures already carry the argument name.
template <typename Field>
Result<Field> convert_argument(PyObject* value, std::string_view name) {
  if constexpr (std::is_same_v<Field, Point>) {
    return point_from_object(value, name);
  } else {
    Result<Field> converted = [value] {
      if constexpr (std::is_same_v<Field, std::uint64_t>) {
        return to_u64(value);
      } else if constexpr (std::is_same_v<Field, std::uint32_t>) {
        return to_u32(value);
      } else {
        static_assert(std::is_same_v<Field, float>);
        return to_coordinate(value);
      }
    }();
    if (!converted) return argument_error(name, std::move(converted).failure());
    return converted;
  }
}

inline Result<Ref> new_reference_or_failure(PyObject* made) {
  Ref object = Ref::steal(made);
  if (!object) return Failure::fetch_after_failed_call();
  return object;
}

inline Result<Ref> field_to_python(std::uint64_t value) {
  return new_reference_or_failure(PyLong_FromUnsignedLongLong(value));
}
inline Result<Ref> field_to_python(std::uint32_t value) {
  return new_reference_or_failure(PyLong_FromLong(static_cast<long>(value)));
}
inline Result<Ref> field_to_python(float value) {
  return new_reference_or_failure(PyFloat_FromDouble(static_cast<double>(value)));
}
inline Result<Ref> field_to_python(Point value) { return new_point_object(value); }

template <typename Class, std::size_t I>
PyObject* get_field(PyObject* self, void*) noexcept {
  return entry_point([self]() -> Result<Ref> {
    auto& object = record_object<typename Class::Record>(self);
    Result<SharedBorrow> borrow = borrow_shared(object.borrow);
    if (!borrow) return std::move(borrow).failure();
    // The result is built under the borrow, which goes after it.
    return field_to_python(object.record.*std::get<I>(Class::fields));
  });
}

template <typename Class, std::size_t I>
int set_field(PyObject* self, PyObject* value, void*) noexcept {
  return entry_point_status([self, value]() -> Status {
    if (value == nullptr) return Failure::error(PyExc_AttributeError, "can't delete attribute");
    // Converting may run Python code, so it happens before any borrow.
    Result<FieldType<Class, I>> converted =
        convert_argument<FieldType<Class, I>>(value, Class::parameters[I]);
    if (!converted) return std::move(converted).failure();
    Result<PyTypeObject*> type = Class::obtain();
    if (!type) return std::move(type).failure();
    if (!PyObject_TypeCheck(self, type.value())) {
      return Failure::cast_error(self, reinterpret_cast<PyObject*>(type.value()));
    }
    auto& object = record_object<typename Class::Record>(self);
    Result<ExclusiveBorrow> borrow = borrow_exclusive(object.borrow);
    if (!borrow) return std::move(borrow).failure();
    object.record.*std::get<I>(Class::fields) = converted.value();
    return Status::success();
  });
}

// Converts slot I into `record`; on failure keeps it in `failure`.
template <typename Class, std::size_t I>
bool convert_slot(PyObject* const* slots, typename Class::Record& record,
                  std::optional<Failure>& failure) {
  Result<FieldType<Class, I>> converted =
      convert_argument<FieldType<Class, I>>(slots[I], Class::parameters[I]);
  if (!converted) {
    failure.emplace(std::move(converted).failure());
    return false;
  }
  record.*std::get<I>(Class::fields) = converted.value();
  return true;
}

template <typename Class, std::size_t... I>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs,
                    std::index_sequence<I...>) noexcept {
  return entry_point([=]() -> Result<Ref> {
    static constexpr Signature signature{Class::callable, Class::parameters};
    PyObject* slots[sizeof...(I)];
    if (Status bound = bind_arguments(signature, args, kwargs, slots); !bound) {
      return std::move(bound).failure();
    }
    // Every argument is converted, in parameter order, before anything is
    // allocated: a failed call leaves nothing behind.
    typename Class::Record converted{};
    std::optional<Failure> failure;
    if (!(convert_slot<Class, I>(slots, converted, failure) && ...)) return std::move(*failure);
    Result<Ref> object = allocate_record_object<typename Class::Record>(type);
    if (!object) return object;
    // Only the listed fields are written; the rest (Edge's padding) stays
    // as allocated, zero.
    auto& record = record_object<typename Class::Record>(object->get()).record;
    ((record.*std::get<I>(Class::fields) = converted.*std::get<I>(Class::fields)), ...);
    return object;
  });
}

template <typename Class>
PyObject* new_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return construct<Class>(type, args, kwargs, std::make_index_sequence<field_count<Class>>{});
}

inline void deallocate(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  // The instance's reference to its heap type (taken by tp_alloc, on CPython
  // and PyPy alike) goes with the instance, after its memory.
  const Ref type_reference = Ref::steal(reinterpret_cast<PyObject*>(type));
  type->tp_free(self);
}

#ifdef PYPY_VERSION
// PyPy lets Python code subclass a heap type without Py_TPFLAGS_BASETYPE and
// gives its instances a dictionary. This layer refuses both with CPython's
// messages: an __init_subclass__ that raises TypeError, a setattro that lets
// only the fields (and __class__) through, and a __dict__ that is missing.
// The full name is passed in because PyPy's tp_name drops the "builtins.".
Status refuse_subclassing(PyObject* type, std::string_view full_name);
int set_declared_attribute(PyObject* self, PyObject* name, PyObject* value,
                           std::string_view full_name,
                           std::span<const std::string_view> fields) noexcept;
template <typename Class>
int set_declared_attribute(PyObject* self, PyObject* name, PyObject* value) noexcept {
  return set_declared_attribute(self, name, value, Class::spec_name, Class::parameters);
}
// AttributeError "'{full_name}' object has no attribute '{name}'".
Failure missing_attribute(std::string_view full_name, std::string_view name);
// Stands in for the instance dictionary PyPy would show as __dict__.
template <typename Class>
PyObject* get_missing_dictionary(PyObject*, void*) noexcept {
  return entry_point([]() -> Result<Ref> { return missing_attribute(Class::spec_name, "__dict__"); });
}
#endif

template <typename Class, std::size_t... I>
PyGetSetDef* getset_table(std::index_sequence<I...>) {
  static PyGetSetDef table[] = {
      {Class::parameters[I].data(), get_field<Class, I>, set_field<Class, I>, "", nullptr}...,
#ifdef PYPY_VERSION
      {"__dict__", get_missing_dictionary<Class>, nullptr, nullptr, nullptr},
#endif
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  return table;
}

}  // namespace record_detail

template <typename Class>
Result<Ref> make_record_class() {
  using namespace record_detail;
  constexpr auto indices = std::make_index_sequence<field_count<Class>>{};
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(Class::doc)},
      {Py_tp_new, reinterpret_cast<void*>(&new_instance<Class>)},
      {Py_tp_getset, getset_table<Class>(indices)},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_dealloc, reinterpret_cast<void*>(&deallocate)},
#ifdef PYPY_VERSION
      {Py_tp_setattro, reinterpret_cast<void*>(&set_declared_attribute<Class>)},
#endif
      {0, nullptr}};
  static PyType_Spec spec = {Class::spec_name,
                             static_cast<int>(sizeof(RecordObject<typename Class::Record>)), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  Ref type = Ref::steal(PyType_FromSpec(&spec));
  if (!type) return Failure::fetch_after_failed_call();
#ifdef PYPY_VERSION
  if (Status refused = record_detail::refuse_subclassing(type.get(), Class::spec_name);
      !refused) {
    return std::move(refused).failure();
  }
#endif
  return type;
}

}  // namespace meshway::py
