// The module meshway: its static definition, the module body, and the export
// PyInit_meshway, which makes the module once per process and hands out that
// same object on every later import.
#include <Python.h>

#include <string>
#include <string_view>

#include "boundary/entry_point.hpp"
#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "boundary/interpreter.hpp"
#include "boundary/once.hpp"
#include "boundary/text.hpp"
#include "geometry/point_class.hpp"
#include "graph/record_classes.hpp"
#include "lib/find_path.hpp"

namespace meshway::py {
namespace {

// Single-phase, no state: the module object itself is the process-wide value.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "meshway", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// The C-API version the module is built for.
constexpr int kApiVersion = 1013;

// The first cell keeps the finished module that PyInit_meshway shares out; the other two keep
// attribute names that are made once and then reused.
OnceCell<Ref> module_cell;
OnceCell<Ref> all_name_cell;
OnceCell<Ref> name_name_cell;

Result<Ref> string_from(std::string_view text) {
  Ref string =
      Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!string) return Failure::api_failure();
  return string;
}

// The pointer returned is borrowed: the cell keeps the reference, so callers must not release it.
Result<PyObject*> interned(OnceCell<Ref>& cell, std::string_view text) {
  Result<const Ref*> name = cell.get_or_make([text]() -> Result<Ref> {
    Result<Ref> made = string_from(text);
    if (!made) return made;
    // Ownership leaves the handle first, because interning may drop this string and put another in
    // the pointer. Stealing afterwards takes whichever string the pointer ends up with.
    PyObject* string = made->release();
    PyUnicode_InternInPlace(&string);  // may swap in the interned twin
    return Ref::steal(string);
  });
  if (!name) return std::move(name).failure();
  return name.value()->get();
}

// Puts `name` into the module's __all__ (made by the first add), then sets
// the attribute.
Status add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  Result<PyObject*> all_name = interned(all_name_cell, "__all__");
  if (!all_name) return std::move(all_name).failure();
  Ref all = Ref::steal(PyObject_GetAttr(module, all_name.value()));
  if (!all) {
    Failure lookup = Failure::fetch_after_failed_call();
    // A module without __all__ gives AttributeError, which is the normal case for the first add.
    // Any other lookup error is passed on rather than hidden behind a new list.
    if (!PyErr_GivenExceptionMatches(lookup.type(), PyExc_AttributeError)) return lookup;
    all = Ref::steal(PyList_New(0));
    if (!all) return Failure::api_failure();
    // The module and the local handle now share one list, so the append below shows up in __all__
    // without setting it again.
    if (PyObject_SetAttr(module, all_name.value(), all.get()) < 0) {
      return Failure::fetch_after_failed_call();
    }
  } else if (!PyList_Check(all.get())) {
    // An __all__ that exists but is not a list is refused, since PyList_Append works only on
    // lists.
    return Failure::cast_error(all.get(), reinterpret_cast<PyObject*>(&PyList_Type));
  }
  // The append comes before the attribute is set, so a failure below leaves the name listed
  // without its attribute; create_module then gives up the whole module.
  if (PyList_Append(all.get(), name) < 0) {
    return Failure::internal_with_python_error("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name, value) < 0) return Failure::fetch_after_failed_call();
  return Status::success();
}

// Obtains the class and publishes it under `name`. A failure to make it becomes a RuntimeError
// naming the class, with the original exception attached as its cause.
Status add_class(PyObject* module, std::string_view name, Result<PyTypeObject*> (*obtain)()) {
  Result<PyTypeObject*> type = obtain();
  if (!type) {
    Failure cause = std::move(type).failure();
    std::string message = "An error occurred while initializing class ";
    message += name;
    Failure failure = Failure::error(PyExc_RuntimeError, std::move(message));
    // Either instance may be null; the RuntimeError is then still returned, only without its
    // cause.
    PyObject* instance = failure.instance();
    PyObject* cause_instance = cause.instance();
    if (instance != nullptr && cause_instance != nullptr) {
      // SetCause takes over the reference it is given.
      PyException_SetCause(instance, Ref::borrow(cause_instance).release());
    }
    return failure;
  }
  Result<Ref> name_string = string_from(name);
  if (!name_string) return std::move(name_string).failure();
  return add_to_module(module, name_string->get(), reinterpret_cast<PyObject*>(type.value()));
}

// Builds the function object by hand from its static definition, so that it can carry the module's
// own name, and publishes it under the name the function itself reports.
Status add_find_path(PyObject* module) {
  Result<PyObject*> name_name = interned(name_name_cell, "__name__");
  if (!name_name) return std::move(name_name).failure();
  PyObject* dictionary = PyModule_GetDict(module);  // borrowed
  if (dictionary == nullptr) return Failure::api_failure();
  // PyObject_GetItem returns a new reference, so it is stolen here, unlike the borrowed dictionary
  // it reads from.
  Ref module_name = Ref::steal(PyObject_GetItem(dictionary, name_name.value()));
  if (!module_name) {
    discard_pending_error();  // whatever it was, the failure is the missing name
    return Failure::error(PyExc_AttributeError, "__name__");
  }
  if (!PyUnicode_Check(module_name.get())) {
    return Failure::cast_error(module_name.get(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
  }
  // The module is passed as the function's self and its name becomes __module__. The last argument
  // is null because the definition does not use METH_METHOD. The function keeps a pointer to the
  // definition, which therefore has to have static lifetime.
  Ref function =
      Ref::steal(PyCMethod_New(&find_path_definition, module, module_name.get(), nullptr));
  if (!function) return Failure::fetch_after_failed_call();
  // Read back from the function, so the attribute and the __all__ entry follow the name in the
  // definition without a second copy of it here.
  Ref function_name = Ref::steal(PyObject_GetAttr(function.get(), name_name.value()));
  if (!function_name) return Failure::fetch_after_failed_call();
  if (!PyUnicode_Check(function_name.get())) {
    return Failure::cast_error(function_name.get(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
  }
  return add_to_module(module, function_name.get(), function.get());
}

// Fills a new module and stops at the first failure, leaving whatever was already added for the
// caller to drop along with the module.
Status module_body(PyObject* module) {
  if (MESHWAY_NEEDS_MODULE_DOC_SET) {
    Result<Ref> empty = string_from("");
    if (!empty) return std::move(empty).failure();
    if (PyObject_SetAttrString(module, "__doc__", empty->get()) < 0) {
      return Failure::fetch_after_failed_call();
    }
  }
  // The order of these calls is the order of __all__: on a fresh module it ends as Point, Node,
  // Edge, find_path.
  if (Status added = add_class(module, "Point", obtain_point_class); !added) return added;
  if (Status added = add_class(module, "Node", obtain_node_class); !added) return added;
  if (Status added = add_class(module, "Edge", obtain_edge_class); !added) return added;
  return add_find_path(module);
}

Result<Ref> create_module() {
  // Calling PyModule_Create2 directly passes kApiVersion to the interpreter's version check, where
  // the PyModule_Create macro would pass the version of the headers.
  Ref module = Ref::steal(PyModule_Create2(&module_definition, kApiVersion));
  if (!module) return Failure::fetch_after_failed_call();
  // On failure the new module goes with `module`; the cell stays empty.
  if (Status filled = module_body(module.get()); !filled) return std::move(filled).failure();
  return module;
}

}  // namespace
}  // namespace meshway::py

// The interpreter finds this symbol by name when it imports the module, hence the C linkage and
// the default visibility.
extern "C" [[gnu::visibility("default")]] PyObject* PyInit_meshway() noexcept {
  using namespace meshway::py;
  return entry_point([]() -> Result<Ref> {
    // The body runs only while the cell is empty, so an import after a failed one starts again
    // with a new module.
    Result<const Ref*> module = module_cell.get_or_make(create_module);
    if (!module) return std::move(module).failure();
    // The importer receives a reference of its own, and the cell keeps the one it holds for later
    // imports.
    return module.value()->share();
  });
}
