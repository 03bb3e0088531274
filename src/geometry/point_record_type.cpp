/*
 * Describes a point to NumPy by obtaining one float32 descriptor per coordinate and handing both
 * to the record maker, stopping at the first failure.
 */
#include "geometry/point_record_type.hpp"

#include "boundary/numpy_api.hpp"

namespace meshway::py {

Result<Ref> point_record_type() {
  Result<Ref> x = numpy::descriptor_from_type(numpy::kFloat);
  if (!x) return std::move(x).failure();
  Result<Ref> y = numpy::descriptor_from_type(numpy::kFloat);
  if (!y) return std::move(y).failure();
  numpy::RecordField fields[] = {{"x", std::move(*x)}, {"y", std::move(*y)}};
  return numpy::make_record_type(fields);
}

}  // namespace meshway::py
