// The query API's requests turned into engine queries: the structural refusals, the caller's
// scope on every query, search conditions, prefixes, clause values, time strings, the camera
// clause of report sites and the camera-group filters of result rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json/codec.h"
#include "common/loosejson/cast.h"
#include "data/engine/dialect.h"
#include "data/query/rest/convert.h"
#include "data/query/rest/watchlist.h"
#include "data/query/rest/rest.h"

namespace zc::data::query::rest {
namespace {

rest::Query Parse(std::string_view text) {
  rest::Query q;
  auto err = zc::json::UnmarshalInto(text, q);
  EXPECT_FALSE(err) << err.Message() << " in " << text;
  return q;
}

auth::ZarnexDataClaims Caller(std::vector<int64_t> domains = {4, 5}, int64_t domain = 0) {
  auth::ZarnexDataClaims c;
  c.UserID = "u-1";
  c.TeamID = "team-a";
  c.Domains = std::move(domains);
  c.DomainID = domain;
  return c;
}

class Accounts final : public AccountClient {
 public:
  Result<std::optional<Account>> GetUserByID(const Context&, std::string_view id) override {
    if (id == "u-1") return std::optional<Account>(Account{"u-1", "alice"});
    return std::optional<Account>();
  }
};

engine::EventsFieldsDescriptors Descriptors() {
  engine::EventsFieldsDescriptors d;
  d["camera.name"].Key = "camera_name";
  d["camera.name"].Type = "string";
  d["time.utc"].Key = "time_utc";
  d["time.utc"].Type = "datetime";
  d["domain.id"].Key = "domain__id";
  d["domain.id"].Type = "set";
  d["domain.id"].ResultType = "number";
  d["camera.group"].Key = "camera_group";
  d["camera.group"].Type = "set";
  d["camera.group"].ResultType = "string";
  return d;
}

// A query within n sub-queries.
std::string Nested(int n) {
  std::string q = R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}}})";
  for (int i = 0; i < n; ++i) q = R"({"fields":[{"field":"a"}],"subquery":)" + q + "}";
  return q;
}

template <class T>
std::string Refusal(const Conversion<T>& c) {
  auto* e = std::get_if<ConversionError>(&c);
  return e ? e->message : "";
}

TEST(QueryConversion, RefusalsAreNamedInOrder) {
  Converter conv(Dialect::Postgres, false, std::make_shared<Accounts>());
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"fields":[{"field":"a"}]})", "table or subquery should be specified"},
      {R"({"table":"events","fields":[]})", "at least one field should be specified"},
      {R"({"table":"events","fields":[{"field":"a"}]})", "filter or at least one relation to set should be specified"},
      {R"({"table":"events","fields":[{"field":"a","expression":{"left":{},"operator":"add","right":{}}}],
           "filter":{"period":{"type":"forever"}}})",
       "only field name or expression or downsampling can be specified same time"},
      {R"({"table":"events","fields":[{"distinct":true}],"filter":{"period":{"type":"forever"}}})",
       "distinct without field name can't be specified"},
      {R"({"table":"events","fields":[{"aggregationFunc":"sum","downsampling":{"first":{},"second":{},"number":2}}],
           "filter":{"period":{"type":"forever"}}})",
       "aggregation function can't be applied to expression or downsampling"},
      {R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}},
           "joinTable":{"joinType":"LEFT","table":"alerts"}})",
       "at least one join condition or condition group should be specified"},
      {R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}},
           "joins":[{"type":"LEFT","conditions":[{"left":"a","right":"b","condition":"eq"}]}]})",
       "query or table should be specified for join"},
      {R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"userdefined","from":"2024-03-01"}}})",
       "failed to apply default filter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(conv.Query(Parse(c.body), Caller(), nullptr)), c.message) << c.body;
  }
  // The bounds of one request.
  std::string many = R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"},"clauses":[)";
  for (int i = 0; i < 1001; ++i) many += std::string(i ? "," : "") + R"({"field":"a","op":"eq","value":1})";
  many += "]}}";
  struct Bound {
    std::string body;
    const char* message;
  } bounds[] = {
      {R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}},"limit":-1})",
       "limit out of range: 0 to 1000000"},
      {R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}},"limit":1000001})",
       "limit out of range: 0 to 1000000"},
      {R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}},"limit":5,"offset":-5})",
       "offset must not be negative"},
      {many, "too many clauses: at most 1000"},
      {Nested(9), "queries nested too deep: at most 8 levels"},
  };
  for (const auto& b : bounds) {
    EXPECT_EQ(Refusal(conv.Query(Parse(b.body), Caller(), nullptr)), b.message) << b.body.substr(0, 200);
  }
  EXPECT_EQ(Refusal(conv.Query(Parse(Nested(8)), Caller(), nullptr)), "");
  // The queries of one batch.
  const auto one = Parse(R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}}})");
  EXPECT_EQ(Refusal(conv.Queries(std::vector<rest::Query>(1001, one), Caller())), "too many queries in a batch: at most 1000");
  auto most = conv.Queries(std::vector<rest::Query>(1000, one), Caller());
  ASSERT_TRUE((std::holds_alternative<std::vector<BatchItem>>(most))) << Refusal(most);
  EXPECT_EQ(std::get<std::vector<BatchItem>>(most).size(), 1000u);
}

// Every query that reads a table carries the caller's team and domains; a caller without domains
// reads nothing but its own audit entries.
TEST(QueryConversion, EveryQueryCarriesTheCallersScope) {
  Converter conv(Dialect::Postgres, false, std::make_shared<Accounts>());
  auto scoped = [&](const char* body, const auth::ZarnexDataClaims& c) -> std::optional<engine::Filter> {
    auto r = conv.Query(Parse(body), c, nullptr);
    EXPECT_EQ(Refusal(r), "") << body;
    auto* ok = std::get_if<Converted>(&r);
    if (!ok || !ok->query) return std::nullopt;
    return ok->query->GetFilter();
  };
  const char* events = R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}}})";
  auto f = scoped(events, Caller());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->TeamID.value_or(""), "team-a");
  EXPECT_EQ(f->Domains, (std::vector<int64_t>{4, 5}));
  // One domain by the token: only that domain.
  f = scoped(events, Caller({}, 7));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Domains, (std::vector<int64_t>{7}));
  // No domains at all: nothing to read.
  auto none = conv.Query(Parse(events), Caller({}, 0), nullptr);
  ASSERT_TRUE(std::holds_alternative<Converted>(none));
  EXPECT_EQ(std::get<Converted>(none).query, nullptr);
  // A relation to a set without a filter still carries the scope.
  f = scoped(R"({"table":"events","fields":[{"field":"a"}],"relatesToSet":[{"fields":["a"],"relation":"IN",
               "set":{"table":"alerts","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}}}}]})",
             Caller());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Domains, (std::vector<int64_t>{4, 5}));
  // The audit table: the caller's own entries, by team, also without domains.
  f = scoped(R"({"table":"audit_events","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}}})",
             Caller({}, 0));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->TeamID.value_or(""), "team-a");
  ASSERT_EQ(f->Clauses.size(), 1u);
  EXPECT_EQ(f->Clauses[0].Field, "audit.user.name");
  EXPECT_EQ(cast::TryString(f->Clauses[0].Value).value_or(""), "alice");
  // With the full-audit right: every user's entries, still of the caller's team.
  auto full = Caller({}, 0);
  full.Permissions.CanViewFullAudit = true;
  f = scoped(R"({"table":"audit_events","fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}}})", full);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Clauses.empty());
  EXPECT_EQ(f->TeamID.value_or(""), "team-a");
  // The filter of a field's values: the caller's team and domains also on the status and audit
  // tables, with the full-audit right too.
  for (const char* table : {"statuses", "STATUSES", "audit_events", "Audit_Events"}) {
    auto scope = ConvertFilterFromRequest(std::nullopt, full, table);
    ASSERT_TRUE(scope) << table;
    EXPECT_EQ(scope->TeamID.value_or(""), "team-a") << table;
  }
  // An unknown caller reads no audit entries.
  auto stranger = Caller();
  stranger.UserID = "u-2";
  EXPECT_EQ(Refusal(conv.Query(Parse(R"({"table":"audit_events","fields":[{"field":"a"}],
                                         "filter":{"period":{"type":"forever"}}})"),
                               stranger, nullptr)),
            "failed to get user by id");
}

TEST(QueryConversion, SearchPrefixesAndImages) {
  Converter pg(Dialect::Postgres, false, std::make_shared<Accounts>());
  Converter ch(Dialect::ClickHouse, false, std::make_shared<Accounts>());
  auto d = Descriptors();
  const char* body = R"({"table":"events","fields":[{"field":"camera.name"},{"field":"time.utc"},
                        {"field":"snapshot_url"},{"field":"thumbnail_url"},{"field":"listedItem.item_id"},
                        {"field":"domain.id"},{"field":"camera.group"}],
                        "filter":{"period":{"type":"forever"},"search":"abc"}})";
  auto r = pg.Query(Parse(body), Caller(), &d);
  ASSERT_TRUE(std::holds_alternative<Converted>(r)) << Refusal(r);
  const auto& ok = std::get<Converted>(r);
  // A like clause on each text field only (a set of texts too, not one of numbers), with the
  // phrase wrapped.
  ASSERT_EQ(ok.query->GetFilter()->Clauses.size(), 2u);
  EXPECT_EQ(ok.query->GetFilter()->Clauses[0].Field, "camera.name");
  EXPECT_EQ(ok.query->GetFilter()->Clauses[1].Field, "camera.group");
  EXPECT_EQ(cast::TryString(ok.query->GetFilter()->Clauses[0].Value).value_or(""), "%abc%");
  EXPECT_TRUE(ok.settings.LoadSnapshots);
  EXPECT_TRUE(ok.settings.LoadThumbnails);
  EXPECT_TRUE(ok.settings.LoadMetainfo);
  EXPECT_EQ(ok.query->GetFields()[0].Prefix, "events");
  // ClickHouse: no prefixes.
  auto c = ch.Query(Parse(body), Caller(), &d);
  EXPECT_EQ(std::get<Converted>(c).query->GetFields()[0].Prefix, "");
  // The same query in a batch gets no search clause.
  auto batch = pg.Queries({Parse(body)}, Caller());
  ASSERT_TRUE((std::holds_alternative<std::vector<BatchItem>>(batch)));
  EXPECT_TRUE(std::get<std::vector<BatchItem>>(batch)[0].Query->GetFilter()->Clauses.empty());
  // A joined sub-query's alias, then the sub-query's alias, qualify fields of a query without table.
  auto j = pg.Query(Parse(R"({"fields":[{"field":"a"}],"subqueryAlias":"@s","subquery":{"table":"events",
                            "fields":[{"field":"a"}],"filter":{"period":{"type":"forever"}}},
                            "joinSubquery":{"alias":"@j","joinType":"LEFT","conditions":[{"left":"a","right":"b",
                            "condition":"eq"}],"subquery":{"table":"alerts","fields":[{"field":"b"}],
                            "filter":{"period":{"type":"forever"}}}}})"),
                    Caller(), &d);
  ASSERT_TRUE(std::holds_alternative<Converted>(j)) << Refusal(j);
  EXPECT_EQ(std::get<Converted>(j).query->GetFields()[0].Prefix, "j");
  EXPECT_EQ(BuildSearchClause("K*0?E*07"), "K*0?E*07");
}

TEST(QueryConversion, ClauseValuesAndTimeStrings) {
  struct Case {
    const char* json;
    const char* kind;  // the loose kind name
    const char* text;
  } cases[] = {
      {"5", "int64", "5"}, {"5.5", "float64", "5.5"}, {"1e3", "float64", "1000"},
      {R"("5")", "string", R"("5")"}, {"[1,2]", "[]interface {}", R"(["1","2"])"},
  };
  for (const auto& c : cases) {
    auto v = ClauseValue(zc::json::RawMessage{c.json});
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(v->TypeName(), c.kind) << c.json;
    EXPECT_EQ(loose::ToJSON(*v).value_or(""), std::string(c.text)) << c.json;
  }
  EXPECT_EQ(ClauseValue(zc::json::RawMessage{"1e400"}).error().Message().rfind(
                "failed to convert numeric clause value to float64: ", 0),
            0u);
  auto compact = ParseTimeString("20240301T101500.123");
  ASSERT_TRUE(compact);
  EXPECT_EQ(Time::FromUnixNano(compact->instant.time_since_epoch().count()).FormatRFC3339Nano(), "2024-03-01T10:15:00.123Z");
  auto zoned = ParseTimeString("2024-03-01T10:15:00+03:00");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(Time::FromUnixNano(zoned->instant.time_since_epoch().count()).FormatRFC3339Nano(), "2024-03-01T07:15:00Z");
  auto bad = ParseTimeString("2024-03-01");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("failed to parse time string '2024-03-01': ", 0), 0u);
  EXPECT_FALSE(ParseTimeString("2024-03-01 10:15:00"));
  // Beyond the instants the engine holds: refused, never wrapped around.
  for (const char* far : {"40480602T101500.5", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "16000101T000000"}) {
    auto t = ParseTimeString(far);
    ASSERT_FALSE(t) << far;
    EXPECT_NE(t.error().Message().find("year out of range"), std::string::npos) << t.error().Message();
  }
}

TEST(QueryConversion, SiteCamerasJoinTheCameraClause) {
  auto clause = [](const char* op, const char* value) {
    Clause c;
    c.Field = "camera";
    c.Op = op;
    c.Value.text = value;
    return c;
  };
  const std::vector<std::string> ids = {"a", "b"};
  std::map<std::string, Clause> none;
  EXPECT_FALSE(AppendSitesCamerasToClauses(none, ids));
  EXPECT_EQ(none["camera"].Op.value_or(""), "in");
  EXPECT_EQ(none["camera"].Value.text, R"(["a","b"])");
  std::map<std::string, Clause> eq{{"camera", clause("eq", R"("c")")}};
  EXPECT_FALSE(AppendSitesCamerasToClauses(eq, ids));
  EXPECT_EQ(eq["camera"].Value.text, R"(["a","b","c"])");
  std::map<std::string, Clause> in{{"camera", clause("in", R"(["c"])")}};
  EXPECT_FALSE(AppendSitesCamerasToClauses(in, ids));
  EXPECT_EQ(in["camera"].Value.text, R"(["c","a","b"])");
  std::map<std::string, Clause> bad{{"camera", clause("in", R"("c")")}};
  auto err = AppendSitesCamerasToClauses(bad, ids);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "invalid clause value c for IN operation");
}

// A member by its whole key (keys of the "fields" view hold dots).
std::string Member(const loose::Object& row, const std::string& key) {
  auto it = row.Members().find(key);
  return it == row.Members().end() ? "" : cast::TryString(it->second).value_or("");
}

TEST(QueryConversion, CameraGroupFiltersOfRows) {
  const std::string us(1, '\x1F');
  engine::Rows rows(2);
  rows[0].Put("camera_group_id", "g1" + us + "g2");
  FilterCameraGroupIDs(rows, {"g1"});
  EXPECT_EQ(rows[0].GetFieldAsString("camera_group_id"), "g1");
  EXPECT_EQ(rows[1].GetFieldAsString("camera_group_id"), "");
  engine::Rows named(2);
  named[0].Put("camera.group", "e2f20843-7ce5-d04c-8a4f-826e8b16d39c" + us + "g2");
  named[0].Put("camera.group.name", "Default" + us + "Lobby");
  named[1].Put("camera.group", "e2f20843-7ce5-d04c-8a4f-826e8b16d39c");
  FilterDefaultCameraGroup(named);
  EXPECT_EQ(Member(named[0], "camera.group"), "g2");
  EXPECT_EQ(Member(named[0], "camera.group.name"), "Lobby");
  EXPECT_EQ(Member(named[1], "camera.group"), "e2f20843-7ce5-d04c-8a4f-826e8b16d39c");
  // Only the first clause on camera.group counts; an empty list filters nothing.
  Filter f;
  f.Clauses.emplace();
  Clause first, second;
  first.Field = "camera.group";
  first.Value.text = "[]";
  second.Field = "camera.group";
  second.Value.text = R"(["g9"])";
  f.Clauses->push_back(first);
  f.Clauses->push_back(second);
  EXPECT_TRUE(AllowedCameraGroups(f).empty());
}

TEST(QueryCSV, CellsLinesAndSeparators) {
  engine::Rows rows(2);
  rows[0].Put("b", int64_t{1});
  rows[0].Put("a", "x,y");
  rows[0].Put("c", 2.5);
  rows[0].Put("d", true);
  rows[1].Put("a", " lead");
  rows[1].Put("e", "only later");
  auto csv = ConvertQueryResultToCSV(rows, "", true);
  ASSERT_TRUE(csv);
  EXPECT_EQ(*csv, "a,b,c,d\n\"x,y\",1,2.5,\n\" lead\",,,\n");
  auto semi = ConvertQueryResultToCSV(rows, ";;", false);
  ASSERT_TRUE(semi);
  EXPECT_EQ(*semi, "x,y;1;2.5;\n\" lead\";;;\n");
  EXPECT_EQ(ConvertQueryResultToCSV({}, "\"", true).value_or("x"), "");
  auto bad = ConvertQueryResultToCSV(rows, "\"", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("failed writing headers to CSV: ", 0), 0u);
  engine::Rows lf(1);
  lf[0].Put("a", "one\ntwo");
  lf[0].Put("t", loose::DateTime{Time::FromUnixNano(1714558830LL * 1000000000LL + 5), 3 * 3600});
  EXPECT_EQ(ConvertQueryResultToCSV(lf, "", false).value_or(""), "\"one\ntwo\",2024-05-01T13:20:30+03:00\n");
  engine::Rows utc(2);
  utc[0].Put("t", loose::DateTime{Time::FromUnixNano(1714558830LL * 1000000000LL + 999999999), 0});
  utc[1].Put("t", loose::DateTime{Time::FromUnixNano(0), 0});
  EXPECT_EQ(ConvertQueryResultToCSV(utc, "", false).value_or(""), "2024-05-01T10:20:30Z\n1970-01-01T00:00:00Z\n");
  // A separator above 127 stands for a Latin-1 character: written in UTF-8, and a cell holding
  // that character (not merely one of its bytes) is quoted.
  engine::Rows latin(1);
  latin[0].Put("a", "x\xC2\xA7y");
  latin[0].Put("b", "\x01");
  EXPECT_EQ(ConvertQueryResultToCSV(latin, "\xA7", true).value_or(""), "a\xC2\xA7" "b\n\"x\xC2\xA7y\"\xC2\xA7\x01\n");
  // A cell that starts with white space is quoted, whatever its width in bytes; other characters
  // of one to three bytes at the start are not. (A TAB at the start is a formula's start to a
  // spreadsheet: FormulasOfOutsideTextAreWrittenAsText.)
  for (const auto& [cell, quoted] : std::vector<std::pair<std::string, bool>>{
           {" x", true},          {"\x0Bx", true},       {"\xC2\x85x", true},   {"\xC2\xA0x", true},
           {"\xE1\x9A\x80x", true}, {"\xE2\x80\x80x", true}, {"\xE2\x80\x8Ax", true}, {"\xE2\x80\xA8x", true},
           {"\xE2\x80\xAFx", true}, {"\xE2\x81\x9Fx", true}, {"\xE3\x80\x80x", true}, {"\xE2\x80\x8Bx", false},
           {"\xC3\xA9x", false},   {"\xC2\xA9x", false},   {"\x7Fx", false},     {"\x80x", false},
           {"\xC2", false},        {"x\xC2\xA0", false},   {"\xE3\x80", false},   {"\xE1\x9A", false},
       }) {
    engine::Rows one(1);
    one[0].Put("a", cell);
    EXPECT_EQ(ConvertQueryResultToCSV(one, "", false).value_or(""), quoted ? "\"" + cell + "\"\n" : cell + "\n")
        << testing::PrintToString(cell);
  }
  EXPECT_EQ(UserToken("Bearer abc"), "abc");
  EXPECT_EQ(UserToken("bearer abc"), "abc");
  EXPECT_EQ(UserToken("BEARER abc"), "BEARER abc");
}

// Text that a site or a user set (a plate, an object class, a camera name, a pivot's column) and
// that a spreadsheet opening the export would evaluate as a formula is written with a single quote
// before it, then quoted as any cell; numbers, times and plain decimal texts stay as they are.
TEST(QueryCSV, FormulasOfOutsideTextAreWrittenAsText) {
  const struct {
    std::string text, cell;
  } texts[] = {
      {"=HYPERLINK(\"http://evil\",\"x\")", "\"'=HYPERLINK(\"\"http://evil\"\",\"\"x\"\")\""},
      {"=1+2", "'=1+2"},
      {"+1+2", "'+1+2"},
      {"-1+2", "'-1+2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"=a,b", "\"'=a,b\""},
      {"-", "'-"},
      {"+", "'+"},
      {"-.5", "'-.5"},
      {"-5.", "'-5."},
      {"--5", "'--5"},
      {"-1e5", "'-1e5"},
      // A decimal number held as text is a number to a spreadsheet, and stays one.
      {"-5", "-5"},
      {"+12", "+12"},
      {"-0.25", "-0.25"},
      // Not at the start, or after white space: no formula.
      {"a=1", "a=1"},
      {" =1", "\" =1\""},
      {"", ""},
      {"'=1", "'=1"},
  };
  for (const auto& t : texts) {
    engine::Rows rows(1);
    rows[0].Put("a", t.text);
    EXPECT_EQ(ConvertQueryResultToCSV(rows, "", false).value_or("?"), t.cell + "\n") << testing::PrintToString(t.text);
    // A reference to the text, and the text as bytes, are the same cell.
    engine::Rows other(2);
    other[0].Put("a", loose::Value::RefTo(std::make_shared<loose::Value>(t.text)));
    other[1].Put("a", loose::Bytes(t.text.begin(), t.text.end()));
    EXPECT_EQ(ConvertQueryResultToCSV(other, "", false).value_or("?"), t.cell + "\n" + t.cell + "\n")
        << testing::PrintToString(t.text);
  }
  // Typed values are written as they are; the header's names (a pivot's columns are values) and
  // the streamed pieces get the same guard, with any separator.
  CSVWriter w(";", true);
  engine::Rows first(1), second(1);
  first[0].Put("=cam", "=HYPERLINK(\"x\")");
  first[0].Put("n", int64_t{-5});
  first[0].Put("f", -2.5);
  first[0].Put("t", loose::DateTime{Time::FromUnixNano(0), 0});
  second[0].Put("=cam", "@x;y");
  second[0].Put("n", "-3+4");
  std::string out;
  ASSERT_FALSE(w.Append(out, first));
  ASSERT_FALSE(w.Append(out, second));
  EXPECT_EQ(out,
            "'=cam;f;n;t\n"
            "\"'=HYPERLINK(\"\"x\"\")\";-2.5;-5;1970-01-01T00:00:00Z\n"
            "\"'@x;y\";;'-3+4;\n");
}

// The export writes a piece at a time: the columns and the header come from the first row of the
// first piece that has one, and later pieces keep them.
TEST(QueryCSV, PiecesKeepTheFirstRowsColumns) {
  CSVWriter w("", true);
  std::string out;
  ASSERT_FALSE(w.Append(out, {}));
  EXPECT_EQ(out, "");
  engine::Rows first(1), second(2);
  first[0].Put("b", int64_t{2});
  first[0].Put("a", "q\"uote");
  second[0].Put("a", "\\.");
  second[0].Put("c", "dropped");
  second[1].Put("b", 0.1);
  ASSERT_FALSE(w.Append(out, first));
  ASSERT_FALSE(w.Append(out, second));
  EXPECT_EQ(out, "a,b\n\"q\"\"uote\",2\n\"\\.\",\n,0.1\n");
  // A bad separator fails on the first row, whichever piece brings it.
  CSVWriter bad("\n", false);
  std::string none;
  EXPECT_FALSE(bad.Append(none, {}));
  auto err = bad.Append(none, first);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed writing row values to CSV: csv: invalid field or comment delimiter");
  EXPECT_EQ(none, "");
}

// The rows of a pivot get every column of every group, up to a bound of cells beside the row
// keys: groups times columns grow as the square of the rows when each row is a group and a column
// of its own, and a few thousand such rows held gigabytes. Beyond the bound the rows are left as
// they were.
TEST(QueryCSV, APivotsRowsGetEveryColumnWithinABoundOfCells) {
  // Group g of n groups holds its row key k and the column c<g>.
  auto sparse = [](size_t n) {
    engine::Rows rows(n);
    for (size_t g = 0; g < n; ++g) {
      rows[g].Put("k", fmt::format("g{}", g));
      rows[g].Put(fmt::format("c{}", g), int64_t{1});
    }
    return rows;
  };
  const struct {
    size_t groups, row_keys, max_cells;
    const char* refused;  // empty: completed
  } cases[] = {
      {3, 1, 9, ""},
      {3, 0, 12, ""},
      {3, 1, 8, "pivot beyond 8 cells: 3 rows of 3 columns"},
      {3, 0, 11, "pivot beyond 11 cells: 3 rows of 4 columns"},
      {0, 1, 0, ""},
      {1001, 1, kMaxPivotCells, "pivot beyond 1000000 cells: 1001 rows of 1001 columns"},
  };
  for (const auto& c : cases) {
    auto rows = sparse(c.groups);
    auto err = CompleteColumns(rows, c.row_keys, c.max_cells);
    EXPECT_EQ(err ? err.Message() : "", c.refused) << c.groups << " groups";
    for (const auto& row : rows) {
      EXPECT_EQ(row.Members().size(), *c.refused ? 2u : c.groups + 1) << c.groups << " groups: " << *row.JSON();
    }
  }
  auto rows = sparse(2);
  ASSERT_FALSE(CompleteColumns(rows, 1));
  EXPECT_EQ(*ConvertQueryResultToCSV(rows, "", true), "c0,c1,k\n1,,g0\n,1,g1\n");
}

TEST(WatchlistSearch, TheQueryOfAFaceAndOfAPlateList) {
  SearchByWatchlistRequest r;
  r.ListId = "11111111-aaaa-4aaa-8aaa-000000000001";
  r.BeginTime = "20240501T000000.000";
  r.EndTime = "20240502T000000.000";
  r.Cameras = {DomainCameras{{"hosts/c1", "c2", "hosts"}, 7}, DomainCameras{{}, 8}};
  auto face = BuildSearchByWatchlistQuery(r, false);
  EXPECT_EQ(face.Table, "events");
  ASSERT_EQ(face.Fields.size(), 13u);
  EXPECT_EQ(face.Fields.back().Field, "detector.type");
  ASSERT_TRUE(face.Filter && face.Filter->Clauses && face.Filter->Period);
  EXPECT_EQ(face.Filter->Period->Type.value_or(""), "userdefined");
  EXPECT_EQ(face.Filter->Period->From, "20240501T000000.000");
  const auto& c = *face.Filter->Clauses;
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].Field.value_or("") + " " + c[0].Op.value_or("") + " " + c[0].Value.text,
            "detector.type eq \"listed_face_detected\"");
  EXPECT_EQ(c[1].Field.value_or("") + " " + c[1].Value.text,
            "detector.listedFace.list [\"11111111-aaaa-4aaa-8aaa-000000000001\"]");
  EXPECT_EQ(c[2].Value.text, R"(["c1","c2","hosts"])");
  ASSERT_TRUE(face.OrderBy && face.OrderBy->size() == 1);
  EXPECT_FALSE(face.OrderBy->front().Desc);
  EXPECT_EQ(face.Limit, 0);

  r.Cameras = {DomainCameras{{}, 7}};
  r.Limit = 10;
  auto plate = BuildSearchByWatchlistQuery(r, true);
  ASSERT_EQ(plate.Fields.size(), 14u);
  EXPECT_EQ(plate.Fields.back().Field, "detector.lpr.plate");
  EXPECT_EQ(plate.Filter->Clauses->size(), 2u) << "no cameras: no camera clause";
  EXPECT_EQ(plate.Filter->Clauses->at(1).Field.value_or(""), "detector.listedLpr.list");
  EXPECT_EQ(plate.Limit, 10);
}

TEST(WatchlistSearch, RowsWithoutTimeAndFaceCards) {
  engine::Rows rows(3);
  rows[0].Put("detector_listedItem_item_id", "m1");
  rows[0].Put("time_utc", loose::DateTime{Time::FromUnixNano(1714608000LL * 1000000000LL), 0});
  loose::Object card;
  card.Put("name", "Ann");
  card.Put("age", int64_t{41});
  card.Put("thumbnail_url", "//cloud/p.jpg");
  rows[0].Put("metaInfo", loose::Value(card));
  rows[0].Put("snapshot_url", "//site/snap");
  rows[1].Put("detector_listedItem_item_id", "m1");  // no time: left out
  rows[2].Put("detector_listedItem_item_id", "m2");
  rows[2].Put("time_utc", loose::DateTime{Time::FromUnixNano(1714608000LL * 1000000000LL + 5), 0});
  rows[2].Put("metaInfo", loose::Value(loose::Object()));  // an empty card is none
  auto groups = BuildDateGroups(rows, "");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Date, "2024-05-02");
  ASSERT_EQ(groups[0].Results->size(), 2u);
  const auto& a = groups[0].Results->at(0);
  EXPECT_EQ(a.Timestamp, "2024-05-02T00:00:00Z");
  EXPECT_TRUE(a.HasSnapshot);
  ASSERT_TRUE(a.MetaInfo);
  EXPECT_EQ(a.MetaInfo->Name, "Ann");
  EXPECT_EQ(a.MetaInfo->Age, 41);
  EXPECT_EQ(a.MetaInfo->ThumbnailUrl, "//cloud/p.jpg");
  EXPECT_EQ(groups[0].Results->at(1).Timestamp, "2024-05-02T00:00:00.000000005Z");
  EXPECT_FALSE(groups[0].Results->at(1).MetaInfo);
  EXPECT_TRUE(BuildDateGroups({}, "firstAndLast").empty());
}

// The last activity of a listed user is always written, with three fraction digits, in UTC; an
// unset one as the zero instant.
TEST(UsersInfo, LastActivityTimeIsAlwaysWrittenWithMilliseconds) {
  struct Case {
    std::optional<Time> at;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, R"("0001-01-01T00:00:00.000Z")"},
      {Time{}, R"("0001-01-01T00:00:00.000Z")"},
      {*Time::FromUnix(1778051289), R"("2026-05-06T07:08:09.000Z")"},
      {*Time::FromUnix(1778051289, 7'000'000), R"("2026-05-06T07:08:09.007Z")"},
      {*Time::FromUnix(1778051289, 999'999'999), R"("2026-05-06T07:08:09.999Z")"},  // cut, not rounded
      {*Time::FromUnix(1778051289, 120'000'000), R"("2026-05-06T07:08:09.120Z")"},
  };
  for (const auto& c : cases) EXPECT_EQ(LastActivityTimeJSON(c.at).text, c.want);

  // In the written record: present beside the keys left out when empty (the domain names of a
  // user who has none among them).
  InternalUserInfo unset;
  unset.LastActivityTime = LastActivityTimeJSON(std::nullopt);
  EXPECT_EQ(zc::json::Marshal(unset),
            R"({"lastActivityTime":"0001-01-01T00:00:00.000Z","userGroupNames":null,"userSessionIPs":null})");
}

}  // namespace
}  // namespace zc::data::query::rest
