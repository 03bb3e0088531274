// Binding call arguments to a fixed list of required parameters, each of
// which may be given by position or by keyword.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "boundary/failure.hpp"
#include "boundary/handle.hpp"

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

/// A vector-call function's body: binds the arguments to kSlots slots, then
/// `convert(slots)` (whose value holds the arrays' borrows), `answer` on the
/// converted arguments, and `build` on the answer once the converted
/// arguments are given back. The steps are template arguments, so the calls
/// are direct and inlined as the steps written out would be.
template <std::size_t kSlots, auto convert, auto answer, auto build>
Result<Ref> answer_call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* slots[kSlots];
  if (Status bound = bind_arguments(signature, args, static_cast<std::size_t>(nargs), kwnames,
                                    slots);
      !bound) {
    return std::move(bound).failure();
  }
  using Converted = decltype(convert(slots));
  using Answer = decltype(answer(*std::declval<Converted&>()));
  Answer answered = [&]() -> Answer {
    Converted arguments = convert(slots);
    if (!arguments) return std::move(arguments).failure();
    return answer(*arguments);
  }();
  if (!answered) return std::move(answered).failure();
  return build(*answered);
}

}  // namespace meshway::py
