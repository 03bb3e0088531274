// Failures on their way to the interpreter, as values: an exception fetched
// from it, or one of the module's own, made into a Python object only when
// raised; and Result and Status, which carry them out of the boundary's calls
// (why values and not C++ exceptions: entry_point.hpp).
#pragma once

#include <Python.h>

#include <concepts>
#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "boundary/handle.hpp"
#include "boundary/text.hpp"

namespace meshway::py {

class Failure {
 public:
  /// Takes the pending exception, normalised, or nothing when none is
  /// pending. A fetched PanicException is resumed as an internal failure.
  static std::optional<Failure> fetch();
  /// For use right after a C-API call reported an error: the pending
  /// exception, or SystemError "attempted to fetch exception but none was
  /// set".
  static Failure fetch_after_failed_call();
  /// An exception already taken out of the error indicator, treated as
  /// fetch() treats the pending one.
  static Failure taken(PendingError error);
  /// A new exception of `type` (a built-in class) with one message argument.
  static Failure error(PyObject* type, std::string message);
  /// TypeError "'{source}' object cannot be cast as '{target}'"; the text is
  /// composed only when the exception object is made.
  static Failure cast_error(PyObject* object, PyObject* target_type);
  /// A broken invariant: writes the failure report to standard error now and
  /// gives the PanicException to raise once the call has let go of all it
  /// holds.
  static Failure internal(std::string message,
                          std::source_location where = std::source_location::current());
  /// Like `internal`, with ": " and a rendering of the pending Python error
  /// (class, repr, traceback) appended to the message.
  static Failure internal_with_python_error(
      std::string message, std::source_location where = std::source_location::current());
  /// A C-API call that must not fail returned null: prints the pending
  /// exception, then fails internally with "Python API call failed".
  static Failure api_failure(std::source_location where = std::source_location::current());
  /// Memory the native side could not obtain: reports "memory allocation of
  /// {n} bytes failed" on standard error and gives a MemoryError.
  static Failure out_of_memory(std::size_t bytes);

  Failure(Failure&&) noexcept = default;
  Failure& operator=(Failure&&) noexcept = default;
  Failure(const Failure&) = delete;
  Failure& operator=(const Failure&) = delete;

  /// The exception's class (borrowed).
  PyObject* type() const noexcept;
  /// Makes the exception object if it is not made yet and returns it
  /// (borrowed; lives as long as this failure).
  PyObject* instance();
  /// Puts the failure into the interpreter's error indicator.
  void raise() &&;

 private:
  using Fetched = PendingError;
  struct Message {
    PyObject* type;  // a class that lives for the process
    std::string text;
  };
  struct Cast {
    Ref source_type, target_type;
  };
  explicit Failure(Fetched f) noexcept : state_(std::move(f)) {}
  explicit Failure(Message m) noexcept : state_(std::move(m)) {}
  explicit Failure(Cast c) noexcept : state_(std::move(c)) {}

  // Raises the own-made exception and fetches it back as an object.
  void make_instance();

  std::variant<Fetched, Message, Cast> state_;
};

/// A value or a failure.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)
      : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) noexcept : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & noexcept { return *std::get_if<0>(&state_); }
  T&& value() && noexcept { return std::move(*std::get_if<0>(&state_)); }
  T& operator*() & noexcept { return value(); }
  T* operator->() noexcept { return &value(); }
  Failure&& failure() && noexcept { return std::move(*std::get_if<1>(&state_)); }
  Failure& failure() & noexcept { return *std::get_if<1>(&state_); }

 private:
  std::variant<T, Failure> state_;
};

/// Success or a failure.
class [[nodiscard]] Status {
 public:
  Status() noexcept = default;
  Status(Failure failure) noexcept : failure_(std::move(failure)) {}
  static Status success() noexcept { return Status(); }

  bool ok() const noexcept { return !failure_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  Failure&& failure() && noexcept { return std::move(*failure_); }
  Failure& failure() & noexcept { return *failure_; }

 private:
  std::optional<Failure> failure_;
};

/// The argument-error rule: a TypeError raised while converting argument
/// `name` becomes TypeError "argument '{name}': {text}" with the same cause;
/// any other failure passes unchanged.
Failure argument_error(std::string_view name, Failure failure);

/// "argument '{name}'" and then the pieces: text as it is, integers in
/// decimal.
template <typename... Pieces>
std::string argument_message(std::string_view name, const Pieces&... pieces);

// ---------------------------------------------------------------------------
// Implementation details.

namespace detail {
inline void append_piece(std::string& message, std::string_view text) { message += text; }
inline void append_piece(std::string& message, std::integral auto number) {
  append_decimal(message, number);
}
}  // namespace detail

template <typename... Pieces>
std::string argument_message(std::string_view name, const Pieces&... pieces) {
  std::string message = "argument '";
  message += name;
  message += '\'';
  (detail::append_piece(message, pieces), ...);
  return message;
}

}  // namespace meshway::py
