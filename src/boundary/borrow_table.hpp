// The process-wide table of array borrows, shared with every extension
// module that follows the same protocol: a record published as a capsule on
// NumPy's multiarray module. The first module that needs it creates it;
// everyone else, this module included, uses the one found there.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "boundary/failure.hpp"

namespace meshway::py {

/// Attribute of the multiarray module and name of its capsule alike.
inline constexpr char kBorrowCapsuleName[] = "_MESHWAY_SHARED_ARRAY_BORROWING";
static_assert(sizeof(kBorrowCapsuleName) - 1 == 31, "the protocol fixes a 31-character name");

/// The record behind the capsule. Its six fields are fixed byte for byte
/// between modules; a creator may keep more data behind them.
struct BorrowRecord {
  /// 1 in records made here; 0 is refused, higher versions are used
  /// through these six fields.
  std::uint64_t version;
  /// The creator's table, first argument of the four operations.
  void* table;
  /// 0: taken; -1: an exclusive borrow of overlapping memory exists.
  int (*acquire_shared)(void* table, PyObject* array);
  /// 0: taken; -1: some borrow of overlapping memory exists; -2: the array
  /// is not writeable.
  int (*acquire_exclusive)(void* table, PyObject* array);
  void (*release_shared)(void* table, PyObject* array);
  void (*release_exclusive)(void* table, PyObject* array);
};
static_assert(sizeof(BorrowRecord) == 48);

/// The shared record, found or created on first use. Fails internally with
/// "Interal borrow checking API error" and the Python error; a later call
/// then tries again. Requires NumPy's C-API table to be loaded.
Result<const BorrowRecord*> borrow_record();

/// What this module keeps behind the six fields of a record it creates.
/// `borrowed_keys` reports how many borrow keys the table holds, so that
/// tests can see that every borrow was given back.
struct OwnBorrowRecord {
  BorrowRecord shared;
  char name[sizeof(kBorrowCapsuleName)];
  std::size_t (*borrowed_keys)(void* table);
};
static_assert(offsetof(OwnBorrowRecord, name) == 48 &&
              offsetof(OwnBorrowRecord, borrowed_keys) == 80);

}  // namespace meshway::py
