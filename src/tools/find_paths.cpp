#include "tools/find_paths.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary/arguments.hpp"
#include "boundary/conversions.hpp"
#include "boundary/entry_point.hpp"
#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "boundary/interpreter_lock.hpp"
#include "boundary/numpy_api.hpp"
#include "boundary/once.hpp"
#include "boundary/record_array.hpp"
#include "graph/decimal.hpp"
#include "graph/record_types.hpp"
#include "tools/batch.hpp"
#include "tools/funnel_text.hpp"

namespace meshway::tools {
namespace {

using py::Failure;
using py::Ref;
using py::Result;

// The parameters, named once; their order is that of the argument slots.
enum Parameter : std::size_t {
  // These values index both kParameters and the bound slots, so an enumerator moved or added needs
  // the same change in the table of names and in the signature text of find_paths_definition.
  // kParameterCount sizes the table and must stay last.
  kNodes,
  kEdges,
  kStarts,
  kTargets,
  kTargetPoints,
  kStartPoints,
  kStraight,
  kThreads,
  kParameterCount
};
constexpr std::string_view kParameters[kParameterCount] = {
    "nodes", "edges", "starts", "targets", "target_points", "start_points", "straight", "threads"};
constexpr py::Signature kSignature{"find_paths()", kParameters};

Failure value_error(std::string message) {
  return Failure::error(PyExc_ValueError, std::move(message));
}

Failure count_mismatch(std::string_view name, std::size_t count, std::size_t queries) {
  return value_error(
      py::argument_message(name, " holds ", count, " values, but 'starts' holds ", queries));
}

// The int64 indices as nodes: IndexError for the first one that is none.
Result<std::vector<std::uint64_t>> node_indices(const py::numpy::StridedView& indices,
                                                std::size_t node_count, std::string_view name) {
  std::vector<std::uint64_t> nodes(indices.rows);
  for (std::size_t i = 0; i < indices.rows; ++i) {
    const auto index = indices.at<std::int64_t>(i);
    if (index < 0 || static_cast<std::uint64_t>(index) >= node_count) {
      return Failure::error(PyExc_IndexError,
                            py::argument_message(name, ": query ", i, " asks for node ", index,
                                                 ", but 'nodes' has ", node_count));
    }
    nodes[i] = static_cast<std::uint64_t>(index);
  }
  return nodes;
}

// The record types, built once for the process: unlike find_path's, they
// are never handed to anyone, so nobody can rename their fields.
template <Result<Ref> (*make)()>
Result<Ref> kept_record_type() {
  // A static in a template is separate for each `make`, so the node type and the edge type each
  // have a cell of their own.
  static py::OnceCell<Ref> cell;
  Result<const Ref*> kept = cell.get_or_make(make);
  if (!kept) return std::move(kept).failure();
  return (*kept)->share();
}

// The arguments once converted. The views hold the arrays' borrows and the
// pins keep NumPy from resizing them under the searches; as members they are
// given back in reverse order: the pins, then edges, then nodes.
struct Arguments {
  py::RecordArrayView nodes;
  py::RecordArrayView edges;
  Ref nodes_pin;
  Ref edges_pin;
  std::vector<std::uint64_t> starts;  // each less than the node count
  std::vector<std::uint64_t> targets;
  std::vector<Point> target_points;
  std::vector<Point> start_points;
  bool straight;
  std::size_t threads;  // as worker_threads gives them
};

// constinit makes the compiler reject any initialiser that would have to run at startup, so both
// are ready before the first call. They last across calls, one for each record type.
constinit py::KnownRecordTypes known_node_types, known_edge_types;

Result<Arguments> convert_arguments(PyObject* const* slots) {
  Result<py::RecordArrayView> nodes =
      py::accept_record_array(slots[kNodes], kept_record_type<py::node_record_type>,
                              kParameters[kNodes], &known_node_types);
  if (!nodes) return std::move(nodes).failure();
  Result<py::RecordArrayView> edges =
      py::accept_record_array(slots[kEdges], kept_record_type<py::edge_record_type>,
                              kParameters[kEdges], &known_edge_types);
  if (!edges) return std::move(edges).failure();
  Result<Ref> nodes_pin = py::numpy::pinned_against_resize(slots[kNodes]);
  if (!nodes_pin) return std::move(nodes_pin).failure();
  Result<Ref> edges_pin = py::numpy::pinned_against_resize(slots[kEdges]);
  if (!edges_pin) return std::move(edges_pin).failure();
  Result<py::numpy::StridedView> starts =
      py::numpy::view_array(slots[kStarts], kParameters[kStarts], py::numpy::kLong, 0);
  if (!starts) return std::move(starts).failure();
  const std::size_t queries = starts->rows;
  Result<py::numpy::StridedView> targets =
      py::numpy::view_array(slots[kTargets], kParameters[kTargets], py::numpy::kLong, 0);
  if (!targets) return std::move(targets).failure();
  if (targets->rows != queries) return count_mismatch(kParameters[kTargets], targets->rows, queries);
  // Every start, then every target, against the node count: before any
  // search, and each value read once.
  Result<RecordSpan<Node>> records = nodes->records<Node>();
  if (!records) return std::move(records).failure();
  Result<std::vector<std::uint64_t>> start_nodes =
      node_indices(*starts, records->size(), kParameters[kStarts]);
  if (!start_nodes) return std::move(start_nodes).failure();
  Result<std::vector<std::uint64_t>> target_nodes =
      node_indices(*targets, records->size(), kParameters[kTargets]);
  if (!target_nodes) return std::move(target_nodes).failure();
  Result<py::numpy::StridedView> target_points =
      py::numpy::view_array(slots[kTargetPoints], kParameters[kTargetPoints], py::numpy::kFloat, 2);
  if (!target_points) return std::move(target_points).failure();
  if (target_points->rows != queries) {
    return count_mismatch(kParameters[kTargetPoints], target_points->rows, queries);
  }
  std::vector<Point> target_xy = py::numpy::copied_points(*target_points);
  const int straight = PyObject_IsTrue(slots[kStraight]);
  if (straight < 0) return Failure::fetch_after_failed_call();
  std::vector<Point> start_xy;
  if (slots[kStartPoints] != Py_None) {
    Result<py::numpy::StridedView> given =
        py::numpy::view_array(slots[kStartPoints], kParameters[kStartPoints], py::numpy::kFloat, 2);
    if (!given) return std::move(given).failure();
    if (given->rows != queries) return count_mismatch(kParameters[kStartPoints], given->rows, queries);
    start_xy = py::numpy::copied_points(*given);
  } else if (straight != 0) {
    return Failure::error(PyExc_TypeError, "find_paths() needs start_points when straight is true");
  }
  Result<std::uint64_t> threads = py::to_u64(slots[kThreads]);
  if (!threads) return py::argument_error(kParameters[kThreads], std::move(threads).failure());
  return Arguments{std::move(*nodes),       std::move(*edges),
                   std::move(*nodes_pin),   std::move(*edges_pin),
                   std::move(*start_nodes), std::move(*target_nodes),
                   std::move(target_xy),    std::move(start_xy),
                   straight != 0,           worker_threads(*threads)};
}

// "query {i} (node {start} to node {target})".
std::string query_text(std::size_t query, std::uint64_t start, std::uint64_t target) {
  std::string text = "query ";
  append_decimal(text, query);
  text += " (node ";
  append_decimal(text, start);
  text += " to node ";
  append_decimal(text, target);
  text += ")";
  return text;
}

// The funnel's words, then for a point of a crossing the nodes and the edge
// of that crossing.
std::string funnel_failure_text(const QueryFailure& failure) {
  std::string text = funnel_refusal(failure.funnel, failure.crossings);
  if (names_crossing(failure.funnel.status)) {
    text += ", from node ";
    append_decimal(text, failure.from_node);
    text += " into node ";
    append_decimal(text, failure.to_node);
    text += " through edge ";
    append_decimal(text, failure.edge);
  }
  return text;
}

// Python's own text of a float: repr() for code 'r', format(value, '.9g')
// for 'g' and 9, so that a point and a distance read as straight_path's.
Result<std::string> float_text(double value, char code, int precision) {
  const int flags = code == 'r' ? Py_DTSF_ADD_DOT_0 : 0;
  const std::unique_ptr<char, void (*)(void*)> text(
      PyOS_double_to_string(value, code, precision, flags, nullptr), PyMem_Free);
  if (!text) return Failure::fetch_after_failed_call();
  return std::string(text.get());
}

// "argument 'start_points': query {i} ({x}, {y}) lies outside node {n}:
// {d} beyond the line of its portal to node {to} (edge {e}), more than a
// float32 rounding; pass a point inside node {n}, or as 'starts' the node
// that holds it": straight_path's words, with the query as the item of the
// argument, as the toolkit names a point of a sequence.
Failure outside_failure(const QueryFailure& failure, const Arguments& arguments) {
  const std::size_t i = failure.query;
  const bool target = failure.target_point;
  const Point point = target ? arguments.target_points[i] : arguments.start_points[i];
  const std::uint64_t node = target ? arguments.targets[i] : arguments.starts[i];
  Result<std::string> x = float_text(point.x, 'r', 0);
  if (!x) return std::move(x).failure();
  Result<std::string> y = float_text(point.y, 'r', 0);
  if (!y) return std::move(y).failure();
  Result<std::string> distance = float_text(failure.beyond.distance, 'g', 9);
  if (!distance) return std::move(distance).failure();
  return value_error(py::argument_message(
      kParameters[target ? kTargetPoints : kStartPoints], ": query ", i, " (", *x, ", ", *y,
      ") lies outside node ", node, ": ", *distance, " beyond the line of its portal to node ",
      failure.beyond.to, " (edge ", failure.beyond.edge,
      "), more than a float32 rounding; pass a point inside node ", node, ", or as '",
      kParameters[target ? kTargets : kStarts], "' the node that holds it"));
}

Failure query_failure(const QueryFailure& failure, const Arguments& arguments) {
  const std::size_t i = failure.query;
  if (failure.kind == QueryFailure::Kind::outside) return outside_failure(failure, arguments);
  std::string message = query_text(i, arguments.starts[i], arguments.targets[i]);
  switch (failure.kind) {
    case QueryFailure::Kind::broken_data:
      message += " met broken data";
      if (failure.node) {
        message += " at node ";
        append_decimal(message, *failure.node);
      }
      message += ": ";
      message += failure.message;
      return value_error(std::move(message));
    case QueryFailure::Kind::funnel:
      message += ": ";
      message += funnel_failure_text(failure);
      return value_error(std::move(message));
    case QueryFailure::Kind::out_of_memory:
    case QueryFailure::Kind::outside: break;
  }
  return Failure::out_of_memory(failure.bytes);
}

// Every query answered with the lock let go. The calling thread takes the
// lock back every kPollInterval to let the interpreter run its signal
// handlers: a KeyboardInterrupt (or any handler's exception) stops the
// batch and is what the call raises.
Result<BatchRoutes> answer_queries(const Arguments& arguments) {
  Result<RecordSpan<Node>> nodes = arguments.nodes.records<Node>();
  if (!nodes) return std::move(nodes).failure();
  Result<RecordSpan<Edge>> edges = arguments.edges.records<Edge>();
  if (!edges) return std::move(edges).failure();
  const BatchQueries queries{*nodes,
                             *edges,
                             arguments.starts,
                             arguments.targets,
                             arguments.target_points,
                             arguments.start_points,
                             arguments.straight};
  std::optional<Failure> interruption;
  BatchOutcome outcome;
  {
    py::LockReleased released;
    const std::function<bool()> poll = [&]() noexcept {
      return released.locked([&]() noexcept {
        try {
          if (py::run_signal_handlers() == 0) return true;
          interruption.emplace(Failure::fetch_after_failed_call());
        } catch (...) {
          interruption.emplace(py::failure_from_exception());
        }
        return false;
      });
    };
    outcome = run_batch(queries, arguments.threads, poll);
  }
  if (interruption) return std::move(*interruption);
  if (outcome.failure) return query_failure(*outcome.failure, arguments);
  if (!outcome.routes) return Failure::internal("the batch stopped without a reason");
  return std::move(*outcome.routes);
}

// (points, offsets, reached) as NumPy arrays.
Result<Ref> routes_tuple(const BatchRoutes& routes) {
  const auto queries = static_cast<Py_ssize_t>(routes.size());
  Result<py::numpy::OwnedArray> points = py::numpy::make_owned_array(
      static_cast<Py_ssize_t>(routes.point_count()), 2, py::numpy::kFloat, 4);
  if (!points) return std::move(points).failure();
  Result<py::numpy::OwnedArray> offsets =
      py::numpy::make_owned_array(queries + 1, 0, py::numpy::kLong, 8);
  if (!offsets) return std::move(offsets).failure();
  Result<py::numpy::OwnedArray> reached =
      py::numpy::make_owned_array(queries, 0, py::numpy::kBool, 1);
  if (!reached) return std::move(reached).failure();
  routes.copy_points(static_cast<Point*>(points->data));
  std::memcpy(offsets->data, routes.offsets().data(), routes.offsets().size_bytes());
  if (queries > 0) std::memcpy(reached->data, routes.reached().data(), routes.reached().size());
  Ref tuple = Ref::steal(PyTuple_New(3));
  if (!tuple) return Failure::api_failure();
  // SET_ITEM takes the references over.
  PyTuple_SET_ITEM(tuple.get(), 0, points->array.release());
  PyTuple_SET_ITEM(tuple.get(), 1, offsets->array.release());
  PyTuple_SET_ITEM(tuple.get(), 2, reached->array.release());
  return tuple;
}

PyObject* find_paths(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry_point([&] {
    // The steps are chained by type: the Arguments from convert_arguments are what answer_queries
    // takes, and its BatchRoutes are what routes_tuple takes, so changing one signature means
    // changing its neighbour.
    return py::answer_call<kParameterCount, convert_arguments, answer_queries, routes_tuple>(
        kSignature, args, nargs, kwnames);
  });
}

}  // namespace

// The function takes four parameters where PyCFunction has two, so it is cast by way of a plain
// function pointer, and the flags tell Python the real signature to call. They must change
// together. The "--" line lets Python read the line before it as the signature shown by help() and
// inspect.
PyMethodDef find_paths_definition = {
    "find_paths", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_paths)),
    METH_FASTCALL | METH_KEYWORDS,
    "find_paths(nodes, edges, starts, targets, target_points, start_points, straight, threads)\n"
    "--\n\n"};

}  // namespace meshway::tools
