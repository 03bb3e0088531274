// Many queries in one call: the routes of find_path (or the corners of the
// funnel through them) for every query, on worker threads that each keep
// their work memory across their queries. No Python here: the caller polls
// for interruptions through a callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geometry/geometry.hpp"
#include "graph/graph.hpp"
#include "tools/funnel.hpp"

namespace meshway::tools {

/// The queries of a batch over one graph, held by the caller for the whole
/// run. Query i goes from node starts[i] to node targets[i], ending at
/// target_points[i]; with `straight`, from start_points[i] (same length),
/// and a query whose points are not finite or lie beyond a portal of their
/// nodes (beyond_portal) fails before its search.
struct BatchQueries {
  RecordSpan<Node> nodes;
  RecordSpan<Edge> edges;
  std::span<const std::uint64_t> starts;
  std::span<const std::uint64_t> targets;
  std::span<const Point> target_points;
  std::span<const Point> start_points;
  bool straight = false;
};

/// Why a query has no answer.
struct QueryFailure {
  enum class Kind {
    broken_data,    // the search met an invariant broken (CoreFailure)
    funnel,         // the funnel refused the corridor (a point not finite)
    out_of_memory,  // memory for the work arrays or the routes ran out
    outside,        // a point lies beyond a portal of its node (beyond_portal)
  };
  Kind kind = Kind::broken_data;
  std::size_t query = 0;
  std::string message{};              // broken_data: the core's message
  std::optional<std::uint64_t> node{};  // broken_data: the node it names
  FunnelResult funnel{};              // funnel: its status and crossing
  std::size_t crossings = 0;          // funnel: the route's crossing count
  // funnel, a point of a crossing: the nodes it goes from and into, and the
  // edge it goes through.
  std::uint64_t from_node = 0, to_node = 0, edge = 0;
  std::size_t bytes = 0;              // out_of_memory: the request, if known
  bool target_point = false;          // outside: the target point, not the start
  BeyondPortal beyond{};              // outside: the portal and how far
};

/// The answers, in query order, in the layout of a sparse matrix's rows:
/// the points of query i are points()[offsets()[i] .. offsets()[i + 1]).
/// Without `straight` they are find_path's waypoints (the portal midpoints,
/// then the target point; the target point alone when the target cannot be
/// reached); with it the funnel's corners (start point first, target point
/// last; none when the target cannot be reached).
class BatchRoutes {
 public:
  std::size_t size() const noexcept { return reached_.size(); }
  std::size_t point_count() const noexcept { return offsets_.empty() ? 0 : offsets_.back(); }
  /// Q + 1 offsets, the first 0.
  std::span<const std::int64_t> offsets() const noexcept { return offsets_; }
  /// 1 where the target was reached (start equal to target included), else 0.
  std::span<const std::uint8_t> reached() const noexcept { return reached_; }
  /// Writes the point_count() points in query order.
  void copy_points(Point* out) const noexcept;

 private:
  friend class BatchRun;
  struct Chunk {
    std::size_t worker;
    std::size_t first_point;  // in that worker's points
  };
  std::vector<std::vector<Point>> worker_points_;
  std::vector<Chunk> chunks_;
  std::size_t chunk_size_ = 1;
  std::vector<std::int64_t> offsets_;
  std::vector<std::uint8_t> reached_;
};

/// How a batch ended: its routes, the failure of the first query (by index)
/// that has no answer, or nothing when `poll` asked it to stop.
struct BatchOutcome {
  std::optional<BatchRoutes> routes;
  std::optional<QueryFailure> failure;
};

/// The threads a batch runs on for the `threads` a caller asks for, the one
/// place that says what it means: 0 is every core of this process's CPU
/// affinity (usable_cores()), any other number is taken as it is up to
/// those cores. More threads than cores bring no speed (the searches wait on
/// nothing) yet each keeps its own work memory (12 bytes per node it
/// reaches, and its open set: 18 MB a thread measured on a 10^6-node mesh)
/// and adds a query under way for a stop to wait for. The Python layer
/// refuses what is not a whole number of 0 or more; this conversion holds
/// for any value.
std::size_t worker_threads(std::uint64_t threads) noexcept;

/// Answers every query on `threads` threads, as worker_threads gives them
/// (the calling thread and threads - 1 more, fewer when there are fewer
/// queries or the system has no more threads to give); the answers do not
/// depend on how many. Every
/// start and target must be less than the node count: the caller checks
/// them. Values in the node and edge arrays are read once and checked
/// before they are used, so arrays written to meanwhile give unspecified
/// answers or a failure, never a read outside them. `poll` runs on the
/// calling thread about every kPollInterval while the batch runs; once it
/// returns false the batch stops after the queries under way.
BatchOutcome run_batch(const BatchQueries& queries, std::size_t threads,
                       const std::function<bool()>& poll);

/// How often run_batch calls its poll, at most one query later.
inline constexpr std::chrono::milliseconds kPollInterval{20};

/// The threads this process may run on (its CPU affinity), at least 1.
std::size_t usable_cores() noexcept;

}  // namespace meshway::tools
