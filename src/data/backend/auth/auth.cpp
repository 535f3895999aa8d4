/*
 * Turns a cloud token, or a bare cloud user id, into the claims the back end works with. A token
 * loses its prefix, is introspected through the memoizing cloud client, has its state, kind and
 * permissions judged, and is then joined with the local user and team and the cloud's domain
 * permissions; a domain token skips that join. The memo inside the client is state that calls
 * share, while the service holds just its two collaborators. ErrUnavailable keeps a check that
 * could not be made apart from a refusal.
 */
#include "data/backend/auth/auth.h"

#include <set>

#include <fmt/format.h>

#include "common/crypto/encryption.h"
#include "common/unavailable.h"
#include "data/client/zarnexnet.h"
#include "data/logger/logger.h"

namespace zc::data::backend::auth {
namespace {

// Ties a JSON name to the field it reports, so PermissionsJSON needs just a new row for a new
// flag. The two names can differ: canEditDashboardsInMarketplace reads
// CanCreateAndEditDashboardsInMarketplace.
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

}  // namespace

// Made on the first call and not deleted, so the reference stays valid even while other statics
// are destroyed at exit. The four functions below work the same way.
const Error& ErrAuthenticationFailed() {
  static const Error& e = *new Error(NewError("authentication failed"));
  return e;
}
const Error& ErrTokenIntrospectionFailed() {
  static const Error& e = *new Error(NewError("token introspection failed"));
  return e;
}
const Error& ErrReportsOrDashboardsForbidden() {
  static const Error& e = *new Error(NewError("reports or dashboards or both permissions forbidden"));
  return e;
}
const Error& ErrInvalidResponse() {
  static const Error& e = *new Error(NewError("invalid response"));
  return e;
}
const Error& ErrSharedTokenFailed() {
  static const Error& e = *new Error(NewError("shared token failed"));
  return e;
}

std::string PermissionsJSON(const UserPermissions& p) {
  std::string out = "{";
  for (const auto& f : kFlags) {
    if (!(p.*f.member)) continue;
    // A size over 1 means a flag already follows the brace. With CanReports and CanEditMonitoring
    // set the text becomes {"canEditMonitoring":true,"canReports":true}; with no flag set it is
    // {}.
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
  client::ZarnexNetRestClient::Options o;
  o.call_limit = opts.call_limit;
  o.service_token = opts.service_token;
  o.transport = opts.transport;
  auto cloud = client::ZarnexNetRestClient::New(*base, std::move(o));
  if (!cloud) return Fail(Errorf("parse zarnex net URL: {}", cloud.error()));
  return std::shared_ptr<ZarnexNetRestClient>(new ZarnexNetRestClient(std::move(*cloud), std::move(opts)));
}

ZarnexNetRestClient::ZarnexNetRestClient(std::shared_ptr<client::ZarnexNetRestClient> cloud, RestClientOptions opts)
    : cloud_(std::move(cloud)), memo_lifetime_(opts.memo_lifetime), memo_(opts.memo_lifetime) {}

Result<ZarnexNetClaims> ZarnexNetRestClient::IntrospectToken(const Context& ctx, std::string_view token) {
  // The memoizer names its key in its errors: a digest stands for the token.
  const std::string key = encryption::HexEncode(encryption::CalcSHA1(encryption::AsBytes(token)));
  // With the default lifetime a refusal is kept for 60 seconds, and so is a missing result object,
  // since ErrInvalidResponse does not count as unavailable.
  auto claims = memo_.Memoize(ctx, key, [&]() -> Result<ZarnexNetClaims> {
    auto c = cloud_->IntrospectJWT(token);
    if (!c) return Fail(c.error());
    if (!*c) return Fail(ErrInvalidResponse());
    return std::move(**c);
  }, [this](const Error& err) {
    // The cloud's answer about a token is kept; a cloud that gave none is asked again next time.
    return Is(err, ErrUnavailable()) ? std::chrono::nanoseconds::zero() : memo_lifetime_;
  });
  if (!claims) {
    Error cause = claims.error();
    // Takes the first cause out of the memoizer's error, which drops the text naming the key and
    // leaves the cloud's own failure. An error without causes is returned as it stands.
    if (auto causes = cause.Causes(); !causes.empty()) cause = causes.front();
    return Fail(cause);
  }
  return claims;
}

Result<std::string> ZarnexNetRestClient::GetShareToken(int64_t user_id) {
  auto token = cloud_->GetSharedToken(user_id);
  if (!token) return Fail(token.error());
  // An empty token without an error would look like success to the caller, so it becomes a failure
  // here.
  if (token->empty()) return Fail(ErrSharedTokenFailed());
  return token;
}

Result<std::vector<DomainPermissions>> ZarnexNetRestClient::GetDomainPermissions(int64_t user_id) {
  auto ids = cloud_->GetDomainPermissions(user_id);
  if (!ids) return Fail(ids.error());
  std::vector<DomainPermissions> out;
  for (int64_t id : *ids) out.push_back(DomainPermissions{id});
  return out;
}

// ---- the service ----

namespace {
// Cuts the prefix in these two spellings, 7 characters with the blank; "BEARER x" stays whole. The
// result is a view into the caller's text, which must outlive it.
std::string_view StripBearer(std::string_view token) {
  if (token.starts_with("bearer ")) token.remove_prefix(7);
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  return token;
}
}  // namespace

// Fills the claims only after both lookups have succeeded, so a failure leaves c as it was. A
// database failure keeps its cause in the error, while a missing user or team gives
// ErrAuthenticationFailed. An empty Error means success.
Error ZarnexNetAuthService::FillUserAndTeam(const Context& ctx, ZarnexDataClaims& c, int64_t user_reroz_id,
                                            int64_t team_reroz_id) {
  auto user = accounts_->GetUserByRerozID(ctx, user_reroz_id);
  if (!user) {
    logger::Log().WithField("user_reroz_id", user_reroz_id).WithError(user.error()).Error(
        "failed to fetch user from the database");
    return Errorf("failed to fetch user from the database: {}", user.error());
  }
  if (user->empty()) {
    logger::Log().WithField("user_reroz_id", user_reroz_id).WithError(ErrAuthenticationFailed()).Error("user not found");
    return ErrAuthenticationFailed();
  }
  auto team = accounts_->GetTeamByRerozID(ctx, team_reroz_id);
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

Result<ZarnexDataClaims> ZarnexNetAuthService::AuthByZarnexNetToken(const Context& ctx, std::string_view token) {
  logger::Log().Debug("trying to perform authentication by ZarnexNet token");
  // Done before introspection so that a token sent with and without the prefix shares one memo
  // entry.
  token = StripBearer(token);
  auto zn = cloud_->IntrospectToken(ctx, token);
  if (!zn) {
    logger::Log().WithError(zn.error()).Error("token introspection at ZarnexNet failed");
    // A cloud that could not be asked refuses no token, nor does the caller's own end: the
    // caller is to come again.
    if (Is(zn.error(), ErrUnavailable()) || (ctx.Done() && Is(zn.error(), ctx.Err()))) {
      // Keeps the usual text but carries ErrUnavailable, which lets the caller tell it from a
      // refusal. An ended ctx is not enough by itself: the error must also be the one ctx ended
      // with, or a refusal that arrives late would pass for an outage.
      return Fail(WrapWithText(ErrTokenIntrospectionFailed().Message(), {ErrUnavailable()}));
    }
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
  // One of the two ids is enough: UserID 0 with OrganizationID 5 goes on to the next check.
  if (zn->UserID == 0 && zn->OrganizationID == 0) {
    logger::Log().Debug("no ZarnexNet user information at token introspection result");
    return Fail(Errorf("token is invalid: {}", ErrAuthenticationFailed()));
  }
  // Either flag is enough, and the test is for access tokens alone: a shareToken or domainToken
  // goes on whatever its flags say.
  if (zn->TokenType == "accessToken" && !zn->Permissions.CanReports && !zn->Permissions.CanViewDashboards) {
    logger::Log().WithError(ErrReportsOrDashboardsForbidden()).Debug(
        "no active ZarnexNet user permissions at token introspection result");
    return Fail(ErrReportsOrDashboardsForbidden());
  }
  ZarnexDataClaims c;
  c.UserRerozID = zn->UserID;
  // The user's cloud id is also the key of the team lookup; the organization id is not carried
  // into the claims.
  c.TeamRerozID = zn->UserID;
  c.DomainID = zn->DomainID;
  c.TokenType = zn->TokenType;
  c.Permissions = zn->Permissions;
  if (zn->TokenType == "domainToken") {
    // No lookup is made for a domain token: UserID, TeamName and Domains keep their initial
    // values.
    c.TeamID = std::string(data::auth::kDomainTokenTeam);
  } else {
    if (auto err = FillUserAndTeam(ctx, c, c.UserRerozID, c.TeamRerozID); err) return Fail(err);
    // Not memoized, unlike the introspection, so changed rights are seen at the next check even
    // while the token's claims are still held. A failure here fails the whole check.
    auto perms = cloud_->GetDomainPermissions(c.UserRerozID);
    if (!perms) {
      logger::Log().WithField("user_reroz_id", c.UserRerozID).WithError(perms.error()).Error(
          "failed to get user permissions for domains from ZarnexNet");
      return Fail(Errorf("failed to get user permissions for domains from ZarnexNet: {}", perms.error()));
    }
    std::set<int64_t> seen;
    for (const auto& d : *perms) {
      // The insertion succeeds at the first sight of an id, so 3, 7, 3 becomes 3, 7 with the
      // cloud's order kept.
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

// No token is examined here, so the caller must have established the id by other means. Domains,
// DomainID and the flags are left at their initial values.
Result<ZarnexDataClaims> ZarnexNetAuthService::AuthByZarnexNetUserID(const Context& ctx, int64_t reroz_user_id) {
  logger::Log().WithField("user_reroz_id", reroz_user_id).Debug("trying to authenticate user by ZarnexNet user id");
  ZarnexDataClaims c;
  c.UserRerozID = reroz_user_id;
  c.TeamRerozID = reroz_user_id;
  c.TokenType = "accessToken";
  if (auto err = FillUserAndTeam(ctx, c, reroz_user_id, reroz_user_id); err) return Fail(err);
  logger::Log().WithField("user_reroz_id", reroz_user_id).Debug("user successfully authenticated by ZarnexNet user id");
  return c;
}

Result<std::string> ZarnexNetAuthService::GetShareToken(int64_t reroz_user_id) {
  auto t = cloud_->GetShareToken(reroz_user_id);
  if (!t) return Fail(Errorf("get share token: {}", t.error()));
  return t;
}

}  // namespace zc::data::backend::auth
