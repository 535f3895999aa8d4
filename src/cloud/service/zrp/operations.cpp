// The operations run on a domain's VMS servers and device bridges: each chooses its connection
// (or one per node) with a runner of service.cpp, calls the agent or bridge client through it and
// words a failure in its own terms, naming the VMS node and the connection key.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cloud/service/zrp/service.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/bridge_client.h"

namespace zc::service::tunnel {

namespace {

// "<what> by node <node>, with conn key <key>: <cause>"
Error ByNode(std::string_view what, const model::ConnectionInfo& conn, const Error& cause) {
  return Errorf("{} by node {}, with conn key {}: {}", what, conn.GetVMSNodeName(), conn.ConnKey, cause);
}

// "<what> with node-name <node>, with conn key <key>: <cause>"
Error WithNodeName(std::string_view what, const model::ConnectionInfo& conn, const Error& cause) {
  return Errorf("{} with node-name {}, with conn key {}: {}", what, conn.GetVMSNodeName(), conn.ConnKey, cause);
}

// The action that runs call and words its failure with ByNode.
Action Worded(std::string_view what, std::function<Error(const Context&, const model::ConnectionInfo&)> call) {
  return [what = std::string(what), call = std::move(call)](const Context& c, const model::ConnectionInfo& conn) {
    if (Error err = call(c, conn)) return ByNode(what, conn, err);
    return Error();
  };
}

log::Logger DomainLog(model::DBContext& ctx, int64_t domainID) { return ctx.Log().WithField("domainId", domainID); }

// What get answers through the domain's first connection, its failure worded with ByNode.
template <class T, class Get>
Result<T> FetchByNode(Service& s, model::DBContext& ctx, int64_t domainID, std::string_view what, Get get) {
  T out;
  Error err = s.DoWithAnyRerozClientConnection(
      ctx, domainID, Worded(what, [&](const Context& c, const model::ConnectionInfo& conn) {
        auto got = get(c, conn);
        if (!got) return got.error();
        out = std::move(*got);
        return Error();
      }));
  if (err) return Fail(std::move(err));
  return out;
}

}  // namespace

// ---- the VMS servers ----

Error Service::UpdateDomainSecurity(model::DBContext& ctx, const model::Domain& domain, const model::Sync& sync,
                                   const std::function<Error()>& beforeSend) {
  // The change set's log form carries logins, e-mails, ids and flags, never a password.
  ctx.Log().Debug("generated security changeSet: \n " + sync.Diffs.String());
  return DoWithAnyRerozClientConnection(
      ctx, domain.ID, Worded("failed apply security change set", [&](const Context& c, const model::ConnectionInfo& conn) {
        if (beforeSend) {
          if (Error err = beforeSend()) return err;
        }
        return p_.Agents->ApplyDomainSecurityConfig(c, conn, sync);
      }));
}

Error Service::UpdateDomainFriendlyName(model::DBContext& ctx, const model::Domain& domain, const std::string& name) {
  DomainLog(ctx, domain.ID).WithField("newDomainName", name).Debug("change domain friendly name");
  return DoWithAnyRerozClientConnection(
      ctx, domain.ID, Worded("failed edit domain name", [&](const Context& c, const model::ConnectionInfo& conn) {
        return p_.Agents->EditDomain(c, conn, name);
      }));
}

Error Service::ChangeDomainDataLoaderState(model::DBContext& ctx, const model::Domain& domain, bool enabled) {
  return DoWithAllNodesSequential(
      ctx, domain.ID,
      Worded("failed change data loader state", [&](const Context& c, const model::ConnectionInfo& conn) {
        return p_.Agents->ChangeDataLoaderState(c, conn, enabled);
      }));
}

Error Service::SyncFaces(model::DBContext& ctx, const model::Domain& domain) {
  return DoWithAllNodesParallel(ctx, domain.ID,
                                Worded("failed sync faces", [this](const Context& c, const model::ConnectionInfo& conn) {
                                  return p_.Agents->SyncFaces(c, conn);
                                }));
}

Error Service::SyncLPR(model::DBContext& ctx, const model::Domain& domain) {
  return DoWithAllNodesParallel(ctx, domain.ID,
                                Worded("failed sync LPRs", [this](const Context& c, const model::ConnectionInfo& conn) {
                                  return p_.Agents->SyncLPR(c, conn);
                                }));
}

Error Service::UnbindVMS(model::DBContext& ctx, int64_t domainID) {
  return DoWithAnyRerozClientConnection(
      ctx, domainID, Worded("failed unbind vms", [this](const Context& c, const model::ConnectionInfo& conn) {
        return p_.Agents->UnbindVMS(c, conn);
      }));
}

Result<model::NodeBackupInfo> Service::MakeBackup(model::DBContext& ctx, const model::ConnectionInfo& conn) {
  auto made = p_.Agents->MakeBackup(ctx.GetContext(), conn);
  if (!made) return Fail(ByNode("failed make backup", conn, made.error()));
  return made;
}

Result<zrpagent::httpclient::BackupPiece> Service::PartialDownloadBackup(model::DBContext& ctx, int64_t start,
                                                                         int64_t length,
                                                                         const model::ConnectionInfo& conn) {
  auto got = p_.Agents->PartialDownloadBackup(ctx.GetContext(), conn, start, length);
  if (!got) return Fail(ByNode("failed partial backup download", conn, got.error()));
  return got;
}

Error Service::RestoreBackup(model::DBContext& ctx, const model::ConnectionInfo& conn, const std::string& restoreType,
                             const model::NodeBackupInfo& info, std::string archive) {
  if (Error err = p_.Agents->RestoreBackup(ctx.GetContext(), conn, restoreType, info, std::move(archive))) {
    return ByNode("failed restore backup", conn, err);
  }
  return {};
}

Result<std::string> Service::CreateDeviceCamera(model::DBContext& ctx, const model::Domain& domain,
                                                const model::DeviceTunnel& device) {
  std::string uid;
  Error err = DoWithAnyRerozClientConnection(ctx, domain.ID, [&](const Context& c, const model::ConnectionInfo& conn) {
    auto made = p_.Agents->CreateDeviceCamera(c, conn, device);
    if (!made) return Errorf("failed create device camera with conn key {}: {}", conn.ConnKey, made.error());
    uid = std::move(*made);
    return Error();
  });
  if (err) return Fail(std::move(err));
  return uid;
}

Error Service::ChangeDeviceCameraParams(model::DBContext& ctx, const model::Domain& domain,
                                        const model::ChangeDeviceCameraParams& params) {
  return DoWithAnyRerozClientConnection(ctx, domain.ID, [&](const Context& c, const model::ConnectionInfo& conn) {
    if (Error err = p_.Agents->ChangeDeviceCameraParams(c, conn, params)) {
      return Errorf("failed change device camera params with uid {} with conn key {}: {}", params.Uid, conn.ConnKey,
                    err);
    }
    return Error();
  });
}

Error Service::DeleteDeviceCamera(model::DBContext& ctx, const model::Domain& domain, const std::string& uid) {
  return DoWithAnyRerozClientConnection(ctx, domain.ID, [&](const Context& c, const model::ConnectionInfo& conn) {
    if (Error err = p_.Agents->DeleteDeviceCamera(c, conn, uid)) {
      return Errorf("failed delete device camera with uid {} with conn key {}: {}", uid, conn.ConnKey, err);
    }
    return Error();
  });
}

// ---- device bridges ----

Result<zrpmodels::NTPInfo> Service::GetNTP(model::DBContext& ctx, const model::Domain& domain) {
  DomainLog(ctx, domain.ID).Debug("getting NTP");
  return FetchByNode<zrpmodels::NTPInfo>(*this, ctx, domain.ID, "failed get NTP",
                                         [this](const Context& c, const model::ConnectionInfo& conn) {
                                           return p_.Bridges->GetNTP(c, conn);
                                         });
}

Error Service::SetNTP(model::DBContext& ctx, const model::Domain& domain, const zrpmodels::NTPInfo& info) {
  DomainLog(ctx, domain.ID).Debug("setting NTP");
  return DoWithAnyRerozClientConnection(
      ctx, domain.ID, Worded("failed set NTP", [&](const Context& c, const model::ConnectionInfo& conn) {
        return p_.Bridges->SetNTP(c, conn, info);
      }));
}

Result<zrpmodels::TimeZoneInfo> Service::GetTimeZone(model::DBContext& ctx, const model::Domain& domain) {
  DomainLog(ctx, domain.ID).Debug("getting time zone");
  return FetchByNode<zrpmodels::TimeZoneInfo>(*this, ctx, domain.ID, "failed get time zone",
                                              [this](const Context& c, const model::ConnectionInfo& conn) {
                                                return p_.Bridges->GetTimeZone(c, conn);
                                              });
}

Error Service::SetTimeZone(model::DBContext& ctx, const model::Domain& domain, const zrpmodels::TimeZoneInfo& info) {
  DomainLog(ctx, domain.ID).Debug("setting time zone");
  return DoWithAnyRerozClientConnection(
      ctx, domain.ID, Worded("failed set time zone", [&](const Context& c, const model::ConnectionInfo& conn) {
        return p_.Bridges->SetTimeZone(c, conn, info);
      }));
}

Error Service::RebootDevice(model::DBContext& ctx, const model::Domain& domain) {
  DomainLog(ctx, domain.ID).Debug("rebooting device");
  return DoWithAnyRerozClientConnection(ctx, domain.ID, [this](const Context& c, const model::ConnectionInfo& conn) {
    if (Error err = p_.Bridges->RebootDevice(c, conn)) return WithNodeName("failed reboot device", conn, err);
    return Error();
  });
}

Error Service::UpdateDeviceFirmware(model::DBContext& ctx, const model::Domain& domain, const std::string& url) {
  DomainLog(ctx, domain.ID).Debug("updating device firmware");
  return DoWithAnyRerozClientConnection(ctx, domain.ID, [&](const Context& c, const model::ConnectionInfo& conn) {
    if (Error err = p_.Bridges->UpdateDeviceFirmware(c, conn, url)) {
      return WithNodeName("failed update device firmware", conn, err);
    }
    return Error();
  });
}

}  // namespace zc::service::tunnel
