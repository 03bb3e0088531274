// A* over a navigation graph held in caller memory, returning the portal
// midpoints of the route in walking order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>

#include "geometry/geometry.hpp"
#include "graph/graph.hpp"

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

using Path = GrowableArray<Point>;

/// Finds a route from `start` to `target`. Returns the midpoints of the
/// portals crossed (empty when start equals target), or nullopt when the
/// target cannot be reached. Throws CoreFailure for an index or edge run out
/// of range, and AllocationFailure when memory runs out. Costs are summed in
/// 64 bits and saturate at 4294967295; a saturated cost never improves a node.
std::optional<Path> astar_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                 std::uint64_t start, std::uint64_t target);

/// A node waiting for expansion. 16 bytes.
struct OpenEntry {
  std::uint64_t node;
  std::uint32_t f_score;
};

/// True when `a` comes out of the open set before `b`: smaller f_score
/// first, and among equal f_scores the greater node index.
inline bool comes_before(const OpenEntry& a, const OpenEntry& b) noexcept {
  return a.f_score < b.f_score || (a.f_score == b.f_score && a.node > b.node);
}

/// !comes_before(left, right), computed without branches: inverted f_score
/// above the node index makes the order one 128-bit comparison.
inline bool right_comes_first(const OpenEntry& left, const OpenEntry& right) noexcept {
  using Key = unsigned __int128;
  const Key l = (Key{~left.f_score} << 64) | left.node;
  const Key r = (Key{~right.f_score} << 64) | right.node;
  return l <= r;
}

/// The open set: a binary max-heap by `comes_before`.
class OpenSet {
 public:
  bool empty() const noexcept { return heap_.empty(); }
  std::size_t size() const noexcept { return heap_.size(); }
  std::size_t capacity() const noexcept { return heap_.capacity(); }
  const OpenEntry& top() const noexcept { return heap_[0]; }

  /// Appends and sifts the new entry up while it comes before its parent.
  void push(OpenEntry entry);

  /// Removes the root: the last entry fills the root's hole, which sinks to
  /// a leaf along the earlier child (the right one on a tie), and the entry
  /// then moves up while it comes before its parent. Requires !empty().
  OpenEntry pop() noexcept;

 private:
  void sift_up(std::size_t pos, OpenEntry entry) noexcept;
  GrowableArray<OpenEntry> heap_;
};

// ---------------------------------------------------------------------------
// Implementation details.

static_assert(sizeof(OpenEntry) == 16);

inline constexpr std::size_t kBranchlessSinkMin = 64;

inline void OpenSet::sift_up(std::size_t pos, OpenEntry entry) noexcept {
  // Moves a hole up instead of swapping entries.
  OpenEntry* heap = heap_.data();
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (!comes_before(entry, heap[parent])) break;
    heap[pos] = heap[parent];
    pos = parent;
  }
  heap[pos] = entry;
}

inline void OpenSet::push(OpenEntry entry) {
  heap_.push_back(entry);
  sift_up(heap_.size() - 1, entry);
}

inline OpenEntry OpenSet::pop() noexcept {
  OpenEntry* heap = heap_.data();
  const OpenEntry top = heap[0];
  const OpenEntry last = heap_.back();
  heap_.pop_back();
  const std::size_t end = heap_.size();
  if (end == 0) return top;
  // Sink the hole to the bottom first, then bubble the last entry up: fewer
  // comparisons than a classic sift-down, since the last entry usually
  // belongs near the leaves.
  std::size_t pos = 0;
  std::size_t child = 1;
  if (end >= kBranchlessSinkMin) {
    // In a large heap the choice between two children is a coin toss for
    // the branch predictor; in a small one the predicted branch is faster
    // (measured on the benchmark graphs).
    while (child + 1 < end) {
      child += right_comes_first(heap[child], heap[child + 1]);  // right wins a tie
      heap[pos] = heap[child];
      pos = child;
      child = 2 * pos + 1;
    }
  } else {
    while (child + 1 < end) {
      if (!comes_before(heap[child], heap[child + 1])) ++child;  // right wins a tie
      heap[pos] = heap[child];
      pos = child;
      child = 2 * pos + 1;
    }
  }
  if (child + 1 == end) {
    heap[pos] = heap[child];
    pos = child;
  }
  sift_up(pos, last);
  return top;
}

}  // namespace meshway
