#include "cloud/util/params/params.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "cloud/model/apperror/apperror.h"
#include "common/strconv/strconv.h"

namespace zc::util {

namespace {

// Decimal, signed 64-bit, with the error texts of Go's strconv.ParseInt(s, 10, 64).
Result<int64_t> ParseDecimal(std::string_view s) {
  auto v = strconv::Atoi(s);
  if (v) return *v;
  std::string msg = v.error().Message();
  constexpr std::string_view kAtoi = "strconv.Atoi";
  if (msg.starts_with(kAtoi)) msg = "strconv.ParseInt" + msg.substr(kAtoi.size());
  return Fail(NewError(std::move(msg)));
}

bool ParseBoolOrFalse(std::optional<std::string_view> v) {
  if (!v) return false;
  auto b = strconv::ParseBool(*v);
  return b && *b;
}

std::optional<std::string_view> HeaderValue(const http::Request& r, std::string_view name) {
  auto v = r.header.Find(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<int64_t> GetPathInt64ParamEnsure(const http::Request& r, std::string_view name) {
  auto v = r.FindPathParam(name);
  if (!v || v->empty()) return Fail(Errorf("no such parameter: {}", name));
  return ParseDecimal(*v);
}

int64_t GetPathInt64Param(const http::Request& r, std::string_view name, int64_t def) {
  auto v = r.FindPathParam(name);
  if (!v || v->empty()) return def;
  auto n = ParseDecimal(*v);
  return n ? *n : def;
}

Result<std::string> GetPostParamStringEnsure(const http::Request& r, std::string_view name) {
  auto v = r.FormValue(name);
  if (!v || v->empty()) return Fail(Errorf("param not found: {}", name));
  return std::string(*v);
}

Result<Time> GetPostParamTimeEnsure(const http::Request& r, std::string_view name) {
  auto v = r.FormValue(name);
  if (!v || v->empty()) return Fail(Errorf("not such parameter: {}", name));
  auto t = ParseVMSTime(*v);
  if (!t) return Fail(Errorf("parsing time with err: {}", t.error()));
  return *t;
}

Result<int64_t> GetPostParamInt64Ensure(const http::Request& r, std::string_view name) {
  auto v = r.FormValue(name);
  if (!v || v->empty()) return Fail(Errorf("param not found: {}", name));
  auto n = ParseDecimal(*v);
  if (!n) return Fail(Errorf("unable to parse int: {}", *v));
  return *n;
}

bool GetPostParamBool(const http::Request& r, std::string_view name) { return ParseBoolOrFalse(r.FormValue(name)); }

Result<int64_t> GetHeaderInt64Ensure(const http::Request& r, std::string_view name) {
  auto v = HeaderValue(r, name);
  if (!v) {
    return Fail(apperror::NewValidationError("header.not.found", fmt::format("header not found{}is not found", name)).Err());
  }
  auto n = ParseDecimal(*v);
  if (!n) {
    return Fail(
        apperror::NewValidationError("value.not.parsed", fmt::format("value for key {} not parsed", name), n.error()).Err());
  }
  return *n;
}

Result<std::string> GetHeaderStringEnsure(const http::Request& r, std::string_view name) {
  auto v = HeaderValue(r, name);
  if (!v) return Fail(apperror::NewValidationError("header.not.found", fmt::format("header{}is not found", name)).Err());
  return std::string(*v);
}

std::string GetGetStringParam(const http::Request& r, std::string_view name, std::string_view def) {
  auto v = r.Query().Find(name);
  return std::string(v ? *v : def);
}

bool GetGetBoolParam(const http::Request& r, std::string_view name) { return ParseBoolOrFalse(r.Query().Find(name)); }

int64_t GetGetInt64Param(const http::Request& r, std::string_view name, int64_t def) {
  auto v = r.Query().Find(name);
  if (!v) return def;
  auto n = ParseDecimal(*v);
  return n ? *n : def;
}

Result<int64_t> GetGetInt64ParamEnsure(const http::Request& r, std::string_view name) {
  auto v = r.Query().Find(name);
  if (!v) return Fail(Errorf("query parameter {} doesn't exist", name));
  return ParseDecimal(*v);
}

Result<std::vector<int64_t>> GetGetInt64ParamManyValuesEnsure(const http::Request& r, std::string_view name) {
  auto v = r.Query().Find(name);
  if (!v) return Fail(Errorf("query parameter {} doesn't exist", name));
  std::string text;
  for (char c : *v) {
    if (c != ' ') text += c;
  }
  std::vector<int64_t> out;
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    auto n = ParseDecimal(rest.substr(0, comma));
    if (!n) return Fail(n.error());
    out.push_back(*n);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// ---- client address -----------------------------------------------------------------------------

namespace {

namespace ip = boost::asio::ip;

struct TrustRule {
  ClientIPTrust options;
  std::vector<ip::network_v4> v4;
  std::vector<ip::network_v6> v6;
};

std::shared_mutex g_trust_mu;
std::shared_ptr<const TrustRule> g_trust = std::make_shared<TrustRule>();

std::shared_ptr<const TrustRule> CurrentTrust() {
  std::shared_lock lock(g_trust_mu);
  return g_trust;
}

bool Trusted(const TrustRule& rule, ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  const auto& o = rule.options;
  if (a.is_v4()) {
    auto v4 = a.to_v4();
    uint32_t u = v4.to_uint();
    if (o.loopback && (u >> 24) == 127) return true;
    if (o.link_local && (u >> 16) == ((169u << 8) | 254u)) return true;
    if (o.private_net && ((u >> 24) == 10 || (u >> 20) == ((172u << 4) | 1u) || (u >> 16) == ((192u << 8) | 168u))) {
      return true;
    }
    for (const auto& n : rule.v4) {
      if (ip::network_v4(v4, n.prefix_length()).canonical() == n.canonical()) return true;
    }
    return false;
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  if (o.loopback && v6.is_loopback()) return true;
  if (o.link_local && b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  if (o.private_net && (b[0] & 0xfe) == 0xfc) return true;
  for (const auto& n : rule.v6) {
    if (ip::network_v6(v6, n.prefix_length()).canonical() == n.canonical()) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

std::optional<ip::address> ParseIP(std::string_view s) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

// "127.0.0.1:5000" -> "127.0.0.1"; "[::1]:5000" -> "::1".
std::string_view HostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    return close == std::string_view::npos ? addr : addr.substr(1, close - 1);
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) return addr.substr(0, colon);
  return addr;
}

}  // namespace

void SetClientIPTrust(ClientIPTrust trust) {
  auto rule = std::make_shared<TrustRule>();
  for (const auto& r : trust.ranges) {
    boost::system::error_code ec;
    std::string text = r.find('/') == std::string::npos ? r + (r.find(':') == std::string::npos ? "/32" : "/128") : r;
    auto n4 = ip::make_network_v4(text, ec);
    if (!ec) {
      rule->v4.push_back(n4);
      continue;
    }
    ec.clear();
    auto n6 = ip::make_network_v6(text, ec);
    if (!ec) rule->v6.push_back(n6);
  }
  rule->options = std::move(trust);
  std::unique_lock lock(g_trust_mu);
  g_trust = std::move(rule);
}

std::string GetClientIP(const http::Request& r) {
  try {
    std::string_view direct = HostOf(r.remote_addr);
    auto direct_ip = ParseIP(direct);
    if (!direct_ip) return std::string(direct);
    auto rule = CurrentTrust();
    if (!Trusted(*rule, *direct_ip)) return std::string(direct);

    std::vector<std::string_view> hops;
    for (auto v : r.header.Values("X-Forwarded-For")) {
      for (;;) {
        size_t comma = v.find(',');
        hops.push_back(Trim(v.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    if (!hops.empty()) {
      for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        auto a = ParseIP(*it);
        if (!a) return std::string(direct);  // a forged or broken chain: trust only the peer
        if (!Trusted(*rule, *a)) return a->to_string();
      }
      return ParseIP(hops.front())->to_string();
    }
    if (auto real = Trim(r.header.Get("X-Real-IP")); !real.empty()) {
      if (auto a = ParseIP(real)) return a->to_string();
    }
    return std::string(direct);
  } catch (...) {
    return {};
  }
}

}  // namespace zc::util
