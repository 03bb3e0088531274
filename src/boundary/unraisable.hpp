// The unraisable report for an error that a message cannot carry.
#pragma once

#include <Python.h>

#include <optional>

#include "boundary/pending_error.hpp"

namespace meshway::py {

/// Reports `error` (taken out of the error indicator; nothing for a call
/// that failed without one) as unraisable in the context of `object`, as
/// PyErr_WriteUnraisable(object) does, and cannot fail: PyPy 7.3 ends the
/// process when repr(object) raises inside that call, so there the repr is
/// made first and the same report written with it.
void write_unraisable(std::optional<PendingError> error, PyObject* object) noexcept;

}  // namespace meshway::py
