// The unraisable report for an error that a message cannot carry.
#pragma once

#include <Python.h>

namespace meshway::py {

/// Reports the pending exception as unraisable in the context of `object`,
/// as PyErr_WriteUnraisable(object) does, and cannot fail: PyPy 7.3 ends the
/// process when repr(object) raises inside that call, so there the repr is
/// made first and the same report written with it.
void write_unraisable(PyObject* object) noexcept;

}  // namespace meshway::py
