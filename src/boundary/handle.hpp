// Owning handles for Python objects. Every new reference the module takes
// lives in a Ref; nothing balances reference counts by hand.
#pragma once

#include <Python.h>

#include <utility>

namespace meshway::py {

/// A strong reference, or nothing. Move-only; drops its reference when
/// destroyed.
class Ref {
 public:
  constexpr Ref() noexcept = default;
  /// Takes over a new reference (which may be null).
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  /// Takes a new reference to a borrowed object (which may be null).
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  /// Hands the reference to the caller (for calls that steal it).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  /// A second strong reference to the same object.
  Ref share() const noexcept { return borrow(object_); }
  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace meshway::py
