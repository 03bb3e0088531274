// Detour inside the Python process: batch.py loads this library with ctypes
// and times Detour's findPath (and findPath + findStraightPath) over a pass
// of queries right beside find_paths over the same queries, so that the
// ratio is not disturbed by the machine's load changing between processes.
// The timed loops run in C++; only their results cross ctypes.
//
// A mesh is either the generated Recast floor of meshway_bench (rebuilt here
// from its size and seed: the same polygons in the same order, so node i of
// the graph files is polygon i) or a level file built by Recast with
// bake_level's settings. Positions are Detour's (x, y, z); a null position
// array means the polygons' centres.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <recastnavigation/DetourNavMeshQuery.h>

#include "recast_mesh.hpp"
#include "timing.hpp"

namespace {

constexpr int kMaxPolys = 65536;
constexpr int kMaxCorners = 65536;

struct QueryDeleter {
  void operator()(dtNavMeshQuery* q) const { dtFreeNavMeshQuery(q); }
};

struct Peer {
  bench::RecastMesh mesh;
  std::unique_ptr<dtNavMeshQuery, QueryDeleter> query{dtAllocNavMeshQuery()};
  dtQueryFilter filter;
  std::vector<dtPolyRef> corridor = std::vector<dtPolyRef>(kMaxPolys);
  std::vector<float> corners = std::vector<float>(3 * kMaxCorners);
  std::vector<unsigned char> flags = std::vector<unsigned char>(kMaxCorners);
  std::vector<dtPolyRef> corner_refs = std::vector<dtPolyRef>(kMaxCorners);

  explicit Peer(bench::RecastMesh built) : mesh(std::move(built)) {
    // The node pool of DetourPeer (peers.cpp): one node per polygon, at most
    // Detour's limit.
    const int pool = static_cast<int>(std::min<std::size_t>(mesh.refs.size(), 65535));
    if (!query || dtStatusFailed(query->init(mesh.navmesh.get(), pool))) {
      throw std::runtime_error("Detour query init failed");
    }
  }

  const float* position(const float* given, std::uint64_t node, std::size_t i) const {
    return given != nullptr ? given + 3 * i : mesh.centres[node].data();
  }

  // One query: whether it reached its target whole; the corridor's
  // polygons and (with `straight`) the corners.
  bool answer(std::uint64_t start, std::uint64_t target, const float* from, const float* to,
              bool straight, int* polys, int* corner_count) {
    *polys = 0;
    *corner_count = 0;
    const dtPolyRef start_ref = mesh.refs[start], target_ref = mesh.refs[target];
    const dtStatus found = query->findPath(start_ref, target_ref, from, to, &filter,
                                           corridor.data(), polys, kMaxPolys);
    bool whole = dtStatusSucceed(found) && !(found & DT_PARTIAL_RESULT) && *polys > 0 &&
                 corridor[static_cast<std::size_t>(*polys - 1)] == target_ref;
    if (straight) {
      const dtStatus pulled =
          query->findStraightPath(from, to, corridor.data(), *polys, corners.data(), flags.data(),
                                  corner_refs.data(), corner_count, kMaxCorners, 0);
      whole = whole && dtStatusSucceed(pulled) && !(pulled & DT_BUFFER_TOO_SMALL);
    }
    return whole;
  }
};

template <typename Build>
void* open_peer(Build&& build, char* error, std::size_t error_size) {
  try {
    return new Peer(build());
  } catch (const std::exception& e) {
    if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", e.what());
  }
  return nullptr;
}

}  // namespace

#define DETOUR_EXPORT extern "C" __attribute__((visibility("default")))

/// meshway_bench's Recast floor of about `polygons` polygons; null on
/// failure, with the reason in `error`.
DETOUR_EXPORT void* detour_open_generated(std::uint64_t polygons, std::uint64_t seed, char* error,
                                          std::size_t error_size) {
  return open_peer([&] { return bench::build_recast_mesh(polygons, seed); }, error, error_size);
}

/// A level file built by Recast (build_level_mesh); null on failure.
DETOUR_EXPORT void* detour_open_level(const char* obj_path, char* error, std::size_t error_size) {
  return open_peer([&] { return bench::build_level_mesh(obj_path); }, error, error_size);
}

/// A mesh written by detour_save; null on failure.
DETOUR_EXPORT void* detour_open_saved(const char* path, char* error, std::size_t error_size) {
  return open_peer([&] { return bench::load_navmesh(path); }, error, error_size);
}

/// Writes the mesh's tiles to `path`; 0, or -1 with the reason in `error`.
DETOUR_EXPORT int detour_save(void* peer, const char* path, char* error, std::size_t error_size) {
  try {
    bench::save_navmesh(static_cast<Peer*>(peer)->mesh, path);
    return 0;
  } catch (const std::exception& e) {
    if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", e.what());
  }
  return -1;
}

DETOUR_EXPORT void detour_close(void* peer) { delete static_cast<Peer*>(peer); }

DETOUR_EXPORT std::uint64_t detour_polygons(void* peer) {
  return static_cast<Peer*>(peer)->mesh.refs.size();
}

DETOUR_EXPORT double detour_build_seconds(void* peer) {
  return static_cast<Peer*>(peer)->mesh.build_seconds;
}

/// The polygon under a position: the nearest within `half_extents`, its node
/// index, or -1; `nearest` receives the nearest point on it.
DETOUR_EXPORT std::int64_t detour_locate(void* handle, const float* position,
                                         const float* half_extents, float* nearest) {
  Peer& peer = *static_cast<Peer*>(handle);
  dtPolyRef ref = 0;
  if (dtStatusFailed(peer.query->findNearestPoly(position, half_extents, &peer.filter, &ref,
                                                 nearest)) ||
      ref == 0) {
    return -1;
  }
  return static_cast<std::int64_t>(peer.mesh.node_of(ref));
}

/// Answers every query once: whole[i] is 1 when query i reached its target
/// (with `straight`, and its corners came out whole), polys[i] the corridor's
/// polygons, corners[i] the corners (start and end included).
DETOUR_EXPORT int detour_answer(void* handle, const std::uint64_t* starts,
                                const std::uint64_t* targets, const float* start_positions,
                                const float* target_positions, std::size_t count, int straight,
                                std::uint8_t* whole, std::uint32_t* polys, std::uint32_t* corners) {
  Peer& peer = *static_cast<Peer*>(handle);
  const std::size_t n = peer.mesh.refs.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (starts[i] >= n || targets[i] >= n) return -1;
    int p = 0, c = 0;
    whole[i] = peer.answer(starts[i], targets[i], peer.position(start_positions, starts[i], i),
                           peer.position(target_positions, targets[i], i), straight != 0, &p, &c)
                   ? 1
                   : 0;
    polys[i] = static_cast<std::uint32_t>(p);
    corners[i] = static_cast<std::uint32_t>(c);
  }
  return 0;
}

/// Nanoseconds of one pass over the queries: findPath each, with `straight`
/// findStraightPath over its corridor after it (timing.hpp's time_call over
/// the whole pass); -1 for a node out of range.
DETOUR_EXPORT double detour_time(void* handle, const std::uint64_t* starts,
                                 const std::uint64_t* targets, const float* start_positions,
                                 const float* target_positions, std::size_t count, int straight,
                                 double min_ns) {
  Peer& peer = *static_cast<Peer*>(handle);
  const std::size_t n = peer.mesh.refs.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (starts[i] >= n || targets[i] >= n) return -1.0;
  }
  return bench::time_call(
      [&]() -> std::uint64_t {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
          int p = 0, c = 0;
          peer.answer(starts[i], targets[i], peer.position(start_positions, starts[i], i),
                      peer.position(target_positions, targets[i], i), straight != 0, &p, &c);
          sum += static_cast<std::uint64_t>(p + c);
        }
        return sum;
      },
      min_ns);
}
