// The four dictionaries of the metadata database on a real PostgreSQL: migrations and seeds,
// language fallback, statuses per domain, time periods with their bounds, and a second start.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "data/dictionary/client/client.h"
#include "data/dictionary/audit_types.h"
#include "data/dictionary/dictionary.h"
#include "data/schema/registry.h"
#include "pg_fixture.h"

namespace zc::data::dictionary {
namespace {

using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

std::shared_ptr<db::Postgres> Metadata() {
  static auto md = [] {
    auto p = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    EXPECT_TRUE(p) << p.error().Message();
    return *p;
  }();
  return md;
}

void MigrateAll() {
  ASSERT_FALSE(table::PostgresRepository(Metadata()).Migrate());
  ASSERT_FALSE(timeperiod::PostgresRepository(Metadata()).Migrate());
  ASSERT_FALSE(status::PostgresRepository(Metadata()).Migrate());
  ASSERT_FALSE(audit::PostgresRepository(Metadata()).Migrate());
}

std::map<std::string, std::string> TableMap(const std::vector<table::Table>& tables) {
  std::map<std::string, std::string> m;
  for (const auto& t : tables) m[t.Name] = t.Description;
  return m;
}

// Every event type of the registry has its template in both languages, each with exactly the
// placeholders the registry names, and no template is left without an event type.
TEST(AuditTemplates, EveryEventTypeOfTheRegistryHasItsTemplates) {
  MigrateAll();
  const auto types = audit::EventTypes();
  EXPECT_EQ(types.size(), 156u);
  EXPECT_EQ(QueryText("SELECT count(DISTINCT audit_event_type) FROM audit_templates"), "156");
  EXPECT_EQ(QueryText("SELECT count(*) FROM audit_templates"), "312");
  audit::Service templates(std::make_shared<audit::PostgresRepository>(Metadata()));
  auto en = templates.GetAuditTemplateForLang(Context(), "en");
  auto ru = templates.GetAuditTemplateForLang(Context(), "ru");
  ASSERT_TRUE(en && ru);
  EXPECT_EQ(en->size(), 156u);
  EXPECT_EQ(ru->size(), 156u);
  auto placeholders = [](std::string_view text) {
    std::set<std::string> out;
    for (size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
      out.insert(std::string(text.substr(at, text.find('}', at) - at + 1)));
    }
    return out;
  };
  std::set<std::string> keys;
  for (const auto& t : types) {
    SCOPED_TRACE(std::string(t.key));
    EXPECT_TRUE(keys.insert(std::string(t.key)).second) << "listed twice";
    std::set<std::string> want;
    for (size_t at = 0; at < t.placeholders.size();) {
      auto end = t.placeholders.find(' ', at);
      if (end == std::string_view::npos) end = t.placeholders.size();
      want.insert(std::string(t.placeholders.substr(at, end - at)));
      at = end + 1;
    }
    ASSERT_TRUE(en->contains(std::string(t.key)) && ru->contains(std::string(t.key)));
    EXPECT_EQ(placeholders(en->at(std::string(t.key))), want) << en->at(std::string(t.key));
    EXPECT_EQ(placeholders(ru->at(std::string(t.key))), want) << ru->at(std::string(t.key));
    EXPECT_NE(ru->at(std::string(t.key)), en->at(std::string(t.key)));
  }
  // Texts written from the frame read as their neighbours do.
  EXPECT_EQ(en->at("audit.user.logout.success"), "User {user} logged out from IP {ip}");
  EXPECT_EQ(ru->at("audit.user.logout.failed"), "Пользователь {user} не смог выйти из системы с IP-адреса {ip}");
  EXPECT_EQ(en->at("audit.site.create.failed"),
            "User {user} failed to create site {param1} in domain {domain} with parameters: Address: {param2}; "
            "Contacts: {param3}; Description: {param4} from IP {ip}");
}

// A table made by a build whose first migration held fewer event types gets the rest, its own
// texts kept.
TEST(AuditTemplates, AnOlderTableGetsTheRemainingEventTypes) {
  MigrateAll();
  Exec("DELETE FROM audit_templates WHERE audit_event_type LIKE 'audit.user.%'");
  Exec("UPDATE audit_templates SET template = 'kept' WHERE audit_event_type = 'audit.face.list.create.success' AND lang = 'en'");
  Exec("DELETE FROM audit_templates_migrations WHERE id = 'add the first migration''s remaining event types'");
  ASSERT_FALSE(audit::PostgresRepository(Metadata()).Migrate());
  EXPECT_EQ(QueryText("SELECT count(*) FROM audit_templates WHERE audit_event_type LIKE 'audit.user.%' AND audit_event_type "
                      "NOT IN ('audit.user.group.add.success', 'audit.user.group.add.failed', 'audit.user.group.delete.success', "
                      "'audit.user.group.delete.failed', 'audit.user.settings.update.success', 'audit.user.settings.update.failed', "
                      "'audit.user.block.success', 'audit.user.block.failed', 'audit.user.unblock.success', "
                      "'audit.user.unblock.failed', 'audit.user.bulk.delete.success', 'audit.user.bulk.delete.failed')"),
            std::to_string(2 * 18));  // the first migration's nine user stems, both outcomes and languages
  EXPECT_EQ(QueryText("SELECT template FROM audit_templates WHERE audit_event_type = 'audit.face.list.create.success' AND lang = 'en'"),
            "kept");
}

TEST(Dictionaries, FreshDatabaseSeedsAndSecondStartChangesNothing) {
  MigrateAll();
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_tables_migrations"), "8");
  EXPECT_EQ(QueryText("SELECT count(*) FROM time_periods_migrations"), "10");
  EXPECT_EQ(QueryText("SELECT count(*) FROM status_options_migrations"), "1");
  EXPECT_EQ(QueryText("SELECT count(*) FROM audit_templates_migrations"), "21");
  EXPECT_EQ(QueryText("SELECT count(*) FROM time_periods_locales"), "175");
  EXPECT_EQ(QueryText("SELECT count(*) FROM time_tags_locales"), "12");
  const std::string before = QueryText(
      "SELECT (SELECT count(*) FROM events_tables_locales) || '/' || (SELECT count(*) FROM time_tags_locales) || '/' || "
      "(SELECT count(*) FROM status_options_locales) || '/' || (SELECT count(*) FROM audit_templates)");
  MigrateAll();
  EXPECT_EQ(before, QueryText("SELECT (SELECT count(*) FROM events_tables_locales) || '/' || (SELECT count(*) FROM "
                              "time_tags_locales) || '/' || (SELECT count(*) FROM status_options_locales) || '/' || "
                              "(SELECT count(*) FROM audit_templates)"));

  // Event tables: seven, the removed ones gone; descriptions by language with English fallback.
  table::Service tables(std::make_shared<table::PostgresRepository>(Metadata()));
  auto en = tables.GetTablesForLang(Context(), "en");
  ASSERT_TRUE(en) << en.error().Message();
  auto m = TableMap(*en);
  EXPECT_EQ(m.size(), 7u);
  EXPECT_EQ(m["events"], "Detectors events");
  EXPECT_EQ(m["analyzer_events"], "Potential violations events");
  EXPECT_EQ(m.count("unit_events") + m.count("counter_events") + m.count("corvial_events"), 0u);
  EXPECT_EQ(TableMap(*tables.GetTablesForLang(Context(), "ru"))["alerts"], "Тревоги");
  EXPECT_EQ(TableMap(*tables.GetTablesForLang(Context(), "de")), m);
  // A table with only an English row answers in English among Russian ones; the bare list has
  // every table row, with or without descriptions.
  Exec("INSERT INTO events_tables VALUES ('lpr_events'), ('bare_events');"
       "INSERT INTO events_tables_locales VALUES ('lpr_events', 'en', 'LPR events')");
  auto ru = TableMap(*tables.GetTablesForLang(Context(), "ru"));
  EXPECT_EQ(ru["lpr_events"], "LPR events");
  EXPECT_EQ(ru["events"], "События детекторов");
  EXPECT_EQ(ru.count("bare_events"), 0u);
  auto bare = tables.GetTablesForLang(Context(), "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 9u);
  EXPECT_TRUE(std::all_of(bare->begin(), bare->end(), [](const table::Table& t) { return t.Description.empty(); }));

  // Audit templates: English fallback, exact language match.
  audit::Service templates(std::make_shared<audit::PostgresRepository>(Metadata()));
  auto a_en = templates.GetAuditTemplateForLang(Context(), "en");
  auto a_ru = templates.GetAuditTemplateForLang(Context(), "ru");
  auto a_de = templates.GetAuditTemplateForLang(Context(), "de");
  auto a_RU = templates.GetAuditTemplateForLang(Context(), "RU");
  ASSERT_TRUE(a_en && a_ru && a_de && a_RU);
  EXPECT_EQ((*a_en)["audit.user.login.success"], "User {user} logged in from IP {ip}");
  EXPECT_EQ((*a_ru)["audit.user.login.success"], "Пользователь {user} вошёл в систему с IP-адреса {ip}");
  EXPECT_EQ(*a_de, *a_en);
  EXPECT_EQ(*a_RU, *a_en);
  EXPECT_EQ(a_en->size(), a_ru->size());
  // The updating migrations set their texts.
  EXPECT_EQ((*a_en)["audit.container.video.device.update.task.success"],
            "User {user} updated video device {param1} from IP {ip}");
  EXPECT_EQ((*a_en)["audit.domain.update.success"], "User {user} changed domain name {param2} to {param1} from IP {ip}");
  EXPECT_EQ((*a_ru)["audit.domain.online"], "Домен {param1} перешёл в состояние Online");
}

TEST(Dictionaries, TablesOfAnEarlierLayoutAreReshapedNotRefilled) {
  Exec("CREATE TABLE events_tables (name text PRIMARY KEY, created_at timestamptz, updated_at timestamptz, deleted_at "
       "timestamptz);"
       "CREATE TABLE events_tables_locales (events_table_name text, lang varchar(2), description text NOT NULL, "
       "created_at timestamptz, PRIMARY KEY (events_table_name, lang));"
       "INSERT INTO events_tables (name) VALUES ('events'), ('corvial_events');"
       "INSERT INTO events_tables_locales VALUES ('events', 'en', 'Old text', now()), ('corvial_events', 'en', 'C', now());"
       "CREATE TABLE audit_templates (audit_event_type text, lang varchar(2), template text NOT NULL, created_at "
       "timestamptz, PRIMARY KEY (audit_event_type, lang));"
       "INSERT INTO audit_templates VALUES ('audit.user.login.success', 'en', 'kept', now())");
  ASSERT_FALSE(table::PostgresRepository(Metadata()).Migrate());
  ASSERT_FALSE(audit::PostgresRepository(Metadata()).Migrate());
  EXPECT_EQ(QueryText("SELECT count(*) FROM information_schema.columns WHERE table_name IN ('events_tables', "
                      "'events_tables_locales', 'audit_templates') AND column_name LIKE '%_at'"),
            "0");
  // Migration 1 inserted nothing; the later ones added theirs and removed corvial_events.
  EXPECT_EQ(QueryText("SELECT description FROM events_tables_locales WHERE events_table_name = 'events' AND lang = 'en'"),
            "Old text");
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_tables WHERE name IN ('alerts', 'corvial_events')"), "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_tables WHERE name = 'psim_events'"), "1");
  EXPECT_EQ(QueryText("SELECT template FROM audit_templates WHERE audit_event_type = 'audit.user.login.success' AND "
                      "lang = 'en'"),
            "kept");
}

TEST(Dictionaries, StatusesPerDomainWithLanguageFallback) {
  MigrateAll();
  status::Service statuses(std::make_shared<status::PostgresRepository>(Metadata()));
  auto ids = [&](std::string_view lang, std::vector<int64_t> domains) {
    auto got = statuses.GetStatusesForLang(Context(), lang, "en", domains);
    EXPECT_TRUE(got) << got.error().Message();
    std::set<int64_t> out;
    for (const auto& s : *got) out.insert(s.Id);
    return out;
  };
  EXPECT_EQ(ids("en", {}), (std::set<int64_t>{1, 3, 5, 7}));
  EXPECT_EQ(ids("ru", {}), (std::set<int64_t>{2, 4, 6, 8}));
  EXPECT_EQ(ids("de", {}), (std::set<int64_t>{1, 3, 5, 7}));

  status::Status escalated{0, "escalated", "en", "Escalated", "#000000", {42}};
  auto added = statuses.AddNewStatus(Context(), escalated);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(QueryText("SELECT id FROM status_options_locales WHERE status = 'escalated'"), "9");
  EXPECT_EQ(ids("ru", {42, 7}), (std::set<int64_t>{2, 4, 6, 8, 9}));
  EXPECT_EQ(ids("en", {43}), (std::set<int64_t>{1, 3, 5, 7}));

  // Again: nothing new is linked; a further domain reuses the row.
  auto again = statuses.AddNewStatus(Context(), escalated);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), status::ErrStatusAlreadyExists()));
  EXPECT_EQ(again.error().Message(), "failed to add new status: Status already exists");
  escalated.Domains = {42, 43};
  ASSERT_TRUE(statuses.AddNewStatus(Context(), escalated));
  EXPECT_EQ(QueryText("SELECT count(*) FROM status_options_locales WHERE status = 'escalated'"), "1");
  auto linked = statuses.GetStatusDomains(Context(), 9);
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, (std::vector<int64_t>{42, 43}));
  // A built-in name links the lowest of its rows.
  ASSERT_TRUE(statuses.AddNewStatus(Context(), status::Status{0, "real", "ru", "x", "", {44}}));
  EXPECT_EQ(QueryText("SELECT status_id FROM status_options WHERE domain_id = 44"), "1");
  ASSERT_FALSE(statuses.AddNewStatus(Context(), status::Status{0, "nobody", "en", "N", "", {}}));

  ASSERT_FALSE(statuses.DeleteStatus(Context(), 9));
  EXPECT_EQ(QueryText("SELECT count(*) FROM status_options WHERE status_id = 9"), "0");
  EXPECT_EQ(ids("en", {42}), (std::set<int64_t>{1, 3, 5, 7}));
  EXPECT_FALSE(statuses.DeleteStatus(Context(), 12345));
}

TEST(Dictionaries, TimePeriodsWithCurrentBoundsAndComparisons) {
  MigrateAll();
  // Friday 2024-05-10 15:00 UTC.
  timeperiod::Service periods(std::make_shared<timeperiod::PostgresRepository>(Metadata()),
                              [] { return engine::FromReading(2024, 5, 10, 15, 0, 0); });
  for (std::string lang : {"en", "ru", "zh", "xx"}) {
    auto all = periods.GetTimePeriods(Context(), lang);
    ASSERT_TRUE(all) << all.error().Message();
    ASSERT_EQ(all->size(), 25u) << lang;
    EXPECT_EQ(all->front().Type, "userdefined");
    EXPECT_EQ(all->back().Type, "forever");
  }
  auto ru = periods.GetTimePeriods(Context(), "ru");
  auto find = [&](std::string_view type) {
    return *std::find_if(ru->begin(), ru->end(), [&](const auto& p) { return p.Type == type; });
  };
  EXPECT_EQ(find("today").Title, "Сегодня");
  EXPECT_EQ(find("today").TagTitle, "День");
  EXPECT_EQ(find("today").From, "2024-05-10T00:00:00");
  EXPECT_EQ(find("today").To, "2024-05-11T00:00:00");
  EXPECT_EQ(find("forever").From, "past");
  EXPECT_EQ(find("forever").To, "future");
  for (auto type : {"userdefined", "day_before_yesterday", "this_day_last_week"}) {
    EXPECT_TRUE(find(type).From.empty() && find(type).To.empty()) << type;
  }
  // Titles fall back to English where the tag has no title in the language.
  auto zh = periods.GetTimePeriods(Context(), "zh");
  EXPECT_EQ(zh->at(1).Title, "Today");

  using Basic = timeperiod::TimePeriodBasic;
  auto today = periods.CompareTimePeriod(Context(), "today");
  ASSERT_TRUE(today) << today.error().Message();
  EXPECT_EQ(*today, (std::vector<Basic>{{"yesterday", "2024-05-09T00:00:00", "2024-05-10T00:00:00"},
                                        {"day_before_yesterday", "2024-05-08T00:00:00", "2024-05-09T00:00:00"},
                                        {"this_day_last_week", "2024-05-03T00:00:00", "2024-05-04T00:00:00"}}));
  auto month = periods.CompareTimePeriod(Context(), "this_month");
  ASSERT_TRUE(month);
  EXPECT_EQ(*month, (std::vector<Basic>{{"previous_month", "2024-04-01T00:00:00", "2024-05-01T00:00:00"}}));
  auto hour = periods.CompareTimePeriod(Context(), "last_1_hour");
  ASSERT_TRUE(hour);
  EXPECT_EQ(*hour, (std::vector<Basic>{{"last_15_minutes", "2024-05-10T13:45:00", "2024-05-10T14:00:00"}}));
  auto forever = periods.CompareTimePeriod(Context(), "forever");
  ASSERT_TRUE(forever);
  EXPECT_TRUE(forever->empty());
  auto user = periods.CompareTimePeriod(Context(), "userdefined");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(), "failed to convert initial time period interval: invalid period value");
  auto none = periods.CompareTimePeriod(Context(), "no_such_period");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to convert initial time period interval: invalid period type");
}

}  // namespace
}  // namespace zc::data::dictionary

namespace zc::data::dictionary {
namespace {

TEST(Dictionaries, InProcessClientAnswersFromTheServices) {
  MigrateAll();
  auto registry = std::make_shared<schema::PostgresRepository>(Metadata());
  ASSERT_FALSE(registry->Migrate());
  Exec("INSERT INTO columns (name, type, is_nullable, table_name) VALUES ('seq', 'Int64', false, 'events'), "
       "('plate', 'Nullable(String)', true, 'lpr_events')");
  DictionaryClient client(
      std::make_shared<schema::Schema>(registry, nullptr, nullptr), std::make_shared<schema::FieldService>(registry),
      std::make_shared<table::Service>(std::make_shared<table::PostgresRepository>(Metadata())),
      std::make_shared<audit::Service>(std::make_shared<audit::PostgresRepository>(Metadata())));
  auto cols = client.GetSchemaColumns();
  ASSERT_TRUE(cols) << cols.error().Message();
  EXPECT_EQ(*cols, (storage::datatype::StorageColumnsTypes{{"events.seq", "Int64"}, {"lpr_events.plate", "Nullable(String)"}}));
  auto fields = client.GetFieldsDescriptors(Context());
  ASSERT_TRUE(fields) << fields.error().Message();
  EXPECT_GT(fields->size(), 50u);
  EXPECT_EQ(fields->at("audit.user.role").Key, "user_role");
  auto tables = client.GetEventsTables(Context());
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->size(), 7u);
  EXPECT_EQ(tables->count("audit_events"), 1u);
  // No case folding on this path: "RU" is not a language of the table.
  auto ru = client.GetAuditTemplateForLang("RU");
  ASSERT_TRUE(ru);
  EXPECT_EQ((*ru)["audit.user.login.success"], "User {user} logged in from IP {ip}");

  // A failing store names the call.
  Exec("ALTER TABLE audit_templates RENAME TO audit_templates_gone");
  auto gone = client.GetAuditTemplateForLang("en");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with(
      "get audit template for lang: failed to fetch audit description template from the database: "))
      << gone.error().Message();
  Exec("ALTER TABLE audit_templates_gone RENAME TO audit_templates");
}

}  // namespace
}  // namespace zc::data::dictionary
