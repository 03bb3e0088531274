/*
 * Generates the benchmark's grid mesh, draws seeded pairs of nodes to route between, and dumps
 * both as raw arrays. Each node owns a contiguous run of the edge array, given by edge_start and
 * edge_count; the query makers walk those runs, by union-find for pairs from the largest component
 * and breadth-first for pairs a bounded number of edges apart. Random choices come from one
 * generator per call, so the order of draws decides the result for a seed.
 */
#include "bench_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "geometry/geometry.hpp"

namespace bench {

std::uint32_t centroid_cost(Point a, Point b) {
  const float d = std::ceil(meshway::distance(a, b));
  // Written as a negation so that NaN also gives 0; the next test saturates values of 2^32 and
  // above, whose conversion to a 32-bit integer would be undefined.
  if (!(d >= 0.0f)) return 0;
  if (d >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(d);
}

std::vector<std::uint32_t> component_labels(const Graph& graph) {
  const std::size_t n = graph.nodes.size();
  // Union-find over the edges, undirected.
  std::vector<std::uint32_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::uint32_t>(i);
  auto find = [&](std::uint32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  for (std::size_t u = 0; u < n; ++u) {
    const Node& node = graph.nodes[u];
    for (std::uint64_t i = 0; i < node.edge_count; ++i) {
      const std::uint32_t a = find(static_cast<std::uint32_t>(u));
      const std::uint32_t b = find(static_cast<std::uint32_t>(graph.edges[node.edge_start + i].to));
      // Linking the larger root under the smaller makes each label the lowest node index in its
      // component. Edges 2->5 and 5->0 set parent[5] to 2 and then parent[2] to 0, and the last
      // pass labels all three 0.
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  for (std::size_t i = 0; i < n; ++i) parent[i] = find(static_cast<std::uint32_t>(i));
  return parent;
}

std::vector<Query> make_queries(const Graph& graph, std::size_t count, std::uint64_t seed) {
  const auto label = component_labels(graph);
  std::vector<std::uint32_t> size(label.size(), 0);
  for (std::uint32_t l : label) ++size[l];
  const std::uint32_t largest =
      static_cast<std::uint32_t>(std::max_element(size.begin(), size.end()) - size.begin());
  std::vector<std::uint64_t> members;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == largest) members.push_back(i);
  }
  // With a single member every draw would have s equal to t and the loop below would never end; an
  // empty graph stops here too.
  if (members.size() < 2) throw std::runtime_error("graph has no component of two nodes");
  Random random(seed);
  std::vector<Query> queries;
  while (queries.size() < count) {
    const std::uint64_t s = members[random.below(members.size())];
    const std::uint64_t t = members[random.below(members.size())];
    if (s != t) queries.push_back({s, t});
  }
  return queries;
}

std::vector<Query> make_local_queries(const Graph& graph, std::size_t count,
                                      std::uint64_t min_hops, std::uint64_t max_hops,
                                      std::uint64_t seed) {
  Random random(seed);
  std::vector<Query> queries;
  // Breadth-first from a random start to a random depth; the target is drawn
  // from the nodes first reached at that depth.
  std::vector<std::uint64_t> depth(graph.nodes.size(), UINT64_MAX);
  // seen lists the nodes whose depth was set, so an attempt restores only those entries instead of
  // the whole array.
  std::vector<std::uint64_t> seen, frontier, next;
  for (std::size_t attempts = 0; queries.size() < count; ++attempts) {
    if (attempts > 100 * count) throw std::runtime_error("too few nodes at the requested depths");
    const std::uint64_t start = random.below(graph.nodes.size());
    const std::uint64_t hops = min_hops + random.below(max_hops - min_hops + 1);
    frontier.assign(1, start);
    depth[start] = 0;
    seen.assign(1, start);
    for (std::uint64_t d = 1; d <= hops && !frontier.empty(); ++d) {
      next.clear();
      for (std::uint64_t v : frontier) {
        const Node& node = graph.nodes[v];
        for (std::uint64_t i = node.edge_start; i < node.edge_start + node.edge_count; ++i) {
          const std::uint64_t to = graph.edges[i].to;
          if (depth[to] != UINT64_MAX) continue;
          depth[to] = d;
          seen.push_back(to);
          next.push_back(to);
        }
      }
      frontier.swap(next);
    }
    // The frontier holds exactly the nodes at depth hops, or nothing if the search ran out of
    // nodes earlier; then the attempt yields no query.
    if (!frontier.empty()) queries.push_back({start, frontier[random.below(frontier.size())]});
    for (std::uint64_t v : seen) depth[v] = UINT64_MAX;
  }
  return queries;
}

Graph make_grid_mesh(std::size_t target_nodes, std::uint64_t seed) {
  constexpr double kCell = 100.0;  // large against 1, so rounding up costs little
  constexpr double kBlocked = 0.2;
  // Two triangles per open cell and a fifth blocked: 1000 nodes give 1000 / 1.6 = 625 cells, so
  // side is 25. Blocking stops at 125 cells or a little over, leaving at most 500 open.
  const auto side = static_cast<std::size_t>(
      std::lround(std::sqrt(static_cast<double>(target_nodes) / (2.0 * (1.0 - kBlocked)))));
  const std::size_t cells = side * side;

  Random random(seed);
  std::vector<bool> blocked(cells, false);
  std::size_t blocked_count = 0;
  const std::size_t max_extent = std::max<std::size_t>(2, side / 8);
  while (static_cast<double>(blocked_count) < kBlocked * static_cast<double>(cells)) {
    const std::size_t w = 1 + random.below(max_extent), h = 1 + random.below(max_extent);
    const std::size_t x0 = random.below(side), y0 = random.below(side);
    for (std::size_t y = y0; y < std::min(side, y0 + h); ++y) {
      for (std::size_t x = x0; x < std::min(side, x0 + w); ++x) {
        if (!blocked[y * side + x]) {
          blocked[y * side + x] = true;
          ++blocked_count;
        }
      }
    }
  }

  // Cell (x, y) has corners A (x, y), B (x+1, y), C (x+1, y+1), D (x, y+1);
  // triangle 0 is ABC, triangle 1 is ACD, both counter-clockwise.
  std::vector<std::uint64_t> first(cells, UINT64_MAX);
  // Numbers the nodes before edges are made, so a link can name a cell further on. The loops below
  // push nodes in this same order, which keeps node indexes and first in step.
  std::uint64_t n = 0;
  for (std::size_t c = 0; c < cells; ++c) {
    if (!blocked[c]) {
      first[c] = n;
      n += 2;
    }
  }
  auto corner = [&](std::size_t x, std::size_t y) {
    return Point{static_cast<float>(static_cast<double>(x) * kCell),
                 static_cast<float>(static_cast<double>(y) * kCell)};
  };
  auto centroid = [&](std::size_t x, std::size_t y, int t) {
    const double cx = (static_cast<double>(x) + (t == 0 ? 2.0 : 1.0) / 3.0) * kCell;
    const double cy = (static_cast<double>(y) + (t == 0 ? 1.0 : 2.0) / 3.0) * kCell;
    return Point{static_cast<float>(cx), static_cast<float>(cy)};
  };
  // Takes signed coordinates so that x - 1 at the left border is -1 and fails the range test,
  // which comes before the lookup in blocked.
  auto open = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
    const auto s = static_cast<std::ptrdiff_t>(side);
    return x >= 0 && y >= 0 && x < s && y < s && !blocked[static_cast<std::size_t>(y * s + x)];
  };

  Graph graph;
  graph.nodes.reserve(n);
  graph.edges.reserve(3 * n);
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      if (blocked[y * side + x]) continue;
      const Point a = corner(x, y), b = corner(x + 1, y), c = corner(x + 1, y + 1),
                  d = corner(x, y + 1);
      const auto ix = static_cast<std::ptrdiff_t>(x), iy = static_cast<std::ptrdiff_t>(y);
      for (int t = 0; t < 2; ++t) {
        const Point from = centroid(x, y, t);
        Node node{from, graph.edges.size(), 0};
        // Leaving a counter-clockwise triangle across its edge p->q, q is on
        // the left.
        auto link = [&](std::uint64_t to, Point to_centroid, Point right, Point left) {
          graph.edges.push_back(Edge{to, centroid_cost(from, to_centroid), left, right, 0});
          ++node.edge_count;
        };
        const std::uint64_t self = first[y * side + x];
        // Below and right of triangle 0 lie the triangles 1 of those cells, hence the + 1;
        // triangle 1 meets triangles 0 on its left and above. Each link has its reverse, so nodes
        // of one undirected component can also reach each other along directed edges.
        if (t == 0) {
          link(self + 1, centroid(x, y, 1), c, a);  // diagonal C->A
          if (open(ix, iy - 1)) link(first[(y - 1) * side + x] + 1, centroid(x, y - 1, 1), a, b);
          if (open(ix + 1, iy)) link(first[y * side + x + 1] + 1, centroid(x + 1, y, 1), b, c);
        } else {
          link(self, centroid(x, y, 0), a, c);  // diagonal A->C
          if (open(ix - 1, iy)) link(first[y * side + x - 1], centroid(x - 1, y, 0), d, a);
          if (open(ix, iy + 1)) link(first[(y + 1) * side + x], centroid(x, y + 1, 0), c, d);
        }
        graph.nodes.push_back(node);
      }
    }
  }
  return graph;
}

namespace {
void write_bytes(const std::string& path, const void* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  // fwrite is skipped for size 0, leaving an empty file. fclose runs even after a failed write and
  // is checked because buffered data may fail only then.
  const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}
}  // namespace

void write_graph_files(const std::string& prefix, const Graph& graph,
                       const std::vector<Query>& queries) {
  // Records go out in their in-memory layout with no header, so a reader needs the same field
  // layout and byte order and takes the counts from the file sizes.
  write_bytes(prefix + ".nodes", graph.nodes.data(), graph.nodes.size() * sizeof(Node));
  write_bytes(prefix + ".edges", graph.edges.data(), graph.edges.size() * sizeof(Edge));
  write_bytes(prefix + ".queries", queries.data(), queries.size() * sizeof(Query));
}

}  // namespace bench
