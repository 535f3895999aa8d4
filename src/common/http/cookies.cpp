/*
 * Splits Cookie headers into pairs and edits cookies that hold several values separated by dots.
 * Lookup and removal both walk a header through EachCookie, whose callback says whether to go on.
 * The pieces handed around are views into the caller's text, so whatever must outlive that text is
 * copied.
 */
#include "common/http/cookies.h"

#include <algorithm>
#include <vector>

#include "common/http/http.h"
#include "common/strings.h"

namespace zc::http {

namespace {

// Calls fn(name, value, pair) for each trimmed pair of a Cookie header's value, a pair without
// "=" being a name alone; stops when fn answers false.
template <class Fn>
void EachCookie(std::string_view header, Fn&& fn) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    const std::string_view pair = TrimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without "=", eq is npos and the name is the whole pair. The first "=" alone splits, so
    // "a=b=c" has the value "b=c".
    const std::string_view name = TrimSpace(pair.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : TrimSpace(pair.substr(eq + 1));
    if (!fn(name, value, pair, eq != std::string_view::npos)) return;
  }
}

}  // namespace

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  std::optional<std::string> out;
  EachCookie(header, [&](std::string_view n, std::string_view v, std::string_view, bool assigned) {
    // A bare "name" without "=" does not count as found; the search goes on to a later
    // "name=value".
    if (!assigned || n != name) return true;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out.emplace(v);
    return false;
  });
  return out;
}

std::optional<std::string> CookieValue(const Request& r, std::string_view name) {
  for (std::string_view header : r.header.Values("Cookie")) {
    if (auto v = CookieValue(header, name)) return v;
  }
  return std::nullopt;
}

void DropOwnCookies(Header& h) {
  const auto values = h.Values("Cookie");
  if (values.empty()) return;
  // Copies, because values holds views into the fields that Del removes below.
  std::vector<std::string> kept;
  bool dropped = false;
  for (std::string_view v : values) {
    std::string out;
    EachCookie(v, [&](std::string_view name, std::string_view, std::string_view pair, bool) {
      if (std::find(std::begin(kOwnCookies), std::end(kOwnCookies), name) != std::end(kOwnCookies)) {
        dropped = true;
      } else {
        if (!out.empty()) out += "; ";
        out += pair;
      }
      return true;
    });
    // A header whose cookies were all dropped vanishes instead of staying as an empty one.
    if (!out.empty()) kept.push_back(std::move(out));
  }
  if (!dropped) return;
  h.Del("Cookie");
  for (const auto& k : kept) h.Add("Cookie", k);
}

std::vector<std::string_view> KeptValues(std::string_view cookie, size_t most) {
  std::vector<std::string_view> out;
  // The "<=" keeps a last empty value: "a." gives "a" and "", and an empty cookie gives one empty
  // value.
  for (size_t from = 0; from <= cookie.size() && out.size() < most;) {
    const size_t end = std::min(cookie.find('.', from), cookie.size());
    out.push_back(cookie.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

std::string WithKeptValue(std::string_view cookie, std::string_view newest, size_t most,
                          bool (*fits)(std::string_view)) {
  std::string out(newest);
  // newest counts as the first value and is written even when most is 0. With the cookie "b.a.c",
  // newest "a" and most 3, and all values fitting, the result is "a.b.c": the old "a" is skipped
  // without using up a place.
  size_t kept = 1;
  for (size_t from = 0; from < cookie.size() && kept < most;) {
    const size_t end = std::min(cookie.find('.', from), cookie.size());
    const std::string_view old = cookie.substr(from, end - from);
    from = end + 1;
    if (old == newest || !fits(old)) continue;
    out += '.';
    out += old;
    ++kept;
  }
  return out;
}

}  // namespace zc::http
