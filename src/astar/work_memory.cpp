#include "astar/work_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "graph/core_failure.hpp"

namespace meshway {
namespace {

// Testing each edge's chunk costs 10 to 15 % of a long search (measured):
// once a search has reached into more than this many chunks, or this
// fraction of them, the rest are cleared at once and the test is dropped.
constexpr std::uint64_t kClearAllMinChunks = 16;
constexpr std::uint64_t kClearAllFraction = 32;

// Clearing the entries of the nodes a query reached costs two scattered
// stores each, clearing the whole blocks 12 bytes of sequential writes per
// node: the blocks go whole once more than this fraction of the nodes was
// reached (measured on grids and Recast meshes of 10^3 to 10^5 nodes).
constexpr std::uint64_t kClearWholeFraction = 4;

[[noreturn]] void fail_allocation(std::uint64_t n, std::size_t size) {
  throw AllocationFailure{n > SIZE_MAX / size ? SIZE_MAX : n * size};
}

// A block of n entries, all zero, obtained the way its holder gives it back.
template <typename T>
void obtain(HeapBlock<T>& block, std::uint64_t n) {
  block.reset(static_cast<T*>(std::calloc(n, sizeof(T))));
  if (block == nullptr) fail_allocation(n, sizeof(T));
}

template <typename T>
void obtain(MappedBlock<T>& block, std::uint64_t n) {
  if (n > SIZE_MAX / sizeof(T)) fail_allocation(n, sizeof(T));
  const std::size_t bytes = n * sizeof(T);
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) fail_allocation(n, sizeof(T));
  block = MappedBlock<T>(static_cast<T*>(mapped), detail::UnmapBlock{bytes});
}

std::uint64_t chunk_count(std::uint64_t n) noexcept { return ((n - 1) >> kChunkShift) + 1; }

}  // namespace

void detail::UnmapBlock::operator()(void* block) const noexcept { munmap(block, bytes); }

template <template <typename> class Block>
WholeWork<Block>::WholeWork(std::uint64_t n) {
  if (n == 0) return;
  obtain(came_from_, n);
  obtain(g_score_, n);
}

template class WholeWork<HeapBlock>;
template class WholeWork<MappedBlock>;

void ReusedWork::prepare(std::uint64_t n) {
  if (n == n_) {
    const WorkEntries work = entries();
    if (reached_.size() > n / kClearWholeFraction) {
      std::memset(work.came_from, 0, n * sizeof *work.came_from);
      std::memset(work.g_score, 0, n * sizeof *work.g_score);
    } else {
      for (const std::uint64_t v : reached_) {
        work.came_from[v] = 0;
        work.g_score[v] = 0;
      }
    }
    reached_.clear();
    return;
  }
  reached_.clear();
  // The old blocks go first, so the two sizes are never held at once.
  n_ = 0;
  came_from_.reset();
  g_score_.reset();
  if (n == 0) return;
  obtain(came_from_, n);
  obtain(g_score_, n);
  n_ = n;
}

ChunkedWork::ChunkedWork(std::uint64_t n) : n_(n) {
  if (n == 0) return;
  const std::uint64_t chunks = chunk_count(n);
  const std::uint64_t words = (chunks + 63) / 64;
  if (n > SIZE_MAX / sizeof(std::uint64_t) - words) fail_allocation(n, sizeof(std::uint64_t));
  block_.reset(static_cast<std::uint64_t*>(std::malloc((words + n) * sizeof(std::uint64_t))));
  if (block_ == nullptr) fail_allocation(n, sizeof(std::uint64_t));
  cleared_ = block_.get();
  std::memset(cleared_, 0, words * sizeof *cleared_);
  came_from_ = cleared_ + words;
  clear_all_after_ = std::max<std::uint64_t>(kClearAllMinChunks, chunks / kClearAllFraction);
  g_score_.reset(static_cast<std::uint32_t*>(std::malloc(n * sizeof(std::uint32_t))));
  if (g_score_ == nullptr) fail_allocation(n, sizeof(std::uint32_t));
}

void ChunkedWork::clear(std::uint64_t first, std::uint64_t count) noexcept {
  std::memset(came_from_ + first, 0, count * sizeof *came_from_);
  std::memset(g_score_.get() + first, 0, count * sizeof(std::uint32_t));
}

void ChunkedWork::clear_chunk_of(std::uint64_t v) noexcept {
  const std::uint64_t chunk = v >> kChunkShift;
  cleared_[chunk >> 6] |= std::uint64_t{1} << (chunk & 63);
  const std::uint64_t first = chunk << kChunkShift;
  clear(first, std::min<std::uint64_t>(n_ - first, std::uint64_t{1} << kChunkShift));
  ++cleared_count_;
}

ClearedWork ChunkedWork::clear_rest() noexcept {
  const std::uint64_t chunks = chunk_count(n_);
  for (std::uint64_t chunk = 0; chunk < chunks;) {
    if (cleared_[chunk >> 6] >> (chunk & 63) & 1) {
      ++chunk;
      continue;
    }
    std::uint64_t end = chunk + 1;  // a run of uncleared chunks, in one go
    while (end < chunks && (cleared_[end >> 6] >> (end & 63) & 1) == 0) ++end;
    const std::uint64_t first = chunk << kChunkShift;
    clear(first, std::min<std::uint64_t>(n_, end << kChunkShift) - first);
    chunk = end;
  }
  return ClearedWork(entries());
}

}  // namespace meshway
