// The interpreter's pending exception, taken out of its error indicator raw:
// no PanicException handling, so the failure machinery itself can use it.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "boundary/handle.hpp"

namespace meshway::py {

/// An exception taken out of the error indicator, normalised.
struct PendingError {
  Ref type, value, traceback;
  /// Caught by Python code instead (PyPy, hooks.hpp): the traceback is the
  /// value's own and stays on the Python side.
  bool caught_in_python = false;
};

/// Takes the pending exception, or nothing when none is pending.
std::optional<PendingError> take_pending_error();

/// Puts the exception back into the error indicator as it was taken; one
/// caught by Python code is raised again from there.
void restore(PendingError&& error) noexcept;

/// Drops the pending exception, if any: for calls whose failure means
/// something of its own to the caller (a name that is not text, a lookup that
/// found nothing), and for the fallbacks of message building.
void discard_pending_error() noexcept;

/// "<class 'X'>: X('message'), traceback: ..." for messages that carry a
/// Python error; "traceback: none" when it has no Python frames.
std::string describe(const PendingError& error);

}  // namespace meshway::py
