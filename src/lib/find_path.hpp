// The module's function find_path(nodes, edges, start, target, target_point).
#pragma once

#include <Python.h>

namespace meshway::py {

/// The function's definition: fast calling convention with keywords.
extern PyMethodDef find_path_definition;

}  // namespace meshway::py
