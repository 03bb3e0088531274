// pull_string of meshway_tools._native: the funnel of a single corridor, for
// meshway_tools._corridor, which checks the corridor and lays it out first.
#pragma once

#include <Python.h>

namespace meshway::tools {

/// pull_string(corridor) -> bytes: the funnel's corners as float32 x, y
/// pairs, for bytes of float32 values: start x, y, target x, y, then per
/// crossing left x, y, right x, y and the centroids x, y of the nodes it
/// leaves and enters. ValueError names the point that is not finite, in the
/// funnel's words (funnel_text.hpp), and its crossing.
extern PyMethodDef pull_string_definition;

}  // namespace meshway::tools
