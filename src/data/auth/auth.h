// zarnexdata's authentication adapter: asks the analytics back end (GET
// "<base>/secured/auth/zarnexnet") for the claims behind a token or a cloud user id, keeps the
// answers for five minutes, and checks the token type each operation accepts.
//
// A failure of the back end (unreachable, slow, 5xx) is never kept: it says nothing about the
// token, and the next call asks again (callers that overlap one call still share its result). A
// refusal (401) is kept like an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "data/memoizer/memoizer.h"

namespace zc::data::auth {

struct UserPermissions {
  bool CanViewFullAudit = false;
  bool CanReports = false;
  bool CanViewDashboards = false;
  bool CanCreateDashboards = false;
  bool CanLoadDashboards = false;
  bool CanEditDashboards = false;
  bool CanExportDashboards = false;
  bool CanImportDashboards = false;
  bool CanShareDashboards = false;
  bool CanViewDashboardsInMarketplace = false;
  bool CanCreateAndEditDashboardsInMarketplace = false;  // "canEditDashboardsInMarketplace"
  bool CanViewMonitoring = false;
  bool CanEditMonitoring = false;
  bool CanViewRecognitionLog = false;
  friend bool operator==(const UserPermissions&, const UserPermissions&) = default;
};

// What the cloud's introspection says of a token: its holder, its kind ("accessToken",
// "refreshToken", "shareToken", "domainToken", ...), whether it is live, and the holder's analytics
// rights.
struct ZarnexNetClaims {
  int64_t DomainID = 0;
  int64_t OrganizationID = 0;
  std::string OrganizationName;
  int64_t UserID = 0;
  std::string UserName;
  bool Active = false;
  std::string TokenType;
  UserPermissions Permissions;
  friend bool operator==(const ZarnexNetClaims&, const ZarnexNetClaims&) = default;
};

// The team of every domain token's claims: a site's token names its domain, not a team.
inline constexpr std::string_view kDomainTokenTeam = "00000000-0000-0000-0000-000000000000";

struct ZarnexDataClaims {
  std::string UserID;
  int64_t UserRerozID = 0;
  UserPermissions Permissions;
  std::string TeamID;
  std::string TeamName;
  int64_t TeamRerozID = 0;
  int64_t DomainID = 0;
  std::vector<int64_t> Domains;
  std::string TokenType;
};

// The back end's answer read into claims; missing keys give zero values.
Result<ZarnexDataClaims> ParseAuthClaims(std::string_view json);

struct Options {
  std::chrono::nanoseconds answer_lifetime = std::chrono::minutes(5);
  std::chrono::milliseconds call_limit{30000};
  std::shared_ptr<httpclient::Transport> transport;  // null: the process's libcurl transport
  // Sent as X-Service-Token to the back end's /secured route when not empty.
  std::string service_token;
};

// The longest token text (its "Bearer " prefix included) that is checked. The cloud issues tokens
// of a few KiB; a longer text is refused without a question to the back end, which carries the
// token in its query (escaped, up to three times as long) and, past a request head's bound,
// could not be sent at all.
inline constexpr size_t kLongestToken = 64 * 1024;

class ZarnexDataAuthenticator {
 public:
  // Error: "parse backend url: %w".
  static Result<std::shared_ptr<ZarnexDataAuthenticator>> New(std::string_view backend_url, Options opts = {});

  // Accepts "accessToken" and "domainToken" (any case); a token longer than kLongestToken is
  // refused. A caller whose request is ctx and that waits for another caller's check of the same
  // token leaves when ctx ends, with ctx's error (no refusal); that check goes on for the others.
  Result<ZarnexDataClaims> AuthByToken(const Context& ctx, std::string_view token);
  Result<ZarnexDataClaims> AuthByToken(std::string_view token) { return AuthByToken(Context::Background(), token); }
  // Accepts "shareToken"; the same bound and the same wait.
  Result<ZarnexDataClaims> AuthByShareToken(const Context& ctx, std::string_view token);
  Result<ZarnexDataClaims> AuthByShareToken(std::string_view token) {
    return AuthByShareToken(Context::Background(), token);
  }
  // Accepts "accessToken".
  Result<ZarnexDataClaims> AuthByZarnexNetUserID(int64_t user_id);

 private:
  ZarnexDataAuthenticator(std::string base, Options opts);
  Result<ZarnexDataClaims> Claims(const Context& ctx, const std::string& key, const std::string& query,
                                  std::initializer_list<std::string_view> accepted);

  std::string base_;  // "http://host:port/base/path"
  Options opts_;
  httpclient::Client client_;
  memoizer::LRUMemoizer<std::string> memo_;
};

// "[GET /secured/auth/zarnexnet][401] getAuthClaimsUnauthorized" and its kin.
Error StatusError(int status, std::string_view body);

// The token or user is not admitted: the back end refused it (401), or it is of a type the
// operation does not take. Errors of the checks wrap it (Is-comparable); a failure to ask the back
// end does not. No error of the checks names the token or a digest of it.
const Error& ErrRefused();

}  // namespace zc::data::auth
