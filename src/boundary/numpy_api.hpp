// NumPy reached at run time through the C-API table that its multiarray
// module publishes, so that one build serves NumPy 1.x and 2.x alike. Only
// the few declarations the module needs are written here, from NumPy's
// documented ABI; NumPy's own headers are not used.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "geometry/geometry.hpp"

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

/// `object`'s fields when it is an ndarray (or of a subclass) of
/// `dimensions` dimensions, else null. Requires the table to be loaded.
const ArrayObject* array_with_dimensions(PyObject* object, int dimensions);

/// Whether an array of `descriptor` holds values of type `expected`: by
/// identity first, since arrays of one type mostly share its descriptor,
/// then by NumPy's comparison. Requires the table to be loaded.
bool holds_type(PyObject* descriptor, PyObject* expected);

/// TypeError for argument `name` that is not the ndarray it must be: the
/// cast error of `object` to ndarray, as argument `name`. Requires the
/// table to be loaded.
Failure refused_array(PyObject* object, std::string_view name);

/// An ndarray of one built-in type read in place at its strides, `rows`
/// rows of `columns` values (a one-dimensional array: one value a row). It
/// borrows the array's memory: read it before any Python code runs again,
/// each value once, since that code may change the array.
struct StridedView {
  const char* data;
  std::size_t rows;
  Py_ssize_t row_stride, column_stride;

  /// Value `column` of row `row`, whatever its alignment.
  template <typename T>
  T at(std::size_t row, Py_ssize_t column = 0) const noexcept {
    T value;
    std::memcpy(&value, data + static_cast<Py_ssize_t>(row) * row_stride + column * column_stride,
                sizeof value);
    return value;
  }
};

/// `object` as a view of its values, for argument `name`: an ndarray (or a
/// subclass) of `type`, one-dimensional when `columns` is 0, else
/// two-dimensional with `columns` values a row. TypeError (the cast error,
/// as argument `name`) for any other object, dimension count or type;
/// ValueError "argument '{name}' has {n} values a row, not {columns}".
Result<StridedView> view_array(PyObject* object, std::string_view name, TypeNumber type,
                               int columns);

/// The rows of a view of float32 arrays of two columns, copied out as points.
std::vector<Point> copied_points(const StridedView& view);

/// A new C-contiguous, writeable array that owns its memory, and where that
/// memory starts.
struct OwnedArray {
  Ref array;
  void* data;
};

/// An array of `rows` rows of `columns` values of `type` (one-dimensional
/// when `columns` is 0), through NumPy's C API (numpy.empty, called through
/// Python, costs several times more). Checked to be what was asked for,
/// `item_size` bytes a value included, before anything is written into it:
/// else an internal failure.
Result<OwnedArray> make_owned_array(Py_ssize_t rows, Py_ssize_t columns, TypeNumber type,
                                    Py_ssize_t item_size);

/// A weak reference to `array`, for as long as memory read in place with
/// the lock let go must stay where it is: NumPy refuses to resize an array
/// that one refers to, even with refcheck=False. PyPy's NumPy does not look
/// at weak references, so there nothing stops the resize.
Result<Ref> pinned_against_resize(PyObject* array);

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
