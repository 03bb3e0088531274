// Counting of heap allocations: the benchmark binary replaces malloc, calloc,
// realloc and free with thin forwarders to the C library that, while
// counting is on, record the requested sizes and the live total.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

struct AllocationCounts {
  std::size_t calls = 0;        // malloc, calloc and realloc calls
  std::size_t live_peak = 0;    // most requested bytes live at once
  // Every block followed through its reallocations: its largest size.
  static constexpr std::size_t kChains = 16;
  std::size_t chains = 0;
  std::size_t chain_bytes[kChains] = {};
  char chain_kind[kChains] = {};  // 'm' malloc, 'c' calloc, 'r' realloc from null, 'M' mmap
};

void start_counting();
AllocationCounts stop_counting();

}  // namespace bench
