/*
 * Validates and normalises device and server addresses by text alone, without any name look-up.
 * The NTP check first tries to split off a port, then passes the host, or the whole text when no
 * split is possible, to the host name and IP checks. The MAC check stands apart and returns the
 * normalised form or one shared error.
 */
#include "common/httpclient/address.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <optional>

namespace zc::httpclient {

const Error& ErrInvalidMACAddress() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const Error& e = *new Error(NewError("invalid MAC address"));
  return e;
}

Result<std::string> TruncateMACAddress(std::string_view mac) {
  std::string out;
  for (char c : mac) {
    if (c == ':' || c == '-') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // Length is counted after the separators are gone, wherever they stood: "00:1a-2b3c4d5e" gives
  // "001A2B3C4D5E".
  if (out.size() != 12) return Fail(ErrInvalidMACAddress());
  for (char c : out) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Fail(ErrInvalidMACAddress());
  }
  return out;
}

bool IsHostName(std::string_view host) {
  if (host.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label comes from a leading, doubled or trailing dot, so "a." is refused.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsIPAddress(std::string_view host) {
  // inet_pton needs a NUL-terminated string, which a view does not promise; the 16-byte buffer
  // fits the larger, IPv6 result.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

namespace {
// Go's net.SplitHostPort.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view s) {
  // The last colon starts the port: "[::1]:123" gives "::1" and "123", while a bare "::1" has too
  // many colons and gives none.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  if (!s.empty() && s.front() == '[') {
    auto end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != colon) return std::nullopt;  // missing port, or text after the bracket
    host = s.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = s.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(host, port);
}
}  // namespace

bool IsValidNTPAddress(std::string_view addr) {
  if (addr.empty()) return false;
  auto split = SplitHostPort(addr);
  // A bare IPv6 address ends up here too, as its colons prevent a split.
  if (!split) return IsHostName(addr) || IsIPAddress(addr);
  auto [host, port] = *split;
  if (!port.empty()) {
    int p = 0;
    // Parsing stops at the first non-digit, so the end is compared to refuse "12x"; a number too
    // large for int sets ec.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) return false;
  }
  return IsIPAddress(host) || IsHostName(host);
}

}  // namespace zc::httpclient
