// What the SCIM routes read from outside beside their bodies (the list parameters and the user id
// of a path) and the paging members of a list answer. Pure functions of their input, so the fuzz
// target reaches them without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zc::brevik {

inline constexpr int64_t kMaxListCount = 1000;

// The list parameters as the services take them.
struct ListParams {
  std::string FilterUserName;  // empty: every user, unless MatchesNone
  bool MatchesNone = false;    // a filter no user can match (an empty userName): an empty list
  int64_t StartIndex = 1;      // 1-based
  bool StartIndexGiven = false;
  int64_t Count = kMaxListCount;
};

// A refusal of a SCIM request: the status, the error record's "detail" and "scimType".
struct Refusal {
  int Status = 400;
  std::string Detail;
  std::string ScimType;
};

struct ListParamsResult {
  ListParams Params;
  std::optional<Refusal> Refused;
};

// Reads "filter" (when withFilter), "startIndex" and "count", each the query's first value when
// given:
// - filter: "userName eq VALUE", the two words in any letter case and split from the rest by
//   single spaces; VALUE is a JSON string in double quotes (RFC 7644; it may hold blanks), or
//   else the third word with all surrounding double quotes removed (words after it are
//   ignored). Another form is refused "bad filter format: <filter>" with "invalidFilter". An empty
//   VALUE ("" or nothing left of the quotes) names no user: MatchesNone.
// - startIndex: a decimal integer, else "bad start index: <value>" ("invalidSyntax"); 0 or less
//   reads as 1.
// - count: a decimal integer (default 1000), else "bad count format: <value>" ("invalidSyntax");
//   below 0 reads as 0, above 1000 as 1000.
ListParamsResult ReadListParams(std::optional<std::string_view> filter, std::optional<std::string_view> startIndex,
                                std::optional<std::string_view> count, bool withFilter);

// The user-name value of a filter; none when the filter has another form.
std::optional<std::string> ParseUserNameFilter(std::string_view filter);

// The user id of a path: a decimal 64-bit integer, else 0 (which no user has).
int64_t ParseUserID(std::string_view text);

// "startIndex" and "itemsPerPage" of a list answer that returned `returned` of `total` elements:
// with a given start index S, S and the number returned (0 when S is past the total); without
// one, 1 and the number returned when the count cut the list short, else neither (StartIndex 0).
struct Paging {
  int64_t StartIndex = 0;
  std::optional<int64_t> ItemsPerPage;
};
Paging PageMembers(const ListParams& params, int64_t total, int64_t returned);

}  // namespace zc::brevik
