// The interpreter lock let go around native work, and the signal handlers
// run while it is held again: what a thread that waits or computes without
// Python needs, in one place.
#pragma once

#include <Python.h>

namespace meshway::py {

/// The interpreter lock let go for the life of the object, taken back when
/// it ends. Only for code that touches no Python object meanwhile, except
/// within `locked`.
class LockReleased {
 public:
  LockReleased() noexcept : state_(PyEval_SaveThread()) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() { PyEval_RestoreThread(state_); }

  /// `call()` with the lock taken back, let go again when it returns or
  /// throws.
  template <typename Call>
  auto locked(Call&& call) {
    PyEval_RestoreThread(state_);
    struct Release {
      PyThreadState*& state;
      ~Release() { state = PyEval_SaveThread(); }
    } release{state_};
    return call();
  }

 private:
  PyThreadState* state_;
};

/// Runs the interpreter's signal handlers, if a signal has come, with the
/// lock held: 0, or -1 with the handler's exception (KeyboardInterrupt for
/// Ctrl-C) pending.
int run_signal_handlers();

}  // namespace meshway::py
