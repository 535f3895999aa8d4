// The answer to a site's tunnel agent that asks where to connect: which tunnel server, with which
// multiplexer and settings, or why not now. Attempts are counted per address, domain, VMS node
// and revisions by the service's limiter.
#include "cloud/appservices/domains/service.h"

#include "cloud/appservices/domains/core.h"



#include "cloud/errors/store.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/services/domain/service.h"

namespace zc::appservices::domains {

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
  if (auto refused = core_->CheckConnectRate(ctx, ConnectAttemptKey(p), Layer::Newer)) {
    return Fail(Errorf("fail to check rate limit during resolve zrp connection info, for domain id: {}, with error: {}",
                       p.DomainID, refused));
  }
  if (p.Body.Vms && !p.Body.Vms->DomainVmsUID.empty() && p.Body.Vms->DomainVmsUID != domain->VmsUID.value_or("")) {
    model::DomainUpdateParams up;
    up.VmsDomainUID = p.Body.Vms->DomainVmsUID;
    if (auto err = p_.DomainBLService->UpdateDomain(ctx, *domain, up)) {
      return Fail(Errorf("failed update vmsUID: {}", Errorf("failed update vmsUID in DB: {}", err)));
    }
  }
  if (domain->IsTypeTunnelDevice()) {
    if (p.Body.BridgeFirmwareVersion && p_.DeviceBLService) {
      if (auto err = p_.DeviceBLService->CompleteVideoDeviceFirmwareUpdating(ctx, domain->ID,
                                                                             *p.Body.BridgeFirmwareVersion)) {
        return Fail(Errorf("failed process device firmware updating completed: {}", err));
      }
    }
    auto online = p_.ZrpBLService->IsDomainOnline(ctx, domain->ID);
    if (!online) return Fail(Errorf("failed check domain online: {}", online.error()));
    if (*online) {
      out.Reason = "video.device.already.online";
      return out;
    }
  }
  return core_->ConnectReply(*domain, p.Body);
}

}  // namespace zc::appservices::domains
