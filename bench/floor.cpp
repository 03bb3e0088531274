// The core called from C++ inside the Python process: python_peers.py times
// it beside find_path on the same arrays, query by query, and batch.py times
// the batch's C++ (run_batch) and a loop of the core beside find_paths, so
// that the ratios are not disturbed by the machine's load changing between
// processes. The timed loops run in C++; only their results cross ctypes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "astar/astar.hpp"
#include "timing.hpp"
#include "tools/batch.hpp"

#define FLOOR_EXPORT extern "C" __attribute__((visibility("default")))

// Nanoseconds of one pass over `count` queries by astar_search, one call each.
FLOOR_EXPORT double meshway_floor_loop_time(const void* nodes, std::size_t n, const void* edges,
                                            std::size_t m, const std::uint64_t* starts,
                                            const std::uint64_t* targets, std::size_t count,
                                            double min_ns) {
  const meshway::RecordSpan<meshway::Node> node_span(nodes, n);
  const meshway::RecordSpan<meshway::Edge> edge_span(edges, m);
  try {
    return bench::time_call(
        [&]() -> std::uint64_t {
          std::uint64_t points = 0;
          for (std::size_t i = 0; i < count; ++i) {
            const auto path = meshway::astar_search(node_span, edge_span, starts[i], targets[i]);
            points += path ? path->size() : 0;
          }
          return points;
        },
        min_ns);
  } catch (...) {
    return -1.0;
  }
}

// Nanoseconds of one astar_search call.
FLOOR_EXPORT double meshway_floor_time(const void* nodes, std::size_t n, const void* edges,
                                       std::size_t m, std::uint64_t start, std::uint64_t target,
                                       double min_ns) {
  return meshway_floor_loop_time(nodes, n, edges, m, &start, &target, 1, min_ns);
}

// Nanoseconds of one run_batch over `count` queries (points: x, y float32
// pairs; start_points may be null without `straight`), as find_paths runs it
// once its arguments are converted; no interpreter in the loop.
FLOOR_EXPORT double meshway_floor_batch_time(const void* nodes, std::size_t n, const void* edges,
                                             std::size_t m, const std::uint64_t* starts,
                                             const std::uint64_t* targets,
                                             const float* target_points,
                                             const float* start_points, std::size_t count,
                                             int straight, std::size_t threads, double min_ns) {
  meshway::tools::BatchQueries queries;
  queries.nodes = meshway::RecordSpan<meshway::Node>(nodes, n);
  queries.edges = meshway::RecordSpan<meshway::Edge>(edges, m);
  queries.starts = std::span(starts, count);
  queries.targets = std::span(targets, count);
  queries.target_points =
      std::span(reinterpret_cast<const meshway::Point*>(target_points), count);
  if (start_points != nullptr) {
    queries.start_points = std::span(reinterpret_cast<const meshway::Point*>(start_points), count);
  }
  queries.straight = straight != 0;
  const std::function<bool()> poll = [] { return true; };
  try {
    bool failed = false;
    const double ns = bench::time_call(
        [&]() -> std::uint64_t {
          const meshway::tools::BatchOutcome outcome =
              meshway::tools::run_batch(queries, threads, poll);
          if (!outcome.routes) failed = true;
          return outcome.routes ? outcome.routes->point_count() : 0;
        },
        min_ns);
    return failed ? -1.0 : ns;
  } catch (...) {
    return -1.0;
  }
}
