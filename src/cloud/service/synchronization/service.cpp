#include "cloud/service/synchronization/service.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "cloud/model/appcontext/announce.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/connection.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/model/queue_subjects.h"
#include "cloud/services/domainsync/audit_writer.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/contextutil.h"
#include "cloud/util/distribmutex/distribmutex.h"
#include "cloud/util/locker/locker.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/util/timeutil.h"
#include "cloud/service/zrp/service.h"
#include "common/queue/queue.h"
#include "common/unavailable.h"
#include "common/tracing/trace.h"

namespace zc::service::synchronization {

namespace {

bool NotStored(const Error& err) { return Is(err, store::ErrEntryNotFound()) || store::IsPGNoRowsErr(err); }

// At most this many domains are nudged at once.
constexpr size_t kNudgeWorkers = 5;
// How long a push waits for another push of its domain to end, trying this often.
constexpr std::chrono::seconds kPushLockWait{10};
constexpr std::chrono::milliseconds kPushLockRetry{500};

// Runs fn(0) ... fn(n - 1) on at most limit threads at once and waits for all.
template <class Fn>
void ForEachBounded(size_t n, size_t limit, Fn&& fn) {
  if (n == 0) return;
  if (n == 1) return fn(size_t{0});
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const size_t count = std::min(n, limit);
  workers.reserve(count);
  for (size_t w = 0; w < count; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) fn(i);
    });
  }
  for (auto& t : workers) t.join();
}

// The folding's working collections, keyed so that the answer lists come out in a fixed order.
// The sent sets hold the users and links of which a record went out in an earlier push: the VMS
// may hold what that record told it. The cancelled users were added and removed again before the
// VMS heard of them.
struct SyncDiffs {
  std::map<int64_t, model::UserDiff> users;
  std::map<int64_t, model::RoleDiff> roles;
  std::map<std::pair<int64_t, int64_t>, model::UserRoleDiff> added, removed;
  std::set<int64_t> sent_users;
  std::set<std::pair<int64_t, int64_t>> sent_links;
  std::set<int64_t> cancelled;
};

void FoldUser(SyncDiffs& d, const model::RoleSyncAudit& a, bool mindSent) {
  const int64_t id = a.UserID.value_or(0);
  const bool sent = mindSent && (a.IsSent || d.sent_users.contains(id));
  if (mindSent && a.IsSent) d.sent_users.insert(id);
  auto it = d.users.find(id);
  // A removal names the user alone; a blocked account comes whole, switched off, and is told as
  // it stands like any other state of it.
  const bool removal =
      it != d.users.end() && (a.IsActive ? it->second.Login.empty() : a.UserLogin.value_or("").empty());
  if (it != d.users.end() && it->second.IsActive != a.IsActive && !sent && removal) {
    d.users.erase(it);  // added and removed before the VMS heard of it: nothing to tell
    d.cancelled.insert(id);
    return;
  }
  d.cancelled.erase(id);
  // A newer record replaces the older one: the VMS gets the latest name and password, or the
  // removal of a user it may hold.
  model::UserDiff u;
  u.ID = id;
  u.Name = a.UserName.value_or("");
  u.Login = a.UserLogin.value_or("");
  u.Email = u.Login;
  u.Password = a.UserPassword.value_or("");
  u.ZNPasswordHash = a.ZNPasswordHash.value_or("");
  u.IsActive = a.IsActive;
  d.users[id] = std::move(u);
}

void FoldUserRole(SyncDiffs& d, const model::RoleSyncAudit& a, bool mindSent) {
  const std::pair key{a.UserID.value_or(0), a.RoleID.value_or(0)};
  const bool sent = mindSent && (a.IsSent || d.sent_links.contains(key));
  if (mindSent && a.IsSent) d.sent_links.insert(key);
  const model::UserRoleDiff link{.UserID = key.first, .RoleID = a.RoleID, .IsActive = a.IsActive};
  if (auto it = d.added.find(key); it != d.added.end()) {
    if (!a.IsActive) {
      d.added.erase(it);
      if (sent) d.removed[key] = link;  // the VMS may hold the link: it is told to drop it
    }
    return;
  }
  if (auto it = d.removed.find(key); it != d.removed.end()) {
    if (a.IsActive) {
      d.removed.erase(it);
      if (sent) d.added[key] = link;  // the VMS may have dropped it: it is told to keep it
    }
    return;
  }
  (a.IsActive ? d.added : d.removed)[key] = link;
}

}  // namespace

model::UserRolesDiffs FoldAudits(const model::RoleSyncAudits& audits, bool mindSent, const std::set<int64_t>& told) {
  SyncDiffs d;
  if (mindSent) d.sent_users = told;
  for (const auto& a : audits) {
    if (!a) continue;
    if (a->Type == "role") {
      const int64_t id = a->RoleID.value_or(0);
      d.roles[id] = model::RoleDiff{
          .ID = id, .Name = a->RoleName.value_or(""), .IsActive = true, .RerozRoleID = a->RerozRoleID.value_or(0)};
    } else if (a->Type == "user") {
      FoldUser(d, *a, mindSent);
    } else if (a->Type == "user_role") {
      FoldUserRole(d, *a, mindSent);
    }
  }
  // The links of a user the VMS never heard of go with him: it is told of neither. A link a push
  // may have carried stays, as the VMS may hold it.
  for (auto* links : {&d.added, &d.removed}) {
    std::erase_if(*links, [&](const auto& kv) {
      return d.cancelled.contains(kv.first.first) && !d.sent_links.contains(kv.first);
    });
  }
  model::UserRolesDiffs out;
  for (auto& [id, u] : d.users) out.Users.push_back(std::move(u));
  for (auto& [id, r] : d.roles) out.Roles.push_back(std::move(r));
  for (auto& [key, l] : d.added) out.UserRoles.push_back(l);
  for (auto& [key, l] : d.removed) out.UserRolesDeleted.push_back(l);
  return out;
}

// The domains whose servers are being asked to pull (faces and plate lists apart), each with
// whether another request came for it meanwhile.
struct Service::NudgeLanes {
  std::mutex mu;
  std::map<std::pair<Pull, int64_t>, bool> underWay;

  // Whether the caller asks the domain now; false when a call is under way, which is then told
  // to ask once more.
  bool Enter(Pull what, int64_t domainID) {
    std::lock_guard lk(mu);
    auto [it, entered] = underWay.try_emplace({what, domainID}, false);
    if (!entered) it->second = true;
    return entered;
  }
  // After the caller's call: whether it must ask once more; when not, the domain is left.
  bool Again(Pull what, int64_t domainID) {
    std::lock_guard lk(mu);
    auto it = underWay.find({what, domainID});
    if (it == underWay.end()) return false;
    if (it->second) {
      it->second = false;
      return true;
    }
    underWay.erase(it);
    return false;
  }
  void Leave(Pull what, int64_t domainID) {
    std::lock_guard lk(mu);
    underWay.erase({what, domainID});
  }
};

Service::Service(Params p) : p_(std::move(p)), lanes_(std::make_shared<NudgeLanes>()) {}

std::shared_ptr<model::DBContext> Service::freshContext() const {
  return appcontext::NewAppContext(Context::Background(), p_.Log);
}

Result<std::shared_ptr<tunnel::Service>> Service::tunnel() const {
  auto t = p_.Tunnel ? p_.Tunnel() : nullptr;
  if (!t) return Fail(NewError("no tunnel-connection service"));
  return t;
}

Error Service::fillVMSPermissions(model::DBContext& ctx, model::UserRolesDiffs& diffs) {
  for (auto& r : diffs.Roles) {
    if (r.RerozRoleID <= 0) continue;  // a VMS role of no cloud role carries no permissions
    auto based = p_.Roles->IsVMSRoleBasedOnRerozDomainRole(ctx, r.RerozRoleID, r.Name);
    if (!based) return Errorf("failed to detect vms role based on domain role or not with error: {}", based.error());
    if (!*based) continue;
    auto perms = p_.Roles->GetRoleVMSPermissions(ctx, r.RerozRoleID);
    if (!perms) return perms.error();
    if (!perms->empty()) {
      r.VMSPermissions = std::make_shared<model::VMSAccessValues>(model::NewVMSAccessValuesFromDomainVMSPerms(*perms));
    }
  }
  return {};
}

Result<model::UserRolesDiffs> Service::buildDiffs(model::DBContext& ctx, const model::RoleSyncAudits& audits,
                                                  bool mindSent, const std::set<int64_t>& told) {
  auto diffs = FoldAudits(audits, mindSent, told);
  if (auto err = fillVMSPermissions(ctx, diffs)) return Fail(Errorf("failed fill vms permissions with error: {}", err));
  return diffs;
}

Error Service::fillLdapInfo(model::DBContext& ctx, int64_t domainID, model::UserRolesDiffs& diffs) {
  std::map<int64_t, model::LdapSource> sources;  // read once per change set
  for (auto& u : diffs.Users) {
    auto user = p_.Users->GetUserByID(ctx, u.ID);
    if (!user) {
      // A user who is gone has no directory details to send; one who could not be read (the
      // database away) would reach the VMS without them and his records be marked applied: the
      // push waits for the next try instead.
      if (!NotStored(user.error())) return Errorf("failed get user {}: {}", u.ID, user.error());
      ctx.Log().WithField("user", u.Email).WithError(user.error()).Error(fmt::format("user by ID - {} not found", u.ID));
      continue;
    }
    if (!user->LdapSourceId || *user->LdapSourceId == 0 || !user->LdapLogin || user->LdapLogin->empty()) continue;
    const int64_t sourceID = *user->LdapSourceId;
    auto it = sources.find(sourceID);
    if (it == sources.end()) {
      auto source = p_.Users->GetLdapSourceWithDecryptedPass(ctx, sourceID);
      if (!source) return Errorf("faiedl get ldap source, for userID: {}, with error: {}", user->ID, source.error());
      auto uid = p_.Users->GetLdapSourceVmsUID(ctx, sourceID, domainID);
      if (!uid) return Errorf("faiedl get ldap source, for domainID: {}, with error: {}", domainID, uid.error());
      source->VmsUID = *uid;
      diffs.AddLdapConfig(sourceID, *source);
      it = sources.emplace(sourceID, std::move(*source)).first;
    }
    std::string dn = user->LdapDN.value_or("");
    if (dn.empty()) {
      auto found = p_.Users->FindLdapExternalUser(it->second, *user->LdapLogin);
      if (!found) return Errorf("failed find ldap user with login {}: {}", *user->LdapLogin, found.error());
      dn = found->DN;
    }
    u.LdapInfo = std::make_shared<model::UserLdapInfo>(
        model::UserLdapInfo{.ServerID = sourceID, .Name = *user->LdapLogin, .DN = std::move(dn)});
  }
  return {};
}

Error Service::openPasswords(model::RoleSyncAudits& audits) const {
  for (auto& a : audits) {
    if (!a || !a->UserPassword || a->UserPassword->empty()) continue;
    auto plain = p_.Store->Secrets().Open(*a->UserPassword);
    if (!plain) return Errorf("failed open the VMS password of audit record {}: {}", a->ID, plain.error());
    a->UserPassword = std::move(*plain);
  }
  return {};
}

Result<SecurityDiff> Service::diffOf(model::DBContext& ctx, const model::Domain& domain,
                                     Result<model::RoleSyncAudits> audits, bool pending) {
  if (!audits) return Fail(audits.error());
  if (auto err = openPasswords(*audits)) return Fail(err);
  // A user the VMS holds from an earlier push, changed and then removed before this one, is
  // removed there: his pending records do not cancel out as those of a user it never heard of.
  std::set<int64_t> told;
  if (pending) {
    auto ids = p_.Store->ListUsersToldToDomainVMS(ctx, domain);
    if (!ids) return Fail(Errorf("failed list users told to the VMS: {}", ids.error()));
    told.insert(ids->begin(), ids->end());
  }
  auto diffs = buildDiffs(ctx, *audits, pending, told);
  if (!diffs) return Fail(Errorf("failed build diffs with error: {}", diffs.error()));
  if (pending) {
    if (auto err = fillLdapInfo(ctx, domain.ID, *diffs)) {
      return Fail(Errorf("failed fill diffs by LDAP info, with error: {}", err));
    }
  }
  SecurityDiff out{.IDs = audits->GetAuditIDs()};
  out.Sync.Diffs = std::move(*diffs);
  out.Sync.Timestamp = util::ZNTime{.T = util::TimeMachineTimeNow(), .Zone = util::LocalZone()};
  return out;
}

Result<SecurityDiff> Service::GetDiffFromNotAppliedAudits(model::DBContext& ctx, const model::Domain& domain) {
  return diffOf(ctx, domain, p_.Store->GetDomainNotAppliedAudits(ctx, domain), true);
}

Result<SecurityDiff> Service::GetDiffFromAllAudits(model::DBContext& ctx, const model::Domain& domain) {
  return diffOf(ctx, domain, p_.Store->ListAllAudits(ctx, domain), false);
}

Result<model::RoleSyncAudits> Service::GetAuditRecordsForDomain(model::DBContext& ctx, const model::Domain& domain,
                                                                bool onlyNotApplied) {
  auto audits = onlyNotApplied ? p_.Store->GetDomainNotAppliedAudits(ctx, domain) : p_.Store->ListAllAudits(ctx, domain);
  if (!audits) return audits;
  if (auto err = openPasswords(*audits)) return Fail(err);
  return audits;
}

Result<std::string> Service::lockPush(model::DBContext& ctx, int64_t domainID, const std::string& key) {
  const Context& c = ctx.GetContext();
  const auto until = std::chrono::steady_clock::now() + kPushLockWait;
  for (;;) {
    // Each try locks on the caller's context, which then keeps the lock alive for the push.
    auto held = p_.PushMutex->TryLock(c, key);
    if (held) return held;
    if (!Is(held.error(), util::ErrAlreadyLocked())) {
      return Fail(Errorf("failed lock security sync of domain {}: {}", domainID, held.error()));
    }
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(Errorf("failed lock security sync of domain {}: another push of the domain is under way: {}",
                         domainID, ErrUnavailable()));
    }
    if (c.WaitFor(kPushLockRetry)) return Fail(Errorf("failed lock security sync of domain {}: {}", domainID, c.Err()));
  }
}

Error Service::SynchronizeSecurityWithDomain(model::DBContext& ctx, const model::Domain& domain) {
  // One push of a domain at a time: a second handler waits, then finds only what the first did
  // not carry. It waits a while only: a site that stalls holds its push for as long as the agent
  // call allows, and handlers waiting behind it would hold the queue's handlers from every other
  // domain. It then fails as unavailable, and the queue offers its message again later.
  const std::string key = fmt::format("domain{}", domain.ID);
  std::string lockToken;
  if (p_.PushMutex) {
    auto held = lockPush(ctx, domain.ID, key);
    if (!held) return held.error();
    lockToken = *held;
  }
  Error err = pushSecurity(ctx, domain);
  if (p_.PushMutex) {
    if (auto unlocked = p_.PushMutex->Unlock(ctx.GetContext(), key, lockToken)) {
      ctx.Log().WithField("domainId", domain.ID).WithError(unlocked).Warn("failed unlock security sync of domain");
    }
  }
  return err;
}

Error Service::pushSecurity(model::DBContext& ctx, const model::Domain& domain) {
  auto [span_ctx, span] = tracing::Start(ctx.GetContext(), "syncSecurity", tracing::SpanKind::Internal);
  span->SetAttribute("domainId", domain.ID);
  const Context outer = ctx.GetContext();
  ctx.SetContext(span_ctx);
  const log::Logger log =
      ctx.Log().WithField("traceId", tracing::HexID(span->Context().trace_id)).WithField("domainId", domain.ID);
  auto finish = [&](Error err) {
    span->SetStatus(err ? tracing::StatusCode::Error : tracing::StatusCode::Ok, err ? err.Message() : "");
    span->End();
    ctx.SetContext(outer);
    return err;
  };

  log.Debug("Starting synchronize security with domain");
  auto diff = GetDiffFromNotAppliedAudits(ctx, domain);
  if (!diff) return finish(Errorf("diff get not applied audits from store: {}", diff.error()));
  if (diff->IDs.empty()) log.Debug("domain already synchronized");

  const auto& d = diff->Sync.Diffs;
  span->SetAttribute("roles.to.sync.entities", static_cast<int64_t>(d.Roles.size()));
  span->SetAttribute("users.to.sync.entities", static_cast<int64_t>(d.Users.size()));
  span->SetAttribute("users.roles.to.sync.entities", static_cast<int64_t>(d.UserRoles.size()));
  span->SetAttribute("users.roles.deleted.to.sync.entities", static_cast<int64_t>(d.UserRolesDeleted.size()));
  log.Debug("synchronising with diff to vms domain");  // the tunnel service logs the change set

  // Before the change set goes, its records are marked sent, on a context of their own: from then
  // on the VMS may hold them, even when the push is taken as failed (its answer lost, or the
  // marking below refused), and a later record of the other state must not cancel them out.
  auto markSent = [&]() -> Error {
    if (diff->IDs.empty()) return {};
    auto fresh = freshContext();
    Error err = p_.Store->DoInTx(*fresh, [&](model::DBContext& tx) { return p_.Store->MarkAuditsAsSent(tx, diff->IDs); });
    return err ? Errorf("failed mark security records as sent: {}", err) : Error();
  };
  auto zrp = tunnel();
  Error pushed = zrp ? (*zrp)->UpdateDomainSecurity(ctx, domain, diff->Sync, markSent) : zrp.error();
  if (pushed) {
    log.WithError(pushed).Error("updateDomainSecurity failed");
    if (p_.Metrics) p_.Metrics->CountSyncSecurityError(d.Roles.size(), d.UserRoles.size(), d.Users.size());
    return finish(pushed);
  }
  log.Debug("diff to vms domain applied successfully");
  if (p_.Metrics) p_.Metrics->CountSyncSecurity(d.Roles.size(), d.UserRoles.size(), d.Users.size());

  // Marked on a context of its own: the caller's transaction, if any, has nothing to do with it.
  auto fresh = freshContext();
  Error marked = p_.Store->DoInTx(*fresh, [&](model::DBContext& tx) { return p_.Store->ApplyAudits(tx, diff->IDs); });
  if (marked) {
    log.WithError(marked).Debug("cannot mark security as synced");
    return finish(marked);
  }
  log.Debug("successfully marked security as synced!");
  return finish({});
}

void Service::PublishNeedSecuritySync(model::DBContext& ctx, const std::vector<model::Domain>& domains) {
  services::domainsync::AnnounceSecuritySync(ctx, domains, [pub = p_.Publisher](model::DBContext& c, const model::Domain& d) {
    if (!pub) return NewError("no queue to publish the security sync request on");
    return model::Announce(*pub, c, queue::kNeedSecuritySyncSubject, json::Marshal(model::DomainNeedSecuritySync{d}));
  });
}

Error Service::ResetAuditRecordsForDomain(model::DBContext& ctx, int64_t domainID) {
  return services::domainsync::ResetDomainAudits(ctx, *p_.Store, domainID);
}

Error Service::PublishNeedSecuritySyncWithAuditReset(model::DBContext& ctx, int64_t domainID, bool reset) {
  if (reset) {
    if (auto err = ResetAuditRecordsForDomain(ctx, domainID)) {
      return Errorf("failed reset domain sync roles audit data: {}", err);
    }
  }
  model::Domain d;
  d.ID = domainID;
  PublishNeedSecuritySync(ctx, {d});
  return {};
}

Error Service::PublishNeedSecuritySyncWithAuditResetByUser(model::DBContext& ctx, const model::User& user,
                                                           int64_t domainID, bool reset) {
  if (!p_.Perms) return NewError("no permission checks for the security sync restart");
  if (auto err = p_.Perms->CheckPerm(ctx, user, model::globalroles::perm::kRestartDomainSync)) return err;
  return p_.Store->DoInTx(
      ctx, [&](model::DBContext& tx) { return PublishNeedSecuritySyncWithAuditReset(tx, domainID, reset); });
}

Error Service::UpdateAuditRecordsForDomainAsApplied(model::DBContext& ctx, const model::Domain& domain) {
  if (auto err = p_.Store->SetDomainAuditsAsApplied(ctx, domain.ID)) {
    ctx.Log().WithField("domainId", domain.ID).WithError(err).Error("failed mark domain as synced");
  } else {
    ctx.Log().WithField("domainId", domain.ID).Info("mark domain as synced successfully");
  }
  return {};
}

Error Service::MarkAuditsAsNotApplied(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  return p_.Store->MarkAuditsAsNotApply(ctx, ids);
}

Result<model::DomainFaceSynchronizationStatus> Service::GetFacesSyncStatus(model::DBContext& ctx,
                                                                           const model::Domain& domain,
                                                                           const std::string& serverName) {
  auto got = p_.Store->GetFacesDomainStatusWithServerName(ctx, domain.ID, serverName);
  model::DomainFaceSynchronizationStatus status;
  if (got) {
    status = std::move(*got);
  } else if (NotStored(got.error())) {
    status.DomainID = domain.ID;
    status.ServerName = std::make_shared<std::string>(serverName);
  } else {
    return Fail(Errorf("failed get face sync status from store with error: {}", got.error()));
  }
  // Versions are stored and read as UTC wall-clock readings, as SaveFacesSyncStatus writes them:
  // no zone offset is added, so a version means the same instant in any zone and across a
  // daylight-saving change.
  return status;
}

Error Service::SaveFacesSyncStatus(model::DBContext& ctx, const model::Domain& domain, const std::string& serverName,
                                   const std::string& version) {
  auto [span_ctx, span] = tracing::Start(ctx.GetContext(), "saveSyncFacesStatus", tracing::SpanKind::Internal);
  span->SetAttribute("domainId", domain.ID);
  span->SetAttribute("serverName", serverName);
  auto finish = [&](Error err) {
    span->SetStatus(err ? tracing::StatusCode::Error : tracing::StatusCode::Ok, err ? err.Message() : "");
    span->End();
    return err;
  };
  auto status = GetFacesSyncStatus(ctx, domain, serverName);
  if (!status) return finish(status.error());
  span->SetAttribute("current_version", util::FormatVMSTime(status->DomainVersion, status->DomainVersionZone));
  auto read = util::ParseVMSTime(version);
  if (!read) return finish(Errorf("failed convert str time to time with error: {}", read.error()));
  status->DomainVersion = *read;
  status->DomainVersionZone = nullptr;
  span->SetAttribute("new_version", util::FormatVMSTime(*read));
  if (auto err = p_.Store->UpsertFacesDomainStatus(ctx, *status)) {
    return finish(Errorf("failed upsert sync status to store with error: {}", err));
  }
  return finish({});
}

Error Service::ResetFaceSyncStatus(model::DBContext& ctx, int64_t domainID) {
  if (auto err = p_.Store->ResetFacesDomainStatus(ctx, domainID)) {
    return Errorf("failed reset faces domain sync status in store: {}", err);
  }
  return {};
}

Result<model::DomainLPRSyncStatus> Service::GetLPRSyncStatus(model::DBContext& ctx, const model::Domain& domain,
                                                             const std::string& serverName) {
  auto got = p_.Store->GetLPRDomainStatusWithServerName(ctx, domain.ID, serverName);
  if (got) return got;
  if (!NotStored(got.error())) return Fail(got.error());
  return model::DomainLPRSyncStatus{.DomainID = domain.ID, .ServerName = serverName};
}

Error Service::SaveLPRSyncStatus(model::DBContext& ctx, const model::Domain& domain, const std::string& serverName,
                                 Time version) {
  auto [span_ctx, span] = tracing::Start(ctx.GetContext(), "saveSyncLPRsStatus", tracing::SpanKind::Internal);
  span->SetAttribute("domainId", domain.ID);
  span->SetAttribute("serverName", serverName);
  Error err = p_.Store->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto status = GetLPRSyncStatus(tx, domain, serverName);
    if (!status) return status.error();
    span->SetAttribute("current_version", util::FormatVMSTime(status->DomainVersion));
    span->SetAttribute("new_version", util::FormatVMSTime(version));
    status->DomainVersion = version;
    return p_.Store->UpsertLPRDomainStatus(tx, *status);
  });
  span->SetStatus(err ? tracing::StatusCode::Error : tracing::StatusCode::Ok, err ? err.Message() : "");
  span->End();
  return err;
}

Error Service::ResetLPRSyncStatus(model::DBContext& ctx, int64_t domainID) {
  if (auto err = p_.Store->ResetLPRDomainStatus(ctx, domainID)) {
    return Errorf("failed reset lpr domain status in store: {}", err);
  }
  return {};
}

Error Service::SynchronizeWithDomain(model::DBContext& ctx, int64_t domainID) {
  auto d = p_.Store->GetActiveByID(ctx, domainID);
  if (!d) {
    if (Is(d.error(), store::ErrEntryNotFound())) return Errorf("domain with id {} not exists", domainID);
    return d.error();
  }
  if (d->IsTypeTunnelDevice()) return {};
  if (auto err = SynchronizeSecurityWithDomain(*freshContext(), *d)) {
    return Errorf("failed sync domain security config: {}", err);
  }
  Error faces = nudgeDomain(*freshContext(), domainID, Pull::Faces);
  Error lpr = nudgeDomain(*freshContext(), domainID, Pull::LPR);
  return Join({faces, lpr});
}

Error Service::SynchronizeFacesWithDomain(model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  return nudgeDomains(ctx, domainIDs, Pull::Faces);
}

Error Service::SynchronizeLPRWithDomain(model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  return nudgeDomains(ctx, domainIDs, Pull::LPR);
}

Error Service::nudgeDomains(model::DBContext& ctx, const std::vector<int64_t>& domainIDs, Pull what) {
  std::vector<model::Domain> domains;
  if (auto err = p_.Store->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
        auto got = p_.Store->GetDomainsByIDs(tx, domainIDs);
        if (!got) return got.error();
        domains = std::move(*got);
        return {};
      })) {
    return err;
  }
  // A domain whose servers are being asked already is not asked beside that call, nor waited
  // for: the call under way asks them once more when it ends, for every request that came
  // meanwhile, and its caller gets the outcome (so a failure is offered again by the queue). A
  // site that stalls (the agent call may take 20 minutes) then holds the handler of its first
  // request only, and the queue's other handlers go on with other domains.
  std::vector<int64_t> mine;
  for (const auto& d : domains) {
    if (lanes_->Enter(what, d.ID)) {
      mine.push_back(d.ID);
    } else {
      ctx.Log().WithField("domainId", d.ID).Debug("domain servers are being asked to pull: asked once more after that");
    }
  }
  std::mutex mu;
  std::vector<Error> failed(mine.size());
  const Context carried = util::NewContextWithCurrentContextValues(ctx.GetContext());
  ForEachBounded(mine.size(), kNudgeWorkers, [&](size_t i) {
    const int64_t id = mine[i];
    // A call that throws leaves its domain too, or no later request would ask it again.
    struct Left {
      NudgeLanes& lanes;
      Pull what;
      int64_t id;
      bool done = false;
      ~Left() {
        if (!done) lanes.Leave(what, id);
      }
    } left{*lanes_, what, id};
    Error err;
    do {
      err = nudgeDomain(*appcontext::NewAppContext(carried, p_.Log), id, what);
    } while (lanes_->Again(what, id));
    left.done = true;
    if (err) {
      std::lock_guard lk(mu);
      failed[i] = what == Pull::Faces ? Errorf("failed sync faces for domain {} with error: {}", id, err)
                                      : Errorf("failed sync lps lists for domain {} with error: {}", id, err);
    }
  });
  return Join(failed);
}

Error Service::nudgeDomain(model::DBContext& ctx, int64_t domainID, Pull what) {
  const bool faces = what == Pull::Faces;
  auto [span_ctx, span] = tracing::Start(ctx.GetContext(), faces ? "syncFaces" : "syncLPRs", tracing::SpanKind::Internal);
  span->SetAttribute("domainId", domainID);
  ctx.SetContext(span_ctx);
  const log::Logger log =
      ctx.Log().WithField("traceId", tracing::HexID(span->Context().trace_id)).WithField("domainId", domainID);
  log.Debug(faces ? "starting synchronize faces for domain" : "starting synchronize LPR for domain");

  // One call per VMS node, on one of its connections picked at random.
  model::Domain domain;
  domain.ID = domainID;
  auto zrp = tunnel();
  Error err = !zrp ? zrp.error() : faces ? (*zrp)->SyncFaces(ctx, domain) : (*zrp)->SyncLPR(ctx, domain);
  log::LogWithError(log, err, faces ? "syncing faces finished" : "syncing lpr finished");
  if (err) {
    err = faces ? Errorf("cannot synchronize faces for domain with error: {}", err)
                : Errorf("cannot synchronize lpr for domain with error: {}", err);
    span->SetStatus(tracing::StatusCode::Error, err.Message());
  } else {
    span->SetStatus(tracing::StatusCode::Ok);
  }
  span->End();
  return err;
}

}  // namespace zc::service::synchronization
