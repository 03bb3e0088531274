// A navigation mesh built by Recast from generated geometry (a floor with
// box obstacles) or from a level file, and exported as meshway's arrays: one
// node per polygon, one edge per Detour neighbour link, with Detour's portal
// end points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <recastnavigation/DetourNavMesh.h>
#include <recastnavigation/DetourNavMeshQuery.h>

#include "bench_graph.hpp"

namespace bench {

struct RecastMesh {
  struct NavMeshDeleter {
    void operator()(dtNavMesh* mesh) const { dtFreeNavMesh(mesh); }
  };
  std::unique_ptr<dtNavMesh, NavMeshDeleter> navmesh;
  Graph graph;
  std::vector<dtPolyRef> refs;                // node index -> polygon
  std::vector<std::array<float, 3>> centres;  // node index -> Detour position
  std::size_t tiles = 0;
  double build_seconds = 0;

  /// Node index of a polygon reference.
  std::uint64_t node_of(dtPolyRef ref) const;
  std::vector<std::uint64_t> tile_first;  // tile index -> first node index
};

/// Scale from Detour's world units to the exported coordinates, so that
/// integer costs lose little to rounding.
constexpr float kRecastScale = 100.0f;

/// Builds a tiled mesh of about `target_polygons` polygons.
RecastMesh build_recast_mesh(std::size_t target_polygons, std::uint64_t seed);

/// Builds one tile over the triangles of a Wavefront OBJ file (y up), with
/// the settings that meshway_tools.bake_level uses by default: cell 0.3 by
/// 0.2, agent 2.0 high and 0.6 wide, climb 0.9, slope 45 degrees, regions of
/// at least 8 x 8 cells merged below 20 x 20, contours within 1.3 cells and
/// at most 12 long, polygons of up to 6 corners, no border.
RecastMesh build_level_mesh(const std::string& obj_path);

/// The tiles of a mesh written to a file and read back (with the build's
/// time), so that a large mesh is built once per run.
void save_navmesh(const RecastMesh& mesh, const std::string& path);
RecastMesh load_navmesh(const std::string& path);

}  // namespace bench
