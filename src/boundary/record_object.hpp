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
//     static PyTypeObject* made();            // the same once stored, else null
//   };
//
// where parameter i is the constructor parameter and attribute for field i,
// and every field type has a FieldConversion (record_field.hpp; a record
// class's header gives the one for its record).
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "boundary/arguments.hpp"
#include "boundary/borrow_state.hpp"
#include "boundary/entry_point.hpp"
#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "boundary/record_field.hpp"
#include "boundary/record_guards.hpp"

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

/// The deallocator of every record class. Sharing it is how the guards tell
/// the record classes from all others.
void deallocate_record_object(PyObject* self) noexcept;

/// Whether `type` is one of the record classes.
bool is_record_class(PyTypeObject* type) noexcept;

// ---------------------------------------------------------------------------
// Implementation details.

namespace record_detail {

template <typename Class, std::size_t I>
using FieldType = std::remove_cvref_t<decltype(std::declval<typename Class::Record&>().*
                                               std::get<I>(Class::fields))>;

template <typename Class>
constexpr std::size_t field_count = std::size(Class::parameters);

// The slow half of the check that `self` is exactly of the class, for when
// it is not the stored class (which is null only before the class is made,
// when no instance can exist yet). Descriptors are checked by the
// interpreter, but PyPy lets __class__ move an object under another class's
// descriptors: one compare keeps them off foreign memory.
template <typename Class>
[[gnu::noinline]] Status check_own_instance(PyObject* self) {
  Result<PyTypeObject*> own = Class::obtain();
  if (!own) return std::move(own).failure();
  if (Py_TYPE(self) == own.value()) return Status::success();
  return record_guard::foreign_instance(self, own.value());
}

// The same for the type a constructor is asked to make.
template <typename Class>
[[gnu::noinline]] Status check_own_type(PyTypeObject* type) {
  Result<PyTypeObject*> own = Class::obtain();
  if (!own) return std::move(own).failure();
  if (type == own.value()) return Status::success();
  return record_guard::foreign_type(type, own.value(), Class::spec_name);
}

template <typename Class, std::size_t I>
PyObject* get_field(PyObject* self, void*) noexcept {
  return entry_point([self]() -> Result<Ref> {
    if (Py_TYPE(self) != Class::made()) [[unlikely]] {
      if (Status own = check_own_instance<Class>(self); !own) return std::move(own).failure();
    }
    auto& object = record_object<typename Class::Record>(self);
    Result<SharedBorrow> borrow = borrow_shared(object.borrow);
    if (!borrow) return std::move(borrow).failure();
    // The result is built under the borrow, which goes after it.
    return FieldConversion<FieldType<Class, I>>::to_python(object.record.*
                                                           std::get<I>(Class::fields));
  });
}

template <typename Class, std::size_t I>
int set_field(PyObject* self, PyObject* value, void*) noexcept {
  return entry_point_status([self, value]() -> Status {
    if (value == nullptr) return Failure::error(PyExc_AttributeError, "can't delete attribute");
    // Converting may run Python code, so it happens before any borrow.
    Result<FieldType<Class, I>> converted =
        FieldConversion<FieldType<Class, I>>::from_python(value, Class::parameters[I]);
    if (!converted) return std::move(converted).failure();
    if (Py_TYPE(self) != Class::made()) [[unlikely]] {
      if (Status own = check_own_instance<Class>(self); !own) return std::move(own).failure();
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
      FieldConversion<FieldType<Class, I>>::from_python(slots[I], Class::parameters[I]);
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
    // The instance is allocated at the requested type's size, so it must be
    // this very class (CPython checks that before calling here, PyPy not).
    if (type != Class::made()) [[unlikely]] {
      if (Status own = check_own_type<Class>(type); !own) return std::move(own).failure();
    }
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

template <typename T, std::size_t... N>
auto joined(const std::array<T, N>&... parts) {
  std::array<T, (N + ...)> all{};
  std::size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), all.begin() + at), at += N), ...);
  return all;
}

template <typename Class, std::size_t... I>
PyGetSetDef* getset_table(std::index_sequence<I...>) {
  static auto table = joined(
      std::array<PyGetSetDef, sizeof...(I)>{
          {{Class::parameters[I].data(), get_field<Class, I>, set_field<Class, I>, "",
            nullptr}...}},
      record_guard::extra_getsets<Class>(),
      std::array<PyGetSetDef, 1>{{{nullptr, nullptr, nullptr, nullptr, nullptr}}});
  return table.data();
}

}  // namespace record_detail

template <typename Class>
Result<Ref> make_record_class() {
  using namespace record_detail;
  constexpr auto indices = std::make_index_sequence<field_count<Class>>{};
  static auto slots = joined(
      std::array<PyType_Slot, 5>{
          {{Py_tp_doc, const_cast<char*>(Class::doc)},
           {Py_tp_new, reinterpret_cast<void*>(&new_instance<Class>)},
           {Py_tp_getset, getset_table<Class>(indices)},
           {Py_tp_base, &PyBaseObject_Type},
           {Py_tp_dealloc, reinterpret_cast<void*>(&deallocate_record_object)}}},
      record_guard::extra_slots<Class>(), std::array<PyType_Slot, 1>{{{0, nullptr}}});
  static PyType_Spec spec = {Class::spec_name,
                             static_cast<int>(sizeof(RecordObject<typename Class::Record>)), 0,
                             Py_TPFLAGS_DEFAULT, slots.data()};
  Ref type = Ref::steal(PyType_FromSpec(&spec));
  if (!type) return Failure::fetch_after_failed_call();
  if (Status finished = record_guard::finish_class(type.get(), Class::spec_name); !finished) {
    return std::move(finished).failure();
  }
  return type;
}

}  // namespace meshway::py
