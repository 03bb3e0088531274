/*
 * Builds Detour navigation meshes with Recast, from a generated floor of random boxes or from an
 * OBJ level, and turns them into the benchmark's graph. Both builds send triangles through
 * make_tile_data, the floor tile by tile and the level as one tile. Once the tiles are in the
 * navmesh, export_graph numbers the polygons and reads their portals as edges. Saving stores the
 * tiles with their references but not the graph, which loading derives again through export_graph.
 * Failures are reported by exceptions, and tile memory belongs to the navmesh once a tile has been
 * added.
 */
#include "recast_mesh.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <recastnavigation/DetourCommon.h>
#include <recastnavigation/DetourNavMeshBuilder.h>
#include <recastnavigation/Recast.h>

namespace bench {
namespace {

// Agent and voxel settings of the usual Recast build for a human-sized agent.
constexpr float kCellSize = 0.3f;
constexpr float kCellHeight = 0.2f;
constexpr float kAgentHeight = 2.0f;
constexpr float kAgentRadius = 0.6f;
constexpr float kAgentClimb = 0.9f;
// A tile is 64 * 0.3 = 19.2 world units wide.
constexpr int kTileCells = 64;

// The settings both builds share, derived in the precision the caller's
// values have (float for the benchmark's floors, double as the baker does).
template <typename T>
rcConfig agent_config(T cell_size, T cell_height, T agent_height, T agent_climb, T agent_radius) {
  // Starts from zeros. Bounds, grid size, tile and border size and maxVertsPerPoly are left for
  // the caller to fill in.
  rcConfig cfg{};
  cfg.cs = static_cast<float>(cell_size);
  cfg.ch = static_cast<float>(cell_height);
  cfg.walkableSlopeAngle = 45.0f;
  // Height and radius round up and climb rounds down, so the voxel agent is no smaller or more
  // agile than the real one. With the settings above: 2.0 / 0.2 gives 10 cells, 0.9 / 0.2 = 4.5
  // gives 4, and 0.6 / 0.3 gives 2.
  cfg.walkableHeight = static_cast<int>(std::ceil(agent_height / cell_height));
  cfg.walkableClimb = static_cast<int>(std::floor(agent_climb / cell_height));
  cfg.walkableRadius = static_cast<int>(std::ceil(agent_radius / cell_size));
  cfg.maxEdgeLen = static_cast<int>(T(12) / cell_size);
  cfg.maxSimplificationError = 1.3f;
  // Areas count cells: isolated regions under 64 cells are dropped, and those under 400 are merged
  // into a neighbour where possible.
  cfg.minRegionArea = 8 * 8;
  cfg.mergeRegionArea = 20 * 20;
  return cfg;
}

// Box tops stand lower than the agent (no walking underneath) and higher
// than it can climb, so every box is an obstacle.
constexpr float kBoxHeight = 1.5f;
constexpr float kBoxMin = 1.0f, kBoxMax = 5.0f;
// Share of the floor covered if no boxes overlapped. They are placed independently, so the real
// cover is somewhat lower.
constexpr double kBoxCover = 0.15;
// Measured with the settings above: polygons per square world unit.
constexpr double kPolygonsPerArea = 0.054;

struct Box {
  float x0, z0, x1, z1;
};

// verts holds three floats per vertex and tris three vertex indices per triangle, the flat layout
// that Recast's functions take.
struct TriangleSoup {
  std::vector<float> verts;
  std::vector<int> tris;
  int vertex(float x, float y, float z) {
    verts.insert(verts.end(), {x, y, z});
    return static_cast<int>(verts.size() / 3 - 1);
  }
  // Splits along the a-c diagonal, so the corners must be given in order around the outline. That
  // order also sets which way the normal points.
  void quad(int a, int b, int c, int d) { tris.insert(tris.end(), {a, b, c, a, c, d}); }
  void clear() {
    verts.clear();
    tris.clear();
  }
};

// The floor and the boxes as triangles; top faces wound so that their
// normals point up (walkable), sides vertical (never walkable).
void add_floor(TriangleSoup& soup, float side) {
  // For this order (b - a) x (c - a) = (0, side * side, 0), which points up. Listing the corners
  // the other way round would make the whole floor unwalkable.
  const int a = soup.vertex(0, 0, 0), b = soup.vertex(0, 0, side), c = soup.vertex(side, 0, side),
            d = soup.vertex(side, 0, 0);
  soup.quad(a, b, c, d);
}

// The box has no bottom face. Floor beneath it has 1.5 units of headroom, less than the agent's
// 2.0, so the low-height filter in make_tile_data clears it.
void add_box(TriangleSoup& soup, const Box& box) {
  const float h = kBoxHeight;
  const int b0 = soup.vertex(box.x0, 0, box.z0), b1 = soup.vertex(box.x0, 0, box.z1),
            b2 = soup.vertex(box.x1, 0, box.z1), b3 = soup.vertex(box.x1, 0, box.z0);
  const int t0 = soup.vertex(box.x0, h, box.z0), t1 = soup.vertex(box.x0, h, box.z1),
            t2 = soup.vertex(box.x1, h, box.z1), t3 = soup.vertex(box.x1, h, box.z0);
  soup.quad(t0, t1, t2, t3);
  soup.quad(b0, t0, t3, b3);
  soup.quad(b1, b2, t2, t1);
  soup.quad(b0, b1, t1, t0);
  soup.quad(b3, t3, t2, b2);
}

struct RecastFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Turns the success flags of Recast and Detour into exceptions, so the build steps can run in
// sequence without passing errors up by hand.
void require(bool ok, const char* what) {
  if (!ok) throw RecastFailure(std::string("Recast build failed: ") + what);
}

// Frees a Recast object on scope exit, including when a later require throws. A null pointer
// throws inside the constructor, so the destructor doesn't run and Free isn't called on it.
// Copying is deleted because two owners would free twice.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* q) : p(q) { require(p != nullptr, "out of memory"); }
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T& operator*() const { return *p; }
  T* operator->() const { return p; }
};

// The standard build of one tile, or of a whole level as one tile:
// rasterise, filter, compact, erode, watershed regions, contours, polygons,
// Detour tile data. cfg's bounds and grid size are the tile's. False when
// the tile has no polygons.
bool make_tile_data(rcContext& ctx, const rcConfig& cfg, int tx, int ty,
                    const std::vector<float>& verts, const std::vector<int>& tris,
                    float agent_height, float agent_radius, float agent_climb,
                    unsigned char** data, int* size) {
  Owned<rcHeightfield, rcFreeHeightField> solid(rcAllocHeightfield());
  require(rcCreateHeightfield(&ctx, *solid, cfg.width, cfg.height, cfg.bmin, cfg.bmax, cfg.cs,
                              cfg.ch),
          "heightfield");
  const int nverts = static_cast<int>(verts.size() / 3);
  const int ntris = static_cast<int>(tris.size() / 3);
  // Zero means not walkable. rcMarkWalkableTriangles changes just the triangles within the slope
  // limit, and rasterising carries these values into the spans.
  std::vector<unsigned char> areas(static_cast<std::size_t>(ntris), 0);
  rcMarkWalkableTriangles(&ctx, cfg.walkableSlopeAngle, verts.data(), nverts, tris.data(), ntris,
                          areas.data());
  require(rcRasterizeTriangles(&ctx, verts.data(), nverts, tris.data(), areas.data(), ntris,
                               *solid, cfg.walkableClimb),
          "rasterise");
  // The order matters: low obstacles within climbing height are made walkable first, then spans
  // beside a drop and spans with too little headroom are cleared.
  rcFilterLowHangingWalkableObstacles(&ctx, cfg.walkableClimb, *solid);
  rcFilterLedgeSpans(&ctx, cfg.walkableHeight, cfg.walkableClimb, *solid);
  rcFilterWalkableLowHeightSpans(&ctx, cfg.walkableHeight, *solid);

  Owned<rcCompactHeightfield, rcFreeCompactHeightfield> chf(rcAllocCompactHeightfield());
  require(rcBuildCompactHeightfield(&ctx, cfg.walkableHeight, cfg.walkableClimb, *solid, *chf),
          "compact heightfield");
  // Pulls the walkable area back from walls by the agent's radius, so that a path for its centre
  // point leaves room for its body. It has to come before the distance field and regions, which
  // are computed from what remains.
  require(rcErodeWalkableArea(&ctx, cfg.walkableRadius, *chf), "erode");
  require(rcBuildDistanceField(&ctx, *chf), "distance field");
  require(rcBuildRegions(&ctx, *chf, cfg.borderSize, cfg.minRegionArea, cfg.mergeRegionArea),
          "regions");
  Owned<rcContourSet, rcFreeContourSet> cset(rcAllocContourSet());
  require(rcBuildContours(&ctx, *chf, cfg.maxSimplificationError, cfg.maxEdgeLen, *cset),
          "contours");
  // Nothing walkable is left, for example where boxes fill the tile. This is not an error here:
  // data and size stay untouched and the caller decides.
  if (cset->nconts == 0) return false;
  Owned<rcPolyMesh, rcFreePolyMesh> pmesh(rcAllocPolyMesh());
  require(rcBuildPolyMesh(&ctx, *cset, cfg.maxVertsPerPoly, *pmesh), "polygon mesh");
  if (pmesh->npolys == 0) return false;
  // Polygons store 16-bit vertex indices, with 0xffff reserved as the null index.
  require(pmesh->nverts < 0xffff, "too many vertices in a tile");
  // Recast leaves the flags at 0, and Detour's default filter accepts a polygon just when its
  // flags share a bit with the include mask. Without this line no polygon would pass.
  for (int i = 0; i < pmesh->npolys; ++i) pmesh->flags[i] = 1;

  // Zeroed, so there is no detail mesh and there are no off-mesh connections.
  dtNavMeshCreateParams params{};
  params.verts = pmesh->verts;
  params.vertCount = pmesh->nverts;
  params.polys = pmesh->polys;
  params.polyAreas = pmesh->areas;
  params.polyFlags = pmesh->flags;
  params.polyCount = pmesh->npolys;
  params.nvp = pmesh->nvp;
  // These three are in world units, unlike their counterparts in cfg, which are counted in cells.
  params.walkableHeight = agent_height;
  params.walkableRadius = agent_radius;
  params.walkableClimb = agent_climb;
  params.tileX = tx;
  params.tileY = ty;
  // The polygon mesh's bounds are used rather than cfg's because contour building has already
  // taken the border off them.
  rcVcopy(params.bmin, pmesh->bmin);
  rcVcopy(params.bmax, pmesh->bmax);
  params.cs = cfg.cs;
  params.ch = cfg.ch;
  params.buildBvTree = true;
  // On success the caller owns *data, which must be released with dtFree or handed to a navmesh.
  require(dtCreateNavMeshData(&params, data, size), "tile data");
  return true;
}

// One tile of the tiled build of the generated floor.
void build_tile(rcContext& ctx, dtNavMesh& navmesh, const rcConfig& base, int tx, int ty,
                const TriangleSoup& soup) {
  rcConfig cfg = base;
  const float tile_world = kTileCells * kCellSize;
  // Widens the tile by its border on both sides; the vertical bounds come from base. With a border
  // of 5 cells (1.5 units), tile 1 covers 19.2 to 38.4 and is rasterised from 17.7 to 39.9, which
  // is 74 cells.
  cfg.bmin[0] = static_cast<float>(tx) * tile_world - static_cast<float>(cfg.borderSize) * cfg.cs;
  cfg.bmin[2] = static_cast<float>(ty) * tile_world - static_cast<float>(cfg.borderSize) * cfg.cs;
  cfg.bmax[0] = static_cast<float>(tx + 1) * tile_world + static_cast<float>(cfg.borderSize) * cfg.cs;
  cfg.bmax[2] = static_cast<float>(ty + 1) * tile_world + static_cast<float>(cfg.borderSize) * cfg.cs;
  unsigned char* data = nullptr;
  int size = 0;
  if (!make_tile_data(ctx, cfg, tx, ty, soup.verts, soup.tris, kAgentHeight, kAgentRadius,
                      kAgentClimb, &data, &size)) {
    // A tile without polygons is simply not added, so the navmesh can hold fewer tiles than the
    // grid has cells.
    return;
  }
  // DT_TILE_FREE_DATA gives the data to the navmesh, but only if the call succeeds; after a
  // failure it still has to be freed here.
  if (dtStatusFailed(navmesh.addTile(data, size, DT_TILE_FREE_DATA, 0, nullptr))) {
    dtFree(data);
    require(false, "add tile");
  }
}

// Node i is the i-th polygon in tile order, with the centroid of its
// vertices; one edge per neighbour link, in each polygon's link order.
void export_graph(RecastMesh& mesh) {
  const dtNavMesh& nav = *mesh.navmesh;
  dtNavMeshQuery query;
  // The pool can be tiny because this query object reads wall segments and runs no path search.
  require(dtStatusSucceed(query.init(&nav, 16)), "query init");
  // UINT64_MAX marks slots without a tile.
  mesh.tile_first.assign(static_cast<std::size_t>(nav.getMaxTiles()), UINT64_MAX);
  std::uint64_t count = 0;
  for (int i = 0; i < nav.getMaxTiles(); ++i) {
    const dtMeshTile* tile = nav.getTile(i);
    if (tile == nullptr || tile->header == nullptr) continue;
    // Running total of the polygons in earlier tiles. With 30 polygons in slot 0, slot 1 empty and
    // 25 in slot 2, the entries are 0, UINT64_MAX and 30.
    mesh.tile_first[static_cast<std::size_t>(i)] = count;
    count += static_cast<std::uint64_t>(tile->header->polyCount);
    ++mesh.tiles;
  }
  // Must visit and skip tiles exactly as the counting loop does, or the positions in refs, centres
  // and nodes would stop matching node_of.
  for (int i = 0; i < nav.getMaxTiles(); ++i) {
    const dtMeshTile* tile = nav.getTile(i);
    if (tile == nullptr || tile->header == nullptr) continue;
    const dtPolyRef base_ref = nav.getPolyRefBase(tile);
    for (int p = 0; p < tile->header->polyCount; ++p) {
      const dtPoly& poly = tile->polys[p];
      std::array<float, 3> c{0, 0, 0};
      for (int k = 0; k < poly.vertCount; ++k) {
        for (int a = 0; a < 3; ++a) c[static_cast<std::size_t>(a)] += tile->verts[poly.verts[k] * 3 + a];
      }
      for (float& v : c) v /= static_cast<float>(poly.vertCount);
      // The base reference has polygon index 0, so OR-ing p into its low bits gives the polygon's
      // full reference.
      mesh.refs.push_back(base_ref | static_cast<dtPolyRef>(p));
      mesh.centres.push_back(c);
      // The graph is flat: x and z are scaled and height is dropped, while centres keeps the
      // unscaled 3D point for Detour. The edge range is filled in below.
      mesh.graph.nodes.push_back(Node{Point{c[0] * kRecastScale, c[2] * kRecastScale}, 0, 0});
    }
  }
  // Portals as Detour reports them: the wall segments of a polygon that lead
  // to a neighbour, split where tile borders link to several polygons.
  const dtQueryFilter filter;
  // Each segment takes six floats, the xyz of its two ends.
  constexpr int kMaxSegments = 256;
  float segments[kMaxSegments * 6];
  dtPolyRef neighbours[kMaxSegments];
  // Runs after all nodes exist, because an edge's cost needs the centroid of its target, which may
  // lie in a later tile.
  for (std::size_t u = 0; u < mesh.refs.size(); ++u) {
    int segment_count = 0;
    require(dtStatusSucceed(query.getPolyWallSegments(mesh.refs[u], &filter, segments, neighbours,
                                                      &segment_count, kMaxSegments)),
            "wall segments");
    Node& node = mesh.graph.nodes[u];
    // Edges are appended one node at a time, so a node's edges form one contiguous run from
    // edge_start.
    node.edge_start = mesh.graph.edges.size();
    for (int k = 0; k < segment_count; ++k) {
      // A zero reference is a solid wall, or a neighbour that the filter rejects.
      if (neighbours[k] == 0) continue;
      const float* a = segments + 6 * k;
      const float* b = a + 3;
      const std::uint64_t to = mesh.node_of(neighbours[k]);
      mesh.graph.edges.push_back(Edge{to, centroid_cost(node.centroid, mesh.graph.nodes[to].centroid),
                                      Point{a[0] * kRecastScale, a[2] * kRecastScale},
                                      Point{b[0] * kRecastScale, b[2] * kRecastScale}, 0});
      ++node.edge_count;
    }
  }
}

// The triangles of a Wavefront OBJ file: its `v` and `f` lines (faces of
// more than three corners as fans, as trimesh reads them; texture and
// normal indices and every other line ignored).
void read_obj(const std::string& path, std::vector<float>& verts, std::vector<int>& tris) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::string line;
  std::vector<int> face;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "v") {
      float x = 0, y = 0, z = 0;
      // Anything after the third coordinate is ignored, while a missing or unreadable one stops
      // the load.
      if (!(in >> x >> y >> z)) throw std::runtime_error(path + ": bad vertex line: " + line);
      verts.insert(verts.end(), {x, y, z});
    } else if (kind == "f") {
      face.clear();
      // Counts the vertices read so far, so a face can refer only to vertices above it in the
      // file.
      const int count = static_cast<int>(verts.size() / 3);
      for (std::string corner; in >> corner;) {
        const long index = std::strtol(corner.c_str(), nullptr, 10);  // up to the first '/'
        // OBJ indices start at 1, and negative ones count back from the latest vertex. With 8
        // vertices read, 1 becomes 0 and -1 becomes 7.
        const long v = index < 0 ? count + index : index - 1;
        // strtol gives 0 for text that isn't a number, so such corners are rejected along with a
        // literal 0.
        if (index == 0 || v < 0 || v >= count) throw std::runtime_error(path + ": bad face line: " + line);
        face.push_back(static_cast<int>(v));
      }
      // Corners 0 1 2 3 become 0 1 2 and 0 2 3, which keeps the winding. A face with fewer than
      // three corners adds nothing.
      for (std::size_t k = 2; k < face.size(); ++k) tris.insert(tris.end(), {face[0], face[k - 1], face[k]});
    }
  }
}

}  // namespace

// Decodes with the navmesh's own bit layout and ignores the salt. The reference must belong to a
// tile that export_graph has counted; for an empty slot the sum would start from UINT64_MAX.
std::uint64_t RecastMesh::node_of(dtPolyRef ref) const {
  unsigned int salt, tile, poly;
  navmesh->decodePolyId(ref, salt, tile, poly);
  return tile_first[tile] + poly;
}

RecastMesh build_recast_mesh(std::size_t target_polygons, std::uint64_t seed) {
  const auto began = std::chrono::steady_clock::now();
  const float tile_world = kTileCells * kCellSize;
  // The polygon count is a goal, not a promise, since the side is rounded to whole tiles. For
  // 10000 polygons the wanted side is about 430.3, or 22.4 tiles, so the floor gets 22 by 22 tiles
  // and a side of 422.4.
  const double wanted_side = std::sqrt(static_cast<double>(target_polygons) / kPolygonsPerArea);
  const int tiles_x = std::max(1, static_cast<int>(std::lround(wanted_side / tile_world)));
  const float side = static_cast<float>(tiles_x) * tile_world;

  // Boxes, bucketed by the tiles (plus border) that they touch.
  Random random(seed);
  std::vector<Box> boxes;
  const double box_area = (kBoxMin + kBoxMax) * 0.5 * (kBoxMin + kBoxMax) * 0.5;
  // The mean box is 3 by 3, area 9. A side of 422.4 gives 0.15 * 422.4 * 422.4 / 9, cut down to
  // 2973 boxes.
  const auto box_count = static_cast<std::size_t>(kBoxCover * side * side / box_area);
  for (std::size_t i = 0; i < box_count; ++i) {
    // The order of the four draws is part of what a seed means: swapping them would give a
    // different floor. Size comes first so that the position range can keep the box inside the
    // floor.
    const float w = static_cast<float>(random.uniform(kBoxMin, kBoxMax));
    const float d = static_cast<float>(random.uniform(kBoxMin, kBoxMax));
    const float x = static_cast<float>(random.uniform(0, side - w));
    const float z = static_cast<float>(random.uniform(0, side - d));
    boxes.push_back({x, z, x + w, z + d});
  }

  rcConfig base = agent_config(kCellSize, kCellHeight, kAgentHeight, kAgentClimb, kAgentRadius);
  base.maxVertsPerPoly = DT_VERTS_PER_POLYGON;
  base.tileSize = kTileCells;
  // Two cells of erosion plus three spare, 5 in total. The border lets a tile see obstacles just
  // beyond its edge, so that erosion and regions agree with the neighbouring tile.
  base.borderSize = base.walkableRadius + 3;
  base.width = base.height = kTileCells + 2 * base.borderSize;
  base.bmin[1] = -1.0f;
  // The vertical range runs from -1 to 4.5, which leaves room for an agent standing on a box.
  base.bmax[1] = kBoxHeight + kAgentHeight + 1.0f;

  const float border = static_cast<float>(base.borderSize) * kCellSize;
  std::vector<std::vector<std::uint32_t>> tile_boxes(static_cast<std::size_t>(tiles_x) * tiles_x);
  for (std::uint32_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    // A box counts for every tile whose border it reaches. One spanning x 20 to 22 lies in tile 1,
    // but 20 - 1.5 = 18.5 falls in tile 0, so both receive it. The clamps drop tiles outside the
    // floor.
    const int x0 = std::max(0, static_cast<int>(std::floor((b.x0 - border) / tile_world)));
    const int x1 = std::min(tiles_x - 1, static_cast<int>(std::floor((b.x1 + border) / tile_world)));
    const int z0 = std::max(0, static_cast<int>(std::floor((b.z0 - border) / tile_world)));
    const int z1 = std::min(tiles_x - 1, static_cast<int>(std::floor((b.z1 + border) / tile_world)));
    for (int tz = z0; tz <= z1; ++tz) {
      for (int tx = x0; tx <= x1; ++tx) tile_boxes[static_cast<std::size_t>(tz) * tiles_x + tx].push_back(i);
    }
  }

  RecastMesh mesh;
  mesh.navmesh.reset(dtAllocNavMesh());
  require(mesh.navmesh != nullptr, "out of memory");
  // Tile and polygon indices share 22 bits of a reference. 484 tiles round up to 512, or 9 bits,
  // which leaves 13 bits for up to 8192 polygons per tile. The cap of 14 keeps 8 bits for
  // polygons.
  const int tile_bits = std::min<int>(static_cast<int>(dtIlog2(dtNextPow2(
                                          static_cast<unsigned>(tiles_x * tiles_x)))),
                                      14);
  dtNavMeshParams nav_params{};
  nav_params.orig[0] = 0;
  nav_params.orig[1] = base.bmin[1];
  nav_params.orig[2] = 0;
  nav_params.tileWidth = tile_world;
  nav_params.tileHeight = tile_world;
  nav_params.maxTiles = 1 << tile_bits;
  nav_params.maxPolys = 1 << (22 - tile_bits);
  require(dtStatusSucceed(mesh.navmesh->init(&nav_params)), "navmesh init");

  // false switches off Recast's logging and timers.
  rcContext ctx(false);
  TriangleSoup soup;
  for (int ty = 0; ty < tiles_x; ++ty) {
    for (int tx = 0; tx < tiles_x; ++tx) {
      soup.clear();
      // Every tile gets the whole floor; rasterising clips it to the tile's bounds.
      add_floor(soup, side);
      for (std::uint32_t i : tile_boxes[static_cast<std::size_t>(ty) * tiles_x + tx]) add_box(soup, boxes[i]);
      build_tile(ctx, *mesh.navmesh, base, tx, ty, soup);
    }
  }

  // Has to wait for the last tile, because Detour links a tile to its neighbours as they are
  // added, and portals are read from those links.
  export_graph(mesh);
  mesh.build_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return mesh;
}

RecastMesh build_level_mesh(const std::string& obj_path) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<float> verts;
  std::vector<int> tris;
  read_obj(obj_path, verts, tris);
  require(!tris.empty(), "no triangles in the level file");

  // bake_level's defaults, derived as its baker derives them (in double).
  const double cell_size = 0.3, cell_height = 0.2, agent_height = 2.0, agent_radius = 0.6,
               agent_climb = 0.9;
  rcConfig cfg = agent_config(cell_size, cell_height, agent_height, agent_climb, agent_radius);
  cfg.maxVertsPerPoly = 6;
  // One tile over the whole level, no border: the baker's single build.
  cfg.borderSize = 0;
  cfg.tileSize = 0;
  // The grid is fitted to the level's own vertices, so its origin is wherever the level starts
  // rather than zero.
  rcCalcBounds(verts.data(), static_cast<int>(verts.size() / 3), cfg.bmin, cfg.bmax);
  rcCalcGridSize(cfg.bmin, cfg.bmax, cfg.cs, &cfg.width, &cfg.height);

  rcContext ctx(false);
  unsigned char* data = nullptr;
  int size = 0;
  // Unlike an empty tile of the generated floor, a level without polygons is an error, since there
  // would be no graph at all.
  require(make_tile_data(ctx, cfg, 0, 0, verts, tris, static_cast<float>(agent_height),
                         static_cast<float>(agent_radius), static_cast<float>(agent_climb), &data,
                         &size),
          "no walkable polygons");
  RecastMesh mesh;
  mesh.navmesh.reset(dtAllocNavMesh());
  // No owner holds data yet, so it has to be freed before require throws.
  if (mesh.navmesh == nullptr) dtFree(data);
  require(mesh.navmesh != nullptr, "out of memory");
  // This form of init takes its parameters from the tile itself and adds it as the single tile.
  // Ownership passes on success, as in build_tile.
  if (dtStatusFailed(mesh.navmesh->init(data, size, DT_TILE_FREE_DATA))) {
    dtFree(data);
    require(false, "navmesh init");
  }
  export_graph(mesh);
  mesh.build_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return mesh;
}

namespace {
constexpr char kSavedMagic[8] = {'m', 'w', 'n', 'a', 'v', 'm', 's', '1'};
}  // namespace

// Writes the magic, navmesh parameters, tile count and build time, then reference, size and bytes
// for each tile. Values are raw memory, so the reader needs the same byte order, struct layout and
// reference width.
void save_navmesh(const RecastMesh& mesh, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const dtNavMesh& nav = *mesh.navmesh;
  const dtNavMeshParams* params = nav.getParams();
  // The count precedes the tiles in the file, so it is taken in a pass of its own, with the same
  // test for empty slots as the writing loop.
  int tiles = 0;
  for (int i = 0; i < nav.getMaxTiles(); ++i) {
    const dtMeshTile* tile = nav.getTile(i);
    if (tile != nullptr && tile->header != nullptr) ++tiles;
  }
  out.write(kSavedMagic, sizeof kSavedMagic);
  out.write(reinterpret_cast<const char*>(params), sizeof *params);
  out.write(reinterpret_cast<const char*>(&tiles), sizeof tiles);
  out.write(reinterpret_cast<const char*>(&mesh.build_seconds), sizeof mesh.build_seconds);
  for (int i = 0; i < nav.getMaxTiles(); ++i) {
    const dtMeshTile* tile = nav.getTile(i);
    if (tile == nullptr || tile->header == nullptr) continue;
    // Its reference too, so that every polygon keeps its reference.
    const dtTileRef ref = nav.getTileRef(tile);
    out.write(reinterpret_cast<const char*>(&ref), sizeof ref);
    out.write(reinterpret_cast<const char*>(&tile->dataSize), sizeof tile->dataSize);
    out.write(reinterpret_cast<const char*>(tile->data), tile->dataSize);
  }
  // Flushing brings out errors still held back by buffering. A file that couldn't be opened also
  // ends up here, since its stream has been in a failed state throughout.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

RecastMesh load_navmesh(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[sizeof kSavedMagic];
  dtNavMeshParams params{};
  int tiles = 0;
  RecastMesh mesh;
  // Reads the header in the order save_navmesh writes it and stops at the first mismatch or short
  // read. build_seconds thus remains the time of the original build, not of this load.
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, kSavedMagic, sizeof magic) != 0 ||
      !in.read(reinterpret_cast<char*>(&params), sizeof params) ||
      !in.read(reinterpret_cast<char*>(&tiles), sizeof tiles) ||
      !in.read(reinterpret_cast<char*>(&mesh.build_seconds), sizeof mesh.build_seconds)) {
    throw std::runtime_error("not a saved navigation mesh: " + path);
  }
  mesh.navmesh.reset(dtAllocNavMesh());
  require(mesh.navmesh != nullptr, "out of memory");
  // The saved parameters restore the same split of reference bits, which the stored references
  // depend on.
  require(dtStatusSucceed(mesh.navmesh->init(&params)), "navmesh init");
  for (int i = 0; i < tiles; ++i) {
    dtTileRef ref = 0;
    int size = 0;
    // The size is checked before it is used for the allocation and the read.
    if (!in.read(reinterpret_cast<char*>(&ref), sizeof ref) ||
        !in.read(reinterpret_cast<char*>(&size), sizeof size) || size <= 0) {
      throw std::runtime_error("truncated navigation mesh: " + path);
    }
    // Allocated with dtAlloc because the navmesh will release it with dtFree.
    auto* data = static_cast<unsigned char*>(dtAlloc(static_cast<std::size_t>(size), DT_ALLOC_PERM));
    require(data != nullptr, "out of memory");
    // Passing ref puts the tile back in its old slot with its old salt, so polygon references and
    // node numbers match the saved mesh. Whether the read or addTile fails, the data is still
    // owned here and is freed below.
    if (!in.read(reinterpret_cast<char*>(data), size) ||
        dtStatusFailed(mesh.navmesh->addTile(data, size, DT_TILE_FREE_DATA, ref, nullptr))) {
      dtFree(data);
      throw std::runtime_error("bad tile in " + path);
    }
  }
  export_graph(mesh);
  return mesh;
}

}  // namespace bench
