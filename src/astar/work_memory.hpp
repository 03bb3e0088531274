// The search's work memory: came_from and g_score, one entry per node, and
// the ways of obtaining and clearing them, each its own owner.
//
// An entry of 0 means "nothing yet" in both blocks: came_from holds the
// predecessor + 1 and g_score the cost's complement (the unreached cost
// 4294967295 is stored as 0). A block is ready for a search when it is all
// zeros, however it got so:
//
//   ZeroedWork   both blocks from calloc, zero-filled up front. Below
//                kChunkedWorkMinNodes nodes, where clearing costs little.
//   ChunkedWork  both from malloc, uninitialised, with a bitmap of cleared
//                chunks at the head of the came_from block; a chunk of nodes
//                is cleared in both blocks before the search first reads
//                into it, until clearing the rest at once is cheaper.
//   MappedWork   both fresh anonymous mappings, which the system fills with
//                zero pages where first touched. Above
//                kMappedWorkMaxHeapNodes nodes, where the C library would map
//                such blocks afresh anyway.
//   ReusedWork   both from calloc once and kept for the queries of one
//                thread (SearchWorkspace, astar.hpp); before each query the
//                entries the last one wrote are cleared, from the list of the
//                nodes it reached, so a query pays for what it touches.
//
// astar_search chooses among the first three by the node count. Clearing
// whole blocks costs 12 bytes of memory traffic per node on every
// query; by chunk it costs a bit test per edge scanned instead; a fresh
// mapping costs two system calls and a page fault per page touched. The last
// two make a short search on a large graph touch only the memory it uses.
//
// Each owner holds its blocks through a holder that frees them the way they
// were obtained, and hands out the same WorkEntries. What the search loop
// (astar.cpp) asks of an owner W besides:
//   W::kHandsOver       whether W may stop the loop to go on as another owner;
//   w.reach(v)          called before v's entries are first read;
//   w.first_reached(v)  called before v's entries are first written;
//   w.hand_over_now()   true when the loop should stop and w.clear_rest()
//                       give the owner it goes on with (ChunkedWork only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "astar/growable_array.hpp"

namespace meshway {

/// The node count from which astar_search clears by chunk.
inline constexpr std::uint64_t kChunkedWorkMinNodes = std::uint64_t{1} << 15;
/// Above this node count the came_from block exceeds 32 MiB, beyond which
/// the C library maps every block afresh anyway: the blocks are mapped
/// directly then, and their zero pages need no clearing.
inline constexpr std::uint64_t kMappedWorkMaxHeapNodes = std::uint64_t{1} << 22;

/// The two blocks as the search loop reads them: plain pointers, which the
/// loop keeps in registers.
struct WorkEntries {
  std::uint64_t* came_from;
  std::uint32_t* g_score;

  std::uint32_t g_score_of(std::uint64_t v) const noexcept { return ~g_score[v]; }
  /// Cost 0, no predecessor.
  void set_start(std::uint64_t v) const noexcept { g_score[v] = ~std::uint32_t{0}; }
  void improve(std::uint64_t v, std::uint32_t g, std::uint64_t from) const noexcept {
    g_score[v] = ~g;
    came_from[v] = from + 1;
  }
  bool has_predecessor(std::uint64_t v) const noexcept { return came_from[v] != 0; }
  std::uint64_t predecessor(std::uint64_t v) const noexcept { return came_from[v] - 1; }
};

namespace detail {
struct FreeBlock {
  void operator()(void* block) const noexcept { std::free(block); }
};
struct UnmapBlock {
  std::size_t bytes;
  void operator()(void* block) const noexcept;
};
}  // namespace detail

/// A block from the C library's heap.
template <typename T>
using HeapBlock = std::unique_ptr<T[], detail::FreeBlock>;
/// A block mapped from the system.
template <typename T>
using MappedBlock = std::unique_ptr<T[], detail::UnmapBlock>;

/// What the owners whose entries are all zero before the search starts
/// need not do while it runs.
class ClearedUpFront {
 public:
  static constexpr bool kHandsOver = false;
  void reach(std::uint64_t) const noexcept {}
  void first_reached(std::uint64_t) const noexcept {}
  bool hand_over_now() const noexcept { return false; }
};

/// Both blocks obtained whole and all zero, each held by Block<T> (a holder
/// that gives it back the way it was obtained). Throws AllocationFailure.
template <template <typename> class Block>
class WholeWork : public ClearedUpFront {
 public:
  explicit WholeWork(std::uint64_t n);
  WorkEntries entries() const noexcept { return {came_from_.get(), g_score_.get()}; }

 private:
  Block<std::uint64_t> came_from_;
  Block<std::uint32_t> g_score_;
};

// The constructors live in work_memory.cpp.
extern template class WholeWork<HeapBlock>;
extern template class WholeWork<MappedBlock>;

/// Both blocks zero-filled by calloc.
using ZeroedWork = WholeWork<HeapBlock>;
/// Both blocks fresh anonymous mappings.
using MappedWork = WholeWork<MappedBlock>;

/// The blocks of a ChunkedWork once every chunk is cleared.
class ClearedWork : public ClearedUpFront {
 public:
  explicit ClearedWork(WorkEntries entries) noexcept : entries_(entries) {}
  WorkEntries entries() const noexcept { return entries_; }

 private:
  WorkEntries entries_;
};

/// Both blocks zero-filled once and kept from query to query, with the
/// nodes whose entries the current query wrote.
class ReusedWork : public ClearedUpFront {
 public:
  /// Makes the entries of n nodes all zero for the next query: those the
  /// last query wrote are cleared, blocks of another size replaced. Throws
  /// AllocationFailure.
  void prepare(std::uint64_t n);
  WorkEntries entries() const noexcept { return {came_from_.get(), g_score_.get()}; }
  /// Throws AllocationFailure, before the entries are written.
  void first_reached(std::uint64_t v) { reached_.push_back(v); }

 private:
  std::uint64_t n_ = 0;
  HeapBlock<std::uint64_t> came_from_;
  HeapBlock<std::uint32_t> g_score_;
  GrowableArray<std::uint64_t> reached_;
};

/// Both blocks uninitialised from malloc, cleared chunk by chunk as the
/// search reaches into them. Throws AllocationFailure.
class ChunkedWork {
 public:
  static constexpr bool kHandsOver = true;

  explicit ChunkedWork(std::uint64_t n);
  WorkEntries entries() const noexcept { return {came_from_, g_score_.get()}; }

  void reach(std::uint64_t v) noexcept {
    if (!is_cleared(v)) [[unlikely]] clear_chunk_of(v);
  }
  void first_reached(std::uint64_t) const noexcept {}
  /// True once the search has reached into so many chunks that clearing the
  /// rest at once is cheaper than testing every edge.
  bool hand_over_now() const noexcept { return cleared_count_ > clear_all_after_; }
  /// Clears every chunk not cleared yet; the blocks then need no hooks.
  ClearedWork clear_rest() noexcept;

 private:
  bool is_cleared(std::uint64_t v) const noexcept;
  // Clears the chunk of v's entries, which must not be cleared yet.
  [[gnu::noinline]] void clear_chunk_of(std::uint64_t v) noexcept;
  void clear(std::uint64_t first, std::uint64_t count) noexcept;

  std::uint64_t n_;
  std::uint64_t cleared_count_ = 0;
  std::uint64_t clear_all_after_ = 0;
  HeapBlock<std::uint64_t> block_;    // the bitmap, then came_from
  std::uint64_t* cleared_ = nullptr;  // one bit per chunk
  std::uint64_t* came_from_ = nullptr;
  HeapBlock<std::uint32_t> g_score_;
};

// ---------------------------------------------------------------------------
// Implementation details.

// Nodes per chunk cleared at once: 4 KiB of came_from and 2 KiB of g_score,
// so a chunk costs about as much as the page faults of a fresh block would.
inline constexpr unsigned kChunkShift = 9;

inline bool ChunkedWork::is_cleared(std::uint64_t v) const noexcept {
  const std::uint64_t chunk = v >> kChunkShift;
  return (cleared_[chunk >> 6] >> (chunk & 63) & 1) != 0;
}

}  // namespace meshway
