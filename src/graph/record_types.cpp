/*
 * Assembles the NumPy structured types for graph records one field at a time. Each descriptor is
 * obtained and checked, then moved into an array that make_record_type combines into one type. The
 * fields follow the member order of the C++ records, with point_record_type supplying the nested
 * ones.
 */
#include "graph/record_types.hpp"

#include "boundary/numpy_api.hpp"
#include "geometry/point_record_type.hpp"

namespace meshway::py {

// Nothing is cached: every call builds its types anew.

Result<Ref> node_record_type() {
  Result<Ref> centroid = point_record_type();
  if (!centroid) return std::move(centroid).failure();
  Result<Ref> edge_start = numpy::descriptor_from_type(numpy::kULong);
  if (!edge_start) return std::move(edge_start).failure();
  Result<Ref> edge_count = numpy::descriptor_from_type(numpy::kULong);
  if (!edge_count) return std::move(edge_count).failure();
  // The sizes add up to the record's 24 bytes: 8 for the nested point and 8 for each integer.
  numpy::RecordField fields[] = {{"centroid", std::move(*centroid)},
                                 {"edge_start", std::move(*edge_start)},
                                 {"edge_count", std::move(*edge_count)}};
  return numpy::make_record_type(fields);
}

Result<Ref> edge_record_type() {
  Result<Ref> to = numpy::descriptor_from_type(numpy::kULong);
  if (!to) return std::move(to).failure();
  Result<Ref> cost = numpy::descriptor_from_type(numpy::kUInt);
  if (!cost) return std::move(cost).failure();
  // Left and right each need a call of their own, since the reference obtained is moved into its
  // field entry.
  Result<Ref> left = point_record_type();
  if (!left) return std::move(left).failure();
  Result<Ref> right = point_record_type();
  if (!right) return std::move(right).failure();
  // The unused tail is declared as a field as well: the others end at byte 28, and these 4 bytes
  // bring the item to sizeof(Edge), 32.
  Result<Ref> padding = numpy::descriptor_from_type(numpy::kUInt);
  if (!padding) return std::move(padding).failure();
  numpy::RecordField fields[] = {{"to", std::move(*to)},
                                 {"cost", std::move(*cost)},
                                 {"left", std::move(*left)},
                                 {"right", std::move(*right)},
                                 {"padding", std::move(*padding)}};
  return numpy::make_record_type(fields);
}

}  // namespace meshway::py
