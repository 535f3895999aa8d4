// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zc {

// Text for an XML element or attribute value: &, <, >, " and ' as entities.
inline std::string XMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The length of the longest prefix of s, at most n bytes, that ends on a character boundary of
// its UTF-8.
constexpr size_t UTF8Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// ASCII white space: blank, \t, \n, \v, \f, \r.
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without leading and trailing ASCII white space.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// Where the user information of a URL "scheme://userinfo@host..." lies, as [first, last) offsets
// (also for the same form without scheme); nothing when the URL carries none.
inline std::optional<std::pair<size_t, size_t>> URLUserInfoSpan(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(start, start + at);
}

// Where the password of a URL "scheme://user:password@host..." lies, as [first, last) offsets
// (also for the same form without scheme); nothing when the URL carries none.
inline std::optional<std::pair<size_t, size_t>> URLPasswordSpan(std::string_view url) {
  auto info = URLUserInfoSpan(url);
  if (!info) return std::nullopt;
  size_t colon = url.substr(info->first, info->second - info->first).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(info->first + colon + 1, info->second);
}

// url with the bytes of span written as "xxxxx"; url itself without a span.
inline std::string MaskedSpan(std::string_view url, const std::optional<std::pair<size_t, size_t>>& span) {
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->first));
  out += "xxxxx";
  out += url.substr(span->second);
  return out;
}

// The URL with its password written as "xxxxx", as Go's URL.Redacted does: for error texts and
// log lines.
inline std::string RedactedURL(std::string_view url) { return MaskedSpan(url, URLPasswordSpan(url)); }

// A queue server's URL for error texts and log lines: its password, and a user with no password
// (which a NATS server takes as the connection's token), written as "xxxxx".
inline std::string RedactedQueueURL(std::string_view url) {
  if (auto password = URLPasswordSpan(url)) return MaskedSpan(url, password);
  return MaskedSpan(url, URLUserInfoSpan(url));
}

// Case-insensitive comparison of ASCII letters; other bytes must be equal.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace zc
