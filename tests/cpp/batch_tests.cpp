// Tests of the batch on threads: the answers of astar_search for every
// query whatever the threads, the first failing query by index, a stop,
// and what the threads asked for become.
#include <doctest/doctest.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "astar/astar.hpp"
#include "tools/batch.hpp"

using namespace meshway;
using namespace meshway::tools;

namespace {

Edge edge(std::uint64_t to, std::uint32_t cost, Point left, Point right) {
  return Edge{to, cost, left, right, 0};
}

// A chain of rings: node v leads to its ring neighbours and, now and then,
// far away; every tenth node leads nowhere.
struct Mesh {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  // The spans borrow the vectors' storage, so a push_back after taking one may leave it dangling;
  // the tests finish building and altering a mesh before they make their BatchQueries.
  RecordSpan<Node> node_span() const { return {nodes.data(), nodes.size()}; }
  RecordSpan<Edge> edge_span() const { return {edges.data(), edges.size()}; }
};

Mesh random_mesh(std::mt19937_64& rng, std::uint64_t n) {
  Mesh mesh;
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint64_t first = mesh.edges.size();
    // A node whose number ends in 9 gets an empty run, the others one to three edges. These dead
    // ends cut the ring, so queries without a path can occur and be compared too.
    const std::uint64_t count = v % 10 == 9 ? 0 : 1 + rng() % 3;
    mesh.nodes.push_back({{float(rng() % 100), float(rng() % 100)}, first, count});
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t to = i == 0 ? (v + 1) % n : rng() % n;
      // Costs lie between 150 and 199, above the longest distance between two centroids on the 0
      // to 99 grid (99 times the root of 2, about 140), so a straight-line estimate never exceeds
      // the cost of a step.
      mesh.edges.push_back(edge(to, 150 + std::uint32_t(rng() % 50), {float(v), float(i)},
                                {float(to % 7), 2.5f}));
    }
  }
  return mesh;
}

// Comparing bit patterns tells -0.0 from 0.0, which == takes for equal. Query 0 of the first test
// needs it: its target point is {0, -0.0}.
std::uint64_t bits(Point p) { return std::bit_cast<std::uint64_t>(p); }

const std::function<bool()> keep_going = [] { return true; };

}  // namespace

TEST_CASE("the batch answers as astar_search does, whatever the threads") {
  std::mt19937_64 rng(5);
  const Mesh mesh = random_mesh(rng, 300);
  std::vector<std::uint64_t> starts, targets;
  std::vector<Point> points;
  for (int i = 0; i < 500; ++i) {
    starts.push_back(rng() % 300);
    targets.push_back(i % 9 == 0 ? starts.back() : rng() % 300);
    points.push_back({float(i), -float(i)});
  }
  const BatchQueries queries{mesh.node_span(), mesh.edge_span(), starts, targets, points, {}, false};
  for (std::size_t threads : {1u, 2u, 7u, 64u}) {
    CAPTURE(threads);
    const BatchOutcome outcome = run_batch(queries, threads, keep_going);
    REQUIRE(outcome.routes.has_value());
    const BatchRoutes& routes = *outcome.routes;
    REQUIRE(routes.size() == 500);
    std::vector<Point> all(routes.point_count());
    routes.copy_points(all.data());
    for (std::size_t i = 0; i < 500; ++i) {
      auto path = astar_search(mesh.node_span(), mesh.edge_span(), starts[i], targets[i]);
      std::vector<Point> expected = path ? std::vector<Point>(path->begin(), path->end())
                                         : std::vector<Point>();
      // An answer is the path's points followed by the query's target point, so an unreachable
      // query still holds one point, with reached at 0.
      expected.push_back(points[i]);
      CHECK(routes.reached()[i] == (path.has_value() ? 1 : 0));
      // The lengths must agree before the loop below indexes by expected.size(), hence REQUIRE,
      // which leaves the test, and not CHECK.
      REQUIRE(routes.offsets()[i + 1] - routes.offsets()[i] == std::int64_t(expected.size()));
      for (std::size_t k = 0; k < expected.size(); ++k) {
        CHECK(bits(all[routes.offsets()[i] + k]) == bits(expected[k]));
      }
    }
  }
}

// Node v leads to v + 1 alone.
Mesh chain(std::uint64_t n) {
  Mesh mesh;
  for (std::uint64_t v = 0; v < n; ++v) {
    // Each node has one edge, so edge v belongs to node v. The failure test relies on this when it
    // alters edges[120] to spoil node 120.
    mesh.nodes.push_back({{float(v), 0}, v, 1});
    mesh.edges.push_back(edge((v + 1) % n, 1, {float(v), 1}, {float(v), -1}));
  }
  return mesh;
}

TEST_CASE("the failure reported is that of the first failing query, whatever the threads") {
  Mesh mesh = chain(200);
  mesh.edges[120].to = 999;
  std::vector<std::uint64_t> starts, targets;
  std::vector<Point> points;
  for (std::uint64_t i = 0; i < 400; ++i) {
    // Queries 0..149 stay below node 120; later ones pass it.
    starts.push_back(i < 150 ? i % 100 : 100);
    // The highest target among the first 150 queries is 109 (start 99), short of node 120. Queries
    // 150 to 399 all go from 100 to 150 and fail, so 150 is the index to report.
    targets.push_back(i < 150 ? i % 100 + 10 : 150);
    points.push_back({0, 0});
  }
  const BatchQueries queries{mesh.node_span(), mesh.edge_span(), starts, targets, points, {}, false};
  for (std::size_t threads : {1u, 3u, 8u}) {
    CAPTURE(threads);
    const BatchOutcome outcome = run_batch(queries, threads, keep_going);
    CHECK_FALSE(outcome.routes.has_value());
    REQUIRE(outcome.failure.has_value());
    CHECK(outcome.failure->query == 150);
    CHECK(outcome.failure->node == std::optional<std::uint64_t>(120));
    CHECK(outcome.failure->message == "index out of bounds: the len is 200 but the index is 999");
  }
}

// Three unit squares in a row, nodes 0 to 2 from west to east, each with a
// portal into its neighbours; and node 3, a unit square far off, with none.
Mesh row() {
  // The edges come out as 0 (node 0 to 1), 1 (node 1 to 0), 2 (node 1 to 2) and 3 (node 2 to 1);
  // the cases of the next test name them by these indices.
  Mesh mesh;
  for (std::uint64_t v = 0; v < 3; ++v) {
    const float x = float(v);
    const std::uint64_t first = mesh.edges.size();
    if (v > 0) mesh.edges.push_back(edge(v - 1, 10, {x, 0}, {x, 1}));
    if (v < 2) mesh.edges.push_back(edge(v + 1, 10, {x + 1, 1}, {x + 1, 0}));
    mesh.nodes.push_back({{x + 0.5f, 0.5f}, first, mesh.edges.size() - first});
  }
  mesh.nodes.push_back({{10.5f, 0.5f}, mesh.edges.size(), 0});
  return mesh;
}

TEST_CASE("with straight, a point beyond a portal of its node fails its query, before the search") {
  const Mesh mesh = row();
  struct Case {
    const char* name;
    std::uint64_t start, target;
    Point start_point, target_point;
    bool target_outside;
    std::uint64_t edge, to;  // the portal the point lies beyond
    double distance;
  };
  // Distances are measured to the portal's line. The target far west belongs to node 2, whose
  // portal lies on x = 2, so -1e6 is 1e6 + 2 away. For the start a little east, node 1's portal at
  // x = 1 is passed over, the point being on the centroid's side, and 2.25 lies 0.25 beyond the
  // one at x = 2. The unreachable target must not hide the start point's failure.
  const Case cases[] = {
      {"start far east", 0, 2, {1e7f, 0.5f}, {2.5f, 0.5f}, false, 0, 1, 1e7 - 1},
      {"target far west", 0, 2, {0.5f, 0.5f}, {-1e6f, 0.5f}, true, 3, 1, 1e6 + 2},
      {"start a little east", 1, 0, {2.25f, 0.5f}, {0.5f, 0.5f}, false, 2, 2, 0.25},
      {"start is target", 1, 1, {1.5f, 0.5f}, {1e30f, 0.5f}, true, 2, 2, double(1e30f) - 2},
      {"target unreachable", 0, 3, {1e7f, 0.5f}, {10.5f, 0.5f}, false, 0, 1, 1e7 - 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // 300 queries that succeed, the faulty one at 200, then more.
    std::vector<std::uint64_t> starts(300, 0), targets(300, 2);
    std::vector<Point> start_points(300, Point{0.25f, 0.5f}), target_points(300, Point{2.75f, 1});
    starts[200] = c.start, targets[200] = c.target;
    start_points[200] = c.start_point, target_points[200] = c.target_point;
    starts.insert(starts.end(), starts.begin(), starts.end());
    targets.insert(targets.end(), targets.begin(), targets.end());
    start_points.insert(start_points.end(), start_points.begin(), start_points.end());
    target_points.insert(target_points.end(), target_points.begin(), target_points.end());
    const BatchQueries queries{mesh.node_span(), mesh.edge_span(), starts, targets,
                               target_points, start_points, true};
    for (std::size_t threads : {1u, 4u}) {
      CAPTURE(threads);
      const BatchOutcome outcome = run_batch(queries, threads, keep_going);
      CHECK_FALSE(outcome.routes.has_value());
      REQUIRE(outcome.failure.has_value());
      const QueryFailure& failure = *outcome.failure;
      CHECK(failure.kind == QueryFailure::Kind::outside);
      CHECK(failure.query == 200);
      CHECK(failure.target_point == c.target_outside);
      CHECK(failure.beyond.edge == c.edge);
      CHECK(failure.beyond.to == c.to);
      // Exact equality holds because the portals are vertical and of length 1: the side test
      // reduces to the difference in x, and dividing by 1 rounds nothing.
      CHECK(failure.beyond.distance == c.distance);
    }
  }
}

TEST_CASE("with straight, points on the boundary of their nodes are inside") {
  const Mesh mesh = row();
  // One float32 step above 1 is 1 + 2^-23. The tolerance for a portal whose largest coordinate is
  // 1 is just over 2^-22, so this point counts as inside.
  const float just_east = std::nextafter(1.0f, 2.0f);
  // Query 2 starts a rounding east of node 0's east side.
  const std::vector<std::uint64_t> starts{0, 0, 0, 2, 1};
  const std::vector<std::uint64_t> targets{2, 1, 1, 0, 2};
  const std::vector<Point> start_points{{1, 0.5f}, {0, 0}, {just_east, 1}, {3, 0}, {2, 0.5f}};
  const std::vector<Point> target_points{{2, 1}, {2, 0}, {2, 0.5f}, {1, 0.5f}, {3, 1}};
  const BatchQueries queries{mesh.node_span(), mesh.edge_span(), starts, targets, target_points,
                             start_points, true};
  const BatchOutcome outcome = run_batch(queries, 1, keep_going);
  REQUIRE(outcome.routes.has_value());
  CHECK(outcome.routes->point_count() > 0);
  for (std::size_t i = 0; i < starts.size(); ++i) CHECK(outcome.routes->reached()[i] == 1);
}

TEST_CASE("a poll that says stop ends the batch without answers") {
  const Mesh mesh = chain(2000);
  // Each query walks most of the chain: minutes for all of them.
  std::vector<std::uint64_t> starts(1000000, 0), targets(1000000, 1999);
  const std::vector<Point> points(starts.size(), Point{0, 0});
  const BatchQueries queries{mesh.node_span(), mesh.edge_span(), starts, targets, points, {}, false};
  for (std::size_t threads : {1u, 4u}) {
    int polls = 0;
    // The first poll lets the batch go on and the second stops it, so the count must reach at
    // least 2.
    const BatchOutcome outcome = run_batch(queries, threads, [&] { return ++polls < 2; });
    CHECK(polls >= 2);
    CHECK_FALSE(outcome.routes.has_value());
    CHECK_FALSE(outcome.failure.has_value());
  }
}

TEST_CASE("threads asked for: 0 is every usable core, and never more than those cores") {
  const std::size_t cores = usable_cores();
  const std::uint64_t most = UINT64_MAX;
  // On a one-core machine cores - 1 is 0, which asks for every core and so gives 1; the max covers
  // that.
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, cores}, {1, 1}, {cores - 1, std::max<std::size_t>(cores - 1, 1)}, {cores, cores},
      {cores + 1, cores}, {256, std::min<std::size_t>(256, cores)}, {most, cores}};
  for (const auto& [asked, given] : cases) {
    CAPTURE(asked);
    CHECK(worker_threads(asked) == given);
  }
}

TEST_CASE("usable cores are those of the process's CPU affinity") {
  cpu_set_t saved;
  REQUIRE(sched_getaffinity(0, sizeof saved, &saved) == 0);
  // Searches for a core the process already has, since pinning to one outside its set can fail.
  // The set holds at least one core, so the loop ends.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  REQUIRE(sched_setaffinity(0, sizeof one, &one) == 0);
  // Measured while pinned to one core but checked after the affinity is restored, so the tests
  // that follow get their cores back even if a check fails.
  const std::size_t cores = usable_cores(), asked = worker_threads(8), every = worker_threads(0);
  REQUIRE(sched_setaffinity(0, sizeof saved, &saved) == 0);
  CHECK(cores == 1);
  CHECK(asked == 1);
  CHECK(every == 1);
}

TEST_CASE("a stop leaves no failure of a query after ones left unanswered") {
  // Query 0 walks a long chain; meanwhile the other thread fails query 2,
  // and the stop comes before query 1 (which fails too) is reached.
  Mesh mesh = chain(1000000);
  const std::uint64_t n = mesh.nodes.size();
  // Both nodes claim an edge 5 places past the end of the edges, so a search from either fails at
  // its first node.
  for (int k = 0; k < 2; ++k) mesh.nodes.push_back({{0, 0}, mesh.edges.size() + 5, 1});
  std::vector<std::uint64_t> starts(64, 0), targets(64, 0);
  targets[0] = n - 1;
  starts[1] = n;
  starts[2] = n + 1;
  const std::vector<Point> points(starts.size(), Point{0, 0});
  const BatchQueries queries{mesh.node_span(), mesh.edge_span(), starts, targets, points, {}, false};
  const BatchOutcome outcome = run_batch(queries, 2, [] { return false; });
  CHECK_FALSE(outcome.routes.has_value());
  // Whether query 1 is reached before the stop depends on timing, so an outcome without a failure
  // passes too. A failure of query 2 does not, since query 1 comes before it.
  if (outcome.failure) CHECK(outcome.failure->query == 1);
}
