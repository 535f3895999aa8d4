#include "cloud/util/paging.h"

#include <charconv>
#include <limits>

#include "common/http/http.h"

namespace zc::util {
namespace {

// Binds a decimal integer as a form binder does: absent or empty leaves the default; leading
// "+" allowed; anything else (or out of range) fails.
template <class T>
bool Bind(std::optional<std::string_view> text, T& out) {
  if (!text || text->empty()) return true;
  std::string_view s = *text;
  if (s[0] == '+') s.remove_prefix(1);
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return false;
  out = v;
  return true;
}

}  // namespace

ListPageParamsImpl PageParamsFromValues(std::optional<std::string_view> offset, std::optional<std::string_view> limit) {
  int64_t off = 0;
  int64_t lim = 0;
  // A negative offset or limit names no page (the store refuses it): as a value that does not
  // bind, it gives the first page of the default size.
  if (!Bind(offset, off) || !Bind(limit, lim) || off < 0 || lim < 0) return ListPageParamsImpl(0, kDefaultPageLimit);
  if (lim > kMaxPageLimit) lim = kMaxPageLimit;
  if (lim == 0) lim = kDefaultPageLimit;
  return ListPageParamsImpl(off, lim);
}

ListPageParamsImpl ParsePageParamsFromContextOrDefault(const zc::http::Request& r) {
  return PageParamsFromValues(r.FormValue("page[offset]"), r.FormValue("page[limit]"));
}

}  // namespace zc::util
