// The report presets: each preset identifier names a builder that turns the report's period, its
// clause map and the report events limit into queries of the query API's model (people counting
// and visitors, safety detectors, watch-list matches, vehicles, alerts with their reactions, the
// cars still parked). The report handlers convert them with the caller's scope and run them as
// one batch, one result list per query in the builder's order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/query/rest/parking.h"

namespace zc::data::query::rest {

using ReportBuilderFunc =
    std::vector<Query> (*)(const std::optional<TimePeriod>& period, const ClauseMap& clauses, int64_t limit);

// The presets by identifier (filled once, only read afterwards). "parkingQuery" serves POST
// /query/parking; report identifiers are UUIDs, so the report routes never reach it.
const std::map<std::string, ReportBuilderFunc>& ReportBuilders();

// The consolidated map of a VMS map's heat map, answered without queries.
inline constexpr std::string_view kConsolidatedMapPreset = "7f43928d-e3f3-400c-8fde-fbf4af7cf6e5";

}  // namespace zc::data::query::rest
