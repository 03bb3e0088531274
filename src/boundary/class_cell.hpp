// A process-wide cell for a class object, filled without waiting: the class
// is made first and kept only if no other making got there before (why that
// is enough for the record classes: once.hpp).
#pragma once

#include <Python.h>

#include <atomic>

#include "boundary/failure.hpp"
#include "boundary/handle.hpp"

namespace meshway::py {

class ClassCell {
 public:
  constexpr ClassCell() noexcept = default;
  ClassCell(const ClassCell&) = delete;
  ClassCell& operator=(const ClassCell&) = delete;

  /// The class once stored, else null (borrowed).
  PyTypeObject* get() const noexcept { return type_.load(std::memory_order_acquire); }

  /// The stored class, or the one `make()` (returning Result<Ref>) gives,
  /// stored now. The cell keeps its reference until the process ends.
  template <typename Make>
  Result<PyTypeObject*> get_or_make(Make&& make) {
    if (PyTypeObject* stored = get()) return stored;
    Result<Ref> made = make();
    if (!made) return std::move(made).failure();
    PyTypeObject* expected = nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(made->get());
    if (type_.compare_exchange_strong(expected, type, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      static_cast<void>(made->release());
      return type;
    }
    return expected;  // filled meanwhile: ours goes with `made`
  }

 private:
  std::atomic<PyTypeObject*> type_{nullptr};
};

}  // namespace meshway::py
