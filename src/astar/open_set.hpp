// The open set of the search: a binary max-heap of entries in a growable
// array, ordered so that the entry to expand next is at the root.
#pragma once

#include <cstddef>
#include <cstdint>

#include "astar/growable_array.hpp"

namespace meshway {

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

  /// Empties the set and keeps its storage, for the next search.
  void clear() noexcept { heap_.clear(); }

 private:
  void sift_up(std::size_t pos, OpenEntry entry) noexcept;
  GrowableArray<OpenEntry> heap_;
};

// ---------------------------------------------------------------------------
// Implementation details.

static_assert(sizeof(OpenEntry) == 16);

// Deep in a large heap the choice of child is a coin toss that a branch keeps
// mispredicting; in a small heap the predicted branch is faster (measured).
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
