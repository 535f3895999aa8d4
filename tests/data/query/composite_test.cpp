// Composite date-time fields and their offsets; the heat-map service's errors.
#include <gtest/gtest.h>

#include "common/loosejson/cast.h"
#include "data/query/heatmap/heatmap.h"
#include "data/query/service.h"
#include "fakes.h"

namespace zc::data::query {
namespace {

// The result is dereferenced unchecked, so the text has to be one the default parser accepts.
loose::DateTime At(std::string_view text) { return *cast::ParseDefaultDateTime(text); }

// Builds a descriptor and a row from the same members, each named with a leading @ in the
// descriptor and without it in the row. The order of members is the order of Fields, which the
// cases on later values depend on. An error comes back as text, so one comparison covers success
// and failure.
std::string Composite(std::vector<std::pair<std::string, loose::Value>> members) {
  engine::FieldDescriptor d;
  d.Type = "composite";
  d.ResultType = "datetime";
  loose::Object row;
  for (auto& [k, v] : members) {
    d.Fields.push_back("@" + k);
    row.Put(k, v);
  }
  if (auto err = HandleCompositeDatetimeField(d, "datetime.hour", row); err) return "error: " + err.Message();
  return *row.Members().at("datetime.hour").As<std::string>();
}

TEST(CompositeDatetime, BaseAndOffsets) {
  // Text is hours and minutes added to the date, while a bare integer of either width is whole
  // hours.
  EXPECT_EQ(Composite({{"date", loose::Value(At("2024-03-01T00:00:00"))}, {"hour", loose::Value("5:30")}}), "2024-03-01T05:30:00Z");
  EXPECT_EQ(Composite({{"date", loose::Value(At("2024-03-01T00:00:00"))}, {"hour", loose::Value(int64_t{3})}}), "2024-03-01T03:00:00Z");
  EXPECT_EQ(Composite({{"date", loose::Value(At("2024-03-01T00:00:00"))}, {"hour", loose::Value(uint8_t{4})}}), "2024-03-01T04:00:00Z");
  EXPECT_EQ(Composite({{"date", loose::Value(At("2024-03-01T10:00:00.250"))}}), "2024-03-01T10:00:00.25Z");
  // At most two digits of the fraction are expected, without trailing zeros: .205 becomes .20 and
  // then .2, and .004 leaves no fraction at all.
  EXPECT_EQ(Composite({{"date", loose::Value(At("2024-03-01T10:00:00.205"))}}), "2024-03-01T10:00:00.2Z");
  EXPECT_EQ(Composite({{"date", loose::Value(At("2024-03-01T10:00:00.004"))}}), "2024-03-01T10:00:00Z");
  // A number without a colon counts as minutes, and with no date-time among the members the base
  // is the first day of year 1.
  EXPECT_EQ(Composite({{"a", loose::Value("7")}}), "0001-01-01T00:07:00Z");
  // The later text and the later date-time win.
  EXPECT_EQ(Composite({{"a", loose::Value("1:00")}, {"b", loose::Value("2:00")}, {"d", loose::Value(At("2024-01-01T00:00:00"))},
                       {"e", loose::Value(At("2024-02-01T00:00:00"))}}),
            "2024-02-01T02:00:00Z");
  // A null reference is passed over. An integer may be negative, unlike the hours in a text: two
  // hours before midnight on 1 March is 29 February in a leap year.
  EXPECT_EQ(Composite({{"none", loose::Value::RefTo(nullptr)}, {"date", loose::Value(At("2024-03-01T00:00:00"))},
                       {"h", loose::Value(int64_t{-2})}}),
            "2024-02-29T22:00:00Z");
  // Hours end at 23 and minutes at 59, also when the minutes stand alone, so 90 is refused and not
  // read as 1:30.
  for (const char* bad : {"24:00", "-1:00", "0:60", "90"}) {
    EXPECT_EQ(Composite({{"h", loose::Value(bad)}}),
              std::string("error: failed to parse time for composite field: invalid time: ") + bad);
  }
  EXPECT_EQ(Composite({{"h", loose::Value("")}}),
            "error: failed to parse time for composite field: failed to parse minutes: strconv.Atoi: parsing \"\": invalid syntax");
  EXPECT_TRUE(Composite({{"h", loose::Value("1:2:3")}}).starts_with("error: failed to parse time for composite field: failed to parse minutes: "));
  EXPECT_TRUE(Composite({{"h", loose::Value("x:2")}}).starts_with("error: failed to parse time for composite field: failed to parse hours: "));
  EXPECT_TRUE(Composite({{"h", loose::Value(2.5)}}).starts_with("error: failed to parse time for composite field, unknown field type"));
  EXPECT_TRUE(Composite({{"h", loose::Value()}}).starts_with("error: failed to parse time for composite field, unknown field type"));
  // A field the descriptor names but the row lacks is an error, unlike the null reference above,
  // which is skipped.
  engine::FieldDescriptor missing;
  missing.Fields = {"@date"};
  loose::Object row;
  EXPECT_TRUE(HandleCompositeDatetimeField(missing, "x", row).Message().starts_with(
      "failed to parse time for composite field, unknown field type"));
  // The result is in minutes: 1 * 60 + 30.
  EXPECT_EQ(*ParseTime("1:30"), 90);
}

TEST(HeatMaps, PassedThroughWithTheirErrors) {
  auto next = std::make_shared<testing::FakeNext>();
  heatmap::Service s(next);
  const engine::TimePeriod period{"today", {}, {}, ""};
  next->heat_map = HeatMap{"", "", ""};
  auto ok = s.GetHeatmap(Context(), "tok", 0, "", "cam", "src", period);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Heatmap, "");
  // The fake joins its arguments with spaces in call order, so a swapped or dropped argument would
  // show here.
  EXPECT_EQ(next->last, "tok 0  cam src today");
  // Set after the successful call, since from here on each heat-map call of the fake fails.
  next->error = NewError("T");
  EXPECT_EQ(s.GetHeatmap(Context(), "t", 1, "n", "c", "v", period).error().Message(), "failed to get heatmap: T");
  EXPECT_EQ(s.GetHeatmapTokenless(Context(), 1, "n", "d", "c", "v", period).error().Message(),
            "failed to get tokenless heatmap: T");
  EXPECT_EQ(s.GetConsolidatedHeatMap(Context(), "t", 1, "n", "m", period, {"a"}).error().Message(),
            "failed to get consolidated heatmap: T");
  // The query service, given only this client, reports the same text, with the prefix once and not
  // twice.
  Service query(nullptr, nullptr, next, nullptr);
  EXPECT_EQ(query.GetConsolidatedHeatMap(Context(), "t", 1, "n", "m", period, {}).error().Message(),
            "failed to get consolidated heatmap: T");
}

}  // namespace
}  // namespace zc::data::query
