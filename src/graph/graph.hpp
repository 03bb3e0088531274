// Node and edge records, read in place from the caller's arrays, and the
// walking rule of the graph: which edges leave a node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <type_traits>

#include "geometry/geometry.hpp"
#include "graph/core_failure.hpp"

namespace meshway {

/// One walkable area: 24 bytes, alignment 8.
struct Node {
  Point centroid;
  std::uint64_t edge_start;
  std::uint64_t edge_count;
};

/// One directed connection and the portal it crosses: 32 bytes, alignment 8.
struct Edge {
  std::uint64_t to;
  std::uint32_t cost;
  Point left;
  Point right;
  std::uint32_t padding;  // never read
};

/// A read-only run of records in caller memory of any alignment. Records are
/// loaded by value; the memory is never written.
template <typename Record>
class RecordSpan {
 public:
  constexpr RecordSpan() noexcept = default;
  constexpr RecordSpan(const void* data, std::size_t size) noexcept
      : data_(static_cast<const std::byte*>(data)), size_(size) {}

  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  const std::byte* bytes() const noexcept { return data_; }

  Record operator[](std::size_t i) const noexcept {
    return load_unaligned<Record>(data_ + i * sizeof(Record));
  }

  /// One field of record i, without loading the rest of the record.
  template <typename Field>
  Field field(std::size_t i, std::size_t offset) const noexcept {
    return load_unaligned<Field>(data_ + i * sizeof(Record) + offset);
  }

  RecordSpan subspan(std::size_t start, std::size_t count) const noexcept {
    return RecordSpan(data_ + start * sizeof(Record), count);
  }

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

/// The outgoing edges of `node`: records edge_start up to edge_start +
/// edge_count, bounds-checked against `edges` before anything is read.
/// Throws CoreFailure for a run that overflows or ends beyond the array.
RecordSpan<Edge> outgoing_edges(
    const Node& node, RecordSpan<Edge> edges,
    std::source_location where = std::source_location::current());

/// The same for the record of node `index`, which a failure then names.
RecordSpan<Edge> outgoing_edges(
    std::uint64_t index, const Node& node, RecordSpan<Edge> edges,
    std::source_location where = std::source_location::current());

/// Midpoint of the portal that `edge` crosses.
inline Point portal_midpoint(const Edge& edge) noexcept {
  return portal_midpoint(edge.left, edge.right);
}

/// Throws CoreFailure "index out of bounds: the len is {len} but the index is
/// {index}", naming `node` when the index was read from that node's edge.
[[noreturn, gnu::cold]] void fail_index_out_of_bounds(
    std::uint64_t len, std::uint64_t index, std::source_location where,
    std::optional<std::uint64_t> node = std::nullopt);

// ---------------------------------------------------------------------------
// Implementation details.

namespace detail {
[[noreturn, gnu::cold]] void fail_edge_run(std::uint64_t start,
                                           std::uint64_t count,
                                           std::uint64_t len,
                                           std::source_location where,
                                           std::optional<std::uint64_t> node);

inline RecordSpan<Edge> checked_run(const Node& node, RecordSpan<Edge> edges,
                                    std::source_location where,
                                    std::optional<std::uint64_t> index) {
  const std::uint64_t len = edges.size();
  std::uint64_t end;
  if (node.edge_start > len || __builtin_add_overflow(node.edge_start, node.edge_count, &end) ||
      end > len) [[unlikely]] {
    fail_edge_run(node.edge_start, node.edge_count, len, where, index);
  }
  return edges.subspan(node.edge_start, node.edge_count);
}
}  // namespace detail

inline RecordSpan<Edge> outgoing_edges(const Node& node,
                                       RecordSpan<Edge> edges,
                                       std::source_location where) {
  return detail::checked_run(node, edges, where, std::nullopt);
}

inline RecordSpan<Edge> outgoing_edges(std::uint64_t index, const Node& node,
                                       RecordSpan<Edge> edges, std::source_location where) {
  return detail::checked_run(node, edges, where, index);
}

static_assert(sizeof(Node) == 24 && alignof(Node) == 8);
static_assert(offsetof(Node, centroid) == 0 && offsetof(Node, edge_start) == 8 &&
              offsetof(Node, edge_count) == 16);
static_assert(sizeof(Edge) == 32 && alignof(Edge) == 8);
static_assert(offsetof(Edge, to) == 0 && offsetof(Edge, cost) == 8 &&
              offsetof(Edge, left) == 12 && offsetof(Edge, right) == 20 &&
              offsetof(Edge, padding) == 28);
static_assert(std::is_trivially_copyable_v<Node> && std::is_trivially_copyable_v<Edge>);

}  // namespace meshway
