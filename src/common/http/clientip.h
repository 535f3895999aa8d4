// The client's address behind proxies. Forwarding headers (X-Forwarded-For, X-Real-IP) are
// believed only when the connection comes from a trusted proxy, so a client that reaches a
// service directly cannot choose the address that logs, audits and address checks see.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http/http.h"

namespace zc::http {

// Which peers may speak for the client through X-Forwarded-For and X-Real-IP. By default only
// loopback: the bundled nginx runs beside the program, and a peer on the local network is a
// client like any other unless the installation names it as its proxy.
struct ClientIPTrust {
  bool loopback = true;      // 127.0.0.0/8, ::1
  bool link_local = false;   // 169.254.0.0/16, fe80::/10
  bool private_net = false;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  std::vector<std::string> ranges;  // further trusted proxies, as CIDR ("203.0.113.0/24") or addresses
};
// Sets the rule for the whole process (once at start, before serving).
void SetClientIPTrust(ClientIPTrust trust);

// The default of the programs' trusted-proxy settings: loopback.
inline constexpr const char* kDefaultTrustedProxies = "127.0.0.0/8,::1/128";
// Sets the rule from a trusted-proxy setting: exactly the networks listed (CIDR or bare
// addresses; an empty list trusts no peer). An entry that is neither fails with
// "invalid trusted proxy \"<entry>\"" and leaves the rule as it was.
Error SetTrustedProxies(const std::vector<std::string>& cidrs);

// Whether the connection's peer ("host:port") is a trusted proxy.
bool IsTrustedProxy(std::string_view remote_addr);
// The host part of the connection's peer address.
std::string PeerHost(const Request& r);

// The client's address: the connection's peer, unless that peer is a trusted proxy; then the
// right-most address of X-Forwarded-For that is not a trusted proxy (the left-most when all are),
// or else X-Real-IP. Empty when the address cannot be determined.
std::string ClientIP(const Request& r);

}  // namespace zc::http
