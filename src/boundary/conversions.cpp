#include "boundary/conversions.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

namespace meshway::py {

Result<std::uint64_t> to_u64(PyObject* object) {
  std::uint64_t value;
  if (PyLong_Check(object)) {
    value = PyLong_AsUnsignedLongLong(object);
  } else {
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) return Failure::fetch_after_failed_call();
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  // All bits set is also a valid value; only a pending error makes it one.
  if (value == std::numeric_limits<std::uint64_t>::max() && PyErr_Occurred()) {
    return Failure::fetch_after_failed_call();
  }
  return value;
}

Result<std::uint32_t> to_u32(PyObject* object) {
  const long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred()) return Failure::fetch_after_failed_call();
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
    value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return Failure::fetch_after_failed_call();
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
