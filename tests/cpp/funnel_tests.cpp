// Tests of the toolkit's core: the funnel, against hand-worked corridors and
// against the corners of the Python reference funnel (funnel_cases.txt), and
// the check that the walk's ends lie in their nodes.
#include <doctest/doctest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/funnel.hpp"

using meshway::Edge;
using meshway::Node;
using meshway::Point;
using meshway::RecordSpan;
using namespace meshway::tools;

namespace {

struct Cell {
  int x;
  int y;
};

// The corridor through unit grid cells, each step to a side neighbour: the
// shared side as an agent crossing it sees it, and the cells' centres.
std::vector<Crossing> through(const std::vector<Cell>& cells) {
  std::vector<Crossing> corridor;
  for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
    const float x = float(cells[i].x), y = float(cells[i].y);
    const int dx = cells[i + 1].x - cells[i].x, dy = cells[i + 1].y - cells[i].y;
    Point left, right;
    if (dx == 1) {
      left = {x + 1, y + 1}, right = {x + 1, y};
    } else if (dx == -1) {
      left = {x, y}, right = {x, y + 1};
    } else if (dy == 1) {
      left = {x, y + 1}, right = {x + 1, y + 1};
    } else {
      REQUIRE(dy == -1);
      left = {x + 1, y}, right = {x, y};
    }
    corridor.push_back({left, right, {x + 0.5f, y + 0.5f},
                        {float(cells[i + 1].x) + 0.5f, float(cells[i + 1].y) + 0.5f}});
  }
  return corridor;
}

std::vector<Crossing> swapped(std::vector<Crossing> corridor) {
  for (Crossing& c : corridor) std::swap(c.left, c.right);
  return corridor;
}

// Every centroid one point: the side test is zero, the stored order stands.
std::vector<Crossing> untold(std::vector<Crossing> corridor) {
  for (Crossing& c : corridor) c.from_centroid = c.to_centroid = Point{0.5f, 0.5f};
  return corridor;
}

std::string text(const std::vector<Point>& points) {
  std::ostringstream out;
  out.precision(9);
  for (const Point& p : points) out << "(" << p.x << ", " << p.y << ") ";
  return out.str();
}

bool same_bits(const std::vector<Point>& a, const std::vector<Point>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

std::vector<Point> pull(Point start, Point target, const std::vector<Crossing>& corridor) {
  std::vector<Point> corners;
  const FunnelResult result = pull_string(start, target, corridor, corners);
  REQUIRE(result.status == FunnelStatus::ok);
  REQUIRE(result.corners == corners.size());
  return corners;
}

#define CHECK_CORNERS(got, ...)                          \
  do {                                                   \
    const std::vector<Point> expected_ = __VA_ARGS__;    \
    const std::vector<Point> got_ = (got);               \
    INFO("got ", text(got_), " expected ", text(expected_)); \
    CHECK(same_bits(got_, expected_));                   \
  } while (false)

const std::vector<Cell> kRow = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
const std::vector<Cell> kLeftBend = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}};
const std::vector<Cell> kRightBend = {{0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}};
const std::vector<Cell> kZigZag = {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 2}, {3, 2}};
const std::vector<Cell> kUTurn = {{0, 1}, {0, 0}, {1, 0}, {2, 0}, {2, 1}};

float up(float value) { return std::nextafter(value, INFINITY); }

}  // namespace

TEST_CASE("the main shapes, with the portals stored either way round") {
  struct Shape {
    const char* name;
    std::vector<Cell> cells;
    Point start, target;
    std::vector<Point> corners;
  };
  const Shape shapes[] = {
      {"straight", kRow, {0.5f, 0.5f}, {3.5f, 0.25f}, {{0.5f, 0.5f}, {3.5f, 0.25f}}},
      {"bend left", kLeftBend, {0.5f, 0.5f}, {2.5f, 2.5f},
       {{0.5f, 0.5f}, {2, 1}, {2.5f, 2.5f}}},
      {"bend right", kRightBend, {0.5f, 2.5f}, {2.5f, 0.5f},
       {{0.5f, 2.5f}, {2, 2}, {2.5f, 0.5f}}},
      {"zig-zag", kZigZag, {0.25f, 0.5f}, {3.5f, 2.5f},
       {{0.25f, 0.5f}, {1, 1}, {2, 2}, {3.5f, 2.5f}}},
      {"u-turn", kUTurn, {0.5f, 1.5f}, {2.5f, 1.5f},
       {{0.5f, 1.5f}, {1, 1}, {2, 1}, {2.5f, 1.5f}}},
      // Out to the end of a row and back: round the far corner.
      {"start == target", kRow, {0.5f, 0.5f}, {0.5f, 0.5f},
       {{0.5f, 0.5f}, {3, 1}, {0.5f, 0.5f}}},
  };
  for (const Shape& shape : shapes) {
    CAPTURE(shape.name);
    const std::vector<Crossing> corridor = through(shape.cells);
    CHECK_CORNERS(pull(shape.start, shape.target, corridor), shape.corners);
    // The centroids put the ends right whatever order the records hold.
    CHECK_CORNERS(pull(shape.start, shape.target, swapped(corridor)), shape.corners);
    // Where the centroids cannot tell, the stored order stands.
    CHECK_CORNERS(pull(shape.start, shape.target, untold(corridor)), shape.corners);
  }
}

TEST_CASE("centroids that cannot tell keep the stored order, even reversed") {
  // Reversed portals taken as stored: the walk hugs the outer wall.
  CHECK_CORNERS(pull({0.5f, 0.5f}, {2.5f, 2.5f}, untold(swapped(through(kLeftBend)))),
                {{0.5f, 0.5f}, {1, 0}, {2, 0}, {3, 1}, {2.5f, 2.5f}});
  // Centroids along the portal's own line cannot tell either.
  std::vector<Crossing> along = swapped(through(kRow));
  for (Crossing& c : along) c.to_centroid = Point{c.from_centroid.x, c.from_centroid.y + 1};
  CHECK_CORNERS(pull({0.5f, 1}, {3.5f, 1}, along),
                {{0.5f, 1}, {1, 0}, {2, 1}, {3, 0}, {3.5f, 1}});
}

TEST_CASE("start == target with an empty corridor: both points") {
  CHECK_CORNERS(pull({1, 1}, {1, 1}, {}), {{1, 1}, {1, 1}});
  // A lone corner never merges with the target, however near.
  CHECK_CORNERS(pull({1, 1}, {up(1), 1}, {}), {{1, 1}, {up(1), 1}});
  CHECK_CORNERS(pull({-0.0f, 0}, {0, -0.0f}, {}), {{-0.0f, 0}, {0, -0.0f}});
}

TEST_CASE("collinear portals") {
  // Pinch points on one line: each is a corner, as in the Python funnel.
  const std::vector<Crossing> pinches = {{{1, 0}, {1, 0}, {0, 0}, {1, 0}},
                                         {{2, 0}, {2, 0}, {1, 0}, {2, 0}}};
  CHECK_CORNERS(pull({0, 0}, {3, 0}, pinches), {{0, 0}, {1, 0}, {2, 0}, {3, 0}});
  // Along a wall: the ends on the walk's line stay behind until the target
  // on that line makes the last one a corner.
  CHECK_CORNERS(pull({0.5f, 1}, {3.5f, 1}, through(kRow)), {{0.5f, 1}, {3, 1}, {3.5f, 1}});
  // Wide portals on a line through start and target: no corner.
  CHECK_CORNERS(pull({0.5f, 0.5f}, {3.5f, 0.5f}, through(kRow)), {{0.5f, 0.5f}, {3.5f, 0.5f}});
}

TEST_CASE("portal ends within the tolerance of the apex count as the apex") {
  // Standing on a corner whose next portal holds its copy one rounding
  // east: seen from the corner, the copy points east and would make itself
  // a corner; as the apex itself it opens the funnel instead.
  const std::vector<Crossing> bend = through(kLeftBend);
  std::vector<Crossing> corridor(bend.begin() + 2, bend.end());
  corridor[0].left.x = up(2);
  CHECK_CORNERS(pull({2, 1}, {2.5f, 2.5f}, corridor), {{2, 1}, {2.5f, 2.5f}});
  // The tolerance is 2^-21 of the largest magnitude, just over 0.5 near
  // 2^20: an end 0.5 from the apex counts as the apex, one 1 away does not.
  const float big = 1048576.0f;  // 2^20
  std::vector<Crossing> far = corridor;
  for (Crossing& c : far) {
    for (Point* p : {&c.left, &c.right, &c.from_centroid, &c.to_centroid}) {
      *p = Point{p->x + big, p->y};
    }
  }
  far[0].left.x = big + 2.5f;
  CHECK_CORNERS(pull({big + 2, 1}, {big + 2.5f, 2.5f}, far), {{big + 2, 1}, {big + 2.5f, 2.5f}});
  far[0].left.x = big + 3.0f;  // 1 beyond the apex: a portal end of its own
  CHECK_CORNERS(pull({big + 2, 1}, {big + 2.5f, 2.5f}, far),
                {{big + 2, 1}, {big + 3, 1}, {big + 2.5f, 2.5f}});
  // A target that near the last corner takes its place.
  CHECK_CORNERS(pull({0.5f, 1.5f}, {2, up(1)}, through(kUTurn)),
                {{0.5f, 1.5f}, {1, 1}, {2, up(1)}});
}

TEST_CASE("duplicated vertices and portals change nothing") {
  const std::vector<Crossing> corridor = through(kZigZag);
  std::vector<Crossing> twice;
  for (const Crossing& c : corridor) {
    const Point halfway{(c.from_centroid.x + c.to_centroid.x) / 2,
                        (c.from_centroid.y + c.to_centroid.y) / 2};
    twice.push_back({c.left, c.right, c.from_centroid, halfway});
    twice.push_back({c.left, c.right, halfway, c.to_centroid});
  }
  const std::vector<Point> corners = {{0.25f, 0.5f}, {1, 1}, {2, 2}, {3.5f, 2.5f}};
  CHECK_CORNERS(pull({0.25f, 0.5f}, {3.5f, 2.5f}, twice), corners);
  // The corner vertex itself as the start and as a degenerate portal.
  std::vector<Crossing> pinched = corridor;
  pinched.insert(pinched.begin() + 2, Crossing{{1, 1}, {1, 1}, {1.5f, 0.5f}, {1.5f, 1.5f}});
  CHECK_CORNERS(pull({0.25f, 0.5f}, {3.5f, 2.5f}, pinched), corners);
  CHECK_CORNERS(pull({1, 1}, {3.5f, 2.5f}, pinched), {{1, 1}, {2, 2}, {3.5f, 2.5f}});
}

TEST_CASE("non-finite input is refused, naming the first bad point") {
  const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY};
  const std::vector<Crossing> corridor = through(kLeftBend);
  struct Where {
    FunnelStatus status;
    std::size_t crossing;
  };
  const Where places[] = {
      {FunnelStatus::start_point, 0},   {FunnelStatus::target_point, 0},
      {FunnelStatus::left_end, 0},      {FunnelStatus::right_end, 1},
      {FunnelStatus::from_centroid, 2}, {FunnelStatus::to_centroid, 3},
  };
  for (const float bad : bad_values) {
    for (const Where& where : places) {
      for (int axis = 0; axis < 2; ++axis) {
        CAPTURE(bad);
        CAPTURE(int(where.status));
        CAPTURE(axis);
        Point start{0.5f, 0.5f}, target{2.5f, 2.5f};
        std::vector<Crossing> input = corridor;
        Point* p = nullptr;
        switch (where.status) {
          case FunnelStatus::start_point: p = &start; break;
          case FunnelStatus::target_point: p = &target; break;
          case FunnelStatus::left_end: p = &input[where.crossing].left; break;
          case FunnelStatus::right_end: p = &input[where.crossing].right; break;
          case FunnelStatus::from_centroid: p = &input[where.crossing].from_centroid; break;
          default: p = &input[where.crossing].to_centroid; break;
        }
        (axis == 0 ? p->x : p->y) = bad;
        std::vector<Point> corners = {{7, 7}};
        const FunnelResult result = pull_string(start, target, input, corners);
        CHECK(result.status == where.status);
        CHECK(result.crossing == where.crossing);
        CHECK(result.corners == 0);
        CHECK_CORNERS(corners, {{7, 7}});  // left as it was
      }
    }
  }
  // Two bad points: the first in the order start, target, then per crossing
  // left, right, from_centroid, to_centroid.
  std::vector<Crossing> input = corridor;
  input[3].left.x = NAN;
  input[1].to_centroid.y = INFINITY;
  std::vector<Point> corners;
  FunnelResult result = pull_string({0.5f, 0.5f}, {2.5f, 2.5f}, input, corners);
  CHECK(result.status == FunnelStatus::to_centroid);
  CHECK(result.crossing == 1);
  result = pull_string({0.5f, 0.5f}, {NAN, 2.5f}, input, corners);
  CHECK(result.status == FunnelStatus::target_point);
  CHECK(result.crossing == 0);
  CHECK(corners.empty());
}

TEST_CASE("the loop ends on any input, finite or not") {
  // A NaN left end on the first portal: the side tests against it are
  // false, the left side stays at the apex, and at the next portal the
  // right side swings across it. The Python funnel restarts there for ever;
  // here the restart that would not move the apex on ends the call.
  std::vector<Crossing> corridor = through(kRow);
  corridor[0].left.x = NAN;
  std::vector<Point> corners(max_corners(corridor.size()));
  FunnelResult result =
      detail::pull_string_unchecked({0.5f, 0.5f}, {3.5f, 0.25f}, corridor, corners);
  CHECK(result.status == FunnelStatus::stalled);
  CHECK(result.corners == 0);

  // Random corridors sprinkled with NaN and infinities end, within the
  // stated number of corners; finite ones never stall.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> small(-3, 3), length(0, 12), pick(0, 9);
  const float specials[] = {NAN, INFINITY, -INFINITY};
  auto value = [&](bool finite) {
    const int k = pick(rng);
    return !finite && k < 3 ? specials[k] : float(small(rng));
  };
  int stalls = 0;
  for (int round = 0; round < 4000; ++round) {
    const bool finite = round % 2 == 0;
    const std::size_t n = std::size_t(length(rng));
    std::vector<Crossing> input(n);
    for (Crossing& c : input) {
      for (Point* p : {&c.left, &c.right, &c.from_centroid, &c.to_centroid}) {
        *p = Point{value(finite), value(finite)};
      }
    }
    const Point start{value(finite), value(finite)}, target{value(finite), value(finite)};
    std::vector<Point> out(max_corners(n) + 1, Point{7, 7});
    result = detail::pull_string_unchecked(
        start, target, input, std::span<Point>(out).first(max_corners(n)));
    CHECK(result.corners <= max_corners(n));
    CHECK(std::bit_cast<std::uint64_t>(out.back()) == std::bit_cast<std::uint64_t>(Point{7, 7}));
    if (finite) CHECK(result.status == FunnelStatus::ok);
    stalls += result.status == FunnelStatus::stalled;
  }
  CHECK(stalls > 0);  // the guard is met, not only written
}

TEST_CASE("output: span of the stated size, appending to a reused vector") {
  const std::vector<Crossing> corridor = through(kZigZag);
  std::vector<Point> room(max_corners(corridor.size()));
  const std::span<Point> all(room);
  FunnelResult result =
      pull_string({0.25f, 0.5f}, {3.5f, 2.5f}, corridor, all.first(all.size() - 1));
  CHECK(result.status == FunnelStatus::small_output);
  CHECK(result.corners == 0);
  result = pull_string({0.25f, 0.5f}, {3.5f, 2.5f}, corridor, all);
  REQUIRE(result.status == FunnelStatus::ok);
  room.resize(result.corners);
  CHECK_CORNERS(room, {{0.25f, 0.5f}, {1, 1}, {2, 2}, {3.5f, 2.5f}});

  // Appended after what the vector holds; once it has held the largest
  // query, reusing it allocates no more.
  std::vector<Point> corners = {{9, 9}};
  pull_string({0.5f, 0.5f}, {3.5f, 0.25f}, through(kRow), corners);
  CHECK_CORNERS(corners, {{9, 9}, {0.5f, 0.5f}, {3.5f, 0.25f}});
  corners.clear();
  pull_string({0.25f, 0.5f}, {3.5f, 2.5f}, corridor, corners);
  const Point* storage = corners.data();
  const std::size_t capacity = corners.capacity();
  for (int round = 0; round < 100; ++round) {
    corners.clear();
    pull_string({0.25f, 0.5f}, {3.5f, 2.5f}, round % 2 ? corridor : through(kRow), corners);
  }
  CHECK(corners.data() == storage);
  CHECK(corners.capacity() == capacity);
}

// ---------------------------------------------------------------------------
// The corners of the Python reference funnel, read from funnel_cases.txt.

namespace {

struct Case {
  std::string name;
  Point start, target;
  std::vector<Point> centroids;
  std::vector<Crossing> corridor;
  std::vector<Point> corners;
};

float parse_float(const std::string& token) {
  char* end = nullptr;
  const float value = std::strtof(token.c_str(), &end);
  REQUIRE_MESSAGE(end == token.c_str() + token.size(), "not a float: ", token);
  return value;
}

std::vector<float> line_values(std::istream& in, const char* key) {
  std::string line, word;
  REQUIRE(std::getline(in, line));
  std::istringstream words(line);
  REQUIRE((words >> word));
  REQUIRE(word == key);
  std::vector<float> values;
  while (words >> word) values.push_back(parse_float(word));
  return values;
}

std::vector<Point> pairs(const std::vector<float>& values) {
  REQUIRE(values.size() % 2 == 0);
  std::vector<Point> points;
  for (std::size_t i = 0; i < values.size(); i += 2) points.push_back({values[i], values[i + 1]});
  return points;
}

std::vector<Case> read_cases() {
  std::ifstream in(FUNNEL_CASES);
  REQUIRE_MESSAGE(in.good(), "cannot open ", FUNNEL_CASES);
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream head(line);
    std::string word;
    std::size_t n = 0;
    Case c;
    REQUIRE((head >> word >> c.name >> n));
    REQUIRE(word == "case");
    const std::vector<Point> start = pairs(line_values(in, "start"));
    const std::vector<Point> target = pairs(line_values(in, "target"));
    REQUIRE(start.size() == 1);
    REQUIRE(target.size() == 1);
    c.start = start[0];
    c.target = target[0];
    c.centroids = pairs(line_values(in, "centroids"));
    const std::vector<Point> ends = pairs(line_values(in, "portals"));
    REQUIRE(c.centroids.size() == n + 1);
    REQUIRE(ends.size() == 2 * n);
    for (std::size_t k = 0; k < n; ++k) {
      c.corridor.push_back({ends[2 * k], ends[2 * k + 1], c.centroids[k], c.centroids[k + 1]});
    }
    c.corners = pairs(line_values(in, "corners"));
    cases.push_back(std::move(c));
  }
  return cases;
}

// Whether the centroids tell the sides of every portal (then the stored
// order does not matter).
bool centroids_tell(const std::vector<Crossing>& corridor) {
  for (const Crossing& c : corridor) {
    const Point p = c.from_centroid, v = c.to_centroid;
    const double side = (double{v.x} - p.x) * (double{c.left.y} - c.right.y) -
                        (double{v.y} - p.y) * (double{c.left.x} - c.right.x);
    if (side == 0.0) return false;
  }
  return true;
}

}  // namespace

TEST_CASE("the corners of the Python funnel, bit for bit") {
  const std::vector<Case> cases = read_cases();
  REQUIRE(!cases.empty());
  std::vector<Point> corners;  // one buffer for all, as a batch uses it
  for (const Case& c : cases) {
    CAPTURE(c.name);
    corners.clear();
    const FunnelResult result = pull_string(c.start, c.target, c.corridor, corners);
    REQUIRE(result.status == FunnelStatus::ok);
    CHECK_CORNERS(corners, c.corners);
    if (centroids_tell(c.corridor)) {
      corners.clear();
      pull_string(c.start, c.target, swapped(c.corridor), corners);
      CHECK_CORNERS(corners, c.corners);
    }
  }
}

namespace {

// The unit square, centroid (0.5, 0.5), as node 0 of edges[1 ..]: a portal
// along its east side into node 1, one with no finite end (passed over),
// one along its north side into node 2, and one through the centroid
// (which tells nothing). Its south and west sides are walls.
struct Square {
  std::vector<Edge> edges{
      Edge{7, 1, {5, 5}, {6, 6}, 0},  // another node's
      Edge{1, 1, {1, 1}, {1, 0}, 0},
      Edge{9, 1, {NAN, 0}, {0, 0}, 0},
      Edge{2, 1, {0, 1}, {1, 1}, 0},
      Edge{3, 1, {0, 0}, {1, 1}, 0},
  };
  Node node{{0.5f, 0.5f}, 1, 4};
  RecordSpan<Edge> span() const { return {edges.data(), edges.size()}; }
};

}  // namespace

TEST_CASE("beyond_portal: far-off points are beyond, points on the boundary are not") {
  struct Case {
    const char* name;
    Point point;
    std::optional<std::uint64_t> edge;  // the portal it lies beyond
    double distance;
  };
  const float one_up = up(1.0f), three_up = up(up(up(1.0f)));
  const Case cases[] = {
      {"inside", {0.5f, 0.5f}, std::nullopt, 0},
      {"a corner", {1, 1}, std::nullopt, 0},
      {"on the east portal", {1, 0.5f}, std::nullopt, 0},
      {"on a wall", {0, 0.25f}, std::nullopt, 0},
      {"a rounding beyond the east portal", {one_up, 0.5f}, std::nullopt, 0},
      {"a rounding beyond the corner", {one_up, one_up}, std::nullopt, 0},
      {"three roundings beyond", {three_up, 0.5f}, 1, double(three_up) - 1},
      {"1e6 east", {1e6f, 0.5f}, 1, 1e6 - 1},
      {"1e7 east", {1e7f, 0.5f}, 1, 1e7 - 1},
      {"1e30 east", {1e30f, 0.5f}, 1, double(1e30f) - 1},
      {"1e7 north", {0.5f, 1e7f}, 3, 1e7 - 1},
      {"beyond both: the first in the run", {1e7f, 1e7f}, 1, 1e7 - 1},
      {"across the line through the centroid", {0.75f, 0.25f}, std::nullopt, 0},
      // Walls are not in the arrays.
      {"far beyond a wall", {-1e7f, 0.5f}, std::nullopt, 0},
      {"not finite", {NAN, 0.5f}, std::nullopt, 0},
      {"infinite", {INFINITY, 0.5f}, std::nullopt, 0},
  };
  const Square square;
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const std::optional<BeyondPortal> beyond = beyond_portal(c.point, square.node, square.span());
    REQUIRE(beyond.has_value() == c.edge.has_value());
    if (!beyond) continue;
    CHECK(beyond->edge == *c.edge);
    CHECK(beyond->to == square.edges[*c.edge].to);
    CHECK(beyond->distance == c.distance);
  }
}

TEST_CASE("beyond_portal: a node whose run or centroid cannot be read tells nothing") {
  const Square square;
  const Point far{1e7f, 0.5f};
  REQUIRE(beyond_portal(far, square.node, square.span()).has_value());
  Node node = square.node;
  node.centroid = {NAN, 0.5f};
  CHECK_FALSE(beyond_portal(far, node, square.span()).has_value());
  for (const auto& [start, count] : {std::pair<std::uint64_t, std::uint64_t>{1, 5}, {6, 0},
                                      {2, std::numeric_limits<std::uint64_t>::max()}}) {
    CAPTURE(start);
    CAPTURE(count);
    node = square.node;
    node.edge_start = start;
    node.edge_count = count;
    CHECK_FALSE(beyond_portal(far, node, square.span()).has_value());
  }
  // No portal, nothing to lie beyond.
  node = square.node;
  node.edge_count = 0;
  CHECK_FALSE(beyond_portal(far, node, square.span()).has_value());
}
