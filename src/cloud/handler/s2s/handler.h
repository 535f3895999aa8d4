// The handler of the service-to-service API: the generated frame's interfaces, served by the
// operations of this module's sources (s2s.cpp: schemes, heartbeat, metrics, tokens, federation,
// migrations; zrp.cpp: the tunnel server's routes). Included by this module's sources only: it
// carries the generated frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/handler/s2s/api.h"
#include "cloud/handler/s2s/s2s.h"
#include "cloud/model/connection.h"
#include "cloud/model/zccontext/zccontext.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "common/http/admission.h"

namespace zc::s2s {

// The most of a media server's check that is read.
inline constexpr int64_t kMaxStreamingAuthBytes = 64 * 1024;

// A decimal 64-bit integer, the whole text (an optional sign, then digits; no other base).
std::optional<int64_t> ParseID(std::string_view text);

class Handler final : public api::StrictServerInterface, public api::AuthMiddleWares {
 public:
  Handler(Deps deps, std::shared_ptr<const http::ServiceAdmission> admission)
      : d_(std::move(deps)), admission_(std::move(admission)) {}

  void Mount(const http::RouteGroup& group);

  // ---- schemes (s2s.cpp) ----
  void ServiceAdmissionAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override;
  void AccessOrShareTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override;

  // ---- s2s.cpp ----
  zc::openapi::Response HeartbeatBackend(zc::openapi::RequestContext& rc, api::HeartbeatBackendRequestObject request) override;
  zc::openapi::Response Metrics(zc::openapi::RequestContext& rc, api::MetricsRequestObject) override;
  zc::openapi::Response GetSharedToken(zc::openapi::RequestContext& rc, api::GetSharedTokenRequestObject request) override;
  zc::openapi::Response GetUserDomainsPermissions(zc::openapi::RequestContext& rc,
                                                  api::GetUserDomainsPermissionsRequestObject request) override;
  zc::openapi::Response GetFederatePrometheus(zc::openapi::RequestContext& rc,
                                              api::GetFederatePrometheusRequestObject) override;
  zc::openapi::Response UserPasswordsMigrate(zc::openapi::RequestContext& rc,
                                             api::UserPasswordsMigrateRequestObject) override;
  zc::openapi::Response NotImplemented(zc::openapi::RequestContext& rc, std::string_view operation) override;

  // ---- federation.cpp: a VMS node's metrics through its tunnel ----
  zc::openapi::Response FederatePrometheus(zc::openapi::RequestContext& rc,
                                           api::FederatePrometheusRequestObject request) override;
  // ---- devices.cpp: the connect info behind a tunnel device's links ----
  zc::openapi::Response GetDeviceTunnelConnectInfo(zc::openapi::RequestContext& rc,
                                                   api::GetDeviceTunnelConnectInfoRequestObject request) override;
  zc::openapi::Response GetDeviceTunnelPosConnectInfo(zc::openapi::RequestContext& rc,
                                                      api::GetDeviceTunnelPosConnectInfoRequestObject request) override;
  // ---- streaming.cpp: the media server's check of a publisher's key ----
  zc::openapi::Response StreamingAuth(zc::openapi::RequestContext& rc, api::StreamingAuthRequestObject request) override;
  // ---- face lists (lists.cpp) ----
  zc::openapi::Response GetFacesPreviews(zc::openapi::RequestContext& rc, api::GetFacesPreviewsRequestObject) override;
  zc::openapi::Response GetFaceListsInternal(zc::openapi::RequestContext& rc,
                                             api::GetFaceListsInternalRequestObject) override;
  zc::openapi::Response SyncFaceLists(zc::openapi::RequestContext& rc, api::SyncFaceListsRequestObject) override;
  // ---- files (files.cpp) ----
  zc::openapi::Response UploadReport(zc::openapi::RequestContext& rc, api::UploadReportRequestObject) override;

  // ---- zrp.cpp: the tunnel server's routes ----
  zc::openapi::Response ZrpValidateDomainToken(zc::openapi::RequestContext& rc,
                                               api::ZrpValidateDomainTokenRequestObject request) override;
  zc::openapi::Response ZrpGetUserDomain(zc::openapi::RequestContext& rc, api::ZrpGetUserDomainRequestObject request) override;
  zc::openapi::Response ZrpGetTokenizeDomain(zc::openapi::RequestContext& rc,
                                             api::ZrpGetTokenizeDomainRequestObject request) override;
  zc::openapi::Response ZrpGetDomainsAddrs(zc::openapi::RequestContext& rc, api::ZrpGetDomainsAddrsRequestObject) override;

  // ---- domains.cpp: domains for zarnexdata and the configuration sync service, provisioning ----
  zc::openapi::Response ListAllDomainsBasicData(zc::openapi::RequestContext& rc,
                                                api::ListAllDomainsBasicDataRequestObject) override;
  zc::openapi::Response GetDomainBasicData(zc::openapi::RequestContext& rc, api::GetDomainBasicDataRequestObject request) override;
  zc::openapi::Response GetDomainFieldsValues(zc::openapi::RequestContext& rc,
                                              api::GetDomainFieldsValuesRequestObject request) override;
  zc::openapi::Response GetDomainsConnInfo(zc::openapi::RequestContext& rc, api::GetDomainsConnInfoRequestObject) override;
  zc::openapi::Response ZarnexdataListDomains(zc::openapi::RequestContext& rc, api::ZarnexdataListDomainsRequestObject) override;
  zc::openapi::Response ZarnexdataListDomainsOfUsers(zc::openapi::RequestContext& rc,
                                                     api::ZarnexdataListDomainsOfUsersRequestObject) override;
  // ---- users.cpp: the user list for zarnexdata ----
  zc::openapi::Response ZarnexdataGetUsers(zc::openapi::RequestContext& rc, api::ZarnexdataGetUsersRequestObject) override;
  zc::openapi::Response RoderCreateUserAndDomain(zc::openapi::RequestContext& rc,
                                                 api::RoderCreateUserAndDomainRequestObject request) override;
  zc::openapi::Response RoderGetCustomerDomainUserID(zc::openapi::RequestContext& rc,
                                                     api::RoderGetCustomerDomainUserIDRequestObject request) override;
  zc::openapi::Response RoderDeleteDomain(zc::openapi::RequestContext& rc, api::RoderDeleteDomainRequestObject request) override;
  zc::openapi::Response RoderUnmarkDomainDeleted(zc::openapi::RequestContext& rc,
                                                 api::RoderUnmarkDomainDeletedRequestObject request) override;
  zc::openapi::Response RoderDeleteUser(zc::openapi::RequestContext& rc, api::RoderDeleteUserRequestObject request) override;

  // ---- users.cpp: one user and a deleted user's return ----
  zc::openapi::Response GetUserInfo(zc::openapi::RequestContext& rc, api::GetUserInfoRequestObject request) override;
  zc::openapi::Response RoderUnmarkUserDeleted(zc::openapi::RequestContext& rc,
                                               api::RoderUnmarkUserDeletedRequestObject request) override;

  // ---- sync.cpp: a domain's security synchronisation ----
  zc::openapi::Response GetDomainAudits(zc::openapi::RequestContext& rc, api::GetDomainAuditsRequestObject request) override;
  zc::openapi::Response GetDomainDiff(zc::openapi::RequestContext& rc, api::GetDomainDiffRequestObject request) override;
  zc::openapi::Response DomainSync(zc::openapi::RequestContext& rc, api::DomainSyncRequestObject request) override;

  // ---- plates.cpp: plate lists ----
  zc::openapi::Response GetLPRListsInternal(zc::openapi::RequestContext& rc,
                                            api::GetLPRListsInternalRequestObject request) override;
  zc::openapi::Response GetLPRNumbersInfo(zc::openapi::RequestContext& rc, api::GetLPRNumbersInfoRequestObject request) override;
  zc::openapi::Response SyncLPRLists(zc::openapi::RequestContext& rc, api::SyncLPRListsRequestObject request) override;

  // ---- containers.cpp: hosted containers and sites ----
  zc::openapi::Response GetDomainContainers(zc::openapi::RequestContext& rc,
                                            api::GetDomainContainersRequestObject request) override;
  zc::openapi::Response GetContainers(zc::openapi::RequestContext& rc, api::GetContainersRequestObject request) override;
  zc::openapi::Response GetDomainsContainersCount(zc::openapi::RequestContext& rc,
                                                  api::GetDomainsContainersCountRequestObject request) override;
  zc::openapi::Response GetUserSitesCountByDomains(zc::openapi::RequestContext& rc,
                                                   api::GetUserSitesCountByDomainsRequestObject request) override;
  zc::openapi::Response RecalculateSiteResources(zc::openapi::RequestContext& rc,
                                                 api::RecalculateSiteResourcesRequestObject request) override;
  zc::openapi::Response MigrateMultiChannelDevices(zc::openapi::RequestContext& rc,
                                                   api::MigrateMultiChannelDevicesRequestObject) override;
  zc::openapi::Response UpdateContainerArchiveSize(zc::openapi::RequestContext& rc,
                                                   api::UpdateContainerArchiveSizeRequestObject) override;

 private:
  // The user of the request's token: a share token when X-Token-Type is exactly "shareToken",
  // otherwise an access token, whose session is read from the store (the tunnel server keeps the
  // answers of these routes).
  Result<model::User> resolveUserByToken(model::ZCContext& c, const std::string& token);
  // The shared not-authenticated error for every token refusal; other failures as they are.
  static void respondToAuthResult(model::ZCContext& c, const Error& err);
  // The routes whose every failure is a bad request: answers 400 "error.bad.request" with err as
  // the logged cause and tells true; false (nothing written) for no error.
  static bool answerBadRequest(model::ZCContext& c, const Error& err);
  // The routes that answer nothing of their own: the error answer for err, else 200 with the body
  // null.
  static zc::openapi::Response answerNullOr(model::ZCContext& c, const Error& err);
  // The live domains a user reaches; an unknown user is "user with id <id> not found".
  Result<std::vector<model::Domain>> domainsOfUser(model::DBContext& ctx, int64_t userID);
  // The one live managed domain named by a customer id (never a site a user connected): "domains
  // for <id> not found" when none, "too many domains with name <id>" when several.
  Result<model::Domain> customerDomain(model::DBContext& ctx, const std::string& customerID);
  // The path's domain id of the sync routes; nullopt after answering 400 "error.domainId.not.set"
  // for one that is missing, no number or 0.
  static std::optional<int64_t> syncDomainID(model::ZCContext& c, const std::string& text);
  // The path's user id of the count routes; nullopt after answering the internal error for one
  // that is no number or 0.
  static std::optional<int64_t> pathUserID(model::ZCContext& c, const std::string& text);
  // A maintenance route: work on the request's context, its failure logged at error level with
  // that text, then answerNullOr.
  zc::openapi::Response runMaintenance(zc::openapi::RequestContext& rc, std::string_view failure,
                                       const std::function<Error(model::DBContext&)>& work);
  // Runs fn in one transaction with the live domain of that id ("domain with id [<id>] not found",
  // answered 404, when there is none).
  Error inLiveDomain(model::DBContext& ctx, int64_t domainID,
                     const std::function<Error(model::DBContext&, const model::Domain&)>& fn);
  // The envelope of one record per listed domain that has a tunnel connection, made from its
  // first one; null when none of them has any.
  template <class T>
  void answerFirstConnections(model::ZCContext& c, const std::vector<int64_t>& ids,
                              const std::function<T(int64_t, const model::ConnectionInfo&)>& record);

  Deps d_;
  std::shared_ptr<const http::ServiceAdmission> admission_;
};

// Instantiated by the sources that answer with it, which include the JSON codec.
template <class T>
void Handler::answerFirstConnections(model::ZCContext& c, const std::vector<int64_t>& ids,
                                     const std::function<T(int64_t, const model::ConnectionInfo&)>& record) {
  auto conns = d_.ZrpConns->ListZrpDomainConnections(c.GetContext(), ids);
  if (!conns) return c.ResponseJSONError(conns.error());
  if (conns->empty()) return c.ResponseJSONSuccessStatusRaw(http::StatusOK, "null");
  std::vector<T> out;
  for (const auto& [domainID, set] : *conns) {
    if (!set.empty() && set.front()) out.push_back(record(domainID, *set.front()));
  }
  c.ResponseJSONSuccess(out);
}

}  // namespace zc::s2s
