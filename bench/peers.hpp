// The peers that run in C++: meshway's core itself, Boost Graph's A* and
// Detour's findPath. Each answers one query at a time, as a caller would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "astar/astar.hpp"
#include "bench_graph.hpp"
#include "recast_mesh.hpp"

namespace bench {

constexpr std::uint64_t kNoRoute = UINT64_MAX;

/// Cost of the route that a list of portal midpoints describes: from the
/// start, each point picks the first outgoing edge whose portal midpoint has
/// the same bits. kNoRoute when the points do not describe a route to the
/// target.
std::uint64_t route_cost(const Graph& graph, Query query, const Point* points, std::size_t count);

/// Cost of a node route, each step along its cheapest edge; kNoRoute when a
/// step has no edge.
std::uint64_t node_route_cost(const Graph& graph, const std::vector<std::uint64_t>& route);

class CorePeer {
 public:
  explicit CorePeer(const Graph& graph) : graph_(graph) {}
  std::optional<meshway::Path> search(Query query) const {
    return meshway::astar_search(
        meshway::RecordSpan<Node>(graph_.nodes.data(), graph_.nodes.size()),
        meshway::RecordSpan<Edge>(graph_.edges.data(), graph_.edges.size()), query.start,
        query.target);
  }

 private:
  const Graph& graph_;
};

/// Boost Graph's astar_search on a compressed sparse row graph with the same
/// costs and estimate; it stops when the target is examined. Per-query maps
/// are allocated per query, as the core's are.
class BoostPeer {
 public:
  explicit BoostPeer(const Graph& graph);
  ~BoostPeer();
  /// The node route, start first; empty when there is none.
  std::vector<std::uint64_t> search(Query query, std::uint32_t* cost) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Detour's dtNavMeshQuery::findPath between the polygon centres, with the
/// default filter. The node pool holds min(polygons, 65535) nodes, Detour's
/// limit.
class DetourPeer {
 public:
  explicit DetourPeer(const RecastMesh& mesh);
  ~DetourPeer();
  /// The polygon corridor as node indices; status is Detour's.
  int search(Query query, std::vector<std::uint64_t>* route, unsigned* status) const;
  int search_only(Query query) const;
  std::size_t pool_nodes() const { return pool_nodes_; }

 private:
  const RecastMesh& mesh_;
  struct QueryDeleter {
    void operator()(dtNavMeshQuery* q) const { dtFreeNavMeshQuery(q); }
  };
  std::unique_ptr<dtNavMeshQuery, QueryDeleter> query_;
  dtQueryFilter filter_;
  mutable std::vector<dtPolyRef> corridor_;
  std::size_t pool_nodes_;
};

}  // namespace bench
