#include "tools/funnel.hpp"

#include <algorithm>
#include <cmath>

namespace meshway::tools {
namespace {

// Every expression below is the Python funnel's, term for term and in its
// order, on doubles widened from the float32 inputs; the build's
// -ffp-contract=off keeps each product rounded on its own.
struct XY {
  double x;
  double y;
};

inline XY widen(Point p) noexcept { return XY{p.x, p.y}; }
// Exact: every value held here was widened from a float32.
inline Point narrow(XY p) noexcept { return Point{static_cast<float>(p.x), static_cast<float>(p.y)}; }
inline bool operator==(XY a, XY b) noexcept { return a.x == b.x && a.y == b.y; }

// Positive when b lies left of the ray from o through a.
inline double cross(XY o, XY a, XY b) noexcept {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

struct Gate {
  XY left;
  XY right;
};

// Facing from p's centroid towards v's, the left end is on the left; the
// stored order stands when the centroids cannot tell.
inline Gate oriented(const Crossing& c) noexcept {
  const XY l = widen(c.left), r = widen(c.right), p = widen(c.from_centroid),
           v = widen(c.to_centroid);
  const double side = (v.x - p.x) * (l.y - r.y) - (v.y - p.y) * (l.x - r.x);
  return side < 0.0 ? Gate{r, l} : Gate{l, r};
}

inline bool finite(Point p) noexcept { return std::isfinite(p.x) && std::isfinite(p.y); }

inline FunnelResult refused(FunnelStatus status, std::size_t crossing = 0) noexcept {
  return FunnelResult{status, crossing, 0};
}

FunnelResult check_finite(Point start, Point target, std::span<const Crossing> corridor) noexcept {
  if (!finite(start)) return refused(FunnelStatus::start_point);
  if (!finite(target)) return refused(FunnelStatus::target_point);
  for (std::size_t k = 0; k < corridor.size(); ++k) {
    const Crossing& c = corridor[k];
    if (!finite(c.left)) return refused(FunnelStatus::left_end, k);
    if (!finite(c.right)) return refused(FunnelStatus::right_end, k);
    if (!finite(c.from_centroid)) return refused(FunnelStatus::from_centroid, k);
    if (!finite(c.to_centroid)) return refused(FunnelStatus::to_centroid, k);
  }
  return FunnelResult{FunnelStatus::ok, 0, 0};
}

// The largest coordinate magnitude of the gates. For finite input the
// largest value whatever the order; NaN (unchecked input only) is skipped.
inline void widen_scale(double& scale, Point p) noexcept {
  const double x = std::fabs(double{p.x}), y = std::fabs(double{p.y});
  const double m = y > x ? y : x;
  if (m > scale) scale = m;
}

}  // namespace

FunnelResult pull_string(Point start, Point target, std::span<const Crossing> corridor,
                         std::span<Point> corners) noexcept {
  const FunnelResult checked = check_finite(start, target, corridor);
  if (checked.status != FunnelStatus::ok) return checked;
  return detail::pull_string_unchecked(start, target, corridor, corners);
}

FunnelResult pull_string(Point start, Point target, std::span<const Crossing> corridor,
                         std::vector<Point>& corners) {
  const std::size_t base = corners.size();
  corners.resize(base + max_corners(corridor.size()));  // no effect if it throws
  const FunnelResult result =
      pull_string(start, target, corridor, std::span<Point>(corners).subspan(base));
  corners.resize(base + result.corners);
  return result;
}

namespace detail {

// The loop ends on any input, and on finite input never stalls.
//
// Gates 0 .. g-1 (g = corridor.size() + 2) are the start, the oriented
// portals and the target. Each pass of the loop either moves i on by one
// (i < g) or restarts at i = apex_at + 1 with a new apex_at; the restart is
// taken only when the new apex_at exceeds the old one, and apex_at < g - 1
// always. So (apex_at, i) grows in lexicographic order within a finite
// range: at most g - 1 restarts, each followed by at most g - 1 steps, so
// at most g^2 passes. Each corner written after the start is an apex taken
// at a restart, at distinct gates 1 .. g-2, so at most g corners in all.
//
// Finite input never meets the stall. After the start or a restart, left,
// right and apex are one value. At the first gate i = apex_at + 1, the side
// test against right = apex is (0 * finite) - (0 * finite) = 0 (no product
// of finite float32 differences overflows a double), so the right side
// takes the gate's right end (`apex == right`), and likewise the left side
// its left end. From then on left_at and right_at are only ever set to the
// current i > apex_at, until the next restart takes one of them: it moves
// apex_at on. (With a NaN end the side tests are false, a side keeps
// left_at == apex_at, and the Python funnel restarts at the same gate for
// ever: hence the check for finite input.)
FunnelResult pull_string_unchecked(Point start, Point target, std::span<const Crossing> corridor,
                                   std::span<Point> corners) noexcept {
  const std::size_t n = corridor.size();
  if (corners.size() < max_corners(n)) return refused(FunnelStatus::small_output);

  double scale = 0.0;
  widen_scale(scale, start);
  for (const Crossing& c : corridor) {
    widen_scale(scale, c.left);
    widen_scale(scale, c.right);
  }
  widen_scale(scale, target);
  const double near = std::isfinite(scale) ? scale * 0x1p-21 : 0.0;
  auto same = [near](XY a, XY b) noexcept {
    return std::fabs(a.x - b.x) <= near && std::fabs(a.y - b.y) <= near;
  };

  const XY first = widen(start), last = widen(target);
  const std::size_t g = n + 2;
  auto gate = [&](std::size_t i) noexcept {
    return i == g - 1 ? Gate{last, last} : oriented(corridor[i - 1]);
  };

  std::size_t count = 0;
  corners[count++] = start;
  XY previous = first;  // corners[count - 1], widened
  XY apex = first, left = first, right = first;
  std::size_t apex_at = 0, left_at = 0, right_at = 0;
  // The side that swung across the other makes that other's end the apex.
  auto restart = [&](XY corner, std::size_t corner_at) noexcept {
    if (corner_at <= apex_at) return false;
    apex = corner;
    apex_at = corner_at;
    if (!same(apex, previous)) {
      corners[count++] = narrow(apex);
      previous = apex;
    }
    left = right = apex;
    left_at = right_at = apex_at;
    return true;
  };

  std::size_t i = 1;
  while (i < g) {
    auto [new_left, new_right] = gate(i);
    if (same(new_left, apex)) new_left = apex;
    if (same(new_right, apex)) new_right = apex;
    if (cross(apex, right, new_right) >= 0.0) {  // the right side narrows
      if (apex == right || cross(apex, left, new_right) < 0.0) {
        right = new_right;
        right_at = i;
      } else {  // ... across the left side: its end is a corner
        if (!restart(left, left_at)) return refused(FunnelStatus::stalled);
        i = apex_at + 1;
        continue;
      }
    }
    if (cross(apex, left, new_left) <= 0.0) {  // the left side narrows
      if (apex == left || cross(apex, right, new_left) > 0.0) {
        left = new_left;
        left_at = i;
      } else {
        if (!restart(right, right_at)) return refused(FunnelStatus::stalled);
        i = apex_at + 1;
        continue;
      }
    }
    ++i;
  }
  if (count > 1 && same(last, previous)) {
    corners[count - 1] = target;
  } else {
    corners[count++] = target;
  }
  return FunnelResult{FunnelStatus::ok, 0, count};
}

}  // namespace detail

std::optional<BeyondPortal> beyond_portal(Point point, const Node& node,
                                          RecordSpan<Edge> edges) noexcept {
  const std::uint64_t first = node.edge_start, count = node.edge_count;
  if (first > edges.size() || count > edges.size() - first) return std::nullopt;
  const XY p = widen(point), c = widen(node.centroid);
  for (std::uint64_t j = 0; j < count; ++j) {
    const Edge edge = edges[first + j];
    const XY l = widen(edge.left), r = widen(edge.right);
    const double dx = r.x - l.x, dy = r.y - l.y;
    const double centre = dx * (c.y - l.y) - dy * (c.x - l.x);
    const double beyond = dx * (p.y - l.y) - dy * (p.x - l.x);
    // On the centroid's side, or on the line: the usual case, decided
    // before anything else (a NaN decides it too).
    if ((beyond < 0.0) == (centre < 0.0) || beyond == 0.0) continue;
    // What is not finite tells nothing; the Python check passes it over
    // first, with the same outcome.
    if (!finite(point) || !finite(node.centroid)) return std::nullopt;
    if (!finite(edge.left) || !finite(edge.right)) continue;
    // Not hypot, whose rounding differs between libraries: a correctly
    // rounded square root, as the Python check takes. No square of a
    // float32 difference overflows a double.
    const double length = std::sqrt(dx * dx + dy * dy);
    const double magnitude = std::max({std::abs(l.x), std::abs(l.y), std::abs(r.x), std::abs(r.y),
                                       std::abs(c.x), std::abs(c.y)});
    const double near = magnitude * 0x1p-22 + 0x1p-148;
    const double distance = std::abs(beyond) / length;
    if (std::abs(centre) / length > near && distance > near) {
      return BeyondPortal{distance, first + j, edge.to};
    }
  }
  return std::nullopt;
}

}  // namespace meshway::tools
