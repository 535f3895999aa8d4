/*
 * Opens and migrates the database, and runs the SQL for sync records, deleted domains and user
 * layouts. Statements of the Store's request methods pass through doWithConn, which runs them on
 * the transaction in the request context or, without one, on the pool. doInTransactionMode hands
 * its function the same context, so the calls made inside join that transaction. The domain and
 * layout locks last until their transaction ends, so they guard later steps only when taken inside
 * one. At start, InitPostgresStore comes first, then ApplyMigrations on the store it returns.
 */
#include "cloud/configsync/store/store.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "cloud/configsync/store/internal.h"
#include "cloud/errors/store.h"
#include "common/pg/ping.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"

namespace zc::configsync::store {

const Error& ErrTooManyRows() {
  // Allocated once and not freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& err = *new Error(NewError("too many rows for one domain"));
  return err;
}

pg::MigrationSource Migrations(const std::string& scheme) {
  pg::MigrationSource src;
  src.files = MigrationFiles();
  src.lock_table = "configsync_migration_lock";
  // Scheme "cfg" gives "cfg.configsync_schema_migrations". The name is joined here without
  // quoting, which is why InitPostgresStore admits plain names only. The lock table's name does
  // not vary with the scheme.
  src.records_table = scheme.empty() ? "configsync_schema_migrations" : scheme + ".configsync_schema_migrations";
  return src;
}

bool PlainName(std::string_view name) {
  // 63 bytes is PostgreSQL's usual identifier limit; a longer name would be cut short by the
  // server. The empty test must come first, since name[0] is read after it.
  if (name.empty() || name.size() > 63 || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // "a_b%" becomes "a\_b\%". The backslash is escaped too, or one in the input would change the
    // meaning of the character after it.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// 100000 rows pass and 100001 fail, so the query has to fetch that one extra row, as RowLimit()
// lets it.
Error CheckRowLimit(size_t n) { return n > kMaxRowsPerDomain ? ErrTooManyRows() : Error(); }

Store::Store(std::shared_ptr<pg::Pool> pool, std::string scheme, log::Logger logger)
    : pool_(std::move(pool)), scheme_(std::move(scheme)), logger_(std::move(logger)) {}

Result<std::shared_ptr<Store>> Store::InitPostgresStore(const Settings& s, const log::Logger& logger,
                                                        const Context& ctx) {
  // An empty scheme is let through here because PlainName rejects it, while the store takes it to
  // mean the connection's default schema.
  if (!s.Scheme.empty() && !PlainName(s.Scheme)) {
    return Fail(Errorf("bad store scheme name {:?}: letters, digits and \"_\" only", s.Scheme));
  }
  auto pool = pg::Pool::New(s.DBURL);
  if (!pool) return Fail(Errorf("can't parse postgres connection config: {}", pool.error()));
  if (Error err = pg::MustPing(**pool, logger, pg::Backoff(), ctx, pg::PingTarget{"CONFIG_SYNC_DB_URL", s.DBURL})) return Fail(err);
  (*pool)->SetMaxIdle(4);
  (*pool)->SetMaxOpen(16);
  (*pool)->SetMaxLifetime(std::chrono::seconds(30));
  return std::make_shared<Store>(std::move(*pool), s.Scheme, logger);
}

Error Store::ApplyMigrations(const std::string& db_url, const Context& ctx) {
  if (!scheme_.empty()) {
    // The records table's schema is made when missing.
    auto r = pg::Runner(*pool_, Context());
    // This has to run before the migrations, whose records table lives in the schema. IF NOT
    // EXISTS lets later starts repeat it without an error.
    if (Error err = r.ExecScript("CREATE SCHEMA IF NOT EXISTS " + pg::QuoteIdentifier(scheme_))) {
      return Errorf("unable to create migration records schema with error: {}", err);
    }
  }
  return pg::MigrateAtStart(pool_, logger_, Migrations(scheme_), ctx, pg::PingTarget{"CONFIG_SYNC_DB_URL", db_url});
}

namespace {

// The request context as the carrier of its transaction; this service registers no functions to
// run after a commit.
class Carrier final : public pg::TxCarrier {
 public:
  explicit Carrier(Ctx& ctx) : ctx_(ctx) {}
  Context GetContext() const override { return ctx_.GetContext(); }
  std::any GetStoreTx() const override { return ctx_.GetStoreTx(); }
  void SetStoreTx(std::any tx) override { ctx_.SetStoreTx(std::move(tx)); }
  void ClearStoreTx() override { ctx_.ClearStoreTx(); }
  std::vector<pg::AfterCommitFunc> TakeAfterCommitFuncs() override { return {}; }

 private:
  // Held by reference, so what is set or cleared through the carrier lands in the caller's
  // context; the context must outlive the carrier.
  Ctx& ctx_;
};

}  // namespace

Error Store::doWithConn(Ctx& ctx, const std::function<Error(const pg::Runner&)>& fn) const {
  Carrier carrier(ctx);
  auto tx = pg::CarriedTx(carrier);
  Error err;
  // Both tests are needed: the first that a value came back, the second that it points to a
  // transaction.
  if (tx && *tx) {
    err = fn(pg::Runner(**tx, ctx.GetContext()));
  } else {
    err = fn(pg::Runner(*pool_, ctx.GetContext()));
  }
  // Translated here once, so callers need not know the driver's error. Reads built on EXISTS or
  // COUNT return a row in any case and answer false or 0 instead.
  if (zc::store::IsPGNoRowsErr(err)) return zc::store::ErrEntryNotFound();
  return err;
}

Error Store::doInTransactionMode(Ctx& ctx, std::string_view level, const TxFunc& fn) {
  Carrier carrier(ctx);
  // fn receives the ctx that the carrier writes the transaction to; a store call in fn using
  // another context would run outside it.
  return pg::RunInTx(pool_, carrier, level, [&] { return fn(ctx); });
}

Error Store::DoInTransactionMode(Ctx& ctx, const TxFunc& fn) { return doInTransactionMode(ctx, "", fn); }

Error Store::DoInTransactionIsolationRepeatableRead(Ctx& ctx, const TxFunc& fn) {
  return doInTransactionMode(ctx, "REPEATABLE READ", fn);
}

// ---- syncs ----

Error Store::DeleteSyncsByParams(Ctx& ctx, int64_t domain_id) {
  static const pg::Statement kDelete("DELETE FROM cf_syncs WHERE domain_id = $1");
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return Done(r.Exec(kDelete, domain_id)); });
  if (err) return Errorf("failed exec delete query from cf_syncs: {}", err);
  return Error();
}

// ---- deleted domains ----

namespace {
// Domain 7 gives "cfDomain:7". The shared and the exclusive lock must build the same key to
// exclude one another, and the prefix keeps it apart from the "cfLayouts:" keys.
std::string DomainLockKey(int64_t domain_id) { return fmt::format("cfDomain:{}", domain_id); }
}  // namespace

Result<bool> Store::HoldDomainIfLive(Ctx& ctx, int64_t domain_id) {
  static const pg::Statement kHold("SELECT pg_advisory_xact_lock_shared(hashtextextended($1, 0))::text");
  static const pg::Statement kDeleted("SELECT EXISTS (SELECT 1 FROM cf_deleted_domains WHERE domain_id = $1)");
  bool deleted = false;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    // The lock is taken in a statement of its own, before the check. Under READ COMMITTED the
    // check then gets a fresh snapshot and sees a deletion that committed during the wait; in a
    // single statement, or under a snapshot fixed earlier, it could miss it.
    if (auto held = r.Exec(kHold, DomainLockKey(domain_id)); !held) return held.error();
    return r.GetInto(deleted, kDeleted, domain_id);
  });
  if (err) return Fail(Errorf("failed hold the domain: {}", err));
  return !deleted;
}

Error Store::MarkDomainDeleted(Ctx& ctx, int64_t domain_id) {
  static const pg::Statement kLock("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))::text");
  // Marking a domain twice succeeds and leaves the first row in place.
  static const pg::Statement kMark("INSERT INTO cf_deleted_domains (domain_id) VALUES ($1) ON CONFLICT DO NOTHING");
  Error err = doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    // Exclusive mode waits for the shared holders of HoldDomainIfLive. The lock is kept until
    // commit, so a writer waiting on it finds the mark once it proceeds.
    if (auto locked = r.Exec(kLock, DomainLockKey(domain_id)); !locked) return locked.error();
    return Done(r.Exec(kMark, domain_id));
  });
  if (err) return Errorf("failed mark the domain deleted: {}", err);
  return Error();
}

// Takes a runner rather than a context, so the record is written on the same connection or
// transaction as the caller's other statements.
Error InsertSync(const pg::Runner& r, const CFSync& sync) {
  static const pg::Statement kInsert(
      "INSERT INTO cf_syncs (id, domain_id, started, finished, added, changed, removed) VALUES ($1, $2, $3, $4, $5, $6, $7)");
  auto done = r.Exec(kInsert, sync.ID, sync.DomainID, sync.Started, sync.Finished, sync.Added, sync.Changed,
                     sync.Removed);
  if (!done) return Errorf("failed exec insert sync query: {}", done.error());
  return Error();
}

// ---- layouts ----

Error Store::InsertUserLayout(Ctx& ctx, const CFUserLayout& l) {
  static const pg::Statement kInsert("INSERT INTO cf_layouts (id, user_id, data) VALUES ($1, $2, $3)");
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return Done(r.Exec(kInsert, l.ID, l.UserID, l.Data)); });
  if (err) return Errorf("failed exec insert layout query: {}", err);
  return Error();
}

Result<std::vector<std::string>> Store::ListUserLayoutsData(Ctx& ctx, int64_t user_id) {
  static const pg::Statement kList("SELECT data::text FROM cf_layouts WHERE user_id = $1");
  std::vector<std::string> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kList, user_id); });
  if (err) return Fail(err);
  return out;
}

// rs_ is declared before rows_ and so is initialised first; rows_ must count from rs_, as the
// parameter has been moved from by then.
Store::LayoutTexts::LayoutTexts(pg::ResultSet rs) : rs_(std::move(rs)), rows_(rs_.Rows()) {
  for (int i = 0; i < rows_; ++i) bytes_ += rs_.At(i, 0).text().size();
}

Result<Store::LayoutTexts> Store::ListUserLayoutTexts(Ctx& ctx, int64_t user_id) {
  static const pg::Statement kList("SELECT data::text FROM cf_layouts WHERE user_id = $1");
  pg::ResultSet rs;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    auto got = r.QueryArgs(kList, user_id);
    if (!got) return got.error();
    // LayoutTexts reads column 0 without checking, so the shape is verified before it is built.
    if (got->Cols() != 1) return NewError("the layouts' read answers one column");
    rs = std::move(*got);
    return Error();
  });
  if (err) return Fail(err);
  return LayoutTexts(std::move(rs));
}

Result<int64_t> Store::LayoutTextBytes(Ctx& ctx, std::string_view layout_json) {
  // The text goes through jsonb, so the size is that of the normalised form: {"a":1} is 7 bytes
  // but counts as 8, written {"a": 1}. octet_length counts bytes, not characters, and text that is
  // not valid JSON makes the statement fail.
  static const pg::Statement kBytes("SELECT octet_length($1::jsonb::text)::bigint");
  int64_t out = 0;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.GetInto(out, kBytes, std::string(layout_json)); });
  if (err) return Fail(err);
  return out;
}

Error Store::UpdateUserLayout(Ctx& ctx, const CFUserLayout& l) {
  // Matching on user_id as well leaves another user's layout untouched. The row count is dropped
  // by Done, so a nil error does not tell that a row matched.
  static const pg::Statement kUpdate("UPDATE cf_layouts SET data = $3 WHERE id = $1 AND user_id = $2");
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return Done(r.Exec(kUpdate, l.ID, l.UserID, l.Data)); });
  if (err) return Errorf("failed exec update layout query: {}", err);
  return Error();
}

Error Store::DeleteLayouts(Ctx& ctx, const std::vector<std::string>& ids) {
  // Matches by id alone, whoever the owner is; ids with no row are passed over.
  static const pg::Statement kDelete("DELETE FROM cf_layouts WHERE id = ANY($1)");
  return doWithConn(ctx, [&](const pg::Runner& r) { return Done(r.Exec(kDelete, pg::In(ids))); });
}

Result<bool> Store::IsLayoutExist(Ctx& ctx, const std::string& id) {
  static const pg::Statement kExists("SELECT EXISTS (SELECT 1 FROM cf_layouts WHERE id = $1)");
  bool out = false;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.GetInto(out, kExists, id); });
  if (err) return Fail(err);
  return out;
}

Result<bool> Store::IsLayoutBelongToUser(Ctx& ctx, const std::string& id, int64_t user_id) {
  static const pg::Statement kExists("SELECT EXISTS (SELECT 1 FROM cf_layouts WHERE id = $1 AND user_id = $2)");
  bool out = false;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.GetInto(out, kExists, id, user_id); });
  if (err) return Fail(err);
  return out;
}

Error Store::LockUserLayouts(Ctx& ctx, int64_t user_id) {
  static const pg::Statement kLock("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))::text");
  // Take this before CountUserLayouts and the insert, in one transaction. Otherwise two creates
  // could both count 999, both insert, and leave the user with 1001 layouts against a limit of
  // 1000.
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return Done(r.Exec(kLock, fmt::format("cfLayouts:{}", user_id))); });
  if (err) return Errorf("failed lock the user's layouts: {}", err);
  return Error();
}

Result<int64_t> Store::CountUserLayouts(Ctx& ctx, int64_t user_id) {
  static const pg::Statement kCount("SELECT COUNT(*) FROM cf_layouts WHERE user_id = $1");
  int64_t out = 0;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.GetInto(out, kCount, user_id); });
  if (err) return Fail(err);
  return out;
}

}  // namespace zc::configsync::store

namespace zc::configsync::store {
// Gives " LIMIT 100001". With a plain 100000, a full list and an overlong one would look the same
// to CheckRowLimit.
std::string RowLimit() { return " LIMIT " + std::to_string(kMaxRowsPerDomain + 1); }
}  // namespace zc::configsync::store
