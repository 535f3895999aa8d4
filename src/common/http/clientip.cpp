#include "common/http/clientip.h"

#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <fmt/format.h>

namespace zc::http {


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

// One range of a trust rule; false when the text is neither a CIDR nor an address.
bool AddRange(TrustRule& rule, std::string_view range) {
  std::string r(Trim(range));
  if (r.empty()) return false;
  boost::system::error_code ec;
  std::string text = r.find('/') == std::string::npos ? r + (r.find(':') == std::string::npos ? "/32" : "/128") : r;
  auto n4 = ip::make_network_v4(text, ec);
  if (!ec) {
    rule.v4.push_back(n4);
    return true;
  }
  ec.clear();
  auto n6 = ip::make_network_v6(text, ec);
  if (ec) return false;
  rule.v6.push_back(n6);
  return true;
}

}  // namespace

void SetClientIPTrust(ClientIPTrust trust) {
  auto rule = std::make_shared<TrustRule>();
  for (const auto& r : trust.ranges) (void)AddRange(*rule, r);
  rule->options = std::move(trust);
  std::unique_lock lock(g_trust_mu);
  g_trust = std::move(rule);
}

Error SetTrustedProxies(const std::vector<std::string>& cidrs) {
  auto rule = std::make_shared<TrustRule>();
  rule->options = ClientIPTrust{.loopback = false, .link_local = false, .private_net = false, .ranges = cidrs};
  for (const auto& r : cidrs) {
    // An empty entry (the empty setting, a trailing comma) names nothing.
    if (Trim(r).empty()) continue;
    if (!AddRange(*rule, r)) return NewError(fmt::format("invalid trusted proxy \"{}\"", r));
  }
  std::unique_lock lock(g_trust_mu);
  g_trust = std::move(rule);
  return Error();
}

std::string ClientIP(const Request& r) {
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


bool IsTrustedProxy(std::string_view remote_addr) {
  auto a = ParseIP(HostOf(remote_addr));
  return a && Trusted(*CurrentTrust(), *a);
}

std::string PeerHost(const Request& r) { return std::string(HostOf(r.remote_addr)); }

}  // namespace zc::http
