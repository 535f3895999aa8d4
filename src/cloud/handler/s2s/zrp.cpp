// The tunnel server's routes: the check of a new agent connection, a user's rights in a domain
// for the public side, a domain's VMS access for the internal side, and the tunnel servers that
// hold the connections of domains.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/appservices/domains/service.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/service/auth/service.h"
#include "cloud/service/domain/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/text.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/xid.h"

namespace zc::s2s::records {

// What the tunnel server sends of a new agent connection.
struct ZrpDomainToken {
  std::string SignToken;  // "signToken"
  bool IsJWT = false;     // "isJWT"
  std::string NodeName;   // "nodeName"
};
struct ZRPValidationAnswer {
  std::string Key;         // "key"
  int64_t DeviceType = 0;  // "deviceType": 1 for a camera behind a device tunnel
  std::string AuthError;   // "auth_error"
};
// The tunnel server that holds a domain's first connection.
struct ZRPADDRsResult {
  int64_t DomainID = 0;             // "domainId"
  std::string ZrpServerS2sAddr;     // "zrpServerS2sAddr"
  std::string ZrpServerPublicAddr;  // "zrpServerPublicAddr"
};

}  // namespace zc::s2s::records

template <>
struct zc::json::Describe<zc::s2s::records::ZrpDomainToken> {
  using T = zc::s2s::records::ZrpDomainToken;
  static constexpr auto fields =
      zc::Fields(Field("signToken", &T::SignToken), Field("isJWT", &T::IsJWT), Field("nodeName", &T::NodeName));
};
template <>
struct zc::json::Describe<zc::s2s::records::ZRPValidationAnswer> {
  using T = zc::s2s::records::ZRPValidationAnswer;
  static constexpr auto fields =
      zc::Fields(Field("key", &T::Key), Field("deviceType", &T::DeviceType), Field("auth_error", &T::AuthError));
};
template <>
struct zc::json::Describe<zc::s2s::records::ZRPADDRsResult> {
  using T = zc::s2s::records::ZRPADDRsResult;
  static constexpr auto fields = zc::Fields(Field("domainId", &T::DomainID), Field("zrpServerS2sAddr", &T::ZrpServerS2sAddr),
                                            Field("zrpServerPublicAddr", &T::ZrpServerPublicAddr));
};
// The domain record under "Domain", beside the user's VMS token and permission names.
template <>
struct zc::json::Describe<zc::appservices::domains::UserDomain> {
  using T = zc::appservices::domains::UserDomain;
  static constexpr auto fields =
      zc::Fields(Field("Domain", &T::Domain), Field("token", &T::Token), Field("permissions", &T::Permissions));
};
template <>
struct zc::json::Describe<zc::appservices::domains::TunnelDeviceDomainListWithPerms> {
  using T = zc::appservices::domains::TunnelDeviceDomainListWithPerms;
  static constexpr auto fields =
      zc::Fields(Field("domain_id", &T::DomainID), Field("perms", &T::Perms), Field("isFullAccess", &T::IsFullAccess));
};
template <>
struct zc::json::Describe<zc::appservices::domains::UserDomainResponse> {
  using T = zc::appservices::domains::UserDomainResponse;
  static constexpr auto fields =
      zc::Fields(Field("domain", &T::Domain, kOmitEmpty), Field("deviceWithPerms", &T::DeviceWithPerms, kOmitEmpty),
                 Field("login", &T::Login, kOmitEmpty), Field("password", &T::Password, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::appservices::domains::UserDomainsResponse> {
  using T = zc::appservices::domains::UserDomainsResponse;
  static constexpr auto fields =
      zc::Fields(Field("domains", &T::Domains), Field("userTunnelDeviceDomainIdsWithPerms", &T::UserTunnelDeviceDomainIDsWithPerms),
                 Field("login", &T::Login), Field("password", &T::Password));
};

namespace zc::s2s {

using namespace records;

namespace {

// The width of the node name's column.
constexpr size_t kMaxNodeNameCharacters = 256;

// Whether the answer grants the user anything in the domain: permission names in a VMS domain,
// full access or device permissions in a tunnel device's domain.
bool GrantsAnything(const appservices::domains::UserDomainResponse& r) {
  if (r.Domain) return !r.Domain->Permissions.empty();
  if (r.DeviceWithPerms) return r.DeviceWithPerms->IsFullAccess || !r.DeviceWithPerms->Perms.empty();
  return false;
}

// "1, 2,3" as ids: blanks are dropped, every piece between commas must be a decimal id.
std::optional<std::vector<int64_t>> ParseIDList(std::string_view text) {
  std::string compact;
  for (char ch : text) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f') compact += ch;
  }
  std::vector<int64_t> ids;
  std::string_view rest = compact;
  for (;;) {
    const size_t comma = rest.find(',');
    auto id = ParseID(rest.substr(0, comma));
    if (!id) return std::nullopt;
    ids.push_back(*id);
    if (comma == std::string_view::npos) return ids;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

// A site's agent has connected to a tunnel server, which asks whether it may stay and under which
// key: the agent's domain token must be of the domain it names.
zc::openapi::Response Handler::ZrpValidateDomainToken(zc::openapi::RequestContext& rc,
                                                      api::ZrpValidateDomainTokenRequestObject request) {
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  if (!d_.OlderDomains) return NotImplemented(rc, "ZrpValidateDomainToken");
  auto domainID = ParseID(rc.request.header.Get("X-ZarnexReroz-DomainId"));
  if (!domainID) {
    c.ResponseJSONError(apperror::NewValidationError("", "unable to parse domain id from header").Err());
    return shared::Written();
  }
  ZrpDomainToken token;
  if (auto err = zc::json::UnmarshalInto(request.Body.Data(), token)) {
    c.ResponseJSONError(apperror::NewValidationError("", "unable to bind zrp domain token", err).Err());
    return shared::Written();
  }
  // A node's name is kept in a column of 256 characters: a longer one is the agent's mistake.
  if (util::Characters(token.NodeName) > kMaxNodeNameCharacters) {
    c.ResponseJSONError(apperror::NewValidationError(
                            "error.bad.request", fmt::format("nodeName is longer than {} characters", kMaxNodeNameCharacters))
                            .Err());
    return shared::Written();
  }
  auto ctx = c.ToAppContext();
  auto domain = d_.OlderDomains->GetDomainAnyByID(*ctx, *domainID);
  if (!domain) {
    // An id that names no domain is the caller's mistake (the agent tells its own id).
    c.ResponseJSONError(zc::Is(domain.error(), store::ErrEntryNotFound())
                            ? apperror::NewNotFoundError("error.not.found", "domain not found", domain.error()).Err()
                            : domain.error());
    return shared::Written();
  }
  // A deleted domain's agent is told so and kept out.
  if (domain->HistoryTime) {
    c.ResponseJSONSuccess(ZRPValidationAnswer{.Key = zc::RandomID(), .AuthError = "domain.in.history"});
    return shared::Written();
  }
  int64_t deviceType = 0;
  if (domain->IsTypeTunnelDevice()) {
    auto device = d_.Store->GetTunnelDeviceByDomainID(*ctx, domain->ID);
    if (!device) {
      c.ResponseJSONError(device.error());
      return shared::Written();
    }
    if (device->Type && *device->Type == "camera") deviceType = 1;
  }
  if (!token.IsJWT) {
    // Only domain tokens are taken; an agent that signs otherwise is refused as a bad request.
    c.ResponseJSONError(apperror::NewValidationError("error.bad.request", "bad sign token format").Err());
    return shared::Written();
  }
  auto checked = d_.OlderDomains->ValidateConnectZrpDomainJWTTokenNotTx(*ctx, *domain, token.SignToken, token.NodeName);
  if (!checked) {
    c.ResponseJSONError(checked.error());
    return shared::Written();
  }
  c.ResponseJSONSuccess(ZRPValidationAnswer{.Key = checked->Key, .DeviceType = deviceType});
  return shared::Written();
}

// The user of the request's token (checked by the route's scheme) and what he holds in the
// domain: the bare answer the public side of the tunnel judges a request by. A user who holds
// nothing there is refused: the answer would carry his VMS credentials for a domain he may not see.
zc::openapi::Response Handler::ZrpGetUserDomain(zc::openapi::RequestContext& rc, api::ZrpGetUserDomainRequestObject request) {
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto user = c.GetUserFromContext();
  if (!user) {
    c.ResponseJSONError(NewError("no authenticated user in the request"));
    return shared::Written();
  }
  auto ctx = c.ToAppContext();
  auto got = d_.Domains->GetZrpUserDomainResponseV2(*ctx, *user, request.DomainId);
  if (!got) {
    if (zc::Is(got.error(), store::ErrEntryNotFound())) {
      c.Log().WithError(got.error()).Warn("tunnel asked for a domain that is not there");
      c.RenderJSON(http::StatusNotFound, zc::json::Marshal(got.error().Message()));
      return shared::Written();
    }
    c.ResponseJSONError(got.error());
    return shared::Written();
  }
  if (!GrantsAnything(*got)) {
    c.Log().WithFields({{"userId", user->ID}, {"domainId", request.DomainId}})
        .Info("tunnel access refused: the user holds nothing in the domain");
    c.ResponseJSONError(apperror::ErrForbidden(), true);
    return shared::Written();
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(*got));
  return shared::Written();
}

// A domain's VMS access as seen by the user of the request's token; without a token (a request
// of the system's own services, admitted by the route's scheme) the domain's creator's. A token
// that does not verify is refused, never taken for no token.
zc::openapi::Response Handler::ZrpGetTokenizeDomain(zc::openapi::RequestContext& rc,
                                                    api::ZrpGetTokenizeDomainRequestObject request) {
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  std::optional<model::User> user;
  if (const std::string token = c.GetAuthToken(); !token.empty()) {
    auto resolved = resolveUserByToken(c, token);
    if (!resolved) {
      c.Log().WithError(resolved.error()).Warn("failed to resolve user from auth token");
      respondToAuthResult(c, resolved.error());
      return shared::Written();
    }
    user = std::move(*resolved);
  }
  auto ctx = c.ToAppContext();
  auto got = d_.Domains->GetTokenizeDomain(*ctx, user ? &*user : nullptr, request.DomainId);
  if (!got) {
    c.ResponseJSONError(got.error());
    return shared::Written();
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(*got));
  return shared::Written();
}

// For each listed domain that has a connection, the tunnel server of its first one.
zc::openapi::Response Handler::ZrpGetDomainsAddrs(zc::openapi::RequestContext& rc, api::ZrpGetDomainsAddrsRequestObject) {
  if (!d_.ZrpConns) return NotImplemented(rc, "ZrpGetDomainsAddrs");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto query = rc.request.Query();
  auto ids = query.Has("domainIds") ? ParseIDList(query.Get("domainIds")) : std::nullopt;
  if (!ids) {
    c.ResponseJSONError(apperror::NewValidationError("", "error by reading domain ids from param").Err());
    return shared::Written();
  }
  answerFirstConnections<ZRPADDRsResult>(c, *ids, [](int64_t domainID, const model::ConnectionInfo& conn) {
    return ZRPADDRsResult{.DomainID = domainID,
                          .ZrpServerS2sAddr = conn.ZRPInstanceS2SAddress,
                          .ZrpServerPublicAddr = conn.ZRPInstanceAddress};
  });
  return shared::Written();
}


}  // namespace zc::s2s
