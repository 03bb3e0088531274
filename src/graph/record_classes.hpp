// The Python classes Node and Edge, each holding one record.
#pragma once

#include <Python.h>

#include "boundary/failure.hpp"
#include "boundary/handle.hpp"

namespace meshway::py {

/// Make the classes from their type specifications (new references).
Result<Ref> make_node_class();
Result<Ref> make_edge_class();

/// The classes from their process-wide cells (borrowed), made and stored
/// there on first need.
Result<PyTypeObject*> obtain_node_class();
Result<PyTypeObject*> obtain_edge_class();

}  // namespace meshway::py
