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

// Deeper or larger record types than these are not kept: no type
// equivalent to a Node or an Edge comes near.
constexpr int kMaxDepth = 4;
constexpr std::size_t kMaxParts = 32;

}  // namespace

bool KnownRecordTypes::contains(PyObject* descriptor) const noexcept {
  if (kept_ == nullptr) return false;
  for (const Known& known : kept_->known) {
    if (known.descriptor != descriptor) continue;
    for (const Part& part : known.parts) {
      if (numpy::descriptor_state(part.descriptor) != part.state) return false;
    }
    return true;
  }
  return false;
}

void KnownRecordTypes::add(PyObject* descriptor) noexcept {
  try {
    if (kept_ == nullptr) kept_ = new Kept;
    if (kept_->known.size() >= kCapacity) return;
    for (const Known& known : kept_->known) {
      if (known.descriptor == descriptor) return;
    }
    Known known{descriptor, {}};
    std::vector<Ref> kept;
    // The type and, through its fields' (type, offset[, title]) tuples, the
    // types in it. Only NumPy's own descriptors get here: the type was just
    // found equivalent to one built of them. No Python code runs, so the
    // fields cannot change meanwhile.
    const auto collect = [&](const auto& self, PyObject* type, int depth) -> bool {
      if (depth > kMaxDepth || known.parts.size() >= kMaxParts) return false;
      const numpy::DescriptorState state = numpy::descriptor_state(type);
      known.parts.push_back(Part{type, state});
      for (PyObject* object : {type, state.fields, state.names}) kept.push_back(Ref::borrow(object));
      if (state.fields == nullptr || !PyDict_Check(state.fields)) return true;
      PyObject* name = nullptr;
      PyObject* field = nullptr;
      Py_ssize_t position = 0;
      while (PyDict_Next(state.fields, &position, &name, &field)) {
        if (!PyTuple_Check(field) || PyTuple_GET_SIZE(field) < 1) return false;
        if (!self(self, PyTuple_GET_ITEM(field, 0), depth + 1)) return false;
      }
      return true;
    };
    if (!collect(collect, descriptor, 0)) return;
    kept_->objects.reserve(kept_->objects.size() + kept.size());
    kept_->known.push_back(std::move(known));
    for (Ref& object : kept) kept_->objects.push_back(std::move(object));
  } catch (...) {  // std::bad_alloc: the type is compared again next time
  }
}

Result<RecordArrayView> accept_record_array(PyObject* object, Result<Ref> (*record_type)(),
                                            std::string_view argument, KnownRecordTypes* known) {
  Result<const numpy::Api*> numpy = numpy::api();
  if (!numpy) return std::move(numpy).failure();
  const numpy::ArrayObject* fields = numpy::array_with_dimensions(object, 1);
  if (fields == nullptr) return numpy::refused_array(object, argument);
  PyObject* const descriptor = fields->descr;
  if (known == nullptr || !known->contains(descriptor)) {
    Result<Ref> expected = record_type();
    if (!expected) return std::move(expected).failure();
    if (!numpy::holds_type(descriptor, expected->get())) {
      return numpy::refused_array(object, argument);
    }
    if (known != nullptr) known->add(descriptor);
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
