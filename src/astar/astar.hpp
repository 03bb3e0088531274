// A* over a navigation graph held in caller memory: one query returning the
// portal midpoints of the route in walking order, or many queries on one
// thread in work memory kept between them, returning the route's crossings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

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

/// One crossing of a route: from node `from_node` over edge `edge` (an
/// index into the edge array) into node `to_node`, through the portal whose
/// ends the edge record held when the route was read back.
struct RouteStep {
  std::uint64_t from_node;
  std::uint64_t edge;
  std::uint64_t to_node;
  Point left;
  Point right;
};

/// The work memory of many queries on one thread: kept between them, and
/// only what the last query wrote cleared before the next (ReusedWork,
/// work_memory.hpp). The same routes and failures as astar_search.
class SearchWorkspace {
 public:
  SearchWorkspace() noexcept = default;
  SearchWorkspace(const SearchWorkspace&) = delete;
  SearchWorkspace& operator=(const SearchWorkspace&) = delete;

  /// Finds the route of astar_search(nodes, edges, start, target): true
  /// when the target was reached, with the route in route(); false when it
  /// cannot be. Throws as astar_search does; the workspace stays usable.
  bool search(RecordSpan<Node> nodes, RecordSpan<Edge> edges, std::uint64_t start,
              std::uint64_t target);

  /// The crossings of the route the last search found, in walking order;
  /// empty when its start was its target. portal_midpoint of each is the
  /// waypoint astar_search gives.
  std::span<const RouteStep> route() const noexcept { return {route_.data(), route_.size()}; }

 private:
  ReusedWork work_;
  OpenSet open_set_;
  GrowableArray<RouteStep> route_;
};

namespace testing {

/// The regimes of work_memory.hpp, for tests that compare them.
enum class WorkMemory { zeroed, chunked, mapped };

/// astar_search with the work memory in `memory`, whatever the node count.
std::optional<Path> astar_search_with_memory(RecordSpan<Node> nodes, RecordSpan<Edge> edges,
                                             std::uint64_t start, std::uint64_t target,
                                             WorkMemory memory);

}  // namespace testing
}  // namespace meshway
