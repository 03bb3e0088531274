#include "astar/astar.hpp"

#include <algorithm>
#include <cstring>

namespace meshway {
namespace {

// 32-bit cost sums are taken in 64 bits and saturate, so a route beyond the
// limit is never an improvement and the search still ends.
inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

// A block of n values owned for one query.
template <typename T>
class WorkArray {
 public:
  // came_from is zero-filled (every predecessor empty); g_score is filled
  // with 0xFF bytes (every node unreached).
  static WorkArray zeroed(std::size_t n) {
    if (n == 0) return WorkArray();
    void* block = std::calloc(n, sizeof(T));
    if (block == nullptr) throw AllocationFailure{byte_size(n)};
    return WorkArray(static_cast<T*>(block));
  }
  static WorkArray filled_with_ones(std::size_t n) {
    if (n == 0) return WorkArray();
    void* block = std::malloc(byte_size(n));
    if (block == nullptr) throw AllocationFailure{byte_size(n)};
    std::memset(block, 0xFF, n * sizeof(T));
    return WorkArray(static_cast<T*>(block));
  }

  WorkArray(WorkArray&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  WorkArray(const WorkArray&) = delete;
  WorkArray& operator=(const WorkArray&) = delete;
  ~WorkArray() { std::free(data_); }

  T& operator[](std::size_t i) noexcept { return data_[i]; }

 private:
  WorkArray() noexcept = default;
  explicit WorkArray(T* data) noexcept : data_(data) {}
  static std::size_t byte_size(std::size_t n) {
    return n > SIZE_MAX / sizeof(T) ? SIZE_MAX : n * sizeof(T);
  }
  T* data_ = nullptr;
};

constexpr std::size_t kEdgeTo = offsetof(Edge, to);
constexpr std::size_t kEdgeCost = offsetof(Edge, cost);
// Below this many nodes the graph and the work arrays stay in the caches.
constexpr std::uint64_t kPrefetchMinNodes = 1 << 15;

}  // namespace

std::optional<Path> astar_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                 std::uint64_t start, std::uint64_t target) {
  const std::uint64_t n = nodes.size();
  // came_from holds predecessor + 1, so the zero-filled block means "none".
  auto came_from = WorkArray<std::uint64_t>::zeroed(n);
  auto g_score = WorkArray<std::uint32_t>::filled_with_ones(n);

  if (start >= n) fail_index_out_of_bounds(n, start, std::source_location::current());
  g_score[start] = 0;
  if (target >= n) fail_index_out_of_bounds(n, target, std::source_location::current());
  const Point goal = nodes.field<Point>(target, offsetof(Node, centroid));
  auto h = [&](std::uint64_t v) {
    return heuristic(goal, nodes.field<Point>(v, offsetof(Node, centroid)));
  };

  // Graphs larger than the caches spend most of their time waiting for
  // memory: fetch ahead what the next expansions will read. A node's edge
  // run is fetched when the node enters the open set; the records, costs and
  // predecessors of the neighbours of the open set's front are fetched one
  // expansion before it is taken out. Nothing read ahead is used unchecked.
  const bool prefetch = n >= kPrefetchMinNodes;
  auto prefetch_run = [&](std::uint64_t v) {
    const std::uint64_t first = nodes.field<std::uint64_t>(v, offsetof(Node, edge_start));
    const std::uint64_t count = nodes.field<std::uint64_t>(v, offsetof(Node, edge_count));
    // Addresses only: a prefetch never faults, whatever the run holds.
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(edges.bytes()) + first * sizeof(Edge);
    __builtin_prefetch(reinterpret_cast<const void*>(at));
    __builtin_prefetch(reinterpret_cast<const void*>(at + count * sizeof(Edge) - 1));
  };
  auto prefetch_neighbours = [&](std::uint64_t v) {
    const std::uint64_t first = nodes.field<std::uint64_t>(v, offsetof(Node, edge_start));
    const std::uint64_t count = nodes.field<std::uint64_t>(v, offsetof(Node, edge_count));
    if (first > edges.size() || count > edges.size() - first) return;  // fails when expanded
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t to = edges.field<std::uint64_t>(first + i, kEdgeTo);
      if (to >= n) continue;
      __builtin_prefetch(nodes.bytes() + to * sizeof(Node));
      __builtin_prefetch(&g_score[to]);
      __builtin_prefetch(&came_from[to], 1);
    }
  };

  OpenSet open_set;
  open_set.push(OpenEntry{start, h(start)});

  while (!open_set.empty()) {
    const OpenEntry entry = open_set.pop();
    const std::uint64_t u = entry.node;
    if (u == target) {
      Path path;
      for (std::uint64_t v = target; came_from[v] != 0;) {
        const std::uint64_t p = came_from[v] - 1;
        const RecordSpan<Edge> run = outgoing_edges(nodes[p], edges);
        std::size_t i = 0;
        while (i < run.size() && run.field<std::uint64_t>(i, kEdgeTo) != v) ++i;
        // p was expanded over this very run when it became v's predecessor.
        if (i == run.size()) [[unlikely]] {
          throw CoreFailure{"edge run of a predecessor changed during the search",
                            std::source_location::current()};
        }
        path.push_back(portal_midpoint(run[i]));
        v = p;
        if (v == start) break;
      }
      std::reverse(path.data(), path.data() + path.size());
      return path;
    }

    const std::uint32_t g = g_score[u];
    // An entry made before u's cost last dropped has a greater f and is
    // passed over without its edges being read.
    if (entry.f_score > saturating_add(g, h(u))) continue;

    const RecordSpan<Edge> run = outgoing_edges(nodes[u], edges);
    if (prefetch && !open_set.empty()) prefetch_neighbours(open_set.top().node);
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::uint64_t to = run.field<std::uint64_t>(i, kEdgeTo);
      if (to >= n) fail_index_out_of_bounds(n, to, std::source_location::current());
      const std::uint32_t tentative =
          saturating_add(g, run.field<std::uint32_t>(i, kEdgeCost));
      if (tentative < g_score[to]) {
        g_score[to] = tentative;
        came_from[to] = u + 1;
        open_set.push(OpenEntry{to, saturating_add(tentative, h(to))});
        if (prefetch) prefetch_run(to);
      }
    }
  }
  return std::nullopt;
}

}  // namespace meshway
