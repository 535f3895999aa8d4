/*
 * Stores recoveries in a Postgres table and keeps the rules for opening and advancing them.
 * Service checks the caller's input, then goes through a Repository; PostgresRepository runs one
 * SQL statement per call and turns rows back into Recovery values. Migrate must have brought the
 * table up to date before the other calls are made. Errors are wrapped on the way up around two
 * shared sentinels, which let the HTTP layer tell bad input from a missing recovery.
 */
#include "data/supplier/recovery.h"

#include "common/pg/runner.h"
#include "common/uuid.h"
#include "data/logger/logger.h"

namespace zc::data::supplier::recovery {
namespace {

Error Run(db::Postgres& db, std::string_view sql) {
  pg::Runner r(*db.GetConnection(), Context());
  return r.ExecScript(sql);
}

// to_regclass gives null when no such index exists, so nothing matches and the count is 0; 1 means
// the name is held by an index whose build did not finish.
const pg::Statement kInvalidMismatchIndex(
    "SELECT count(*) FROM pg_index WHERE indexrelid = to_regclass('idx_recoveries_active_mismatch') AND NOT indisvalid");

const std::vector<db::Migration>& Migrations() {
  static const std::vector<db::Migration> kList = {
      {"initial",
       [](db::Postgres& db) -> Error {
         // The extension comes first because the table's id default calls its uuid_generate_v4().
         if (auto err = Run(db, "CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\""); err) return err;
         if (auto err = Run(db,
                            "CREATE TABLE IF NOT EXISTS recoveries (created_at timestamptz, updated_at timestamptz, "
                            "deleted_at timestamptz, id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), team_id uuid NOT "
                            "NULL, \"from\" timestamptz, \"to\" timestamptz, count bigint, events_offset bigint, "
                            "server_id text, event_type text);"
                            "CREATE INDEX IF NOT EXISTS idx_recoveries_team_id ON recoveries (team_id)");
             err) {
           return Errorf("create recoveries table: {}", err);
         }
         // Keys made by RecoveryOwner in rest.cpp can name a domain rather than a team, and a
         // foreign key on team_id would refuse those. IF EXISTS lets a freshly created table,
         // which has no such constraint, pass.
         return Run(db, "ALTER TABLE recoveries DROP CONSTRAINT IF EXISTS recoveries_team_id_fkey");
       }},
      {"add recoveries active mismatch index",
       [](db::Postgres& db) -> Error {
         // A build cut off (a stop during start-up, a lost connection) leaves an invalid index of
         // this name, which IF NOT EXISTS would take for the finished one: it is built again.
         pg::Runner r(*db.GetConnection(), Context());
         auto invalid = r.Get<int64_t>(kInvalidMismatchIndex);
         if (!invalid) return invalid.error();
         if (*invalid > 0) {
           if (auto err = Run(db, "DROP INDEX CONCURRENTLY IF EXISTS idx_recoveries_active_mismatch"); err) return err;
         }
         // Postgres refuses CREATE INDEX CONCURRENTLY inside a transaction block, and several
         // statements sent as one script count as one, so the drop and the build are sent
         // separately. The index condition repeats the fixed conditions of kUncompleted; if the
         // two drift apart, the planner may no longer use the index there.
         return Run(db,
                    "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_recoveries_active_mismatch ON recoveries (team_id, "
                    "server_id, event_type) WHERE deleted_at IS NULL AND events_offset <> count");
       }},
  };
  return kList;
}

using Row = std::tuple<std::string, std::string, zc::Time, zc::Time, int64_t, int64_t, std::string,
                       std::optional<std::string>>;

const pg::Statement kInsert(
    "INSERT INTO recoveries (created_at, updated_at, id, team_id, \"from\", \"to\", count, events_offset, server_id, "
    "event_type) VALUES (now(), now(), $1::uuid, $2::uuid, $3, $4, $5, $6, $7, $8) RETURNING id::text");
// Both parameters are cast to uuid, so a text of another shape fails the query instead of finding
// nothing; the id check in Service::UpdateRecovery has to stay ahead of it.
const pg::Statement kByID(
    "SELECT id::text, team_id::text, \"from\", \"to\", count, events_offset, server_id, event_type FROM recoveries "
    "WHERE id = $1::uuid AND team_id = $2::uuid AND deleted_at IS NULL");
// A null $3 drops the event type condition; an empty text would look for an empty type. With a
// count of 500, an offset of 200 is listed and 500 is not, and setting it back to 400 lists it
// again.
const pg::Statement kUncompleted(
    "SELECT id::text, team_id::text, \"from\", \"to\", count, events_offset, server_id, event_type FROM recoveries "
    "WHERE team_id = $1::uuid AND server_id = $2 AND events_offset <> count AND deleted_at IS NULL AND ($3::text IS NULL OR "
    "event_type = $3)");
const pg::Statement kUpdate(
    "UPDATE recoveries SET team_id = $2::uuid, \"from\" = $3, \"to\" = $4, count = $5, events_offset = $6, server_id = $7, "
    "event_type = $8, updated_at = now() WHERE id = $1::uuid AND deleted_at IS NULL");

// The names bind by position, so Row, both SELECT lists and this line have to change together.
Recovery FromRow(Row r) {
  auto& [id, team, from, to, count, offset, server, type] = r;
  return Recovery{std::move(id), std::move(team), from, to, count, offset, std::move(server), std::move(type)};
}

}  // namespace

const Error& ErrInvalidData() {
  static const Error& kErr = *new Error(NewError("invalid recovery data"));
  return kErr;
}
const Error& ErrNotFound() {
  static const Error& kErr = *new Error(NewError("recovery not found"));
  return kErr;
}

Error PostgresRepository::Migrate() {
  if (auto err = db_->Migrate("recoveries_migrations", Migrations()); err) return Errorf("migrate recoveries: {}", err);
  return {};
}

Error PostgresRepository::CreateRecovery(const Context& ctx, Recovery& r) {
  pg::Runner run(*db_->GetConnection(), ctx);
  auto id = run.Get<std::string>(kInsert, r.ID, r.TeamID, r.From, r.To, r.Count, r.EventsOffset, r.ServerID,
                                 r.EventType);
  if (!id) return id.error();
  // The id is read back as Postgres writes it, so the caller's record holds the same text later
  // reads return; on failure r is left as it was.
  r.ID = *id;
  return {};
}

// The outer Result carries a failed query, the inner optional a missing row; a deleted recovery
// and one of another team look the same as none at all.
Result<std::optional<Recovery>> PostgresRepository::GetRecoveryByIDAndTeamID(const Context& ctx, const std::string& id,
                                                                              const std::string& team_id) {
  pg::Runner run(*db_->GetConnection(), ctx);
  auto rows = run.Select<Row>(kByID, id, team_id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Recovery>();
  return std::optional<Recovery>(FromRow(std::move(rows->front())));
}

Result<std::vector<Recovery>> PostgresRepository::GetUncompletedRecoveries(const Context& ctx,
                                                                           const std::string& server_id,
                                                                           const std::string& team_id,
                                                                           const std::optional<std::string>& event_type) {
  pg::Runner run(*db_->GetConnection(), ctx);
  // Team first, then server, the reverse of this method's own parameters: both are texts, so the
  // compiler would not notice a swap.
  auto rows = run.Select<Row>(kUncompleted, team_id, server_id, event_type);
  if (!rows) return Fail(rows.error());
  std::vector<Recovery> out;
  for (auto& r : *rows) out.push_back(FromRow(std::move(r)));
  return out;
}

Error PostgresRepository::UpdateRecovery(const Context& ctx, const Recovery& r) {
  pg::Runner run(*db_->GetConnection(), ctx);
  auto n = run.Exec(kUpdate, r.ID, r.TeamID, r.From, r.To, r.Count, r.EventsOffset, r.ServerID, r.EventType);
  return n ? Error() : n.error();
}

Result<Recovery> Service::CreateRecovery(const Context& ctx, zc::Time from, zc::Time to, int64_t count,
                                         const std::string& server_id, const std::string& team_id,
                                         const std::optional<std::string>& event_type) const {
  logger::Log()
      .WithField("count", count)
      .WithField("team_id", team_id)
      .WithField("server_id", server_id)
      .WithField("event_type", event_type.value_or(""))
      .Trace("trying to create new recovery");
  // A new recovery starts at offset 0, so a count of 0 would make it finished from birth and leave
  // it out of the uncompleted list.
  if (count <= 0) {
    return Fail(Errorf("events count for recovery must be positive: {}", ErrInvalidData()));
  }
  if (server_id.empty()) return Fail(Errorf("server ID must be specified for recovery: {}", ErrInvalidData()));
  auto id = NewUUIDv4();
  if (!id) return Fail(Errorf("failed to create recovery record at the database: {}", id.error()));
  Recovery r{*id, team_id, from, to, count, 0, server_id, event_type};
  if (auto err = repo_->CreateRecovery(ctx, r); err) {
    return Fail(Errorf("failed to create recovery record at the database: {}", err));
  }
  logger::Log().WithField("id", r.ID).Trace("recovery successfully created");
  return r;
}

Error Service::UpdateRecovery(const Context& ctx, const std::string& id, const std::string& team_id,
                              int64_t offset) const {
  logger::Log().WithField("id", id).WithField("team_id", team_id).WithField("offset", offset).Trace(
      "trying to update recovery");
  // An id that is no UUID names no recovery.
  if (!CanonicalUUID(id)) return Errorf("recovery with specified id not found: {}", ErrNotFound());
  // The lookup comes before the offset check, so a bad offset on an unknown id is reported as not
  // found rather than as invalid data. It is also what ties the id to the team, since kUpdate does
  // not test the team.
  auto found = repo_->GetRecoveryByIDAndTeamID(ctx, id, team_id);
  if (!found) return Errorf("failed to fetch recovery record by ID and team ID: {}", found.error());
  if (!*found) return Errorf("recovery with specified id not found: {}", ErrNotFound());
  if (offset <= 0) return Errorf("events offset for recovery must be positive: {}", ErrInvalidData());
  Recovery r = **found;
  r.EventsOffset = offset;
  if (auto err = repo_->UpdateRecovery(ctx, r); err) {
    return Errorf("failed to update recovery record at the database: {}", err);
  }
  logger::Log().WithField("id", id).Trace("recovery successfully updated");
  return {};
}

Result<std::vector<Recovery>> Service::GetUncompletedRecoveries(const Context& ctx, const std::string& server_id,
                                                                const std::string& team_id,
                                                                const std::optional<std::string>& event_type) const {
  auto out = repo_->GetUncompletedRecoveries(ctx, server_id, team_id, event_type);
  if (!out) return Fail(Errorf("failed to get uncompleted recoveries from the database: {}", out.error()));
  return out;
}

}  // namespace zc::data::supplier::recovery
