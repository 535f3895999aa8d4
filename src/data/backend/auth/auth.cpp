#include "data/backend/auth/auth.h"

#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/boostlib/json_parse.h"
#include "common/crypto/encryption.h"
#include "common/strings.h"
#include "data/client/reply.h"
#include "data/client/zarnexnet.h"
#include "data/logger/logger.h"

namespace zc::data::backend::auth {
namespace {

namespace json = boost::json;

// Members are matched as the cloud's own reader matches them.
const json::value* Member(const json::object& o, std::string_view key) { return client::ReplyMember(o, key); }

Error WrongType(std::string_view key, std::string_view want) {
  return NewError(fmt::format("decode introspection answer: {} is not {}", key, want));
}

Error Int(const json::object& o, std::string_view key, int64_t& out) {
  auto* v = Member(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->as_int64();
    return {};
  }
  if (v->is_uint64()) return WrongType(key, "a 64-bit integer");
  return WrongType(key, "an integer");
}

Error Text(const json::object& o, std::string_view key, std::string& out) {
  auto* v = Member(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return WrongType(key, "a text");
  out = std::string(v->as_string());
  return {};
}

Error Flag(const json::object& o, std::string_view key, bool& out) {
  auto* v = Member(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return WrongType(key, "a boolean");
  out = v->as_bool();
  return {};
}

struct FlagName {
  std::string_view name;
  bool UserPermissions::*member;
};
// The order of the claims answer (alphabetical).
constexpr FlagName kFlags[] = {
    {"canCreateDashboards", &UserPermissions::CanCreateDashboards},
    {"canEditDashboards", &UserPermissions::CanEditDashboards},
    {"canEditDashboardsInMarketplace", &UserPermissions::CanCreateAndEditDashboardsInMarketplace},
    {"canEditMonitoring", &UserPermissions::CanEditMonitoring},
    {"canExportDashboards", &UserPermissions::CanExportDashboards},
    {"canImportDashboards", &UserPermissions::CanImportDashboards},
    {"canLoadDashboards", &UserPermissions::CanLoadDashboards},
    {"canReports", &UserPermissions::CanReports},
    {"canShareDashboards", &UserPermissions::CanShareDashboards},
    {"canViewDashboards", &UserPermissions::CanViewDashboards},
    {"canViewDashboardsInMarketplace", &UserPermissions::CanViewDashboardsInMarketplace},
    {"canViewFullAudit", &UserPermissions::CanViewFullAudit},
    {"canViewMonitoring", &UserPermissions::CanViewMonitoring},
    {"canViewRecognitionLog", &UserPermissions::CanViewRecognitionLog},
};

Result<json::value> ParseDoc(std::string_view body, std::string_view what) {
  boost::system::error_code ec;
  json::parse_options po;
  po.max_depth = 64;
  json::value v = zc::boostjson::Parse(body, ec, po);
  if (ec) return Fail(NewError(fmt::format("decode {}: {}", what, ec.message())));
  return v;
}

// The cloud's text never carries the token: the request's URL does not hold it, and the body is
// not repeated.
Error StatusError(int status) { return NewError(fmt::format("unexpected status code {}", status)); }

}  // namespace

const Error& ErrAuthenticationFailed() {
  static const Error e = NewError("authentication failed");
  return e;
}
const Error& ErrTokenIntrospectionFailed() {
  static const Error e = NewError("token introspection failed");
  return e;
}
const Error& ErrReportsOrDashboardsForbidden() {
  static const Error e = NewError("reports or dashboards or both permissions forbidden");
  return e;
}
const Error& ErrInvalidResponse() {
  static const Error e = NewError("invalid response");
  return e;
}
const Error& ErrSharedTokenFailed() {
  static const Error e = NewError("shared token failed");
  return e;
}

Result<ZarnexNetClaims> ParseIntrospection(std::string_view body) {
  auto doc = ParseDoc(body, "introspection answer");
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(NewError("decode introspection answer: not an object"));
  auto* ro = Member(doc->as_object(), "resultObject");
  if (ro == nullptr || ro->is_null()) return Fail(ErrInvalidResponse());
  if (!ro->is_object()) return Fail(WrongType("resultObject", "an object"));
  const auto& o = ro->as_object();
  ZarnexNetClaims c;
  Error err;
  if (!err) err = Int(o, "DomainID", c.DomainID);
  if (!err) err = Int(o, "OrganizationID", c.OrganizationID);
  if (!err) err = Text(o, "OrganizationName", c.OrganizationName);
  if (!err) err = Int(o, "UserID", c.UserID);
  if (!err) err = Text(o, "UserName", c.UserName);
  if (!err) err = Text(o, "TokenType", c.TokenType);
  if (!err) err = Flag(o, "active", c.Active);
  if (err) return Fail(err);
  if (auto* p = Member(o, "permissions"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return Fail(WrongType("permissions", "an object"));
    for (const auto& f : kFlags) {
      if (auto e = Flag(p->as_object(), f.name, c.Permissions.*f.member); e) return Fail(e);
    }
  }
  return c;
}

Result<std::vector<DomainPermissions>> ParseDomainPermissions(std::string_view body) {
  std::vector<DomainPermissions> out;
  if (TrimSpace(body).empty()) return out;
  auto doc = ParseDoc(body, "domain permissions");
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return out;
  if (!doc->is_array()) return Fail(NewError("decode domain permissions: not a list"));
  for (const auto& e : doc->as_array()) {
    if (e.is_null()) continue;
    if (!e.is_object()) return Fail(NewError("decode domain permissions: an entry is not an object"));
    DomainPermissions d;
    if (auto err = Int(e.as_object(), "domainId", d.DomainID); err) return Fail(err);
    out.push_back(d);
  }
  return out;
}

std::string PermissionsJSON(const UserPermissions& p) {
  std::string out = "{";
  for (const auto& f : kFlags) {
    if (!(p.*f.member)) continue;
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":true", f.name);
  }
  return out + "}";
}

// ---- the cloud client ----

Result<std::shared_ptr<ZarnexNetRestClient>> ZarnexNetRestClient::New(std::string_view cloud_url,
                                                                      RestClientOptions opts) {
  auto base = client::CloudBaseURL(cloud_url, "parse zarnex net URL");
  if (!base) return Fail(base.error());
  return std::shared_ptr<ZarnexNetRestClient>(new ZarnexNetRestClient(std::move(*base), std::move(opts)));
}

ZarnexNetRestClient::ZarnexNetRestClient(std::string base, RestClientOptions opts)
    : base_(std::move(base)),
      opts_(std::move(opts)),
      client_(httpclient::ClientOptions{.timeout = opts_.call_limit, .follow_redirects = false,
                                        .transport = opts_.transport}),
      memo_(opts_.memo_lifetime) {}

Result<std::string> ZarnexNetRestClient::Call(httpclient::Request req, bool service) {
  if (base_.empty()) return Fail(NewError("no cloud URL is configured"));
  req.header.Set("Accept", "application/json");
  if (service && !opts_.service_token.empty()) req.header.Set("X-Service-Token", opts_.service_token);
  auto resp = client_.Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) return Fail(StatusError(resp->status_code));
  return std::move(resp->body);
}

Result<ZarnexNetClaims> ZarnexNetRestClient::IntrospectToken(std::string_view token) {
  // The memoizer names its key in its errors: a digest stands for the token.
  const std::string key = encryption::HexEncode(encryption::CalcSHA1(encryption::AsBytes(token)));
  auto claims = memo_.Memoize(key, [&]() -> Result<ZarnexNetClaims> {
    httpclient::Request req;
    req.method = "POST";
    req.url = base_ + "/api/v1/auth/introspect";
    req.header.Set("Content-Type", "application/json");
    json::object body;
    body["token"] = token;
    req.body = json::serialize(body);
    auto answer = Call(std::move(req), false);
    if (!answer) return Fail(Errorf("introspect token: {}", answer.error()));
    auto c = ParseIntrospection(*answer);
    if (!c && Is(c.error(), ErrInvalidResponse())) return Fail(ErrInvalidResponse());
    if (!c) return Fail(Errorf("introspect token: {}", c.error()));
    return c;
  });
  if (!claims) {
    Error cause = claims.error();
    if (auto causes = cause.Causes(); !causes.empty()) cause = causes.front();
    return Fail(cause);
  }
  return claims;
}

Result<std::string> ZarnexNetRestClient::GetShareToken(int64_t user_id) {
  httpclient::Request req;
  req.url = base_ + "/zc/v1/shared/token/" + std::to_string(user_id);
  auto answer = Call(std::move(req), true);
  if (!answer) return Fail(Errorf("get shared token: {}", answer.error()));
  if (TrimSpace(*answer).empty()) return Fail(ErrSharedTokenFailed());
  auto doc = ParseDoc(*answer, "share token");
  if (!doc) return Fail(Errorf("get shared token: {}", doc.error()));
  if (!doc->is_object()) return Fail(ErrSharedTokenFailed());
  std::string token;
  if (auto err = Text(doc->as_object(), "shareToken", token); err) return Fail(Errorf("get shared token: {}", err));
  if (token.empty()) return Fail(ErrSharedTokenFailed());
  return token;
}

Result<std::vector<DomainPermissions>> ZarnexNetRestClient::GetDomainPermissions(int64_t user_id) {
  httpclient::Request req;
  req.url = base_ + "/zc/v1/users/domains/permissions?userId=" + std::to_string(user_id);
  auto answer = Call(std::move(req), true);
  if (!answer) return Fail(Errorf("get domain permissions: {}", answer.error()));
  auto list = ParseDomainPermissions(*answer);
  if (!list) return Fail(Errorf("get domain permissions: {}", list.error()));
  return list;
}

// ---- the service ----

namespace {
constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

std::string_view StripBearer(std::string_view token) {
  if (token.starts_with("bearer ")) token.remove_prefix(7);
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  return token;
}
}  // namespace

Error ZarnexNetAuthService::FillUserAndTeam(ZarnexDataClaims& c, int64_t user_reroz_id, int64_t team_reroz_id) {
  auto user = accounts_->GetUserByRerozID(Context(), user_reroz_id);
  if (!user) {
    logger::Log().WithField("user_reroz_id", user_reroz_id).WithError(user.error()).Error(
        "failed to fetch user from the database");
    return Errorf("failed to fetch user from the database: {}", user.error());
  }
  if (user->empty()) {
    logger::Log().WithField("user_reroz_id", user_reroz_id).WithError(ErrAuthenticationFailed()).Error("user not found");
    return ErrAuthenticationFailed();
  }
  auto team = accounts_->GetTeamByRerozID(Context(), team_reroz_id);
  if (!team) {
    logger::Log().WithField("team_reroz_id", team_reroz_id).WithError(team.error()).Error(
        "failed to fetch team from the database");
    return Errorf("failed to fetch team from the database: {}", team.error());
  }
  if (team->first.empty()) {
    logger::Log().WithField("team_reroz_id", team_reroz_id).WithError(ErrAuthenticationFailed()).Error("team not found");
    return ErrAuthenticationFailed();
  }
  c.UserID = std::move(*user);
  c.TeamID = std::move(team->first);
  c.TeamName = std::move(team->second);
  return {};
}

Result<ZarnexDataClaims> ZarnexNetAuthService::AuthByZarnexNetToken(std::string_view token) {
  logger::Log().Debug("trying to perform authentication by ZarnexNet token");
  token = StripBearer(token);
  auto zn = cloud_->IntrospectToken(token);
  if (!zn) {
    logger::Log().WithError(zn.error()).Error("token introspection at ZarnexNet failed");
    return Fail(ErrTokenIntrospectionFailed());
  }
  logger::Log().Debug("token claims received from ZarnexNet");
  logger::Log()
      .WithField("zn_claims", fmt::format("{{domainId: {}, organizationId: {}, userId: {}, tokenType: {}, active: {}}}",
                                          zn->DomainID, zn->OrganizationID, zn->UserID, zn->TokenType, zn->Active))
      .Trace("claims from ZarnexNet");
  if (!zn->Active) {
    logger::Log().WithError(ErrAuthenticationFailed()).Debug("got inactive token");
    return Fail(Errorf("token is invalid: {}", ErrAuthenticationFailed()));
  }
  // Only the kinds that stand for a user's or a site's access open the back end: a refresh token
  // serves only to renew a login, and other kinds (device tokens) speak for nobody here.
  if (zn->TokenType != "accessToken" && zn->TokenType != "shareToken" && zn->TokenType != "domainToken") {
    logger::Log().WithField("token_type", zn->TokenType).Debug("token of a kind the back end does not take");
    return Fail(Errorf("token is invalid: {}", ErrAuthenticationFailed()));
  }
  if (zn->UserID == 0 && zn->OrganizationID == 0) {
    logger::Log().Debug("no ZarnexNet user information at token introspection result");
    return Fail(Errorf("token is invalid: {}", ErrAuthenticationFailed()));
  }
  if (zn->TokenType == "accessToken" && !zn->Permissions.CanReports && !zn->Permissions.CanViewDashboards) {
    logger::Log().WithError(ErrReportsOrDashboardsForbidden()).Debug(
        "no active ZarnexNet user permissions at token introspection result");
    return Fail(ErrReportsOrDashboardsForbidden());
  }
  ZarnexDataClaims c;
  c.UserRerozID = zn->UserID;
  c.TeamRerozID = zn->UserID;
  c.DomainID = zn->DomainID;
  c.TokenType = zn->TokenType;
  c.Permissions = zn->Permissions;
  if (zn->TokenType == "domainToken") {
    c.TeamID = std::string(kNilUUID);
  } else {
    if (auto err = FillUserAndTeam(c, c.UserRerozID, c.TeamRerozID); err) return Fail(err);
    auto perms = cloud_->GetDomainPermissions(c.UserRerozID);
    if (!perms) {
      logger::Log().WithField("user_reroz_id", c.UserRerozID).WithError(perms.error()).Error(
          "failed to get user permissions for domains from ZarnexNet");
      return Fail(Errorf("failed to get user permissions for domains from ZarnexNet: {}", perms.error()));
    }
    std::set<int64_t> seen;
    for (const auto& d : *perms) {
      if (seen.insert(d.DomainID).second) c.Domains.push_back(d.DomainID);
    }
  }
  logger::Log().Debug("authentication successfully performed by ZarnexNet token");
  logger::Log()
      .WithField("zd_claims", fmt::format("{{userId: {}, teamId: {}, userRerozId: {}, tokenType: {}}}", c.UserID,
                                          c.TeamID, c.UserRerozID, c.TokenType))
      .Trace("claims");
  return c;
}

Result<ZarnexDataClaims> ZarnexNetAuthService::AuthByZarnexNetUserID(int64_t reroz_user_id) {
  logger::Log().WithField("user_reroz_id", reroz_user_id).Debug("trying to authenticate user by ZarnexNet user id");
  ZarnexDataClaims c;
  c.UserRerozID = reroz_user_id;
  c.TeamRerozID = reroz_user_id;
  c.TokenType = "accessToken";
  if (auto err = FillUserAndTeam(c, reroz_user_id, reroz_user_id); err) return Fail(err);
  logger::Log().WithField("user_reroz_id", reroz_user_id).Debug("user successfully authenticated by ZarnexNet user id");
  return c;
}

Result<std::string> ZarnexNetAuthService::GetShareToken(int64_t reroz_user_id) {
  auto t = cloud_->GetShareToken(reroz_user_id);
  if (!t) return Fail(Errorf("get share token: {}", t.error()));
  return t;
}

}  // namespace zc::data::backend::auth
