#include "boundary/conversions.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#include "boundary/hooks.hpp"
#include "boundary/interpreter.hpp"

namespace meshway::py {
namespace {

// Where PyFloat_AsDouble does not fall back on __index__ as CPython's does
// for an object whose type has no __float__: given its TypeError, the value
// through __index__, or that same failure.
Result<double> index_instead_of_float(PyObject* object, Failure& failure) {
  if (!PyErr_GivenExceptionMatches(failure.type(), PyExc_TypeError) || !PyIndex_Check(object)) {
    return std::move(failure);
  }
  const int has_float = PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)),
                                               "__float__");
  if (has_float != 0) return std::move(failure);
  Result<Ref> index = number_index(object);
  if (!index) return std::move(index).failure();
  const double value = PyLong_AsDouble(index->get());
  if (value == -1.0 && PyErr_Occurred()) return Failure::fetch_after_failed_call();
  return value;
}

}  // namespace

Result<std::uint64_t> to_u64(PyObject* object) {
  std::uint64_t value;
  if (PyLong_Check(object)) {
    value = PyLong_AsUnsignedLongLong(object);
  } else {
    Result<Ref> index = number_index(object);
    if (!index) return std::move(index).failure();
    value = PyLong_AsUnsignedLongLong(index->get());
  }
  // All bits set is also a valid value; only a pending error makes it one.
  if (value == std::numeric_limits<std::uint64_t>::max() && PyErr_Occurred()) {
    return Failure::fetch_after_failed_call();
  }
  return value;
}

Result<std::uint32_t> to_u32(PyObject* object) {
  Result<long> converted = long_value(object);
  if (!converted) return std::move(converted).failure();
  const long value = converted.value();
  if (value < 0 || value > static_cast<long>(std::numeric_limits<std::uint32_t>::max())) {
    return Failure::error(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(value);
}

Result<float> to_coordinate(PyObject* object) {
  double value;
  if (PyFloat_CheckExact(object)) {
    value = PyFloat_AS_DOUBLE(object);
  } else {
    Result<double> converted = float_value(object);
    if (!converted && MESHWAY_NEEDS_FLOAT_THROUGH_INDEX) {
      converted = index_instead_of_float(object, converted.failure());
    }
    if (!converted) return std::move(converted).failure();
    value = converted.value();
  }
  // From FLT_MAX plus half its ulp upwards, nearest rounding gives infinity
  // (the tie goes to the even side, which is infinity). Written out because
  // a finite double beyond the float range may be flagged as an overflowing
  // cast; everything closer to zero, and NaN, the cast rounds as IEEE says.
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (value >= kRoundsToInfinity) return kInfinity;
  if (value <= -kRoundsToInfinity) return -kInfinity;
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

}  // namespace meshway::py
