// The query API's bodies checked against its document: the first failure, depth first, with its
// dotted path, code and message, as a client sees it.
#include <gtest/gtest.h>

#include "common/openapi/schema.h"
#include "data/query/rest/rest.h"

namespace zc::data::query::rest {
namespace {

using openapi::swagger::BodySchemas;

// Reads the API document and compiles its body schemas on the first call, then hands the same
// object to later callers. The tests in this file share it, so they depend on Validate leaving no
// state behind that would alter the next answer.
const BodySchemas& Schemas() {
  // A function-local static runs its initializer once, so the document is parsed for the first
  // caller only, and the handle it keeps outlives the single test, which lets a reference be
  // returned.
  static auto s = [] {
    auto spec = SpecJSON();
    // EXPECT rather than ASSERT, because ASSERT expands to a bare return, which does not compile
    // in a lambda that returns a value.
    EXPECT_TRUE(spec);
    auto b = BodySchemas::New(*spec);
    EXPECT_TRUE(b);
    // Two layers are peeled off: this dereference takes the handle out of the result of New, and
    // the one in the outer return reaches the BodySchemas behind the handle.
    return *b;
  }();
  return *s;
}

// Flattens a validation result into one comparable string: the code, a space, then the message, or
// "" when no failure is reported. Check("query", "{}") gives "602 fields in body is required".
// Validate also reports nothing for text that does not parse, as the batch test shows, so a body
// expected to give "" must be well-formed JSON for the row to prove something.
std::string Check(std::string_view definition, std::string_view body) {
  // The name is spliced in unescaped, so it must be a plain definition name: "query" becomes
  // {"$ref":"#/definitions/query"}.
  auto f = Schemas().Validate(R"({"$ref":"#/definitions/)" + std::string(definition) + R"("})", body);
  return f ? std::to_string(f->code) + " " + f->message : "";
}

// Codes follow the kind of rule broken: 601 format, 602 required, 606 enumeration, 609 minimum,
// 610 duplicates, 612 too few items. For a required having.value, null counts as absent, while 0
// and {} count as given; yet an empty object for clauses.camera is reported as absent itself,
// where an empty subquery is entered and its fields reported. An empty string passes some
// enumerations, such as aggregationFunc, but not view or listType, so a new enumerated property
// needs its own row.
TEST(QueryBodies, FirstFailureDepthFirst) {
  const std::string ok_filter = R"("filter":{"period":{"type":"forever"}})";
  // Rows with two faults pin the order of the walk: distinctOn is reported before fields,
  // aggregationFunc before builtinFunc in one item, and item 0 before item 2. Duplicates are found
  // by content, not text: {"accessPoint":"a","id":1} equals the same pair with its keys swapped,
  // even with another item between them.
  struct Case {
    const char* definition;
    std::string body;
    // Compared as a whole, so the dotted path and the order of the allowed values inside the
    // brackets matter too.
    const char* expected;  // "" when the body passes
  } cases[] = {
      {"query", "{}", "602 fields in body is required"},
      // A whole body of null is the record with nothing given.
      {"query", "null", "602 fields in body is required"},
      {"query", " null ", "602 fields in body is required"},
      {"query", R"({"fields":[]})", ""},
      {"query", R"({"fields":[null]})", ""},
      {"query", R"({"fields":[{"aggregationFunc":"avgs"}]})",
       "606 fields.0.aggregationFunc in body should be one of [sum avg max min count last_value]"},
      {"query", R"({"fields":[{"aggregationFunc":"SUM"}]})",
       "606 fields.0.aggregationFunc in body should be one of [sum avg max min count last_value]"},
      {"query", R"({"fields":[{"aggregationFunc":""}]})", ""},
      {"query", R"({"fields":[{"aggregationFunc":"x","builtinFunc":"y"}]})",
       "606 fields.0.aggregationFunc in body should be one of [sum avg max min count last_value]"},
      {"query", R"({"fields":[{"builtinFunc":"y"},{},{"aggregationFunc":"x"}]})",
       "606 fields.0.builtinFunc in body should be one of [$now() extract_seconds extract_minutes coalesce_date day_of_week]"},
      {"query", R"({"distinctOn":[{"aggregationFunc":"x"}],"fields":[{"aggregationFunc":"y"}]})",
       "606 distinctOn.0.aggregationFunc in body should be one of [sum avg max min count last_value]"},
      {"query", R"({"fields":[],"view":""})", "606 view in body should be one of [columns fields]"},
      {"query", R"({"fields":[],"view":null})", ""},
      {"query", R"({"fields":[{"downsampling":{"first":{},"second":{},"number":0}}]})",
       "609 fields.0.downsampling.number in body should be greater than or equal to 1"},
      {"query", R"({"fields":[{"downsampling":{"first":{},"second":{},"number":1}}]})", ""},
      {"query", R"({"fields":[{"downsampling":{"first":{},"number":1}}]})",
       "602 fields.0.downsampling.second in body is required"},
      {"query", R"({"fields":[{"expression":{"left":{},"right":{},"operator":"pow"}}]})",
       "606 fields.0.expression.operator in body should be one of [add subtract multiply divide]"},
      {"query", R"({"fields":[{"expression":{"left":{},"right":{}}}]})",
       "602 fields.0.expression.operator in body is required"},
      {"query", R"({"fields":[{"timeInterval":{"type":"days"}}]})",
       "606 fields.0.timeInterval.type in body should be one of [second minute hour day week month year]"},
      {"query", R"({"fields":[{"timeInterval":{"type":""}}]})", ""},
      {"query", R"({"fields":[],"having":{"field":{},"op":"eq","value":null}})", "602 having.value in body is required"},
      {"query", R"({"fields":[],"having":{"field":{},"op":"eq","value":0}})", ""},
      {"query", R"({"fields":[],"having":{"field":{},"op":"eq","value":{}}})", ""},
      {"query", R"({"fields":[],"orderBy":[{"desc":true}]})", "602 orderBy.0.field in body is required"},
      {"query", R"({"fields":[],"orderBy":[{"field":""}]})", ""},
      {"query", R"({"fields":[],"subquery":{}})", "602 subquery.fields in body is required"},
      {"query", R"({"fields":[],"subquery":{"fields":[],"subquery":{}}})",
       "602 subquery.subquery.fields in body is required"},
      {"query", R"({"fields":[],"filter":{"period":{"type":"Today"}}})",
       "606 filter.period.type in body should be one of [today this_week this_month this_year yesterday "
       "day_before_yesterday this_day_last_week previous_week previous_month previous_year last_15_minutes "
       "last_30_minutes last_1_hour last_4_hours last_12_hours last_24_hours last_7_days last_30_days last_60_days "
       "last_90_days last_6_month last_year last_10_years forever userdefined]"},
      {"query", R"({"fields":[],"filter":{"period":{"type":"today","compare":""}}})", ""},
      {"query", R"({"fields":[],"filter":{"clauses":[{"field":"a","op":"EQ","value":1}],"period":{"type":"today"}}})",
       "606 filter.clauses.0.op in body should be one of [gt lt gte lte eq neq in nin containsand containsor contains "
       "notcontains isnull isnotnull isnulloreq like notlike]"},
      {"query", R"({"fields":[],"filter":{"clauses":[{"field":"a","op":"isnull","value":null}],"period":{"type":"today"}}})",
       "602 filter.clauses.0.value in body is required"},
      {"query", R"({"fields":[],"filter":{"clauses":[{"field":"a","op":"eq","value":false}],"period":{"type":"today"}}})", ""},
      {"query", R"({"fields":[],"joins":[{"type":"left"}]})", "606 joins.0.type in body should be one of [LEFT RIGHT INNER]"},
      {"query", R"({"fields":[],"joins":[{"type":"ASOF"}]})", "606 joins.0.type in body should be one of [LEFT RIGHT INNER]"},
      {"query", R"({"fields":[],"joinSubquery":{"alias":"@j","joinType":"LEFT","subquery":{}}})",
       "602 joinSubquery.subquery.fields in body is required"},
      {"query", R"({"fields":[],"relatesToSet":[{"fields":["a"],"set":{"fields":[]}}]})",
       "602 relatesToSet.0.relation in body is required"},
      {"query", R"({"fields":[],"joins":[{"type":"LEFT","conditionGroups":[{"groupOperator":"and"}]}]})",
       "602 joins.0.conditionGroups.0.conditions in body is required"},
      {"query", R"({"fields":[],"joins":[{"type":"LEFT","conditions":[{"condition":"eq","right":"b"}]}]})",
       "602 joins.0.conditions.0.left in body is required"},
      {"query", R"({"fields":[],"joins":[{"type":"LEFT","conditions":[{"condition":"eq","left":"","right":"b"}]}]})", ""},
      {"csvParamsQuery", R"({"pivot":{},"query":{"fields":[]}})", "602 pivot.column in body is required"},
      {"csvParamsQuery", R"({"separator":";"})", "602 query in body is required"},
      {"reportFilters", R"({"clauses":{"camera":{}},"period":{"type":"today"}})", "602 clauses.camera in body is required"},
      {"reportFilters", R"({"clauses":{"camera":{"prefix":"p"}},"period":{"type":"today"}})",
       "602 clauses.camera.field in body is required"},
      {"consolidatedHeatmapParams",
       R"({"dataSources":[{"accessPoint":"a"}],"mapId":"e2f20843-7ce5-d04c-8a4f-826e8b16d39c","period":{"type":"today"}})",
       "612 dataSources in body should have at least 2 items"},
      {"consolidatedHeatmapParams",
       R"({"dataSources":[{"accessPoint":"a"},{"accessPoint":"a"}],"mapId":"e2f20843-7ce5-d04c-8a4f-826e8b16d39c","period":{"type":"today"}})",
       "610 dataSources in body shouldn't contain duplicates"},
      {"consolidatedHeatmapParams",
       R"({"dataSources":[{"accessPoint":"a","id":1},{"accessPoint":"b"},{"id":1,"accessPoint":"a"}],"mapId":"e2f20843-7ce5-d04c-8a4f-826e8b16d39c","period":{"type":"today"}})",
       "610 dataSources in body shouldn't contain duplicates"},
      {"consolidatedHeatmapParams",
       R"({"dataSources":[{"accessPoint":"a"},{"accessPoint":"b"}],"mapId":"map-1","period":{"type":"today"}})",
       "601 mapId in body must be of type uuid: \"map-1\""},
      {"consolidatedHeatmapParams",
       R"({"dataSources":[{"accessPoint":"a"},{"accessPoint":"b"}],"mapId":"{e2f20843-7ce5-d04c-8a4f-826e8b16d39c}","period":{"type":"today"}})",
       ""},
      {"searchByWatchlistRequest",
       R"({"beginTime":"x","endTime":"y","cameras":[],"listId":"e2f20843-7ce5-d04c-8a4f-826e8b16d39c","listType":""})",
       "606 listType in body should be one of [face lpr]"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed body tells which row
  // failed, since rows carry no name.
  for (const auto& c : cases) EXPECT_EQ(Check(c.definition, c.body), c.expected) << c.body;
  (void)ok_filter;
}

// In a batch the array is the body itself. Nested arrays put the item's position in the path, as
// in fields.0.aggregationFunc, but here the message names the property alone, so a client cannot
// tell from it which query of the batch failed.
TEST(QueryBodies, BatchItemsCarryNoIndex) {
  // Check can only point at a named definition, so the array schema is written inline. The first
  // item is valid, which places the failure at a later one.
  auto f = Schemas().Validate(R"({"type":"array","items":{"$ref":"#/definitions/query"}})", R"([{"fields":[]},null,{}])");
  // Stops the test here on an empty result, since the next line reads through it.
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "fields in body is required");
  // A body that is not JSON is the decoder's to answer.
  EXPECT_FALSE(Schemas().Validate(R"({"$ref":"#/definitions/query"})", "{"));
}

// Both lists vary one and the same identifier, so a result depends on the spelling alone. The form
// in braces is covered by a mapId row in the table above.
TEST(QueryBodies, UUIDForms) {
  // Accepted are the dashed form, 32 bare hex digits in upper case, a urn prefix with its "UUID"
  // in capitals, and parentheses around the dashed form.
  for (const char* ok : {"e2f20843-7ce5-d04c-8a4f-826e8b16d39c", "E2F208437CE5D04C8A4F826E8B16D39C",
                         "urn:UUID:e2f20843-7ce5-d04c-8a4f-826e8b16d39c", "(e2f20843-7ce5-d04c-8a4f-826e8b16d39c)"}) {
    EXPECT_TRUE(openapi::swagger::IsUUIDText(ok)) << ok;
  }
  // Near misses: the second is one digit short, the third keeps the full length of 36 but has a
  // letter where the first dash belongs, and the last misspells the prefix before a valid
  // identifier.
  for (const char* bad : {"abc", "e2f20843-7ce5-d04c-8a4f-826e8b16d39", "e2f20843x7ce5-d04c-8a4f-826e8b16d39c",
                          "urn:uid:e2f20843-7ce5-d04c-8a4f-826e8b16d39c"}) {
    EXPECT_FALSE(openapi::swagger::IsUUIDText(bad)) << bad;
  }
}

}  // namespace
}  // namespace zc::data::query::rest
