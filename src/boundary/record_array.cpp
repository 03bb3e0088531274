#include "boundary/record_array.hpp"

#include <string>

#include "boundary/numpy_api.hpp"
#include "boundary/text.hpp"

namespace meshway::py {
namespace {

// An internal failure "Array '{argument}' {what}", reported where it is called.
Failure array_failure(std::string_view argument, std::string_view what,
                      std::source_location where = std::source_location::current()) {
  std::string message = "Array '";
  message += argument;
  message += "' ";
  message += what;
  return Failure::internal(std::move(message), where);
}

}  // namespace

Result<RecordArrayView> accept_record_array(PyObject* object, Result<Ref> (*record_type)(),
                                            std::string_view argument) {
  Result<const numpy::Api*> numpy = numpy::api();
  if (!numpy) return std::move(numpy).failure();
  PyTypeObject* const array_type = (*numpy)->array_type;
  const auto refuse = [&] {
    return argument_error(argument,
                          Failure::cast_error(object, reinterpret_cast<PyObject*>(array_type)));
  };
  if (Py_TYPE(object) != array_type && !PyType_IsSubtype(Py_TYPE(object), array_type)) {
    return refuse();
  }
  if (numpy::array_fields(object)->nd != 1) return refuse();
  Result<Ref> expected = record_type();
  if (!expected) return std::move(expected).failure();
  PyObject* const descriptor = numpy::array_fields(object)->descr;
  if (descriptor != expected->get() && !(*numpy)->equiv_types(descriptor, expected->get())) {
    return refuse();
  }

  Result<const BorrowRecord*> borrows = borrow_record();
  if (!borrows) return std::move(borrows).failure();
  Ref array = Ref::borrow(object);
  const int code = (*borrows)->acquire_shared((*borrows)->table, array.get());
  if (code == 0) return RecordArrayView(std::move(array), *borrows, argument);
  if (code == -1) {
    return array_failure(argument,
                         "is already borrowed: another module holds an exclusive borrow of its memory");
  }
  std::string message = "Unexpected return code ";
  append_decimal(message, static_cast<long long>(code));
  message += " from borrow checking API";
  return Failure::internal(std::move(message));
}

Result<RecordArrayView::RecordBytes> RecordArrayView::contiguous_records(
    std::size_t record_size) const {
  const numpy::ArrayObject* fields = numpy::array_fields(array_.get());
  if ((fields->flags & (numpy::kCContiguous | numpy::kFContiguous)) == 0 ||
      fields->data == nullptr) {
    return array_failure(argument_, "is not contiguous");
  }
  // Python code run by a later argument's conversion may have given the
  // array another data type; counting its elements as records would then
  // read beyond its memory.
  if (numpy::item_size(fields->descr) != static_cast<Py_ssize_t>(record_size)) {
    return array_failure(argument_, "changed its data type after it was accepted");
  }
  std::size_t count = 1;
  for (int i = 0; i < fields->nd; ++i) count *= static_cast<std::size_t>(fields->dimensions[i]);
  return RecordBytes{fields->data, count};
}

}  // namespace meshway::py
