#include "lib/find_path.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "astar/astar.hpp"
#include "boundary/arguments.hpp"
#include "boundary/conversions.hpp"
#include "boundary/entry_point.hpp"
#include "boundary/handle.hpp"
#include "boundary/record_array.hpp"
#include "geometry/point_class.hpp"
#include "graph/record_types.hpp"

namespace meshway::py {
namespace {

constexpr std::string_view kParameters[] = {"nodes", "edges", "start", "target",
                                            "target_point"};
constexpr Signature kSignature{"find_path()", kParameters};

// Everything between binding and building the result. The two views are
// locals here, so they are given back, edges first, before the caller makes
// any Python object; and before a failure reaches Python.
Result<Path> waypoints(PyObject* const* slots) {
  Result<RecordArrayView> nodes = accept_record_array(slots[0], node_record_type, "nodes");
  if (!nodes) return std::move(nodes).failure();
  Result<RecordArrayView> edges = accept_record_array(slots[1], edge_record_type, "edges");
  if (!edges) return std::move(edges).failure();
  Result<std::uint64_t> start = to_u64(slots[2]);
  if (!start) return argument_error("start", std::move(start).failure());
  Result<std::uint64_t> target = to_u64(slots[3]);
  if (!target) return argument_error("target", std::move(target).failure());
  Result<Point> target_point = point_from_object(slots[4], "target_point");
  if (!target_point) return std::move(target_point).failure();
  Result<RecordSpan<Node>> node_records = nodes->records<Node>();
  if (!node_records) return std::move(node_records).failure();
  Result<RecordSpan<Edge>> edge_records = edges->records<Edge>();
  if (!edge_records) return std::move(edge_records).failure();
  try {
    std::optional<Path> found = astar_search(*node_records, *edge_records, *start, *target);
    Path path = found ? std::move(*found) : Path();
    path.push_back(*target_point);
    return path;
  } catch (...) {
    // Reported here, while the views are still held, as for any failure.
    return failure_from_exception();
  }
}

Result<Ref> find_path_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[std::size(kParameters)];
  if (Status bound = bind_arguments(kSignature, args, static_cast<std::size_t>(nargs), kwnames,
                                    slots);
      !bound) {
    return std::move(bound).failure();
  }
  Result<Path> points = waypoints(slots);
  if (!points) return std::move(points).failure();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(points->size())));
  if (!list) return Failure::api_failure();
  for (std::size_t i = 0; i < points->size(); ++i) {
    Result<Ref> point = new_point_object((*points)[i]);
    if (!point) return std::move(point).failure();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), point->release());
  }
  return list;
}

PyObject* find_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&] { return find_path_body(args, nargs, kwnames); });
}

}  // namespace

PyMethodDef find_path_definition = {
    "find_path", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_path)),
    METH_FASTCALL | METH_KEYWORDS, "find_path(nodes, edges, start, target, target_point)\n--\n\n"};

}  // namespace meshway::py
