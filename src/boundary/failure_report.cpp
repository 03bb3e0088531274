/*
 * Composes the whole report in one string (thread line, message, then trace or note) and hands it
 * to write_stderr in one piece. The environment is read again for each report.
 */
#include "boundary/failure_report.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boundary/trace.hpp"
#include "graph/decimal.hpp"

namespace meshway::py {
namespace {

// A thread that was never named shows the process's own name.
std::string thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  const std::string_view process = program_invocation_short_name;
  // Linux keeps 15 bytes of a thread name, so the process name is cut to match:
  // "meshway-worker-main" is compared as "meshway-worker-".
  if (std::string_view(name) == process.substr(0, 15)) return "<unnamed>";
  return name;
}

bool native_trace_requested() {
  const char* setting = std::getenv("MESHWAY_BACKTRACE");
  return setting != nullptr && std::strcmp(setting, "0") != 0 && setting[0] != '\0';
}

// Cleared by exchange, so of two threads failing at once just one adds the note. A report that
// carries a trace leaves it set.
std::atomic<bool> first_report{true};

}  // namespace

void write_failure_report(std::string_view message, std::source_location where) {
  std::string report = "\nthread '";
  report += thread_name();
  report += "' (";
  append_decimal(report, ::gettid());
  report += ") failed at ";
  report += where.file_name();
  report += ':';
  append_decimal(report, where.line());
  report += ':';
  append_decimal(report, where.column());
  report += ":\n";
  report += message;
  report += '\n';
  if (native_trace_requested()) {
    report += native_stack_trace();
  } else if (first_report.exchange(false)) {
    report +=
        "note: run with `MESHWAY_BACKTRACE=1` environment variable to display a native "
        "stack trace\n";
  }
  write_stderr(report);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    // A partial write goes round again with the rest; any error but EINTR drops the remaining text
    // silently.
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace meshway::py
