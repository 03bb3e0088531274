// libFuzzer target for astar_search: decodes the input into node and edge
// arrays (adversarial values and indices, misaligned buffers, large generated
// graphs), runs the search on them in place and checks the outcome against a
// plain reference search written independently of the core's heap and spans.
//
// Any crash, sanitizer report, refusal with an unexpected message or
// disagreement with the reference aborts; libFuzzer's -timeout bounds the
// time per input.
#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "astar/astar.hpp"
#include "fuzz_input.hpp"

namespace {

using meshway::AllocationFailure;
using meshway::CoreFailure;
using meshway::Point;
namespace fuzz = meshway::fuzz;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  fuzz::fail("search_fuzzer", what, detail);
}

// ---------------------------------------------------------------------------
// Input decoding.

struct Graph : fuzz::Records {
  // Either may lie outside the graph: a hostile selector picks an edge index, and with n == 0 an
  // ordinary one gives 0, which is already out of bounds.
  std::uint64_t start = 0, target = 0;
};

// Bounds the generated case: n runs from 1 to 2000 and m from 0 to 4n, so at most 8000 edges.
constexpr std::uint64_t kMaxGeneratedNodes = 2000;

// The order of the reads is the input format: moving, adding or dropping one changes what every
// saved input decodes to.
Graph decode(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes bytes(data, size);
  const std::uint8_t flags = bytes.byte();
  const std::uint8_t hostility = bytes.byte();
  Graph g;
  std::uint64_t seed = 0;
  if (flags & fuzz::kGenerated) {
    g.n = 1 + bytes.u16() % kMaxGeneratedNodes;
    g.m = bytes.u16() % (4 * g.n + 1);
    // Read here but handed on only to g.decode, so start and target below still come straight from
    // the input bytes, with one-byte selectors, even for a generated graph.
    seed = bytes.u64();
  } else {
    g.n = bytes.byte();
    g.m = bytes.byte();
  }
  fuzz::Decoder decoder(bytes, hostility);
  // Must come before the first point is decoded. With 12 kinds a hostile selector of 12 wraps to
  // NaN and reads nothing more; with 13 it would take another byte and shift every field after it.
  decoder.without_near_copies();
  g.start = decoder.index(g.n);
  g.target = decoder.index(g.n);
  // Sizes its buffers from n and m, so both must be set by now.
  g.decode(decoder, flags, seed);
  return g;
}

// ---------------------------------------------------------------------------
// Reference search: the same rules, written plainly over raw bytes with an
// ordered multiset for the open set.

struct Outcome {
  // The default stands for a search that returned nothing. The path is filled only for kPath and
  // the message only for kFailure, so two outcomes can be compared field by field whatever their
  // kind.
  enum Kind { kPath, kNoPath, kFailure } kind = kNoPath;
  std::vector<Point> path;
  std::string message;
};

// Copies the bytes out because the buffers may be misaligned, where a direct read through a T*
// would be undefined. It checks no bounds: the index must already be known to be in range.
template <typename T>
T load(const std::byte* base, std::uint64_t index, std::size_t record, std::size_t offset) {
  T value;
  std::memcpy(&value, base + index * record + offset, sizeof value);
  return value;
}

std::uint32_t reference_heuristic(Point a, Point b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  const float sq_x = dx * dx;
  const float sq_y = dy * dy;
  const float sum = sq_x + sq_y;
  const double d = static_cast<double>(std::sqrt(sum));
  if (!(d >= 1.0)) return 0;
  if (d >= 4294967296.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(d);
}

// Callers add two 32-bit values in 64 bits, so the sum itself cannot wrap. 4294967290 + 10 becomes
// UINT32_MAX, which is never less than a stored score and so never counts as a gain.
std::uint32_t saturate(std::uint64_t sum) {
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

// The outcome must match the core's down to the message, so the order of expansion and the order
// of the checks matter as much as the cost of the route.
Outcome reference_search(const Graph& g) {
  const std::byte* nodes = g.nodes->data();
  const std::byte* edges = g.edges->data();
  const auto n = g.n, m = g.m;
  auto failure = [](std::string message) {
    Outcome o;
    o.kind = Outcome::kFailure;
    o.message = std::move(message);
    return o;
  };
  auto index_failure = [&](std::uint64_t index) {
    return failure("index out of bounds: the len is " + std::to_string(n) +
                   " but the index is " + std::to_string(index));
  };
  // Start is checked before target: when both are out of range, the message names start.
  if (g.start >= n) return index_failure(g.start);
  if (g.target >= n) return index_failure(g.target);

  // Record sizes and field offsets are written as plain numbers here; a change to the layout of
  // Node or Edge must be repeated in these five readers.
  auto centroid = [&](std::uint64_t v) { return load<Point>(nodes, v, 24, 0); };
  auto run_start = [&](std::uint64_t v) { return load<std::uint64_t>(nodes, v, 24, 8); };
  auto run_count = [&](std::uint64_t v) { return load<std::uint64_t>(nodes, v, 24, 16); };
  auto edge_to = [&](std::uint64_t e) { return load<std::uint64_t>(edges, e, 32, 0); };
  const Point goal = centroid(g.target);
  auto h = [&](std::uint64_t v) { return reference_heuristic(goal, centroid(v)); };

  // UINT32_MAX means not reached. The start holds 0, which no tentative cost can undercut, so it
  // never gets a predecessor.
  std::vector<std::uint32_t> g_score(n, UINT32_MAX);
  std::vector<std::optional<std::uint64_t>> came_from(n);
  g_score[g.start] = 0;

  struct Entry {
    std::uint64_t node;
    std::uint32_t f;
  };
  // Lowest f first, and on a tie the higher node index: of nodes 3 and 9, both with f 7, node 9
  // comes out first. Ties decide which of several equally cheap routes is found.
  struct FirstOut {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.f != b.f) return a.f < b.f;
      return a.node > b.node;
    }
  };
  // A node can be in here more than once, even with the same f when both sums saturated.
  std::multiset<Entry, FirstOut> open;
  open.insert({g.start, h(g.start)});

  while (!open.empty()) {
    const Entry e = *open.begin();
    open.erase(open.begin());
    const std::uint64_t u = e.node;
    // Tested before the target's own run is looked at, so a bad run there is no failure, and start
    // == target gives an empty path.
    if (u == g.target) {
      Outcome o;
      o.kind = Outcome::kPath;
      for (std::uint64_t v = g.target; came_from[v];) {
        const std::uint64_t p = *came_from[v];
        // Takes the first edge of p's run that leads to v. With parallel edges this need not be
        // the one that gave the cost, but walk_back in the core picks the same way.
        std::uint64_t i = run_start(p);
        while (edge_to(i) != v) ++i;  // exists: p's run led to v
        const Point left = load<Point>(edges, i, 32, 12);
        const Point right = load<Point>(edges, i, 32, 20);
        o.path.push_back(Point{(left.x + right.x) * 0.5f, (left.y + right.y) * 0.5f});
        v = p;
        if (v == g.start) break;
      }
      std::vector<Point> forward(o.path.rbegin(), o.path.rend());
      o.path = std::move(forward);
      return o;
    }
    // Skips entries outdated by a later gain. A node pushed with cost 10 and h 4 has f 14; if its
    // cost then drops to 6, the entry with f 10 comes out first and 14 > 10 drops the old one.
    if (e.f > saturate(std::uint64_t{g_score[u]} + h(u))) continue;

    const std::uint64_t first = run_start(u), count = run_count(u);
    // Runs are checked only when their node is expanded, so a bad run on a node never expanded
    // goes unreported. first == m passes, as an empty run may start at the end.
    if (first > m) {
      return failure("range start index " + std::to_string(first) +
                     " out of range for slice of length " + std::to_string(m));
    }
    const std::uint64_t end = first + count;
    // The sum wraps modulo 2^64: first 5 with count UINT64_MAX gives end 4. This must precede the
    // test against m, which such a small end would pass.
    if (end < first) {
      return failure("slice index starts at " + std::to_string(first) + " but ends at " +
                     std::to_string(end));
    }
    if (end > m) {
      return failure("range end index " + std::to_string(end) +
                     " out of range for slice of length " + std::to_string(m));
    }
    for (std::uint64_t i = first; i < end; ++i) {
      const std::uint64_t to = edge_to(i);
      if (to >= n) return index_failure(to);
      const std::uint32_t tentative =
          saturate(std::uint64_t{g_score[u]} + load<std::uint32_t>(edges, i, 32, 8));
      // Strictly less: on equal cost the earlier predecessor stays. Costs can only fall, so the
      // loop ends even on cycles of zero-cost edges.
      if (tentative < g_score[to]) {
        g_score[to] = tentative;
        came_from[to] = u;
        open.insert({to, saturate(std::uint64_t{tentative} + h(to))});
      }
    }
  }
  return Outcome{};
}

// ---------------------------------------------------------------------------
// Checks.

// The four refusal shapes, whole-message, with decimal numbers; the numbers
// must also fit the graph they were raised on.
void check_refusal(const std::string& message, const Graph& g) {
  // No leading zeros and at most 20 digits, the length of UINT64_MAX.
  static const std::string number = "(0|[1-9][0-9]{0,19})";
  static const std::regex index_shape("index out of bounds: the len is " + number +
                                      " but the index is " + number);
  static const std::regex start_shape("range start index " + number +
                                      " out of range for slice of length " + number);
  static const std::regex end_shape("range end index " + number +
                                    " out of range for slice of length " + number);
  static const std::regex slice_shape("slice index starts at " + number + " but ends at " +
                                      number);
  std::smatch match;
  auto value = [&](int i) { return std::stoull(match[i].str()); };
  if (std::regex_match(message, match, index_shape)) {
    // Covers start, target and an edge's destination alike, since all three are checked against
    // the node count.
    if (value(1) != g.n || value(2) < g.n) fail("index refusal with wrong numbers", message);
  } else if (std::regex_match(message, match, start_shape)) {
    if (value(2) != g.m || value(1) <= g.m) fail("run start refusal with wrong numbers", message);
  } else if (std::regex_match(message, match, end_shape)) {
    if (value(2) != g.m || value(1) <= g.m) fail("run end refusal with wrong numbers", message);
  } else if (std::regex_match(message, match, slice_shape)) {
    if (value(2) >= value(1)) fail("overflow refusal with wrong numbers", message);
  } else {
    fail("refusal with an unexpected message", message);
  }
}

// Stricter than ==: 0.0 and -0.0 count as different.
bool same_point(Point a, Point b) {
  if (std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b)) return true;
  // Both NaN in the same places: payloads are not part of the contract.
  auto nan_equal = [](float p, float q) {
    return std::bit_cast<std::uint32_t>(p) == std::bit_cast<std::uint32_t>(q) ||
           (std::isnan(p) && std::isnan(q));
  };
  return nan_equal(a.x, b.x) && nan_equal(a.y, b.y);
}

std::string describe(const Outcome& o) {
  switch (o.kind) {
    case Outcome::kNoPath: return "no path";
    case Outcome::kFailure: return "failure \"" + o.message + "\"";
    case Outcome::kPath: break;
  }
  std::string text = "path of " + std::to_string(o.path.size()) + " points:";
  char buffer[64];
  for (const Point& p : o.path) {
    // Hexadecimal floats are exact, so two values one rounding apart print differently.
    std::snprintf(buffer, sizeof buffer, " (%a, %a)", static_cast<double>(p.x),
                  static_cast<double>(p.y));
    text += buffer;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Graph g = decode(data, size);
  Outcome got;
  try {
    auto path = meshway::astar_search(g.node_span(), g.edge_span(), g.start, g.target);
    if (path) {
      got.kind = Outcome::kPath;
      // Stays kNoPath when the search returned nothing.
      got.path.assign(path->begin(), path->end());
    }
  } catch (const CoreFailure& failure) {
    if (failure.where.line() == 0 || failure.where.file_name() == nullptr) {
      fail("refusal without a source location", failure.message);
    }
    check_refusal(failure.message, g);
    got.kind = Outcome::kFailure;
    got.message = failure.message;
  } catch (const AllocationFailure& failure) {
    // The reference has no such outcome, so this aborts at once instead of being compared.
    fail("allocation failure", std::to_string(failure.bytes) + " bytes");
  }

  // These checks need no reference, so they still hold if both searches share a mistake.
  if (got.kind == Outcome::kPath) {
    // A route visits each node at most once, and start == target is empty.
    if (got.path.size() >= g.n) fail("path longer than the node count", describe(got));
    if (g.start == g.target && !got.path.empty()) fail("non-empty path to the start node");
  }

  const Outcome want = reference_search(g);
  // The sizes must agree before the loop below indexes both paths.
  bool agree = got.kind == want.kind && got.message == want.message &&
               got.path.size() == want.path.size();
  for (std::size_t i = 0; agree && i < got.path.size(); ++i) {
    agree = same_point(got.path[i], want.path[i]);
  }
  if (!agree) fail("search and reference disagree", describe(got) + " / " + describe(want));

  // Set when replaying single inputs, to see what an input decodes to.
  static const bool verbose = std::getenv("SEARCH_FUZZER_VERBOSE") != nullptr;
  // Reached only by inputs that passed, as fail does not return.
  if (verbose) {
    std::fprintf(stderr, "n=%" PRIu64 " m=%" PRIu64 " start=%" PRIu64 " target=%" PRIu64 ": %s\n",
                 g.n, g.m, g.start, g.target, describe(got).c_str());
  }
  return 0;
}
