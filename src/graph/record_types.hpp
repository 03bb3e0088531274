// The NumPy data types of Node and Edge records, against which the arrays
// given to find_path are checked.
#pragma once

#include "boundary/failure.hpp"
#include "boundary/handle.hpp"

namespace meshway::py {

/// A new structured data type laid out as a Node record: centroid (Point)
/// at 0, edge_start uint64 at 8, edge_count uint64 at 16; item size 24.
Result<Ref> node_record_type();

/// A new structured data type laid out as an Edge record: to uint64 at 0,
/// cost uint32 at 8, left and right (Point) at 12 and 20, padding uint32
/// at 28; item size 32.
Result<Ref> edge_record_type();

}  // namespace meshway::py
