// The answer to a site's tunnel agent that asks where to connect: which tunnel server, with which
// multiplexer and settings, or why not now. Attempts are counted per address, domain, VMS node
// and revisions by the service's limiter.
#include "cloud/appservices/domains/service.h"

#include <cmath>
#include <random>

#include <fmt/ranges.h>

#include "cloud/model/apperror/apperror.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/services/domain/service.h"
#include "cloud/store/postgres/errors.h"
#include "cloud/util/discovery/discovery.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "common/log.h"

namespace zc::appservices::domains {

namespace {

constexpr std::string_view kTooManyAttempts = "too.many.connection.attempts";

std::string AttemptKey(const GetZRPConnectAddrParams& p) {
  if (p.Body.Vms && !p.Body.Vms->NodeName.empty()) {
    return fmt::format("ip:{}-domainId:{}-NodeName:{}-ZrpRevisoion:{}-VmsRevision:{}", p.IP, p.DomainID,
                       p.Body.Vms->NodeName, p.Body.ZrpAgent.RevisionNumber, p.Body.Vms->RevisionNumber);
  }
  return fmt::format("ip:{}-domainId:{}", p.IP, p.DomainID);
}

std::string TunnelProtocol(const std::vector<std::string>& accepted) {
  for (const auto& a : accepted) {
    if (a == "smux") return "smux";
  }
  return "yamux";
}

}  // namespace

bool IsTooManyConnectionAttempts(const Error& err) {
  auto app = As<apperror::AppError>(err);
  return app && app->Key == kTooManyAttempts;
}

Result<std::pair<std::string, bool>> AppService::zrpConnectAddr(const model::Domain& domain, const std::string& area) {
  const auto& app = p_.Cfg->App();
  if (!app.GetZRPAddrNew) {
    if (area == "external") return std::make_pair(app.ZrpConnectionHost, app.ZrpConnectionSecured);
    if (area == "internal" || !app.ZrpConnectionInternalHost.empty()) {
      return std::make_pair(app.ZrpConnectionInternalHost, app.ZrpConnectionInternalSecured);
    }
    return std::make_pair(app.ZrpConnectionHost, app.ZrpConnectionSecured);
  }
  if (!p_.ServiceDiscovery) return Fail(NewError("failed search zrpserver: no service discovery"));
  const std::vector<std::string> tags{"domainType=" + domain.Type, "region=" + domain.GetRegion()};
  auto found = p_.ServiceDiscovery->Search("zarnexrp", tags);
  if (!found) return Fail(Errorf("failed search zrpserver: {}", found.error()));
  if (found->empty()) return Fail(NewError(fmt::format("zrpservers not found by tags: [{}]", fmt::join(tags, " "))));
  const discovery::ServiceInfo* pick = &found->front();
  if (found->size() > 1) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    pick = &(*found)[std::uniform_int_distribution<size_t>(0, found->size() - 1)(rng)];
  }
  auto addr = domain.IsTypeManaged() ? pick->GetAddressByTag("agent_lan") : pick->GetWanAddress();
  if (!addr || addr->empty()) {
    return Fail(NewError(fmt::format("not found zrpserver addr for domain {} with type: {} ", domain.ID, domain.Type)));
  }
  return std::make_pair(*addr, domain.IsTypeManaged() ? app.ZrpConnectionInternalSecured : app.ZrpConnectionSecured);
}

Result<DomainZrpConnectAddrInfo> AppService::ResolveZrpConnectInfo(model::DBContext& ctx,
                                                                   const GetZRPConnectAddrParams& p) {
  DomainZrpConnectAddrInfo out;
  auto domain = p_.DomainBLService->GetDomainByID(ctx, p.DomainID);
  if (!domain) {
    if (Is(domain.error(), store::ErrEntryNotFound())) {
      out.Reason = "domain.deleted.in.reroz";
      return out;
    }
    return Fail(Errorf("failed resolve zrp connect info: {}", domain.error()));
  }
  if (domain->IsTypeCorvial()) {
    // The reason travels with the error; the caller answers the error.
    return Fail(Errorf("connect forbidden for corvial domain: {}", NewError("forbidden domain type")));
  }
  const std::string key = AttemptKey(p);
  if (auto refused = limiter_->CheckRate(ctx.GetContext(), key)) {
    const auto wait = std::chrono::duration<double>(limiter_->GetTimeToPlusOne()).count();
    auto err = apperror::NewAppError(std::string(kTooManyAttempts),
                                     "zrpagent made too many connection attempts and is blocked for a while", refused)
                   .WithValue("RateTTLSec", std::to_string(static_cast<int64_t>(std::ceil(wait))))
                   .Err();
    ctx.Log().WithField("key", key).WithField("error", refused.Message()).Error(err.Message());
    return Fail(Errorf("fail to check rate limit during resolve zrp connection info, for domain id: {}, with error: {}",
                       p.DomainID, err));
  }
  if (p.Body.Vms && !p.Body.Vms->DomainVmsUID.empty() && p.Body.Vms->DomainVmsUID != domain->VmsUID.value_or("")) {
    model::DomainUpdateParams up;
    up.VmsDomainUID = p.Body.Vms->DomainVmsUID;
    if (auto err = p_.DomainBLService->UpdateDomain(ctx, *domain, up)) {
      return Fail(Errorf("failed update vmsUID: {}", Errorf("failed update vmsUID in DB: {}", err)));
    }
  }
  if (domain->IsTypeTunnelDevice()) {
    // The bridge's firmware report (BridgeFirmwareVersion) belongs to the video device service,
    // which this build does not carry; the connect answer does not depend on it.
    auto online = p_.ZrpBLService->IsDomainOnline(ctx, domain->ID);
    if (!online) return Fail(Errorf("failed check domain online: {}", online.error()));
    if (*online) {
      out.Reason = "video.device.already.online";
      return out;
    }
  }
  const auto& app = p_.Cfg->App();
  out.RunDataLoader = domain->RunDataLoader;
  out.RunProxy = domain->RunProxy;
  out.RunConfigSync = true;
  out.ZrpAgentPoolSize = app.ZrpAgentPoolSize;
  out.GetAllUnitsInterval = log::FormatDuration(app.ZrpAgentGetAllUnitsInterval);
  out.SyncSecurityIntervalMinutes = app.ZrpAgentSyncSecurityIntervalMinutes;
  out.SubscribeIPDeviceStateEvents = app.ZrpAgentSubscribeIPDeviceStateEvents;
  out.ZrpTunnelProtocol = TunnelProtocol(p.Body.AcceptZrpTunnelProtocol);
  auto addr = zrpConnectAddr(*domain, p.Body.Area);
  if (!addr) return Fail(Errorf("failed get zrpserver addr from service discovery service: {}", addr.error()));
  out.ZrpConnectAddr = addr->first;
  out.ZrpConnectSecured = addr->second;
  return out;
}

}  // namespace zc::appservices::domains
