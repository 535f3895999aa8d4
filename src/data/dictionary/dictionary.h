// The dictionaries of zarnexdata's metadata database that the dictionary service serves and the
// in-process dictionary client reads: the event tables with their descriptions, the named time
// periods, the event statuses per domain, and the audit description templates. Each keeps its own
// tables and migration list (tracked in a table of its own) on the shared metadata handle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "data/db/postgres.h"
#include "data/engine/period.h"

namespace zc::data::dictionary {

// The language every dictionary falls back to.
inline constexpr std::string_view kDefaultLang = "en";

// ---- event tables ("events_tables", "events_tables_locales") ----
namespace table {

struct Table {
  std::string Name;
  std::string Description;
  friend bool operator==(const Table&, const Table&) = default;
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<std::vector<Table>> GetTables(const Context& ctx) = 0;
  virtual Result<std::vector<Table>> GetTablesForLang(const Context& ctx, std::string_view lang) = 0;
};

class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}
  // Migrations under "events_tables_migrations". Error: "failed to migrate events tables: %w".
  Error Migrate();
  Result<std::vector<Table>> GetTables(const Context& ctx) override;
  // Each table once: in lang where it has a description in lang, else in English.
  Result<std::vector<Table>> GetTablesForLang(const Context& ctx, std::string_view lang) override;

 private:
  std::shared_ptr<db::Postgres> db_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}
  // An empty lang gives every table without description. Error: "failed to fetch tables from
  // the database: %w".
  Result<std::vector<Table>> GetTablesForLang(const Context& ctx, std::string_view lang) const;

 private:
  std::shared_ptr<Repository> repo_;
};

}  // namespace table

// ---- time periods ("time_periods", "time_periods_locales", "time_tags_locales") ----
namespace timeperiod {

struct TimePeriodBasic {
  std::string Type;
  std::string From;
  std::string To;
  friend bool operator==(const TimePeriodBasic&, const TimePeriodBasic&) = default;
};

struct TimePeriod : TimePeriodBasic {
  std::string Title;
  std::string Tag;
  std::string TagTitle;
  bool Main = false;
  bool Compare = false;
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<std::vector<TimePeriod>> GetTimePeriodsForLang(const Context& ctx, std::string_view lang) = 0;
  virtual Result<std::vector<TimePeriod>> GetTimePeriodsWithTheSameTag(const Context& ctx, std::string_view type) = 0;
};

class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}
  // Migrations under "time_periods_migrations". Error: "migrate time periods: %w".
  Error Migrate();
  // Every period in display order, with titles in lang where both the period and its tag have
  // one, else in English.
  Result<std::vector<TimePeriod>> GetTimePeriodsForLang(const Context& ctx, std::string_view lang) override;
  // The comparison periods of the tag of the given period.
  Result<std::vector<TimePeriod>> GetTimePeriodsWithTheSameTag(const Context& ctx, std::string_view type) override;

 private:
  std::shared_ptr<db::Postgres> db_;
};

class Service {
 public:
  // `now` reads the current moment (the host's local zone by default).
  explicit Service(std::shared_ptr<Repository> repo, std::function<engine::ZonedTime()> now = engine::LocalNow)
      : repo_(std::move(repo)), now_(std::move(now)) {}
  // The periods with the current bounds of the main ones (userdefined aside). Errors: "failed to
  // get time periods from the db: %w", "failed to convert time period interval: %w".
  Result<std::vector<TimePeriod>> GetTimePeriods(const Context& ctx, std::string_view lang) const;
  // The comparison periods of a period, placed relative to its start. Errors: "failed to get
  // time periods with the same tag: %w", "failed to convert initial time period interval: %w",
  // "failed to convert compared time period interval: %w".
  Result<std::vector<TimePeriodBasic>> CompareTimePeriod(const Context& ctx, std::string_view type) const;

 private:
  std::shared_ptr<Repository> repo_;
  std::function<engine::ZonedTime()> now_;
};

}  // namespace timeperiod

// ---- event statuses ("status_options_locales", "domains", "status_options") ----
namespace status {

struct Status {
  int64_t Id = 0;
  std::string Name;  // the status name ("real", "fake" ...)
  std::string Lang;
  std::string Translation;
  std::string Color;
  std::vector<int64_t> Domains;
};

// "Status already exists".
const Error& ErrStatusAlreadyExists();
// The built-in rows have the ids 1 to 8 and are never deleted.
inline constexpr int64_t kLastDefaultStatusID = 8;
// The characters the columns of a status row hold: lang varchar(2), color varchar(32).
inline constexpr size_t kMaxLangCharacters = 2;
inline constexpr size_t kMaxColorCharacters = 32;

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<std::vector<Status>> GetStatusesForLang(const Context& ctx, std::string_view lang,
                                                         std::string_view default_lang,
                                                         const std::vector<int64_t>& domains) = 0;
  virtual Result<Status> AddNewStatus(const Context& ctx, const Status& s) = 0;
  virtual Error DeleteStatus(const Context& ctx, int64_t id) = 0;
  // The domains a status row is linked to.
  virtual Result<std::vector<int64_t>> GetStatusDomains(const Context& ctx, int64_t id) = 0;
};

class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}
  // Migrations under "status_options_migrations". Error: "failed to migrate status options: %w".
  Error Migrate();
  Result<std::vector<Status>> GetStatusesForLang(const Context& ctx, std::string_view lang,
                                                 std::string_view default_lang,
                                                 const std::vector<int64_t>& domains) override;
  // Links an existing status of that name (the lowest id), else a new row, to each domain;
  // ErrStatusAlreadyExists when no new link was made.
  Result<Status> AddNewStatus(const Context& ctx, const Status& s) override;
  Error DeleteStatus(const Context& ctx, int64_t id) override;
  Result<std::vector<int64_t>> GetStatusDomains(const Context& ctx, int64_t id) override;

 private:
  std::shared_ptr<db::Postgres> db_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}
  // Errors: "failed to fetch statuses from the database: %w", "failed to add new status: %w",
  // "failed to delete status: %w", "failed to fetch status domains from the database: %w".
  Result<std::vector<Status>> GetStatusesForLang(const Context& ctx, std::string_view lang,
                                                 std::string_view default_lang,
                                                 const std::vector<int64_t>& domains) const;
  Result<Status> AddNewStatus(const Context& ctx, const Status& s) const;
  Error DeleteStatus(const Context& ctx, int64_t id) const;
  Result<std::vector<int64_t>> GetStatusDomains(const Context& ctx, int64_t id) const;

 private:
  std::shared_ptr<Repository> repo_;
};

}  // namespace status

// ---- audit description templates ("audit_templates") ----
namespace audit {

// Audit event type to template text.
using AuditTemplates = std::map<std::string, std::string>;

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<AuditTemplates> GetAuditTemplateForLang(const Context& ctx, std::string_view lang) = 0;
};

class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}
  // Migrations under "audit_templates_migrations"; the runner's error unchanged.
  Error Migrate();
  // Every event type in lang where it has a template in lang (compared exactly), else in English.
  Result<AuditTemplates> GetAuditTemplateForLang(const Context& ctx, std::string_view lang) override;

 private:
  std::shared_ptr<db::Postgres> db_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}
  // Error: "failed to fetch audit description template from the database: %w".
  Result<AuditTemplates> GetAuditTemplateForLang(const Context& ctx, std::string_view lang) const;

 private:
  std::shared_ptr<Repository> repo_;
};

}  // namespace audit

}  // namespace zc::data::dictionary
