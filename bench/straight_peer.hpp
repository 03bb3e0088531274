// Detour's findStraightPath over Detour's own corridor: the peer against
// which straight_path_check.py holds the straight_path recipe.
#pragma once

#include <string>
#include <vector>

#include "bench_graph.hpp"
#include "recast_mesh.hpp"

namespace bench {

/// For every query, Detour's findPath between the two polygon centres, then
/// findStraightPath over that corridor between the same positions, timed;
/// written as JSON to `path`: per query the corridor as node indices, the
/// corners as (x, z) in Detour's units, whether both calls succeeded whole,
/// and findStraightPath's time; then findStraightPath over meshway's own
/// corridor for the same query, its corners as well.
void write_detour_straight_paths(const RecastMesh& mesh, const std::vector<Query>& queries,
                                 double min_ns, const std::string& path);

}  // namespace bench
