/*
 * Defines malloc, calloc, realloc, free, mmap and munmap for the whole program, passes the calls
 * on to the C library or the kernel, and tallies them between start_counting and stop_counting. A
 * block obtained in that time is entered by address in a fixed table with its size and chain;
 * freeing or resizing looks the address up again to correct the live total. The hooks share the
 * table, the total and the counts as plain globals, so a counted stretch has to be
 * single-threaded.
 */
#include "alloc_count.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
// glibc's own entry points: calling malloc from inside the malloc defined below would recurse.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace bench {
namespace {

// Open addressing from block address to (requested size, chain); used only
// while counting, so it never allocates.
struct Slot {
  void* ptr;
  std::size_t size;
  std::size_t chain;
};
constexpr std::size_t kSlots = std::size_t{1} << 16;
Slot slots[kSlots];
bool counting = false;
std::size_t live = 0;
AllocationCounts counts;

std::size_t slot_of(void* ptr) {
  auto h = reinterpret_cast<std::uintptr_t>(ptr);
  // Drops the low four bits, which are zero in 16-byte aligned blocks, and then uses the top 16
  // bits of the product, giving 0 to 65535.
  h = (h >> 4) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 48) & (kSlots - 1);
}

// Needs an empty slot to stop at and does not look for an existing record of ptr, so an address
// has to be forgotten before it is entered again.
void remember(void* ptr, std::size_t size, std::size_t chain) {
  for (std::size_t i = slot_of(ptr);; i = (i + 1) & (kSlots - 1)) {
    if (slots[i].ptr == nullptr) {
      slots[i] = {ptr, size, chain};
      return;
    }
  }
}

// Removes the record of `ptr` and returns it, or a record of size 0.
Slot forget(void* ptr) {
  std::size_t i = slot_of(ptr);
  while (slots[i].ptr != nullptr && slots[i].ptr != ptr) i = (i + 1) & (kSlots - 1);
  if (slots[i].ptr == nullptr) return {nullptr, 0, AllocationCounts::kChains};
  const Slot found = slots[i];
  // Backward-shift deletion keeps probe runs unbroken.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & (kSlots - 1); slots[j].ptr != nullptr; j = (j + 1) & (kSlots - 1)) {
    const std::size_t home = slot_of(slots[j].ptr);
    // A record moves back only if the hole lies on its probe path. With home 5, hole 6 and j 7 the
    // distances are 2 and 1, so it moves; with home 7 they are 0 and 1, so it stays.
    if (((j - home) & (kSlots - 1)) >= ((j - hole) & (kSlots - 1))) {
      slots[hole] = slots[j];
      hole = j;
    }
  }
  slots[hole] = {nullptr, 0, 0};
  return found;
}

std::size_t new_chain(char kind, std::size_t size) {
  // Once kChains chains exist this gives kChains, meaning untracked; calls and live bytes are
  // still counted.
  const std::size_t chain = counts.chains < AllocationCounts::kChains ? counts.chains++
                                                                      : AllocationCounts::kChains;
  if (chain < AllocationCounts::kChains) {
    counts.chain_kind[chain] = kind;
    counts.chain_bytes[chain] = size;
  }
  return chain;
}

void grow_live(std::size_t size) {
  live += size;
  if (live > counts.live_peak) counts.live_peak = live;
}

}  // namespace

void start_counting() {
  std::memset(static_cast<void*>(slots), 0, sizeof slots);
  counts = AllocationCounts{};
  live = 0;
  counting = true;
}

AllocationCounts stop_counting() {
  counting = false;
  return counts;
}

}  // namespace bench

using namespace bench;

extern "C" void* malloc(std::size_t size) {
  void* p = __libc_malloc(size);
  if (counting && p != nullptr) {
    ++counts.calls;
    remember(p, size, new_chain('m', size));
    grow_live(size);
  }
  return p;
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
  void* p = __libc_calloc(count, size);
  if (counting && p != nullptr) {
    ++counts.calls;
    // The product cannot overflow here, because __libc_calloc returns null in that case.
    remember(p, count * size, new_chain('c', count * size));
    grow_live(count * size);
  }
  return p;
}

extern "C" void* realloc(void* old, std::size_t size) {
  void* p = __libc_realloc(old, size);
  if (counting && p != nullptr) {
    ++counts.calls;
    std::size_t chain;
    if (old == nullptr) {
      chain = new_chain('r', size);
    } else {
      // A block from before counting comes back with size 0 and no chain, so live is unchanged and
      // a chain is opened for it if there is room. This must precede remember, since p may equal
      // old.
      const Slot was = forget(old);
      live -= was.size;
      chain = was.chain < AllocationCounts::kChains ? was.chain : new_chain('r', size);
      if (chain < AllocationCounts::kChains && size > counts.chain_bytes[chain]) {
        counts.chain_bytes[chain] = size;
      }
    }
    remember(p, size, chain);
    grow_live(size);
  }
  return p;
}

extern "C" void free(void* p) {
  if (counting && p != nullptr) live -= forget(p).size;
  __libc_free(p);
}

// The core maps its blocks on the largest graphs: counted as 'M' chains.
// The C library's own mappings (malloc's) do not come through here.
extern "C" void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  const long result = syscall(SYS_mmap, addr, length, prot, flags, fd, offset);
  void* p = result < 0 && result > -4096 ? MAP_FAILED : reinterpret_cast<void*>(result);
  if (result < 0 && result > -4096) errno = static_cast<int>(-result);
  if (counting && p != MAP_FAILED) {
    ++counts.calls;
    remember(p, length, new_chain('M', length));
    grow_live(length);
  }
  return p;
}

extern "C" int munmap(void* addr, std::size_t length) {
  if (counting) live -= forget(addr).size;
  const long result = syscall(SYS_munmap, addr, length);
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return 0;
}
