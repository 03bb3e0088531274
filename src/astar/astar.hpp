// A* over a navigation graph held in caller memory, returning the portal
// midpoints of the route in walking order.
#pragma once

#include <cstdint>
#include <optional>

#include "astar/growable_array.hpp"
#include "astar/open_set.hpp"
#include "geometry/geometry.hpp"
#include "graph/graph.hpp"

namespace meshway {

using Path = GrowableArray<Point>;

/// Finds a route from `start` to `target`. Returns the midpoints of the
/// portals crossed (empty when start equals target), or nullopt when the
/// target cannot be reached. Throws CoreFailure for an index or edge run out
/// of range, and AllocationFailure when memory runs out. Costs are summed in
/// 64 bits and saturate at 4294967295; a saturated cost never improves a node.
std::optional<Path> astar_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                 std::uint64_t start, std::uint64_t target);

// ---------------------------------------------------------------------------
// Implementation details.

/// How the two per-node blocks are obtained and cleared. `whole`: both
/// zero-filled by calloc up front. `by_chunk`: both uninitialised from
/// malloc, each chunk of nodes cleared when the search first reaches into
/// it. `mapped`: both fresh anonymous mappings, which the system fills with
/// zeros page by page where they are first touched. The last two make a
/// short search on a large graph touch only the memory it uses.
/// astar_search chooses by the node count; tests force each.
enum class WorkMemory { whole, by_chunk, mapped };

/// The node count from which astar_search clears by chunk.
inline constexpr std::uint64_t kChunkedWorkMinNodes = std::uint64_t{1} << 15;
/// Above this node count the came_from block exceeds 32 MiB, beyond which
/// the C library maps every block afresh anyway: the blocks are mapped
/// directly then, and their zero pages need no clearing.
inline constexpr std::uint64_t kMappedWorkMaxHeapNodes = std::uint64_t{1} << 22;

std::optional<Path> astar_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                 std::uint64_t start, std::uint64_t target, WorkMemory memory);

}  // namespace meshway
