// The differences from CPython 3.11 that the module works around, each
// named once as a capability: 1 where the interpreter the module is built
// for needs the workaround, 0 elsewhere. Code asks for the capability, never
// for the interpreter; this is the one place that knows which is which.
//
// The PyPy workarounds are made and tested for PyPy 7.3.11 (Python 3.9); an
// older PyPy is refused here, at build time. Each was measured on that
// version (see the README, "Known differences on PyPy"); a newer PyPy that
// fixes one keeps the workaround, which is correct there too.
#pragma once

#include <Python.h>

#if defined(PYPY_VERSION)
static_assert(PYPY_VERSION_NUM >= 0x07030b00,
              "meshway needs PyPy 7.3.11 or newer, the oldest it is tested on; this is PyPy "
              PYPY_VERSION);
#define MESHWAY_PYPY 1
#else
#define MESHWAY_PYPY 0
#endif

/// PyType_GetName and PyType_GetQualName are missing (PyPy 3.9, CPython
/// before 3.11): a type's names are read as its __name__ and __qualname__
/// attributes, which a metaclass can answer.
#define MESHWAY_NEEDS_TYPE_NAMES_BY_ATTRIBUTE (MESHWAY_PYPY || PY_VERSION_HEX < 0x030B0000)

/// The type machinery lets Python code subclass a heap type without
/// Py_TPFLAGS_BASETYPE, give its instances a dictionary, make one with
/// object.__new__, call its tp_new with a foreign type and move an instance
/// to another class with __class__: the record classes guard themselves
/// (record_guards.hpp) and accept their own class alone.
#define MESHWAY_NEEDS_OWN_TYPE_GUARDS MESHWAY_PYPY

/// PyFloat_AsDouble does not fall back on __index__ for an object whose type
/// has no __float__: the coordinate conversion does.
#define MESHWAY_NEEDS_FLOAT_THROUGH_INDEX MESHWAY_PYPY

/// PyErr_WriteUnraisable(object) ends the process when repr(object) raises:
/// the report is written without the object, with its repr made first.
#define MESHWAY_NEEDS_UNRAISABLE_WITHOUT_OBJECT MESHWAY_PYPY

/// An empty m_doc leaves the module type's own doc string as the module's
/// __doc__: the module sets "" itself.
#define MESHWAY_NEEDS_MODULE_DOC_SET MESHWAY_PYPY

/// PyErr_Fetch ends the process on the traceback of an exception that a hook
/// raised again after JIT-compiled code had raised and caught it: the calls
/// that run the caller's Python code are made from Python, which takes their
/// exceptions (hooks.hpp).
#define MESHWAY_NEEDS_HOOK_ERRORS_CAUGHT_IN_PYTHON MESHWAY_PYPY

/// PyErr_CheckSignals leaves the signal handlers for the next bytecode the
/// interpreter runs: code that waits with the lock let go (the toolkit's
/// batch) runs a line of Python when it checks for signals.
#define MESHWAY_NEEDS_SIGNALS_RUN_BY_BYTECODE MESHWAY_PYPY
