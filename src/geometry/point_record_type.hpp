// The NumPy data type of a Point record.
#pragma once

#include "boundary/failure.hpp"
#include "boundary/handle.hpp"

namespace meshway::py {

/// A new structured data type laid out as a Point record: x float32 at 0,
/// y float32 at 4, item size 8. Built afresh on every call.
Result<Ref> point_record_type();

}  // namespace meshway::py
