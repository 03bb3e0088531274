// The funnel: the shortest walk through a corridor of portals.
//
// A route crosses a chain of nodes; each crossing passes through a portal,
// the segment two nodes share. Walking from portal midpoint to portal
// midpoint zig-zags through open floor; an agent should follow the shortest
// polyline from the start point to the target point that passes through
// every portal in order, bending only at portal ends. pull_string finds it
// with the funnel algorithm and returns its corners: the start, the portal
// ends it bends round, the target.
//
// Every corner is one of the inputs, so it fits a float32 exactly. The side
// tests and the tolerance are computed in double from the float32 inputs,
// in the order the toolkit's Python funnel writes them, so that both give
// the same corners to the bit. Double also holds any product of two
// differences of finite float32 values without overflow (at most
// (2 * FLT_MAX)^2, about 4.6e77), so every side test of finite input is a
// finite number, which the termination argument in funnel.cpp rests on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry/geometry.hpp"
#include "graph/graph.hpp"

namespace meshway::tools {

/// One crossing of the corridor, from node p into node v: the portal's ends
/// as p's edge record stores them, and the centroids of p and v.
struct Crossing {
  Point left;
  Point right;
  Point from_centroid;  // p's
  Point to_centroid;    // v's
};

/// How pull_string ended. Anything but `ok` gives no corner (`corners` is 0).
enum class FunnelStatus : std::uint8_t {
  ok,
  start_point,    // the start point is not finite
  target_point,   // the target point is not finite
  left_end,       // the left end of crossing `crossing` is not finite
  right_end,      // its right end
  from_centroid,  // the centroid of the node it leaves
  to_centroid,    // the centroid of the node it enters
  small_output,   // the output holds fewer than max_corners(corridor.size())
  // A restart that would not move the apex on. Finite input never gets
  // here (see funnel.cpp); the check makes the loop end on any input.
  stalled,
};

struct FunnelResult {
  FunnelStatus status;
  std::size_t crossing;  // the crossing named by left_end..to_centroid, else 0
  std::size_t corners;   // the corners written, 0 unless ok
};

/// The most corners a corridor of `crossings` crossings can give.
constexpr std::size_t max_corners(std::size_t crossings) noexcept { return crossings + 2; }

/// The corners of the shortest walk from `start` to `target` through the
/// portals of `corridor`, in walking order: start first, target last (the
/// two alone when the corridor is empty). Each portal is first oriented as
/// an agent crossing it sees it: facing from `from_centroid` to
/// `to_centroid`, its left end on the left; the stored order stands when the
/// centroids cannot tell (the side test is zero). A portal end within `near`
/// of the current corner on both axes counts as that corner, `near` being
/// 2^-21 times the largest coordinate magnitude of start, target and portal
/// ends: meshes store a vertex once per tile, and seen from a corner its own
/// copy a rounding away points anywhere. A target that near the last corner,
/// unless that is the start, takes its place. The corners are the Python
/// reference funnel's (`pull_string` over `_oriented` portals) to the bit.
///
/// At most (n + 2)^2 steps for n crossings, a small multiple of n on real
/// corridors.
///
/// Every point of the input is checked to be finite before anything else,
/// in the order start, target, then per crossing left, right, from_centroid,
/// to_centroid; the first that is not is reported and nothing is written.
/// Writes into corners[0 .. result.corners), which must hold
/// max_corners(corridor.size()) points. Allocates nothing.
FunnelResult pull_string(Point start, Point target, std::span<const Crossing> corridor,
                         std::span<Point> corners) noexcept;

/// The same, appending the corners to `corners` (left as it was when the
/// input is refused). The vector is first grown by max_corners points, then
/// cut back, so a vector reused across queries (cleared or not) stops
/// allocating once its capacity suffices. Throws std::bad_alloc when it
/// cannot grow, and nothing else.
FunnelResult pull_string(Point start, Point target, std::span<const Crossing> corridor,
                         std::vector<Point>& corners);

/// A point that lies beyond the line of one of its node's portals.
struct BeyondPortal {
  double distance;     // from the portal's line
  std::uint64_t edge;  // the portal's edge, as an index into the edges
  std::uint64_t to;    // the node that edge leads to
};

/// The first portal of `node`'s run whose line `point` lies beyond, on the
/// side away from the node's centroid, by more than a float32 rounding;
/// nothing when there is none: the point may lie in the node's polygon, as
/// far as its portals show (they are the only sides the arrays hold). The
/// funnel's corners stay in the corridor only when its ends lie in its
/// first and last node.
///
/// The rounding is 2^-22 of the largest magnitude of the portal's ends and
/// the centroid, plus 2^-148; never of the point, which may lie anywhere. A
/// point of the polygon's boundary (a float32 no larger than the ends of
/// the portal it lies on) is within that of the portal's line, and counts
/// as inside. A portal whose line passes within that of the centroid, or
/// whose ends are not finite, tells nothing; so do a point or a centroid
/// that is not finite (the funnel refuses such a point), and a run that
/// does not lie within `edges` (the search reports it). Each edge of the
/// run is read once, so edges written to meanwhile give an unspecified
/// answer, never a read outside them.
///
/// In doubles widened from the float32 values, in the order of the
/// toolkit's Python check (meshway_tools._corridor._Graph.outside), so
/// that both refuse the same points with the same distance.
std::optional<BeyondPortal> beyond_portal(Point point, const Node& node,
                                          RecordSpan<Edge> edges) noexcept;

// ---------------------------------------------------------------------------
// Implementation details.

namespace detail {

/// pull_string without the check for finite input, for the tests of the
/// loop's bound: any input ends, non-finite input with unspecified corners
/// or `stalled`.
FunnelResult pull_string_unchecked(Point start, Point target,
                                   std::span<const Crossing> corridor,
                                   std::span<Point> corners) noexcept;

}  // namespace detail

static_assert(sizeof(Crossing) == 32 && alignof(Crossing) == 4);

}  // namespace meshway::tools
