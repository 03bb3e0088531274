// NumPy arrays of records accepted as arguments: checked against a record
// type, borrowed read-only through the shared borrow table for one call and
// read in place.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include "boundary/borrow_table.hpp"
#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "graph/graph.hpp"

namespace meshway::py {

/// An accepted array: a strong reference and a shared borrow, both given
/// back exactly once when the view goes (the borrow first).
class RecordArrayView {
 public:
  RecordArrayView(RecordArrayView&& other) noexcept
      : array_(std::move(other.array_)),
        borrows_(std::exchange(other.borrows_, nullptr)),
        argument_(other.argument_) {}
  RecordArrayView& operator=(RecordArrayView&&) = delete;
  RecordArrayView(const RecordArrayView&) = delete;
  RecordArrayView& operator=(const RecordArrayView&) = delete;
  ~RecordArrayView() {
    if (borrows_ != nullptr) borrows_->release_shared(borrows_->table, array_.get());
  }

  /// The records, read in place: a C- or Fortran-contiguous array with a
  /// data pointer, else an internal failure.
  template <typename Record>
  Result<RecordSpan<Record>> records() const {
    Result<RecordBytes> bytes = contiguous_records(sizeof(Record));
    if (!bytes) return std::move(bytes).failure();
    return RecordSpan<Record>(bytes->data, bytes->count);
  }

 private:
  friend Result<RecordArrayView> accept_record_array(PyObject*, Result<Ref> (*)(),
                                                      std::string_view);
  RecordArrayView(Ref array, const BorrowRecord* borrows, std::string_view argument) noexcept
      : array_(std::move(array)), borrows_(borrows), argument_(argument) {}

  struct RecordBytes {
    const void* data;
    std::size_t count;
  };
  Result<RecordBytes> contiguous_records(std::size_t record_size) const;

  Ref array_;
  const BorrowRecord* borrows_;
  std::string_view argument_;  // for messages
};

/// Accepts `object` as a one-dimensional NumPy array (an ndarray or a
/// subclass) whose data type NumPy deems equivalent to the one that
/// `record_type` builds, and takes a shared borrow of it. Anything else is
/// the cast error to 'ndarray', reported under `argument` (which must
/// outlive the view); a refused borrow is an internal failure.
Result<RecordArrayView> accept_record_array(PyObject* object, Result<Ref> (*record_type)(),
                                            std::string_view argument);

}  // namespace meshway::py
