// The Python class Point, holding one Point record.
#pragma once

#include <Python.h>

#include <string_view>

#include "boundary/failure.hpp"
#include "boundary/handle.hpp"
#include "boundary/record_field.hpp"
#include "geometry/geometry.hpp"

namespace meshway::py {

/// Makes the Point class from its type specification (a new reference).
Result<Ref> make_point_class();

/// The Point class from its process-wide cell (borrowed), made and stored
/// there on first need.
Result<PyTypeObject*> obtain_point_class();

/// Copies the record out of a Point object (or a subtype's). A wrong type is
/// the cast error, passed through argument_error under `argument`; an
/// exclusively borrowed object gives RuntimeError "Already mutably borrowed".
Result<Point> point_from_object(PyObject* object, std::string_view argument);

/// A new object of the class Point itself holding `value`.
Result<Ref> new_point_object(Point value);

/// A Point inside another record crosses as a copy, through a Point object.
template <>
struct FieldConversion<Point> {
  static Result<Point> from_python(PyObject* value, std::string_view name) {
    return point_from_object(value, name);
  }
  static Result<Ref> to_python(Point value) { return new_point_object(value); }
};

}  // namespace meshway::py
