// How every peer is timed, in C++ and (in python_peers.py) in Python alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace bench {

inline volatile std::uint64_t timing_sink;

/// Nanoseconds per call: one call alone when it takes at least min_ns,
/// otherwise the mean over a batch that takes at least min_ns (the first
/// call then serves as warm-up).
template <typename F>
double time_call(F&& call, double min_ns) {
  using Clock = std::chrono::steady_clock;
  auto began = Clock::now();
  timing_sink = call();
  const double first = std::chrono::duration<double, std::nano>(Clock::now() - began).count();
  if (first >= min_ns) return first;
  auto reps = static_cast<std::uint64_t>(min_ns / std::max(first, 1.0)) + 1;
  for (;;) {
    began = Clock::now();
    for (std::uint64_t i = 0; i < reps; ++i) timing_sink = call();
    const double total = std::chrono::duration<double, std::nano>(Clock::now() - began).count();
    if (total >= min_ns) return total / static_cast<double>(reps);
    reps *= 2;
  }
}

}  // namespace bench
