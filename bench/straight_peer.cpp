#include "straight_peer.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <recastnavigation/DetourNavMeshQuery.h>

#include "timing.hpp"

namespace bench {
namespace {

struct QueryDeleter {
  void operator()(dtNavMeshQuery* q) const { dtFreeNavMeshQuery(q); }
};

void append(std::string& out, const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

void write_detour_straight_paths(const RecastMesh& mesh, const std::vector<Query>& queries,
                                 double min_ns, const std::string& path) {
  std::unique_ptr<dtNavMeshQuery, QueryDeleter> query(dtAllocNavMeshQuery());
  const int pool = static_cast<int>(std::min<std::size_t>(mesh.refs.size(), 65535));
  if (!query || dtStatusFailed(query->init(mesh.navmesh.get(), pool))) {
    throw std::runtime_error("Detour query init failed");
  }
  const dtQueryFilter filter;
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
    const double ns = time_call(
        [&] {
          int n = 0;
          query->findStraightPath(from, to, corridor.data(), polys, corners.data(), flags.data(),
                                  refs.data(), &n, kMaxCorners, 0);
          return static_cast<std::uint64_t>(n);
        },
        min_ns);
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
    out += "],\"corners\":[";
    for (int i = 0; i < count; ++i) {
      out += i ? ",[" : "[";
      append(out, "%.9g", corners[3 * static_cast<std::size_t>(i)]);
      out += ',';
      append(out, "%.9g", corners[3 * static_cast<std::size_t>(i) + 2]);
      out += ']';
    }
    out += "]}";
  }
  out += "]}\n";

  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr || std::fputs(out.c_str(), file) < 0 || std::fclose(file) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace bench
