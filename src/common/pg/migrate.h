// Numbered schema migrations compiled into the program, applied at start under a table lock.
//
// A migration is one SQL file; its id is the file name ("001_initial.sql") and its version the
// number at the start of the id. File format:
// - "-- +migrate Up" starts the statements applied going forward, "-- +migrate Down" those that
//   would undo them (never run by the program); either may be followed by "notransaction";
// - every other line that starts with "-- " is a comment ("-- migrate Down", without the plus,
//   is one too);
// - a statement ends at a line whose last word before any "--" comment ends with ";";
// - lines between "-- +migrate StatementBegin" and "-- +migrate StatementEnd" are one statement,
//   sent as it stands (function bodies, or several statements sent together).
//
// MigrateWithExplicitLock, with each failure worded as the program's start-up reports it:
//  1. CREATE TABLE IF NOT EXISTS <lock table>(id BIGSERIAL) on the pool (a failure is only
//     logged as a warning);
//  2. begins the lock transaction and takes LOCK TABLE <lock table> IN ACCESS EXCLUSIVE MODE,
//     waiting for any other instance that migrates the same database;
//  3. parses the set and checks it (unique numbers, no reserved or missing id, not empty);
//  4. reads the records of applied migrations and checks that they are the first ones of the
//     set, in order (records that begin with an ignored prefix are skipped); a database with
//     more records than the set has migrations was migrated by a newer build and is refused;
//  5. applies each pending migration in its own transaction on the pool, recording it;
//  6. checks that nothing is left to apply, and commits the lock transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/pg/ping.h"

namespace zc::pg {

class Pool;

struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};

struct Migration {
  std::string id;
  int64_t version = 0;
  std::vector<std::string> up;
  std::vector<std::string> down;
  bool up_no_tx = false;
  bool down_no_tx = false;
};

Result<Migration> ParseMigration(std::string_view id, std::string_view text);
// Every file parsed, in version order. An empty set fails.
Result<std::vector<Migration>> ParseMigrationSet(std::span<const EmbeddedFile> files);
// "migration numbers are not unique, multiple migrations with number: %d"; a repeated or
// reserved id fails too.
Error CheckMigrationsUnique(const std::vector<Migration>& set);
// records: ids of applied migrations in ascending order.
Error CheckAppliedMigrations(const std::vector<Migration>& set, std::vector<std::string> records,
                             std::span<const std::string> ignored_prefixes = {});

struct MigrationSource {
  std::span<const EmbeddedFile> files;
  std::string lock_table;     // only ever locked
  std::string records_table;  // one row (id, applied_at) per applied migration
  std::vector<std::string> ignored_record_prefixes;
};

// The wait for the lock ends when stop does (a stop request while another instance migrates), as
// does a migration in a transaction of its own that runs or waits then (a lock another client
// holds): its statement is cancelled and nothing of it is kept, so the next start applies it again.
// A migration outside a transaction ("notransaction") runs to its end.
Error MigrateWithExplicitLock(const std::shared_ptr<Pool>& pool, const log::Logger& log, const MigrationSource& src,
                              const Context& stop = Context());

// MigrateWithExplicitLock at a program's start, where the server may restart or go away while
// the migrations run: what it had not committed is gone with the session (each migration is a
// transaction of its own, and the lock's transaction ends with its session), so a run that fails
// with a failure of its session (IsConnectionFailure) is logged as a warning ("the database went
// away while migrating: waiting for it to migrate again"), the server is waited for (MustPing
// with the target) and the migrations run again from what the records say, for as long as the
// start waits for a server (Backoff's max_elapsed). A migration the server refuses is the
// answer; the wait ends with ctx's error when ctx ends, the wait for the lock too.
Error MigrateAtStart(const std::shared_ptr<Pool>& pool, const log::Logger& log, const MigrationSource& src,
                     const Context& ctx, const PingTarget& target);

// The wait of MigrateAtStart for any step of a start whose work a lost session takes back whole
// (a transaction, the migrations): step runs until it succeeds or fails otherwise than by its
// session (IsConnectionFailure); after such a failure `waiting` is logged as a warning and the
// server is waited for (MustPing with the target), for as long as the start waits for a server.
Error RunAtStart(Pool& pool, const log::Logger& log, const Context& ctx, const PingTarget& target,
                 std::string_view waiting, const std::function<Error()>& step);

// The ids of the set that the records table does not hold yet, in version order.
Result<std::vector<std::string>> PendingMigrations(const std::shared_ptr<Pool>& pool, const MigrationSource& src);

}  // namespace zc::pg
