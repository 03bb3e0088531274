// Text of Python objects as used inside the module's messages.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "graph/decimal.hpp"  // append_decimal, for the messages built with these

namespace meshway::py {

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

}  // namespace meshway::py
