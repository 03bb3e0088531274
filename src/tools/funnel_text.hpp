// The words for what the funnel refused, one text per status, shared by
// every message that reports one: find_paths names the query and the nodes
// around them, pull_string the crossing alone, and the Python corridor
// (meshway_tools._corridor._crossing_error) says the same for the same
// point. No Python here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/funnel.hpp"

namespace meshway::tools {

/// The point a refusing status names: "the start point", "the target
/// point", "the left end of the portal", "the right end of the portal",
/// "the centroid of the node it leaves", "the centroid of the node it
/// enters"; empty for a status that names none.
std::string_view funnel_point(FunnelStatus status) noexcept;

/// True for the statuses that name a point of one crossing (left_end to
/// to_centroid), whose message goes on with the crossing.
bool names_crossing(FunnelStatus status) noexcept;

/// "{funnel_point} is not finite", then for a point of a crossing
/// " at crossing {k} of {crossings}", k counted from 1; "the funnel stopped
/// without corners" for a status that names no point.
std::string funnel_refusal(const FunnelResult& result, std::size_t crossings);

}  // namespace meshway::tools
