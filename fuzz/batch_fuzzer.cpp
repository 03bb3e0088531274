// libFuzzer target for run_batch: decodes a graph (broken runs, indices out
// of range, NaN, infinite and huge coordinates, misaligned buffers, large
// generated graphs) and a batch of queries over it (start and target
// points as hostile as the graph, 1 to 4 threads, straight or not), runs
// the batch and checks it against every query answered alone by the core's
// single search and funnel, and against the batch run on one thread.
//
// Any crash, sanitizer report, failure of a kind the batch does not
// document, or disagreement aborts; libFuzzer's -timeout bounds the time.
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "astar/astar.hpp"
#include "tools/batch.hpp"
#include "tools/funnel.hpp"
#include "fuzz_input.hpp"

namespace {

using meshway::AllocationFailure;
using meshway::CoreFailure;
using meshway::Point;
namespace fuzz = meshway::fuzz;
namespace tools = meshway::tools;

// Does not return, so the checks below can go on as if their condition held, and dereference or
// index what they have just tested.
[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  fuzz::fail("batch_fuzzer", what, detail);
}

// Shares one flags byte with the fuzz flags: decode tests the byte for fuzz::kGenerated and hands
// it whole to Records::decode.
constexpr unsigned kStraight = 8;
constexpr std::uint64_t kMaxGeneratedNodes = 200, kMaxGeneratedQueries = 1200;

// The four query vectors run in parallel: decode appends one element to each per query, so index i
// means the same query in all of them.
struct Case : fuzz::Records {
  std::vector<std::uint64_t> starts, targets;
  std::vector<Point> start_points, target_points;
  bool straight = false;
  std::size_t threads = 1;
  bool stop_at_first_poll = false;
};

// The order of the reads is the input format. Moving one changes what every later byte means, and
// so what a saved input reproduces.
Case decode(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes bytes(data, size);
  const std::uint8_t flags = bytes.byte();
  const std::uint8_t hostility = bytes.byte();
  const std::uint8_t options = bytes.byte();
  Case c;
  c.straight = (flags & kStraight) != 0;
  // Threads come from the two lowest bits and stopping needs both of the highest: options 0xC1
  // gives 2 threads and a poll that stops, 0x81 gives 2 threads and no stop.
  c.threads = 1 + options % 4;
  c.stop_at_first_poll = (options & 0x80) != 0 && (options & 0x40) != 0;
  std::uint64_t q = 0, seed = 0;
  if (flags & fuzz::kGenerated) {
    // Generated sizes stay bounded because each query is also answered alone: n is 1 to 200, m is
    // 0 to 4n (at most 800) and q is 0 to 1200.
    c.n = 1 + bytes.u16() % kMaxGeneratedNodes;
    c.m = bytes.u16() % (4 * c.n + 1);
    q = bytes.u16() % (kMaxGeneratedQueries + 1);
    seed = bytes.u64();
  } else {
    c.n = bytes.byte();
    c.m = bytes.byte();
    q = bytes.byte();
  }
  // Without this, a graph of no nodes would also make the remainders by c.n below divide by zero.
  if (c.n == 0) q = 0;  // the caller checks that starts and targets are nodes
  fuzz::Decoder decoder(bytes, hostility);
  c.decode(decoder, flags, seed);
  for (std::uint64_t i = 0; i < q; ++i) {
    // Queries repeat a few pairs often, as a real batch does.
    c.starts.push_back(bytes.u16() % c.n);
    c.targets.push_back(bytes.u16() % c.n);
    // The points are drawn without regard to the query's nodes, so they may be non-finite or lie
    // outside them, which leads to the failures that alone predicts.
    c.start_points.push_back(decoder.point());
    c.target_points.push_back(decoder.point());
  }
  return c;
}

// One query's answer, or its failure.
struct Answer {
  // Test this before reading the rest: failure has meaning only when it is set, and points may
  // then hold leftovers of an unfinished answer.
  bool failed = false;
  tools::QueryFailure failure{};
  bool reached = false;
  std::vector<Point> points;
};

// The query alone: astar_search for the waypoints, a fresh workspace and
// the funnel for the corners.
Answer alone(const Case& c, std::size_t i) {
  Answer a;
  try {
    if (!c.straight) {
      const auto path = meshway::astar_search(c.node_span(), c.edge_span(), c.starts[i],
                                              c.targets[i]);
      a.reached = path.has_value();
      if (path) a.points.assign(path->begin(), path->end());
      // Appended whether or not there is a path: 3 waypoints give 4 points, and an unreached
      // target still gives 1, the target point itself.
      a.points.push_back(c.target_points[i]);
      return a;
    }
    // Before the search: each point finite, then each in its node, as
    // straight_path holds them (the rule and its own tests are the funnel's).
    const Point ends[2] = {c.start_points[i], c.target_points[i]};
    const std::uint64_t at[2] = {c.starts[i], c.targets[i]};
    // Both points are tested for finiteness before either is tested against its node, so a NaN
    // target is reported ahead of a start that lies outside its node.
    for (const bool target : {false, true}) {
      if (!std::isfinite(ends[target].x) || !std::isfinite(ends[target].y)) {
        a.failed = true;
        a.failure.kind = tools::QueryFailure::Kind::funnel;
        a.failure.query = i;
        a.failure.funnel = tools::FunnelResult{
            target ? tools::FunnelStatus::target_point : tools::FunnelStatus::start_point, 0, 0};
        return a;
      }
    }
    for (const bool target : {false, true}) {
      const std::optional<tools::BeyondPortal> beyond =
          tools::beyond_portal(ends[target], c.node_span()[at[target]], c.edge_span());
      if (!beyond) continue;
      a.failed = true;
      a.failure.kind = tools::QueryFailure::Kind::outside;
      a.failure.query = i;
      a.failure.target_point = target;
      a.failure.beyond = *beyond;
      return a;
    }
    // A new workspace for each query keeps anything left by an earlier search out of the reference
    // answer.
    meshway::SearchWorkspace workspace;
    a.reached = workspace.search(c.node_span(), c.edge_span(), c.starts[i], c.targets[i]);
    // Unlike the waypoint branch above, an unreached straight query has no points at all.
    if (!a.reached) return a;
    const auto route = workspace.route();
    // With no portal to cross the funnel is skipped, and the answer is the two given points, even
    // when they are equal.
    if (route.empty()) {
      a.points = {c.start_points[i], c.target_points[i]};
      return a;
    }
    std::vector<tools::Crossing> corridor;
    for (const meshway::RouteStep& step : route) {
      // One crossing per route step, in route order, so that the index in pulled.crossing also
      // picks the step in route below.
      corridor.push_back({step.left, step.right, c.node_span()[step.from_node].centroid,
                          c.node_span()[step.to_node].centroid});
    }
    const tools::FunnelResult pulled =
        tools::pull_string(c.start_points[i], c.target_points[i], corridor, a.points);
    if (pulled.status != tools::FunnelStatus::ok) {
      a.failed = true;
      a.failure.kind = tools::QueryFailure::Kind::funnel;
      a.failure.query = i;
      a.failure.funnel = pulled;
      a.failure.crossings = route.size();
      // Depends on the order of the FunnelStatus enumerators: only statuses from left_end to
      // to_centroid have pulled.crossing used as an index into route. For the others the node and
      // edge fields keep their defaults.
      if (pulled.status >= tools::FunnelStatus::left_end &&
          pulled.status <= tools::FunnelStatus::to_centroid) {
        const meshway::RouteStep& step = route[pulled.crossing];
        a.failure.from_node = step.from_node;
        a.failure.to_node = step.to_node;
        a.failure.edge = step.edge;
      }
    }
  } catch (CoreFailure& core) {
    a.failed = true;
    a.failure.kind = tools::QueryFailure::Kind::broken_data;
    a.failure.query = i;
    a.failure.message = core.message;
    a.failure.node = core.node;
  } catch (const AllocationFailure& allocation) {
    // Aborts instead of becoming an answer, since same_failure has no comparison for running out
    // of memory.
    fail("allocation failure of a query alone", std::to_string(allocation.bytes));
  }
  return a;
}

bool same_bits(Point a, Point b) {
  // Compares bits, not values: a NaN matches the same NaN, while 0.0 and -0.0 differ. Comparing
  // floats with == would do the opposite in both cases.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Kind and query must agree first; after that only the fields that belong to the kind are
// compared, and anything that is neither broken_data nor outside is compared as a funnel failure.
bool same_failure(const tools::QueryFailure& a, const tools::QueryFailure& b) {
  if (a.kind != b.kind || a.query != b.query) return false;
  if (a.kind == tools::QueryFailure::Kind::broken_data) {
    return a.message == b.message && a.node == b.node;
  }
  if (a.kind == tools::QueryFailure::Kind::outside) {
    return a.target_point == b.target_point &&
           std::bit_cast<std::uint64_t>(a.beyond.distance) ==
               std::bit_cast<std::uint64_t>(b.beyond.distance) &&
           a.beyond.edge == b.beyond.edge && a.beyond.to == b.beyond.to;
  }
  // Both failures must also carry zero corners, so two that agree on a nonzero count still differ.
  return a.funnel.status == b.funnel.status && a.funnel.crossing == b.funnel.crossing &&
         a.funnel.corners == 0 && b.funnel.corners == 0 && a.crossings == b.crossings &&
         a.from_node == b.from_node && a.to_node == b.to_node && a.edge == b.edge;
}

std::string describe(const tools::QueryFailure& f) {
  char text[160];
  std::snprintf(text, sizeof text, "kind %d query %zu status %d crossing %zu of %zu",
                static_cast<int>(f.kind), f.query, static_cast<int>(f.funnel.status),
                f.funnel.crossing, f.crossings);
  // The message is joined outside the fixed buffer, so its length is not cut by snprintf.
  return text + (f.message.empty() ? std::string() : ": " + f.message);
}

// The batch's outcome against the queries answered alone in order: every
// query before the first failing one answered as alone, then that failure.
void check_against_alone(const Case& c, const tools::BatchOutcome& outcome) {
  const std::size_t q = c.starts.size();
  if (outcome.failure) {
    if (outcome.routes) fail("both routes and a failure");
    if (outcome.failure->kind == tools::QueryFailure::Kind::out_of_memory) {
      fail("out of memory", describe(*outcome.failure));
    }
    const std::size_t k = outcome.failure->query;
    // Must come before alone(c, k), which indexes the query vectors with k.
    if (k >= q) fail("failure of a query out of range", describe(*outcome.failure));
    // Holds the batch to the lowest failing query: if 2 and 5 both fail alone, a batch that
    // reports 5 aborts here at i = 2.
    for (std::size_t i = 0; i < k; ++i) {
      if (alone(c, i).failed) fail("batch failed a later query", std::to_string(i));
    }
    const Answer a = alone(c, k);
    if (!a.failed) fail("batch failed a query that succeeds alone", describe(*outcome.failure));
    if (!same_failure(a.failure, *outcome.failure)) {
      fail("batch and alone fail differently",
           describe(*outcome.failure) + " / " + describe(a.failure));
    }
    return;
  }
  // Neither routes nor a failure means the batch was stopped, which only a poll returning false
  // may cause. A stopping case that still finishes or fails is checked like the others.
  if (!outcome.routes) {
    if (!c.stop_at_first_poll) fail("stopped without being asked to");
    return;
  }
  const tools::BatchRoutes& routes = *outcome.routes;
  // There is one offset more than there are queries, so an empty batch has the single offset 0.
  // The size is tested before offsets()[0] is read.
  if (routes.size() != q || routes.offsets().size() != q + 1 || routes.offsets()[0] != 0) {
    fail("routes of the wrong shape");
  }
  std::vector<Point> points(routes.point_count());
  routes.copy_points(points.data());
  for (std::size_t i = 0; i < q; ++i) {
    const Answer a = alone(c, i);
    if (a.failed) fail("batch answered a query that fails alone", describe(a.failure));
    // Query i owns the points from begin up to, but not including, end: offsets 0, 3, 3, 7 give
    // query 1 no points and query 2 four.
    const auto begin = routes.offsets()[i], end = routes.offsets()[i + 1];
    if (end < begin) fail("offsets decrease");
    if (routes.reached()[i] != (a.reached ? 1 : 0)) fail("reached differs", std::to_string(i));
    if (static_cast<std::size_t>(end - begin) != a.points.size()) {
      fail("point count differs", std::to_string(i));
    }
    for (std::size_t k = 0; k < a.points.size(); ++k) {
      if (!same_bits(points[begin + k], a.points[k])) fail("point differs", std::to_string(i));
    }
  }
}

void check_same(const tools::BatchOutcome& a, const tools::BatchOutcome& b) {
  // Once both presences agree, testing a alone is enough before dereferencing b below.
  if (a.failure.has_value() != b.failure.has_value() || a.routes.has_value() != b.routes.has_value()) {
    fail("the outcome depends on the thread count");
  }
  if (a.failure && !same_failure(*a.failure, *b.failure)) {
    fail("the failure depends on the thread count", describe(*a.failure) + " / " + describe(*b.failure));
  }
  if (!a.routes) return;
  const auto& x = *a.routes;
  const auto& y = *b.routes;
  // Sizes go first because this form of std::equal reads as many elements from y as x has.
  if (x.size() != y.size() || x.point_count() != y.point_count() ||
      !std::equal(x.offsets().begin(), x.offsets().end(), y.offsets().begin()) ||
      !std::equal(x.reached().begin(), x.reached().end(), y.reached().begin())) {
    fail("the routes depend on the thread count");
  }
  std::vector<Point> p(x.point_count()), r(y.point_count());
  x.copy_points(p.data());
  y.copy_points(r.data());
  // The empty case is skipped because data() of an empty vector may be null, which memcmp does not
  // accept even for zero bytes.
  if (!p.empty() && std::memcmp(p.data(), r.data(), p.size() * sizeof(Point)) != 0) {
    fail("the points depend on the thread count");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Case c = decode(data, size);
  // Filled by position, with target_points ahead of start_points. Both have the same type, so
  // swapping them would still compile. The queries refer to the vectors in c, which must outlive
  // the runs.
  const tools::BatchQueries queries{c.node_span(), c.edge_span(),   c.starts,
                                    c.targets,     c.target_points, c.start_points,
                                    c.straight};
  const std::function<bool()> go_on = [] { return true; };
  const std::function<bool()> stop = [] { return false; };
  const tools::BatchOutcome outcome =
      tools::run_batch(queries, c.threads, c.stop_at_first_poll ? stop : go_on);
  check_against_alone(c, outcome);
  // One thread would only repeat the run above. A stopped batch is left out because how far it
  // gets before a poll may vary with the threads.
  if (c.threads != 1 && !c.stop_at_first_poll) {
    check_same(outcome, tools::run_batch(queries, 1, go_on));
  }
  // Static, so the environment is read once per process and not for each input.
  static const bool verbose = std::getenv("TOOLS_FUZZER_VERBOSE") != nullptr;
  if (verbose) {
    std::fprintf(stderr, "n=%" PRIu64 " m=%" PRIu64 " queries=%zu threads=%zu straight=%d: %s\n",
                 c.n, c.m, c.starts.size(), c.threads, c.straight ? 1 : 0,
                 outcome.failure ? describe(*outcome.failure).c_str()
                 : outcome.routes ? "answered" : "stopped");
  }
  return 0;
}
