// The older layer's synchronisation of the domains' VMS servers with the cloud.
//
// Security: every change of who holds which VMS role in a domain is written, in the transaction
// of the change, as role-sync audit records of the domain; the domain is then announced on
// "reroz.domain.need.security.sync". SynchronizeSecurityWithDomain folds the domain's pending
// records into one change set (users, roles, links added and removed, the LDAP servers of LDAP
// users, the VMS permissions of roles), marks the folded records sent, pushes it with POST
// /domain/security through one tunnel connection of the domain and marks exactly the folded
// records applied. A push that may have reached the VMS although it failed (its answer lost, the
// marking refused) leaves its records pending and sent: the next push tells the VMS the latest
// state of what they touched, never cancelling them out against newer records. Pushes of one domain
// are serialised by a distributed mutex keyed by the domain id, so two handlers of one domain
// never send the same records twice.
//
// Faces and plate lists: the VMS servers pull their changes themselves; SynchronizeFacesWithDomain
// and SynchronizeLPRWithDomain only ask every VMS node of the domains to pull now (POST
// /faces/sync, POST /lpr/sync), at most 5 domains at once (the tunnel service asks at most 5 nodes
// of a domain at once). One call asks a domain's servers at a time: a request that meets it does
// not wait, and the call asks once more when it ends, so a site that stalls holds one queue
// handler, not every handler whose request names it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/file.h"
#include "cloud/model/ldap.h"
#include "cloud/model/rolesync.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/log.h"
#include "common/time/time.h"

namespace zc::store {
class Store;
}
namespace zc::util {
class DistributedMutexer;
}
namespace zc::service::tunnel {
class Service;
}
namespace zc::metrics {
class BackendRegistry;
}
namespace zc::queue {
class Publisher;
}

namespace zc::service::synchronization {

// The role service's answers about the cloud roles behind VMS roles.
class RoleReads {
 public:
  virtual ~RoleReads() = default;
  // Whether the role node is live and still carries this VMS role name.
  virtual Result<bool> IsVMSRoleBasedOnRerozDomainRole(model::DBContext& ctx, int64_t roleNodeID,
                                                       const std::string& name) = 0;
  virtual Result<model::domainroles::DomainVMSPerms> GetRoleVMSPermissions(model::DBContext& ctx, int64_t roleNodeID) = 0;
};

// The user service's records of users and LDAP sources.
class UserReads {
 public:
  virtual ~UserReads() = default;
  virtual Result<model::User> GetUserByID(model::DBContext& ctx, int64_t id) = 0;
  // The source with its administrator password in the clear (the VMS binds to the directory).
  virtual Result<model::LdapSource> GetLdapSourceWithDecryptedPass(model::DBContext& ctx, int64_t id) = 0;
  virtual Result<std::string> GetLdapSourceVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID) = 0;
  virtual Result<model::LdapUser> FindLdapExternalUser(const model::LdapSource& source, const std::string& login) = 0;
};

// The global permission checks: nil when the user holds the permission, else the forbidden error.
class PermChecks {
 public:
  virtual ~PermChecks() = default;
  virtual Error CheckPerm(model::DBContext& ctx, const model::User& user, std::string_view perm) = 0;
};

// A domain's change set and the ids of the records folded into it, in store order.
struct SecurityDiff {
  std::vector<int64_t> IDs;
  model::Sync Sync;
};

// Folds records (in store order) into one change set, without VMS permissions and LDAP data:
// the last "role" record of a role id gives its entry, always active; a "user" record adds its
// user, a later record of the same state replaces the data (so a changed password reaches the
// VMS) and one of the other state cancels the entry; a link granted and withdrawn (or withdrawn
// and granted) before the push cancels out. With mindSent, nothing cancels out of which a record
// went out in an earlier push (IsSent): that push may have reached the VMS although it was taken
// as failed, so the VMS is told the latest state (the user removed, the link dropped or kept).
// The users in told are held by the VMS from pushes before these records: with mindSent their
// records do not cancel out either. The links of a user whose records cancelled out go with him,
// unless a push may have carried them.
// Other record types are ignored. Entries are listed by id (links by user id, then role id).
model::UserRolesDiffs FoldAudits(const model::RoleSyncAudits& audits, bool mindSent = true,
                                 const std::set<int64_t>& told = {});

struct Params {
  std::shared_ptr<store::Store> Store;
  // The tunnel-connection service, taken at each call: the calls to the domains' VMS go through it.
  std::function<std::shared_ptr<tunnel::Service>()> Tunnel;
  std::shared_ptr<RoleReads> Roles;
  std::shared_ptr<UserReads> Users;
  // Serialises the pushes of one domain (key "domain<id>").
  std::shared_ptr<util::DistributedMutexer> PushMutex;
  std::shared_ptr<PermChecks> Perms;
  // Where "reroz.domain.need.security.sync" goes.
  std::shared_ptr<zc::queue::Publisher> Publisher;
  std::shared_ptr<metrics::BackendRegistry> Metrics;  // optional
  log::Logger Log;                                    // "backendLogs", for fresh contexts
};

class Service {
 public:
  explicit Service(Params p);

  // The pending records folded, with VMS permissions and the LDAP data of LDAP users. Failures:
  // the store's error as it is, "failed build diffs with error: ...", "failed fill diffs by LDAP
  // info, with error: ...".
  Result<SecurityDiff> GetDiffFromNotAppliedAudits(model::DBContext& ctx, const model::Domain& domain);
  // Every record of the domain, applied or not, folded with VMS permissions, without LDAP data.
  Result<SecurityDiff> GetDiffFromAllAudits(model::DBContext& ctx, const model::Domain& domain);
  // The domain's records in store order, all or only those not yet applied, their VMS passwords
  // readable.
  Result<model::RoleSyncAudits> GetAuditRecordsForDomain(model::DBContext& ctx, const model::Domain& domain,
                                                         bool onlyNotApplied);

  // Pushes the domain's pending records (an empty change set when none is pending) and marks the
  // pushed ones applied, on a fresh context. Failures: "diff get not applied audits from store:
  // ...", "failed get any domain connection: ...", the agent call's error, the marking's error;
  // "failed lock security sync of domain <id>: another push of the domain is under way: service
  // unavailable" when another push of the domain held on for 10 s (the queue offers the request
  // again).
  Error SynchronizeSecurityWithDomain(model::DBContext& ctx, const model::Domain& domain);
  // Announces on "reroz.domain.need.security.sync" ({"domain": ...}) that each domain's VMS must be
  // brought in line, after the context's transaction commits (at once without one), each domain
  // once per transaction. A failed publication is only logged.
  void PublishNeedSecuritySync(model::DBContext& ctx, const std::vector<model::Domain>& domains);
  // With reset, the domain's records are made again from the VMS roles its users hold now first
  // ("failed reset domain sync roles audit data: ...", nothing announced); then the announcement.
  Error PublishNeedSecuritySyncWithAuditReset(model::DBContext& ctx, int64_t domainID, bool reset);
  // The same for a user who holds "restartDomainSync" (his forbidden error as it is otherwise), in
  // one transaction, so that the new records are committed before the announcement.
  Error PublishNeedSecuritySyncWithAuditResetByUser(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                    bool reset);
  // Deletes the domain's records and VMS role names, then records what its users hold now.
  Error ResetAuditRecordsForDomain(model::DBContext& ctx, int64_t domainID);
  // Takes every record of the domain as applied; a failure is only logged.
  Error UpdateAuditRecordsForDomainAsApplied(model::DBContext& ctx, const model::Domain& domain);
  // The listed records become pending again, to travel with the domain's next push; an empty
  // list changes nothing. The store's error as it is.
  Error MarkAuditsAsNotApplied(model::DBContext& ctx, const std::vector<int64_t>& ids);

  // The versions the VMS servers of a domain last reported, one per server name; a server that
  // reported nothing (or whose domain was reset) has the zero time, so its next pull carries
  // everything. The face version is read back as stored, a UTC reading (as SaveFacesSyncStatus
  // writes it); a store failure: "failed get face sync status from store with error: ...".
  Result<model::DomainFaceSynchronizationStatus> GetFacesSyncStatus(model::DBContext& ctx, const model::Domain& domain,
                                                                    const std::string& serverName);
  // The version text in the VMS servers' compact layout, read as UTC ("failed convert str time to
  // time with error: ...", nothing stored); "failed upsert sync status to store with error: ...".
  Error SaveFacesSyncStatus(model::DBContext& ctx, const model::Domain& domain, const std::string& serverName,
                            const std::string& version);
  // Every server of the domain back to the zero time ("failed reset faces domain sync status in
  // store: ...", "failed reset lpr domain status in store: ...").
  Error ResetFaceSyncStatus(model::DBContext& ctx, int64_t domainID);
  Result<model::DomainLPRSyncStatus> GetLPRSyncStatus(model::DBContext& ctx, const model::Domain& domain,
                                                      const std::string& serverName);
  Error SaveLPRSyncStatus(model::DBContext& ctx, const model::Domain& domain, const std::string& serverName,
                          Time version);
  Error ResetLPRSyncStatus(model::DBContext& ctx, int64_t domainID);

  // A domain that came online: security first (its failure ends it: "failed sync domain security
  // config: ..."), then faces, then plate lists, each on a fresh context; nothing for a tunnel
  // device; "domain with id %d not exists" for a domain that is not live.
  Error SynchronizeWithDomain(model::DBContext& ctx, int64_t domainID);
  // Ask the VMS nodes of the live domains among ids to pull their faces (plate lists); unknown
  // ids are skipped; one error entry per failed domain. A domain already being asked (by another
  // call of the same kind) is left to that call, which asks once more after it and reports the
  // last outcome to its own caller.
  Error SynchronizeFacesWithDomain(model::DBContext& ctx, const std::vector<int64_t>& domainIDs);
  Error SynchronizeLPRWithDomain(model::DBContext& ctx, const std::vector<int64_t>& domainIDs);

 private:
  enum class Pull { Faces, LPR };
  // The records keep the VMS password sealed; the VMS receives it readable.
  Error openPasswords(model::RoleSyncAudits& audits) const;
  // The change set of the records read; for the pending ones (a push's) records sent before are
  // minded and LDAP users get their directory data.
  Result<SecurityDiff> diffOf(model::DBContext& ctx, const model::Domain& domain, Result<model::RoleSyncAudits> audits,
                              bool pending);
  Result<model::UserRolesDiffs> buildDiffs(model::DBContext& ctx, const model::RoleSyncAudits& audits, bool mindSent,
                                           const std::set<int64_t>& told);
  Error fillVMSPermissions(model::DBContext& ctx, model::UserRolesDiffs& diffs);
  Error fillLdapInfo(model::DBContext& ctx, int64_t domainID, model::UserRolesDiffs& diffs);
  Error pushSecurity(model::DBContext& ctx, const model::Domain& domain);
  // The domain's push lock, waited for a while; then a failure that carries ErrUnavailable.
  // The token of the lock taken, for its release.
  Result<std::string> lockPush(model::DBContext& ctx, int64_t domainID, const std::string& key);
  struct NudgeLanes;
  Error nudgeDomains(model::DBContext& ctx, const std::vector<int64_t>& domainIDs, Pull what);
  Error nudgeDomain(model::DBContext& ctx, int64_t domainID, Pull what);
  std::shared_ptr<model::DBContext> freshContext() const;
  Result<std::shared_ptr<tunnel::Service>> tunnel() const;

  Params p_;
  std::shared_ptr<NudgeLanes> lanes_;
};

}  // namespace zc::service::synchronization
