// zarnexdata's client of the cloud's API (local-zarnexcloud): the face and plate watch lists of a
// user, face previews and plate comments, the domains of a user or of several users, the cloud's
// user list, a domain's connection info (the addresses of its VMS web server) and the domains on
// which a user holds permissions; and, for the analytics back end's token check, which keeps its
// own answers, a token's introspection, a user's share token and his domain permissions asked
// anew. Most answers, failures alike, are kept 300 s per question (connection info 30 s), and
// concurrent questions of one key share one request. A question asked
// with a user's token keys its answer by a digest of the token; no token reaches an error text or
// a log line. Requests to the service-to-service routes (/zc/v1) carry the system's internal token.
// Every question goes through the client generated from the cloud routes' description
// (zarnexnet/swagger.yaml); a failure is named by operation and status: a declared error status
// with the cloud's error envelope ("[GET /zc/v1/zarnexdata/domains][404] getDomainsByUserIdNotFound
// {"result":"Error","statusCode":404}"), any other as "[GET /zc/v1/faceLists] getFacesListsByUserId
// (status 502): {}".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/httpclient/client.h"
#include "data/auth/auth.h"
#include "data/client/configsync.h"
#include "data/client/operation.h"
#include "data/memoizer/memoizer.h"
#include "data/query/clients.h"

namespace zc::data::client::reroz {
class Client;
}

namespace zc::data::client {

// One custom field of a domain with its value.
struct DomainField {
  int64_t ID = 0;
  std::string Name;
  std::string Value;  // the value's JSON text as the cloud sent it ("" when absent)
};

// The number of sites of one domain of a user.
struct DomainSitesCount {
  int64_t DomainID = 0;
  int64_t SitesCount = 0;
};

// One hosted VMS container of a domain.
struct DomainContainers {
  int64_t ID = 0;
  std::string Name;
  std::string VmsNodeName;
};

class ZarnexNetRestClient final : public query::ZarnexNetClient, public query::CloudDirectoryClient {
 public:
  struct Options {
    std::chrono::nanoseconds lifetime = std::chrono::seconds(300);
    std::chrono::nanoseconds conn_info_lifetime = std::chrono::seconds(30);
    std::chrono::milliseconds call_limit{30000};
    std::string service_token;  // X-Service-Token on /zc/v1 when not empty
    size_t max_reply_bytes = kMaxReplyBytes;  // a longer answer fails
    std::shared_ptr<httpclient::Transport> transport;
  };
  // The cloud's API address ("http://host:port[/path]"). Error: "parse zarnexnet url: %w".
  static Result<std::shared_ptr<ZarnexNetRestClient>> New(std::string_view url, Options opts);

  // POST /zc/v1/domains/conn-info. No answer: "domain info not found". Error: "get domain
  // connection info: %w".
  Result<std::vector<query::DomainInfo>> GetDomainConnInfo(const std::vector<int64_t>& domains) override;
  // GET /api/v3/zc-backend/domains with the token. Error: "get domains: %w".
  Result<std::vector<query::Domain>> GetDomains(std::string_view token, int64_t page_size) override;
  // GET /zc/v1/zarnexdata/domains. Error: "get domains by user id: %w".
  Result<std::vector<query::Domain>> GetDomainsByUserID(int64_t user) override;
  // GET /api/v1/faceLists with the token. Error: "get face lists: %w".
  Result<std::vector<query::DetectorItemList>> GetFacesLists(std::string_view token) override;
  // GET /zc/v1/faceLists. Error: "get face lists by user id: %w".
  Result<std::vector<query::DetectorItemList>> GetFacesListsByUserID(int64_t user) override;
  // POST /zc/v1/faces/previews (not kept). Error: "get faces previews: %w".
  Result<std::vector<query::FacePreview>> GetFacesPreviews(const std::vector<std::string>& faces) override;
  // GET /api/v3/zc-backend/lpr/list with the token (limit 1000, offset 0 when absent). Error:
  // "get lpr lists: %w".
  Result<std::vector<query::DetectorItemList>> GetLPRLists(std::string_view token, std::optional<int64_t> size,
                                                           std::optional<int64_t> offset) override;
  // GET /zc/v1/lprLists. Error: "get lpr lists by user id: %w".
  Result<std::vector<query::DetectorItemList>> GetLPRListsByUserID(int64_t user, std::optional<int64_t> size,
                                                                   std::optional<int64_t> offset) override;
  // POST /zc/v1/lpr/info (not kept). Error: "get lpr number info: %w".
  Result<std::vector<query::NumberInfo>> GetLprNumberInfo(const std::vector<std::string>& plates) override;

  // GET /zc/v1/users/domains/permissions. Error: "get domain ids from permissions: %w".
  Result<std::optional<std::vector<int64_t>>> GetDomainIDsFromPermissions(int64_t user) override;
  // GET /zc/v1/zarnexdata/users (not kept). Error: "get users info: %w".
  Result<std::vector<std::optional<query::UserInfo>>> GetUsersInfo(
      const std::optional<query::GetUsersInfoFilters>& f) override;
  // POST /zc/v1/zarnexdata/domains. Error: "get domains by user ids: %w".
  Result<std::vector<query::UserDomains>> GetDomainsByUserIds(const std::vector<int64_t>& users) override;

  // GET /api/v3/zc-backend/domains/{id}/cameras with the token: access point to camera (access
  // point, display id and name). Error: "get domain cameras: %w".
  Result<std::map<std::string, Camera>> GetDomainCameras(int64_t domain, std::string_view token);
  // GET /zc/v1/domains/{id}/fields. Error: "get domain fields: %w".
  Result<std::vector<DomainField>> GetDomainFields(int64_t domain);
  // GET /api/v1/domains/{id}/user: the cloud user who owns the domain. None: "domain not found by
  // id". Error: "get user id by domain id: %w".
  Result<int64_t> GetUserIDByDomainID(int64_t domain);
  // GET /zc/v1/user/{id}/sites/count. None: "domain sites not found by user id". Error: "get
  // domains sites count: %w".
  Result<std::vector<DomainSitesCount>> GetDomainsSitesCount(int64_t user);
  // GET /zc/v1/domains/{id}/containers[?nodeName=]. None: "resource containers not found by domain
  // id and node name". Error: "get domain containers: %w".
  Result<std::vector<DomainContainers>> GetDomainContainers(int64_t domain, std::string_view node);

  // The token check's questions, none of them kept here.
  // POST /api/v1/auth/introspect {"token"}, without credentials: the claims of the answer's result
  // object ("active" absent reads false, "permissions" absent all false); an answer without a
  // result object gives none. Error: "introspect token: %w" (a token that does not verify is the
  // cloud's 401, an undeclared status); one that says nothing of the token (no answer, the
  // cloud's own failure, 5xx, or a success answer that does not read) carries ErrUnavailable.
  Result<std::optional<auth::ZarnexNetClaims>> IntrospectJWT(std::string_view token);
  // GET /zc/v1/shared/token/{id}: a share token of the user; an answer without one gives "".
  // Error: "get shared token: %w".
  Result<std::string> GetSharedToken(int64_t user);
  // GET /zc/v1/users/domains/permissions, the question of GetDomainIDsFromPermissions asked anew:
  // the domain ids of the answer's entries, in its order (null gives none). Error: "get domain
  // permissions: %w" (with ErrUnavailable when the cloud gave no answer, failed itself or gave
  // one that does not read).
  Result<std::vector<int64_t>> GetDomainPermissions(int64_t user);

 private:
  ZarnexNetRestClient(std::string base, Options opts);
  // Builds api_ over base_ (nothing without a cloud URL).
  Error OpenAPI();

  std::string base_;
  Options opts_;
  // The generated client (null without a cloud URL) and the success records of its operations:
  // connection info in conn_memo_, the other kept answers in memo_.
  std::shared_ptr<reroz::Client> api_;
  mutable memoizer::LRUMemoizer<std::shared_ptr<const void>> memo_;
  mutable memoizer::LRUMemoizer<std::shared_ptr<const void>> conn_memo_;
};

// The cloud's API address without a trailing "/" ("" for none). Errors: "<what>: <cause>" for a
// URL that does not parse or is neither http nor https.
Result<std::string> CloudBaseURL(std::string_view url, std::string_view what);

// "[3 7]": the ids as the memo keys write them.
std::string IDsText(const std::vector<int64_t>& ids);

}  // namespace zc::data::client
