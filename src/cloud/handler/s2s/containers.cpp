// The hosted containers and sites for the system's services: a domain's containers (all, or those
// of one VMS node), the containers of a domain that a user may see, the container and site counts
// of a user's domains, the recalculation of a container's resources, and the one-off maintenance
// of the containers (multi-channel devices, archive sizes).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/model/site.h"
#include "cloud/model/user.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/site/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/store.h"
#include "common/json/codec.h"
#include "common/json/record.h"

namespace zc::s2s::records {

struct CutContainer {
  int64_t ID = 0;           // "id"
  std::string Name;         // "name"
  std::string VMSNodeName;  // "vmsNodeName"
};
struct BasicInfoContainer {
  int64_t ID = 0;      // "id"
  std::string Name;    // "name"
  std::string Status;  // "status", the container's state
};
struct ContainersCountAnswer {
  int64_t DomainID = 0;         // "domainId"
  int64_t ContainersCount = 0;  // "containersCount"
};
// The keys are the member names.
struct SitesCountAnswer {
  int64_t DomainID = 0;    // "DomainID"
  int64_t SitesCount = 0;  // "SitesCount"
};

}  // namespace zc::s2s::records

template <>
struct zc::json::Describe<zc::s2s::records::CutContainer> {
  using T = zc::s2s::records::CutContainer;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("name", &T::Name), Field("vmsNodeName", &T::VMSNodeName));
};
template <>
struct zc::json::Describe<zc::s2s::records::BasicInfoContainer> {
  using T = zc::s2s::records::BasicInfoContainer;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("name", &T::Name), Field("status", &T::Status));
};
template <>
struct zc::json::Describe<zc::s2s::records::ContainersCountAnswer> {
  using T = zc::s2s::records::ContainersCountAnswer;
  static constexpr auto fields =
      zc::Fields(Field("domainId", &T::DomainID), Field("containersCount", &T::ContainersCount));
};
template <>
struct zc::json::Describe<zc::s2s::records::SitesCountAnswer> {
  using T = zc::s2s::records::SitesCountAnswer;
  static constexpr auto fields = zc::Fields(Field("DomainID", &T::DomainID), Field("SitesCount", &T::SitesCount));
};

namespace zc::s2s {

using namespace records;

std::optional<int64_t> Handler::pathUserID(model::ZCContext& c, const std::string& text) {
  auto id = ParseID(text);
  if (!id) {
    c.ResponseJSONError(Errorf("failed parse user id [{}]", text));
    return std::nullopt;
  }
  if (*id == 0) {
    c.ResponseJSONError(NewError("user id can`t be empty"));
    return std::nullopt;
  }
  return id;
}

// Every failure, the service's included, is a bad request.
zc::openapi::Response Handler::GetDomainContainers(zc::openapi::RequestContext& rc,
                                                   api::GetDomainContainersRequestObject request) {
  if (!d_.Sites) return NotImplemented(rc, "GetDomainContainers");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  auto list = d_.Sites->ListContainersByParamsNotAuth(*ctx, request.DomainId, request.Params.NodeName.value_or(""));
  if (answerBadRequest(c, list ? Error() : list.error())) return shared::Written();
  std::vector<CutContainer> out;
  out.reserve(list->size());
  for (const auto& k : *list) out.push_back({k.ID, k.Name, k.VMSNodeName});
  c.RenderJSON(http::StatusOK, zc::json::Marshal(out));
  return shared::Written();
}

// The containers of a hosted domain that the user may view; every failure is a bad request.
zc::openapi::Response Handler::GetContainers(zc::openapi::RequestContext& rc, api::GetContainersRequestObject request) {
  if (!d_.Sites || !d_.Users) return NotImplemented(rc, "GetContainers");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  const int64_t userID = request.Params.UserId;
  auto user = d_.Users->GetUserByID(*ctx, userID);
  if (!user) {
    Error err = zc::Is(user.error(), store::ErrEntryNotFound()) ? Errorf("user with id {} not found", userID)
                                                                : user.error();
    answerBadRequest(c, err);
    return shared::Written();
  }
  auto list = d_.Sites->ListContainersForUserByDomainID(*ctx, *user, request.Params.DomainId);
  if (answerBadRequest(c, list ? Error() : list.error())) return shared::Written();
  std::vector<BasicInfoContainer> out;
  out.reserve(list->size());
  for (const auto& k : *list) out.push_back({k.ID, k.Name, std::string(model::ToString(k.Status))});
  c.RenderJSON(http::StatusOK, zc::json::Marshal(out));
  return shared::Written();
}

// Only the domains with live containers appear; [] for a user who reaches no domain.
zc::openapi::Response Handler::GetDomainsContainersCount(zc::openapi::RequestContext& rc,
                                                         api::GetDomainsContainersCountRequestObject request) {
  if (!d_.Sites || !d_.OlderDomains) return NotImplemented(rc, "GetDomainsContainersCount");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto id = pathUserID(c, request.UserId);
  if (!id) return shared::Written();
  auto ctx = c.ToAppContext();
  std::vector<ContainersCountAnswer> out;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    model::User user;
    user.ID = *id;
    auto domains = d_.OlderDomains->ListDomainsByUser(tx, user);
    if (!domains) return domains.error();
    if (domains->empty()) return Error();
    std::vector<int64_t> ids;
    ids.reserve(domains->size());
    for (const auto& d : *domains) ids.push_back(d.ID);
    auto counts = d_.Sites->GetDomainsContainersCountNotTx(tx, ids);
    if (!counts) return counts.error();
    for (const auto& n : *counts) out.push_back({n.DomainID, n.ContainersCount});
    return Error();
  });
  if (err) {
    c.ResponseJSONError(err);
    return shared::Written();
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(out));
  return shared::Written();
}

// Per domain the user reaches, the number of its sites; null when he reaches none.
zc::openapi::Response Handler::GetUserSitesCountByDomains(zc::openapi::RequestContext& rc,
                                                          api::GetUserSitesCountByDomainsRequestObject request) {
  if (!d_.Sites) return NotImplemented(rc, "GetUserSitesCountByDomains");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto id = pathUserID(c, request.UserId);
  if (!id) return shared::Written();
  auto ctx = c.ToAppContext();
  model::User user;
  user.ID = *id;
  auto counts = d_.Sites->GetSitesCountAffectedByUser(*ctx, user);
  if (!counts) {
    c.ResponseJSONError(counts.error());
    return shared::Written();
  }
  std::vector<SitesCountAnswer> out;
  out.reserve(counts->size());
  for (const auto& n : *counts) out.push_back({n.DomainID, n.SitesCount});
  c.RenderJSON(http::StatusOK, out.empty() ? std::string("null") : zc::json::Marshal(out));
  return shared::Written();
}

// The container waits in "updating" for the hosting manager's reply; an unknown one is a bad
// request.
zc::openapi::Response Handler::RecalculateSiteResources(zc::openapi::RequestContext& rc,
                                                        api::RecalculateSiteResourcesRequestObject request) {
  if (!d_.Sites) return NotImplemented(rc, "RecalculateSiteResources");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto id = ParseID(request.SiteId);
  if (!id) {
    // The caller's mistake, named.
    c.ResponseJSONError(apperror::NewValidationError("error.bad.request", fmt::format("failed parse site id [{}]", request.SiteId)).Err());
    return shared::Written();
  }
  auto ctx = c.ToAppContext();
  return answerNullOr(c, d_.Sites->RecalculateContainerResources(*ctx, *id));
}

zc::openapi::Response Handler::MigrateMultiChannelDevices(zc::openapi::RequestContext& rc,
                                                          api::MigrateMultiChannelDevicesRequestObject) {
  if (!d_.Sites) return NotImplemented(rc, "MigrateMultiChannelDevices");
  return runMaintenance(rc, "failed migrate container multichannel video devices",
                        [this](model::DBContext& ctx) { return d_.Sites->MigrateMultiChannelDevices(ctx); });
}

zc::openapi::Response Handler::UpdateContainerArchiveSize(zc::openapi::RequestContext& rc,
                                                          api::UpdateContainerArchiveSizeRequestObject) {
  if (!d_.Sites) return NotImplemented(rc, "UpdateContainerArchiveSize");
  return runMaintenance(rc, "failed update container archive size",
                        [this](model::DBContext& ctx) { return d_.Sites->UpdateActiveContainerArchiveSize(ctx); });
}

zc::openapi::Response Handler::runMaintenance(zc::openapi::RequestContext& rc, std::string_view failure,
                                              const std::function<Error(model::DBContext&)>& work) {
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  Error err = work(*ctx);
  if (err) c.Log().WithError(err).Error(failure);
  return answerNullOr(c, err);
}

}  // namespace zc::s2s
