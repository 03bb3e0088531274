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

// The parameters, named once; their order is that of the argument slots.
enum Parameter : std::size_t { kNodes, kEdges, kStart, kTarget, kTargetPoint, kParameterCount };
constexpr std::string_view kParameters[kParameterCount] = {"nodes", "edges", "start", "target",
                                                           "target_point"};
constexpr Signature kSignature{"find_path()", kParameters};

// The arguments once converted. The views hold the arrays' borrows; as
// members they are given back in reverse order, edges first.
struct Arguments {
  RecordArrayView nodes;
  RecordArrayView edges;
  std::uint64_t start;
  std::uint64_t target;
  Point target_point;
};

// Converts the bound slots in parameter order; the first failure wins.
Result<Arguments> convert_arguments(PyObject* const* slots) {
  Result<RecordArrayView> nodes =
      accept_record_array(slots[kNodes], node_record_type, kParameters[kNodes]);
  if (!nodes) return std::move(nodes).failure();
  Result<RecordArrayView> edges =
      accept_record_array(slots[kEdges], edge_record_type, kParameters[kEdges]);
  if (!edges) return std::move(edges).failure();
  Result<std::uint64_t> start = to_u64(slots[kStart]);
  if (!start) return argument_error(kParameters[kStart], std::move(start).failure());
  Result<std::uint64_t> target = to_u64(slots[kTarget]);
  if (!target) return argument_error(kParameters[kTarget], std::move(target).failure());
  Result<Point> target_point = point_from_object(slots[kTargetPoint], kParameters[kTargetPoint]);
  if (!target_point) return std::move(target_point).failure();
  return Arguments{std::move(*nodes), std::move(*edges), *start, *target, *target_point};
}

// The typed step: the search over the arrays in place, then the target
// point after the portal midpoints. A failure is reported here, while the
// caller still holds the views.
Result<Path> search_waypoints(const Arguments& arguments) {
  Result<RecordSpan<Node>> nodes = arguments.nodes.records<Node>();
  if (!nodes) return std::move(nodes).failure();
  Result<RecordSpan<Edge>> edges = arguments.edges.records<Edge>();
  if (!edges) return std::move(edges).failure();
  try {
    std::optional<Path> found = astar_search(*nodes, *edges, arguments.start, arguments.target);
    Path path = found ? std::move(*found) : Path();
    path.push_back(arguments.target_point);
    return path;
  } catch (...) {
    return failure_from_exception();
  }
}

// A new list of new Point objects.
Result<Ref> point_list(const Path& points) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(points.size())));
  if (!list) return Failure::api_failure();
  for (std::size_t i = 0; i < points.size(); ++i) {
    Result<Ref> point = new_point_object(points[i]);
    if (!point) return std::move(point).failure();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), point->release());
  }
  return list;
}

PyObject* find_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&] {
    return answer_call<kParameterCount, convert_arguments, search_waypoints, point_list>(
        kSignature, args, nargs, kwnames);
  });
}

}  // namespace

PyMethodDef find_path_definition = {
    "find_path", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_path)),
    METH_FASTCALL | METH_KEYWORDS, "find_path(nodes, edges, start, target, target_point)\n--\n\n"};

}  // namespace meshway::py
