// zarnexdata's client of the VMS hosting manager, the service outside this system that knows the
// sites of a customer of the hosted offer, the cameras of a site and the site of a camera. Every
// answer, a failure as well, is kept 300 s per question (an answer over Options::memo_value_bytes
// is not kept), and concurrent questions of one key share one request. Its requests carry no
// credentials. An answer of another shape than its route's (an object for a list, a number for a
// site) fails with "decode answer: ..."; no answer (an empty body or null) is an empty one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/httpclient/client.h"
#include "data/client/operation.h"
#include "data/memoizer/memoizer.h"
#include "data/query/clients.h"

namespace zc::data::client {

class VMSManagerRestClient final : public query::VMSManagerClient {
 public:
  struct Options {
    std::chrono::nanoseconds lifetime = std::chrono::seconds(300);
    std::chrono::milliseconds call_limit{30000};
    size_t max_reply_bytes = kMaxReplyBytes;  // a longer answer fails
    // The longest answer kept: a longer one serves its callers and is asked for again, so that the
    // memo of keys callers choose (5000 entries) holds at most 5000 × this much.
    size_t memo_value_bytes = 128u << 10;
    std::shared_ptr<httpclient::Transport> transport;
  };
  // The manager's address ("http://host:port[/path]"; empty: every question fails). Error:
  // "failed to parse vms manager URL: %w".
  static Result<std::shared_ptr<VMSManagerRestClient>> New(std::string_view url, Options opts);

  // GET /s2s/api/v1/customer/{customerId}/sites. Error: "get vsaas sites: %w"; a customer or
  // site id "." or ".." is refused with ErrUnsafePathValue (zarnexnext.h) before any request.
  Result<std::vector<query::RoderSite>> GetRoderSites(std::string_view customer) override;
  // GET /s2s/api/v1/site/{siteId}/camerauids. Error: "get vsaas site cameras: %w".
  Result<std::vector<std::string>> GetRoderSiteCamerasIDs(std::string_view site) override;
  // GET /s2s/api/v1/cameras/site?cameraUid=: the site's id ("" when the manager names none).
  // Error: "get site by camera uid: %w".
  Result<std::string> GetSiteIdByCameraUid(std::string_view camera);

 private:
  VMSManagerRestClient(std::string base, Options opts);
  // The body of a 200 answer (kept), else "[GET <route>][<status>] <operation>".
  Result<std::string> Get(const std::string& key, const std::string& path, std::string_view route,
                          std::string_view operation);

  std::string base_;
  Options opts_;
  httpclient::Client http_;
  memoizer::LRUMemoizer<std::string> memo_;
};

}  // namespace zc::data::client
