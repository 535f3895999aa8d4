/*
 * Holds EncodeMessageRows to the rows of the slower general path. One table of message bodies goes
 * through both encoders with the same row form, AppendShownRow, so a difference in text is a
 * difference in kinds, values, columns or grouping. Bodies marked as not taken are checked for
 * being turned down, with no comparison after that. Two further tests pin down results as literal
 * text: how rows fall into groups, and which table an event type goes to. The column types and the
 * index built from them are made anew in each test that encodes, so no state passes between tests.
 */
#include "data/writer/rows.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "general_rows.h"

namespace zc::data::writer {
namespace {

using testing::AppendShownRow;
using testing::GeneralRows;
using testing::ShowGroups;

storage::datatype::StorageColumnsTypes Schema() {
  return {{"events.type", "String"},        {"events.domain__id", "Int64"}, {"events.team__id", "String"},
          {"events.time_utc", "DateTime64"}, {"events.count", "UInt8"},     {"events.score", "Float64"},
          {"events.n", "Int32"},             {"events.info", "Json"},       {"events.note", "String"},
          {"events.id", "UUID"},             {"events.day", "Date"},        {"events.at", "DateTime"},
          {"events.a.b", "String"},          {"events.\xC3\xA9t\xC3\xA9", "String"},
          {"alerts.type", "String"},         {"alerts.domain__id", "Int64"}, {"alerts.team__id", "String"},
          {"alerts.level", "Int32"},         {"statuses.type", "String"},    {"events.big", "Int64"}};
}

// All three arguments go in as raw JSON text, so a string must bring its own quotes: the default
// team gives "team":"t-1", while passing null or 5 gives a JSON null or number. That is how the
// cases below reach odd kinds of team and domain.
std::string Record(std::string_view events, std::string_view domain = "12", std::string_view team = "\"t-1\"") {
  return fmt::format(R"({{"team":{},"team_reroz_id":5,"domain_id":{},"events":{},"account_number":""}})", team, domain,
                     events);
}

// The record goes in as a nested JSON object, not as a quoted string.
std::string Wrapped(std::string_view record) {
  return fmt::format(R"({{"isWrappedData":true,"requestId":"r-1","payload":{}}})", record);
}

// Every message the direct path takes gives exactly the general path's rows; the common shapes
// are taken, and anything the direct path leaves is left whole to the general path.
TEST(EncodeMessageRows, GivesTheGeneralPathsRows) {
  const auto types = Schema();
  const ColumnTypesIndex index(types);
  // A false flag does not by itself mean a bad message. A domain of 1.0, for instance, is left to
  // the general path, and what that path makes of it is not checked here.
  struct Case {
    std::string body;
    bool direct;  // taken by the direct path
  } cases[] = {
      // Envelopes and records.
      {Wrapped(Record(R"([{"type":"x","count":3}])")), true},
      {Record(R"([{"type":"x","count":3}])"), true},
      {R"({"IsWrappedData":true,"PAYLOAD":)" + Record(R"([{"type":"x"}])") + "}", true},
      {R"({"isWrappedData":false,"payload":{"events":[{"type":"inner"}]},"events":[{"type":"outer"}]})", true},
      {R"({"isWrappedData":null,"requestId":null,"events":[{"type":"x"}]})", true},
      {R"({"isWrappedData":true,"ISWRAPPEDDATA":false,"payload":)" + Record(R"([{"type":"x"}])") + "}", false},
      {R"({"isWrappedData":true,"payload":)" + Record("[]") + R"(,"Payload":{}})", false},
      {R"({"isWrappedData":"yes","payload":{}})", false},
      {R"({"isWrappedData":true,"requestId":5,"payload":{}})", false},
      {R"({"isWrappedData":true})", false},
      {Record("[]"), true},
      {Record("null"), true},
      {R"({"team":"t","domain_id":3})", true},
      // Routing, grouping in first-seen order, and the record's domain and team.
      {Record(R"([{"type":"alert","level":2},{"type":"x"},{"type":"alert_state","level":3},{"type":"status"},)"
              R"({"type":"x","count":1},{"type":"x"},{"type":5},{"type":"pos"}])"),
       true},
      {Record(R"([{"type":"x","domain__id":99,"team__id":"other"}])"), true},
      {Record(R"([{"type":"x"}])", "0", "\"\""), true},
      {Record(R"([{"type":"x"}])", "-7", "null"), true},
      {Record(R"([null,{},{"type":""}])"), true},
      // Empty values, kinds per column type, keys in byte order.
      {Record(R"([{"note":"","info":[],"n":null,"count":0,"score":1e3,"type":"x"}])"), true},
      {Record(R"([{"info":{"b":[1,{"c":null}],"a":"x"},"score":-0.0,"n":-2147483648}])"), true},
      {Record(R"([{"info":[1,2.5,"t",true],"score":12345678901234567890,"n":1.5}])"), true},
      {Record(R"([{"time_utc":"2024-03-05T07:08:09.123456789","at":"2024-03-05T07:08:09","day":"2024-03-05"}])"), true},
      {Record(R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","note":"tab\there \\ \u00e9"}])"), true},
      {Record(R"([{"a.b":"dotted","\u00e9t\u00e9":"summer","zz":1,"A":2,"type":"x"}])"), true},
      {Record(R"([{"n":"7","note":12.5,"score":"2.5"}])"), true},
      // Integers beyond a double's 53 bits, as written.
      {Record(R"([{"big":9007199254740993,"note":9007199254740993},{"big":9223372036854775807},)"
              R"({"big":-9223372036854775808,"note":18446744073709551615}])"),
       true},
      // Values that do not encode for their column: the general path gives the error.
      {Record(R"([{"type":"x"},{"count":300}])"), false},
      {Record(R"([{"note":{"k":1}}])"), false},
      {Record(R"([{"note":["a"]}])"), false},
      {Record(R"([{"count":true}])"), false},
      {Record(R"([{"time_utc":"yesterday"}])"), false},
      {Record(R"([{"id":"not a uuid"}])"), false},
      // Records the general path reads differently or refuses.
      {Record(R"([{"type":"x"}])", "1.0"), false},
      {Record(R"([{"type":"x"}])", "9007199254740993"), false},
      {Record(R"([{"type":"x"}])", "\"12\""), false},
      {Record(R"([{"type":"x"}])", "12", "5"), false},
      {R"({"team_reroz_id":0.5,"events":[]})", false},
      {R"({"account_number":1,"events":[]})", false},
      {Record(R"({"type":"x"})"), false},
      {Record(R"([{"type":"x"},7])"), false},
      {Record(R"([{"n":1)" + std::string(400, '0') + "}]"), false},
      {"not json", false},
      {"[1,2]", false},
      {"", false},
      {Record(R"([{"type":"x"}])") + " trailing", false},
  };
  // Comparing has_value with the flag guards both directions: a body newly turned down would still
  // give right rows by the general path, only slower, and no row comparison would show it.
  for (const auto& c : cases) {
    auto direct = EncodeMessageRows(c.body, index, AppendShownRow);
    EXPECT_EQ(direct.has_value(), c.direct) << c.body;
    // Without a direct result there is nothing to compare, so the general path is not run for
    // these bodies.
    if (!direct) continue;
    auto general = GeneralRows(c.body, types, AppendShownRow);
    ASSERT_TRUE(general) << c.body << ": " << general.error().Message();
    // Text is compared instead of the structures so that a failure prints the very rows that
    // differ. For a record without events both texts are empty, and the two checks on team and
    // domain below carry the case.
    EXPECT_EQ(ShowGroups(direct->Groups), ShowGroups(*general)) << c.body;
    auto dto = event::ParseQueuedEventsDTO(c.body);
    ASSERT_TRUE(dto);
    EXPECT_EQ(direct->TeamID, dto->TeamID);
    EXPECT_EQ(direct->DomainID, dto->DomainID);
  }
  // Both paths keep integers as written, for integer and text columns alike.
  auto exact = EncodeMessageRows(Record(R"([{"big":9007199254740993,"note":9007199254740993},{"big":9223372036854775807}])"),
                                 index, AppendShownRow);
  // The table above shows that the paths agree, which would also hold if both rounded alike, so
  // the digits are checked here as literals. 9007199254740993 is 2^53 + 1, and a double would turn
  // it into 9007199254740992. 9223372036854775807 is the largest int64, and the nearest double
  // lies just above the range.
  ASSERT_TRUE(exact);
  const std::string shown = ShowGroups(exact->Groups);
  // Columns stand in byte order: big, domain__id, note, team__id. The same number is an int64 in
  // big and a string in note, by the type of its column.
  EXPECT_NE(shown.find("int64(9007199254740993),int64(12),string(9007199254740993)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("int64(9223372036854775807)"), std::string::npos) << shown;
}

// A group is one table with one column list. The first and third events share
// (count,domain__id,team__id,type). The fourth has no count, so it opens a second events group,
// which comes after alerts because groups stand in the order they were first seen.
TEST(EncodeMessageRows, GroupsAndOrder) {
  const auto types = Schema();
  const ColumnTypesIndex index(types);
  auto rows = EncodeMessageRows(
      Record(R"([{"type":"x","count":1},{"type":"alert","level":2},{"type":"x","count":2},{"type":"x"},{"type":"alert","level":3}])"),
      index, AppendShownRow);
  ASSERT_TRUE(rows);
  EXPECT_EQ(ShowGroups(rows->Groups),
            "events (count,domain__id,team__id,type) 2\n"
            "uint8(1),int64(12),string(t-1),string(x)\n"
            "uint8(2),int64(12),string(t-1),string(x)\n"
            "alerts (domain__id,level,team__id,type) 2\n"
            "int64(12),int32(2),string(t-1),string(alert)\n"
            "int64(12),int32(3),string(t-1),string(alert)\n"
            "events (domain__id,team__id,type) 1\n"
            "int64(12),string(t-1),string(x)\n");

  // A table the store does not have gives rows without columns, as the general path gives them.
  const storage::datatype::StorageColumnsTypes none;
  // With no column types at all, every key of the event and the record's own domain and team are
  // dropped, yet the event still counts as a row. Its data is the bare newline that AppendShownRow
  // writes for an empty list of values.
  const ColumnTypesIndex empty(none);
  auto bare = EncodeMessageRows(Record(R"([{"type":"x"}])"), empty, AppendShownRow);
  ASSERT_TRUE(bare);
  EXPECT_EQ(ShowGroups(bare->Groups), "events () 1\n\n");
  EXPECT_EQ(ShowGroups(bare->Groups), ShowGroups(*GeneralRows(Record(R"([{"type":"x"}])"), none, AppendShownRow)));
}

// The match is exact and by case: "Alert" is not "alert" and falls to events, as do the empty type
// and an unknown one such as "detector".
TEST(EncodeMessageRows, TableForType) {
  const std::pair<const char*, const char*> cases[] = {
      {"pos", "pos_events"},       {"alert", "alerts"},   {"alert_state", "alerts"}, {"audit", "audit_events"},
      {"analyzer", "analyzer_events"}, {"psim", "psim_events"}, {"status", "statuses"}, {"acfa", "acfa_events"},
      {"Alert", "events"},         {"", "events"},       {"detector", "events"}};
  for (const auto& [type, table] : cases) EXPECT_EQ(TableForType(type), table) << type;
}

}  // namespace
}  // namespace zc::data::writer
