// The report an internal failure writes to standard error when it happens,
// before anything reaches Python: the thread, the failed check, the message,
// and a native stack trace when MESHWAY_BACKTRACE asks for one.
#pragma once

#include <source_location>
#include <string_view>

namespace meshway::py {

/// Writes
///   thread '{name}' ({id}) failed at {file}:{line}:{column}:
///   {message}
/// after a blank line, then the native stack trace when MESHWAY_BACKTRACE is
/// set to anything but "" or "0", else (on the process's first report only)
/// a note that tells how to get one.
void write_failure_report(std::string_view message, std::source_location where);

/// Writes the whole text with as few system calls as possible, so reports of
/// two threads do not interleave mid-line.
void write_stderr(std::string_view text);

}  // namespace meshway::py
