/*
 * Turns embedded SQL files into ordered migrations and applies those that a database has not
 * recorded. The parsed set is checked against the records table, Pending takes the difference, and
 * Apply runs each remaining migration on another pool connection while MigrateWithExplicitLock
 * holds a table lock in its own transaction. The records table is the progress that later runs
 * read, which lets RunAtStart repeat the whole run after a lost session.
 */
#include "common/pg/migrate.h"

#include <algorithm>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/pg/errors.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include <fmt/ranges.h>
#include <cctype>

namespace zc::pg {

namespace {

constexpr std::string_view kDirective = "-- +migrate ";
// The id that the record tables of other migration runners reserve for their own bookkeeping.
constexpr std::string_view kReservedId = "SCHEMA_INIT";

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The last word before any "--" comment ends with ";".
bool EndsStatement(std::string_view line) {
  std::string_view prev;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::string_view word = line.substr(start, i - start);
    if (word.empty()) break;
    // For "SELECT 1; -- done" the scan stops here with prev "1;", so the statement ends; for
    // "SELECT 1 -- done;" prev is "1" and it goes on. A comment counts only when a blank stands
    // before its dashes.
    if (word.starts_with("--")) break;
    prev = word;
  }
  return prev.ends_with(";");
}

Error MigrationError(std::string_view id, std::string_view what) {
  return NewError(fmt::format("migration {}: {}", id, what));
}

// Creates the table when it is missing, so a new database reads as one with nothing applied.
Result<std::vector<std::string>> ReadRecords(const std::shared_ptr<Pool>& pool, const std::string& table) {
  Runner r(*pool, Context());
  if (auto err = r.ExecScript("CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(table) +
                              " (id text NOT NULL PRIMARY KEY, applied_at timestamp with time zone)");
      err) {
    return Fail(err);
  }
  return r.Select<std::string>(Statement::Dynamic("SELECT id FROM " + QuoteIdentifier(table) + " ORDER BY id ASC"));
}

// Matches by id alone and keeps the order of the set; records that the set does not know are
// ignored here.
std::vector<std::string> Pending(const std::vector<Migration>& set, const std::vector<std::string>& records) {
  std::set<std::string> applied(records.begin(), records.end());
  std::vector<std::string> out;
  for (const auto& m : set) {
    if (!applied.contains(m.id)) out.push_back(m.id);
  }
  return out;
}

// A migration in a transaction of its own ends with `stop` (its statement cancelled on the server,
// the transaction rolled back, nothing of it kept: the next start applies it again), so that a stop
// request is not held up by a statement that waits (for a lock another client holds, say). One run
// outside a transaction (CREATE INDEX CONCURRENTLY, which a cancel would leave half made) goes on.
Error Apply(const std::shared_ptr<Pool>& pool, const Migration& m, const std::string& records_table,
            const Context& stop) {
  // Rollback, commit and the path without a transaction use this context rather than stop, so a
  // stop request does not keep the rollback from being sent.
  const Context ctx;
  const Statement record = Statement::Dynamic("INSERT INTO " + QuoteIdentifier(records_table) +
                                              " (id, applied_at) VALUES ($1, now())");
  auto fail = [&](const Error& err) { return Errorf("applying migration {}: {}", m.id, err); };
  // Each statement here takes effect by itself and the record comes last. If the second of three
  // fails, the first stays in place unrecorded, and the next run begins again with the first, so
  // these statements have to bear being repeated.
  if (m.up_no_tx) {
    Runner r(*pool, ctx);
    for (const auto& stmt : m.up) {
      if (auto err = r.ExecScript(stmt); err) return fail(err);
    }
    auto res = r.Exec(record, m.id);
    return res ? Error() : fail(res.error());
  }
  auto tx = Tx::Begin(pool, ctx);
  if (!tx) return fail(tx.error());
  Runner r(**tx, stop);
  for (const auto& stmt : m.up) {
    if (auto err = r.ExecScript(stmt); err) {
      (*tx)->Rollback(ctx);
      return fail(err);
    }
  }
  // Written in the same transaction as the migration's statements, so the schema change and its
  // record are kept together or not at all.
  if (auto res = r.Exec(record, m.id); !res) {
    (*tx)->Rollback(ctx);
    return fail(res.error());
  }
  if (auto err = (*tx)->Commit(ctx); err) return fail(err);
  return Error();
}

}  // namespace

Result<Migration> ParseMigration(std::string_view id, std::string_view text) {
  Migration m;
  m.id = std::string(id);
  size_t digits = 0;
  while (digits < id.size() && id[digits] >= '0' && id[digits] <= '9') ++digits;
  // Eighteen digits always fit an int64_t, whose largest value has nineteen, so stoll below cannot
  // overflow. "001_initial.sql" has three digits and gives version 1.
  if (digits == 0 || digits > 18) return Fail(MigrationError(id, "the id does not begin with a number"));
  m.version = std::stoll(std::string(id.substr(0, digits)));

  enum class Section { kNone, kUp, kDown } section = Section::kNone;
  bool in_block = false;
  std::string buf;
  // Call only once a section has begun, since kNone would fall to m.down. Both users of flush keep
  // to this: StatementEnd needs an open block, which needs a section, and plain lines are refused
  // before the first section.
  auto target = [&]() -> std::vector<std::string>& { return section == Section::kUp ? m.up : m.down; };
  auto flush = [&] {
    if (!TrimRight(TrimLeft(buf)).empty()) target().push_back(buf);
    buf.clear();
  };

  size_t pos = 0;
  // With "<=", a text that ends in a newline yields one more empty line, which adds no statement,
  // and an empty text still runs through the loop once and then fails for want of a section.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    std::string_view line = TrimRight(raw);
    std::string_view trimmed = TrimLeft(line);

    // Has to come before the comment test below, because a directive also begins with "-- " and
    // would be dropped as a comment.
    if (trimmed.starts_with(kDirective)) {
      std::istringstream words{std::string(trimmed.substr(kDirective.size()))};
      std::string cmd, opt;
      words >> cmd;
      bool no_tx = false;
      while (words >> opt) {
        if (opt == "notransaction") no_tx = true;
      }
      if (cmd == "Up" || cmd == "Down") {
        if (in_block) return Fail(MigrationError(id, "a section starts inside a StatementBegin block"));
        if (section != Section::kNone && !TrimRight(TrimLeft(buf)).empty()) {
          return Fail(MigrationError(id, "a statement does not end with ';'"));
        }
        buf.clear();
        section = cmd == "Up" ? Section::kUp : Section::kDown;
        (section == Section::kUp ? m.up_no_tx : m.down_no_tx) = no_tx;
        continue;
      }
      if (cmd == "StatementBegin") {
        if (section == Section::kNone) return Fail(MigrationError(id, "StatementBegin outside an Up or Down section"));
        if (!TrimRight(TrimLeft(buf)).empty()) return Fail(MigrationError(id, "a statement does not end with ';'"));
        buf.clear();
        in_block = true;
        continue;
      }
      if (cmd == "StatementEnd") {
        if (!in_block) return Fail(MigrationError(id, "StatementEnd without StatementBegin"));
        in_block = false;
        flush();
        continue;
      }
      return Fail(MigrationError(id, "unknown directive \"" + std::string(trimmed) + "\""));
    }
    // Inside a block such lines are kept, as they are part of the statement that is sent.
    if (!in_block && (trimmed.starts_with("-- ") || trimmed == "--")) continue;
    if (section == Section::kNone) {
      if (trimmed.empty()) continue;
      return Fail(MigrationError(id, "a statement stands before \"-- +migrate Up\""));
    }
    // The trims do not strip newlines, so a buffer of blank lines alone would pass for an
    // unfinished statement. Skipping blank lines while buf is empty keeps the emptiness tests
    // right; blank lines within a statement stay.
    if (trimmed.empty() && buf.empty()) continue;
    buf.append(line);
    buf.push_back('\n');
    if (!in_block && EndsStatement(line)) flush();
  }
  if (in_block) return Fail(MigrationError(id, "StatementBegin without StatementEnd"));
  if (section == Section::kNone) return Fail(MigrationError(id, "no \"-- +migrate Up\" section"));
  if (!TrimRight(TrimLeft(buf)).empty()) return Fail(MigrationError(id, "a statement does not end with ';'"));
  return m;
}

Result<std::vector<Migration>> ParseMigrationSet(std::span<const EmbeddedFile> files) {
  if (files.empty()) return Fail(NewError("the migration set is empty"));
  std::vector<Migration> set;
  for (const auto& f : files) {
    auto m = ParseMigration(f.name, f.content);
    if (!m) return Fail(m.error());
    set.push_back(std::move(*m));
  }
  // Equal versions stay in the order of the files. They are not refused here but in
  // CheckMigrationsUnique, which callers run separately.
  std::stable_sort(set.begin(), set.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return set;
}

Error CheckMigrationsUnique(const std::vector<Migration>& set) {
  std::set<int64_t> numbers;
  std::set<std::string> ids;
  for (const auto& m : set) {
    if (m.id == kReservedId) return NewError(fmt::format("migration id {} is reserved", kReservedId));
    // Compares the parsed number, not its spelling: "001_a.sql" and "1_b.sql" are both version 1
    // and clash.
    if (!numbers.insert(m.version).second) {
      return NewError(fmt::format("migration numbers are not unique, multiple migrations with number: {}", m.version));
    }
    if (!ids.insert(m.id).second) return NewError(fmt::format("migration id {} appears twice", m.id));
  }
  return Error();
}

Error CheckAppliedMigrations(const std::vector<Migration>& set, std::vector<std::string> records,
                             std::span<const std::string> ignored_prefixes) {
  std::erase_if(records, [&](const std::string& id) {
    return std::any_of(ignored_prefixes.begin(), ignored_prefixes.end(),
                       [&](const std::string& p) { return id.starts_with(p); });
  });
  // Compares by position, so records must be a prefix of the set: with 001, 002, 003 in the set
  // and 001, 003 recorded, index 1 fails. A new migration therefore has to be numbered after the
  // applied ones. The records are sorted as text and the set by number, so ids need leading zeros
  // for both orders to agree ("10_b" sorts before "2_a").
  for (size_t i = 0; i < records.size() && i < set.size(); ++i) {
    if (records[i] != set[i].id) {
      return NewError(fmt::format("id of migration record does not match the id of migration from list: {} != {} ",
                                  records[i], set[i].id));
    }
  }
  // Reached only when the whole set matched, so the surplus lies at the end; records is not empty
  // here, which back() needs.
  if (records.size() > set.size()) {
    return NewError(fmt::format(
        "the database was migrated by a newer build: it records {} applied migrations, the last {}, and this build "
        "knows {}, the last {}",
        records.size(), records.back(), set.size(), set.empty() ? std::string("none") : set.back().id));
  }
  return Error();
}

// Takes no lock and applies nothing, though ReadRecords may create the records table.
Result<std::vector<std::string>> PendingMigrations(const std::shared_ptr<Pool>& pool, const MigrationSource& src) {
  auto set = ParseMigrationSet(src.files);
  if (!set) return Fail(set.error());
  auto records = ReadRecords(pool, src.records_table);
  if (!records) return Fail(records.error());
  return Pending(*set, *records);
}

Error MigrateWithExplicitLock(const std::shared_ptr<Pool>& pool, const log::Logger& log, const MigrationSource& src,
                              const Context& stop) {
  const Context ctx;
  // The lock transaction keeps one connection while the migrations run on another.
  if (pool->MaxOpen() == 1) return NewError("the pool must allow at least two connections to migrate");
  const std::string lock_table = QuoteIdentifier(src.lock_table);
  // A failure can be left at a warning because the LOCK below fails as well if the table really is
  // missing.
  if (auto err = Runner(*pool, ctx).ExecScript("CREATE TABLE IF NOT EXISTS " + lock_table + "(id BIGSERIAL)"); err) {
    log.WithError(err).Warn("create lock migration table error: " + err.Message());
  }
  auto lock_tx = Tx::Begin(pool, ctx);
  if (!lock_tx) return Errorf("unable to begin lock migration table transaction with error: {}", lock_tx.error());
  // The lock lasts as long as this transaction, so tx has to stay open until the last check is
  // done.
  std::shared_ptr<Tx> tx = std::move(*lock_tx);
  log.Debug("trying to lock migration table");
  // Another instance may hold it for as long as its migrations take: a stop request ends the wait.
  if (auto err = Runner(*tx, stop).ExecScript("LOCK TABLE " + lock_table + " IN ACCESS EXCLUSIVE MODE"); err) {
    return Errorf("unable to lock migration table with error: {}", err);
  }
  auto set = ParseMigrationSet(src.files);
  if (!set) return Errorf("unable to find migrations with error: {}", set.error());
  if (auto err = CheckMigrationsUnique(*set); err) return Errorf("migrations unique checking failed: {}", err);
  // Read only after the lock is held: an instance that waited for another then sees the migrations
  // that one recorded and does not apply them twice.
  auto records = ReadRecords(pool, src.records_table);
  if (!records) return Errorf("unable to get migration records with error: {}", records.error());
  if (auto err = CheckAppliedMigrations(*set, *records, src.ignored_record_prefixes); err) {
    return Errorf("wrong applied migration was found: {}", err);
  }
  std::set<std::string> pending;
  for (auto& id : Pending(*set, *records)) pending.insert(std::move(id));
  for (const auto& m : *set) {
    if (!pending.contains(m.id)) continue;
    // Migrations applied before a failure stay committed and recorded, so a later run goes on from
    // the one that failed.
    if (auto err = Apply(pool, m, src.records_table, stop); err) {
      return Errorf("migrations not applied with error: {}", err);
    }
  }
  log.Debug("all migrations applied without error");
  auto again = ReadRecords(pool, src.records_table);
  if (!again) return Errorf("unable to check plan migrations with error: {}", again.error());
  auto left = Pending(*set, *again);
  if (!left.empty()) {
    log.Debug("planned migrations: " + fmt::format("{}", fmt::join(left, ", ")));
    return NewError("not empty plan migrations");
  }
  // The commit ends the lock and lets a waiting instance in, so it comes after the records were
  // read again.
  if (auto err = tx->Commit(ctx); err) return Errorf("unable to commit lock table transaction with error: {}", err);
  return Error();
}

// step may run several times, so it must start afresh from what the database holds.
Error RunAtStart(Pool& pool, const log::Logger& log, const Context& ctx, const PingTarget& target,
                 std::string_view waiting, const std::function<Error()>& step) {
  // Set once for all rounds, so repeated failures do not extend it. It is tested only after a step
  // has failed and does not interrupt a step that is running.
  const auto waits_until = std::chrono::steady_clock::now() + Backoff().max_elapsed;
  for (;;) {
    Error err = step();
    if (!err || !IsConnectionFailure(err) || ctx.Done() || std::chrono::steady_clock::now() > waits_until) return err;
    log.WithError(err).Warn(waiting);
    // When the wait itself fails, its error is returned in place of the step's.
    if (Error down = MustPing(pool, log, Backoff(), ctx, target); down) return down;
  }
}

Error MigrateAtStart(const std::shared_ptr<Pool>& pool, const log::Logger& log, const MigrationSource& src,
                     const Context& ctx, const PingTarget& target) {
  // A session lost during a commit leaves open whether a migration took effect. The next round
  // finds out from the records, since a transactional migration's row exists exactly when its
  // changes do.
  return RunAtStart(*pool, log, ctx, target, "the database went away while migrating: waiting for it to migrate again",
                    [&] { return MigrateWithExplicitLock(pool, log, src, ctx); });
}

}  // namespace zc::pg
