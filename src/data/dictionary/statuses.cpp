/*
 * Keeps status names with their translations and colours, and the links that attach a status to
 * domains, in three PostgreSQL tables. Migrate creates or adapts those tables, so it has to run
 * before the queries. Calls enter through Service, which passes them to PostgresRepository and
 * puts a prefix on the errors that come back. The repository methods each take a connection from
 * the shared db_ handle and run prepared statement texts defined above them. Foreign keys set the
 * order of writes: domain and status rows come before their links when adding, and links go first
 * when deleting.
 */
#include <fmt/format.h>

#include "data/dictionary/dictionary.h"
#include "data/dictionary/sqltext.h"

namespace zc::data::dictionary::status {
namespace {

using sqltext::Run;

// The list is a function-local static, built on the first call and shared afterwards, so the
// reference handed to Migrate stays valid.
const std::vector<db::Migration>& Migrations() {
  static const std::vector<db::Migration> kList = {
      {"initial",
       [](db::Postgres& db) -> Error {
         // A database that already has status_options keeps its rows and keys: only the timestamp
         // columns are dropped, and the step returns before the creation and seeding below.
         if (sqltext::Probe(db, "status_options")) {
           return Run(db,
                      "ALTER TABLE status_options DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS updated_at, "
                      "DROP COLUMN IF EXISTS deleted_at;"
                      "ALTER TABLE status_options_locales DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS "
                      "updated_at, DROP COLUMN IF EXISTS deleted_at");
         }
         // Created without keys, because the tables its foreign keys point to do not exist yet.
         // The constraints are added in the last script of this step.
         if (auto err = Run(db, "CREATE TABLE IF NOT EXISTS status_options (status_id bigint NOT NULL, domain_id bigint NOT NULL)");
             err) {
           return Errorf("failed to create status domain table: {}", err);
         }
         if (auto err = Run(db, "CREATE TABLE IF NOT EXISTS domains (id bigserial PRIMARY KEY)"); err) {
           return Errorf("failed to create domains table: {}", err);
         }
         if (auto err = Run(db,
                            "CREATE TABLE IF NOT EXISTS status_options_locales (id bigserial PRIMARY KEY, status text "
                            "NOT NULL, lang varchar(2), color varchar(32), translation text NOT NULL)");
             err) {
           return Errorf("failed to create status locale table: {}", err);
         }
         // ADD CONSTRAINT has no IF NOT EXISTS form in PostgreSQL, so the DO block looks in
         // pg_constraint first; the one name status_domain_pk stands for all three constraints.
         // With the eight seed rows the setval argument is GREATEST(8, 1) = 8, and the next
         // generated id is 9. GREATEST skips NULL, so an empty table would give 1 instead of a
         // NULL.
         return Run(db,
                    "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'status_domain_pk') THEN "
                    "ALTER TABLE status_options ADD CONSTRAINT status_domain_pk PRIMARY KEY (status_id, domain_id), "
                    "ADD CONSTRAINT \"FK_Status\" FOREIGN KEY (status_id) REFERENCES status_options_locales (id), "
                    "ADD CONSTRAINT \"FK_Domains\" FOREIGN KEY (domain_id) REFERENCES domains (id); END IF; END $$;"
                    "INSERT INTO status_options_locales (id, status, lang, translation, color) VALUES "
                    "(1, 'real', 'en', 'Alarm', '#FF5722'), (2, 'real', 'ru', 'Тревога', '#FF5722'), "
                    "(3, 'suspicious', 'en', 'Suspicious', '#ffca28'), "
                    "(4, 'suspicious', 'ru', 'Подозрительное событие', '#ffca28'), "
                    "(5, 'fake', 'en', 'Fake alarm', '#388e3c'), (6, 'fake', 'ru', 'Ложная тревога', '#388e3c'), "
                    "(7, 'processed', 'en', 'Processed', '#546e7a'), (8, 'processed', 'ru', 'Обработано', '#546e7a') "
                    "ON CONFLICT DO NOTHING;"
                    // The seed rows take their ids explicitly: the sequence continues after them.
                    "SELECT setval(pg_get_serial_sequence('status_options_locales', 'id'), "
                    "GREATEST((SELECT max(id) FROM status_options_locales), 1))");
       }},
  };
  return kList;
}

// Pasted as SQL text, parentheses included, into both places of kForLang that need it. These
// statuses are listed even when no domain is linked to them.
constexpr std::string_view kBuiltIn = "('real', 'fake', 'suspicious', 'processed')";

// $1 is the wanted language, $2 the fallback and $3 the domain ids. Linked statuses enter
// specified_locale by id whatever their language, while built-in ones must match $1.
// default_locale then adds names that are still absent. With $1 = 'es', $2 = 'en', no domains and
// only the seed rows, the first set is empty and the second yields ids 1, 3, 5 and 7. The color
// column is nullable, hence the coalesce for a plain string. There is no ORDER BY, so callers
// can't rely on the row order.
const pg::Statement kForLang(fmt::format(
    "WITH linked AS (SELECT status_id FROM status_options WHERE domain_id = ANY($3::bigint[])), "
    "specified_locale AS (SELECT id, status, translation, color FROM status_options_locales WHERE id IN (SELECT "
    "status_id FROM linked) OR (status IN {0} AND lang = $1)), "
    "default_locale AS (SELECT id, status, translation, color FROM status_options_locales WHERE (id IN (SELECT "
    "status_id FROM linked) OR status IN {0}) AND lang = $2 AND status NOT IN (SELECT status FROM specified_locale)) "
    "SELECT id, status, translation, coalesce(color, '') FROM specified_locale UNION SELECT id, status, translation, "
    "coalesce(color, '') FROM default_locale",
    kBuiltIn));
const pg::Statement kInsertDomain("INSERT INTO domains (id) VALUES ($1)");
// One name can have several rows, one per language in the seeds, so the lowest id is taken to make
// the choice stable: 'real' gives 1, not 2.
const pg::Statement kFindStatus("SELECT id FROM status_options_locales WHERE status = $1 ORDER BY id LIMIT 1");
const pg::Statement kInsertStatus(
    "INSERT INTO status_options_locales (status, lang, color, translation) VALUES ($1, $2, $3, $4) RETURNING id");
const pg::Statement kInsertLink("INSERT INTO status_options (status_id, domain_id) VALUES ($1, $2)");
const pg::Statement kDeleteLinks("DELETE FROM status_options WHERE status_id = $1");
const pg::Statement kDeleteStatus("DELETE FROM status_options_locales WHERE id = $1");
const pg::Statement kStatusDomains("SELECT domain_id FROM status_options WHERE status_id = $1 ORDER BY domain_id");

// Recognises a unique violation by PostgreSQL's message text, so that wording has to survive in
// the error for AddNewStatus to tell a repeated row from a real failure.
bool IsDuplicate(const Error& err) { return err.Message().find("duplicate key") != std::string::npos; }

}  // namespace

// The error object is allocated once and deliberately not destroyed, so the reference stays usable
// even while other statics are being torn down at exit.
const Error& ErrStatusAlreadyExists() {
  static const Error& kErr = *new Error(NewError("Status already exists"));
  return kErr;
}

Error PostgresRepository::Migrate() {
  if (auto err = db_->Migrate("status_options_migrations", Migrations()); err) {
    return Errorf("failed to migrate status options: {}", err);
  }
  return {};
}

Result<std::vector<Status>> PostgresRepository::GetStatusesForLang(const Context& ctx, std::string_view lang,
                                                                   std::string_view default_lang,
                                                                   const std::vector<int64_t>& domains) {
  pg::Runner r(*db_->GetConnection(), ctx);
  auto rows = r.Select<std::tuple<int64_t, std::string, std::string, std::string>>(kForLang, std::string(lang),
                                                                                  std::string(default_lang), domains);
  if (!rows) return Fail(rows.error());
  std::vector<Status> out;
  for (auto& [id, name, translation, color] : *rows) {
    Status s;
    s.Id = id;
    s.Name = std::move(name);
    s.Translation = std::move(translation);
    s.Color = std::move(color);
    out.push_back(std::move(s));
  }
  return out;
}

// Works in three steps: make sure the domains exist, find or insert the status row, then link the
// two. A duplicate key is passed over and the next statement still runs, which needs each
// statement to stand alone: inside an open transaction PostgreSQL would refuse every command after
// the first error.
Result<Status> PostgresRepository::AddNewStatus(const Context& ctx, const Status& s) {
  pg::Runner r(*db_->GetConnection(), ctx);
  for (int64_t d : s.Domains) {
    // A domain that is already there is the normal case and is ignored. Any other error stops the
    // call before a status is written.
    if (auto n = r.Exec(kInsertDomain, d); !n && !IsDuplicate(n.error())) return Fail(n.error());
  }
  int64_t id = 0;
  // An existing name is reused, so its stored language, colour and translation stay as they are
  // and the ones in s are not written. For 'real' in the seeded table, id 1 is linked.
  if (auto found = r.Get<int64_t>(kFindStatus, s.Name); found) {
    id = *found;
  } else {
    auto inserted = r.Get<int64_t>(kInsertStatus, s.Name, s.Lang, s.Color, s.Translation);
    if (!inserted) return Fail(inserted.error());
    id = *inserted;
  }
  bool linked = false;
  for (int64_t d : s.Domains) {
    auto n = r.Exec(kInsertLink, id, d);
    if (!n) {
      // A pair that is already linked doesn't count as new. With domains 7 and 8 where only 7 is
      // linked, 7 is skipped, 8 is inserted and the call succeeds; with 7 alone, linked stays
      // false and the status is reported as existing.
      if (IsDuplicate(n.error())) continue;
      return Fail(n.error());
    }
    linked = true;
  }
  if (!linked) return Fail(ErrStatusAlreadyExists());
  return s;
}

// Links are removed first because the FK_Status constraint would reject deleting a row they still
// refer to. The rows in domains are left in place.
Error PostgresRepository::DeleteStatus(const Context& ctx, int64_t id) {
  pg::Runner r(*db_->GetConnection(), ctx);
  if (auto n = r.Exec(kDeleteLinks, id); !n) return n.error();
  if (auto n = r.Exec(kDeleteStatus, id); !n) return n.error();
  return {};
}

Result<std::vector<int64_t>> PostgresRepository::GetStatusDomains(const Context& ctx, int64_t id) {
  pg::Runner r(*db_->GetConnection(), ctx);
  return r.Select<int64_t>(kStatusDomains, id);
}

// A failure keeps the repository's message and gains a prefix naming the operation; a successful
// result passes through unchanged.
Result<std::vector<Status>> Service::GetStatusesForLang(const Context& ctx, std::string_view lang,
                                                        std::string_view default_lang,
                                                        const std::vector<int64_t>& domains) const {
  auto out = repo_->GetStatusesForLang(ctx, lang, default_lang, domains);
  if (!out) return Fail(Errorf("failed to fetch statuses from the database: {}", out.error()));
  return out;
}

Result<Status> Service::AddNewStatus(const Context& ctx, const Status& s) const {
  auto out = repo_->AddNewStatus(ctx, s);
  if (!out) return Fail(Errorf("failed to add new status: {}", out.error()));
  return out;
}

Error Service::DeleteStatus(const Context& ctx, int64_t id) const {
  // An Error converts to true when it holds a failure, so the empty one returned below means
  // success.
  if (auto err = repo_->DeleteStatus(ctx, id); err) return Errorf("failed to delete status: {}", err);
  return {};
}

Result<std::vector<int64_t>> Service::GetStatusDomains(const Context& ctx, int64_t id) const {
  auto out = repo_->GetStatusDomains(ctx, id);
  if (!out) return Fail(Errorf("failed to fetch status domains from the database: {}", out.error()));
  return out;
}

}  // namespace zc::data::dictionary::status
