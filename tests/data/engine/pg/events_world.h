// A PostgreSQL events store brought to the current event schema by the start-up's own migrations,
// with the field descriptors its registry holds: what the query engine's tests and benchmarks run
// on.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "data/engine/query.h"
#include "data/storage/postgres/client.h"

namespace zc::data::engine::testing {

struct EventsWorld {
  std::shared_ptr<storage::postgres::Client> store;
  EventsFieldsDescriptors descriptors;
  EventsTables tables;
};

// Team A owns domains 1 and 2, team B domain 3.
inline constexpr const char* kTeamA = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr const char* kTeamB = "bbbbbbbb-0000-4000-8000-000000000002";

// Two tenants' events, alerts, audit events and statuses, spread over 60 days back from today's
// midnight (UTC), with cameras, plates, qualities, camera groups and objects derived from the row
// number, and two events at the edge of today (23:59:59.5 and tomorrow 00:00:00.2).
const char* FixtureSQL();

// Empties the database's public schema, runs the field registry's seed and the events-schema
// migrations (PostgreSQL 15: event tables partitioned by domain), and reads the descriptors.
Result<EventsWorld> MigratedWorld(const std::string& url);

}  // namespace zc::data::engine::testing
