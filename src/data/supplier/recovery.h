// Recoveries of missed events: a data loader registers the server, optionally one event type, the
// period and the number of events to recover, then reports the events offset it reached; a
// recovery is finished while its offset equals its count. Each belongs to the caller's team.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time/time.h"
#include "data/db/postgres.h"

namespace zc::data::supplier::recovery {

struct Recovery {
  std::string ID;
  std::string TeamID;
  zc::Time From;
  zc::Time To;
  int64_t Count = 0;
  int64_t EventsOffset = 0;
  std::string ServerID;
  std::optional<std::string> EventType;
};

// "invalid recovery data", "recovery not found".
const Error& ErrInvalidData();
const Error& ErrNotFound();

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Error CreateRecovery(const Context& ctx, Recovery& r) = 0;
  virtual Result<std::optional<Recovery>> GetRecoveryByIDAndTeamID(const Context& ctx, const std::string& id,
                                                                   const std::string& team_id) = 0;
  virtual Result<std::vector<Recovery>> GetUncompletedRecoveries(const Context& ctx, const std::string& server_id,
                                                                 const std::string& team_id,
                                                                 const std::optional<std::string>& event_type) = 0;
  virtual Error UpdateRecovery(const Context& ctx, const Recovery& r) = 0;
};

// The table "recoveries" in the metadata database (rows with a deletion mark are left alone).
class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}
  // Migrations under "recoveries_migrations". Error: "migrate recoveries: %w".
  Error Migrate();
  Error CreateRecovery(const Context& ctx, Recovery& r) override;
  Result<std::optional<Recovery>> GetRecoveryByIDAndTeamID(const Context& ctx, const std::string& id,
                                                           const std::string& team_id) override;
  Result<std::vector<Recovery>> GetUncompletedRecoveries(const Context& ctx, const std::string& server_id,
                                                         const std::string& team_id,
                                                         const std::optional<std::string>& event_type) override;
  Error UpdateRecovery(const Context& ctx, const Recovery& r) override;

 private:
  std::shared_ptr<db::Postgres> db_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}
  // Errors: "events count for recovery must be positive: %w" and "server ID must be specified for
  // recovery: %w" (both wrapping ErrInvalidData), "failed to create recovery record at the
  // database: %w".
  Result<Recovery> CreateRecovery(const Context& ctx, zc::Time from, zc::Time to, int64_t count,
                                  const std::string& server_id, const std::string& team_id,
                                  const std::optional<std::string>& event_type) const;
  // Errors: "failed to fetch recovery record by ID and team ID: %w", "recovery with specified id
  // not found: %w" (ErrNotFound), "events offset for recovery must be positive: %w"
  // (ErrInvalidData), "failed to update recovery record at the database: %w".
  Error UpdateRecovery(const Context& ctx, const std::string& id, const std::string& team_id, int64_t offset) const;
  // Error: "failed to get uncompleted recoveries from the database: %w".
  Result<std::vector<Recovery>> GetUncompletedRecoveries(const Context& ctx, const std::string& server_id,
                                                         const std::string& team_id,
                                                         const std::optional<std::string>& event_type) const;

 private:
  std::shared_ptr<Repository> repo_;
};

}  // namespace zc::data::supplier::recovery
