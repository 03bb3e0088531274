// Native stack traces for failure reports.
#pragma once

#include <string>

namespace meshway::py {

/// The calling thread's native stack, one frame a line, with function names
/// and source lines where debug information has them.
std::string native_stack_trace();

}  // namespace meshway::py
