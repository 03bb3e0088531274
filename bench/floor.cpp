// The core called from C++ inside the Python process: python_peers.py times
// it beside find_path on the same arrays, query by query, so that the ratio
// of the two is not disturbed by the machine's load changing between
// processes. The timed loop runs in C++; only its result crosses ctypes.
#include <cstddef>
#include <cstdint>

#include "astar/astar.hpp"
#include "timing.hpp"

extern "C" __attribute__((visibility("default"))) double meshway_floor_time(
    const void* nodes, std::size_t n, const void* edges, std::size_t m, std::uint64_t start,
    std::uint64_t target, double min_ns) {
  const meshway::RecordSpan<meshway::Node> node_span(nodes, n);
  const meshway::RecordSpan<meshway::Edge> edge_span(edges, m);
  try {
    return bench::time_call(
        [&]() -> std::uint64_t {
          const auto path = meshway::astar_search(node_span, edge_span, start, target);
          return path ? path->size() : 0;
        },
        min_ns);
  } catch (...) {
    return -1.0;
  }
}
