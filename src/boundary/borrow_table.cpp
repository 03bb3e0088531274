#include "boundary/borrow_table.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "boundary/handle.hpp"
#include "boundary/numpy_api.hpp"
#include "boundary/once.hpp"
#include "boundary/text.hpp"

namespace meshway::py {
namespace {

constexpr const char kRecordFailure[] = "Interal borrow checking API error";

// The memory an array may touch, its data pointer and the greatest common
// divisor of its strides. Keys of one base object conflict when their
// ranges overlap and their data pointers can meet on a common stride grid.
struct BorrowKey {
  std::uintptr_t range_start;
  std::uintptr_t range_end;
  std::uintptr_t data;
  std::size_t stride_divisor;

  bool operator==(const BorrowKey&) const = default;
};

bool conflict(const BorrowKey& a, const BorrowKey& b) noexcept {
  if (!(a.range_start < b.range_end && b.range_start < a.range_end)) return false;
  const std::size_t grid = std::gcd(a.stride_divisor, b.stride_divisor);
  const std::uintptr_t apart = a.data > b.data ? a.data - b.data : b.data - a.data;
  return grid == 0 ? apart == 0 : apart % grid == 0;
}

// The object that owns the memory: the end of the chain of array bases.
PyObject* base_object(PyObject* array, PyTypeObject* array_type) {
  for (;;) {
    PyObject* base = numpy::array_fields(array)->base;
    if (base == nullptr) return array;
    if (Py_TYPE(base) != array_type && !PyType_IsSubtype(Py_TYPE(base), array_type)) return base;
    array = base;
  }
}

BorrowKey borrow_key(PyObject* array) {
  const numpy::ArrayObject* fields = numpy::array_fields(array);
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(fields->data);
  if (fields->nd == 0) {
    return {data, data + static_cast<std::uintptr_t>(numpy::item_size(fields->descr)), data, 1};
  }
  bool empty = false;
  std::intptr_t below = 0, above = 0;
  std::size_t divisor = 0;
  for (int i = 0; i < fields->nd; ++i) {
    const std::intptr_t extent = fields->dimensions[i];
    const std::intptr_t stride = fields->strides[i];
    if (extent == 0) {
      empty = true;
    } else {
      const std::intptr_t reach = stride * (extent - 1);
      (reach < 0 ? below : above) += reach;
    }
    divisor = std::gcd(divisor, static_cast<std::size_t>(stride < 0 ? -stride : stride));
  }
  if (empty) return {data, data, data, divisor};
  const std::intptr_t item = numpy::item_size(fields->descr);
  return {data + static_cast<std::uintptr_t>(below),
          data + static_cast<std::uintptr_t>(item + above), data, divisor};
}

// Every borrow taken, one entry each, in one flat list: a call holds two
// and a process rarely more than a few, so a scan beats hashing (measured:
// the three hash maps this replaces took about 8 % of a two-node
// find_path). Each entry remembers its array object, so that giving a
// borrow back removes what was taken even when Python code has resized,
// reshaped or retyped the array meanwhile (recomputing the key would miss
// it then). Keys conflict only within one base object. The list keeps its
// storage, so borrowing allocates only while it grows beyond its largest
// size so far.
class BorrowTable {
 public:
  int acquire_shared(PyObject* array) noexcept {
    PyObject* const base = base_object(array, numpy::loaded_api()->array_type);
    const BorrowKey key = borrow_key(array);
    std::lock_guard lock(mutex_);
    for (const Borrow& other : borrows_) {
      if (other.exclusive && other.base == base && (other.key == key || conflict(key, other.key))) {
        return -1;
      }
    }
    return add(Borrow{array, base, key, false});
  }

  int acquire_exclusive(PyObject* array) noexcept {
    if ((numpy::array_fields(array)->flags & numpy::kWriteable) == 0) return -2;
    PyObject* const base = base_object(array, numpy::loaded_api()->array_type);
    const BorrowKey key = borrow_key(array);
    std::lock_guard lock(mutex_);
    for (const Borrow& other : borrows_) {
      if (other.base == base && (other.key == key || conflict(key, other.key))) return -1;
    }
    return add(Borrow{array, base, key, true});
  }

  void release_shared(PyObject* array) noexcept { release(array, false); }
  void release_exclusive(PyObject* array) noexcept { release(array, true); }

  // Distinct keys (per base object) held.
  std::size_t borrowed_keys() noexcept {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (std::size_t i = 0; i < borrows_.size(); ++i) {
      bool first = true;
      for (std::size_t j = 0; j < i && first; ++j) {
        first = !(borrows_[j].base == borrows_[i].base && borrows_[j].key == borrows_[i].key);
      }
      total += first;
    }
    return total;
  }

 private:
  // Never returned by the protocol's own operations.
  static constexpr int kOutOfMemory = -3;

  struct Borrow {
    PyObject* array;
    PyObject* base;
    BorrowKey key;
    bool exclusive;
  };

  int add(const Borrow& borrow) noexcept {
    try {
      borrows_.push_back(borrow);
      return 0;
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
  }

  // Removes the earliest borrow of this kind taken for `array`, if any.
  void release(PyObject* array, bool exclusive) noexcept {
    std::lock_guard lock(mutex_);
    for (auto borrow = borrows_.begin(); borrow != borrows_.end(); ++borrow) {
      if (borrow->array == array && borrow->exclusive == exclusive) {
        borrows_.erase(borrow);
        return;
      }
    }
  }

  std::mutex mutex_;
  std::vector<Borrow> borrows_;
};

int acquire_shared(void* table, PyObject* array) {
  return static_cast<BorrowTable*>(table)->acquire_shared(array);
}
int acquire_exclusive(void* table, PyObject* array) {
  return static_cast<BorrowTable*>(table)->acquire_exclusive(array);
}
void release_shared(void* table, PyObject* array) {
  static_cast<BorrowTable*>(table)->release_shared(array);
}
void release_exclusive(void* table, PyObject* array) {
  static_cast<BorrowTable*>(table)->release_exclusive(array);
}
std::size_t borrowed_keys(void* table) { return static_cast<BorrowTable*>(table)->borrowed_keys(); }

void destroy_record(OwnBorrowRecord* record) {
  delete static_cast<BorrowTable*>(record->shared.table);
  delete record;
}

void destroy_capsule(PyObject* capsule) {
  // The name is the record's own; read it before the record goes.
  void* record = PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule));
  if (record == nullptr) {
    discard_pending_error();
    return;
  }
  destroy_record(static_cast<OwnBorrowRecord*>(record));
}

// A new capsule holding a new, empty table.
Result<Ref> new_capsule() {
  auto* record = new (std::nothrow) OwnBorrowRecord{
      {1, nullptr, acquire_shared, acquire_exclusive, release_shared, release_exclusive},
      {},
      borrowed_keys};
  if (record == nullptr) return Failure::out_of_memory(sizeof(OwnBorrowRecord));
  record->shared.table = new (std::nothrow) BorrowTable;
  if (record->shared.table == nullptr) {
    delete record;
    return Failure::out_of_memory(sizeof(BorrowTable));
  }
  std::memcpy(record->name, kBorrowCapsuleName, sizeof kBorrowCapsuleName);
  Ref capsule = Ref::steal(PyCapsule_New(record, record->name, destroy_capsule));
  if (!capsule) {
    destroy_record(record);
    return Failure::internal_with_python_error(kRecordFailure);
  }
  return capsule;
}

struct SharedRecord {
  Ref capsule;  // never released, so the record stays valid
  const BorrowRecord* record;
};

Result<SharedRecord> find_or_create_record() {
  Ref module_name = Ref::steal(PyUnicode_FromString(numpy::loaded_api()->multiarray_name));
  Ref attribute = Ref::steal(
      PyUnicode_FromStringAndSize(kBorrowCapsuleName, sizeof kBorrowCapsuleName - 1));
  if (!module_name || !attribute) return Failure::api_failure();
  Ref multiarray = Ref::steal(PyImport_Import(module_name.get()));
  if (!multiarray) return Failure::internal_with_python_error(kRecordFailure);
  Ref capsule = Ref::steal(PyObject_GetAttr(multiarray.get(), attribute.get()));
  if (!capsule) {
    discard_pending_error();  // absent: this module is the first to need the table
    Result<Ref> created = new_capsule();
    if (!created) return std::move(created).failure();
    if (PyObject_SetAttr(multiarray.get(), attribute.get(), created->get()) != 0) {
      return Failure::internal_with_python_error(kRecordFailure);
    }
    // Read back, so that whatever the module holds now is what everyone uses.
    capsule = Ref::steal(PyObject_GetAttr(multiarray.get(), attribute.get()));
    if (!capsule) return Failure::internal_with_python_error(kRecordFailure);
  }
  if (!PyCapsule_CheckExact(capsule.get())) {
    Failure::cast_error(capsule.get(), reinterpret_cast<PyObject*>(&PyCapsule_Type)).raise();
    return Failure::internal_with_python_error(kRecordFailure);
  }
  const auto* record =
      static_cast<const BorrowRecord*>(PyCapsule_GetPointer(capsule.get(), kBorrowCapsuleName));
  if (record == nullptr) return Failure::internal_with_python_error(kRecordFailure);
  if (record->version < 1) {
    std::string message = "Version ";
    append_decimal(message, static_cast<unsigned long long>(record->version));
    message += " of the shared borrow checking API is not supported by this module";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return Failure::internal_with_python_error(kRecordFailure);
  }
  return SharedRecord{std::move(capsule), record};
}

OnceCell<SharedRecord> record_cell;

}  // namespace

Result<const BorrowRecord*> borrow_record() {
  const SharedRecord* shared = record_cell.get();
  if (shared == nullptr) [[unlikely]] {
    Result<const SharedRecord*> made = record_cell.get_or_make(find_or_create_record);
    if (!made) return std::move(made).failure();
    shared = *made;
  }
  return shared->record;
}

}  // namespace meshway::py
