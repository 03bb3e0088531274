// Benchmark graphs: meshway's node and edge arrays, the seeded queries, and
// the files through which the Python peers read the same data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph.hpp"

namespace bench {

using meshway::Edge;
using meshway::Node;
using meshway::Point;

struct Graph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

struct Query {
  std::uint64_t start;
  std::uint64_t target;
};

/// Ceiling of the centroid distance, so that the search's estimate (its
/// floor) never exceeds the cost of any route.
std::uint32_t centroid_cost(Point a, Point b);

/// Connected component labels over the edges taken as undirected.
std::vector<std::uint32_t> component_labels(const Graph& graph);

/// `count` distinct (start, target) pairs drawn from the largest component,
/// so that every query has a route.
std::vector<Query> make_queries(const Graph& graph, std::size_t count, std::uint64_t seed);

/// `count` local pairs drawn across the whole graph: a random start and a
/// target whose fewest edges from it are between min_hops and max_hops.
std::vector<Query> make_local_queries(const Graph& graph, std::size_t count,
                                      std::uint64_t min_hops, std::uint64_t max_hops,
                                      std::uint64_t seed);

/// Triangulated square grid (two triangles per cell) of about `target_nodes`
/// nodes, with random rectangular obstacles covering about a fifth of it.
Graph make_grid_mesh(std::size_t target_nodes, std::uint64_t seed);

void write_graph_files(const std::string& prefix, const Graph& graph,
                       const std::vector<Query>& queries);

/// A small deterministic generator (splitmix64), identical on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  /// Uniform in [0, bound).
  std::uint64_t below(std::uint64_t bound) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * bound) >> 64);
  }
  /// Uniform in [lo, hi).
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53;
  }

 private:
  std::uint64_t state_;
};

}  // namespace bench
