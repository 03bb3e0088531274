// The module meshway_tools._native: the toolkit's loops in C++ on the
// search core, behind the Python layer of meshway_tools: find_paths (the
// batch, find_paths.cpp) and pull_string (one corridor's funnel,
// pull_string_entry.cpp). Single-phase, no state of its own.
#include <Python.h>

#include "boundary/entry_point.hpp"
#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "tools/find_paths.hpp"
#include "tools/pull_string_entry.hpp"

namespace meshway::tools {
namespace {

// Filled when the module is made: the definitions live in other units,
// whose static initialisation need not have run before this one's.
PyMethodDef methods[3] = {};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "meshway_tools._native", "", 0, methods, nullptr, nullptr, nullptr,
    nullptr};

}  // namespace
}  // namespace meshway::tools

extern "C" [[gnu::visibility("default")]] PyObject* PyInit__native() noexcept {
  using namespace meshway;
  return py::entry_point([]() -> py::Result<py::Ref> {
    tools::methods[0] = tools::find_paths_definition;
    tools::methods[1] = tools::pull_string_definition;
    py::Ref module = py::Ref::steal(PyModule_Create(&tools::module_definition));
    if (!module) return py::Failure::fetch_after_failed_call();
    return module;
  });
}
