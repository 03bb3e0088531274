/*
 * Runs the funnel on one corridor passed from Python as packed float32 pairs and hands the corners
 * back as packed bytes. Control goes from pull_string_entry through py::entry_point into
 * pull_string_body, which binds the argument, copies its points out, splits them into start,
 * target and crossings, and turns a refusal into a ValueError. Each call works on vectors of its
 * own.
 */
#include "tools/pull_string_entry.hpp"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary/arguments.hpp"
#include "boundary/entry_point.hpp"
#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "tools/funnel.hpp"
#include "tools/funnel_text.hpp"

namespace meshway::tools {
namespace {

using py::Failure;
using py::Ref;
using py::Result;

constexpr std::string_view kParameters[] = {"corridor"};
constexpr py::Signature kSignature{"pull_string()", kParameters};

Failure value_error(std::string message) {
  return Failure::error(PyExc_ValueError, std::move(message));
}

// The values that bytes hold, copied out: read once, whatever the bytes'
// alignment.
template <typename T>
Result<std::vector<T>> copied_from_bytes(PyObject* object, std::string_view name) {
  if (!PyBytes_Check(object)) {
    return py::argument_error(
        name, Failure::cast_error(object, reinterpret_cast<PyObject*>(&PyBytes_Type)));
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return Failure::fetch_after_failed_call();
  const std::size_t bytes = static_cast<std::size_t>(size);
  if (bytes % sizeof(T) != 0) {
    return value_error(py::argument_message(name, " holds ", bytes,
                                            " bytes, not a whole number of ", sizeof(T),
                                            "-byte values"));
  }
  std::vector<T> values(bytes / sizeof(T));
  // The data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (bytes > 0) std::memcpy(values.data(), data, bytes);
  return values;
}

// The corridor's floats in, the corners out as bytes.
Result<Ref> pull_string_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (py::Status bound =
          py::bind_arguments(kSignature, args, static_cast<std::size_t>(nargs), kwnames, slots);
      !bound) {
    return std::move(bound).failure();
  }
  Result<std::vector<Point>> points = copied_from_bytes<Point>(slots[0], kParameters[0]);
  if (!points) return std::move(points).failure();
  // Two points, then four per crossing.
  if (points->size() < 2 || (points->size() - 2) % 4 != 0) {
    return value_error("argument 'corridor' holds no start, target and whole crossings");
  }
  std::vector<Crossing> corridor((points->size() - 2) / 4);
  if (!corridor.empty()) {
    // Four consecutive points land in the members in declaration order: left, right,
    // from_centroid, to_centroid. The static_assert on the sizes below rules out padding that
    // would shift them.
    std::memcpy(corridor.data(), points->data() + 2, corridor.size() * sizeof(Crossing));
  }
  std::vector<Point> corners;
  const FunnelResult result = pull_string((*points)[0], (*points)[1], corridor, corners);
  if (result.status != FunnelStatus::ok) {
    return value_error(funnel_refusal(result, corridor.size()));
  }
  Ref bytes = Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(corners.data()),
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

// The flags must match the entry's four-parameter signature, which the casts hide from the
// compiler. The "--" line lets Python read the first line as the text signature.
PyMethodDef pull_string_definition = {
    "pull_string", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pull_string_entry)),
    METH_FASTCALL | METH_KEYWORDS, "pull_string(corridor)\n--\n\n"};

}  // namespace meshway::tools
