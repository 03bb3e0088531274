// Binding call arguments to a fixed list of required parameters, each of
// which may be given by position or by keyword.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "boundary/failure.hpp"

namespace meshway::py {

struct Signature {
  std::string_view callable;  // as named in messages, e.g. "find_path()"
  std::span<const std::string_view> parameters;
};

/// The vector form: `nargs` positional values, then one value per name in
/// `kwnames` (a tuple, or null). Fills `slots` (one per parameter) with
/// borrowed references, or fails with the matcher's TypeError.
Status bind_arguments(const Signature& signature, PyObject* const* args, std::size_t nargs,
                      PyObject* kwnames, PyObject** slots);

/// The tuple form: a positional tuple and a keyword dictionary (or null).
Status bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                      PyObject** slots);

}  // namespace meshway::py
