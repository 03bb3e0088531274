// NumPy reached at run time through the C-API table that its multiarray
// module publishes, so that one build serves NumPy 1.x and 2.x alike. Only
// the few declarations the module needs are written here, from NumPy's
// documented ABI; NumPy's own headers are not used.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "boundary/failure.hpp"
#include "boundary/handle.hpp"

namespace meshway::py::numpy {

/// Slots of NumPy's C-API table used here. The numbers are part of NumPy's
/// ABI and the same in 1.x and 2.x.
enum ApiSlot : std::size_t {
  kArrayTypeSlot = 2,
  kDescrFromTypeSlot = 45,
  kNewSlot = 93,
  kDescrConverter2Slot = 175,
  kEquivTypesSlot = 182,
  kGetNDArrayCFeatureVersionSlot = 211,
};

/// Type numbers of the field types (64-bit Linux: unsigned long is 64 bits).
enum TypeNumber : int {
  kBool = 0,
  kUInt = 6,
  kLong = 7,
  kULong = 8,
  kFloat = 11,
};

/// Array flags.
inline constexpr int kCContiguous = 0x1;
inline constexpr int kFContiguous = 0x2;
inline constexpr int kWriteable = 0x400;

/// The leading fields of an ndarray object, identical in NumPy 1.x and 2.x.
struct ArrayObject {
  PyObject_HEAD
  char* data;
  int nd;
  Py_ssize_t* dimensions;
  Py_ssize_t* strides;
  PyObject* base;
  PyObject* descr;
  int flags;
};

inline ArrayObject* array_fields(PyObject* array) noexcept {
  return reinterpret_cast<ArrayObject*>(array);
}

/// The parts of NumPy's C API in use, filled once from its table.
struct Api {
  PyTypeObject* array_type;
  PyObject* (*descr_from_type)(int type_number);
  /// `PyArray_New`: with null data, a new array that owns its memory.
  PyObject* (*new_array)(PyTypeObject* subtype, int nd, const Py_ssize_t* dimensions,
                         int type_number, const Py_ssize_t* strides, void* data, int item_size,
                         int flags, PyObject* object);
  int (*descr_converter2)(PyObject* object, PyObject** descriptor);
  unsigned char (*equiv_types)(PyObject* first, PyObject* second);
  unsigned int (*feature_version)();
  /// "numpy._core.multiarray" or "numpy.core.multiarray".
  const char* multiarray_name;
  /// Keeps the table alive for the life of the process.
  Ref capsule;
};

/// The table, imported on first use. Fails internally with "Failed to
/// access NumPy array API capsule" and the Python error; a later call then
/// tries again.
Result<const Api*> api();

/// The table if it has been imported, else null.
const Api* loaded_api() noexcept;

/// The item size of a data-type descriptor, read from the layout of the
/// running NumPy (the feature version is read once, on first need).
/// Requires the table to be loaded.
Py_ssize_t item_size(PyObject* descriptor);

/// What NumPy's comparison of two types reads from a descriptor and Python
/// code can change in place (renaming a record type's fields, unpickling
/// into a type): from the layout of the running NumPy, for its own
/// descriptors only. Requires the table to be loaded.
struct DescriptorState {
  char kind, type, byteorder;
  int type_number;
  Py_ssize_t item_size;
  const void* subarray;
  PyObject* fields;  // each may be null
  PyObject* names;
  bool operator==(const DescriptorState&) const = default;
};
DescriptorState descriptor_state(PyObject* descriptor);

/// `PyArray_DescrFromType`: a new reference to the native-order descriptor.
Result<Ref> descriptor_from_type(TypeNumber type_number);

/// One field of a record type: its name and its type (a new reference that
/// building the record takes over).
struct RecordField {
  std::string_view name;
  Ref type;
};

/// A structured data type with the fields back to back, in order, built
/// with `PyArray_DescrConverter2` from a list of (name, type) tuples.
Result<Ref> make_record_type(std::span<RecordField> fields);

}  // namespace meshway::py::numpy
