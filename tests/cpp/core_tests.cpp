// Tests of the search core: records, geometry and A*.
#include <doctest/doctest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "astar/astar.hpp"

using namespace meshway;

namespace {

// Callers that check only reachability or failures leave out the portal. Both ends are then (0,
// 0), and so is the midpoint.
Edge edge(std::uint64_t to, std::uint32_t cost, Point left = {0, 0}, Point right = {0, 0}) {
  return Edge{to, cost, left, right, 0};
}

// A node literal reads centroid, edge_start, edge_count. Its outgoing edges are the slice of edges
// from edge_start on, edge_count long. An edge stores no source node, so the run that holds it is
// what gives it one.
struct Graph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;

  std::optional<Path> search(std::uint64_t start, std::uint64_t target) const {
    return astar_search(RecordSpan<Node>(nodes.data(), nodes.size()),
                        RecordSpan<Edge>(edges.data(), edges.size()), start, target);
  }
  // REQUIRE ends the test case before an empty optional is dereferenced. A route without steps
  // still counts as found and comes back as an empty vector.
  std::vector<Point> path(std::uint64_t start, std::uint64_t target) const {
    auto found = search(start, target);
    REQUIRE(found.has_value());
    return std::vector<Point>(found->begin(), found->end());
  }
  // Gives "no failure" both when a route is found and when there is none, so a comparison with a
  // message fails in either case. The CHECKs on the source location record an error and go on, so
  // the message is still returned.
  std::string failure(std::uint64_t start, std::uint64_t target) const {
    try {
      search(start, target);
    } catch (const CoreFailure& failure) {
      CHECK(failure.where.line() > 0);
      CHECK(std::string(failure.where.file_name()).find("src/") != std::string::npos);
      return failure.message;
    }
    return "no failure";
  }
};

// Compares bits rather than values: -0.0 differs from 0.0, and a NaN equals a NaN with the same
// bits. The bit_cast compiles only while Point is trivially copyable and exactly 64 bits wide.
bool same(const std::vector<Point>& a, const std::vector<Point>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// The m edges are filler, since only their number matters to the bounds check.
std::string run_failure(Node node, std::size_t m) {
  std::vector<Edge> edges(m, edge(0, 0));
  try {
    outgoing_edges(node, RecordSpan<Edge>(edges.data(), edges.size()));
  } catch (const CoreFailure& failure) {
    return failure.message;
  }
  return "valid";
}

}  // namespace

TEST_CASE("edge runs: bounds and the three messages in their order") {
  const std::uint64_t max = UINT64_MAX;
  CHECK(run_failure({{0, 0}, 4, 0}, 4) == "valid");
  // The end is exclusive: 1 + 3 = 4 equals the length and is still valid.
  CHECK(run_failure({{0, 0}, 1, 3}, 4) == "valid");
  CHECK(run_failure({{0, 0}, 5, 0}, 4) ==
        "range start index 5 out of range for slice of length 4");
  CHECK(run_failure({{0, 0}, 2, 3}, 4) ==
        "range end index 5 out of range for slice of length 4");
  // The end is computed modulo 2^64, so 1 + max wraps to 0. That end lies within the length, which
  // leaves only the start > end message to report.
  CHECK(run_failure({{0, 0}, 1, max}, 4) == "slice index starts at 1 but ends at 0");
  // Here the end wraps to 1, so start > end holds as well. The start message wins because the
  // start is compared with the length first.
  CHECK(run_failure({{0, 0}, max, 2}, 4) ==
        "range start index 18446744073709551615 out of range for slice of length 4");
}

TEST_CASE("portal midpoint sums first, then halves") {
  const Point mid = portal_midpoint(Point{1, 2}, Point{3, 5});
  CHECK(mid.x == 2.0f);
  CHECK(mid.y == 3.5f);
  // The sum of two maxima overflows to infinity before the halving. Halving each term first would
  // give back the finite maximum and change the result's bits.
  const float big = std::numeric_limits<float>::max();
  CHECK(portal_midpoint(Point{big, 0}, Point{big, 0}).x == INFINITY);
  CHECK(portal_midpoint(Point{-big, 0}, Point{-big, 0}).x == -INFINITY);
}

TEST_CASE("distance is exact single precision, unfused, subnormals kept") {
  CHECK(distance({0, 0}, {3, 4}) == 5.0f);
  // 0.1f squared rounded on its own, then summed: differs from a fused form.
  const float a = 0.1f, b = 0.3f;
  // Reading through volatile keeps the compiler from working out the products in advance, and the
  // float casts round each product before the addition.
  volatile float va = a, vb = b;
  const float expected = std::sqrt(float(float(va * va) + float(vb * vb)));
  CHECK(std::bit_cast<std::uint32_t>(distance({a, b}, {0, 0})) ==
        std::bit_cast<std::uint32_t>(expected));
  const float tiny = std::numeric_limits<float>::denorm_min();
  CHECK(distance({tiny, 0}, {0, 0}) == 0.0f);  // tiny^2 underflows to 0
  CHECK(Point{tiny, 0}.x - 0.0f == tiny);       // no flush to zero
  // The square is about 1e-46, less than half the smallest subnormal (about 1.4e-45), so it rounds
  // to 0.
  CHECK(distance({1e-23f, 0}, {0, 0}) == 0.0f);      // square below the subnormals
  // The squares, about 9e-40 and 1.6e-39, lie below the smallest normal float (about 1.2e-38).
  // With subnormals flushed to zero the distance would be 0 instead of about 5e-20.
  CHECK(distance({3e-20f, 4e-20f}, {0, 0}) > 0.0f);  // squares are subnormal, kept
}

TEST_CASE("heuristic truncates and saturates") {
  struct Case { Point a, b; std::uint32_t h; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{0, 0}, {3, 4}, 5},
      {{0, 0}, {2.9f, 0}, 2},
      {{0, 0}, {0.99f, 0}, 0},
      {{0, 0}, {5e9f, 0}, 4294967295u},
      {{0, 0}, {4294967296.0f, 0}, 4294967295u},
      {{0, 0}, {4294967040.0f, 0}, 4294967040u},  // largest float below 2^32
      {{nan, 0}, {0, 0}, 0},
      {{0, 0}, {0, nan}, 0},
      {{INFINITY, 0}, {INFINITY, 0}, 0},  // inf - inf is NaN
      {{INFINITY, 0}, {0, 0}, 4294967295u},
      {{-0.0f, 0}, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.a.x);
    CAPTURE(c.b.x);
    CHECK(heuristic(c.a, c.b) == c.h);
    // The swapped call pins symmetry: the sign of the difference must not matter, even for
    // infinities and NaN.
    CHECK(heuristic(c.b, c.a) == c.h);
  }
  // A distance has no negative value, so the lower clamp is tested on the conversion itself.
  CHECK(saturating_truncate_u32(-5.0f) == 0);
  CHECK(saturating_truncate_u32(INFINITY) == 4294967295u);
  CHECK(saturating_truncate_u32(-INFINITY) == 0);
}

// All centroids coincide, so the heuristic is 0 and cost alone sets the priority. Nodes 1 and 2
// both wait at 1; node 2 goes first and reaches node 3 at cost 2. Node 1 then offers the same
// cost, which does not replace the recorded route, so the path holds the midpoints (0, 3) and (0,
// 11).
TEST_CASE("equal priorities go to the greater node index") {
  Graph g;
  g.nodes = {{{0, 0}, 0, 2}, {{0, 0}, 2, 1}, {{0, 0}, 3, 1}, {{0, 0}, 4, 0}};
  g.edges = {edge(1, 1, {0, 0}, {2, 0}), edge(2, 1, {0, 2}, {0, 4}),
             edge(3, 1, {10, 0}, {12, 0}), edge(3, 1, {0, 10}, {0, 12})};
  CHECK(same(g.path(0, 3), {{0, 3}, {0, 11}}));
}

TEST_CASE("parallel edges take the portal of the first edge to the node") {
  Graph g;
  g.nodes = {{{0, 0}, 0, 2}, {{0, 0}, 2, 0}};
  // The second edge is cheaper, yet the expected midpoint (1, 0) belongs to the first; the second
  // would give (0, 3).
  g.edges = {edge(1, 5, {0, 0}, {2, 0}), edge(1, 2, {0, 2}, {0, 4})};
  CHECK(same(g.path(0, 1), {{1, 0}}));
}

TEST_CASE("outdated entries are skipped") {
  Graph g;
  // 0->1 (5), 0->2 (1), 2->1 (1), 1->4 (10); node 3 has no edges.
  g.nodes = {{{0, 0}, 0, 2}, {{0, 0}, 3, 1}, {{0, 0}, 2, 1}, {{0, 0}, 4, 0}, {{0, 0}, 4, 0}};
  // Node 1 is first reached at cost 5, then at 1 + 1 = 2 through node 2, which puts node 4 at 12.
  // The old entry at 5 comes up before node 4 and must not disturb that route. Node 1's run lies
  // after node 2's, so runs need not follow node order.
  g.edges = {edge(1, 5, {0, 0}, {2, 0}), edge(2, 1, {2, 0}, {4, 0}), edge(1, 1, {4, 0}, {6, 0}),
             edge(4, 10, {6, 0}, {8, 0})};
  CHECK(same(g.path(0, 4), {{3, 0}, {5, 0}, {7, 0}}));
}

TEST_CASE("start equal to target reads no edge run") {
  Graph g;
  // The run starts at 99 with no edges at all, so expanding the node would throw.
  g.nodes = {{{0, 0}, 99, 1}};
  auto path = g.search(0, 0);
  REQUIRE(path.has_value());
  CHECK(path->empty());
}

TEST_CASE("unreachable target gives no result") {
  Graph g;
  g.nodes = {{{0, 0}, 0, 1}, {{1, 0}, 1, 1}, {{5, 0}, 2, 0}};
  g.edges = {edge(1, 1), edge(0, 1)};
  CHECK_FALSE(g.search(0, 2).has_value());
}

TEST_CASE("index and run failures carry their values") {
  Graph g;
  g.nodes = {{{0, 0}, 0, 1}, {{0, 0}, 1, 0}, {{0, 0}, 1, 0}};
  g.edges = {edge(7, 1)};
  // Both indices are out of range; the start is the one reported.
  CHECK(g.failure(5, 7) == "index out of bounds: the len is 3 but the index is 5");
  CHECK(g.failure(1, 7) == "index out of bounds: the len is 3 but the index is 7");
  // Start and target are both valid here. The 7 comes from the edge that is read when node 0 is
  // expanded.
  CHECK(g.failure(0, 1) == "index out of bounds: the len is 3 but the index is 7");
  // The bad edge is harmless while its node is never expanded.
  CHECK_FALSE(g.search(1, 2).has_value());

  Graph empty;
  // Start equals target, but the index check still comes before that shortcut.
  CHECK(empty.failure(0, 0) == "index out of bounds: the len is 0 but the index is 0");

  Graph run;
  // Node 1 has no edges, yet its start of 2 lies beyond the single edge. An empty run is
  // bounds-checked too, once the search reaches the node.
  run.nodes = {{{0, 0}, 0, 1}, {{0, 0}, 2, 0}, {{0, 0}, 0, 0}};
  run.edges = {edge(1, 1)};
  CHECK(run.failure(0, 2) == "range start index 2 out of range for slice of length 1");
}

TEST_CASE("self loops and zero-cost cycles end") {
  Graph g;
  g.nodes = {{{0, 0}, 0, 2}, {{0, 0}, 2, 2}, {{9, 9}, 4, 0}};
  // If an equal cost counted as an improvement, the zero-cost loops would refill the open set for
  // ever, so a regression here shows up as a hang.
  g.edges = {edge(0, 0), edge(1, 0), edge(0, 0), edge(1, 0)};
  CHECK_FALSE(g.search(0, 2).has_value());
}

TEST_CASE("costs beyond 32 bits saturate and never improve") {
  Graph g;
  g.nodes = {{{0, 0}, 0, 1}, {{0, 0}, 1, 1}, {{0, 0}, 2, 0}};
  // 4294967294 + 5 would wrap to 3 in 32 bits and look like a very cheap route to node 2.
  g.edges = {edge(1, 4294967294u), edge(2, 5)};
  // 0 -> 1 costs almost the whole range; 1 -> 2 would overflow and is not recorded.
  CHECK_FALSE(g.search(0, 2).has_value());
  CHECK(same(g.path(0, 1), {{0, 0}}));
}

TEST_CASE("records are read from misaligned memory") {
  Graph g;
  g.nodes = {{{0, 0}, 0, 1}, {{3, 4}, 1, 0}};
  g.edges = {edge(1, 2, {1, 1}, {3, 3})};
  // The offsets of 1 and 3 bytes break the records' natural alignment, so the search has to copy
  // the fields out rather than use the memory as Node and Edge objects.
  std::vector<std::byte> node_bytes(1 + sizeof(Node) * 2), edge_bytes(3 + sizeof(Edge));
  std::memcpy(node_bytes.data() + 1, g.nodes.data(), sizeof(Node) * 2);
  std::memcpy(edge_bytes.data() + 3, g.edges.data(), sizeof(Edge));
  auto path = astar_search(RecordSpan<Node>(node_bytes.data() + 1, 2),
                           RecordSpan<Edge>(edge_bytes.data() + 3, 1), 0, 1);
  REQUIRE(path.has_value());
  CHECK(same(std::vector<Point>(path->begin(), path->end()), {{2, 2}}));
}

TEST_CASE("growth: 4, then doubling") {
  GrowableArray<Point> points;
  CHECK(points.capacity() == 0);
  std::vector<std::size_t> seen;
  for (int i = 0; i < 20; ++i) {
    points.push_back({float(i), 0});
    // Notes a capacity only when it changes. Pushes 1, 5, 9 and 17 are the ones that grow the
    // array.
    if (seen.empty() || seen.back() != points.capacity()) seen.push_back(points.capacity());
  }
  CHECK(seen == std::vector<std::size_t>{4, 8, 16, 32});
}

TEST_CASE("open set pops in the stated order (property)") {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 300; ++round) {
    OpenSet open_set;
    std::vector<OpenEntry> all;
    const int count = 1 + int(rng() % 200);
    // At most 20 scores and 30 nodes for up to 200 entries make ties and exact duplicates common,
    // which is where a wrong order would show.
    const std::uint32_t f_range = 1 + std::uint32_t(rng() % 20);
    const std::uint64_t node_range = 1 + rng() % 30;
    // Interleave pushes and pops: each pop must yield the earliest entry left.
    for (int i = 0; i < count; ++i) {
      OpenEntry e{rng() % node_range, std::uint32_t(rng() % f_range)};
      open_set.push(e);
      all.push_back(e);
      if (rng() % 3 == 0) {
        // A linear scan of the plain list serves as the reference for the open set. Exact
        // duplicates are interchangeable, so it does not matter which copy is erased below.
        auto best = std::min_element(all.begin(), all.end(), comes_before);
        const OpenEntry got = open_set.pop();
        CHECK(got.node == best->node);
        CHECK(got.f_score == best->f_score);
        all.erase(best);
      }
    }
    std::sort(all.begin(), all.end(), comes_before);
    for (const OpenEntry& expected : all) {
      REQUIRE_FALSE(open_set.empty());
      const OpenEntry got = open_set.pop();
      CHECK(got.node == expected.node);
      CHECK(got.f_score == expected.f_score);
    }
    CHECK(open_set.empty());
  }
}

namespace {

using testing::WorkMemory;

// A result or failure of one query, comparable across ways of clearing.
struct Outcome {
  // When found is false, an empty failure means there is no route; otherwise the failure holds the
  // message thrown.
  bool found = false;
  std::vector<Point> path;
  std::string failure;
};

Outcome outcome(const Graph& g, std::uint64_t start, std::uint64_t target, WorkMemory memory) {
  Outcome o;
  try {
    auto found = testing::astar_search_with_memory(
        RecordSpan<Node>(g.nodes.data(), g.nodes.size()),
        RecordSpan<Edge>(g.edges.data(), g.edges.size()), start, target, memory);
    o.found = found.has_value();
    if (found) o.path.assign(found->begin(), found->end());
  } catch (const CoreFailure& failure) {
    o.failure = failure.message;
  }
  return o;
}

// Random graphs over several chunks of nodes: edges to near and far nodes,
// some out of range, some runs invalid, costs that tie and saturate.
Graph random_graph(std::mt19937_64& rng, std::uint64_t n) {
  Graph g;
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint64_t count = rng() % 4;
    const Point centroid{float(rng() % 64), float(rng() % 64)};
    // Runs are laid end to end, so each begins at the current number of edges. The shifted start
    // below is judged against the finished array: near the end it is out of range, while earlier
    // in a large graph it falls on later nodes' edges.
    std::uint64_t start = g.edges.size();
    if (rng() % 500 == 0) start += 1000;  // an invalid run
    g.nodes.push_back({centroid, start, count});
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t to = rng() % 3 == 0 ? rng() % n : (v + 1 + rng() % 8) % n;
      if (rng() % 400 == 0) to = n + rng() % 5;
      const std::uint32_t cost = rng() % 50 == 0 ? 4294967000u : std::uint32_t(rng() % 200);
      // The left end carries the source node and the slot in its run, so a route through different
      // edges tends to show in the midpoints.
      g.edges.push_back(edge(to, cost, {float(v), float(i)}, {float(to % 97), 1}));
    }
  }
  return g;
}

}  // namespace

TEST_CASE("clearing by chunk or by mapping gives the results and failures of clearing whole blocks") {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 60; ++round) {
    // Some graphs span enough chunks for the rest to be cleared at once.
    const std::uint64_t n = 1 + rng() % (round % 4 == 0 ? 40000 : 3000);
    const Graph g = random_graph(rng, n);
    for (int q = 0; q < 20; ++q) {
      // The range reaches n + 1, so some queries have a start or target out of range and compare
      // failures as well as routes.
      const std::uint64_t start = rng() % (n + 2), target = rng() % (n + 2);
      const Outcome whole = outcome(g, start, target, WorkMemory::zeroed);
      CAPTURE(n);
      CAPTURE(start);
      CAPTURE(target);
      for (WorkMemory memory : {WorkMemory::chunked, WorkMemory::mapped}) {
        const Outcome other = outcome(g, start, target, memory);
        CHECK(whole.found == other.found);
        CHECK(same(whole.path, other.path));
        CHECK(whole.failure == other.failure);
      }
    }
  }
  Graph empty;
  for (WorkMemory memory : {WorkMemory::zeroed, WorkMemory::chunked, WorkMemory::mapped}) {
    CHECK(outcome(empty, 0, 0, memory).failure ==
          "index out of bounds: the len is 0 but the index is 0");
  }
}

TEST_CASE("a graph above the chunk threshold: short and long routes across chunks") {
  // A chain v -> v + 1 with a shortcut from the first node to the last chunk.
  const std::uint64_t n = kChunkedWorkMinNodes + 700;
  Graph g;
  for (std::uint64_t v = 0; v < n; ++v) {
    g.nodes.push_back({{float(v), 0}, g.edges.size(), v + 1 < n ? 1u : 0u});
    if (v + 1 < n) g.edges.push_back(edge(v + 1, 1, {float(v), 1}, {float(v), 3}));
  }
  // The shortcut goes in at index 1, right behind node 0's chain edge, so node 0 owns two edges
  // and the later runs move up by one. Leaving out that shift would make each later node read its
  // predecessor's edge.
  g.nodes[0].edge_count = 2;
  g.edges.insert(g.edges.begin() + 1, edge(n - 2, 1, {-1, 0}, {-3, 0}));
  for (std::uint64_t v = 1; v < n; ++v) ++g.nodes[v].edge_start;
  const std::pair<std::uint64_t, std::uint64_t> queries[] = {
      {0, 1}, {0, n - 1}, {5, 700}, {n - 3, n - 1}, {n - 1, 0}, {600, 600}, {1, n - 1}};
  for (auto [start, target] : queries) {
    CAPTURE(start);
    CAPTURE(target);
    const Outcome whole = outcome(g, start, target, WorkMemory::zeroed);
    const Outcome by_chunk = outcome(g, start, target, WorkMemory::chunked);
    const Outcome mapped = outcome(g, start, target, WorkMemory::mapped);
    // The ordinary entry point picks its own way of clearing, and must agree with the whole-block
    // reference.
    auto path = g.search(start, target);
    CHECK(path.has_value() == whole.found);
    if (path) CHECK(same(std::vector<Point>(path->begin(), path->end()), whole.path));
    CHECK(same(whole.path, by_chunk.path));
    CHECK(same(whole.path, mapped.path));
  }
  // The shortcut's midpoint is (-2, 0), and the last chain edge, from n - 2 to n - 1, gives (n -
  // 2, 2).
  CHECK(same(g.path(0, n - 1), {{-2, 0}, {float(n - 2), 2}}));
  CHECK(g.path(5, 700).size() == 695);
  CHECK(g.path(1, n - 1).size() == n - 2);  // through every chunk
}

namespace {

// The workspace's answer, as an Outcome, after checking that its route is
// a walk from start to target along the first edge of each run to the next
// node, with that edge's portal.
Outcome workspace_outcome(SearchWorkspace& workspace, const Graph& g, std::uint64_t start,
                          std::uint64_t target, std::optional<std::uint64_t>* node = nullptr) {
  Outcome o;
  try {
    // The call returns only whether a route exists; the steps are read from the workspace
    // afterwards, before its next search.
    o.found = workspace.search(RecordSpan<Node>(g.nodes.data(), g.nodes.size()),
                               RecordSpan<Edge>(g.edges.data(), g.edges.size()), start, target);
  } catch (const CoreFailure& failure) {
    o.failure = failure.message;
    if (node != nullptr) *node = failure.node;
    return o;
  }
  if (!o.found) return o;
  std::uint64_t at = start;
  for (const RouteStep& step : workspace.route()) {
    CHECK(step.from_node == at);
    const Node& from = g.nodes[step.from_node];
    // These bounds must hold before the edge is looked up, hence REQUIRE rather than CHECK.
    REQUIRE(step.edge >= from.edge_start);
    REQUIRE(step.edge < from.edge_start + from.edge_count);
    const Edge& edge = g.edges[step.edge];
    CHECK(edge.to == step.to_node);
    for (std::uint64_t e = from.edge_start; e < step.edge; ++e) {
      CHECK(g.edges[e].to != step.to_node);
    }
    CHECK(same({step.left, step.right}, {edge.left, edge.right}));
    // The workspace yields portals, not points, so the midpoints are formed here for comparison
    // with the path of astar_search.
    o.path.push_back(portal_midpoint(step.left, step.right));
    at = step.to_node;
  }
  CHECK(at == (workspace.route().empty() ? start : target));
  return o;
}

}  // namespace

TEST_CASE("a workspace kept across queries and graphs gives the routes and failures of astar_search") {
  std::mt19937_64 rng(77);
  // Declared outside the loops on purpose: entries left by one query, or by a larger graph, would
  // corrupt a later answer if they were not cleared.
  SearchWorkspace workspace;
  for (int round = 0; round < 40; ++round) {
    // Graphs of changing sizes, some above the chunk threshold, with
    // invalid runs and edges: failing queries leave entries to clear.
    const std::uint64_t n = 1 + rng() % (round % 8 == 0 ? 40000 : round % 2 == 0 ? 3000 : 60);
    const Graph g = random_graph(rng, n);
    for (int q = 0; q < 25; ++q) {
      const std::uint64_t start = rng() % (n + 2), target = rng() % (n + 2);
      CAPTURE(n);
      CAPTURE(start);
      CAPTURE(target);
      const Outcome expected = outcome(g, start, target, WorkMemory::zeroed);
      const Outcome got = workspace_outcome(workspace, g, start, target);
      CHECK(expected.found == got.found);
      CHECK(same(expected.path, got.path));
      CHECK(expected.failure == got.failure);
    }
  }
}

TEST_CASE("failures name the node whose record or edge broke the data") {
  Graph g;
  // 0 -> 1 -> 2; node 1 also has an edge to node 9; node 3's run is beyond the edges.
  g.nodes = {{{0, 0}, 0, 1}, {{1, 0}, 1, 2}, {{2, 0}, 3, 0}, {{3, 0}, 7, 1}};
  g.edges = {edge(1, 1), edge(2, 1), edge(9, 1)};
  SearchWorkspace workspace;
  struct Case {
    std::uint64_t start, target;
    const char* message;
    std::optional<std::uint64_t> node;
  };
  // For 0 to 3, node 1 is blamed because the edge to 9 is in its run. A start or target out of
  // range is the query's error, not the data's, so no node is named.
  const Case cases[] = {
      {0, 3, "index out of bounds: the len is 4 but the index is 9", 1},
      {3, 0, "range start index 7 out of range for slice of length 3", 3},
      {4, 0, "index out of bounds: the len is 4 but the index is 4", std::nullopt},
      {0, 4, "index out of bounds: the len is 4 but the index is 4", std::nullopt},
  };
  for (const Case& c : cases) {
    CAPTURE(c.start);
    CAPTURE(c.target);
    // The 42 is a marker that no case expects, so an empty result proves the failure itself
    // overwrote it.
    std::optional<std::uint64_t> node = 42;
    CHECK(workspace_outcome(workspace, g, c.start, c.target, &node).failure == c.message);
    CHECK(node == c.node);
    try {
      g.search(c.start, c.target);
      // FAIL throws doctest's own exception type, which the handler for CoreFailure does not
      // catch.
      FAIL("no failure");
    } catch (const CoreFailure& failure) {
      CHECK(failure.message == c.message);
      CHECK(failure.node == c.node);
    }
  }
  // The workspace is clean after the failures: the route 0 -> 1 as fresh.
  CHECK(same(workspace_outcome(workspace, g, 0, 1).path, g.path(0, 1)));
}
