/*
 * Describes the Python classes for graph records as compile-time traits that make_record_class
 * turns into types. Each class is made through its own cell: the obtain function passes the maker
 * to the cell, and the traits point back to both.
 */
#include "graph/record_classes.hpp"

#include "boundary/class_cell.hpp"
#include "boundary/record_object.hpp"
#include "geometry/point_class.hpp"
#include "graph/graph.hpp"

namespace meshway::py {
namespace {

// One cell for each class, so failing to make one leaves the other untouched.
ClassCell node_cell, edge_cell;

struct NodeClass {
  using Record = Node;
  static constexpr const char* spec_name = "builtins.Node";
  static constexpr const char* doc = "Node(centroid, edge_start, edge_count)\n--\n\n";
  static constexpr std::string_view callable = "Node.__new__()";
  static constexpr std::string_view parameters[] = {"centroid", "edge_start", "edge_count"};
  // Listed in the order of the parameter names above; the two lists must change together.
  static constexpr std::tuple fields{&Node::centroid, &Node::edge_start, &Node::edge_count};
  static Result<PyTypeObject*> obtain() { return obtain_node_class(); }
  // Reads the cell without passing a maker, whereas obtain() may have to create the class and can
  // fail.
  static PyTypeObject* made() { return node_cell.get(); }
};

struct EdgeClass {
  using Record = Edge;
  static constexpr const char* spec_name = "builtins.Edge";
  static constexpr const char* doc = "Edge(to, cost, left, right)\n--\n\n";
  static constexpr std::string_view callable = "Edge.__new__()";
  static constexpr std::string_view parameters[] = {"to", "cost", "left", "right"};
  // Edge::padding is left out here and in the parameters, so the constructor takes four values for
  // a record of five members.
  static constexpr std::tuple fields{&Edge::to, &Edge::cost, &Edge::left, &Edge::right};
  static Result<PyTypeObject*> obtain() { return obtain_edge_class(); }
  static PyTypeObject* made() { return edge_cell.get(); }
};

}  // namespace

Result<Ref> make_node_class() { return make_record_class<NodeClass>(); }
Result<Ref> make_edge_class() { return make_record_class<EdgeClass>(); }

Result<PyTypeObject*> obtain_node_class() { return node_cell.get_or_make(make_node_class); }
Result<PyTypeObject*> obtain_edge_class() { return edge_cell.get_or_make(make_edge_class); }

}  // namespace meshway::py
