// The back end's client of the tunnel servers' connection registry: the live connections of
// chosen domains (whole, by VMS node, or those whose agent has given capabilities), which domains
// are online, and removing or disconnecting one connection on the tunnel server that holds it.
// Registry questions go to one tunnel server, the connections source: a fixed address, or one
// found by service discovery of "zarnexrp" (its "s2s_lan" address, kept 5 s). The registry is
// shared, so any of the discovered tunnel servers answers alike: one that could not be asked (not
// reached, no answer within the limit, 502-504) is passed over for 30 s and the question goes to
// the next discovered one, so that a tunnel server frozen or cut off stops no back end's reads
// for longer than its one time-out. Every request is
// sent under a neutral context with a 20-second limit, never retried, redirects not followed.
// A question that no tunnel server could take (no source found, none reached, one that answers
// 502, 503 or 504) fails with zc::ErrUnavailable() among its causes: the caller asks its own
// client to come again. Each request carries the installation's internal token (X-Service-Token)
// when one is set: a tunnel server on another host admits the back end by it alone.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/model/connection.h"
#include "cloud/util/discovery/discovery.h"
#include "cloud/util/memoizer/memoizer.h"
#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"

namespace zc::zrp::registry {

class ConnServiceHTTPClient {
 public:
  // Fixed form: questions go to conns_source_addr ("host:port"), which must not be empty.
  explicit ConnServiceHTTPClient(std::string conns_source_addr, std::string service_token = {});
  // Discovery form: the source is looked up in discovery and kept for 5 seconds (a failed
  // look-up for 1 millisecond).
  explicit ConnServiceHTTPClient(std::shared_ptr<zc::discovery::ServiceDiscovery> discovery,
                                 std::string service_token = {});
  // The form the application type asks for: fixed when it is "local" (trimmed), else discovery.
  static std::shared_ptr<ConnServiceHTTPClient> New(const std::string& app_type, std::string conns_source_addr,
                                                    std::shared_ptr<zc::discovery::ServiceDiscovery> discovery,
                                                    std::string service_token = {});

  Result<model::DomainConns> ListZrpDomainConnections(const Context& ctx, const std::vector<int64_t>& domain_ids) const;
  Result<model::NodeConns> ListZrpDomainConnectionsGroupByNodes(const Context& ctx, int64_t domain_id) const;
  Result<model::ConnsSet> GetAllZrpDomainConnections(const Context& ctx, int64_t domain_id,
                                                     const std::vector<std::string>& capabilities = {}) const;
  Result<std::shared_ptr<model::ConnectionInfo>> GetAnyZrpDomainConnection(
      const Context& ctx, int64_t domain_id, const std::vector<std::string>& capabilities = {}) const;
  Result<std::vector<int64_t>> FindOnlineDomainsFrom(const Context& ctx, const std::vector<int64_t>& domain_ids) const;
  // On the tunnel server at zrp_addr, which holds the connection.
  Error DeleteConnections(const Context& ctx, const std::string& conn_key, const std::string& zrp_addr) const;
  Error RequestClientToDisconnect(const Context& ctx, const std::string& conn_key, const std::string& zrp_addr) const;

 private:
  Result<std::string> getConnsSourceAddr() const;
  // One registry question (GET of path with body) into dest, asked of the source and, in the
  // discovery form, of the next discovered tunnel server when the source could not be asked.
  template <class T>
  Error askRegistry(const Context& ctx, std::string_view path, std::string body, T& dest, std::string_view what) const;
  // The discovered source at addr could not be asked: passed over for a while.
  void passOver(const std::string& addr) const;
  Error deleteRequest(const Context& ctx, const std::string& url) const;
  zc::httpclient::Request request(const Context& ctx, std::string method, std::string url) const;

  std::string conns_source_addr_;
  std::shared_ptr<zc::discovery::ServiceDiscovery> discovery_;
  std::shared_ptr<zc::memoize::Memoizer<std::string>> memoizer_;
  std::string service_token_;
  mutable std::mutex passed_mu_;
  mutable std::map<std::string, std::chrono::steady_clock::time_point> passed_over_;
};

}  // namespace zc::zrp::registry
