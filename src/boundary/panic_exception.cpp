/*
 * Makes the exception class once, inside a cell that owns it for the process, so callers must hold
 * the interpreter lock. A failed making is reported, gives the caller null and leaves the cell
 * empty, so the next call tries again.
 */
#include "boundary/panic_exception.hpp"

#include <source_location>
#include <string>
#include <utility>

#include "boundary/failure.hpp"
#include "boundary/failure_report.hpp"
#include "boundary/handle.hpp"
#include "boundary/once.hpp"
#include "boundary/text.hpp"

namespace meshway::py {
namespace {

constexpr const char kPanicName[] = "meshway_runtime.PanicException";
constexpr const char kPanicDoc[] =
    "Raised when native code called from Python fails internally.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that\n"
    "it normally travels all the way up the stack and ends the interpreter.";

// Its reference is never dropped, which keeps the borrowed pointers handed out below valid.
OnceCell<Ref> panic_class_cell;

}  // namespace

PyObject* panic_exception_class() {
  Result<const Ref*> made = panic_class_cell.get_or_make([]() -> Result<Ref> {
    Ref type = Ref::steal(
        PyErr_NewExceptionWithDoc(kPanicName, kPanicDoc, PyExc_BaseException, nullptr));
    if (type) return type;
    // Fetching normally would ask for this very class: take the error raw.
    std::string message = "Failed to initialize new exception type.";
    // Asking for the class here would re-enter the cell this thread is filling and wait forever.
    if (auto error = take_pending_error()) {
      message += ": ";
      message += describe(*error);
    }
    write_failure_report(message, std::source_location::current());
    return Failure::error(PyExc_SystemError, std::move(message));
  });
  return made ? made.value()->get() : nullptr;
}

}  // namespace meshway::py
