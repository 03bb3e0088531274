// The functions of meshway_tools._native: the batch search and the funnel
// of a single corridor. The Python layer (meshway_tools.batch, .corridor)
// checks and converts the user's arguments; these take them ready made.
#pragma once

#include <Python.h>

namespace meshway::tools {

/// find_paths(nodes, edges, starts, targets, target_points, start_points,
/// straight, threads) -> (points, offsets, reached). starts and targets:
/// bytes of native uint64 node indices, each less than len(nodes);
/// target_points and start_points: bytes of float32 x, y pairs, one per
/// query (start_points None unless straight). points: (M, 2) float32,
/// offsets: (Q + 1,) int64, reached: (Q,) bool, as BatchRoutes lays them
/// out. The interpreter lock is let go while the queries are answered.
extern PyMethodDef find_paths_definition;

/// pull_string(corridor) -> bytes: the funnel's corners as float32 x, y
/// pairs, for bytes of float32 values: start x, y, target x, y, then per
/// crossing left x, y, right x, y and the centroids x, y of the nodes it
/// leaves and enters. ValueError names the point that is not finite.
extern PyMethodDef pull_string_definition;

}  // namespace meshway::tools
