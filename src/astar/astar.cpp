#include "astar/astar.hpp"

#include <sys/mman.h>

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
// Testing each edge's chunk costs 10 to 15 % of a long search (measured):
// once a search has reached into more than this many chunks, or this
// fraction of them, the rest are cleared at once and the test is dropped.
constexpr std::uint64_t kClearAllMinChunks = 16;
constexpr std::uint64_t kClearAllFraction = 32;

// The work entries as the search loop reads them: came_from holds the
// predecessor + 1 and g_score the cost's complement, so that 0 means
// "nothing yet" in both (the unreached cost 4294967295 is stored as 0).
struct WorkEntries {
  std::uint64_t* came_from;
  std::uint32_t* g_score;
  const std::uint64_t* cleared;  // by chunk: one bit per chunk

  bool is_cleared(std::uint64_t v) const noexcept {
    const std::uint64_t chunk = v >> kChunkShift;
    return (cleared[chunk >> 6] >> (chunk & 63) & 1) != 0;
  }
  std::uint32_t g_score_of(std::uint64_t v) const noexcept { return ~g_score[v]; }
  void improve(std::uint64_t v, std::uint32_t g, std::uint64_t from) const noexcept {
    g_score[v] = ~g;
    came_from[v] = from + 1;
  }
  bool has_predecessor(std::uint64_t v) const noexcept { return came_from[v] != 0; }
  std::uint64_t predecessor(std::uint64_t v) const noexcept { return came_from[v] - 1; }
};

// came_from and g_score of one query: exactly two blocks of n entries.
// Whole: both zero-filled by calloc. By chunk: both uninitialised from
// malloc, with a bitmap of cleared chunks at the head of the came_from
// block; a chunk is cleared in both blocks before the search first reads
// into it. Mapped: both fresh mappings, zero-filled by the system page by
// page where first touched.
template <WorkMemory kMemory>
class WorkArrays {
 public:
  explicit WorkArrays(std::uint64_t n);
  WorkArrays(const WorkArrays&) = delete;
  WorkArrays& operator=(const WorkArrays&) = delete;
  ~WorkArrays() {
    if constexpr (kMemory == WorkMemory::mapped) {
      if (came_from_block_ != nullptr) munmap(came_from_block_, n_ * sizeof *came_from_);
      if (g_score_ != nullptr) munmap(g_score_, n_ * sizeof *g_score_);
    } else {
      std::free(came_from_block_);
      std::free(g_score_);
    }
  }

  // Plain pointers for the search loop, which keeps them in registers.
  WorkEntries entries() const noexcept { return {came_from_, g_score_, cleared_}; }

  // Clears the chunk of v's entries, which must not be cleared yet.
  [[gnu::noinline]] void clear_chunk_of(std::uint64_t v) noexcept {
    const std::uint64_t chunk = v >> kChunkShift;
    cleared_[chunk >> 6] |= std::uint64_t{1} << (chunk & 63);
    const std::uint64_t first = chunk << kChunkShift;
    const std::uint64_t count = std::min<std::uint64_t>(n_ - first, std::uint64_t{1} << kChunkShift);
    std::memset(came_from_ + first, 0, count * sizeof *came_from_);
    std::memset(g_score_ + first, 0, count * sizeof *g_score_);
    ++cleared_count_;
  }
  // By chunk: true once the search has reached into so many chunks that
  // clearing the rest at once is cheaper than testing every edge.
  bool clear_all_now() const noexcept { return cleared_count_ > clear_all_after_; }
  // Clears every chunk not cleared yet; from then on nothing needs reach().
  void clear_rest() noexcept {
    const std::uint64_t chunks = ((n_ - 1) >> kChunkShift) + 1;
    for (std::uint64_t chunk = 0; chunk < chunks;) {
      if (cleared_[chunk >> 6] >> (chunk & 63) & 1) {
        ++chunk;
        continue;
      }
      std::uint64_t end = chunk + 1;  // a run of uncleared chunks, in one go
      while (end < chunks && (cleared_[end >> 6] >> (end & 63) & 1) == 0) ++end;
      const std::uint64_t first = chunk << kChunkShift;
      const std::uint64_t count = std::min<std::uint64_t>(n_, end << kChunkShift) - first;
      std::memset(came_from_ + first, 0, count * sizeof *came_from_);
      std::memset(g_score_ + first, 0, count * sizeof *g_score_);
      chunk = end;
    }
  }

 private:
  std::uint64_t n_;
  std::uint64_t cleared_count_ = 0;
  std::uint64_t clear_all_after_ = 0;
  void* came_from_block_ = nullptr;
  std::uint64_t* cleared_ = nullptr;  // by chunk: one bit per chunk
  std::uint64_t* came_from_ = nullptr;
  std::uint32_t* g_score_ = nullptr;
};

[[noreturn]] void fail_allocation(std::uint64_t n, std::size_t size) {
  throw AllocationFailure{n > SIZE_MAX / size ? SIZE_MAX : n * size};
}

// A fresh anonymous mapping, or null.
void* map_zeros(std::uint64_t n, std::size_t size) {
  if (n > SIZE_MAX / size) return nullptr;
  void* block = mmap(nullptr, n * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

template <WorkMemory kMemory>
WorkArrays<kMemory>::WorkArrays(std::uint64_t n) : n_(n) {
  if (n == 0) return;
  if constexpr (kMemory == WorkMemory::mapped) {
    came_from_block_ = map_zeros(n, sizeof(std::uint64_t));
    if (came_from_block_ == nullptr) fail_allocation(n, sizeof(std::uint64_t));
    came_from_ = static_cast<std::uint64_t*>(came_from_block_);
    g_score_ = static_cast<std::uint32_t*>(map_zeros(n, sizeof(std::uint32_t)));
    if (g_score_ == nullptr) {
      munmap(came_from_block_, n * sizeof(std::uint64_t));
      fail_allocation(n, sizeof(std::uint32_t));
    }
    return;
  } else if constexpr (kMemory == WorkMemory::whole) {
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
    clear_all_after_ = std::max<std::uint64_t>(kClearAllMinChunks, chunks / kClearAllFraction);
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

// The portals from start to target, read back along came_from; like the
// search itself it reads only what the search has already checked.
// Out of line, so that it does not crowd the loop's registers.
[[gnu::noinline]] Path path_to(std::uint64_t target, std::uint64_t start, WorkEntries work,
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

// The main loop, from the open set as it stands. With kChecked (work arrays
// cleared by chunk) each neighbour's chunk is cleared before its first read,
// and the loop stops, returning false, once clearing the rest at once is
// cheaper; otherwise it runs to the end and returns true with the result.
template <bool kChecked, WorkMemory kMemory>
bool search_loop(RecordSpan<Node> nodes, RecordSpan<Edge> edges, std::uint64_t start,
                 std::uint64_t target, WorkArrays<kMemory>& arrays, OpenSet& open_set,
                 std::optional<Path>& result) {
  const std::uint64_t n = nodes.size();
  const Point goal = nodes.field<Point>(target, offsetof(Node, centroid));
  auto h = [&](std::uint64_t v) {
    return heuristic(goal, nodes.field<Point>(v, offsetof(Node, centroid)));
  };
  const WorkEntries work = arrays.entries();
  const ReadAhead read_ahead(nodes, edges, work);

  while (!open_set.empty()) {
    if constexpr (kChecked) {
      if (arrays.clear_all_now()) return false;
    }
    // The entry that comes first; the goal test before anything else.
    const OpenEntry entry = open_set.pop();
    const std::uint64_t u = entry.node;
    if (u == target) {
      result = path_to(target, start, work, nodes, edges);
      return true;
    }

    // An entry made before u's cost last dropped has a greater f and is
    // passed over without its edges being read.
    const std::uint32_t g = work.g_score_of(u);
    if (entry.f_score > saturating_add(g, h(u))) continue;

    // Expand u: every edge of its run in order, recording strict gains.
    const RecordSpan<Edge> run = outgoing_edges(nodes[u], edges);
    read_ahead.next_out(open_set);
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::uint64_t to = run.field<std::uint64_t>(i, kEdgeTo);
      if (to >= n) fail_index_out_of_bounds(n, to, std::source_location::current());
      if constexpr (kChecked) {
        if (!work.is_cleared(to)) [[unlikely]] arrays.clear_chunk_of(to);
      }
      const std::uint32_t tentative = saturating_add(g, run.field<std::uint32_t>(i, kEdgeCost));
      if (tentative < work.g_score_of(to)) {
        work.improve(to, tentative, u);
        open_set.push(OpenEntry{to, saturating_add(tentative, h(to))});
        read_ahead.entered(to);
      }
    }
  }
  result = std::nullopt;
  return true;
}

template <WorkMemory kMemory>
std::optional<Path> search(RecordSpan<Node> nodes, RecordSpan<Edge> edges, std::uint64_t start,
                           std::uint64_t target) {
  const std::uint64_t n = nodes.size();
  WorkArrays<kMemory> arrays(n);
  if (start >= n) fail_index_out_of_bounds(n, start, std::source_location::current());
  if constexpr (kMemory == WorkMemory::by_chunk) arrays.clear_chunk_of(start);
  arrays.entries().g_score[start] = ~std::uint32_t{0};  // cost 0
  if (target >= n) fail_index_out_of_bounds(n, target, std::source_location::current());
  OpenSet open_set;
  open_set.push(OpenEntry{
      start, heuristic(nodes.field<Point>(target, offsetof(Node, centroid)),
                       nodes.field<Point>(start, offsetof(Node, centroid)))});
  std::optional<Path> result;
  if constexpr (kMemory == WorkMemory::by_chunk) {
    if (search_loop<true>(nodes, edges, start, target, arrays, open_set, result)) return result;
    arrays.clear_rest();
  }
  search_loop<false>(nodes, edges, start, target, arrays, open_set, result);
  return result;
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

std::optional<Path> astar_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                 std::uint64_t start, std::uint64_t target, WorkMemory memory) {
  switch (memory) {
    case WorkMemory::whole: return search<WorkMemory::whole>(nodes, edges, start, target);
    case WorkMemory::by_chunk: return search<WorkMemory::by_chunk>(nodes, edges, start, target);
    case WorkMemory::mapped: break;
  }
  return search<WorkMemory::mapped>(nodes, edges, start, target);
}

std::optional<Path> astar_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                 std::uint64_t start, std::uint64_t target) {
  // Clearing whole blocks costs 12 bytes of memory traffic per node on every
  // query; by chunk it costs a bit test per edge scanned instead. A fresh
  // mapping costs two system calls and a page fault per page touched.
  const std::uint64_t n = nodes.size();
  const WorkMemory memory = n > kMappedWorkMaxHeapNodes ? WorkMemory::mapped
                            : n >= kChunkedWorkMinNodes ? WorkMemory::by_chunk
                                                        : WorkMemory::whole;
  return astar_search(nodes, edges, start, target, memory);
}

}  // namespace meshway
