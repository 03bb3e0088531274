/*
 * Turns a failed bounds check into a thrown CoreFailure whose message carries the two numbers that
 * clash. The inline edge-run check in the header calls in here only once it has failed, so no text
 * is built for a valid run. Both entry points end in one helper that does the throwing.
 */
#include "graph/graph.hpp"

#include <string>
#include <utility>

#include "graph/decimal.hpp"

namespace meshway {
namespace {

[[noreturn]] void fail_with_values(const char* first, std::uint64_t a,
                                   const char* second, std::uint64_t b,
                                   std::source_location where,
                                   std::optional<std::uint64_t> node) {
  std::string message(first);
  append_decimal(message, a);
  message += second;
  append_decimal(message, b);
  throw CoreFailure{std::move(message), where, node};
}

}  // namespace

void fail_index_out_of_bounds(std::uint64_t len, std::uint64_t index,
                              std::source_location where, std::optional<std::uint64_t> node) {
  fail_with_values("index out of bounds: the len is ", len, " but the index is ", index,
                   where, node);
}

namespace detail {

// The branches mirror the order of the caller's test, so a start beyond the array is reported even
// when the sum would wrap too.
void fail_edge_run(std::uint64_t start, std::uint64_t count, std::uint64_t len,
                   std::source_location where, std::optional<std::uint64_t> node) {
  if (start > len) {
    fail_with_values("range start index ", start, " out of range for slice of length ",
                     len, where, node);
  }
  const std::uint64_t end = start + count;  // wraps modulo 2^64 on purpose
  // With len 8, start 5 and count 10 give end 15, reported here; a count of 2^64 - 2 wraps to end
  // 3, below start, and is reported last.
  if (end >= start) {
    fail_with_values("range end index ", end, " out of range for slice of length ", len,
                     where, node);
  }
  fail_with_values("slice index starts at ", start, " but ends at ", end, where, node);
}

}  // namespace detail
}  // namespace meshway
