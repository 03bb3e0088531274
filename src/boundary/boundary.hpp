// The module's layer over the interpreter's C API: owning handles, failures
// and how they reach Python, argument binding, one-time cells, and the NumPy
// access and borrow tracking of record arrays.
#pragma once

#include "boundary/arguments.hpp"
#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "boundary/once.hpp"
#include "boundary/text.hpp"
