// The public dashboard templates zarnexdata ships (every dashboard pack compiled into the program):
// each widget's query read as the query API reads it, converted for every storage dialect, rendered
// for ClickHouse and TimescaleDB, and run on the migrated PostgreSQL events store, where each chart
// counts what its title says.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json/codec.h"
#include "common/loosejson/cast.h"
#include "common/loosejson/value.h"
#include "data/backend/assets/packs.h"
#include "data/engine/dialect.h"
#include "data/engine/pg/events_world.h"
#include "data/engine/runner.h"
#include "data/query/rest/convert.h"
#include "engine_world.h"
#include "pg_fixture.h"

namespace zc::data::backend::assets {
const std::map<std::string, std::string_view, std::less<>>& EmbeddedPacks();
}  // namespace zc::data::backend::assets

namespace zc::data::query::rest {
namespace {

using engine::testing::kTeamA;

// The texts between single quotes of each statement of a pack ('' read as one quote), in order.
std::vector<std::vector<std::string>> Literals(std::string_view sql) {
  std::vector<std::vector<std::string>> statements(1);
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == ';') {
      statements.emplace_back();
    } else if (sql[i] == '\'') {
      std::string text;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == '\'' && i + 1 < sql.size() && sql[i + 1] == '\'') {
          text += '\'';
          ++i;
        } else if (sql[i] == '\'') {
          break;
        } else {
          text += sql[i];
        }
      }
      statements.back().push_back(std::move(text));
    }
  }
  std::erase_if(statements, [](const auto& s) { return s.empty(); });
  return statements;
}

struct Widget {
  std::string pack;
  std::string template_title;
  std::string title;
  std::string query;  // its JSON text
};

// Every widget of every shipped dashboard pack. The literals of a template upsert are its id,
// title, description, tags, lang, revision, widgets, layout, style and common filter value.
std::vector<Widget> ShippedWidgets() {
  std::vector<Widget> out;
  for (const auto& [path, bytes] : backend::assets::EmbeddedPacks()) {
    if (!path.starts_with(backend::assets::kDashboardPacks.folder)) continue;
    auto text = backend::assets::Asset(path);
    EXPECT_TRUE(text) << path;
    if (!text) continue;
    for (const auto& literals : Literals(*text)) {
      EXPECT_GE(literals.size(), 7u) << path;
      if (literals.size() < 7) continue;
      auto widgets = loose::ParseJSON(literals[6]);
      EXPECT_TRUE(widgets) << path << ": " << literals[1];
      if (!widgets) continue;
      auto list = widgets->As<std::shared_ptr<loose::List>>();
      EXPECT_TRUE(list && !(*list)->empty()) << path << ": " << literals[1];
      if (!list) continue;
      for (const auto& w : **list) {
        auto object = w.As<std::shared_ptr<loose::PlainMap>>();
        EXPECT_TRUE(object) << path << ": " << literals[1];
        if (!object) continue;
        auto query = (*object)->find("query");
        auto title = (*object)->find("title");
        EXPECT_NE(query, (*object)->end()) << path << ": " << literals[1];
        if (query == (*object)->end()) continue;
        out.push_back({path, literals[1],
                       title == (*object)->end() ? std::string() : cast::TryString(title->second).value_or(""),
                       loose::ToJSON(query->second).value_or("")});
      }
    }
  }
  return out;
}

// Events of today (UTC) of both tenants for every chart: people counted in both directions and
// phases, queues, listed faces and listed plates, detector events of other types, and alerts with
// their reactions.
constexpr const char* kToday = R"sql(
INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, id, camera_id, camera_name, phase,
                    detector_people_state, detector_queue_max, detector_lpr_plate, "detector_listedItem_list_id")
SELECT CASE WHEN g % 5 = 0 THEN 'bbbbbbbb-0000-4000-8000-000000000002'::uuid
            ELSE 'aaaaaaaa-0000-4000-8000-000000000001'::uuid END,
       CASE WHEN g % 5 = 0 THEN 3 ELSE g % 2 + 1 END, 'detector',
       (ARRAY['People', 'QueueDetected', 'listed_face_detected', 'listed_lpr_detected', 'oneLine', 'People'])[1 + g % 6],
       date_trunc('day', timezone('UTC', now())) + make_interval(mins => g * 7), md5('today' || g)::uuid,
       'cam' || (g % 3), 'Camera ' || (g % 3), (ARRAY['happened', 'began'])[1 + (g / 6) % 2],
       (ARRAY['in', 'out'])[1 + (g / 12) % 2], g % 9, 'T' || g, md5('list' || (g % 2))::uuid
FROM generate_series(1, 180) g;
UPDATE events SET hour = extract(hour FROM time_utc), date = time_utc::date, datetime = time_utc
  WHERE id IN (SELECT md5('today' || g)::uuid FROM generate_series(1, 180) g);
INSERT INTO alerts (team__id, domain__id, type, time_utc, datetime, date, hour, id, camera_id, severity)
SELECT CASE WHEN g % 4 = 0 THEN 'bbbbbbbb-0000-4000-8000-000000000002'::uuid
            ELSE 'aaaaaaaa-0000-4000-8000-000000000001'::uuid END,
       CASE WHEN g % 4 = 0 THEN 3 ELSE g % 2 + 1 END, CASE WHEN g % 3 = 0 THEN 'alert_state' ELSE 'alert' END,
       t, t, t::date, extract(hour FROM t), md5('today alert' || g)::uuid, 'cam' || (g % 3), 'high'
FROM generate_series(1, 40) g, LATERAL (SELECT date_trunc('day', timezone('UTC', now())) + make_interval(mins => g * 11)) s(t);
)sql";

struct World : testing::EngineWorld {
  World() : EngineWorld(std::string(engine::testing::FixtureSQL()) + kToday) {}
};

auth::ZarnexDataClaims CallerA() {
  auth::ZarnexDataClaims c;
  c.TeamID = kTeamA;
  c.Domains = {1, 2};
  return c;
}

// Each widget query of every pack is one the query API reads and every dialect renders; on
// PostgreSQL it runs and gives rows.
TEST(DashboardPacksOnPostgres, EveryShippedWidgetQueryRunsOnEveryStorage) {
  World w;
  const auto widgets = ShippedWidgets();
  // The default pack's six templates and a vendor pack's three, one chart each.
  EXPECT_EQ(widgets.size(), 9u);
  const std::vector<std::pair<Dialect, std::shared_ptr<const engine::DialectQueryBuilder>>> dialects = {
      {Dialect::ClickHouse, engine::NewClickHouseBuilder(false)},
      {Dialect::Postgres, engine::NewPostgresBuilder()},
      {Dialect::Timescale, engine::NewTimescaleBuilder()}};
  for (const auto& widget : widgets) {
    const std::string name = widget.pack + ": " + widget.template_title + " / " + widget.title;
    rest::Query q;
    auto err = zc::json::UnmarshalInto(widget.query, q);
    ASSERT_FALSE(err) << name << ": " << err.Message();
    for (const auto& [dialect, builder] : dialects) {
      Converter conv(dialect, false, nullptr);
      auto converted = conv.Query(q, CallerA(), &w.world.descriptors);
      ASSERT_TRUE(std::holds_alternative<Converted>(converted))
          << name << ": " << std::get<ConversionError>(converted).message;
      const auto& query = *std::get<Converted>(converted).query;
      auto statement = query.ToSQL(*builder, w.world.tables, w.world.descriptors, nullptr);
      EXPECT_TRUE(statement) << name << " (dialect " << static_cast<int>(dialect)
                             << "): " << (statement ? "" : statement.error().Message());
      if (dialect != Dialect::Postgres) continue;
      auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, query);
      ASSERT_TRUE(rows) << name << ": " << rows.error().Message();
      EXPECT_FALSE(rows->empty()) << name;
    }
  }
}

// What each chart of the default pack draws, against the same question asked in SQL of today's
// events of the caller's tenant and domains.
TEST(DashboardPacksOnPostgres, EachChartCountsWhatItsTitleSays) {
  World w;
  std::map<std::string, std::string> queries;
  for (const auto& widget : ShippedWidgets()) {
    if (widget.pack == "assets/dashboards/default_dashboards_templates_update.sql") {
      queries[widget.template_title] = widget.query;
    }
  }
  const auto scope = [](const char* table) {
    return fmt::format("{0}.team__id = '{1}' AND {0}.domain__id IN (1, 2) AND {0}.time_utc >= "
                       "date_trunc('day', timezone('UTC', now())) AND {0}.time_utc < "
                       "date_trunc('day', timezone('UTC', now())) + interval '1 day'",
                       table, kTeamA);
  };
  const std::string events = scope("events");
  const std::string day = "to_char(date, 'YYYY-MM-DD\"T00:00:00Z\"')";
  struct Case {
    const char* title;
    std::vector<const char*> columns;  // of the chart's rows, in this order
    std::string sql;                   // one text per row, the same columns joined by "|"
  } cases[] = {
      {"Visitors", {"day", "direction", "count"},
       "SELECT " + day + " || '|' || detector_people_state || '|' || count(*) FROM events WHERE " + events +
           " AND detector_type = 'People' AND phase = 'happened' GROUP BY date, detector_people_state"},
      {"Alerts", {"day", "count"},
       "SELECT " + day + " || '|' || count(*) FROM alerts WHERE " + scope("alerts") +
           " AND type = 'alert' GROUP BY date"},
      {"Events by detector", {"detector", "count"},
       "SELECT detector_type || '|' || count(*) FROM events WHERE " + events +
           " AND type = 'detector' GROUP BY detector_type"},
      {"Crowd estimation", {"hour", "people"},
       "SELECT hour || '|' || max(detector_queue_max) FROM events WHERE " + events +
           " AND detector_type = 'QueueDetected' GROUP BY hour"},
      {"Face lists", {"day", "count"},
       "SELECT " + day + " || '|' || count(*) FROM events WHERE " + events +
           " AND detector_type = 'listed_face_detected' GROUP BY date"},
      {"LPR lists", {"day", "count"},
       "SELECT " + day + " || '|' || count(*) FROM events WHERE " + events +
           " AND detector_type = 'listed_lpr_detected' GROUP BY date"},
  };
  EXPECT_EQ(queries.size(), std::size(cases));
  Converter conv(Dialect::Postgres, false, nullptr);
  for (const auto& c : cases) {
    auto it = queries.find(c.title);
    ASSERT_NE(it, queries.end()) << c.title;
    rest::Query q;
    auto err = zc::json::UnmarshalInto(it->second, q);
    ASSERT_FALSE(err) << c.title << ": " << err.Message();
    auto converted = conv.Query(q, CallerA(), &w.world.descriptors);
    ASSERT_TRUE(std::holds_alternative<Converted>(converted))
        << c.title << ": " << std::get<ConversionError>(converted).message;
    auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, *std::get<Converted>(converted).query);
    ASSERT_TRUE(rows) << c.title << ": " << rows.error().Message();
    std::vector<std::string> got;
    for (const auto& r : *rows) {
      std::string line;
      for (size_t i = 0; i < c.columns.size(); ++i) {
        auto found = r.Members().find(c.columns[i]);
        line += (i ? "|" : "") +
                (found == r.Members().end() ? std::string("?") : cast::TryString(found->second).value_or("?"));
      }
      got.push_back(std::move(line));
    }
    std::sort(got.begin(), got.end());
    EXPECT_FALSE(got.empty()) << c.title;
    EXPECT_EQ(fmt::format("{}", fmt::join(got, "\n")),
              zc::data::testing::QueryText("SELECT string_agg(x, E'\\n' ORDER BY x COLLATE \"C\") FROM (" + c.sql +
                                           ") t(x)"))
        << c.title << ": " << it->second;
  }
}

}  // namespace
}  // namespace zc::data::query::rest
