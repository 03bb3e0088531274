"""The triangle and segment geometry of a level's queries: weights inside a
triangle of the plane, the closest point of a triangle in space, distances
between segments of the plane.  Plain tuples of floats: a query asks a
handful of triangles, too few for arrays to pay."""

from __future__ import annotations

import math
from typing import Optional, Tuple

XY = Tuple[float, float]
XYZ = Tuple[float, float, float]
Weights = Tuple[float, float, float]
# A triangle of the plane, made by frame() once for many barycentric() calls.
Frame = Tuple[float, float, float, float, float, float, float]


def frame(a: XY, b: XY, c: XY) -> Frame:
    """A plane triangle as barycentric() reads it: corner a, the sides from
    a to b and to c, and twice the triangle's signed area."""
    bx, by = b[0] - a[0], b[1] - a[1]
    cx, cy = c[0] - a[0], c[1] - a[1]
    return a[0], a[1], bx, by, cx, cy, bx * cy - cx * by


def barycentric(u: float, v: float, triangle: Frame) -> Optional[Weights]:
    """The weights (wa, wb, wc) of a plane triangle's corners at (u, v):
    they sum to 1, and all are 0 or more inside the triangle.  None for a
    triangle without area, whose weights are no numbers."""
    ax, ay, bx, by, cx, cy, det = triangle
    if det == 0.0:
        return None
    du, dv = u - ax, v - ay
    wb = (du * cy - cx * dv) / det
    wc = (bx * dv - du * by) / det
    return 1.0 - wb - wc, wb, wc


def weighted(values: XYZ, weights: Weights) -> float:
    """The value at a point of the triangle whose corners hold `values`,
    from the point's weights: exact where the three values are equal."""
    a, b, c = values
    _, wb, wc = weights
    return a + wb * (b - a) + wc * (c - a)


def along(p: XY, a: XY, b: XY) -> float:
    """Where the point of segment a-b nearest to p lies: 0 at a, 1 at b."""
    dx, dy = b[0] - a[0], b[1] - a[1]
    length2 = dx * dx + dy * dy
    return 0.0 if length2 == 0.0 else max(0.0, min(1.0, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / length2))


def to_segment(p: XY, a: XY, b: XY) -> float:
    """The distance from p to segment a-b."""
    t = along(p, a, b)
    return math.hypot(p[0] - a[0] - t * (b[0] - a[0]), p[1] - a[1] - t * (b[1] - a[1]))


def apart(a: XY, b: XY, c: XY, d: XY) -> float:
    """The distance between the segments a-b and c-d."""
    def side(o: XY, p: XY, q: XY) -> float:
        return (p[0] - o[0]) * (q[1] - o[1]) - (p[1] - o[1]) * (q[0] - o[0])

    s1, s2, s3, s4 = side(c, d, a), side(c, d, b), side(a, b, c), side(a, b, d)
    if ((s1 > 0 > s2) or (s1 < 0 < s2)) and ((s3 > 0 > s4) or (s3 < 0 < s4)):
        return 0.0
    return min(to_segment(a, c, d), to_segment(b, c, d), to_segment(c, a, b), to_segment(d, a, b))


def close(a: XY, b: XY, near: float) -> bool:
    """Whether the two points are within `near` of each other along both axes."""
    return abs(a[0] - b[0]) <= near and abs(a[1] - b[1]) <= near


def closest_on_triangle(p: XYZ, a: XYZ, b: XYZ, c: XYZ) -> XYZ:
    """The point of triangle abc closest to p, by the region of the plane
    that p's projection falls in (vertex, side or face)."""
    def sub(u: XYZ, v: XYZ) -> XYZ:
        return u[0] - v[0], u[1] - v[1], u[2] - v[2]

    def dot(u: XYZ, v: XYZ) -> float:
        return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]

    def toward(o: XYZ, d: XYZ, t: float) -> XYZ:
        return o[0] + t * d[0], o[1] + t * d[1], o[2] + t * d[2]

    def corner(q: XYZ, side: XYZ, other: XYZ, a_side: float,
               a_other: float) -> Tuple[Optional[XYZ], float, float, float]:
        """For the corner q = a + side: the closest point when p falls in
        q's region or in the region of side aq (else None), then p - q's
        dots with side and other and the area term of side aq."""
        qp = sub(p, q)
        q_side, q_other = dot(side, qp), dot(other, qp)
        if q_side >= 0.0 and q_other <= q_side:
            return q, q_side, q_other, 0.0
        v = a_side * q_other - q_side * a_other
        if v <= 0.0 and a_side >= 0.0 and q_side <= 0.0:
            return toward(a, side, a_side / (a_side - q_side)), q_side, q_other, v
        return None, q_side, q_other, v

    ab, ac, ap = sub(b, a), sub(c, a), sub(p, a)
    d1, d2 = dot(ab, ap), dot(ac, ap)
    if d1 <= 0.0 and d2 <= 0.0:
        return a
    closest, d3, d4, vc = corner(b, ab, ac, d1, d2)
    if closest is not None:
        return closest
    closest, d6, d5, vb = corner(c, ac, ab, d2, d1)
    if closest is not None:
        return closest
    va = d3 * d6 - d5 * d4
    if va <= 0.0 and d4 - d3 >= 0.0 and d5 - d6 >= 0.0:
        return toward(b, sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6)))
    total = va + vb + vc
    if total == 0.0:  # a degenerate triangle: its corners are all there is
        return min((a, b, c), key=lambda q: dot(sub(p, q), sub(p, q)))
    v, w = vb / total, vc / total
    return a[0] + ab[0] * v + ac[0] * w, a[1] + ab[1] * v + ac[1] * w, a[2] + ab[2] * v + ac[2] * w
