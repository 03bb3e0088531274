// libFuzzer target for pull_string: decodes a corridor (portals from a
// small grid, so that corridors bend and ends repeat, with NaN, infinite,
// huge and one-rounding-away values among them; or a long generated
// corridor) and checks what the funnel promises: it ends, refuses exactly
// the first point that is not finite, and otherwise gives corners that
// start at the start point, end at the target point and in between are
// portal ends of crossings in walking order. The unchecked loop must end on
// any input, with at most max_corners corners.
#include <cinttypes>
#include <cmath>
#include <vector>

#include "tools/funnel.hpp"
#include "fuzz_input.hpp"

namespace {

using meshway::Point;
using meshway::fuzz::Bytes;
using meshway::fuzz::Decoder;
namespace tools = meshway::tools;
using tools::FunnelStatus;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  meshway::fuzz::fail("funnel_fuzzer", what, detail);
}

constexpr unsigned kGenerated = 1, kWalk = 2;
constexpr std::size_t kMaxGeneratedCrossings = 1500;

bool same_bits(Point a, Point b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The first point that is not finite, in the documented order.
tools::FunnelResult first_not_finite(Point start, Point target,
                                     const std::vector<tools::Crossing>& corridor) {
  if (!finite(start)) return {FunnelStatus::start_point, 0, 0};
  if (!finite(target)) return {FunnelStatus::target_point, 0, 0};
  for (std::size_t k = 0; k < corridor.size(); ++k) {
    const tools::Crossing& c = corridor[k];
    if (!finite(c.left)) return {FunnelStatus::left_end, k, 0};
    if (!finite(c.right)) return {FunnelStatus::right_end, k, 0};
    if (!finite(c.from_centroid)) return {FunnelStatus::from_centroid, k, 0};
    if (!finite(c.to_centroid)) return {FunnelStatus::to_centroid, k, 0};
  }
  return {FunnelStatus::ok, 0, 0};
}

// Corridors that walk: each portal a step on from the last, as a strip of
// floor gives them; the hostile values come through the decoder.
Point walk_point(Decoder& decoder, Point near, float step) {
  const Point d = decoder.point();
  if (!finite(d)) return d;
  return Point{near.x + step * std::fmod(d.x, 4.0f), near.y + step * std::fmod(d.y, 4.0f)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes bytes(data, size);
  const std::uint8_t flags = bytes.byte();
  const std::uint8_t hostility = bytes.byte();
  const float step = static_cast<float>(1 + bytes.byte() % 8) * ((flags & 0x80) ? 1e6f : 0.25f);
  std::size_t n = 0;
  Decoder decoder(bytes, hostility);
  if (flags & kGenerated) {
    n = bytes.u16() % (kMaxGeneratedCrossings + 1);
    bytes.generate_from(bytes.u64());
    decoder.use_wide_selectors();
  } else {
    n = bytes.byte() % 64;
  }
  const Point start = decoder.point();
  std::vector<tools::Crossing> corridor(n);
  Point at = finite(start) ? start : Point{0, 0};
  for (tools::Crossing& c : corridor) {
    if (flags & kWalk) {
      c.left = walk_point(decoder, at, step);
      c.right = walk_point(decoder, at, step);
      c.from_centroid = walk_point(decoder, at, step);
      c.to_centroid = walk_point(decoder, at, step);
      if (finite(c.to_centroid)) at = c.to_centroid;
    } else {
      c.left = decoder.point();
      c.right = decoder.point();
      c.from_centroid = decoder.point();
      c.to_centroid = decoder.point();
    }
  }
  const Point target = decoder.point();

  const std::size_t most = tools::max_corners(n);
  std::vector<Point> corners(most);
  const tools::FunnelResult got = tools::pull_string(start, target, corridor, std::span<Point>(corners));

  const tools::FunnelResult refusal = first_not_finite(start, target, corridor);
  if (refusal.status != FunnelStatus::ok) {
    if (got.status != refusal.status || got.crossing != refusal.crossing || got.corners != 0) {
      fail("refused the wrong point");
    }
  } else {
    // Finite input never stalls.
    if (got.status != FunnelStatus::ok) fail("refused finite input");
    if (got.corners < 2 || got.corners > most) fail("corner count out of range");
    if (!same_bits(corners[0], start)) {
      char text[96];
      std::snprintf(text, sizeof text, "(%a, %a) for (%a, %a), %zu crossings", corners[0].x, corners[0].y, start.x, start.y, n);
      fail("the first corner is not the start point", text);
    }
    if (!same_bits(corners[got.corners - 1], target)) fail("the last corner is not the target point");
    // Each corner between is an end of a later crossing than the last.
    std::size_t next = 0;
    for (std::size_t k = 1; k + 1 < got.corners; ++k) {
      while (next < n && !same_bits(corners[k], corridor[next].left) &&
             !same_bits(corners[k], corridor[next].right)) {
        ++next;
      }
      if (next == n) fail("a corner is no portal end of a later crossing", std::to_string(k));
      ++next;
    }
  }

  // The vector form: the same, appended after what the vector held.
  std::vector<Point> appended(3, Point{7, 7});
  const tools::FunnelResult again = tools::pull_string(start, target, corridor, appended);
  if (again.status != got.status || again.crossing != got.crossing ||
      again.corners != got.corners || appended.size() != 3 + got.corners) {
    fail("the vector form differs");
  }
  for (std::size_t k = 0; k < got.corners; ++k) {
    if (!same_bits(appended[3 + k], corners[k])) fail("the vector form's corners differ");
  }

  // An output one corner short is refused before anything is written.
  if (std::vector<Point> short_of(most - 1);
      tools::pull_string(start, target, corridor, std::span<Point>(short_of)).status !=
          refusal.status &&
      refusal.status != FunnelStatus::ok) {
    fail("a short output hid a refusal");
  } else if (refusal.status == FunnelStatus::ok &&
             tools::pull_string(start, target, corridor, std::span<Point>(short_of)).status !=
                 FunnelStatus::small_output) {
    fail("a short output was not refused");
  }

  // The loop alone ends on any input, within its bound.
  std::vector<Point> unchecked(most);
  const tools::FunnelResult loose =
      tools::detail::pull_string_unchecked(start, target, corridor, unchecked);
  if (loose.status != FunnelStatus::ok && loose.status != FunnelStatus::stalled) {
    fail("the unchecked loop refused");
  }
  if (loose.corners > most) fail("the unchecked loop wrote too many corners");
  if (refusal.status == FunnelStatus::ok && (loose.status != got.status || loose.corners != got.corners)) {
    fail("the unchecked loop differs on finite input");
  }

  static const bool verbose = std::getenv("TOOLS_FUZZER_VERBOSE") != nullptr;
  if (verbose) {
    std::fprintf(stderr, "crossings=%zu status=%d corners=%zu\n", n, static_cast<int>(got.status),
                 got.corners);
  }
  return 0;
}
