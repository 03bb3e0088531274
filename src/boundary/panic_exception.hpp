// PanicException, the class internal failures are raised as. It derives
// from BaseException, like SystemExit, so that `except Exception:` does not
// swallow a broken mesh. It is not an attribute of the module.
#pragma once

#include <Python.h>

namespace meshway::py {

/// The class (borrowed), made on first need and kept for the process. Null
/// only when it could not be made; the failure report has been written then.
PyObject* panic_exception_class();

}  // namespace meshway::py
