// The cached client of the configuration sync service, over the client generated from the
// service's own document (api/configsync/openapi.yaml): a domain's cameras by access point (with
// their detectors, or with their groups), the camera groups of some domains, and the cameras,
// archives and detectors of each VMS node of some domains. Answers and failures alike are kept
// per question, cameras and counts 900 s, group names 60 s, and concurrent questions of one key
// share one request. Each request ends after 30 s at most and carries the system's internal
// token, when there is one, as X-Service-Token.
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
#include "data/client/operation.h"
#include "data/memoizer/memoizer.h"

namespace zc::data::client::configsyncapi {
class Client;
}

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

// A camera group's id to its name.
using CameraGroupMap = std::map<std::string, std::string>;

// One counter of one VMS node.
struct ObjectInfo {
  int64_t DomainID = 0;
  std::string ObjectType;     // "unit.type.camera.periodic", "unit.type.archive.periodic", "unit.type.detector.periodic"
  std::string NodeName;
  std::string ParameterName;  // "unit.parameter.name.camera", "unit.parameter.name.archive" or the detector type
  int64_t Amount = 0;
};

class ConfigSyncRestClient {
 public:
  struct Options {
    std::chrono::nanoseconds lifetime = std::chrono::seconds(900);      // cameras and counts
    std::chrono::nanoseconds fast_lifetime = std::chrono::seconds(60);  // group names
    std::chrono::milliseconds call_limit{30000};
    std::string service_token;  // sent as X-Service-Token when not empty
    size_t max_reply_bytes = kMaxReplyBytes;  // a longer answer fails
    std::shared_ptr<httpclient::Transport> transport;
  };
  // The service's address ("http://host:port"; the routes carry their whole path). Error: "parse
  // configsync url: %w".
  static Result<std::shared_ptr<ConfigSyncRestClient>> New(std::string_view address, Options opts);
  static Result<std::shared_ptr<ConfigSyncRestClient>> New(std::string_view address) { return New(address, Options{}); }

  // GET /api/v1/configsync/internal/cameras?domainId=<id>&include=groups (or detectors): the
  // cameras with an access point, keyed by it (without a leading "hosts/" when trim_hosts_prefix).
  // Kept per domain: one client serves callers of one groups flag. Error: "get cameras by
  // params: %w".
  Result<std::map<std::string, Camera>> GetCamerasByParams(int64_t domain_id, bool include_groups,
                                                           bool trim_hosts_prefix);
  // GET /api/v1/configsync/internal/objectsamount?domainIds=..&include=cameras,detectors,archives:
  // per domain and node, its cameras, its archives, then its detectors of each type; a node sent
  // without its counts gives none (not counters of zero). Nothing counted gives an empty list.
  // Error: "get objects amount: %w".
  Result<std::vector<ObjectInfo>> GetObjectsAmount(const std::vector<int64_t>& domain_ids);
  // GET /api/v1/configsync/internal/groupNames?domainIds=..: group id to name (a later group of
  // the same id replaces the earlier name). Error: "get group names by domains list: %w".
  Result<CameraGroupMap> GetGroupNamesByDomainsList(const std::vector<int64_t>& domain_ids);

 private:
  ConfigSyncRestClient(std::shared_ptr<configsyncapi::Client> client, Options opts);

  std::shared_ptr<configsyncapi::Client> client_;
  Options opts_;
  memoizer::LRUMemoizer<std::shared_ptr<const void>> slow_memo_;  // cameras and counts, as the service answered them
  memoizer::LRUMemoizer<std::shared_ptr<const void>> fast_memo_;  // group names
};

}  // namespace zc::data::client
