// Construction, the background work, the start-up scheme migration, the service domain's role, a
// user's own node and the listing helpers of the domain role service.
#include "cloud/service/role/service.h"

#include <set>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/role/internal.h"
#include "cloud/services/rolescheme/writer.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"

namespace zc::service::role {

// Checks everything that can fail before the object exists. The store test has to come before the
// constructor, which dereferences the store, and the keyboard layout is moved in afterwards
// because the constructor cannot return an error.
Result<std::shared_ptr<Service>> Service::NewRoleService(Params params) {
  auto kb = keyboardlayout::NewKBLayout(params.Cfg.App().DefaultSearchLanguage);
  if (!kb) return Fail(kb.error());
  if (!params.Store) return Fail(NewError("role service needs the store"));
  // The constructor is private, so std::make_shared cannot reach it. The object must still be
  // owned by a shared_ptr, since StartSubServices calls weak_from_this.
  auto s = std::shared_ptr<Service>(new Service(std::move(params)));
  s->kblayout_ = std::move(*kb);
  return s;
}

// Members are initialised in the order the class declares them, with p_ first; the others read p_
// because the argument has already been moved from. Declaring p_ after any of them would make them
// read an unconstructed object.
Service::Service(Params p)
    : p_(std::move(p)),
      scheme_(services::rolescheme::NewRoleScheme(p_.Cfg.App().RoleSchemeName)),
      vmsRolesHashStore_(kvstore::NewKVStore<std::string>(p_.Redis, kvstore::kVMSRolesHashPrefix)),
      roles_(std::make_unique<store::RolePQStore>(*p_.Store)) {}

// Defined here and not in the header, where RolePQStore is only forward-declared: destroying the
// unique_ptr to it needs the complete type.
Service::~Service() = default;

// Time is taken from the store, so that the methods here share one source for it.
Time Service::now() const { return p_.Store->HostNow(); }

model::TransactionService& Service::tx() { return *p_.Store; }

std::function<Error(model::DBContext&, Time, const VMSRolesByDomain*, const VMSRolesByDomain*)> Service::recorder() {
  // Copies the shared pointer, so the returned function keeps the synchronisation service alive
  // and does not depend on this object's lifetime.
  auto sync = p_.Sync;
  return [sync](model::DBContext& ctx, Time t, const VMSRolesByDomain* before, const VMSRolesByDomain* after) {
    return sync->CreateAuditRecordsOnVMSRolesChange(ctx, t, before, after);
  };
}

// ---- background work ---------------------------------------------------------------------------

Error Service::StartSubServices() {
  model::CronJob job;
  job.Type = std::string(kDeleteExpiredPoliciesJobType);
  job.CronCode = fmt::format("*/{} * * * *", p_.Cfg.App().DeleteExpiredPoliciesIntervalMinutes);
  Error err;
  const int64_t every = p_.Cfg.App().DeleteExpiredPoliciesIntervalMinutes;
  if (!p_.Cron) {
    err = NewError("no cron manager");
  } else if (every < 1 || every > 59) {
    // The interval is a step in cron's minute field, which runs from 0 to 59, so 0 and 60 are
    // refused. Steps count from the start of each hour: 45 fires at minutes 0 and 45, leaving gaps
    // of 45 and then 15 minutes.
    err = NewError(fmt::format(
        "ZARNEXCLOUD_DELETE_EXPIRED_POLICIES_INTERVAL_MINUTES must be a number of minutes from 1 to 59, is {}", every));
  } else {
    // The service holds the cron manager, and the manager is handed this job; a weak pointer keeps
    // the job from owning the service in return. A run that comes after the service is gone does
    // nothing.
    std::weak_ptr<Service> self = weak_from_this();
    err = p_.Cron->RunJob(job, [self] {
      auto s = self.lock();
      if (!s) return;
      s->p_.BackendLog.Info("try delete expire policies");
      auto ctx = appcontext::NewAppContext(Context(), s->p_.BackendLog);
      // A failed run is only logged, so the job stays registered and the next tick tries again.
      if (auto failed = s->DeleteExpiredPolicies(*ctx)) {
        s->p_.BackendLog.WithError(failed).Error("failed delete expired policies");
      }
    });
  }
  if (err) return Errorf("failed add security policies tracker job: {}", err);
  return {};
}

// Works as snapshot, delete, snapshot, record, all in one transaction, so the removal and its
// audit records stand or fall together. The time is read once, before the transaction, so that the
// query and the audit records use the same moment.
Error Service::DeleteExpiredPolicies(model::DBContext& ctx) {
  const Time t = now();
  // Per policy, the users and domains its direct policies still reach.
  std::map<int64_t, std::pair<std::set<int64_t>, std::set<int64_t>>> reach;
  Error err = tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    // The map lives outside the transaction body, so it is emptied first; a body that runs again
    // must not carry over policies from an earlier attempt.
    reach.clear();
    auto rows = roles().ListExpiredDirectPolicies(tc, t);
    if (!rows) return rows.error();
    // With nothing expired the body ends here, with no delete, audit record or event.
    if (rows->empty()) return {};
    std::set<int64_t> domains;
    // Folds the rows into one entry per policy without duplicates. Rows (policy 7, user 1, domain
    // 10) and (policy 7, user 2, domain 10) give policy 7 the users {1, 2} and the domains {10},
    // and so one event instead of two.
    for (const auto& r : *rows) {
      reach[r.PolicyID].first.insert(r.UserID);
      reach[r.PolicyID].second.insert(r.DomainID);
      domains.insert(r.DomainID);
    }
    std::vector<int64_t> domainIDs(domains.begin(), domains.end());
    // Must be read before the delete: the audit records come from comparing this state with the
    // one after it, over the same domains.
    auto before = vmsRolesOf(tc, domainIDs);
    if (!before) return before.error();
    std::vector<int64_t> policyIDs;
    for (const auto& [id, _] : reach) policyIDs.push_back(id);
    if (auto e = roles().DeleteDirectPoliciesOfPolicies(tc, policyIDs)) return e;
    auto after = vmsRolesOf(tc, domainIDs);
    if (!after) return after.error();
    if (auto e = p_.Sync->CreateAuditRecordsOnVMSRolesChange(tc, t, &*before, &*after)) return e;
    for (const auto& [id, users_domains] : reach) {
      queue::model::PolicyChangeEvent ev;
      ev.PolicyID = id;
      ev.EditorID = 0;
      ev.UserIDs = std::vector<int64_t>(users_domains.first.begin(), users_domains.first.end());
      ev.DomainIDs = std::vector<int64_t>(users_domains.second.begin(), users_domains.second.end());
      ev.Type = kEventDeletePolicy;
      auto queue = p_.Queue;
      // Publishing waits for the commit, so a rolled-back removal announces nothing. By then the
      // removal can no longer be undone, so a failed publish is logged and not returned.
      tc.AddAfterCommitFunc(fmt::format("expiredPolicy{}Ended", id), [queue, ev, &tc] {
        if (auto e = queue->PublishDomainPolicyChangedEvent(tc, ev)) {
          tc.Log().WithField("policyId", ev.PolicyID).WithError(e).Error("failed publish policy event");
        }
      });
    }
    return {};
  });
  return err;
}

Error Service::MigrateRoleSchemeIfNeeded(model::DBContext& ctx) {
  // A local installation goes on to the write at every call. Other types do so only while there is
  // no user, and otherwise return success without touching the tree.
  if (!p_.Cfg.App().IsLocalAppType()) {
    auto exist = p_.Users->CheckIfExistUsers(ctx);
    if (!exist) return Errorf("failed migrate bacause can't check if DB empty or not: {}", exist.error());
    if (*exist) return {};
  }
  auto stored = p_.Store->ListAllRoleNodes(ctx);
  if (!stored) return Errorf("failed migrate domain roles with error: {}", stored.error());
  // The plan is made from the whole stored tree before anything is written, so a conflict it
  // reports leaves the tree unchanged.
  auto plan = services::rolescheme::PlanTreeWrite(scheme_.RoleNodes, *stored);
  if (!plan) return Errorf("failed migrate domain roles with error: {}", plan.error());
  // Renames are stored before any node is upserted, so the upserts meet the new names. No
  // transaction is opened here: if a write fails midway, undoing the earlier ones is up to a
  // transaction carried by ctx.
  for (const auto& node : plan->Renames) {
    if (auto err = p_.Store->UpdateRoleNode(ctx, node)) return Errorf("failed migrate domain roles with error: {}", err);
  }
  for (const auto& node : plan->Write) {
    if (auto err = p_.Store->UpsertRoleNode(ctx, node)) return Errorf("failed migrate domain roles with error: {}", err);
  }
  // A skipped node is only a warning, and the migration still succeeds.
  for (const auto& path : plan->Skipped) {
    p_.BackendLog.WithField("path", path).Warn("built-in role node not written: a removed role node holds its path");
  }
  return {};
}

Result<dr::RoleNode> Service::findOrCreateServiceDomainRole(model::DBContext& ctx) {
  const std::string& name = p_.Cfg.App().ServiceDomainRoleName;
  // The roles' lock, as every creation of a role takes it: a domain role made at the same moment
  // would otherwise compute the same path under the root.
  if (auto err = roles().LockRoleNodes(ctx)) return Fail(Errorf("failed to lock domain roles: {}", err));
  auto found = roles().FindRoleNodeByName(ctx, name);
  if (found) {
    // An existing role keeps its ID, path and name, while everything else is rebuilt from the
    // built-in definition. Changes made to its stored permissions are therefore overwritten on
    // each call.
    dr::RoleNode rebuilt = services::rolescheme::ServiceDomainRole(found->Path, found->Name);
    rebuilt.ID = found->ID;
    if (auto err = p_.Store->UpsertRoleNode(ctx, rebuilt)) return Fail(err);
    return rebuilt;
  }
  // Only a missing entry leads on to creation; any other lookup error is returned, as it does not
  // show that the role is absent.
  if (!Is(found.error(), store::ErrEntryNotFound())) return Fail(found.error());
  auto max = roles().GetRoleNodeGroupMaxPath(ctx, 1);
  if (!max) return Fail(max.error());
  // The number after the largest live child, past those a removed role holds: a removed role
  // keeps its path, which the path's unique index gives no other role.
  auto stored = p_.Store->ListAllRoleNodes(ctx);
  if (!stored) return Fail(stored.error());
  std::set<std::string> held;
  for (const auto& n : *stored) held.insert(n.Path);
  // If the largest live child is 4 and a removed role holds 5, the loop passes over 5 and the new
  // role gets 6.
  int64_t next = *max + 1;
  while (held.contains(dr::RoleNode::MakePath("1", next))) ++next;
  dr::RoleNode node = services::rolescheme::ServiceDomainRole(dr::RoleNode::MakePath("1", next), name);
  if (auto err = p_.Store->InsertRoleNode(ctx, node)) return Fail(err);
  return node;
}

// ---- a user's own node -------------------------------------------------------------------------

Result<dr::UserNode> Service::CreateUserUserNode(model::DBContext& ctx, const model::User& user,
                                                 const dr::UserNode* parent) {
  // Taken before the root and the roles are read, so the tree's shape cannot change between those
  // reads and the insert.
  if (auto err = roles().LockUserTree(ctx)) return Fail(err);
  dr::UserNode root;
  // The root is loaded into a local declared outside this block, so that the parent pointer stays
  // valid for the rest of the method.
  if (!parent) {
    auto r = roles().FindUserNodeByID(ctx, 1);
    if (!r) return Fail(Errorf("failed get reoot user node with error: {}", r.error()));
    root = std::move(*r);
    parent = &root;
  }
  const Time t = now();
  // The new node comes under the policies that reach its parent, so the parent's domains are the
  // ones where the user's roles can change. They are looked up once and used for both snapshots.
  auto domains = roles().FindDomainIDsAffectedByUserNodes(ctx, t, {parent->ID});
  if (!domains) return Fail(Errorf("failed get domains affected by parent user node: {}", domains.error()));
  auto before = vmsRolesOf(ctx, *domains);
  if (!before) {
    return Fail(Errorf("failed create map of vms roles for domains affected by parent user node: {}", before.error()));
  }
  dr::UserNode node;
  // User 42 under a parent at "1.5" gets the path "1.5.u42". The "u" keeps user segments apart
  // from purely numeric ones.
  node.Path = parent->Path + ".u" + std::to_string(user.ID);
  node.Name = user.Email;
  node.UserID = user.ID;
  if (user.IsRerozLdapUser()) node.Type = "ldap";
  if (auto err = roles().InsertUserNode(ctx, node)) return Fail(Errorf("failed insert user node in group: {}", err));
  // Has to follow the insert, since the difference from the first snapshot is what gets recorded.
  auto after = vmsRolesOf(ctx, *domains);
  if (!after) {
    return Fail(Errorf("failed create map of after vms roles for domains affected by parent user node: {}",
                       after.error()));
  }
  if (auto err = p_.Sync->CreateAuditRecordsOnVMSRolesChange(ctx, t, &*before, &*after)) {
    return Fail(Errorf("failed publish audit vms role changed events: {}", err));
  }
  return node;
}

// ---- listing helpers ---------------------------------------------------------------------------

Result<Service::PermissionMap> Service::getPermissionsInDomains(model::DBContext& ctx, const model::User& user,
                                                                const std::vector<model::Domain>& domains) {
  std::vector<int64_t> ids;
  ids.reserve(domains.size());
  for (const auto& d : domains) ids.push_back(d.ID);
  auto perms = p_.DomainPerms->ListUserDomainsPerms(ctx, user, ids);
  if (!perms) return Fail(perms.error());
  PermissionMap out;
  for (auto& [id, set] : *perms) out[id] = std::move(set);
  // Gives each asked domain an entry, leaving those already filled untouched. A domain the service
  // did not answer for holds an empty optional, which callers read as no permissions.
  for (int64_t id : ids) out.try_emplace(id);
  return out;
}

// The before and after snapshots both come from here, so they are always read in the same way and
// can be compared.
Result<VMSRolesByDomain> Service::vmsRolesOf(model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  return roles().FindCurrentVMSRolesForDomains(ctx, domainIDs);
}

Result<model::UsersNodesPage> Service::ListUserPermissionsByDomainID(model::DBContext& ctx, const model::User& user,
                                                                     int64_t domainID,
                                                                     const util::ListPageParams& page,
                                                                     const std::string& search) {
  auto domain = p_.Domains->GetDomainAnyByID(ctx, domainID);
  if (!domain) return Fail(domain.error());
  auto listed = p_.Users->ListByDomain(ctx, *domain, user, page, search);
  if (!listed) return Fail(listed.error());
  if (!p_.Cfg.Notifications().SendVMSEvents) {
    // Clears the subscriptions in the fetched page only, and nothing is written to the store.
    // Entries may be null and are passed over.
    for (auto& entry : listed->UserNodes) {
      if (entry) entry->DomainSubscription.reset();
    }
  }
  return std::move(*listed);
}

Result<std::vector<std::string>> Service::ListUniqueRoleNamesByDomain(model::DBContext& ctx, const model::User& user,
                                                                      const model::Domain& domain) {
  auto perms = getPermissionsInDomains(ctx, user, {domain});
  if (!perms) return Fail(perms.error());
  const auto& set = (*perms)[domain.ID];
  // An empty permission set and one without share get the same error, so the answer does not tell
  // the two apart.
  if (!set || !set->contains(std::string(dr::perm::kShare))) return Fail(apperror::ErrAccessNotAllowed());
  return roles().ListUniqueRoleNamesByDomain(ctx, user, domain);
}

Result<std::vector<std::string>> Service::ListVMSRolesByDomains(model::DBContext& ctx, const model::User& user,
                                                                const std::vector<model::Domain>& domains) {
  auto perms = getPermissionsInDomains(ctx, user, domains);
  if (!perms) return Fail(perms.error());
  // One domain without share refuses the whole request; no partial list is returned.
  for (const auto& d : domains) {
    const auto& set = (*perms)[d.ID];
    if (!set || !set->contains(std::string(dr::perm::kShare))) return Fail(apperror::ErrAccessNotAllowed());
  }
  // An empty list passes the loop above without a check, and is answered here without querying the
  // role store.
  if (domains.empty()) return std::vector<std::string>();
  return roles().ListVMSRoleNamesByDomains(ctx, domains);
}

Result<std::vector<dr::VMSRoleName>> Service::ListVMSRolesByDomain(model::DBContext& ctx, const model::Domain& domain) {
  return roles().ListVMSRoleNamesByDomain(ctx, domain);
}

Result<dr::VMSRolesByUser> Service::CurrentDomainVMSRoles(model::DBContext& ctx, int64_t domainID) {
  auto all = vmsRolesOf(ctx, {domainID});
  if (!all) return Fail(all.error());
  auto it = all->find(domainID);
  // A domain absent from the snapshot gives an empty result, not an error.
  if (it == all->end()) return dr::VMSRolesByUser{};
  return std::move(it->second);
}

}  // namespace zc::service::role
