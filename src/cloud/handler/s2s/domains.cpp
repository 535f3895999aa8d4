// The domain routes that zarnexdata, the configuration sync service and the hosting operator's
// provisioning peer call: domains by id and by user, their custom fields, the web-server URLs of
// their tunnel connections, and a hosted customer's user and domain made, found, deleted and
// restored.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cloud/appservices/domains/service.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/model/login/login.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/user/service.h"
#include "cloud/services/auth/saml_logins.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/strconv/strconv.h"
#include "common/strings.h"

namespace zc::s2s::records {

// A domain's id and name under the keys "ID" and "Name" (zarnexdata reads them so).
struct DomainBasicData {
  int64_t ID = 0;
  std::string Name;
};
struct GroupBasicData {
  int64_t ID = 0;
  std::string Name;
};
struct DomainsWithGroups {
  std::vector<DomainBasicData> Domains;           // "domains"
  std::optional<std::vector<GroupBasicData>> Groups;  // "groups", null when not asked for
};
struct UserDomainsAnswer {
  int64_t UserID = 0;         // "userId"
  DomainsWithGroups Domains;  // "domains"
};
struct ListDomainsByUserIDsRequest {
  std::vector<int64_t> UserIDs;  // "userIds"
};
struct DomainS2SConnInfoRequest {
  std::vector<int64_t> DomainIDs;  // "DomainIDs", matched without regard to case
};
struct DomainS2SConnInfo {
  int64_t ID = 0;                    // "id"
  std::string WebServerURL;          // "webServerURL"
  std::string InternalWebServerURL;  // "internalWebServerURL"
};
struct BasicDomainAnswer {
  int64_t ID = 0;
  std::string Name, Type;
};
// The provisioning peer's records.
struct ForRODERParams {
  std::optional<std::string> CustomerID;  // "customerId", required
};
struct DomainUserInfo {
  int64_t DomainOwnerID = 0;      // "domainOwnerId"
  std::optional<int64_t> DomainID;  // "domainId", required in a request
  int64_t UserID = 0;             // "userId", left out when 0
};
struct RODERResponse {
  int64_t UserID = 0;         // "userId"
  std::string UserName;       // "userName"
  int64_t DomainID = 0;       // "domainId"
  std::string AuthToken;      // "authToken"
  int64_t DomainOwnerID = 0;  // "domainOwnerId"
};

}  // namespace zc::s2s::records

template <>
struct zc::json::Describe<zc::s2s::records::DomainBasicData> {
  using T = zc::s2s::records::DomainBasicData;
  static constexpr auto fields = zc::Fields(Field("ID", &T::ID), Field("Name", &T::Name));
};
template <>
struct zc::json::Describe<zc::s2s::records::GroupBasicData> {
  using T = zc::s2s::records::GroupBasicData;
  static constexpr auto fields = zc::Fields(Field("ID", &T::ID), Field("Name", &T::Name));
};
template <>
struct zc::json::Describe<zc::s2s::records::DomainsWithGroups> {
  using T = zc::s2s::records::DomainsWithGroups;
  static constexpr auto fields = zc::Fields(Field("domains", &T::Domains), Field("groups", &T::Groups));
};
template <>
struct zc::json::Describe<zc::s2s::records::UserDomainsAnswer> {
  using T = zc::s2s::records::UserDomainsAnswer;
  static constexpr auto fields = zc::Fields(Field("userId", &T::UserID), Field("domains", &T::Domains));
};
template <>
struct zc::json::Describe<zc::s2s::records::ListDomainsByUserIDsRequest> {
  using T = zc::s2s::records::ListDomainsByUserIDsRequest;
  static constexpr auto fields = zc::Fields(Field("userIds", &T::UserIDs));
};
template <>
struct zc::json::Describe<zc::s2s::records::DomainS2SConnInfoRequest> {
  using T = zc::s2s::records::DomainS2SConnInfoRequest;
  static constexpr auto fields = zc::Fields(Field("DomainIDs", &T::DomainIDs));
};
template <>
struct zc::json::Describe<zc::s2s::records::DomainS2SConnInfo> {
  using T = zc::s2s::records::DomainS2SConnInfo;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("webServerURL", &T::WebServerURL),
                                            Field("internalWebServerURL", &T::InternalWebServerURL));
};
template <>
struct zc::json::Describe<zc::s2s::records::BasicDomainAnswer> {
  using T = zc::s2s::records::BasicDomainAnswer;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("name", &T::Name), Field("type", &T::Type));
};
template <>
struct zc::json::Describe<zc::s2s::records::ForRODERParams> {
  using T = zc::s2s::records::ForRODERParams;
  static constexpr auto fields = zc::Fields(Field("customerId", &T::CustomerID));
};
template <>
struct zc::json::Describe<zc::s2s::records::DomainUserInfo> {
  using T = zc::s2s::records::DomainUserInfo;
  static constexpr auto fields = zc::Fields(Field("domainOwnerId", &T::DomainOwnerID), Field("domainId", &T::DomainID),
                                            Field("userId", &T::UserID, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::s2s::records::RODERResponse> {
  using T = zc::s2s::records::RODERResponse;
  static constexpr auto fields =
      zc::Fields(Field("userId", &T::UserID), Field("userName", &T::UserName), Field("domainId", &T::DomainID),
                 Field("authToken", &T::AuthToken), Field("domainOwnerId", &T::DomainOwnerID));
};

namespace zc::s2s {

using namespace records;

namespace {

constexpr int64_t kMaxBodyBytes = 1024 * 1024;

Error BadRequest(const Error& cause = {}) {
  return cause ? apperror::NewValidationError("error.bad.request", "bad request", cause).Err()
               : apperror::NewValidationError("error.bad.request", "bad request").Err();
}

std::vector<DomainBasicData> Basic(const std::vector<model::Domain>& domains) {
  std::vector<DomainBasicData> out;
  out.reserve(domains.size());
  for (const auto& d : domains) out.push_back({d.ID, d.Name});
  return out;
}

}  // namespace

bool Handler::answerBadRequest(model::ZCContext& c, const Error& err) {
  if (!err) return false;
  c.Log().WithError(err).Warn("service-to-service request refused");
  c.ResponseJSONError(BadRequest(err), true);
  return true;
}

Result<std::vector<model::Domain>> Handler::domainsOfUser(model::DBContext& ctx, int64_t userID) {
  auto user = d_.Users->GetUserByID(ctx, userID);
  if (!user) {
    if (zc::Is(user.error(), store::ErrEntryNotFound())) return Fail(Errorf("user with id {} not found", userID));
    return Fail(user.error());
  }
  return d_.OlderDomains->ListDomainsByUser(ctx, *user);
}

// ---- domains ----

zc::openapi::Response Handler::ListAllDomainsBasicData(zc::openapi::RequestContext& rc,
                                                       api::ListAllDomainsBasicDataRequestObject) {
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  auto all = d_.Domains->ListAllDomainsBasicData(*ctx);
  if (answerBadRequest(c, all ? Error() : all.error())) return shared::Written();
  std::vector<DomainBasicData> out;
  out.reserve(all->size());
  for (const auto& d : *all) out.push_back({d.ID, d.Name});
  c.RenderJSON(http::StatusOK, zc::json::Marshal(out));
  return shared::Written();
}

zc::openapi::Response Handler::GetDomainBasicData(zc::openapi::RequestContext& rc,
                                                  api::GetDomainBasicDataRequestObject request) {
  if (!d_.OlderDomains) return NotImplemented(rc, "GetDomainBasicData");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  auto d = d_.OlderDomains->FindByIDBasicData(*ctx, request.DomainId);
  if (answerBadRequest(c, d ? Error() : d.error())) return shared::Written();
  c.RenderJSON(http::StatusOK, zc::json::Marshal(BasicDomainAnswer{d->ID, d->Name, d->Type}));
  return shared::Written();
}

zc::openapi::Response Handler::GetDomainFieldsValues(zc::openapi::RequestContext& rc,
                                                     api::GetDomainFieldsValuesRequestObject request) {
  if (!d_.OlderDomains) return NotImplemented(rc, "GetDomainFieldsValues");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  std::vector<model::DomainField> fields;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    auto got = d_.OlderDomains->GetDomainFieldsValues(tx, request.DomainId);
    if (!got) return got.error();
    fields = std::move(*got);
    return Error();
  });
  if (err) {
    c.ResponseJSONError(err);
    return shared::Written();
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(fields));
  return shared::Written();
}

// The web-server URLs of each listed domain's first tunnel connection.
zc::openapi::Response Handler::GetDomainsConnInfo(zc::openapi::RequestContext& rc,
                                                  api::GetDomainsConnInfoRequestObject) {
  if (!d_.ZrpConns) return NotImplemented(rc, "GetDomainsConnInfo");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  DomainS2SConnInfoRequest body;
  Error bound = zc::json::UnmarshalInto(rc.request.body, body);
  if (bound || body.DomainIDs.empty()) {
    c.Log().WithError(bound).Warn("error by reading domain ids from request");
    c.ResponseJSONError(apperror::NewValidationError("", "error by reading domain ids from request").Err(), true);
    return shared::Written();
  }
  answerFirstConnections<DomainS2SConnInfo>(c, body.DomainIDs, [](int64_t domainID, const model::ConnectionInfo& conn) {
    return DomainS2SConnInfo{domainID, conn.GetWebClientURL(), conn.GetInternalWebClientURL()};
  });
  return shared::Written();
}

// ---- zarnexdata ----

// One user's domains: with tree=true one level of his domain tree (the domains and groups under
// parentGroupId, the root level by default).
zc::openapi::Response Handler::ZarnexdataListDomains(zc::openapi::RequestContext& rc,
                                                     api::ZarnexdataListDomainsRequestObject) {
  if (!d_.OlderDomains || !d_.Users) return NotImplemented(rc, "ZarnexdataListDomains");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  const auto& q = rc.request.Query();
  auto userID = ParseID(q.Get("userId"));
  if (!userID) {
    answerBadRequest(c, q.Has("userId") ? Errorf("query parameter userId is not a number: {}", std::string(q.Get("userId")))
                                        : NewError("query parameter userId doesn't exist"));
    return shared::Written();
  }
  const auto tree = strconv::ParseBool(q.Get("tree"));
  auto ctx = c.ToAppContext();
  DomainsWithGroups out;
  if (tree && *tree) {
    const int64_t parent = ParseID(q.Get("parentGroupId")).value_or(0);
    auto user = d_.Users->GetUserByID(*ctx, *userID);
    if (answerBadRequest(c, user ? Error() : user.error())) return shared::Written();
    auto level = d_.OlderDomains->ListDomainsWithGroupsForUserNotTxInternal(*ctx, user->ID, parent);
    if (answerBadRequest(c, level ? Error() : level.error())) return shared::Written();
    for (const auto& d : level->Domains) {
      if (d) out.Domains.push_back({d->Domain.ID, d->Domain.Name});
    }
    out.Groups.emplace();
    for (const auto& g : level->DomainGroups) {
      if (g && g->DomainNode) out.Groups->push_back({g->DomainNode->ID, g->DomainNode->Name});
    }
  } else {
    auto domains = domainsOfUser(*ctx, *userID);
    if (answerBadRequest(c, domains ? Error() : domains.error())) return shared::Written();
    out.Domains = Basic(*domains);
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(out));
  return shared::Written();
}

// The domains of several users in the order asked; the first failure answers for all.
zc::openapi::Response Handler::ZarnexdataListDomainsOfUsers(zc::openapi::RequestContext& rc,
                                                            api::ZarnexdataListDomainsOfUsersRequestObject) {
  if (!d_.OlderDomains || !d_.Users) return NotImplemented(rc, "ZarnexdataListDomainsOfUsers");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  ListDomainsByUserIDsRequest body;
  if (answerBadRequest(c, zc::json::UnmarshalInto(rc.request.body, body))) return shared::Written();
  if (body.UserIDs.empty()) {
    c.ResponseJSONError(apperror::NewValidationError("body.param.not.set", "request body [userIds] must be set"));
    return shared::Written();
  }
  auto ctx = c.ToAppContext();
  std::vector<UserDomainsAnswer> out;
  out.reserve(body.UserIDs.size());
  for (int64_t id : body.UserIDs) {
    auto domains = domainsOfUser(*ctx, id);
    if (answerBadRequest(c, domains ? Error() : domains.error())) return shared::Written();
    out.push_back({id, {Basic(*domains), std::nullopt}});
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(out));
  return shared::Written();
}

// ---- the provisioning peer ----

// The user whose e-mail is the customer id at the operator's mail domain (made when missing)
// and a new managed domain named by the customer id, with its own token.
zc::openapi::Response Handler::RoderCreateUserAndDomain(zc::openapi::RequestContext& rc,
                                                        api::RoderCreateUserAndDomainRequestObject request) {
  if (!d_.OlderDomains || !d_.App) return NotImplemented(rc, "RoderCreateUserAndDomain");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  ForRODERParams body;
  Error bound = zc::json::UnmarshalInto(request.Body.Data(), body);
  if (!bound && (!body.CustomerID || body.CustomerID->empty())) bound = NewError("customerId is required");
  if (answerBadRequest(c, bound)) return shared::Written();
  const std::string mailDomain(TrimSpace(d_.Cfg.Auth().DarvellSamlMailDomain));
  if (mailDomain.empty()) {
    c.ResponseJSONError(NewError("ZARNEXCLOUD_AUTH_DARVELL_SAML_MAIL_DOMAIN is empty: the customers' users need a mail domain"));
    return shared::Written();
  }
  // The customer as his logins name him: an account made by an earlier provisioning is his own.
  const model::AuthUserInfo info = services::auth::CustomerUserInfo(*body.CustomerID, *body.CustomerID, mailDomain);
  auto ctx = c.ToAppContext();
  RODERResponse out;
  std::optional<model::User> made;
  bool again = false;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    // The peer sends a creation again when its answer was lost, and may send two at once: they
    // run one at a time under the domain tree's lock, and a customer who has his domain already
    // is answered with it, the one his logins and his deletion find.
    if (Error e = store::RolePQStore(*d_.Store).LockDomainTree(tx)) return e;
    auto user = d_.App->GetOrCreateUserByInfo(tx, info);
    if (!user) return user.error();
    if (user->second) made = user->first;
    auto had = d_.OlderDomains->FindSingleManagedByNameEnsure(tx, *body.CustomerID);
    if (!had) return had.error();
    if (*had && (*had)->IsTypeManaged() && (*had)->UserID.value_or(0) == user->first.ID) {
      again = true;
      out = {.UserID = user->first.ID,
             .UserName = user->first.Name,
             .DomainID = (*had)->ID,
             .AuthToken = d_.Tokens->GenerateDomainToken(**had)};
      return Error();
    }
    model::DomainCreateParams p;
    p.DomainType = model::DomainTypeManaged;
    p.DomainName = *body.CustomerID;
    p.RunProxy = std::make_shared<bool>(false);
    auto domain = d_.OlderDomains->CreateDomain(tx, &user->first, std::move(p));
    if (!domain) return domain.error();
    if (Error e = d_.Store->SetDomainAuditsAsApplied(tx, domain->ID)) return e;
    out = {.UserID = user->first.ID,
           .UserName = user->first.Name,
           .DomainID = domain->ID,
           .AuthToken = d_.Tokens->GenerateDomainToken(*domain)};
    return Error();
  });
  if (err) {
    c.Log().WithError(err).Error("CreateUserAndDomain failed");
    c.ResponseJSONError(err, true);
    return shared::Written();
  }
  if (made) d_.App->AfterUserMadeByInfo(*ctx, *made);
  if (d_.Metrics && !again) d_.Metrics->CountDomainCreated();
  c.Log().WithFields({{"userId", out.UserID}, {"domainId", out.DomainID}}).Debug("CreateUserOrgDomain");
  c.RenderJSON(http::StatusOK, zc::json::Marshal(out));
  return shared::Written();
}

// The one live managed domain named by the customer id (a site a user connected under that name
// is not the customer's): none and more than one are failures.
Result<model::Domain> Handler::customerDomain(model::DBContext& ctx, const std::string& customerID) {
  auto found = d_.OlderDomains->FindSingleManagedByNameEnsure(ctx, customerID);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(NewError(fmt::format("domains for {} not found", customerID)));
  return std::move(**found);
}

zc::openapi::Response Handler::RoderGetCustomerDomainUserID(zc::openapi::RequestContext& rc,
                                                            api::RoderGetCustomerDomainUserIDRequestObject request) {
  if (!d_.OlderDomains) return NotImplemented(rc, "RoderGetCustomerDomainUserID");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  c.Log().Debug("roder.GetCustomerDomainUserID");
  auto ctx = c.ToAppContext();
  RODERResponse out;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    auto domain = customerDomain(tx, request.CustomerId);
    if (!domain) return domain.error();
    out.UserID = domain->UserID.value_or(0);
    return Error();
  });
  if (err) {
    c.Log().WithError(err).Error("GetCustomerDomainUserID failed");
    c.ResponseJSONError(err, true);
    return shared::Written();
  }
  c.Log().WithField("response", zc::json::Marshal(out)).Debug("GetCustomerDomainUserID");
  c.RenderJSON(http::StatusOK, zc::json::Marshal(out));
  return shared::Written();
}

zc::openapi::Response Handler::RoderDeleteDomain(zc::openapi::RequestContext& rc, api::RoderDeleteDomainRequestObject request) {
  if (!d_.OlderDomains) return NotImplemented(rc, "RoderDeleteDomain");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  ForRODERParams body;
  Error bound = zc::json::UnmarshalInto(request.Body.Data(), body);
  if (!bound && (!body.CustomerID || body.CustomerID->empty())) bound = NewError("customerId is required");
  if (answerBadRequest(c, bound)) return shared::Written();
  auto ctx = c.ToAppContext();
  DomainUserInfo out;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    auto domain = customerDomain(tx, *body.CustomerID);
    if (!domain) return domain.error();
    if (Error e = d_.OlderDomains->DeleteDomain(tx, nullptr, nullptr, domain->ID)) return e;
    out = {.DomainID = domain->ID, .UserID = domain->UserID.value_or(0)};
    return Error();
  });
  if (err) {
    c.ResponseJSONError(err);
    return shared::Written();
  }
  if (d_.Metrics) d_.Metrics->CountDomainDeleted();
  c.RenderJSON(http::StatusOK, zc::json::Marshal(out));
  return shared::Written();
}

zc::openapi::Response Handler::RoderUnmarkDomainDeleted(zc::openapi::RequestContext& rc,
                                                        api::RoderUnmarkDomainDeletedRequestObject request) {
  if (!d_.OlderDomains) return NotImplemented(rc, "RoderUnmarkDomainDeleted");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  DomainUserInfo body;
  Error bound = zc::json::UnmarshalInto(request.Body.Data(), body);
  if (!bound && !body.DomainID) bound = NewError("domainId is required");
  if (answerBadRequest(c, bound)) return shared::Written();
  auto ctx = c.ToAppContext();
  return answerNullOr(c, d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) {
    return d_.OlderDomains->UnmarkDomainAsDeleted(tx, *body.DomainID);
  }));
}

zc::openapi::Response Handler::RoderDeleteUser(zc::openapi::RequestContext& rc, api::RoderDeleteUserRequestObject request) {
  if (!d_.OlderUsers) return NotImplemented(rc, "RoderDeleteUser");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  auto deleted = d_.OlderUsers->DeleteUser(*ctx, request.UserId);
  return answerNullOr(c, deleted ? Error() : deleted.error());
}

}  // namespace zc::s2s
