// Python objects and exceptions as text for the module's messages and
// reports: the pending exception taken out of the error indicator raw (no
// PanicException handling, so the failure machinery itself can use it) and
// described, the text of objects and of type names, and the unraisable
// report for an error that a message cannot carry.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "boundary/handle.hpp"
#include "graph/decimal.hpp"  // append_decimal, for the messages built with these

namespace meshway::py {

// ---------------------------------------------------------------------------
// The pending exception.

/// An exception taken out of the error indicator, normalised.
struct PendingError {
  Ref type, value, traceback;
  /// Caught by Python code instead (hooks.hpp): the traceback is the value's
  /// own and stays on the Python side.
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

// ---------------------------------------------------------------------------
// Text of objects.

/// UTF-8 of a str. Lone surrogates come out as three U+FFFD each, as a lenient
/// decoder would read them. Nothing when the object is not a str or the
/// conversion fails (the error is discarded).
std::optional<std::string> utf8_text(PyObject* text);

/// str(object) for messages; "<unprintable {type} object>" (after reporting
/// the error as unraisable) when str() fails.
std::string display_text(PyObject* object);

/// The type's __qualname__, or "<failed to extract type name>".
std::string qualified_name(PyTypeObject* type);

/// The type's __name__, or nothing.
std::optional<std::string> short_name(PyTypeObject* type);

// ---------------------------------------------------------------------------
// The unraisable report.

/// Reports `error` (taken out of the error indicator; nothing for a call
/// that failed without one) as unraisable in the context of `object`, as
/// PyErr_WriteUnraisable(object) does, and cannot fail: where the
/// interpreter's own report ends the process when repr(object) raises, the
/// repr is made first and the same report written with it.
void write_unraisable(std::optional<PendingError> error, PyObject* object) noexcept;

}  // namespace meshway::py
