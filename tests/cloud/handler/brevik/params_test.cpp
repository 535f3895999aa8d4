// The SCIM list parameters and the paging members of list answers.
#include <gtest/gtest.h>

#include "cloud/handler/brevik/params.h"

namespace zc::brevik {
namespace {

TEST(ScimParams, FiltersNameOneUserNameInTheirTwoForms) {
  struct Case {
    std::string_view filter;
    std::optional<std::string> name;  // none: refused
  } cases[] = {
      {"userName eq jdoe", "jdoe"},
      {"userName eq \"jdoe\"", "jdoe"},
      {"USERNAME EQ jdoe", "jdoe"},
      {"userName eq jdoe and active eq true", "jdoe"},
      {"userName eq \"john doe\"", "john doe"},  // a JSON string may hold blanks
      {"userName eq \"a\\\"b\\u0041\"", "a\"bA"},
      {"userName eq john doe", "john"},          // bare: the third word alone
      {"userName eq \"\"", ""},                  // empty: no user has it (see below)
      {"userName eq \"jdoe", "jdoe"},            // no closing quote: the word without its quotes
      {"userName eq", std::nullopt},
      {"userName eq ", std::nullopt},
      {"userName  eq jdoe", std::nullopt},       // two spaces make an empty word
      {"emails eq jdoe", std::nullopt},
      {"userName co jdoe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // An optional compares its state too, so a refused filter and an accepted empty name stay
    // apart.
    EXPECT_EQ(ParseUserNameFilter(c.filter), c.name) << c.filter;
  }
}

// Numbers out of range are moved to the nearest bound, while text that is no whole number is
// refused. Start "0" and "-7" become 1, count "5000" becomes 1000 and "-1" becomes 0.
// StartIndexGiven tells that the parameter was sent, even if its value was moved.
TEST(ScimParams, ListParametersAndTheirRefusals) {
  using O = std::optional<std::string_view>;
  struct Case {
    O filter, start, count;
    bool withFilter;
    int64_t wantStart;
    bool startGiven;
    int64_t wantCount;
    std::string refused, type;
  } cases[] = {
      {{}, {}, {}, true, 1, false, 1000, "", ""},
      {"userName eq x", "0", "5000", true, 1, true, 1000, "", ""},
      {{}, "-7", "-1", true, 1, true, 0, "", ""},
      {{}, "3", "2", true, 3, true, 2, "", ""},
      {"userName eq", {}, {}, true, 0, false, 0, "bad filter format: userName eq", "invalidFilter"},
      {"whatever", {}, {}, false, 1, false, 1000, "", ""},  // the role list reads no filter
      {{}, "abc", {}, true, 0, false, 0, "bad start index: abc", "invalidSyntax"},
      {{}, "", {}, true, 0, false, 0, "bad start index: ", "invalidSyntax"},
      {{}, {}, "1e3", true, 0, false, 0, "bad count format: 1e3", "invalidSyntax"},
      {{}, {}, "99999999999999999999", true, 0, false, 0, "bad count format: 99999999999999999999", "invalidSyntax"},
  };
  for (const auto& c : cases) {
    auto got = ReadListParams(c.filter, c.start, c.count, c.withFilter);
    SCOPED_TRACE(std::string(c.filter.value_or("-")) + "|" + std::string(c.start.value_or("-")) + "|" +
                 std::string(c.count.value_or("-")));
    // A refused row is checked for its error alone; its zeros for start and count are fillers.
    if (!c.refused.empty()) {
      ASSERT_TRUE(got.Refused);
      EXPECT_EQ(got.Refused->Status, 400);
      EXPECT_EQ(got.Refused->Detail, c.refused);
      EXPECT_EQ(got.Refused->ScimType, c.type);
      continue;
    }
    ASSERT_FALSE(got.Refused) << got.Refused->Detail;
    EXPECT_EQ(got.Params.StartIndex, c.wantStart);
    EXPECT_EQ(got.Params.StartIndexGiven, c.startGiven);
    EXPECT_EQ(got.Params.Count, c.wantCount);
  }
  EXPECT_EQ(ReadListParams("userName eq \"jdoe\"", {}, {}, true).Params.FilterUserName, "jdoe");
  // With the filter switched off, even a well-formed one leaves the name empty.
  EXPECT_EQ(ReadListParams("userName eq jdoe", {}, {}, false).Params.FilterUserName, "");
  // An empty userName names no user, where an empty filter names every one.
  struct Empty {
    O filter;
    bool none;
  } empties[] = {{"userName eq \"\"", true}, {"userName eq \"\"\"", true}, {"userName eq \"\"\"\"", true},
                 {"userName eq \"\" and active eq true", true}, {"userName eq \" \"", false},
                 {"userName eq jdoe", false}, {"", false}, {{}, false}};
  for (const auto& e : empties) {
    // An empty filter text passes here as no filter, although ParseUserNameFilter gives no name
    // for it. Two, three or four quotes come down to an empty name, but a quoted blank is a name.
    auto got = ReadListParams(e.filter, {}, {}, true);
    ASSERT_FALSE(got.Refused) << e.filter.value_or("-");
    EXPECT_EQ(got.Params.MatchesNone, e.none) << e.filter.value_or("-");
  }
  EXPECT_FALSE(ReadListParams("userName eq \"\"", {}, {}, false).Params.MatchesNone);  // the role list reads no filter
}

// The paging members appear when a start index was sent or when the count cut the list: 3 in total
// with 2 returned gives start 1 and 2 items. Otherwise start 0 and no item number mean that both
// are left out.
TEST(ScimParams, PagingMembersAndUserIDs) {
  struct Case {
    ListParams params;
    int64_t total, returned;
    int64_t start;
    std::optional<int64_t> items;
  } cases[] = {
      {{}, 3, 3, 0, std::nullopt},                                           // default count: neither
      {{.Count = 2}, 3, 2, 1, 2},                                            // cut short
      {{.Count = 0}, 3, 0, 0, std::nullopt},                                 // a count of 0 cuts nothing
      {{.StartIndex = 1, .StartIndexGiven = true}, 3, 3, 1, 3},
      {{.StartIndex = 10, .StartIndexGiven = true}, 3, 0, 10, 0},            // past the end
      {{.StartIndex = 3, .StartIndexGiven = true, .Count = 5}, 3, 1, 3, 1},
  };
  for (const auto& c : cases) {
    auto p = PageMembers(c.params, c.total, c.returned);
    EXPECT_EQ(p.StartIndex, c.start) << c.params.StartIndex << "/" << c.params.Count;
    EXPECT_EQ(p.ItemsPerPage, c.items) << c.params.StartIndex << "/" << c.params.Count;
  }
  EXPECT_EQ(ParseUserID("42"), 42);
  // Text that is no whole number, or one too large, becomes 0. The user routes then look for user
  // 0 and answer 404 rather than 400.
  EXPECT_EQ(ParseUserID("abc"), 0);
  EXPECT_EQ(ParseUserID("4 2"), 0);
  EXPECT_EQ(ParseUserID("99999999999999999999"), 0);
}

}  // namespace
}  // namespace zc::brevik
