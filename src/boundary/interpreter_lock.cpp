/*
 * Runs pending signal handlers for code that holds the interpreter lock: PyErr_CheckSignals first,
 * then, only where the capability asks for it, a trivial Python expression evaluated in a
 * dictionary made once and kept.
 */
#include "boundary/interpreter_lock.hpp"

#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "boundary/interpreter.hpp"
#include "boundary/once.hpp"

namespace meshway::py {

int run_signal_handlers() {
  if (PyErr_CheckSignals() != 0) return -1;
  if (!MESHWAY_NEEDS_SIGNALS_RUN_BY_BYTECODE) return 0;
  static OnceCell<Ref> globals_cell;
  Result<const Ref*> globals = globals_cell.get_or_make([]() -> Result<Ref> {
    Ref globals = Ref::steal(PyDict_New());
    if (!globals) return Failure::fetch_after_failed_call();
    return globals;
  });
  if (!globals) {
    std::move(globals).failure().raise();
    return -1;
  }
  // One line of Python, so that the interpreter runs the handlers now.
  Ref done = Ref::steal(PyRun_String("None", Py_eval_input, (*globals)->get(), (*globals)->get()));
  // An exception from a handler shows up as a failed evaluation and stays pending for the caller.
  if (!done) return -1;
  return 0;
}

}  // namespace meshway::py
