#include "astar/astar.hpp"

#include <algorithm>

namespace meshway {
namespace {

// 32-bit cost sums are taken in 64 bits and saturate, so a route beyond the
// limit is never an improvement and the search still ends.
inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

constexpr std::size_t kEdgeTo = offsetof(Edge, to);
constexpr std::size_t kEdgeCost = offsetof(Edge, cost);
// Below this many nodes the graph and the work arrays stay in the caches.
constexpr std::uint64_t kPrefetchMinNodes = 1 << 15;

// Fetching ahead what the next expansions will read, on graphs larger than
// the caches (defined below the search).
class ReadAhead {
 public:
  ReadAhead(RecordSpan<Node> nodes, RecordSpan<Edge> edges, WorkEntries work)
      : nodes_(nodes), edges_(edges), work_(work), on_(nodes.size() >= kPrefetchMinNodes) {}
  // A node entered the open set: its edge run.
  void entered(std::uint64_t v) const noexcept {
    if (on_) edge_run(v);
  }
  // Before expanding: the neighbours of the node that comes out next.
  void next_out(const OpenSet& open_set) const noexcept {
    if (on_ && !open_set.empty()) neighbours(open_set.top().node);
  }

 private:
  // Inlined into the loop, as a lambda would be: a call there would spill
  // the loop's registers (measured: 10 % slower).
  [[gnu::always_inline]] inline void edge_run(std::uint64_t v) const noexcept;
  [[gnu::always_inline]] inline void neighbours(std::uint64_t v) const noexcept;
  RecordSpan<Node> nodes_;
  RecordSpan<Edge> edges_;
  WorkEntries work_;
  bool on_;
};

// The route read back along came_from from target to start: each crossing,
// target side first, handed to step(p, edge index, v, edge record). Like the
// search itself it reads only what the search has already checked, and
// checks it again, in case the arrays changed meanwhile.
template <typename Step>
void walk_back(RecordSpan<Node> nodes, RecordSpan<Edge> edges, std::uint64_t start,
               std::uint64_t target, WorkEntries work, Step&& step) {
  for (std::uint64_t v = target; work.has_predecessor(v);) {
    const std::uint64_t p = work.predecessor(v);
    const Node from = nodes[p];
    const RecordSpan<Edge> run = outgoing_edges(p, from, edges);
    std::size_t i = 0;
    while (i < run.size() && run.field<std::uint64_t>(i, kEdgeTo) != v) ++i;
    // p was expanded over this very run when it became v's predecessor.
    if (i == run.size()) [[unlikely]] {
      throw CoreFailure{"edge run of a predecessor changed during the search",
                        std::source_location::current(), p};
    }
    step(p, from.edge_start + i, v, run[i]);
    v = p;
    if (v == start) break;
  }
}

// The portals from start to target. Out of line, so that it does not crowd
// the loop's registers.
[[gnu::noinline]] Path path_to(RecordSpan<Node> nodes, RecordSpan<Edge> edges, std::uint64_t start,
                               std::uint64_t target, WorkEntries work) {
  Path path;
  walk_back(nodes, edges, start, target, work,
            [&](std::uint64_t, std::uint64_t, std::uint64_t, const Edge& edge) {
              path.push_back(portal_midpoint(edge));
            });
  std::reverse(path.data(), path.data() + path.size());
  return path;
}

// An edge of node u leads to node `to`, beyond the n nodes.
[[noreturn, gnu::cold, gnu::noinline]] void fail_edge_to(std::uint64_t n, std::uint64_t to,
                                                         std::uint64_t u,
                                                         std::source_location where) {
  fail_index_out_of_bounds(n, to, where, u);
}

// How search_loop ended.
enum class LoopEnd {
  target_reached,  // the target came out of the open set
  open_set_empty,  // the target cannot be reached
  handed_over,     // the owner asked to go on as another (Work::kHandsOver)
};

// The main loop, from the open set as it stands, over the entries of `work`
// (work_memory.hpp says what it asks of an owner).
template <typename Work>
LoopEnd search_loop(RecordSpan<Node> nodes, RecordSpan<Edge> edges, std::uint64_t target,
                    Work& work, OpenSet& open_set) {
  const std::uint64_t n = nodes.size();
  const Point goal = nodes.field<Point>(target, offsetof(Node, centroid));
  auto h = [&](std::uint64_t v) {
    return heuristic(goal, nodes.field<Point>(v, offsetof(Node, centroid)));
  };
  const WorkEntries entries = work.entries();
  const ReadAhead read_ahead(nodes, edges, entries);

  while (!open_set.empty()) {
    if (work.hand_over_now()) return LoopEnd::handed_over;
    // The entry that comes first; the goal test before anything else.
    const OpenEntry entry = open_set.pop();
    const std::uint64_t u = entry.node;
    if (u == target) return LoopEnd::target_reached;

    // An entry made before u's cost last dropped has a greater f and is
    // passed over without its edges being read.
    const std::uint32_t g = entries.g_score_of(u);
    if (entry.f_score > saturating_add(g, h(u))) continue;

    // Expand u: every edge of its run in order, recording strict gains.
    // Each field is read once, and checked before it is used.
    const RecordSpan<Edge> run = outgoing_edges(u, nodes[u], edges);
    read_ahead.next_out(open_set);
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::uint64_t to = run.field<std::uint64_t>(i, kEdgeTo);
      if (to >= n) fail_edge_to(n, to, u, std::source_location::current());
      work.reach(to);
      const std::uint32_t tentative = saturating_add(g, run.field<std::uint32_t>(i, kEdgeCost));
      const std::uint32_t known = entries.g_score_of(to);
      if (tentative < known) {
        // A stored cost is never 4294967295, which only "unreached" reads as.
        if (known == UINT32_MAX) work.first_reached(to);
        entries.improve(to, tentative, u);
        open_set.push(OpenEntry{to, saturating_add(tentative, h(to))});
        read_ahead.entered(to);
      }
    }
  }
  return LoopEnd::open_set_empty;
}

// The loop to its end: true when the target was reached. An owner that
// hands over goes on as the owner it hands over to. Out of line, apart from
// the setting up (measured: 4 to 6 % faster on graphs of 10^3 to 10^4 nodes).
template <typename Work>
[[gnu::noinline]] bool run_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges, std::uint64_t target, Work& work,
                OpenSet& open_set) {
  const LoopEnd end = search_loop(nodes, edges, target, work, open_set);
  if constexpr (Work::kHandsOver) {
    if (end == LoopEnd::handed_over) {
      auto rest = work.clear_rest();
      return run_search(nodes, edges, target, rest, open_set);
    }
  }
  return end == LoopEnd::target_reached;
}

// Checks start and target and puts the start into the open set.
template <typename Work>
void begin_search(RecordSpan<Node> nodes, std::uint64_t start, std::uint64_t target, Work& work,
                  OpenSet& open_set) {
  const std::uint64_t n = nodes.size();
  if (start >= n) fail_index_out_of_bounds(n, start, std::source_location::current());
  work.reach(start);
  work.first_reached(start);
  work.entries().set_start(start);
  if (target >= n) fail_index_out_of_bounds(n, target, std::source_location::current());
  open_set.push(OpenEntry{
      start, heuristic(nodes.field<Point>(target, offsetof(Node, centroid)),
                       nodes.field<Point>(start, offsetof(Node, centroid)))});
}

// One query with its work memory in `Work`.
template <typename Work>
std::optional<Path> search(RecordSpan<Node> nodes, RecordSpan<Edge> edges, std::uint64_t start,
                           std::uint64_t target) {
  Work work(nodes.size());
  OpenSet open_set;
  begin_search(nodes, start, target, work, open_set);
  if (!run_search(nodes, edges, target, work, open_set)) return std::nullopt;
  return path_to(nodes, edges, start, target, work.entries());
}

// A node's edge run, first and last line. Addresses only: a prefetch never
// faults, whatever the run holds.
inline void ReadAhead::edge_run(std::uint64_t v) const noexcept {
  const std::uint64_t first = nodes_.field<std::uint64_t>(v, offsetof(Node, edge_start));
  const std::uint64_t count = nodes_.field<std::uint64_t>(v, offsetof(Node, edge_count));
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(edges_.bytes()) + first * sizeof(Edge);
  __builtin_prefetch(reinterpret_cast<const void*>(at));
  __builtin_prefetch(reinterpret_cast<const void*>(at + count * sizeof(Edge) - 1));
}

// The records and work entries of v's neighbours, one expansion before v is
// taken out. Only within bounds: nothing read ahead is used unchecked.
inline void ReadAhead::neighbours(std::uint64_t v) const noexcept {
  const std::uint64_t first = nodes_.field<std::uint64_t>(v, offsetof(Node, edge_start));
  const std::uint64_t count = nodes_.field<std::uint64_t>(v, offsetof(Node, edge_count));
  if (first > edges_.size() || count > edges_.size() - first) return;  // fails when expanded
  const std::uint64_t n = nodes_.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t to = edges_.field<std::uint64_t>(first + i, kEdgeTo);
    if (to >= n) continue;
    __builtin_prefetch(nodes_.bytes() + to * sizeof(Node));
    __builtin_prefetch(&work_.g_score[to]);
    __builtin_prefetch(&work_.came_from[to], 1);
  }
}

}  // namespace

bool SearchWorkspace::search(RecordSpan<Node> nodes, RecordSpan<Edge> edges, std::uint64_t start,
                             std::uint64_t target) {
  route_.clear();
  open_set_.clear();
  work_.prepare(nodes.size());
  begin_search(nodes, start, target, work_, open_set_);
  if (!run_search(nodes, edges, target, work_, open_set_)) return false;
  walk_back(nodes, edges, start, target, work_.entries(),
            [&](std::uint64_t p, std::uint64_t e, std::uint64_t v, const Edge& edge) {
              route_.push_back(RouteStep{p, e, v, edge.left, edge.right});
            });
  std::reverse(route_.data(), route_.data() + route_.size());
  return true;
}

std::optional<Path> astar_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                 std::uint64_t start, std::uint64_t target) {
  const std::uint64_t n = nodes.size();
  if (n > kMappedWorkMaxHeapNodes) return search<MappedWork>(nodes, edges, start, target);
  if (n >= kChunkedWorkMinNodes) return search<ChunkedWork>(nodes, edges, start, target);
  return search<ZeroedWork>(nodes, edges, start, target);
}

std::optional<Path> testing::astar_search_with_memory(RecordSpan<Node> nodes,
                                                      RecordSpan<Edge> edges, std::uint64_t start,
                                                      std::uint64_t target, WorkMemory memory) {
  switch (memory) {
    case WorkMemory::zeroed: return search<ZeroedWork>(nodes, edges, start, target);
    case WorkMemory::chunked: return search<ChunkedWork>(nodes, edges, start, target);
    case WorkMemory::mapped: break;
  }
  return search<MappedWork>(nodes, edges, start, target);
}

}  // namespace meshway
