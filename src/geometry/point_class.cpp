#include "geometry/point_class.hpp"

#include "boundary/class_cell.hpp"
#include "boundary/interpreter.hpp"
#include "boundary/record_object.hpp"

namespace meshway::py {
namespace {

ClassCell point_cell;

// Whether an object of type `actual` may stand for a Point: a subtype, where
// there are any. Where Python code can make subclasses (and instances of
// them that no constructor of the class sized), only Point itself.
bool accepted_as_point(PyTypeObject* actual, PyTypeObject* point_class) {
  if (MESHWAY_NEEDS_OWN_TYPE_GUARDS) return actual == point_class;
  return PyType_IsSubtype(actual, point_class) != 0;
}

struct PointClass {
  using Record = Point;
  static constexpr const char* spec_name = "builtins.Point";
  static constexpr const char* doc = "Point(x, y)\n--\n\n";
  static constexpr std::string_view callable = "Point.__new__()";
  static constexpr std::string_view parameters[] = {"x", "y"};
  static constexpr std::tuple fields{&Point::x, &Point::y};
  static Result<PyTypeObject*> obtain() { return obtain_point_class(); }
  static PyTypeObject* made() { return point_cell.get(); }
};

}  // namespace

Result<Ref> make_point_class() { return make_record_class<PointClass>(); }

Result<PyTypeObject*> obtain_point_class() { return point_cell.get_or_make(make_point_class); }

Result<Point> point_from_object(PyObject* object, std::string_view argument) {
  Result<PyTypeObject*> type = obtain_point_class();
  if (!type) return std::move(type).failure();
  if (!accepted_as_point(Py_TYPE(object), type.value())) {
    return argument_error(argument,
                          Failure::cast_error(object, reinterpret_cast<PyObject*>(type.value())));
  }
  auto& source = record_object<Point>(object);
  Result<SharedBorrow> borrow = borrow_shared(source.borrow);
  if (!borrow) return argument_error(argument, std::move(borrow).failure());
  return source.record;
}

Result<Ref> new_point_object(Point value) {
  Result<PyTypeObject*> type = obtain_point_class();
  if (!type) return std::move(type).failure();
  Result<Ref> object = allocate_record_object<Point>(type.value());
  if (object) record_object<Point>(object->get()).record = value;
  return object;
}

}  // namespace meshway::py
