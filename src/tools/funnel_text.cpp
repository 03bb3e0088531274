/*
 * Turns a refused FunnelResult into one English sentence. funnel_refusal starts from the name
 * funnel_point gives for the status, settles for a fixed sentence when that name is empty, and
 * adds the crossing when names_crossing says the status belongs to one.
 */
#include "tools/funnel_text.hpp"

#include "graph/decimal.hpp"

namespace meshway::tools {

std::string_view funnel_point(FunnelStatus status) noexcept {
  switch (status) {
    case FunnelStatus::start_point: return "the start point";
    case FunnelStatus::target_point: return "the target point";
    case FunnelStatus::left_end: return "the left end of the portal";
    case FunnelStatus::right_end: return "the right end of the portal";
    case FunnelStatus::from_centroid: return "the centroid of the node it leaves";
    case FunnelStatus::to_centroid: return "the centroid of the node it enters";
    // There is no default here, so a compiler with switch warnings on points out a status added
    // later.
    case FunnelStatus::ok:
    case FunnelStatus::small_output:
    case FunnelStatus::stalled: break;
  }
  return {};
}

bool names_crossing(FunnelStatus status) noexcept {
  switch (status) {
    case FunnelStatus::left_end:
    case FunnelStatus::right_end:
    case FunnelStatus::from_centroid:
    case FunnelStatus::to_centroid: return true;
    default: return false;
  }
}

std::string funnel_refusal(const FunnelResult& result, std::size_t crossings) {
  const std::string_view point = funnel_point(result.status);
  if (point.empty()) return "the funnel stopped without corners";
  std::string text{point};
  text += " is not finite";
  if (names_crossing(result.status)) {
    text += " at crossing ";
    // The result counts crossings from 0, the text from 1: crossing 2 of a corridor of 5 reads "at
    // crossing 3 of 5".
    append_decimal(text, result.crossing + 1);
    text += " of ";
    append_decimal(text, crossings);
  }
  return text;
}

}  // namespace meshway::tools
