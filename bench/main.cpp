// Benchmark driver for the C++ peers. For one graph it builds the graph,
// writes it and the seeded queries for the Python peers, times meshway's core,
// Boost Graph and (on Recast meshes) Detour on every query, counts the
// search's working memory, and writes the results as JSON.
//
//   meshway_bench --kind grid|recast --size N --queries Q --seed S
//                 --min-ns T --rounds R --slow-ns T --prefix PATH
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_count.hpp"
#include "bench_graph.hpp"
#include "peers.hpp"
#include "recast_mesh.hpp"
#include "straight_peer.hpp"
#include "timing.hpp"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Builds JSON text in memory and places the commas itself: comma() adds none after an opening
// bracket or a colon, so fields a and b inside open('{') come out as {"a":1,"b":2 and close('}')
// ends them. Callers match the brackets and pass text that needs no escaping.
class Json {
 public:
  void raw(const std::string& text) { out_ += text; }
  void key(const char* name) {
    comma();
    out_ += '"';
    out_ += name;
    out_ += "\":";
    fresh_ = false;
  }
  void open(char bracket) {
    comma();
    out_ += bracket;
    fresh_ = true;
  }
  void close(char bracket) {
    out_ += bracket;
    fresh_ = false;
  }
  void value(double v) {
    comma();
    char buffer[64];
    // 17 significant digits let a double be read back exactly.
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    out_ += buffer;
  }
  // Integers of other types are ambiguous between this overload and the double one, so callers
  // convert with std::uint64_t{...}.
  void value(std::uint64_t v) {
    comma();
    out_ += std::to_string(v);
  }
  void value(const char* text) {
    comma();
    out_ += '"';
    out_ += text;
    out_ += '"';
  }
  template <typename T>
  void field(const char* name, T v) {
    key(name);
    fresh_ = true;
    value(v);
  }
  template <typename T>
  void array(const char* name, const std::vector<T>& values) {
    key(name);
    open('[');
    for (const T& v : values) value(v);
    close(']');
  }
  void write(const std::string& path) const {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr || std::fputs(out_.c_str(), file) < 0 || std::fclose(file) != 0) {
      throw std::runtime_error("cannot write " + path);
    }
  }

 private:
  void comma() {
    if (!fresh_ && !out_.empty() && out_.back() != '{' && out_.back() != '[' && out_.back() != ':') {
      out_ += ',';
    }
    fresh_ = false;
  }
  std::string out_;
  bool fresh_ = true;
};

struct Options {
  std::string kind = "grid";
  std::size_t size = 1000;
  std::size_t queries = 20;
  std::uint64_t seed = 1;
  double min_ns = 1e6;
  std::size_t memory_queries = 5;
  std::size_t rounds = 3;
  double slow_ns = 2e7;
  std::string prefix = "out/graph";
  bool core_only = false;  // for profiling the core
  std::uint64_t local_hops = 0;  // > 0: local queries of 2 to this many edges
};

Options parse(int argc, char** argv) {
  Options o;
  // Arguments are read as pairs of flag and value; --core-only therefore takes a value too, and
  // anything but 0 turns it on.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--kind") o.kind = v;
    else if (flag == "--size") o.size = std::strtoull(v, nullptr, 10);
    else if (flag == "--queries") o.queries = std::strtoull(v, nullptr, 10);
    else if (flag == "--seed") o.seed = std::strtoull(v, nullptr, 10);
    else if (flag == "--min-ns") o.min_ns = std::strtod(v, nullptr);
    else if (flag == "--rounds") o.rounds = std::strtoull(v, nullptr, 10);
    else if (flag == "--slow-ns") o.slow_ns = std::strtod(v, nullptr);
    else if (flag == "--memory-queries") o.memory_queries = std::strtoull(v, nullptr, 10);
    else if (flag == "--prefix") o.prefix = v;
    else if (flag == "--core-only") o.core_only = std::strcmp(v, "0") != 0;
    else if (flag == "--local-hops") o.local_hops = std::strtoull(v, nullptr, 10);
    else throw std::runtime_error("unknown option " + flag);
  }
  return o;
}

// Names the outcome first and then appends each detail bit that is set, so a partial result from a
// full node pool reads success+partial+out_of_nodes.
std::string status_text(unsigned status) {
  std::string text = dtStatusSucceed(status) ? "success" : "failure";
  if (status & DT_PARTIAL_RESULT) text += "+partial";
  if (status & DT_OUT_OF_NODES) text += "+out_of_nodes";
  if (status & DT_BUFFER_TOO_SMALL) text += "+buffer_too_small";
  return text;
}

// Writes the graph and queries first, then collects and checks the answers, then times, then
// measures memory, so that checking and counting stay out of the timed calls. The per-query
// vectors are filled in query order and share indexes. The .cpp.json comes after all the checks,
// so a failed one throws before it is written.
int run(const Options& o) {
  const auto began = Clock::now();
  Graph graph;
  // Declared outside the branches because Detour's peer and the string pulling still use the mesh
  // after its graph has been copied out.
  std::unique_ptr<RecastMesh> mesh;
  if (o.kind == "grid") {
    graph = make_grid_mesh(o.size, o.seed);
  } else if (o.kind == "recast") {
    mesh = std::make_unique<RecastMesh>(build_recast_mesh(o.size, o.seed));
    graph = mesh->graph;
  } else {
    throw std::runtime_error("unknown kind " + o.kind);
  }
  const double build_seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // The query seed is derived from the mesh seed but differs from it: seed 1 gives 1000020 for
  // component queries and 1000032 for local ones.
  const std::vector<Query> queries =
      o.local_hops > 0 ? make_local_queries(graph, o.queries, 2, o.local_hops, o.seed * 1000003 + 29)
                       : make_queries(graph, o.queries, o.seed * 1000003 + 17);
  write_graph_files(o.prefix, graph, queries);
  std::fprintf(stderr, "  %s %zu: %zu nodes, %zu edges, built in %.2f s\n", o.kind.c_str(), o.size,
               graph.nodes.size(), graph.edges.size(), build_seconds);

  const CorePeer core(graph);
  const BoostPeer boost_peer(graph);
  // Counts what building Detour's peer requests; the peak becomes detour_pool_bytes. On a grid
  // nothing is built and the field is left out.
  start_counting();
  std::unique_ptr<DetourPeer> detour;
  if (mesh) detour = std::make_unique<DetourPeer>(*mesh);
  const AllocationCounts detour_init = stop_counting();

  // First the answers, then the times.
  std::vector<std::uint64_t> core_cost, core_hops, boost_cost, detour_cost, detour_polys;
  std::vector<std::string> status_texts;
  std::vector<float> path_points;  // per query: x, y pairs
  std::vector<std::uint64_t> path_offsets;
  for (const Query& q : queries) {
    const auto path = core.search(q);
    // A missing path becomes kNoRoute and throws on the next line, so the uses of path below never
    // meet an empty one.
    const std::uint64_t cost = path ? route_cost(graph, q, path->data(), path->size()) : kNoRoute;
    if (cost == kNoRoute) throw std::runtime_error("core: no route for a connected query");
    core_cost.push_back(cost);
    core_hops.push_back(path->size());
    // Offsets count points, not floats, and a final total is added after the loop: paths of 4 and
    // 7 points give 0, 4, 11, and query k spans entries k to k + 1.
    path_offsets.push_back(path_points.size() / 2);
    for (const Point& p : *path) path_points.insert(path_points.end(), {p.x, p.y});

    std::uint32_t bcost = UINT32_MAX;
    const auto broute = boost_peer.search(q, &bcost);
    // The route is added up again from the graph's own edges, so the distance Boost reports is
    // checked independently before it is recorded.
    if (broute.empty() || node_route_cost(graph, broute) != bcost) {
      throw std::runtime_error("Boost: route and distance disagree");
    }
    boost_cost.push_back(bcost);

    if (detour) {
      std::vector<std::uint64_t> corridor;
      unsigned status = 0;
      detour->search(q, &corridor, &status);
      // A corridor counts only if it succeeded, is not partial and runs from start to target.
      // Otherwise the cost is kNoRoute while the polygon count and status are still stored, which
      // keeps the vectors aligned.
      const bool whole = dtStatusSucceed(status) && !(status & DT_PARTIAL_RESULT) &&
                         !corridor.empty() && corridor.front() == q.start &&
                         corridor.back() == q.target;
      detour_cost.push_back(whole ? node_route_cost(graph, corridor) : kNoRoute);
      detour_polys.push_back(corridor.size());
      status_texts.push_back(status_text(status));
    }
  }
  path_offsets.push_back(path_points.size() / 2);

  // Each query's time is the least over the rounds; a query that takes
  // longer than slow_ns is timed once.
  const std::size_t nq = queries.size();
  std::vector<double> core_ns(nq, INFINITY), boost_ns(nq, INFINITY),
      detour_ns(detour ? nq : 0, INFINITY);
  auto least = [&](double& best, std::size_t round, auto&& call) {
    // Without round > 0 the starting infinity would count as slow and nothing would be timed. With
    // slow_ns at 2e7, a query at 30 ms is timed once and one at 5 ms in every round.
    if (round > 0 && best >= o.slow_ns) return;
    best = std::min(best, time_call(call, o.min_ns));
  };
  // Rounds are the outer loop, so one query's timings lie apart in time and a brief load on the
  // machine is less likely to spoil them all.
  for (std::size_t round = 0; round < o.rounds; ++round) {
    for (std::size_t k = 0; k < nq; ++k) {
      const Query q = queries[k];
      least(core_ns[k], round, [&] { return core.search(q)->size(); });
      if (o.core_only) continue;
      least(boost_ns[k], round, [&] {
        std::uint32_t c;
        return boost_peer.search(q, &c).size();
      });
      if (detour) {
        least(detour_ns[k], round, [&] { return static_cast<std::uint64_t>(detour->search_only(q)); });
      }
    }
  }
  // Leaves before the memory pass and the JSON; boost_ns and detour_ns are still infinite here.
  if (o.core_only) {
    for (std::size_t i = 0; i < core_ns.size(); ++i) {
      std::printf("%zu %.0f ns cost %llu hops %llu\n", i, core_ns[i],
                  static_cast<unsigned long long>(core_cost[i]),
                  static_cast<unsigned long long>(core_hops[i]));
    }
    return 0;
  }

  // Detour's string pulling, the peer of the straight_path recipe.
  if (mesh) write_detour_straight_paths(*mesh, queries, o.min_ns, o.prefix + ".detour-straight.json");

  // Working memory: every allocation of a query, counted.
  std::vector<std::uint64_t> core_blocks, core_open, core_path, core_peak, boost_peak;
  for (std::size_t i = 0; i < std::min(o.memory_queries, queries.size()); ++i) {
    // Counting brackets just the search: the vectors that store the figures grow while it is off.
    start_counting();
    const auto path = core.search(queries[i]);
    const AllocationCounts c = stop_counting();
    // Allocation order: came_from, g_score (both by calloc; by malloc on
    // graphs whose blocks are cleared by chunk; mapped on the largest), open
    // set, path.
    const std::size_t n = graph.nodes.size();
    const char blocks = n > meshway::kMappedWorkMaxHeapNodes ? 'M'
                        : n >= meshway::kChunkedWorkMinNodes ? 'm'
                                                             : 'c';
    // The figures below are read by chain number, so the pattern must match exactly: two node
    // blocks of the expected kind, then two chains begun by realloc from null. A change in the
    // core's allocations has to be mirrored here.
    if (c.chains != 4 || c.chain_kind[0] != blocks || c.chain_kind[1] != blocks ||
        c.chain_kind[2] != 'r' || c.chain_kind[3] != 'r') {
      throw std::runtime_error("core: unexpected allocations");
    }
    core_blocks.push_back(c.chain_bytes[0] + c.chain_bytes[1]);
    core_open.push_back(c.chain_bytes[2]);
    core_path.push_back(c.chain_bytes[3]);
    core_peak.push_back(c.live_peak);
    // Clears the table and the live total, so the core's path, still held here, is not part of
    // Boost's peak.
    start_counting();
    std::uint32_t bcost;
    const auto broute = boost_peer.search(queries[i], &bcost);
    boost_peak.push_back(stop_counting().live_peak);
  }

  Json j;
  j.open('{');
  j.key("graph");
  j.open('{');
  j.field("kind", o.kind.c_str());
  j.field("size", std::uint64_t{o.size});
  j.field("nodes", std::uint64_t{graph.nodes.size()});
  j.field("edges", std::uint64_t{graph.edges.size()});
  j.field("seed", o.seed);
  j.field("local_hops", o.local_hops);
  j.field("build_seconds", build_seconds);
  if (mesh) j.field("tiles", std::uint64_t{mesh->tiles});
  j.close('}');
  j.field("queries", std::uint64_t{queries.size()});
  j.field("min_ns", o.min_ns);
  j.field("rounds", std::uint64_t{o.rounds});
  j.array("path_offsets", path_offsets);
  j.key("peers");
  j.open('{');
  j.key("core");
  j.open('{');
  j.array("ns", core_ns);
  j.array("cost", core_cost);
  j.array("hops", core_hops);
  j.close('}');
  j.key("boost");
  j.open('{');
  j.array("ns", boost_ns);
  j.array("cost", boost_cost);
  j.close('}');
  if (detour) {
    // Holds pointers into status_texts, whose strings have to stay unchanged until the array is
    // written.
    std::vector<const char*> detour_status;
    for (const std::string& s : status_texts) detour_status.push_back(s.c_str());
    j.key("detour");
    j.open('{');
    j.array("ns", detour_ns);
    j.array("cost", detour_cost);
    j.array("polygons", detour_polys);
    j.array("status", detour_status);
    j.field("pool_nodes", std::uint64_t{detour->pool_nodes()});
    j.close('}');
  }
  j.close('}');
  j.key("memory");
  j.open('{');
  j.array("core_node_block_bytes", core_blocks);
  j.array("core_open_set_bytes", core_open);
  j.array("core_path_bytes", core_path);
  j.array("core_peak_bytes", core_peak);
  j.array("boost_peak_bytes", boost_peak);
  if (detour) {
    j.field("detour_pool_bytes", std::uint64_t{detour_init.live_peak});
  }
  j.close('}');
  j.close('}');
  j.write(o.prefix + ".cpp.json");

  // Raw float x, y pairs, to be cut up by path_offsets from the JSON: at 8 bytes a point, offset 4
  // is byte 32.
  std::FILE* file = std::fopen((o.prefix + ".paths").c_str(), "wb");
  if (file == nullptr ||
      std::fwrite(path_points.data(), sizeof(float), path_points.size(), file) != path_points.size() ||
      std::fclose(file) != 0) {
    throw std::runtime_error("cannot write paths");
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  // Failures of the two types caught below, from parsing or running, end as a line on stderr and
  // exit status 1; CoreFailure has its own handler, which reads its message member.
  try {
    return bench::run(bench::parse(argc, argv));
  } catch (const meshway::CoreFailure& failure) {
    std::fprintf(stderr, "meshway_bench: %s\n", failure.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "meshway_bench: %s\n", e.what());
  }
  return 1;
}
