// How a record field crosses the Python boundary: its conversion from a
// Python object and the new object a read gives. The numeric fields are
// here; a field that is itself a record (a Point inside Edge and Node) gets
// its specialisation from that record's class header, so this machinery
// knows no record class.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "boundary/conversions.hpp"
#include "boundary/failure.hpp"
#include "boundary/handle.hpp"

namespace meshway::py {

/// Specialised per field type with
///   static Result<Field> from_python(PyObject* value, std::string_view name);
///   static Result<Ref> to_python(Field value);
/// where failures of from_python already carry the argument name.
template <typename Field>
struct FieldConversion;

namespace field_detail {

inline Result<Ref> new_reference_or_failure(PyObject* made) {
  Ref object = Ref::steal(made);
  if (!object) return Failure::fetch_after_failed_call();
  return object;
}

template <typename Field>
Result<Field> named(Result<Field> converted, std::string_view name) {
  if (!converted) return argument_error(name, std::move(converted).failure());
  return converted;
}

}  // namespace field_detail

template <>
struct FieldConversion<std::uint64_t> {
  static Result<std::uint64_t> from_python(PyObject* value, std::string_view name) {
    return field_detail::named(to_u64(value), name);
  }
  static Result<Ref> to_python(std::uint64_t value) {
    return field_detail::new_reference_or_failure(PyLong_FromUnsignedLongLong(value));
  }
};

template <>
struct FieldConversion<std::uint32_t> {
  static Result<std::uint32_t> from_python(PyObject* value, std::string_view name) {
    return field_detail::named(to_u32(value), name);
  }
  static Result<Ref> to_python(std::uint32_t value) {
    return field_detail::new_reference_or_failure(PyLong_FromLong(static_cast<long>(value)));
  }
};

template <>
struct FieldConversion<float> {
  static Result<float> from_python(PyObject* value, std::string_view name) {
    return field_detail::named(to_coordinate(value), name);
  }
  static Result<Ref> to_python(float value) {
    return field_detail::new_reference_or_failure(PyFloat_FromDouble(static_cast<double>(value)));
  }
};

}  // namespace meshway::py
