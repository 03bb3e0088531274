/*
 * Imports NumPy's C function table once through its Python modules, and with it checks, reads and
 * creates arrays and data types. The functions that may come first call api() and pass its failure
 * on; the smaller helpers go straight to loaded_api() and need that import to have succeeded. A
 * caller's array passes through view_array into a borrowed StridedView, while new arrays come from
 * make_owned_array. Descriptors are read through one of two struct layouts, chosen by a feature
 * version cached apart from the table.
 */
#include "boundary/numpy_api.hpp"

#include <cstdint>
#include <cstring>

#include "boundary/once.hpp"

namespace meshway::py::numpy {
namespace {

constexpr const char kApiFailure[] = "Failed to access NumPy array API capsule";

// Data-type descriptors: the item size moved, and widened, in NumPy 2.0.
struct DescriptorHeadV1 {
  // These structs are laid over NumPy's own objects by a cast, so member order and widths must
  // match its memory exactly; one wrong width shifts every member after it.
  PyObject_HEAD
  PyTypeObject* typeobj;
  char kind, type, byteorder, flags;
  int type_num;
  int elsize;
  int alignment;
  void* subarray;
  PyObject* fields;
  PyObject* names;
};
struct DescriptorHeadV2 {
  PyObject_HEAD
  PyTypeObject* typeobj;
  // The old flags byte keeps its place so that type_num stays at the same offset. With 8-byte
  // pointers and a 16-byte object head, elsize is 4 bytes at offset 32 in the older layout, but 8
  // bytes at offset 40 here, behind the 64-bit flags.
  char kind, type, byteorder, former_flags;
  int type_num;
  std::uint64_t flags;
  Py_ssize_t elsize;
  // The rest is that of NumPy's own descriptors (_PyArray_LegacyDescr).
  Py_ssize_t alignment;
  PyObject* metadata;
  Py_hash_t hash;
  void* reserved_null[2];
  void* subarray;
  PyObject* fields;
  PyObject* names;
};
// NPY_2_0_API_VERSION: the first feature version with the 2.x layout.
constexpr unsigned int kFirstV2FeatureVersion = 18;

OnceCell<Api> api_cell;
OnceCell<unsigned int> feature_version_cell;

Result<Ref> import_module(const char* name) {
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text) return Failure::api_failure();
  Ref module = Ref::steal(PyImport_Import(text.get()));
  if (!module) return Failure::internal_with_python_error(kApiFailure);
  return module;
}

Result<Ref> attribute(PyObject* object, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(object, name));
  if (!value) return Failure::internal_with_python_error(kApiFailure);
  return value;
}

// "numpy._core" from NumPy 2 on, "numpy.core" before.
Result<const char*> multiarray_module_name() {
  Result<Ref> numpy = import_module("numpy");
  if (!numpy) return std::move(numpy).failure();
  Result<Ref> version = attribute(numpy->get(), "__version__");
  if (!version) return std::move(version).failure();
  Result<Ref> lib = import_module("numpy.lib");
  if (!lib) return std::move(lib).failure();
  Result<Ref> numpy_version = attribute(lib->get(), "NumpyVersion");
  if (!numpy_version) return std::move(numpy_version).failure();
  Ref arguments = Ref::steal(PyTuple_New(1));
  if (!arguments) return Failure::api_failure();
  // SetItem takes over the reference, hence release(): the tuple alone owns the version string
  // from here on.
  PyTuple_SetItem(arguments.get(), 0, version->release());
  Ref parsed = Ref::steal(PyObject_Call(numpy_version->get(), arguments.get(), nullptr));
  if (!parsed) return Failure::internal_with_python_error(kApiFailure);
  Result<Ref> major_object = attribute(parsed.get(), "major");
  if (!major_object) return std::move(major_object).failure();
  const long major = PyLong_AsLong(major_object->get());
  // A result of -1 can be a real value or a failed conversion; only a pending exception tells them
  // apart.
  if (major == -1 && PyErr_Occurred()) return Failure::internal_with_python_error(kApiFailure);
  // The exception is set by hand because the number itself converted well, and the failure made
  // next is built around a pending Python error.
  if (major < 0 || major > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return Failure::internal_with_python_error(kApiFailure);
  }
  // Version 1.26.4 gives major 1 and the old path; 2.1.0 gives major 2 and the new one.
  return major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

Result<Api> import_api() {
  Result<const char*> multiarray_name = multiarray_module_name();
  if (!multiarray_name) return std::move(multiarray_name).failure();
  Result<Ref> multiarray = import_module(*multiarray_name);
  if (!multiarray) return std::move(multiarray).failure();
  Result<Ref> capsule = attribute(multiarray->get(), "_ARRAY_API");
  if (!capsule) return std::move(capsule).failure();
  if (!PyCapsule_CheckExact(capsule->get())) {
    // Raised only to become the pending Python error that the internal failure on the next line
    // picks up.
    Failure::cast_error(capsule->get(), reinterpret_cast<PyObject*>(&PyCapsule_Type)).raise();
    return Failure::internal_with_python_error(kApiFailure);
  }
  // A null name matches only a capsule that was made without one; for a named capsule the call
  // returns null with an exception set.
  void* const* table = static_cast<void* const*>(PyCapsule_GetPointer(capsule->get(), nullptr));
  if (table == nullptr) return Failure::internal_with_python_error(kApiFailure);
  Api api;
  // This slot holds the address of the type object itself, while the other slots read here hold
  // function pointers.
  api.array_type = static_cast<PyTypeObject*>(table[kArrayTypeSlot]);
  api.descr_from_type = reinterpret_cast<decltype(api.descr_from_type)>(table[kDescrFromTypeSlot]);
  api.new_array = reinterpret_cast<decltype(api.new_array)>(table[kNewSlot]);
  api.descr_converter2 =
      reinterpret_cast<decltype(api.descr_converter2)>(table[kDescrConverter2Slot]);
  api.equiv_types = reinterpret_cast<decltype(api.equiv_types)>(table[kEquivTypesSlot]);
  api.feature_version =
      reinterpret_cast<decltype(api.feature_version)>(table[kGetNDArrayCFeatureVersionSlot]);
  // Points to a string literal, so it stays valid after the local Result is gone.
  api.multiarray_name = *multiarray_name;
  api.capsule = std::move(*capsule);
  return api;
}

}  // namespace

Result<const Api*> api() {
  if (const Api* made = api_cell.get()) [[likely]] return made;
  return api_cell.get_or_make(import_api);
}

const Api* loaded_api() noexcept { return api_cell.get(); }

namespace {

// Feature version 17 selects the older layout and 18 the newer. The table has to be loaded before
// the first call, since the version is asked through it.
bool v2_layout() {
  const unsigned int* version = feature_version_cell.get();
  if (version == nullptr) [[unlikely]] {
    Result<const unsigned int*> made = feature_version_cell.get_or_make(
        []() -> Result<unsigned int> { return loaded_api()->feature_version(); });
    version = made.value();  // the making cannot fail
  }
  return *version >= kFirstV2FeatureVersion;
}

// Widens the older layout's int item size, so both layouts give the same DescriptorState. The
// pointers are borrowed and compared by address, so a state keeps nothing alive and does not look
// inside fields or names.
template <typename Head>
DescriptorState state_in(PyObject* descriptor) {
  const Head* head = reinterpret_cast<const Head*>(descriptor);
  return DescriptorState{head->kind,     head->type,     head->byteorder,
                         head->type_num, head->elsize,   head->subarray,
                         head->fields,   head->names};
}

}  // namespace

Py_ssize_t item_size(PyObject* descriptor) {
  if (v2_layout()) return reinterpret_cast<const DescriptorHeadV2*>(descriptor)->elsize;
  return reinterpret_cast<const DescriptorHeadV1*>(descriptor)->elsize;
}

DescriptorState descriptor_state(PyObject* descriptor) {
  return v2_layout() ? state_in<DescriptorHeadV2>(descriptor) : state_in<DescriptorHeadV1>(descriptor);
}

Result<Ref> descriptor_from_type(TypeNumber type_number) {
  Result<const Api*> numpy = api();
  if (!numpy) return std::move(numpy).failure();
  Ref descriptor = Ref::steal((*numpy)->descr_from_type(type_number));
  if (!descriptor) return Failure::api_failure();
  return descriptor;
}

const ArrayObject* array_with_dimensions(PyObject* object, int dimensions) {
  PyTypeObject* const array_type = loaded_api()->array_type;
  // The exact type is tested first, which spares plain arrays the subtype check.
  if (Py_TYPE(object) != array_type && !PyType_IsSubtype(Py_TYPE(object), array_type)) {
    return nullptr;
  }
  const ArrayObject* fields = array_fields(object);
  // A wrong dimension count gives null just as a foreign object does, so view_array reports both
  // with the same cast error.
  return fields->nd == dimensions ? fields : nullptr;
}

bool holds_type(PyObject* descriptor, PyObject* expected) {
  return descriptor == expected || loaded_api()->equiv_types(descriptor, expected);
}

Failure refused_array(PyObject* object, std::string_view name) {
  return argument_error(
      name, Failure::cast_error(object, reinterpret_cast<PyObject*>(loaded_api()->array_type)));
}

Result<StridedView> view_array(PyObject* object, std::string_view name, TypeNumber type,
                               int columns) {
  // Must come first: the helpers called below use the loaded table without checking for it.
  Result<const Api*> numpy = api();
  if (!numpy) return std::move(numpy).failure();
  const ArrayObject* fields = array_with_dimensions(object, columns > 0 ? 2 : 1);
  if (fields == nullptr) return refused_array(object, name);
  Result<Ref> expected = descriptor_from_type(type);
  if (!expected) return std::move(expected).failure();
  if (!holds_type(fields->descr, expected->get())) return refused_array(object, name);
  // The dimension count is already known to be 2 here, so dimensions[1] exists. An array of shape
  // (5, 3) with columns 2 fails with "has 3 values a row, not 2".
  if (columns > 0 && fields->dimensions[1] != columns) {
    return Failure::error(PyExc_ValueError, argument_message(name, " has ", fields->dimensions[1],
                                                             " values a row, not ", columns));
  }
  // A one-dimensional array has no second stride, so it gets 0. For a packed float32 array of two
  // columns the strides are 8 and 4 bytes, which puts row 3, column 1 at byte 28. Strides can be
  // negative, as for a reversed slice, with data then pointing at the last element in memory.
  return StridedView{fields->data, static_cast<std::size_t>(fields->dimensions[0]),
                     fields->strides[0], columns > 0 ? fields->strides[1] : 0};
}

// The vector owns its values, so the points stay as read even if the array changes later. No rows
// give an empty vector.
std::vector<Point> copied_points(const StridedView& view) {
  std::vector<Point> points(view.rows);
  for (std::size_t i = 0; i < view.rows; ++i) {
    points[i] = {view.at<float>(i, 0), view.at<float>(i, 1)};
  }
  return points;
}

Result<Ref> pinned_against_resize(PyObject* array) {
  // The pin lasts only while the returned reference is held, and it does not keep the array itself
  // alive.
  Ref pin = Ref::steal(PyWeakref_NewRef(array, nullptr));
  if (!pin) return Failure::fetch_after_failed_call();
  return pin;
}

Result<OwnedArray> make_owned_array(Py_ssize_t rows, Py_ssize_t columns, TypeNumber type,
                                    Py_ssize_t item_size) {
  Result<const Api*> numpy = api();
  if (!numpy) return std::move(numpy).failure();
  PyTypeObject* const array_type = (*numpy)->array_type;
  const int dimensions = columns > 0 ? 2 : 1;
  const Py_ssize_t shape[2] = {rows, columns};
  // Null data and strides let NumPy allocate and lay out the memory, and flags 0 asks for C order.
  // With one dimension only shape[0] is read. The values start uninitialised, so the caller has to
  // fill them.
  Ref array = Ref::steal(
      (*numpy)->new_array(array_type, dimensions, shape, type, nullptr, nullptr, 0, 0, nullptr));
  if (!array) return Failure::fetch_after_failed_call();
  const ArrayObject* fields = array_fields(array.get());
  // Callers write through a raw pointer, so a wrong shape or item size would mean writing past the
  // memory. The dimension count is compared before dimensions[1] is read.
  if (Py_TYPE(array.get()) != array_type || fields->nd != dimensions ||
      fields->dimensions[0] != rows || (dimensions == 2 && fields->dimensions[1] != columns) ||
      numpy::item_size(fields->descr) != item_size || (fields->flags & kCContiguous) == 0 ||
      (fields->flags & kWriteable) == 0) {
    return Failure::internal("NumPy did not make the array asked for");
  }
  // Moving the reference leaves the array object where it is, so fields can still be read.
  return OwnedArray{std::move(array), fields->data};
}

// Each field's type reference is moved out as its tuple is filled, so the span's entries are spent
// after a call, and possibly after a failed one too.
Result<Ref> make_record_type(std::span<RecordField> fields) {
  Result<const Api*> numpy = api();
  if (!numpy) return std::move(numpy).failure();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(fields.size())));
  if (!list) return Failure::api_failure();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Ref name = Ref::steal(PyUnicode_FromStringAndSize(
        fields[i].name.data(), static_cast<Py_ssize_t>(fields[i].name.size())));
    if (!name) return Failure::api_failure();
    Ref field = Ref::steal(PyTuple_New(2));
    if (!field) return Failure::api_failure();
    // SetItem takes the references over even when it fails.
    if (PyTuple_SetItem(field.get(), 0, name.release()) != 0 ||
        PyTuple_SetItem(field.get(), 1, fields[i].type.release()) != 0) {
      return Failure::api_failure();
    }
    // The macro also takes over the reference, and checks nothing: it suits only a new list whose
    // slot is still empty.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), field.release());
  }
  PyObject* descriptor = nullptr;
  // Fields are packed without padding: a bool followed by a float32 puts the float at offset 1 in
  // a record of 5 bytes.
  if (!(*numpy)->descr_converter2(list.get(), &descriptor) || descriptor == nullptr) {
    return Failure::internal_with_python_error("Failed to build the NumPy record type");
  }
  return Ref::steal(descriptor);
}

}  // namespace meshway::py::numpy
