// Placeholder until the NumPy-facing function lands.
#include "lib/find_path.hpp"

namespace meshway::py {
namespace {
PyObject* find_path(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "find_path");
  return nullptr;
}
}  // namespace

PyMethodDef find_path_definition = {
    "find_path", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_path)),
    METH_FASTCALL | METH_KEYWORDS, "find_path(nodes, edges, start, target, target_point)\n--\n\n"};
}  // namespace meshway::py
