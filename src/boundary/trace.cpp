/*
 * Walks the native stack with libbacktrace and writes each reported frame as numbered text, with
 * its source position when known. One Frames object passes through the walk as the callback's data
 * and gathers the text. Builds without the library return a fixed sentence.
 */
#include "boundary/trace.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "graph/decimal.hpp"

#if MESHWAY_HAVE_BACKTRACE
#include <backtrace.h>
#endif

namespace meshway::py {

#if MESHWAY_HAVE_BACKTRACE
namespace {

struct Frames {
  std::string text;
  unsigned long long index = 0;
};

// Failures are dropped: the trace just comes out shorter or less detailed.
void ignore_error(void*, const char*, int) {}

int add_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto& frames = *static_cast<Frames*>(data);
  std::string& out = frames.text;
  out += "  ";
  append_decimal(out, frames.index++);
  out += ": ";
  if (function != nullptr) {
    int status = 0;
    // The demangler returns malloc'ed memory, hence std::free. A plain C name such as main fails
    // to demangle and is printed as it is.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(function, nullptr, nullptr, &status), &std::free);
    out += status == 0 && demangled ? demangled.get() : function;
  } else {
    static const char digits[] = "0123456789abcdef";
    out += "0x";
    // Sixteen digits, highest first: 0x1234 prints as 0x0000000000001234.
    for (int shift = 60; shift >= 0; shift -= 4) out += digits[(pc >> shift) & 0xF];
  }
  if (file != nullptr) {
    out += "\n             at ";
    out += file;
    out += ':';
    append_decimal(out, line);
  }
  out += '\n';
  // Zero lets the walk continue; any other value would stop it.
  return 0;
}

backtrace_state* trace_state() {
  // Made once; libbacktrace keeps it for the life of the process.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return state;
}

}  // namespace

std::string native_stack_trace() {
  Frames frames;
  frames.text = "stack backtrace:\n";
  if (backtrace_state* state = trace_state()) {
    // Skipping one frame leaves this function out of its own trace.
    backtrace_full(state, 1, add_frame, ignore_error, &frames);
  }
  return frames.text;
}

#else

std::string native_stack_trace() { return "stack backtrace: not available in this build\n"; }

#endif

}  // namespace meshway::py
