#include "tools/batch.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "astar/astar.hpp"
#include "tools/funnel_text.hpp"

namespace meshway::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Queries are handed out in chunks, so that threads rarely meet on the
// counter, yet small enough that a thread with long queries does not keep
// the others waiting at the end: 10^4 queries of 0.1 ms on 4 threads, in
// chunks of 156, ended up to 12 ms apart, in chunks of 16 within 1 to 3 ms,
// and one thread is no slower for it.
std::size_t chunk_size(std::size_t queries, std::size_t threads) noexcept {
  return std::clamp<std::size_t>(queries / (threads * 16), 1, 16);
}

// Reads the clock every `every` queries, adapting so that it is read about
// once a millisecond whatever a query costs, and polls every kPollInterval.
class Poller {
 public:
  explicit Poller(const std::function<bool()>& poll) : poll_(poll), last_poll_(Clock::now()) {}
  // False once the poll asked to stop.
  bool keep_going() {
    if (--countdown_ > 0) return true;
    const Clock::time_point now = Clock::now();
    const auto since = now - last_read_;
    last_read_ = now;
    if (since < std::chrono::microseconds(500)) {
      every_ = std::min<unsigned>(every_ * 2, 4096);
    } else if (since > std::chrono::milliseconds(2) && every_ > 1) {
      every_ /= 2;
    }
    countdown_ = every_;
    if (now - last_poll_ < kPollInterval) return true;
    last_poll_ = now;
    return poll_();
  }

 private:
  const std::function<bool()>& poll_;
  Clock::time_point last_poll_;
  Clock::time_point last_read_ = last_poll_;
  unsigned every_ = 1;
  unsigned countdown_ = 1;
};

}  // namespace

// One batch under way: the shared counters, and what each thread writes
// (each query's count and flag by the one thread that answers it).
class BatchRun {
 public:
  BatchRun(const BatchQueries& queries, std::size_t threads)
      : queries_(queries), first_failed_(queries.starts.size()) {
    const std::size_t q = queries.starts.size();
    routes_.chunk_size_ = chunk_size(q, threads);
    routes_.chunks_.resize((q + routes_.chunk_size_ - 1) / routes_.chunk_size_);
    routes_.worker_points_.resize(threads);
    routes_.offsets_.assign(q + 1, 0);
    routes_.reached_.assign(q, 0);
  }

  std::size_t chunk_count() const noexcept { return routes_.chunks_.size(); }

  // Answers chunks until none is left, the batch stops or every query left
  // comes after one that failed. The calling thread polls (`poller`).
  void work(std::size_t worker, Poller* poller) noexcept {
    Worker state{{}, {}, routes_.worker_points_[worker]};
    const std::size_t q = queries_.starts.size();
    const std::size_t size = routes_.chunk_size_;
    for (;;) {
      const std::size_t chunk = next_chunk_.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= routes_.chunks_.size()) return;
      routes_.chunks_[chunk] = BatchRoutes::Chunk{worker, state.points.size()};
      const std::size_t end = std::min(q, (chunk + 1) * size);
      for (std::size_t i = chunk * size; i < end; ++i) {
        if (stopped_.load(std::memory_order_relaxed) ||
            i >= first_failed_.load(std::memory_order_relaxed)) {
          return;
        }
        if (!answer(i, state)) return;
        if (poller != nullptr && !poller->keep_going()) {
          stopped_.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  }

  void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }

  BatchOutcome finish() && {
    // A stop first: it may have left queries before the failing one unanswered.
    if (stopped_.load()) return BatchOutcome{};
    if (failure_) return BatchOutcome{std::nullopt, std::move(failure_)};
    std::vector<std::int64_t>& offsets = routes_.offsets_;
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    return BatchOutcome{std::move(routes_), std::nullopt};
  }

 private:
  struct Worker {
    SearchWorkspace workspace;
    std::vector<Crossing> crossings;
    std::vector<Point>& points;
  };

  // Query i's points appended to the thread's own; false when it has none.
  bool answer(std::size_t i, Worker& state) noexcept {
    std::vector<Point>& out = state.points;
    const std::size_t before = out.size();
    try {
      // Before the search, as straight_path checks them: each point finite,
      // then each in its node. A query refused costs no search, and every
      // query is checked, its target reached or not.
      if (queries_.straight && !ends_fit(i)) return false;
      const bool found = state.workspace.search(queries_.nodes, queries_.edges, queries_.starts[i],
                                                queries_.targets[i]);
      const std::span<const RouteStep> route = state.workspace.route();
      if (!queries_.straight) {
        if (found) {
          for (const RouteStep& step : route) out.push_back(portal_midpoint(step.left, step.right));
        }
        out.push_back(queries_.target_points[i]);
      } else if (found && route.empty()) {
        out.push_back(queries_.start_points[i]);
        out.push_back(queries_.target_points[i]);
      } else if (found) {
        state.crossings.clear();
        for (const RouteStep& step : route) {
          // Nodes of a route are in range: the search checked them.
          state.crossings.push_back(Crossing{step.left, step.right, centroid(step.from_node),
                                             centroid(step.to_node)});
        }
        const FunnelResult pulled = pull_string(queries_.start_points[i],
                                                queries_.target_points[i], state.crossings, out);
        if (pulled.status != FunnelStatus::ok) {
          QueryFailure failure{.kind = QueryFailure::Kind::funnel, .query = i};
          failure.funnel = pulled;
          failure.crossings = route.size();
          if (names_crossing(pulled.status)) {
            const RouteStep& step = route[pulled.crossing];
            failure.from_node = step.from_node;
            failure.to_node = step.to_node;
            failure.edge = step.edge;
          }
          return fail(std::move(failure));
        }
      }
      routes_.offsets_[i + 1] = static_cast<std::int64_t>(out.size() - before);
      routes_.reached_[i] = found ? 1 : 0;
      return true;
    } catch (CoreFailure& core) {
      QueryFailure failure{.kind = QueryFailure::Kind::broken_data, .query = i};
      // Moved, not copied: nothing here may allocate (and throw) in a
      // noexcept function.
      failure.message = std::move(core.message);
      failure.node = core.node;
      return fail(std::move(failure));
    } catch (const AllocationFailure& allocation) {
      QueryFailure failure{.kind = QueryFailure::Kind::out_of_memory, .query = i};
      failure.bytes = allocation.bytes;
      return fail(std::move(failure));
    } catch (...) {  // std::bad_alloc from the vectors, or the failure's own text
      return fail(QueryFailure{.kind = QueryFailure::Kind::out_of_memory, .query = i});
    }
  }

  // Whether query i's start and target points are finite and may lie in
  // their nodes, as far as the nodes' portals show; else the query fails.
  // The nodes are in range: the caller checked every start and target.
  bool ends_fit(std::size_t i) noexcept {
    const Point ends[2] = {queries_.start_points[i], queries_.target_points[i]};
    for (const bool target : {false, true}) {
      const Point p = ends[target];
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
        QueryFailure failure{.kind = QueryFailure::Kind::funnel, .query = i};
        failure.funnel = FunnelResult{
            target ? FunnelStatus::target_point : FunnelStatus::start_point, 0, 0};
        return fail(std::move(failure));
      }
    }
    // Both records, then both runs, asked for before either is used: on a
    // mesh larger than the caches the four misses come in two rounds, not
    // four one after the other (the target's run is none the search needs).
    const Node nodes[2] = {queries_.nodes[queries_.starts[i]], queries_.nodes[queries_.targets[i]]};
    for (const Node& node : nodes) prefetch_run(node);
    for (const bool target : {false, true}) {
      const std::optional<BeyondPortal> beyond =
          beyond_portal(ends[target], nodes[target], queries_.edges);
      if (!beyond) continue;
      QueryFailure failure{.kind = QueryFailure::Kind::outside, .query = i};
      failure.target_point = target;
      failure.beyond = *beyond;
      return fail(std::move(failure));
    }
    return true;
  }

  // A hint: the first and last cache line of the node's run, when the run
  // starts within the edges (no address past them is formed).
  void prefetch_run(const Node& node) const noexcept {
    const std::size_t size = queries_.edges.size();
    if (node.edge_start >= size || node.edge_count == 0) return;
    const std::size_t last = std::min<std::uint64_t>(size - node.edge_start, node.edge_count) - 1;
    const std::byte* run = queries_.edges.bytes() + node.edge_start * sizeof(Edge);
    __builtin_prefetch(run);
    __builtin_prefetch(run + last * sizeof(Edge));
  }

  Point centroid(std::uint64_t node) const noexcept {
    return queries_.nodes.field<Point>(node, offsetof(Node, centroid));
  }

  // Keeps the failure of the query with the least index: every query before
  // it is still answered, so which one that is does not depend on threads.
  bool fail(QueryFailure failure) noexcept {
    std::lock_guard lock(failure_mutex_);
    if (!failure_ || failure.query < failure_->query) {
      first_failed_.store(failure.query, std::memory_order_relaxed);
      failure_.emplace(std::move(failure));
    }
    return false;
  }

  const BatchQueries& queries_;
  BatchRoutes routes_;
  std::atomic<std::size_t> next_chunk_{0};
  std::atomic<std::size_t> first_failed_;
  std::atomic<bool> stopped_{false};
  std::mutex failure_mutex_;
  std::optional<QueryFailure> failure_;
};

void BatchRoutes::copy_points(Point* out) const noexcept {
  const std::size_t q = size();
  for (std::size_t chunk = 0; chunk < chunks_.size(); ++chunk) {
    const std::size_t first = chunk * chunk_size_, end = std::min(q, first + chunk_size_);
    const std::size_t count = static_cast<std::size_t>(offsets_[end] - offsets_[first]);
    if (count == 0) continue;
    const std::vector<Point>& points = worker_points_[chunks_[chunk].worker];
    std::memcpy(out, points.data() + chunks_[chunk].first_point, count * sizeof(Point));
    out += count;
  }
}

BatchOutcome run_batch(const BatchQueries& queries, std::size_t threads,
                       const std::function<bool()>& poll) {
  const std::size_t q = queries.starts.size();
  threads = std::max<std::size_t>(1, std::min(threads, q));
  BatchRun run(queries, threads);
  threads = std::min(threads, std::max<std::size_t>(1, run.chunk_count()));

  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (std::size_t worker = 1; worker < threads; ++worker) {
    try {
      {
        std::lock_guard lock(mutex);
        ++running;
      }
      workers.emplace_back([&, worker] {
        run.work(worker, nullptr);
        std::lock_guard lock(mutex);
        --running;
        finished.notify_one();
      });
    } catch (...) {  // no more threads to be had (std::system_error): fewer work
      std::lock_guard lock(mutex);
      --running;
      break;
    }
  }
  Poller poller(poll);
  run.work(0, &poller);
  {
    std::unique_lock lock(mutex);
    while (running > 0) {
      if (finished.wait_for(lock, kPollInterval, [&] { return running == 0; })) break;
      lock.unlock();
      const bool go_on = poll();
      lock.lock();
      if (!go_on) run.stop();
    }
  }
  for (std::thread& worker : workers) worker.join();
  return std::move(run).finish();
}

std::size_t worker_threads(std::uint64_t threads) noexcept {
  const std::size_t cores = usable_cores();
  return threads == 0 || threads > cores ? cores : static_cast<std::size_t>(threads);
}

std::size_t usable_cores() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace meshway::tools
