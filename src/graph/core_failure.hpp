// How the search core fails: a broken invariant of the caller's data, or
// memory it could not obtain. Thrown by the core, caught where it is called
// (the Python boundary turns them into the interpreter's exceptions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

namespace meshway {

/// A broken invariant of the data (an index or an edge run out of range):
/// the message and the place of the check that failed.
struct CoreFailure {
  std::string message;
  std::source_location where;
  /// The node whose record or edge broke it, when the search was reading one.
  std::optional<std::uint64_t> node = std::nullopt;
};

/// Memory for the search's work arrays could not be obtained.
struct AllocationFailure {
  std::size_t bytes;
};

}  // namespace meshway
