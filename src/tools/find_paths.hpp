// find_paths of meshway_tools._native: the batch search. The Python layer
// (meshway_tools._batch) checks and converts the user's arguments; this
// takes them ready made.
#pragma once

#include <Python.h>

namespace meshway::tools {

/// find_paths(nodes, edges, starts, targets, target_points, start_points,
/// straight, threads) -> (points, offsets, reached). nodes and edges: record
/// arrays of find_path's types, borrowed for the call; starts and targets:
/// one-dimensional int64 ndarrays of node indices, each less than
/// len(nodes); target_points and start_points: (Q, 2) float32 ndarrays, one
/// x, y row per query (start_points None unless straight). Every ndarray is
/// read in place at its strides, each value once, before the search.
/// threads: as worker_threads (batch.hpp) takes it. points: (M, 2) float32,
/// offsets: (Q + 1,) int64, reached: (Q,) bool, as BatchRoutes lays them
/// out. The interpreter lock is let go while the queries are answered.
extern PyMethodDef find_paths_definition;

}  // namespace meshway::tools
