/*
 * Costs routes against the benchmark graph and runs the same queries through Boost Graph and
 * Detour. The two cost functions walk a route edge by edge, so an answer can be priced without
 * relying on the cost its search reported. BoostPeer copies the graph into Boost's form once and
 * then allocates fresh maps for each query. DetourPeer keeps one query object and one corridor
 * buffer that its const search methods overwrite, so an instance can serve one search at a time.
 */
#include "peers.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <stdexcept>

#include <boost/graph/astar_search.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>

namespace bench {

std::uint64_t route_cost(const Graph& graph, Query query, const Point* points, std::size_t count) {
  std::uint64_t v = query.start, cost = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const Node& node = graph.nodes[v];
    const auto want = std::bit_cast<std::uint64_t>(points[k]);
    std::uint64_t i = 0;
    for (; i < node.edge_count; ++i) {
      const Edge& e = graph.edges[node.edge_start + i];
      // Bits are compared, not values: 0.0 and -0.0 differ here, and a midpoint that was
      // recomputed with other rounding finds no edge.
      if (std::bit_cast<std::uint64_t>(meshway::portal_midpoint(e)) == want) break;
    }
    if (i == node.edge_count) return kNoRoute;
    const Edge& e = graph.edges[node.edge_start + i];
    cost += e.cost;
    v = e.to;
  }
  // With no points the loop is skipped, so the cost is 0 when start equals target and kNoRoute
  // otherwise.
  return v == query.target ? cost : kNoRoute;
}

std::uint64_t node_route_cost(const Graph& graph, const std::vector<std::uint64_t>& route) {
  std::uint64_t cost = 0;
  // Starts at 1 because each step looks back at route[k - 1]. A route of zero or one node
  // therefore costs 0.
  for (std::size_t k = 1; k < route.size(); ++k) {
    const Node& node = graph.nodes[route[k - 1]];
    std::uint64_t best = kNoRoute;
    for (std::uint64_t i = 0; i < node.edge_count; ++i) {
      const Edge& e = graph.edges[node.edge_start + i];
      // Two nodes may share several edges, and a node route doesn't say which was taken. With
      // parallel edges of cost 7 and 5 the step counts 5.
      if (e.to == route[k]) best = std::min<std::uint64_t>(best, e.cost);
    }
    if (best == kNoRoute) return kNoRoute;
    cost += best;
  }
  return cost;
}

// ---------------------------------------------------------------------------
// Boost Graph

namespace {
struct EdgeCost {
  std::uint32_t cost;
};
using BoostGraph =
    boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, EdgeCost,
                                       boost::no_property, std::uint32_t, std::uint32_t>;
using Vertex = boost::graph_traits<BoostGraph>::vertex_descriptor;

// Thrown to leave astar_search early, since Boost's visitor interface has no return value that
// stops a search.
struct FoundTarget {};

struct TargetVisitor : boost::default_astar_visitor {
  Vertex target;
  explicit TargetVisitor(Vertex t) : target(t) {}
  // Boost calls this when a vertex leaves the queue, not when it is first reached, so the target's
  // predecessor chain is already set when the throw happens.
  void examine_vertex(Vertex u, const BoostGraph&) const {
    if (u == target) throw FoundTarget{};
  }
};

class Estimate : public boost::astar_heuristic<BoostGraph, std::uint32_t> {
 public:
  Estimate(const std::vector<Point>& centroids, Point goal) : centroids_(&centroids), goal_(goal) {}
  std::uint32_t operator()(Vertex v) const { return meshway::heuristic(goal_, (*centroids_)[v]); }

 private:
  // The centroids are borrowed, so the vector must outlive the search. Boost takes the heuristic
  // by value, and a pointer keeps those copies cheap.
  const std::vector<Point>* centroids_;
  Point goal_;
};
}  // namespace

struct BoostPeer::Impl {
  BoostGraph graph;
  std::vector<Point> centroids;
};

BoostPeer::BoostPeer(const Graph& graph) : impl_(std::make_unique<Impl>()) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<EdgeCost> costs;
  pairs.reserve(graph.edges.size());
  costs.reserve(graph.edges.size());
  // Going through the nodes in index order yields pairs sorted by source, which edges_are_sorted
  // below relies on. costs grows in step with pairs, so entry i of both describes the same edge.
  for (std::size_t u = 0; u < graph.nodes.size(); ++u) {
    const Node& node = graph.nodes[u];
    for (std::uint64_t i = 0; i < node.edge_count; ++i) {
      const Edge& e = graph.edges[node.edge_start + i];
      pairs.emplace_back(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(e.to));
      costs.push_back({e.cost});
    }
    impl_->centroids.push_back(node.centroid);
  }
  impl_->graph = BoostGraph(boost::edges_are_sorted, pairs.begin(), pairs.end(), costs.begin(),
                            static_cast<std::uint32_t>(graph.nodes.size()));
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header has just
// its declaration.
BoostPeer::~BoostPeer() = default;

std::vector<std::uint64_t> BoostPeer::search(Query query, std::uint32_t* cost) const {
  const BoostGraph& g = impl_->graph;
  const std::size_t n = boost::num_vertices(g);
  std::vector<Vertex> predecessor(n);
  std::vector<std::uint32_t> distance(n), rank(n);
  std::vector<boost::default_color_type> color(n);
  const auto index = boost::get(boost::vertex_index, g);
  const auto s = static_cast<Vertex>(query.start), t = static_cast<Vertex>(query.target);
  // Stays empty, with *cost left untouched, when the search runs out of vertices without throwing
  // FoundTarget.
  std::vector<std::uint64_t> route;
  try {
    // astar_search initialises the four maps itself. closed_plus keeps UINT32_MAX as infinity: a
    // plain sum of UINT32_MAX and 5 would wrap to 4 and look like a very cheap path.
    boost::astar_search(
        g, s, Estimate(impl_->centroids, impl_->centroids[t]),
        boost::visitor(TargetVisitor(t))
            .predecessor_map(boost::make_iterator_property_map(predecessor.begin(), index))
            .distance_map(boost::make_iterator_property_map(distance.begin(), index))
            .rank_map(boost::make_iterator_property_map(rank.begin(), index))
            .color_map(boost::make_iterator_property_map(color.begin(), index))
            .weight_map(boost::get(&EdgeCost::cost, g))
            .distance_compare(std::less<std::uint32_t>())
            .distance_combine(boost::closed_plus<std::uint32_t>(UINT32_MAX))
            .distance_inf(UINT32_MAX)
            .distance_zero(std::uint32_t{0}));
  } catch (const FoundTarget&) {
    // Follows predecessors back from the target, so the nodes come out last first and are reversed
    // below. When s equals t the route is that single node.
    for (Vertex v = t;; v = predecessor[v]) {
      route.push_back(v);
      if (v == s) break;
    }
    std::reverse(route.begin(), route.end());
    *cost = distance[t];
  }
  return route;
}

// ---------------------------------------------------------------------------
// Detour

DetourPeer::DetourPeer(const RecastMesh& mesh)
    : mesh_(mesh),
      query_(dtAllocNavMeshQuery()),
      corridor_(65536),
      pool_nodes_(std::min<std::size_t>(mesh.refs.size(), 65535)) {
  if (!query_ || dtStatusFailed(query_->init(mesh.navmesh.get(), static_cast<int>(pool_nodes_)))) {
    throw std::runtime_error("Detour query init failed");
  }
}

DetourPeer::~DetourPeer() = default;

// Makes the same call as search() but leaves the corridor as polygon references and drops the
// status, so a partial corridor can't be told from a full one here.
int DetourPeer::search_only(Query query) const {
  int count = 0;
  query_->findPath(mesh_.refs[query.start], mesh_.refs[query.target],
                   mesh_.centres[query.start].data(), mesh_.centres[query.target].data(), &filter_,
                   corridor_.data(), &count, static_cast<int>(corridor_.size()));
  return count;
}

// When the target isn't reached, Detour can still return a corridor towards the closest polygon it
// found. A positive count is thus no proof of a route: check the partial-result bit in status.
int DetourPeer::search(Query query, std::vector<std::uint64_t>* route, unsigned* status) const {
  int count = 0;
  *status = query_->findPath(mesh_.refs[query.start], mesh_.refs[query.target],
                             mesh_.centres[query.start].data(), mesh_.centres[query.target].data(),
                             &filter_, corridor_.data(), &count, static_cast<int>(corridor_.size()));
  route->clear();
  for (int i = 0; i < count; ++i) route->push_back(mesh_.node_of(corridor_[static_cast<std::size_t>(i)]));
  return count;
}

}  // namespace bench
