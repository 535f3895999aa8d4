// Paging of list requests: "page[offset]" and "page[limit]", limit 20 by default and at most 200.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zc::http {
class Request;
}

namespace zc::util {

inline constexpr int kDefaultPageLimit = 20;
inline constexpr int kMaxPageLimit = 200;

class ListPageParams {
 public:
  virtual ~ListPageParams() = default;
  // 64 bits, as the other programs' integers: a limit given far below zero is kept as given.
  virtual int64_t Limit() const = 0;
  virtual int64_t Offset() const = 0;
  virtual void SetLimit(int64_t limit) = 0;
  virtual void SetOffset(int64_t offset) = 0;
};

class ListPageParamsImpl final : public ListPageParams {
 public:
  ListPageParamsImpl() = default;
  ListPageParamsImpl(int64_t offset, int64_t limit) : OffsetInternal(offset), LimitInternal(limit) {}

  int64_t OffsetInternal = 0;                 // "page[offset]"
  int64_t LimitInternal = kDefaultPageLimit;  // "page[limit]"

  int64_t Limit() const override { return LimitInternal; }
  int64_t Offset() const override { return OffsetInternal; }
  void SetLimit(int64_t limit) override { LimitInternal = limit; }
  void SetOffset(int64_t offset) override { OffsetInternal = offset; }
};

// The paging of a list request from the texts bound to "page[offset]" and "page[limit]" (absent
// or empty: not given). A text that is not a decimal integer (of the field's size), or a negative
// offset or limit, gives offset 0 and limit 20. Otherwise a limit above 200 becomes 200 and a
// limit of 0 becomes 20. The request getters of the HTTP layer read the two
// fields from the query string (and a form body) and call this.
ListPageParamsImpl PageParamsFromValues(std::optional<std::string_view> offset, std::optional<std::string_view> limit);

// The paging of a list request: "page[offset]" and "page[limit]" from a form body (POST, PUT or
// PATCH) or else the query string, read by PageParamsFromValues. Never fails: bad values give
// offset 0 and limit 20 and the request goes on.
ListPageParamsImpl ParsePageParamsFromContextOrDefault(const zc::http::Request& r);

// One page of a list result.
class Page {
 public:
  virtual ~Page() = default;
  virtual std::any Content() const = 0;
  virtual int CountInPage() const = 0;
  virtual int64_t TotalCount() const = 0;
};

}  // namespace zc::util
