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

/// How the two per-node blocks are cleared. `whole`: both zero-filled by
/// calloc up front. `by_chunk`: both taken uninitialised from malloc and
/// each chunk of nodes cleared when the search first reaches into it, so a
/// short search on a large graph touches only the memory it uses.
/// astar_search chooses by the node count; tests force either.
enum class WorkMemory { whole, by_chunk };

/// The node count from which astar_search clears by chunk.
inline constexpr std::uint64_t kChunkedWorkMinNodes = std::uint64_t{1} << 15;

std::optional<Path> astar_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                 std::uint64_t start, std::uint64_t target, WorkMemory memory);

}  // namespace meshway
