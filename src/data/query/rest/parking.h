// Car-park stays from plate readings: an entry camera's reading paired with a later exit camera's
// reading of the same plate (POST /query/parking), and the cars still parked (a report preset).
// The builders give records of the query API's model, which the conversion turns into engine
// queries with the caller's scope.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "data/query/rest/api.h"

namespace zc::data::query::rest {

using ClauseMap = std::map<std::string, Clause>;

// The filter's clauses by field (a later clause of a field replaces an earlier one; clauses
// without a field are skipped). Error: "filter is required".
Result<ClauseMap> ExtractParkingQueryParams(const std::optional<Filter>& filter);

// The stays on PostgreSQL and TimescaleDB: every entry (cameras of "camera_entry") paired with a
// later exit (cameras of "camera_exit") of the same plate ("detector.lpr.plate" restricts the
// plates), one pair per entry time and plate, newest entries first. The limit is not used.
std::vector<Query> NewBuildParkingQuery(const std::optional<TimePeriod>& period, const ClauseMap& clauses,
                                        int64_t limit);
// The same on ClickHouse over "lpr_events", each entry with the first exit after it, at most
// limit stays; none for a period that is absent or "forever".
std::vector<Query> NewBuildParkingQueryClickHouse(const std::optional<TimePeriod>& period, const ClauseMap& clauses,
                                                  int64_t limit);
// The cars still parked: plates whose latest entry ("cameraIn", "cameraGroup") is later than
// their latest exit ("cameraOut", "cameraGroup"), or that have no exit, with the seconds since
// the entry, and the entry's snapshot and camera name; newest entries first.
std::vector<Query> NewParkingCarsQuery(const std::optional<TimePeriod>& period, const ClauseMap& clauses,
                                       int64_t limit);

}  // namespace zc::data::query::rest
