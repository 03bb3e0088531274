// Point records and the plane geometry of the search.
//
// Everything here is computed in 32-bit float, in the order written, with the
// default rounding mode. The build passes -ffp-contract=off so that the sum
// of squares in `distance` is never fused into a multiply-add.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace meshway {

/// A position in the plane: two 32-bit floats, 8 bytes, alignment 4.
struct Point {
  float x;
  float y;
};

/// Straight-line distance: two rounded squares, a rounded sum and the
/// correctly rounded single-precision square root.
inline float distance(Point a, Point b) noexcept {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  const float sum = dx * dx + dy * dy;
  return std::sqrt(sum);
}

/// Truncation toward zero with saturation: NaN and values below 1 give 0,
/// values from 2^32 upwards (and +inf) give 4294967295.
inline std::uint32_t saturating_truncate_u32(float value) noexcept {
  // Written out because a float-to-integer cast out of range is undefined.
  if (!(value >= 1.0f)) return 0;  // NaN, negatives, -0 and [0, 1)
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(value);
}

/// Integer estimate of the remaining cost between two centroids.
inline std::uint32_t heuristic(Point a, Point b) noexcept {
  return saturating_truncate_u32(distance(a, b));
}

/// Halfway between the two ends of a portal: (left + right) * 0.5 per axis,
/// so a sum that overflows stays infinite.
inline Point portal_midpoint(Point left, Point right) noexcept {
  return Point{(left.x + right.x) * 0.5f, (left.y + right.y) * 0.5f};
}

/// Loads a trivially copyable value from memory of any alignment.
template <typename T>
inline T load_unaligned(const std::byte* at) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// ---------------------------------------------------------------------------
// Implementation details: the layout is read in place from callers' arrays.

static_assert(sizeof(Point) == 8 && alignof(Point) == 4);
static_assert(offsetof(Point, x) == 0 && offsetof(Point, y) == 4);
static_assert(std::is_trivially_copyable_v<Point>);
static_assert(std::numeric_limits<float>::is_iec559);

}  // namespace meshway
