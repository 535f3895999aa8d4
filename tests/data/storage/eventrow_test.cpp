#include "data/storage/eventrow.h"

#include <gtest/gtest.h>

namespace zc::data::storage {
namespace {

datatype::StorageColumnsTypes Types() {
  return {{"events.type", "String"},        {"events.domain__id", "Int64"}, {"events.team__id", "UUID"},
          {"events.time_utc", "DateTime64"}, {"events.age", "Int32"},      {"events.Zeta", "String"},
          {"events.note", "String"},         {"alerts.type", "String"},    {"alerts.domain__id", "Int64"},
          {"alerts.level", "Int32"}};
}

constexpr std::string_view kTeam = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string Show(const Item& row) {
  std::string out = row.TableName + ":";
  for (size_t i = 0; i < row.Columns.size(); ++i) {
    out += (i ? "," : "") + row.Columns[i] + "=" + row.Values[i].TypeName() + "(" + row.Values[i].DefaultText() + ")";
  }
  return out;
}

loose::Object Event(std::string_view json) { return loose::Object(**loose::ParseJSON(json)->As<std::shared_ptr<loose::PlainMap>>()); }

// The row of an event as it came (the supplier's check) is the row of the same event once the
// record's domain and team are put in and its empty values taken out (the writer's), and the
// event itself is left as it came; the first key, in byte order, that does not encode names the
// fault.
TEST(EncodeEventRow, TheRowOfAnEventAsItCameIsTheWritersRow) {
  const auto types = Types();
  const ColumnTypesIndex index(types);
  struct Case {
    const char* event;
    std::string_view team;
    const char* want;  // Show() of the row, or the error text
  } cases[] = {
      {R"({"type":"motion","Zeta":"z","age":3,"note":"","unknown":1,"domain__id":99,"team__id":"x"})", kTeam,
       "events:Zeta=string(z),age=int32(3),domain__id=int64(12),team__id=string(7c9e6679-7425-40de-944b-e07fc1f90ae7),"
       "type=string(motion)"},
      // No team: no team__id, also when the event had one.
      {R"({"type":"alert","level":2,"team__id":"x","zzz":null})", "", "alerts:domain__id=int64(12),level=int32(2),type=string(alert)"},
      {R"({"type":"pos"})", kTeam, "pos_events:"},
      {R"({"type":"","age":[]})", kTeam,
       "events:domain__id=int64(12),team__id=string(7c9e6679-7425-40de-944b-e07fc1f90ae7)"},
      {R"({"time_utc":"2026-12-28T10:00:00Z","age":"thirty"})", kTeam,
       "event field [age] value encoding to type [Int32] failed with error cast to Int32: "},
      {R"({"time_utc":"2026-12-28T10:00:00+05:45"})", kTeam,
       "event field [time_utc] value encoding to type [DateTime64] failed with error parse datetime64 value: "},
      {R"({"type":"motion"})", "not-a-team",
       "event field [team__id] value encoding to type [UUID] failed with error cast to UUID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const auto event = Event(c.event);
    const std::string before = *event.JSON();
    Item row;
    auto err = EncodeEventRow(event, 12, c.team, index, &row);
    EXPECT_EQ(*event.JSON(), before);
    const std::string got = err ? err.Message() : Show(row);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(bool(EncodeEventRow(event, 12, c.team, index)), bool(err));

    // The writer's form of the same event.
    auto written = Event(c.event);
    written.Put("domain__id", int64_t{12});
    written.Put("team__id", std::string(c.team));
    std::erase_if(written.Members(), [](const auto& kv) { return IsEmptyValue(kv.second); });
    Item writers;
    auto werr = EncodeEventRow(written, 12, c.team, index, &writers);
    EXPECT_EQ(werr ? werr.Message() : Show(writers), err ? err.Message() : Show(row));
  }
}

}  // namespace
}  // namespace zc::data::storage
