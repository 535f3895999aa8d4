// Watch-list search: the recognition events that matched the members of one face or licence-plate
// list on given cameras within a time span, grouped by UTC day and, within a day, by list member.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "data/engine/runner.h"
#include "data/query/rest/api.h"

namespace zc::data::query::rest {

// The row key under which the query service puts the face card of a listed-face match.
inline constexpr std::string_view kWatchlistMetaInfoKey = "metaInfo";

// One query on "events": the list's matches (face, or with lpr the licence-plate form with the
// plate) on the cameras named (a leading "hosts/" dropped; none: every camera) within the span,
// oldest first, at most limit rows when it is positive.
Query BuildSearchByWatchlistQuery(const SearchByWatchlistRequest& req, bool lpr);

// The rows folded into date groups in date order; within a date the members in id order, each
// with its rows as the report type asks: "firstAndLast" the first and the last, "uniqueVisits" the
// first, any other (empty: "comprehensive") every row. Rows without a time are left out.
std::vector<WatchlistDateGroup> BuildDateGroups(const engine::Rows& rows, std::string_view report_type);

// The face card of a row ("metaInfo": an object, or none).
std::optional<FaceMetaInfo> RowFaceMetaInfo(const loose::Object& row);

}  // namespace zc::data::query::rest
