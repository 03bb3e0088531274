// One-time cells for process-wide values: empty, being made, made. A thread
// that must wait for another thread's making lets go of the interpreter lock
// while it waits, so the maker (which holds the lock) can finish.
//
// Which one-time mechanism to use:
// - OnceCell (here), for a value that must be one for the process and whose
//   making runs Python code or can fail: the module object, the
//   PanicException class, NumPy's API table, the shared borrow record,
//   interned names, the hook helpers. Its makers run exactly one at a time;
//   a failed making leaves the cell empty for the next call to try again.
//   The making may let go of the interpreter lock (an import does), so a
//   waiter must not hold it, and the making must not need the same cell.
// - ClassCell (class_cell.hpp), for the record classes. Two threads, or a
//   finaliser run by the collector in the middle of a making, may each make
//   the class; the first one stored wins and the other is dropped. That is
//   safe because the making calls nobody's hooks and hands the class to no
//   one before it is stored, so a class that loses has been seen by nobody. Not waiting is also what lets a making be re-entered that way
//   (a OnceCell would deadlock), and keeps every getter's check of its class
//   to one load.
// - A function-local static, for what is made without Python and cannot
//   fail: slot tables and PyType_Spec records, the native trace state. C++
//   makes it once and blocks other threads meanwhile, with the interpreter
//   lock held, so its initialiser must never run Python code or let go of
//   the lock.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "boundary/failure.hpp"
#include "boundary/interpreter_lock.hpp"

namespace meshway::py {

template <typename T>
class OnceCell {
 public:
  constexpr OnceCell() noexcept = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  // The value is never destroyed: it lives until the process ends.
  ~OnceCell() = default;

  /// The value once made, else null.
  const T* get() const noexcept {
    return state_.load(std::memory_order_acquire) == kMade ? value() : nullptr;
  }

  /// The value, made by `make()` (returning Result<T>) on first need, with
  /// the interpreter lock held. A failed making leaves the cell empty, so a
  /// later call tries again. Must not be re-entered for the same cell from
  /// within `make`.
  template <typename Make>
  Result<const T*> get_or_make(Make&& make) {
    if (const T* made = get()) return made;
    bool made_meanwhile = false;
    {
      // The maker holds the interpreter lock: wait without it. The mutex is
      // given back before the lock is taken again.
      LockReleased released;
      std::unique_lock lock(mutex_);
      for (;;) {
        const int state = state_.load(std::memory_order_acquire);
        if (state == kMade) {
          made_meanwhile = true;
          break;
        }
        if (state == kEmpty) {
          state_.store(kBeingMade, std::memory_order_relaxed);
          break;
        }
        changed_.wait(lock);
      }
    }
    if (made_meanwhile) return value();
    std::optional<Result<T>> outcome;
    try {
      outcome.emplace(make());
    } catch (...) {
      finish_making(false);
      throw;
    }
    if (!outcome->ok()) {
      finish_making(false);
      return std::move(*outcome).failure();
    }
    new (storage_) T(std::move(*outcome).value());
    finish_making(true);
    return value();
  }

 private:
  static constexpr int kEmpty = 0, kBeingMade = 1, kMade = 2;

  void finish_making(bool made) {
    // Waiters sleep without the interpreter lock, so taking the mutex here
    // with the lock held cannot deadlock.
    {
      std::lock_guard lock(mutex_);
      state_.store(made ? kMade : kEmpty, std::memory_order_release);
    }
    changed_.notify_all();
  }
  const T* value() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

  std::atomic<int> state_{kEmpty};
  std::mutex mutex_;
  std::condition_variable changed_;
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace meshway::py
