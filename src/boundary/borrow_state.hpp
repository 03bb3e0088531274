// The borrow state of one record object: guards it against a read and a
// write, or two writes, overlapping when threads reach the same instance.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "boundary/failure.hpp"

namespace meshway::py {

/// One word: 0 free, all bits set one exclusive borrow, any other n that
/// many shared borrows. Lives in the object's memory, which the allocator
/// hands out zero-filled.
class BorrowState {
 public:
  /// For a new object, before anyone else can reach it.
  void reset() noexcept { word().store(0, std::memory_order_relaxed); }

  /// One more reader; refused only while a write is in progress.
  bool try_share() noexcept {
    std::uint64_t seen = word().load(std::memory_order_relaxed);
    while (seen != kExclusive) {
      if (word().compare_exchange_strong(seen, seen + 1, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void release_shared() noexcept { word().fetch_sub(1, std::memory_order_release); }

  /// The one writer; refused while any borrow is held.
  bool try_exclusive() noexcept {
    std::uint64_t expected = 0;
    return word().compare_exchange_strong(expected, kExclusive, std::memory_order_acq_rel,
                                          std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { word().store(0, std::memory_order_release); }

 private:
  static constexpr std::uint64_t kExclusive = ~std::uint64_t{0};
  std::atomic_ref<std::uint64_t> word() noexcept { return std::atomic_ref<std::uint64_t>(word_); }

  alignas(std::atomic_ref<std::uint64_t>::required_alignment) std::uint64_t word_;
};

/// A held borrow, given back when the guard goes.
template <bool Exclusive>
class [[nodiscard]] BorrowGuard {
 public:
  explicit BorrowGuard(BorrowState& state) noexcept : state_(&state) {}
  BorrowGuard(BorrowGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  BorrowGuard& operator=(BorrowGuard&&) = delete;
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard() {
    if (state_ == nullptr) return;
    if constexpr (Exclusive) {
      state_->release_exclusive();
    } else {
      state_->release_shared();
    }
  }

 private:
  BorrowState* state_;
};

using SharedBorrow = BorrowGuard<false>;
using ExclusiveBorrow = BorrowGuard<true>;

/// A shared borrow, or RuntimeError "Already mutably borrowed".
inline Result<SharedBorrow> borrow_shared(BorrowState& state) {
  if (!state.try_share()) return Failure::error(PyExc_RuntimeError, "Already mutably borrowed");
  return SharedBorrow(state);
}

/// The exclusive borrow, or RuntimeError "Already borrowed".
inline Result<ExclusiveBorrow> borrow_exclusive(BorrowState& state) {
  if (!state.try_exclusive()) return Failure::error(PyExc_RuntimeError, "Already borrowed");
  return ExclusiveBorrow(state);
}

}  // namespace meshway::py
