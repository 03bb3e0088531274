// The shells around every function the interpreter calls into (PyInit,
// find_path, tp_new, getters, setters): the one place where C++ exceptions
// are caught and the one place where a failure becomes the interpreter's
// error indicator.
//
// The rule: the search core throws; everything that touches the C API
// returns a Result (or a Status).
//
// The core has no Python in it and finds broken data deep inside its loop;
// throwing keeps that loop free of result checks, and a failure that never
// happens costs nothing. The boundary cannot work that way. A C-API call
// reports failure through its return value and a pending exception, and a
// pending exception must not be left in the indicator while the call unwinds:
// every handle let go on the way out may run Python code (a __del__, a weak
// reference callback), which would meet or clobber it. So the boundary takes
// the exception into a Failure right at the call that failed, carries it out
// as a value while the handles drop, and raises it exactly once, here. A C++
// exception must not reach the interpreter at all: its C frames cannot be
// unwound, and the process would end. The shells, and the one place that calls
// the core, turn whatever is thrown into the same kind of Failure.
#pragma once

#include <Python.h>

#include <utility>

#include "boundary/failure.hpp"
#include "boundary/handle.hpp"

namespace meshway::py {

/// Runs `body` (returning Result<Ref>) and turns its outcome into a new
/// reference, or the error indicator set and null.
template <typename Body>
PyObject* entry_point(Body&& body) noexcept;

/// The same for setters: `body` returns Status; the shell gives 0, or -1
/// with the error indicator set.
template <typename Body>
int entry_point_status(Body&& body) noexcept;

/// The failure for the C++ exception being handled (call inside a catch
/// block): core failures and other exceptions are internal failures, memory
/// exhaustion a MemoryError.
Failure failure_from_exception() noexcept;

// Implementation details.

template <typename Body>
PyObject* entry_point(Body&& body) noexcept {
  try {
    Result<Ref> outcome = body();
    if (outcome.ok()) return std::move(outcome).value().release();
    std::move(outcome).failure().raise();
  } catch (...) {
    failure_from_exception().raise();
  }
  return nullptr;
}

template <typename Body>
int entry_point_status(Body&& body) noexcept {
  try {
    Status outcome = body();
    if (outcome.ok()) return 0;
    std::move(outcome).failure().raise();
  } catch (...) {
    failure_from_exception().raise();
  }
  return -1;
}

}  // namespace meshway::py
