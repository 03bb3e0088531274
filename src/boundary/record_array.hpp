// NumPy arrays of records accepted as arguments: checked against a record
// type, borrowed read-only through the shared borrow table for one call and
// read in place.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary/borrow_table.hpp"
#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "boundary/numpy_api.hpp"
#include "graph/graph.hpp"

namespace meshway::py {

class KnownRecordTypes;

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
                                                      std::string_view, KnownRecordTypes*);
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

/// Record types already found equivalent to one record type, for an
/// argument that call after call checks against it: NumPy's comparison of
/// two record types goes through its casting machinery and costs more than
/// a short search. Python code can change a type in place (rename its
/// fields, unpickle into it), so each is kept with the state of every type
/// in it (its own, its fields', theirs); one whose state changed is
/// compared anew. What is kept here lives for the process, so that no
/// address it holds is reused; at most kCapacity types. Used with the
/// interpreter lock held.
class KnownRecordTypes {
 public:
  constexpr KnownRecordTypes() noexcept = default;
  KnownRecordTypes(const KnownRecordTypes&) = delete;
  KnownRecordTypes& operator=(const KnownRecordTypes&) = delete;

  /// Whether `descriptor` was added and nothing in it changed since.
  bool contains(PyObject* descriptor) const noexcept;
  /// Keeps `descriptor`, just found equivalent; nothing when it is kept
  /// already (changed since), when kCapacity are kept, or when memory runs
  /// out.
  void add(PyObject* descriptor) noexcept;

 private:
  static constexpr std::size_t kCapacity = 8;
  struct Part {
    PyObject* descriptor;
    numpy::DescriptorState state;
  };
  struct Known {
    PyObject* descriptor;
    std::vector<Part> parts;  // the descriptor first
  };
  struct Kept {
    std::vector<Known> known;
    std::vector<Ref> objects;  // every descriptor, field list and name tuple in known
  };
  // Made on first need and never freed: dropping the references at exit
  // would run after the interpreter is gone.
  Kept* kept_ = nullptr;
};

/// Accepts `object` as a one-dimensional NumPy array (an ndarray or a
/// subclass) whose data type NumPy deems equivalent to the one that
/// `record_type` builds (or one that `known` holds, which then gets every
/// type found equivalent), and takes a shared borrow of it. Anything else
/// is the cast error to 'ndarray', reported under `argument` (which must
/// outlive the view); a refused borrow is an internal failure.
Result<RecordArrayView> accept_record_array(PyObject* object, Result<Ref> (*record_type)(),
                                            std::string_view argument,
                                            KnownRecordTypes* known = nullptr);

}  // namespace meshway::py
