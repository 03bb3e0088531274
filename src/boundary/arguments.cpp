/*
 * Fills one slot per parameter, first from positional values and then from keywords, and finally
 * counts the slots that are still null. Both bind_arguments overloads follow these steps and
 * differ only in how they read the call. A null slot means "not given yet", so positional values
 * must be placed before bind_keyword runs, which detects a duplicate by finding its slot already
 * set. The first problem met ends the binding with a TypeError, and the slots may then be partly
 * filled.
 */
#include "boundary/arguments.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "boundary/text.hpp"

namespace meshway::py {
namespace {

Failure too_many_positional(const Signature& signature, std::size_t given) {
  std::string message(signature.callable);
  message += " takes ";
  append_decimal(message, signature.parameters.size());
  message += " positional arguments but ";
  append_decimal(message, given);
  message += " were given";
  return Failure::error(PyExc_TypeError, std::move(message));
}

// Places one keyword argument, or fails.
Status bind_keyword(const Signature& signature, PyObject* name, PyObject* value,
                    PyObject** slots) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) {
    // Not a string, or not encodable: counts as no parameter's name.
    discard_pending_error();
  } else {
    const std::string_view keyword(text, static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
      const std::string_view parameter = signature.parameters[i];
      // Comparing sizes first keeps memcmp within both strings and stops a mere prefix from
      // matching.
      if (parameter.size() != keyword.size() ||
          std::memcmp(parameter.data(), keyword.data(), keyword.size()) != 0) {
        continue;
      }
      if (slots[i] != nullptr) {
        std::string message(signature.callable);
        message += " got multiple values for argument '";
        message += keyword;
        message += "'";
        return Failure::error(PyExc_TypeError, std::move(message));
      }
      slots[i] = value;
      return Status::success();
    }
  }
  std::string message(signature.callable);
  message += " got an unexpected keyword argument '";
  message += display_text(name);
  message += "'";
  return Failure::error(PyExc_TypeError, std::move(message));
}

// Expects nargs to be at most the parameter count. Slots below nargs hold positional values, so
// both loops start there, and the names come out in signature order.
Status check_complete(const Signature& signature, std::size_t nargs, PyObject** slots) {
  std::size_t missing = 0;
  for (std::size_t i = nargs; i < signature.parameters.size(); ++i) missing += slots[i] == nullptr;
  if (missing == 0) return Status::success();
  std::string message(signature.callable);
  message += " missing ";
  append_decimal(message, missing);
  message += missing == 1 ? " required positional argument: " : " required positional arguments: ";
  std::size_t listed = 0;
  for (std::size_t i = nargs; i < signature.parameters.size(); ++i) {
    if (slots[i] != nullptr) continue;
    if (listed > 0) {
      // Two missing names read "'a' and 'b'"; three read "'a', 'b', and 'c'", where the last name
      // has listed == 2 and so 2 + 1 == missing.
      if (missing == 2) {
        message += " and ";
      } else {
        message += listed + 1 == missing ? ", and " : ", ";
      }
    }
    message += "'";
    message += signature.parameters[i];
    message += "'";
    ++listed;
  }
  return Failure::error(PyExc_TypeError, std::move(message));
}

}  // namespace

Status bind_arguments(const Signature& signature, PyObject* const* args, std::size_t nargs,
                      PyObject* kwnames, PyObject** slots) {
  const std::size_t p = signature.parameters.size();
  // Every slot is written, since the caller's array may start uninitialised and null must mean
  // "not given".
  for (std::size_t i = 0; i < p; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  // Checked before any keyword, so a surplus of positional values is the error reported even if a
  // keyword is wrong too.
  if (nargs > p) return too_many_positional(signature, nargs);
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // Keyword values follow the positional ones in the same array: with nargs 2, the first
      // name's value is args[2].
      Status bound = bind_keyword(signature, PyTuple_GetItem(kwnames, k), args[nargs + k], slots);
      if (!bound) return bound;
    }
  }
  return check_complete(signature, nargs, slots);
}

Status bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                      PyObject** slots) {
  const std::size_t p = signature.parameters.size();
  const std::size_t nargs = static_cast<std::size_t>(PyTuple_Size(args));
  for (std::size_t i = 0; i < p; ++i) {
    slots[i] = i < nargs ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
  }
  if (nargs > p) return too_many_positional(signature, nargs);
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    Py_ssize_t position = 0;
    PyObject *name, *value;
    // Name and value are borrowed from the dictionary, so a filled slot stays valid only while
    // something else keeps the value alive.
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      Status bound = bind_keyword(signature, name, value, slots);
      if (!bound) return bound;
    }
  }
  return check_complete(signature, nargs, slots);
}

}  // namespace meshway::py
