#include "tools/find_paths.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
#include "boundary/interpreter.hpp"
#include "boundary/numpy_api.hpp"
#include "boundary/once.hpp"
#include "boundary/record_array.hpp"
#include "graph/decimal.hpp"
#include "graph/record_types.hpp"
#include "tools/batch.hpp"
#include "tools/funnel.hpp"

namespace meshway::tools {
namespace {

using py::Failure;
using py::Ref;
using py::Result;

// More threads than this give no more speed on any machine in sight, and
// asking for millions must not make millions.
constexpr std::uint64_t kMaxThreads = 256;

// The parameters, named once; their order is that of the argument slots.
enum Parameter : std::size_t {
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

void append_piece(std::string& message, std::string_view text) { message += text; }
void append_piece(std::string& message, std::integral auto number) {
  append_decimal(message, number);
}

// "argument '{name}'" and then the pieces: text as it is, integers in decimal.
template <typename... Pieces>
std::string argument_message(std::string_view name, const Pieces&... pieces) {
  std::string message = "argument '";
  message += name;
  message += '\'';
  (append_piece(message, pieces), ...);
  return message;
}

// An ndarray of `type`'s values, `columns` to a row (0: one dimension),
// read in place at its strides: the values are copied out before any
// Python code runs again, each read once.
struct ArrayValues {
  const char* data;
  std::size_t rows;
  Py_ssize_t row_stride, column_stride;

  // Value `column` of row `row`, whatever its alignment.
  template <typename T>
  T at(std::size_t row, Py_ssize_t column = 0) const noexcept {
    T value;
    std::memcpy(&value, data + static_cast<Py_ssize_t>(row) * row_stride + column * column_stride,
                sizeof value);
    return value;
  }
};

Result<ArrayValues> array_values(PyObject* object, std::string_view name, py::numpy::TypeNumber type,
                                 int columns) {
  Result<const py::numpy::Api*> numpy = py::numpy::api();
  if (!numpy) return std::move(numpy).failure();
  PyTypeObject* const array_type = (*numpy)->array_type;
  const auto refuse = [&] {
    return py::argument_error(
        name, Failure::cast_error(object, reinterpret_cast<PyObject*>(array_type)));
  };
  if (Py_TYPE(object) != array_type && !PyType_IsSubtype(Py_TYPE(object), array_type)) {
    return refuse();
  }
  const py::numpy::ArrayObject* fields = py::numpy::array_fields(object);
  if (fields->nd != (columns > 0 ? 2 : 1)) return refuse();
  // The type, by identity first: arrays of a built-in type mostly share its
  // one descriptor.
  Result<Ref> expected = py::numpy::descriptor_from_type(type);
  if (!expected) return std::move(expected).failure();
  if (fields->descr != expected->get() && !(*numpy)->equiv_types(fields->descr, expected->get())) {
    return refuse();
  }
  if (columns > 0 && fields->dimensions[1] != columns) {
    return value_error(argument_message(name, " has ", fields->dimensions[1],
                                        " values a row, not ", columns));
  }
  return ArrayValues{fields->data, static_cast<std::size_t>(fields->dimensions[0]),
                     fields->strides[0], columns > 0 ? fields->strides[1] : 0};
}

// The rows as points.
std::vector<Point> copied_points(ArrayValues values) {
  std::vector<Point> points(values.rows);
  for (std::size_t i = 0; i < values.rows; ++i) points[i] = {values.at<float>(i, 0), values.at<float>(i, 1)};
  return points;
}

// The values that bytes hold, copied out: read once, whatever the bytes'
// alignment.
template <typename T>
Result<std::vector<T>> values_from_bytes(PyObject* object, std::string_view name) {
  if (!PyBytes_Check(object)) {
    return py::argument_error(
        name, Failure::cast_error(object, reinterpret_cast<PyObject*>(&PyBytes_Type)));
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return Failure::fetch_after_failed_call();
  const std::size_t bytes = static_cast<std::size_t>(size);
  if (bytes % sizeof(T) != 0) {
    return value_error(argument_message(name, " holds ", bytes, " bytes, not a whole number of ",
                                        sizeof(T), "-byte values"));
  }
  std::vector<T> values(bytes / sizeof(T));
  if (bytes > 0) std::memcpy(values.data(), data, bytes);
  return values;
}

Failure count_mismatch(std::string_view name, std::size_t count, std::size_t queries) {
  return value_error(
      argument_message(name, " holds ", count, " values, but 'starts' holds ", queries));
}

// The int64 indices as nodes: IndexError for the first one that is none.
Result<std::vector<std::uint64_t>> node_indices(ArrayValues indices, std::size_t node_count,
                                                std::string_view name) {
  std::vector<std::uint64_t> nodes(indices.rows);
  for (std::size_t i = 0; i < indices.rows; ++i) {
    const auto index = indices.at<std::int64_t>(i);
    if (index < 0 || static_cast<std::uint64_t>(index) >= node_count) {
      return Failure::error(PyExc_IndexError,
                            argument_message(name, ": query ", i, " asks for node ", index,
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
  static py::OnceCell<Ref> cell;
  Result<const Ref*> kept = cell.get_or_make(make);
  if (!kept) return std::move(kept).failure();
  return (*kept)->share();
}

// A weak reference to the array for the call: NumPy refuses to resize an
// array that one refers to, even with refcheck=False, where it would free
// the memory that the searches read with the lock let go. (PyPy's NumPy
// does not look at weak references: nothing stops the resize there.)
Result<Ref> pinned_against_resize(PyObject* array) {
  Ref pin = Ref::steal(PyWeakref_NewRef(array, nullptr));
  if (!pin) return Failure::fetch_after_failed_call();
  return pin;
}

// The arguments once converted. The views hold the arrays' borrows; as
// members they are given back in reverse order: the pins, then edges,
// then nodes.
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
  std::size_t threads;
};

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
  Result<Ref> nodes_pin = pinned_against_resize(slots[kNodes]);
  if (!nodes_pin) return std::move(nodes_pin).failure();
  Result<Ref> edges_pin = pinned_against_resize(slots[kEdges]);
  if (!edges_pin) return std::move(edges_pin).failure();
  Result<ArrayValues> starts = array_values(slots[kStarts], kParameters[kStarts], py::numpy::kLong, 0);
  if (!starts) return std::move(starts).failure();
  const std::size_t queries = starts->rows;
  Result<ArrayValues> targets =
      array_values(slots[kTargets], kParameters[kTargets], py::numpy::kLong, 0);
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
  Result<ArrayValues> target_points =
      array_values(slots[kTargetPoints], kParameters[kTargetPoints], py::numpy::kFloat, 2);
  if (!target_points) return std::move(target_points).failure();
  if (target_points->rows != queries) {
    return count_mismatch(kParameters[kTargetPoints], target_points->rows, queries);
  }
  std::vector<Point> target_xy = copied_points(*target_points);
  const int straight = PyObject_IsTrue(slots[kStraight]);
  if (straight < 0) return Failure::fetch_after_failed_call();
  std::vector<Point> start_xy;
  if (slots[kStartPoints] != Py_None) {
    Result<ArrayValues> given =
        array_values(slots[kStartPoints], kParameters[kStartPoints], py::numpy::kFloat, 2);
    if (!given) return std::move(given).failure();
    if (given->rows != queries) return count_mismatch(kParameters[kStartPoints], given->rows, queries);
    start_xy = copied_points(*given);
  } else if (straight != 0) {
    return Failure::error(PyExc_TypeError, "find_paths() needs start_points when straight is true");
  }
  Result<std::uint64_t> threads = py::to_u64(slots[kThreads]);
  if (!threads) return py::argument_error(kParameters[kThreads], std::move(threads).failure());
  const std::uint64_t wanted = *threads == 0 ? usable_cores() : *threads;
  return Arguments{std::move(*nodes),       std::move(*edges),
                   std::move(*nodes_pin),   std::move(*edges_pin),
                   std::move(*start_nodes), std::move(*target_nodes),
                   std::move(target_xy),    std::move(start_xy),
                   straight != 0,           static_cast<std::size_t>(std::min(wanted, kMaxThreads))};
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

// What the funnel found not finite; crossings named by their nodes.
std::string funnel_refusal(FunnelResult result, std::uint64_t from, std::uint64_t to) {
  std::string text;
  auto node = [&text](std::uint64_t index) {
    text += "node ";
    append_decimal(text, index);
  };
  switch (result.status) {
    case FunnelStatus::start_point: return "its start point is not finite";
    case FunnelStatus::target_point: return "its target point is not finite";
    case FunnelStatus::left_end:
    case FunnelStatus::right_end:
      text = result.status == FunnelStatus::left_end ? "the left end" : "the right end";
      text += " of the portal from ";
      node(from);
      text += " to ";
      node(to);
      text += " is not finite";
      return text;
    case FunnelStatus::from_centroid:
    case FunnelStatus::to_centroid:
      text = "the centroid of ";
      node(result.status == FunnelStatus::from_centroid ? from : to);
      text += " is not finite";
      return text;
    default: return "the funnel stopped without corners";
  }
}

Failure query_failure(const QueryFailure& failure, const Arguments& arguments) {
  const std::size_t i = failure.query;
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
      message += funnel_refusal(failure.funnel, failure.from, failure.to);
      return value_error(std::move(message));
    case QueryFailure::Kind::out_of_memory: break;
  }
  return Failure::out_of_memory(failure.bytes);
}

// The interpreter lock let go for the life of the object; `locked` takes
// it back for one call.
class LockReleased {
 public:
  LockReleased() noexcept : state_(PyEval_SaveThread()) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() { PyEval_RestoreThread(state_); }

  template <typename Call>
  auto locked(Call&& call) {
    PyEval_RestoreThread(state_);
    struct Release {
      PyThreadState*& state;
      ~Release() { state = PyEval_SaveThread(); }
    } release{state_};
    return call();
  }

 private:
  PyThreadState* state_;
};

// Runs the interpreter's signal handlers, if a signal has come: 0, or -1
// with the handler's exception (KeyboardInterrupt for Ctrl-C) pending.
int run_signal_handlers() {
  if (PyErr_CheckSignals() != 0) return -1;
  if (!MESHWAY_NEEDS_SIGNALS_RUN_BY_BYTECODE) return 0;
  static py::OnceCell<Ref> globals_cell;
  Result<const Ref*> globals = globals_cell.get_or_make([]() -> Result<Ref> {
    Ref globals = Ref::steal(PyDict_New());
    if (!globals) return Failure::fetch_after_failed_call();
    return globals;
  });
  if (!globals) {
    std::move(globals).failure().raise();
    return -1;
  }
  Ref done = Ref::steal(PyRun_String("None", Py_eval_input, (*globals)->get(), (*globals)->get()));
  if (!done) return -1;
  return 0;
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
    LockReleased released;
    const std::function<bool()> poll = [&]() noexcept {
      return released.locked([&]() noexcept {
        try {
          if (run_signal_handlers() == 0) return true;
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

// A new C-contiguous array that owns its memory, made through NumPy's C API
// (numpy.empty, called through Python, costs several times more), checked
// to be what was asked for before anything is written into it.
struct NewArray {
  Ref array;
  void* data;
};

Result<NewArray> new_array(Py_ssize_t rows, Py_ssize_t columns, py::numpy::TypeNumber type,
                           Py_ssize_t item_size) {
  Result<const py::numpy::Api*> numpy = py::numpy::api();
  if (!numpy) return std::move(numpy).failure();
  PyTypeObject* const array_type = (*numpy)->array_type;
  const int dimensions = columns > 0 ? 2 : 1;
  const Py_ssize_t shape[2] = {rows, columns};
  Ref array = Ref::steal(
      (*numpy)->new_array(array_type, dimensions, shape, type, nullptr, nullptr, 0, 0, nullptr));
  if (!array) return Failure::fetch_after_failed_call();
  const py::numpy::ArrayObject* fields = py::numpy::array_fields(array.get());
  if (Py_TYPE(array.get()) != array_type || fields->nd != dimensions ||
      fields->dimensions[0] != rows || (dimensions == 2 && fields->dimensions[1] != columns) ||
      py::numpy::item_size(fields->descr) != item_size ||
      (fields->flags & py::numpy::kCContiguous) == 0 ||
      (fields->flags & py::numpy::kWriteable) == 0) {
    return Failure::internal("NumPy did not make the array asked for");
  }
  return NewArray{std::move(array), fields->data};
}

// (points, offsets, reached) as NumPy arrays.
Result<Ref> routes_tuple(const BatchRoutes& routes) {
  const auto queries = static_cast<Py_ssize_t>(routes.size());
  Result<NewArray> points =
      new_array(static_cast<Py_ssize_t>(routes.point_count()), 2, py::numpy::kFloat, 4);
  if (!points) return std::move(points).failure();
  Result<NewArray> offsets = new_array(queries + 1, 0, py::numpy::kLong, 8);
  if (!offsets) return std::move(offsets).failure();
  Result<NewArray> reached = new_array(queries, 0, py::numpy::kBool, 1);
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
    return py::answer_call<kParameterCount, convert_arguments, answer_queries, routes_tuple>(
        kSignature, args, nargs, kwnames);
  });
}

// pull_string: the corridor's floats, the corners as bytes.
constexpr std::string_view kPullParameters[] = {"corridor"};
constexpr py::Signature kPullSignature{"pull_string()", kPullParameters};

std::string corridor_refusal(FunnelResult result) {
  std::string text;
  switch (result.status) {
    case FunnelStatus::start_point: return "the start point is not finite";
    case FunnelStatus::target_point: return "the target point is not finite";
    case FunnelStatus::left_end: text = "the left end of portal "; break;
    case FunnelStatus::right_end: text = "the right end of portal "; break;
    case FunnelStatus::from_centroid: text = "the centroid before portal "; break;
    case FunnelStatus::to_centroid: text = "the centroid after portal "; break;
    default: return "the funnel stopped without corners";
  }
  append_decimal(text, result.crossing);
  text += " is not finite";
  return text;
}

Result<Ref> pull_string_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (py::Status bound = py::bind_arguments(kPullSignature, args, static_cast<std::size_t>(nargs),
                                            kwnames, slots);
      !bound) {
    return std::move(bound).failure();
  }
  Result<std::vector<Point>> points = values_from_bytes<Point>(slots[0], kPullParameters[0]);
  if (!points) return std::move(points).failure();
  // Two points, then four per crossing.
  if (points->size() < 2 || (points->size() - 2) % 4 != 0) {
    return value_error("argument 'corridor' holds no start, target and whole crossings");
  }
  std::vector<Crossing> corridor((points->size() - 2) / 4);
  if (!corridor.empty()) {
    std::memcpy(corridor.data(), points->data() + 2, corridor.size() * sizeof(Crossing));
  }
  std::vector<Point> corners;
  const FunnelResult result = pull_string((*points)[0], (*points)[1], corridor, corners);
  if (result.status != FunnelStatus::ok) return value_error(corridor_refusal(result));
  Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(corners.data()),
                                                   static_cast<Py_ssize_t>(corners.size() * sizeof(Point))));
  if (!bytes) return Failure::fetch_after_failed_call();
  return bytes;
}

PyObject* pull_string_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return py::entry_point([&] { return pull_string_body(args, nargs, kwnames); });
}

static_assert(sizeof(Crossing) == 4 * sizeof(Point));

}  // namespace

PyMethodDef find_paths_definition = {
    "find_paths", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_paths)),
    METH_FASTCALL | METH_KEYWORDS,
    "find_paths(nodes, edges, starts, targets, target_points, start_points, straight, threads)\n"
    "--\n\n"};

PyMethodDef pull_string_definition = {
    "pull_string", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pull_string_entry)),
    METH_FASTCALL | METH_KEYWORDS, "pull_string(corridor)\n--\n\n"};

}  // namespace meshway::tools
