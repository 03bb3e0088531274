// Conversions of Python objects to record fields, shared by the record
// classes and find_path. They report failures without an argument name; the
// caller applies argument_error.
#pragma once

#include <Python.h>

#include <cstdint>

#include "boundary/failure.hpp"

namespace meshway::py {

/// int (or anything with __index__) to u64; negative or >= 2^64 gives the
/// interpreter's OverflowError.
Result<std::uint64_t> to_u64(PyObject* object);

/// PyLong_AsLong, then OverflowError "out of range integral type conversion
/// attempted" outside 0..4294967295.
Result<std::uint32_t> to_u32(PyObject* object);

/// float (or anything PyFloat_AsDouble takes), narrowed to single precision
/// (nearest, ties to even; out of range gives infinity).
Result<float> to_coordinate(PyObject* object);

}  // namespace meshway::py
