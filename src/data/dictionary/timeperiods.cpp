/*
 * Keeps the catalogue of named time periods with translated titles and turns their names into
 * actual date ranges. One seed list feeds the migrations, which write it to the tables in stages:
 * ids and types first, then titles by language, sort numbers, and finally tags and flags. The
 * repository reads the stored rows, and Service uses the engine's conversion functions to work out
 * the bounds at request time, so no dates are stored. GetTimePeriods resolves periods against the
 * current time, while CompareTimePeriod resolves them against the start of another period.
 */
#include <fmt/format.h>

#include "data/dictionary/dictionary.h"
#include "data/dictionary/sqltext.h"

namespace zc::data::dictionary::timeperiod {
namespace {

using sqltext::Lit;
using sqltext::Run;

// One catalogue entry, spread by the migrations over time_periods and time_periods_locales. The
// views refer to string literals, so copying a Seed never leaves them dangling.
struct Seed {
  // Written to serial_number, which both queries sort by. It is independent of the position in the
  // list.
  int serial;
  // type is the name handed to the engine and is unique in the table. id is fixed so that later
  // migrations and the title rows can refer to the same period in every database. tag groups
  // periods and selects the tag title.
  std::string_view type, id, tag;
  // main marks the periods for which GetTimePeriods works out bounds. compare marks those that
  // kSameTag may return as something to compare with.
  bool main, compare;
  // en, ru, zh, uk, es, pt, de
  std::array<std::string_view, 7> titles;
};

// Parallel to Seed::titles: position 2 is 'zh' here and the Chinese title there. The migrations
// also pass these positions as bare numbers, so reordering would store titles under the wrong
// language; a new language belongs at the end of both arrays.
constexpr std::array<std::string_view, 7> kLangs = {"en", "ru", "zh", "uk", "es", "pt", "de"};

// Several migrations read this list as it stands when they run, so editing an entry changes what
// all of them write. The ids must stay the same, because updates find their rows by id.
const std::vector<Seed>& Seeds() {
  static const std::vector<Seed> kSeeds = {
      {1, "userdefined", "491fc993-1192-470f-83a9-fa17931cbe30", "other", true, false,
       {"User defined", "Пользовательский", "自定义", "Користувацький режим", "Personalizado", "Personalizado", "Benutzerdefiniert"}},
      {2, "today", "99c3973c-01c8-4be3-835a-03fc0275f1cc", "daily", true, false,
       {"Today", "Сегодня", "今天", "Сьогодні", "Hoy", "Hoje", "Heute"}},
      {3, "this_week", "82372ce8-209b-450e-bf47-8eb98506a836", "weekly", true, false,
       {"This week", "Текущая неделя", "本周", "Поточний тиждень", "Esta semana", "Esta semana", "Diese Woche"}},
      {4, "this_month", "b0366f58-6d56-478f-8d96-ade4b770c993", "monthly", true, false,
       {"This month", "Текущий месяц", "当月", "Поточний місяць", "Este mes", "Este mês", "Dieser Monat"}},
      {5, "this_year", "02a742f8-c528-4118-a3f7-e4d0ed739f32", "yearly", true, false,
       {"This year", "Текущий год", "今年", "Поточний рік", "Este año", "Este ano", "Dieses Jahr"}},
      {6, "yesterday", "37688456-3987-4034-bf36-ecd1dc4f9227", "daily", true, true,
       {"Yesterday", "Вчера", "昨天", "Вчора", "Ayer", "Ontem", "Gestern"}},
      {7, "day_before_yesterday", "8c1bfd13-62bf-403c-aa20-d352f11f392a", "daily", false, true,
       {"Day before yesterday", "Позавчера", "前天", "Позавчора", "Anteayer", "Anteontem", "Vorgestern"}},
      {8, "this_day_last_week", "e58b9980-628b-4799-923e-bfad4bc49764", "daily", false, true,
       {"This day last week", "Этот день на прошлой неделе", "上周的这一天", "Цей день минулого тижня",
        "Este día la semana pasada", "Este dia a semana passada", "Dieser Tag letzte Woche"}},
      {9, "previous_week", "162bb3af-df54-4835-a1e9-fd37ca731479", "weekly", true, true,
       {"Previous week", "Предыдущая неделя", "上周", "Попередній тиждень", "Semana pasada", "Semana passada", "Letzte Woche"}},
      {10, "previous_month", "9efd6288-3ea2-4d15-9398-adea74f102f7", "monthly", true, true,
       {"Previous month", "Предыдущий месяц", "上月", "Попередній місяць", "Mes anterior", "Mês passado", "Letzter Monat"}},
      {11, "previous_year", "577ff79c-a297-4fda-9948-4f48892e52ac", "yearly", true, true,
       {"Previous year", "Предыдущий год", "去年", "Попередній рік", "Año anterior", "Ano passado", "Letztes Jahr"}},
      {12, "last_15_minutes", "f870bbee-5886-49a5-9a7e-8ebe36a0c226", "hourly", true, true,
       {"Last 15 minutes", "Последние 15 минут", "最近15分钟", "Останні 15 хв", "Últimos 15 min", "Últimos 15 min", "Letzte 15 min"}},
      {13, "last_30_minutes", "40aa7a86-5bd7-4829-a859-2042ba31a11a", "hourly", true, false,
       {"Last 30 minutes", "Последние 30 минут", "最近30分钟", "Останні 30 хв", "Últimos 30 min", "Últimos 30 min", "Letzte 30 min"}},
      {14, "last_1_hour", "ab60bb67-6a03-4326-9b89-bd1513aedbdf", "hourly", true, false,
       {"Last 1 hour", "Последний час", "最近1小时", "Остання година", "Última 1 hora", "Última 1 hora", "Letzte 1 Stunde"}},
      {15, "last_4_hours", "3f3220a1-763c-4179-89b7-18e82d7d06ce", "hourly", true, false,
       {"Last 4 hours", "Последние 4 часа", "最近4小时", "Останні 4 години", "Últimas 4 horas", "Últimas 4 horas", "Letzte 4 Stunden"}},
      {16, "last_12_hours", "232939c0-a047-4075-9e9f-a4f5fade7985", "hourly", true, false,
       {"Last 12 hours", "Последние 12 часов", "最近12小时", "Останні 12 годин", "Últimas 12 horas", "Últimas 12 horas", "Letzte 12 Stunden"}},
      {17, "last_24_hours", "9c0a3578-33f0-4c48-9dc3-ca234b7d7dfc", "hourly", true, false,
       {"Last 24 hours", "Последние 24 часа", "最近24小时", "Останні 24 години", "Últimas 24 horas", "Últimas 24 horas", "Letzte 24 Stunden"}},
      {18, "last_7_days", "8c377bf9-a159-44a8-ba7e-f16f336b1563", "weekly", true, false,
       {"Last 7 days", "Последние 7 дней", "最近7天", "Останні 7 днів", "Últimos 7 días", "Últimos 7 dias", "Letzte 7 Tage"}},
      {19, "last_30_days", "beb7eda8-7ddd-4d05-89a3-20c9167ec721", "monthly", true, false,
       {"Last 30 days", "Последние 30 дней", "最近30天", "Останні 30 днів", "Últimos 30 días", "Últimos 30 dias", "Letzte 30 Tage"}},
      {20, "last_60_days", "deda6843-a097-44e1-a997-92b204e1ab41", "monthly", true, false,
       {"Last 60 days", "Последние 60 дней", "最近60天", "Останні 60 днів", "Últimos 60 días", "Últimos 60 dias", "Letzte 60 Tage"}},
      {21, "last_90_days", "2ae872e7-375b-4719-817a-8ef3080badfe", "monthly", true, false,
       {"Last 90 days", "Последние 90 дней", "最近90天", "Останні 90 днів", "Últimos 90 días", "Últimos 90 dias", "Letzte 90 Tage"}},
      {22, "last_6_month", "a10833ee-46df-4802-bed0-862602819841", "monthly", true, false,
       {"Last 6 month", "Последние 6 месяцев", "最近6个月", "Останні 6 місяців", "Últimos 6 meses", "Últimos 6 meses", "Letzte 6 Monate"}},
      {23, "last_year", "58cc09e8-2874-40e6-9064-03f8a6441f3c", "yearly", true, false,
       {"Last year", "Последний год", "去年", "Попередній рік", "Año pasado", "Ano passado", "Letztes Jahr"}},
      {24, "last_10_years", "85066480-c4c3-4387-94ad-520eab0fed2a", "yearly", true, false,
       {"Last 10 years", "Последние 10 лет", "近10年", "Останні 10 років", "Últimos 10 años", "Últimos 10 anos", "Letzte 10 Jahre"}},
      {25, "forever", "c7ac1696-b5d2-4dfd-afe8-552c7f99dc8e", "other", true, false,
       {"Forever", "За всё время", "永远", "Завжди", "Para siempre", "Para sempre", "Vollständig"}},
  };
  return kSeeds;
}

// The titles of one language (index into kLangs), inserted without touching existing rows.
Error InsertTitles(db::Postgres& db, std::initializer_list<size_t> langs) {
  // Builds one multi-row INSERT with a row for each seed and language: 25 rows for one language,
  // 50 for {0, 1}. At least one language is needed, as an empty VALUES list is not valid SQL. The
  // period rows must exist already because of the foreign key.
  std::string values;
  for (size_t l : langs) {
    for (const auto& s : Seeds()) {
      if (!values.empty()) values += ", ";
      // Seed 2 with language 0 becomes a row with its uuid, 'en' and 'Today'. Lit supplies the
      // quotes and doubles any inside the title.
      values += fmt::format("({}::uuid, {}, {})", Lit(s.id), Lit(kLangs[l]), Lit(s.titles[l]));
    }
  }
  return Run(db, "INSERT INTO time_periods_locales (time_period_id, lang, title) VALUES " + values +
                     " ON CONFLICT DO NOTHING");
}

// Later steps build on earlier ones: titles need the period rows, the rename needs the English
// title, and the numbers, tags and flags are updates of rows already inserted. New steps therefore
// go at the end.
const std::vector<db::Migration>& Migrations() {
  static const std::vector<db::Migration> kList = {
      {"initial",
       [](db::Postgres& db) -> Error {
         // An existing pair of tables is brought to the layout the later steps expect. The old
         // primary key and its id column have to go before (time_period_id, lang) can become the
         // key, as a table can have only one. The ON CONFLICT clause in InsertTitles depends on
         // that key to skip titles already present.
         if (sqltext::Probe(db, "time_periods")) {
           return Run(db,
                      "ALTER TABLE time_periods DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS updated_at, "
                      "DROP COLUMN IF EXISTS deleted_at;"
                      "DROP INDEX IF EXISTS idx_time_period;"
                      "ALTER TABLE time_periods_locales DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS "
                      "updated_at, DROP COLUMN IF EXISTS deleted_at;"
                      "ALTER TABLE time_periods_locales DROP CONSTRAINT IF EXISTS time_periods_locales_pkey;"
                      "ALTER TABLE time_periods_locales DROP COLUMN IF EXISTS id;"
                      "ALTER TABLE time_periods_locales ADD PRIMARY KEY (time_period_id, lang)");
         }
         // The extension comes first because the id column's default calls uuid_generate_v4, which
         // it provides. The UNIQUE on type also guarantees that the subquery in kSameTag finds at
         // most one row.
         if (auto err = Run(db,
                            "CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\";"
                            "CREATE TABLE IF NOT EXISTS time_periods (id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), "
                            "type text NOT NULL UNIQUE, tag text NOT NULL, main boolean NOT NULL, compare boolean NOT NULL)");
             err) {
           return Errorf("create time_periods table: {}", err);
         }
         if (auto err = Run(db,
                            "CREATE TABLE IF NOT EXISTS time_periods_locales (time_period_id uuid, lang varchar(2), "
                            "title text NOT NULL, PRIMARY KEY (time_period_id, lang))");
             err) {
           return Errorf("create time_periods_locales table: {}", err);
         }
         std::string periods;
         for (const auto& s : Seeds()) {
           if (!periods.empty()) periods += ", ";
           // The empty tag and the two false values are placeholders: the columns are NOT NULL and
           // have no default here. The later step that adds tag, main and compare puts the real
           // values in.
           periods += fmt::format("({}::uuid, {}, '', false, false)", Lit(s.id), Lit(s.type));
         }
         // The foreign key is set up and the periods are inserted before any title, since a title
         // row without its period would be rejected.
         if (auto err = Run(db,
                            "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = "
                            "'time_periods_locales_time_period_id_fkey') THEN ALTER TABLE time_periods_locales ADD "
                            "CONSTRAINT time_periods_locales_time_period_id_fkey FOREIGN KEY (time_period_id) "
                            "REFERENCES time_periods (id); END IF; END $$;"
                            "INSERT INTO time_periods (id, type, tag, main, compare) VALUES " +
                                periods + " ON CONFLICT DO NOTHING");
             err) {
           return err;
         }
         // Only English and Russian are written at this point. The other five languages each have
         // a step of their own below.
         return InsertTitles(db, {0, 1});
       }},
      {"rename forever field",
       [](db::Postgres& db) {
         // Replaces the 'Forever' that the seed list supplies, so the stored English title differs
         // from the one in Seeds. The title inserts skip existing rows and would not put the old
         // text back.
         return Run(db,
                    "UPDATE time_periods_locales SET title = 'All the time' WHERE time_period_id = "
                    "'c7ac1696-b5d2-4dfd-afe8-552c7f99dc8e' AND lang='en'");
       }},
      {"add serial_number for sorting",
       [](db::Postgres& db) {
         std::string pairs;
         for (const auto& s : Seeds()) {
           if (!pairs.empty()) pairs += ", ";
           // The cast gives the VALUES column the type uuid. Without it v.id would be text, and
           // PostgreSQL has no operator to compare uuid with text in the WHERE below.
           pairs += fmt::format("({}::uuid, {})", Lit(s.id), s.serial);
         }
         // The column has to exist before the UPDATE fills it. A period that is not in the seed
         // list keeps the default 0 and so sorts ahead of the seeded ones, which start at 1.
         return Run(db,
                    "ALTER TABLE time_periods ADD COLUMN IF NOT EXISTS serial_number INTEGER DEFAULT 0;"
                    "UPDATE time_periods SET serial_number = v.n FROM (VALUES " +
                        pairs + ") AS v(id, n) WHERE time_periods.id = v.id");
       }},
      {"add chinese localizations for time periods", [](db::Postgres& db) { return InsertTitles(db, {2}); }},
      {"add ukrainian localizations for time periods", [](db::Postgres& db) { return InsertTitles(db, {3}); }},
      {"add spanish localizations for time periods", [](db::Postgres& db) { return InsertTitles(db, {4}); }},
      {"add portuguese localizations for time periods", [](db::Postgres& db) { return InsertTitles(db, {5}); }},
      {"add german localizations for time periods", [](db::Postgres& db) { return InsertTitles(db, {6}); }},
      {"add tag, main and compare columns and values to the time periods table",
       [](db::Postgres& db) {
         std::string rows;
         for (const auto& s : Seeds()) {
           if (!rows.empty()) rows += ", ";
           // The two flags are formatted as the words true and false, which SQL reads as boolean
           // literals, so they need no quoting.
           rows += fmt::format("({}::uuid, {}, {}, {})", Lit(s.id), Lit(s.tag), s.main, s.compare);
         }
         // On a table created by the first step the columns are already there and only the UPDATE
         // matters, replacing the placeholders: yesterday becomes 'daily', true, true. On an older
         // table the defaults are what allow NOT NULL columns to be added while rows exist.
         return Run(db,
                    "ALTER TABLE time_periods ADD COLUMN IF NOT EXISTS tag TEXT NOT NULL DEFAULT 'none';"
                    "ALTER TABLE time_periods ADD COLUMN IF NOT EXISTS main BOOL NOT NULL DEFAULT false;"
                    "ALTER TABLE time_periods ADD COLUMN IF NOT EXISTS compare BOOL NOT NULL DEFAULT false;"
                    "UPDATE time_periods SET tag = v.tag, main = v.main, compare = v.compare FROM (VALUES " +
                        rows + ") AS v(id, tag, main, compare) WHERE time_periods.id = v.id");
       }},
      {"create time periods tag locales table",
       [](db::Postgres& db) -> Error {
         // Titles belong to the tag as a word, such as 'daily', and not to a period, so all
         // periods with the same tag share them. There is no foreign key, and the link is made by
         // comparing type with time_periods.tag.
         if (auto err = Run(db,
                            "CREATE TABLE IF NOT EXISTS time_tags_locales (time_tag_id uuid DEFAULT uuid_generate_v4(), "
                            "type varchar, lang varchar(2), title text NOT NULL, PRIMARY KEY (time_tag_id, type, lang))");
             err) {
           return Errorf("failed to create time tags locales table: {}", err);
         }
         // The key holds a fresh id per row, so a second run is kept from adding copies by the
         // (type, lang) check.
         return Run(db,
                    "INSERT INTO time_tags_locales (type, lang, title) SELECT v.type, v.lang, v.title FROM (VALUES "
                    "('hourly', 'en', 'Hour'), ('hourly', 'ru', 'Час'), ('daily', 'en', 'Day'), ('daily', 'ru', 'День'), "
                    "('weekly', 'en', 'Week'), ('weekly', 'ru', 'Неделя'), ('monthly', 'en', 'Month'), "
                    "('monthly', 'ru', 'Месяц'), ('yearly', 'en', 'Year'), ('yearly', 'ru', 'Год'), "
                    "('other', 'en', 'Other'), ('other', 'ru', 'Другой')) AS v(type, lang, title) "
                    "WHERE NOT EXISTS (SELECT 1 FROM time_tags_locales t WHERE t.type = v.type AND t.lang = v.lang) "
                    "ON CONFLICT DO NOTHING");
       }},
  };
  return kList;
}

// $1 and $3 choose the period's title, $2 and $4 the tag's title, for the wanted and the fallback
// language. A period counts as specified only if both titles exist in the wanted language;
// otherwise both are taken from the fallback, so one row doesn't mix the two sets. A period
// incomplete in both is left out. The outer SELECT exists so that the rows can be sorted by
// serial_number without returning it.
const pg::Statement kForLang(
    "WITH specified_locale AS (SELECT tp.type, tpl.title, tp.tag, ttl.title AS tag_title, tp.main, tp.compare, "
    "tp.serial_number FROM time_periods tp JOIN time_periods_locales tpl ON tpl.time_period_id = tp.id "
    "JOIN time_tags_locales ttl ON ttl.type = tp.tag WHERE tpl.lang = $1 AND ttl.lang = $2), "
    "default_locale AS (SELECT tp.type, tpl.title, tp.tag, ttl.title AS tag_title, tp.main, tp.compare, "
    "tp.serial_number FROM time_periods tp JOIN time_periods_locales tpl ON tpl.time_period_id = tp.id "
    "JOIN time_tags_locales ttl ON ttl.type = tp.tag WHERE tpl.lang = $3 AND ttl.lang = $4 AND tp.type NOT IN "
    "(SELECT type FROM specified_locale)) "
    "SELECT type, title, tag, tag_title, main, compare FROM (SELECT * FROM specified_locale UNION SELECT * FROM "
    "default_locale) AS u ORDER BY serial_number");
// Finds the tag of the given type, then the periods with that tag that are marked compare. For
// 'today' the tag is 'daily' and the seeds give yesterday, day_before_yesterday and
// this_day_last_week. A type that is itself marked compare appears in its own result. For an
// unknown type the subquery is NULL, which equals nothing, so no rows come back.
const pg::Statement kSameTag(
    "SELECT type, tag, main, compare FROM time_periods WHERE tag = (SELECT tag FROM time_periods WHERE type = $1) "
    "AND compare ORDER BY serial_number");

}  // namespace

Error PostgresRepository::Migrate() {
  if (auto err = db_->Migrate("time_periods_migrations", Migrations()); err) {
    return Errorf("migrate time periods: {}", err);
  }
  return {};
}

Result<std::vector<TimePeriod>> PostgresRepository::GetTimePeriodsForLang(const Context& ctx, std::string_view lang) {
  pg::Runner r(*db_->GetConnection(), ctx);
  const std::string l(lang), d(kDefaultLang);
  // The languages are passed twice each to match $1 to $4. The tuple follows the SELECT list by
  // position, so a change to either must be made in both.
  auto rows = r.Select<std::tuple<std::string, std::string, std::string, std::string, bool, bool>>(kForLang, l, l, d, d);
  if (!rows) return Fail(rows.error());
  std::vector<TimePeriod> out;
  for (auto& [type, title, tag, tag_title, main, compare] : *rows) {
    TimePeriod p;
    p.Type = std::move(type);
    p.Title = std::move(title);
    p.Tag = std::move(tag);
    p.TagTitle = std::move(tag_title);
    p.Main = main;
    p.Compare = compare;
    out.push_back(std::move(p));
  }
  return out;
}

// Title and TagTitle stay empty in these entries because the query has no language and doesn't
// read the titles. From and To are not set here either.
Result<std::vector<TimePeriod>> PostgresRepository::GetTimePeriodsWithTheSameTag(const Context& ctx,
                                                                                 std::string_view type) {
  pg::Runner r(*db_->GetConnection(), ctx);
  auto rows = r.Select<std::tuple<std::string, std::string, bool, bool>>(kSameTag, std::string(type));
  if (!rows) return Fail(rows.error());
  std::vector<TimePeriod> out;
  for (auto& [t, tag, main, compare] : *rows) {
    TimePeriod p;
    p.Type = std::move(t);
    p.Tag = std::move(tag);
    p.Main = main;
    p.Compare = compare;
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<TimePeriod>> Service::GetTimePeriods(const Context& ctx, std::string_view lang) const {
  auto periods = repo_->GetTimePeriodsForLang(ctx, lang);
  if (!periods) return Fail(Errorf("failed to get time periods from the db: {}", periods.error()));
  // The clock is read once, so all periods in the answer are measured from the same instant even
  // if the loop crosses midnight.
  const auto now = now_();
  for (auto& p : *periods) {
    // Skipped periods stay in the list with From and To untouched. A user-defined period has no
    // bounds of its own to derive, and one such as day_before_yesterday is not a main period.
    if (!p.Main || p.Type == "userdefined") continue;
    auto bounds = engine::ConvertToStringDateTimeInterval(engine::TimePeriod{p.Type, {}, {}}, now, true);
    // One type that the engine can't convert fails the whole request, so a new main seed needs a
    // type name the engine knows.
    if (!bounds) return Fail(Errorf("failed to convert time period interval: {}", bounds.error()));
    p.From = std::move(bounds->first);
    p.To = std::move(bounds->second);
  }
  return periods;
}

// Resolves the given period against the current time, then treats its start as the current time
// for each comparable period with the same tag. If last_4_hours starts at 08:00, last_15_minutes
// is resolved as though the clock showed 08:00. The result follows the order of serial_number and
// is empty when no period with that tag is marked compare, as with the tag 'other'.
Result<std::vector<TimePeriodBasic>> Service::CompareTimePeriod(const Context& ctx, std::string_view type) const {
  auto same = repo_->GetTimePeriodsWithTheSameTag(ctx, type);
  if (!same) return Fail(Errorf("failed to get time periods with the same tag: {}", same.error()));
  auto initial = engine::ConvertToDateTimeInterval(engine::TimePeriod{std::string(type), {}, {}}, now_());
  if (!initial) return Fail(Errorf("failed to convert initial time period interval: {}", initial.error()));
  std::vector<TimePeriodBasic> out;
  // An open start (forever) leaves nothing to compare with.
  if (!initial->first) return out;
  for (const auto& p : *same) {
    // The start can be dereferenced because the empty case has already returned. It is used
    // unchanged for each entry, so the results don't build on one another.
    auto bounds = engine::ConvertToStringDateTimeInterval(engine::TimePeriod{p.Type, {}, {}}, *initial->first, true);
    if (!bounds) return Fail(Errorf("failed to convert compared time period interval: {}", bounds.error()));
    out.push_back(TimePeriodBasic{p.Type, std::move(bounds->first), std::move(bounds->second)});
  }
  return out;
}

}  // namespace zc::data::dictionary::timeperiod
