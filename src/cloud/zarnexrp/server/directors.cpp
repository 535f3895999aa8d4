#include "cloud/zarnexrp/server/directors.h"

#include <algorithm>

#include "cloud/zarnexrp/util/util.h"
#include "common/http/cookies.h"
#include "common/json/codec.h"

namespace zc::zrp::server {

std::string replacePath(std::string_view path, int64_t device_type) {
  // strings.SplitN(path, "/", 4)
  std::string out = "/";
  size_t pos = 0;
  int parts = 1;
  while (parts < 4) {
    size_t s = path.find('/', pos);
    if (s == std::string_view::npos) break;
    pos = s + 1;
    ++parts;
  }
  if (parts == 4) out += std::string(path.substr(pos));
  if (device_type == 1 && out.starts_with("/rtspproxy")) out.erase(0, 10);
  return out;
}

namespace {

// The agent's own channels, lower case, each a whole run of leading segments.
constexpr std::string_view kAgentOwnPaths[] = {"/_zarnexcloud", "/api/v1/cc", "/new-conn"};
constexpr std::string_view kDeviceBridgePaths[] = {"/api/v1/bridge", "/maintain/api/v1/maintain"};

// One round of percent-decoding that keeps an escape it cannot read as it is.
std::string DecodeOnce(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path as a router may see it: "/" and its segments in lower case, empty ones dropped; split
// at slashes, and with `back_slashes` at back slashes too; with `params`, each segment cut at its
// first ";" (or a decoded "?", "#" or NUL) and its trailing dots and blanks dropped, as Windows'
// servers drop them (a segment of dots alone stays a dot segment, more than two taken as "..");
// with `dots`, "." and ".." resolved.
std::string RouterForm(std::string_view path, bool back_slashes, bool params, bool dots) {
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = back_slashes ? path.find_first_of("/\\", i) : path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end + 1;
    if (params) {
      seg = seg.substr(0, seg.find_first_of(std::string_view(";?#\0", 4)));
      while (!seg.empty() && seg.back() == ' ') seg.remove_suffix(1);
      if (seg.find_first_not_of('.') == std::string_view::npos) {
        if (seg.size() > 2) seg = "..";
      } else {
        while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
      }
    }
    if (seg.empty()) continue;
    if (dots && seg == ".") continue;
    if (dots && seg == "..") {
      size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
      continue;
    }
    out += '/';
    for (char c : seg) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

template <size_t N>
bool Under(std::string_view form, const std::string_view (&prefixes)[N]) {
  for (auto p : prefixes) {
    if (form.starts_with(p) && (form.size() == p.size() || form[p.size()] == '/')) return true;
  }
  return false;
}

// Whether the site path lies under one of the prefixes in any form a router may read it in.
template <size_t N>
bool UnderInAnyForm(std::string_view site_path, const std::string_view (&prefixes)[N]) {
  std::string form(site_path);
  for (int round = 0; round <= 4; ++round) {
    for (int way = 0; way < 8; ++way) {
      if (Under(RouterForm(form, way & 1, way & 2, way & 4), prefixes)) return true;
    }
    std::string next = DecodeOnce(form);
    if (next == form) break;
    form = std::move(next);
  }
  return false;
}

// Whether the request's path, with the tunnel prefix removed in either device type's form (the
// second differs only where the rest begins with /rtspproxy), lies under one of the prefixes.
template <size_t N>
bool ReachesUnder(std::string_view request_path, const std::string_view (&prefixes)[N]) {
  const std::string site = replacePath(request_path, 0);
  if (UnderInAnyForm(site, prefixes)) return true;
  const std::string device = replacePath(request_path, 1);
  return device != site && UnderInAnyForm(device, prefixes);
}

}  // namespace

bool IsAgentOwnPath(std::string_view site_path) { return UnderInAnyForm(site_path, kAgentOwnPaths); }

bool ReachesAgentOwnPath(std::string_view request_path) { return ReachesUnder(request_path, kAgentOwnPaths); }

bool ReachesDeviceBridgePath(std::string_view request_path) { return ReachesUnder(request_path, kDeviceBridgePaths); }

std::string_view PathAsSent(const http::Request& r) {
  return r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
}

std::string QueryWithoutAuthToken(std::string_view raw_query) {
  if (raw_query.empty()) return "";
  auto [values, err] = http::ParseQuery(raw_query);
  (void)err;
  std::vector<http::Values::Pair> pairs;
  for (const auto& p : values.Pairs()) {
    if (p.name != "authToken") pairs.push_back(p);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(p.name);
    out += '=';
    out += http::QueryEscape(p.value);
  }
  return out;
}

void SetVMSCredentials(http::Header& h, const Context& ctx) {
  std::string token = util::GetZnAuthToken(ctx);
  if (!token.empty()) {
    h.Set("Authorization", "Bearer " + token);
    return;
  }
  auto [login, password] = util::GetZnCredentials(ctx);
  if (!login.empty() && !password.empty()) h.Set("Authorization", "Basic " + json::Base64Encode(login + ":" + password));
}

namespace {

void RemoveList1(http::Header& h) {
  h.Del("Connection");
  h.Del("Access-Control-Allow-Origin");
  h.Del("X-Reroz-Auth");
  http::DropOwnCookies(h);
}

}  // namespace

void httpDirector(util::OutRequest& out, const http::Request& r) {
  RemoveList1(out.header);
  auto auth = out.header.Find("Authorization");
  if (!auth || auth->starts_with("Bearer ")) {
    out.header.Del("Authorization");
    SetVMSCredentials(out.header, r.ctx);
  }
  out.path = replacePath(out.path, util::GetDeviceType(r.ctx));
  out.raw_query = QueryWithoutAuthToken(out.raw_query);
}

void ccDirector(util::OutRequest&, const http::Request&) {}

void rtspDirector(util::RawRequest& out, const http::Request& r) {
  out.path = replacePath(out.path, util::GetDeviceType(r.ctx));
  if (!out.header.Has("Host")) out.header.Set("Host", r.host);
  out.raw_query = QueryWithoutAuthToken(out.raw_query);
  RemoveList1(out.header);
  if (out.header.Get("Authorization").starts_with("Bearer ")) out.header.Del("Authorization");
}

void wsDirector(const http::Request& r, http::Header& h, bool optimization_disabled) {
  http::DropOwnCookies(h);
  SetVMSCredentials(h, r.ctx);
  if (!optimization_disabled) h.Set("X-WS-Optimization-Enable", "true");
}

void modifyNBLRequest(http::Header& h, const Context& ctx) {
  for (auto name : {"Connection", "Access-Control-Allow-Origin", "X-Reroz-Auth", "X-Reroz-Authority", "X-Reroz-Connkey"}) {
    h.Del(name);
  }
  h.Del("Authorization");
  http::DropOwnCookies(h);
  SetVMSCredentials(h, ctx);
}

Error httpProxyModifyResponse(util::InResponse& resp) {
  if (resp.status == 401 && !resp.header.Get("WWW-Authenticate").starts_with("Digest ")) {
    resp.header.Del("WWW-Authenticate");
  }
  resp.header.Del("Access-Control-Allow-Origin");
  resp.header.Del("Access-Control-Allow-Credentials");
  return {};
}

namespace {

std::string_view HostWithoutPort(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    size_t e = h.find(']');
    return e == std::string_view::npos ? h : h.substr(0, e + 1);
  }
  return h.substr(0, h.find(':'));
}

// The host of an origin ("https://h:1" gives "h:1"); none when it does not read as a URL.
std::optional<std::string_view> OriginHost(std::string_view origin) {
  size_t p = origin.find("://");
  if (p == std::string_view::npos || p == 0) return std::nullopt;
  std::string_view scheme = origin.substr(0, p);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  std::string_view rest = origin.substr(p + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

bool CheckWebSocketOrigin(const http::Request& r, std::string_view public_host, std::string_view additional_host,
                          const std::vector<std::string>& allowed_origins) {
  auto origin = r.header.Find("Origin");
  if (!origin) return true;
  auto host = OriginHost(*origin);
  if (!host || host->empty()) return false;
  std::string_view o = HostWithoutPort(*host);
  auto same = [&](std::string_view h) { return !h.empty() && http::EqualFold(o, HostWithoutPort(h)); };
  if (same(r.host) || same(public_host) || same(additional_host)) return true;
  return std::any_of(allowed_origins.begin(), allowed_origins.end(), [&](const std::string& a) {
    if (http::EqualFold(a, *origin)) return true;
    auto ah = OriginHost(a);
    return same(ah ? *ah : std::string_view(a));
  });
}

}  // namespace zc::zrp::server
