// The cached client of the configuration sync service: a domain's cameras with their groups, by
// access point. Answers and failures alike are kept 900 s per domain, and concurrent loads of one
// domain are merged into one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/httpclient/client.h"
#include "data/memoizer/memoizer.h"

namespace zc::data::client {

struct Camera {
  std::string AccessPoint;
  std::string DisplayID;
  std::string DisplayName;
  // All the camera's group ids and names, joined by the unit separator (code 31).
  std::string GroupID;
  std::string GroupName;
  // The access points of the camera's detectors, in the service's order (asked with detectors).
  std::vector<std::string> Detectors;
};

class ConfigSyncRestClient {
 public:
  struct Options {
    std::chrono::nanoseconds lifetime = std::chrono::seconds(900);
    std::string service_token;  // sent as X-Service-Token when not empty
    std::shared_ptr<httpclient::Transport> transport;
  };
  // The service's address ("http://host:port"). Error: "parse configsync url: %w".
  static Result<std::shared_ptr<ConfigSyncRestClient>> New(std::string_view address, Options opts);
  static Result<std::shared_ptr<ConfigSyncRestClient>> New(std::string_view address) { return New(address, Options{}); }

  // GET /api/v1/configsync/internal/cameras?domainId=<id>&include=groups (or detectors): the
  // cameras with an access point, keyed by it (without a leading "hosts/" when trim_hosts_prefix).
  // Error: "get cameras by params: %w".
  Result<std::map<std::string, Camera>> GetCamerasByParams(int64_t domain_id, bool include_groups,
                                                           bool trim_hosts_prefix);

 private:
  ConfigSyncRestClient(std::string base, Options opts);
  std::string base_;
  Options opts_;
  httpclient::Client http_;
  memoizer::LRUMemoizer<std::shared_ptr<const std::vector<Camera>>> cache_;
};

}  // namespace zc::data::client
