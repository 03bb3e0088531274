/*
 * Runs Detour's findPath and findStraightPath for each query, then pulls a second path over the
 * corridor found by meshway's own search, and writes both results as one JSON text. meshway's
 * search returns only portal midpoints, so its polygons are recovered by following those points
 * edge by edge from the start. One query object and one set of output buffers serve both pulls, so
 * the first result must be in the text before the second pull overwrites it. The text is built in
 * memory, and the file is opened only after the last query.
 */
#include "straight_peer.hpp"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <recastnavigation/DetourNavMeshQuery.h>

#include "astar/astar.hpp"
#include "timing.hpp"

namespace bench {
namespace {

struct QueryDeleter {
  void operator()(dtNavMeshQuery* q) const { dtFreeNavMeshQuery(q); }
};

// meshway's corridor as polygons: from the start, each waypoint picks the
// first outgoing edge whose portal midpoint has the same bits.
std::vector<dtPolyRef> meshway_corridor(const RecastMesh& mesh, Query q) {
  const Graph& g = mesh.graph;
  const auto path = meshway::astar_search(meshway::RecordSpan<Node>(g.nodes.data(), g.nodes.size()),
                                          meshway::RecordSpan<Edge>(g.edges.data(), g.edges.size()),
                                          q.start, q.target);
  // Starting with the start polygon keeps the case start == target usable: the path is then empty,
  // the loop does not run, and a corridor of one polygon is returned.
  std::vector<dtPolyRef> refs{mesh.refs[q.start]};
  if (!path) return {};
  std::uint64_t v = q.start;
  for (const Point& p : *path) {
    const Node& node = g.nodes[v];
    std::uint64_t i = 0;
    for (; i < node.edge_count; ++i) {
      const Point m = meshway::portal_midpoint(g.edges[node.edge_start + i]);
      // Bits can be compared because portal_midpoint also produced the path's points from the same
      // edge records. A float comparison would never match a NaN midpoint.
      if (std::memcmp(&m, &p, sizeof m) == 0) break;
    }
    if (i == node.edge_count) return {};
    v = g.edges[node.edge_start + i].to;
    refs.push_back(mesh.refs[v]);
  }
  // Two edges of one node may share a midpoint, and the first one wins. A walk led astray that way
  // usually ends elsewhere, so a corridor that misses the target is returned as empty.
  return v == q.target ? refs : std::vector<dtPolyRef>{};
}

void append_corners(std::string& out, const std::vector<float>& corners, int count) {
  out += '[';
  for (int i = 0; i < count; ++i) {
    out += i ? ",[" : "[";
    char buffer[64];
    // Corners are stored as x, y, z triples and y is dropped: {1, 0, 2, 3, 0, 4} with count 2
    // gives [[1,2],[3,4]]. Nine significant digits bring a float back exactly.
    std::snprintf(buffer, sizeof buffer, "%.9g,%.9g", corners[3 * static_cast<std::size_t>(i)],
                  corners[3 * static_cast<std::size_t>(i) + 2]);
    out += buffer;
    out += ']';
  }
  out += ']';
}

void append(std::string& out, const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

void write_detour_straight_paths(const RecastMesh& mesh, const std::vector<Query>& queries,
                                 double min_ns, const std::string& path) {
  std::unique_ptr<dtNavMeshQuery, QueryDeleter> query(dtAllocNavMeshQuery());
  // Detour's init refuses a pool above 65535 nodes, so larger meshes are capped there.
  const int pool = static_cast<int>(std::min<std::size_t>(mesh.refs.size(), 65535));
  if (!query || dtStatusFailed(query->init(mesh.navmesh.get(), pool))) {
    throw std::runtime_error("Detour query init failed");
  }
  const dtQueryFilter filter;
  // One entry more than the largest node pool, so that a path found within the pool fits.
  std::vector<dtPolyRef> corridor(65536);
  constexpr int kMaxCorners = 65536;
  std::vector<float> corners(3 * kMaxCorners);
  std::vector<unsigned char> flags(kMaxCorners);
  std::vector<dtPolyRef> refs(kMaxCorners);

  std::string out = "{\"scale\":";
  append(out, "%.9g", kRecastScale);
  out += ",\"queries\":[";
  for (std::size_t k = 0; k < queries.size(); ++k) {
    const Query q = queries[k];
    const float* from = mesh.centres[q.start].data();
    const float* to = mesh.centres[q.target].data();
    int polys = 0;
    const dtStatus found = query->findPath(mesh.refs[q.start], mesh.refs[q.target], from, to, &filter,
                                           corridor.data(), &polys, static_cast<int>(corridor.size()));
    int count = 0;
    const dtStatus pulled = query->findStraightPath(from, to, corridor.data(), polys, corners.data(),
                                                    flags.data(), refs.data(), &count, kMaxCorners, 0);
    // Only the string pulling is timed, not findPath. The repeats count into their own n and
    // rewrite the buffers from the same inputs, and the returned count gives time_call something
    // to store.
    const double ns = time_call(
        [&] {
          int n = 0;
          query->findStraightPath(from, to, corridor.data(), polys, corners.data(), flags.data(),
                                  refs.data(), &n, kMaxCorners, 0);
          return static_cast<std::uint64_t>(n);
        },
        min_ns);
    // Detour reports success even when a corridor stops short of the target or the corners were
    // cut off, so those two detail bits are tested separately.
    const bool whole = dtStatusSucceed(found) && !(found & DT_PARTIAL_RESULT) &&
                       dtStatusSucceed(pulled) && !(pulled & DT_BUFFER_TOO_SMALL);

    out += k ? ",{" : "{";
    out += "\"whole\":";
    out += whole ? "true" : "false";
    out += ",\"ns\":";
    append(out, "%.17g", ns);
    out += ",\"corridor\":[";
    for (int i = 0; i < polys; ++i) {
      if (i) out += ',';
      out += std::to_string(mesh.node_of(corridor[static_cast<std::size_t>(i)]));
    }
    out += "],\"corners\":";
    append_corners(out, corners, count);

    // The same string pulling over meshway's corridor, for every query.
    const std::vector<dtPolyRef> ours = meshway_corridor(mesh, q);
    count = 0;
    const dtStatus pulled_ours = query->findStraightPath(
        from, to, ours.data(), static_cast<int>(ours.size()), corners.data(), flags.data(),
        refs.data(), &count, kMaxCorners, 0);
    const bool ours_whole = !ours.empty() && dtStatusSucceed(pulled_ours) &&
                            !(pulled_ours & DT_BUFFER_TOO_SMALL);
    out += ",\"ours_whole\":";
    out += ours_whole ? "true" : "false";
    out += ",\"corners_over_ours\":";
    // An empty corridor stands for no route or a failed walk. Its corners are written as [],
    // whatever count holds.
    append_corners(out, corners, ours_whole ? count : 0);
    out += "}";
  }
  out += "]}\n";

  std::FILE* file = std::fopen(path.c_str(), "w");
  // Buffered output may fail only when it is flushed, so the result of fclose counts as well.
  if (file == nullptr || std::fputs(out.c_str(), file) < 0 || std::fclose(file) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace bench
