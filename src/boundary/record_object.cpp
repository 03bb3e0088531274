#include "boundary/record_object.hpp"

namespace meshway::py {

void deallocate_record_object(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  // The instance's reference to its heap type (taken by tp_alloc, on CPython
  // and PyPy alike) goes with the instance, after its memory.
  const Ref type_reference = Ref::steal(reinterpret_cast<PyObject*>(type));
  type->tp_free(self);
}

bool is_record_class(PyTypeObject* type) noexcept {
  return type->tp_dealloc == &deallocate_record_object;
}

}  // namespace meshway::py
