// The search's growable arrays: the open set's heap and the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "graph/core_failure.hpp"

namespace meshway {

/// A growable array of trivially copyable values that starts with no
/// storage, reserves 4 on the first append and then doubles. Throws
/// AllocationFailure when memory runs out.
template <typename T>
class GrowableArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowableArray() noexcept = default;
  GrowableArray(GrowableArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowableArray& operator=(GrowableArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  GrowableArray(const GrowableArray&) = delete;
  GrowableArray& operator=(const GrowableArray&) = delete;
  ~GrowableArray() { std::free(data_); }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }

  void push_back(const T& value) {
    if (size_ == capacity_) [[unlikely]] grow();
    data_[size_++] = value;
  }
  void pop_back() noexcept { --size_; }
  /// Empties the array and keeps its storage.
  void clear() noexcept { size_ = 0; }

 private:
  [[gnu::noinline]] void grow() {
    const std::size_t capacity = capacity_ < 2 ? 4 : capacity_ * 2;
    if (capacity > SIZE_MAX / sizeof(T)) throw AllocationFailure{SIZE_MAX};
    void* grown = std::realloc(data_, capacity * sizeof(T));
    if (grown == nullptr) throw AllocationFailure{capacity * sizeof(T)};
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace meshway
