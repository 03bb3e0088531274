// A* over a navigation graph held in caller memory, returning the portal
// midpoints of the route in walking order.
#pragma once

#include <cstdint>
#include <optional>

#include "astar/growable_array.hpp"
#include "astar/open_set.hpp"
#include "astar/work_memory.hpp"
#include "geometry/geometry.hpp"
#include "graph/graph.hpp"

namespace meshway {

using Path = GrowableArray<Point>;

/// Finds a route from `start` to `target`. Returns the midpoints of the
/// portals crossed (empty when start equals target), or nullopt when the
/// target cannot be reached. Throws CoreFailure for an index or edge run out
/// of range, and AllocationFailure when memory runs out. Costs are summed in
/// 64 bits and saturate at 4294967295; a saturated cost never improves a node.
/// The work memory is obtained and given back within the call, in the regime
/// that the node count calls for (work_memory.hpp).
std::optional<Path> astar_search(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                 std::uint64_t start, std::uint64_t target);

namespace testing {

/// The regimes of work_memory.hpp, for tests that compare them.
enum class WorkMemory { zeroed, chunked, mapped };

/// astar_search with the work memory in `memory`, whatever the node count.
std::optional<Path> astar_search_with_memory(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                             std::uint64_t start, std::uint64_t target,
                                             WorkMemory memory);

}  // namespace testing
}  // namespace meshway
