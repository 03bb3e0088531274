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

// Nodes per chunk of the work arrays cleared at once: 4 KiB of came_from
// and 2 KiB of g_score, so a chunk costs about as much as the page faults
// of a fresh block would.
constexpr unsigned kChunkShift = 9;

// came_from and g_score of one query: exactly two blocks of n entries, in
// which 0 means "nothing yet". came_from holds the predecessor + 1; g_score
// holds the cost's complement, so the unreached cost 4294967295 is stored
// as 0. Whole: both blocks come zero-filled from calloc. By chunk: both
// come uninitialised from malloc (fresh mappings for large blocks, whose
// pages are then faulted in only where written), with a bitmap of cleared
// chunks at the head of the came_from block; a chunk is cleared in both
// blocks before the search first reads into it.
template <WorkMemory kMemory>
class WorkArrays {
 public:
  explicit WorkArrays(std::uint64_t n);
  WorkArrays(const WorkArrays&) = delete;
  WorkArrays& operator=(const WorkArrays&) = delete;
  ~WorkArrays() {
    std::free(came_from_block_);
    std::free(g_score_);
  }

  // Makes v's entries readable; must come before v's first read.
  void reach(std::uint64_t v) noexcept {
    if constexpr (kMemory == WorkMemory::by_chunk) {
      const std::uint64_t chunk = v >> kChunkShift;
      std::uint64_t& word = cleared_[chunk >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (chunk & 63);
      if ((word & bit) == 0) [[unlikely]] {
        word |= bit;
        clear_chunk(chunk);
      }
    }
  }

  std::uint32_t g_score(std::uint64_t v) const noexcept { return ~g_score_[v]; }
  void improve(std::uint64_t v, std::uint32_t g, std::uint64_t from) noexcept {
    g_score_[v] = ~g;
    came_from_[v] = from + 1;
  }
  void set_start(std::uint64_t v) noexcept { g_score_[v] = ~std::uint32_t{0}; }
  bool has_predecessor(std::uint64_t v) const noexcept { return came_from_[v] != 0; }
  std::uint64_t predecessor(std::uint64_t v) const noexcept { return came_from_[v] - 1; }

  void prefetch(std::uint64_t v) const noexcept {
    __builtin_prefetch(&g_score_[v]);
    __builtin_prefetch(&came_from_[v], 1);
  }

 private:
  [[gnu::noinline]] void clear_chunk(std::uint64_t chunk) noexcept {
    const std::uint64_t first = chunk << kChunkShift;
    const std::uint64_t count = std::min<std::uint64_t>(n_ - first, std::uint64_t{1} << kChunkShift);
    std::memset(came_from_ + first, 0, count * sizeof *came_from_);
    std::memset(g_score_ + first, 0, count * sizeof *g_score_);
  }

  std::uint64_t n_;
  void* came_from_block_ = nullptr;
  std::uint64_t* cleared_ = nullptr;  // by chunk: one bit per chunk
  std::uint64_t* came_from_ = nullptr;
  std::uint32_t* g_score_ = nullptr;
};

[[noreturn]] void fail_allocation(std::uint64_t n, std::size_t size) {
  throw AllocationFailure{n > SIZE_MAX / size ? SIZE_MAX : n * size};
}

template <WorkMemory kMemory>
WorkArrays<kMemory>::WorkArrays(std::uint64_t n) : n_(n) {
  if (n == 0) return;
  if constexpr (kMemory == WorkMemory::whole) {
    came_from_block_ = std::calloc(n, sizeof(std::uint64_t));
    if (came_from_block_ == nullptr) fail_allocation(n, sizeof(std::uint64_t));
    came_from_ = static_cast<std::uint64_t*>(came_from_block_);
    g_score_ = static_cast<std::uint32_t*>(std::calloc(n, sizeof(std::uint32_t)));
  } else {
    const std::uint64_t chunks = ((n - 1) >> kChunkShift) + 1;
    const std::uint64_t words = (chunks + 63) / 64;
    if (n > SIZE_MAX / sizeof(std::uint64_t) - words) fail_allocation(n, sizeof(std::uint64_t));
    came_from_block_ = std::malloc((words + n) * sizeof(std::uint64_t));
    if (came_from_block_ == nullptr) fail_allocation(n, sizeof(std::uint64_t));
    cleared_ = static_cast<std::uint64_t*>(came_from_block_);
    std::memset(cleared_, 0, words * sizeof *cleared_);
    came_from_ = cleared_ + words;
    g_score_ = static_cast<std::uint32_t*>(std::malloc(n * sizeof(std::uint32_t)));
  }
  if (g_score_ == nullptr) {
    std::free(came_from_block_);  // no destructor runs for a throwing constructor
    fail_allocation(n, sizeof(std::uint32_t));
  }
}

constexpr std::size_t kEdgeTo = offsetof(Edge, to);
constexpr std::size_t kEdgeCost = offsetof(Edge, cost);
// Below this many nodes the graph and the work arrays stay in the caches.
constexpr std::uint64_t kPrefetchMinNodes = 1 << 15;

// Fetching ahead what the next expansions will read, on graphs larger than
// the caches (defined below the search).
template <WorkMemory kMemory>
class ReadAhead {
 public:
  ReadAhead(RecordSpan<Node> nodes, RecordSpan<Edge> edges, const WorkArrays<kMemory>& work)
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
  void edge_run(std::uint64_t v) const noexcept;
  void neighbours(std::uint64_t v) const noexcept;
  RecordSpan<Node> nodes_;
  RecordSpan<Edge> edges_;
  const WorkArrays<kMemory>& work_;
  bool on_;
};

// The portals from start to target, read back along came_from; like the
// search itself it reads only what the search has already checked.
template <WorkMemory kMemory>
Path path_to(std::uint64_t target, std::uint64_t start, const WorkArrays<kMemory>& work,
             RecordSpan<Node> nodes, RecordSpan<Edge> edges) {
  Path path;
  for (std::uint64_t v = target; work.has_predecessor(v);) {
    const std::uint64_t p = work.predecessor(v);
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

template <WorkMemory kMemory>
std::optional<Path> search(RecordSpan<Node> nodes, RecordSpan<Edge> edges, std::uint64_t start,
                           std::uint64_t target) {
  const std::uint64_t n = nodes.size();
  WorkArrays<kMemory> work(n);
  if (start >= n) fail_index_out_of_bounds(n, start, std::source_location::current());
  work.reach(start);
  work.set_start(start);
  if (target >= n) fail_index_out_of_bounds(n, target, std::source_location::current());
  const Point goal = nodes.field<Point>(target, offsetof(Node, centroid));
  auto h = [&](std::uint64_t v) {
    return heuristic(goal, nodes.field<Point>(v, offsetof(Node, centroid)));
  };
  const ReadAhead<kMemory> read_ahead(nodes, edges, work);

  OpenSet open_set;
  open_set.push(OpenEntry{start, h(start)});
  while (!open_set.empty()) {
    // The entry that comes first; the goal test before anything else.
    const OpenEntry entry = open_set.pop();
    const std::uint64_t u = entry.node;
    if (u == target) return path_to(target, start, work, nodes, edges);

    // An entry made before u's cost last dropped has a greater f and is
    // passed over without its edges being read.
    const std::uint32_t g = work.g_score(u);
    if (entry.f_score > saturating_add(g, h(u))) continue;

    // Expand u: every edge of its run in order, recording strict gains.
    const RecordSpan<Edge> run = outgoing_edges(nodes[u], edges);
    read_ahead.next_out(open_set);
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::uint64_t to = run.field<std::uint64_t>(i, kEdgeTo);
      if (to >= n) fail_index_out_of_bounds(n, to, std::source_location::current());
      work.reach(to);
      const std::uint32_t tentative = saturating_add(g, run.field<std::uint32_t>(i, kEdgeCost));
      if (tentative < work.g_score(to)) {
        work.improve(to, tentative, u);
        open_set.push(OpenEntry{to, saturating_add(tentative, h(to))});
        read_ahead.entered(to);
      }
    }
  }
  return std::nullopt;
}

// A node's edge run, first and last line. Addresses only: a prefetch never
// faults, whatever the run holds.
template <WorkMemory kMemory>
void ReadAhead<kMemory>::edge_run(std::uint64_t v) const noexcept {
  const std::uint64_t first = nodes_.field<std::uint64_t>(v, offsetof(Node, edge_start));
  const std::uint64_t count = nodes_.field<std::uint64_t>(v, offsetof(Node, edge_count));
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(edges_.bytes()) + first * sizeof(Edge);
  __builtin_prefetch(reinterpret_cast<const void*>(at));
  __builtin_prefetch(reinterpret_cast<const void*>(at + count * sizeof(Edge) - 1));
}

// The records and work entries of v's neighbours, one expansion before v is
// taken out. Only within bounds: nothing read ahead is used unchecked.
template <WorkMemory kMemory>
void ReadAhead<kMemory>::neighbours(std::uint64_t v) const noexcept {
  const std::uint64_t first = nodes_.field<std::uint64_t>(v, offsetof(Node, edge_start));
  const std::uint64_t count = nodes_.field<std::uint64_t>(v, offsetof(Node, edge_count));
  if (first > edges_.size() || count > edges_.size() - first) return;  // fails when expanded
  const std::uint64_t n = nodes_.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t to = edges_.field<std::uint64_t>(first + i, kEdgeTo);
    if (to >= n) continue;
    __builtin_prefetch(nodes_.bytes() + to * sizeof(Node));
    work_.prefetch(to);
  }
}

}  // namespace

std::optional<Path> astar_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                 std::uint64_t start, std::uint64_t target, WorkMemory memory) {
  return memory == WorkMemory::whole ? search<WorkMemory::whole>(nodes, edges, start, target)
                                     : search<WorkMemory::by_chunk>(nodes, edges, start, target);
}

std::optional<Path> astar_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                 std::uint64_t start, std::uint64_t target) {
  // Clearing whole blocks costs 12 bytes of memory traffic per node on every
  // query; by chunk it costs a bit test per edge scanned instead.
  return astar_search(nodes, edges, start, target,
                      nodes.size() >= kChunkedWorkMinNodes ? WorkMemory::by_chunk
                                                           : WorkMemory::whole);
}

}  // namespace meshway
