// Time zones by IANA name for the query engine (kept out of the public headers).
#pragma once

#include <string_view>

#include "common/error.h"

namespace date {
class time_zone;
}

namespace zc::data::engine {

// The zone of that name; null for UTC (an empty name or "UTC"). Names that could reach outside
// the zone database ("..", a leading "/", a backslash, a NUL) and "Local" are refused.
// Error: "unknown time zone: <name>".
Result<const date::time_zone*> LookupZone(std::string_view name);

}  // namespace zc::data::engine
