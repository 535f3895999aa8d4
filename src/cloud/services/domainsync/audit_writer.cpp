/*
 * Turns the difference between two snapshots of VMS roles into role-sync audit records and notes
 * which domains it concerns. WriteVMSRolesChangeAudits collects the domains of both snapshots; a
 * short-lived Writer reads the newly arrived users, compares domain by domain and inserts what it
 * gathered in one call at the end. RecordVMSRolesChange then adds the domains to the request's
 * list, while ResetDomainAudits first clears the domain and compares against nothing. Announcing
 * is a separate step that works through after-commit callbacks.
 */
#include "cloud/services/domainsync/audit_writer.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cloud/errors/store.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/rolesync.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/contextutil.h"
#include "common/log.h"

namespace zc::services::domainsync {

namespace dr = model::domainroles;

namespace {

// The result points into the snapshot or at one shared empty map, so callers need not tell a null
// snapshot from a missing domain.
const dr::VMSRolesByUser& UsersOf(const VMSRolesByDomain* snap, int64_t domainID) {
  static const dr::VMSRolesByUser kNone;
  if (!snap) return kNone;
  auto it = snap->find(domainID);
  return it == snap->end() ? kNone : it->second;
}

// Users read in one statement.
constexpr size_t kUsersAStatement = 1000;

// A grant over a tree records every (user, domain) pair it reaches: each user new in a domain is
// read once for all domains, a batch of users a statement, and each VMS role name of a domain is
// looked up, or made, once for all its users.
class Writer {
 public:
  Writer(model::DBContext& ctx, store::Store& db, Time t) : ctx_(ctx), roles_(db), users_(db), t_(t) {}

  // Reads the live users among ids; those not read are gone.
  Error readUsers(const std::set<int64_t>& ids) {
    std::vector<int64_t> batch;
    auto read = [&]() -> Error {
      if (batch.empty()) return {};
      auto got = users_.GetUserByIDs(ctx_, batch);
      if (!got) return Errorf("failed get user {}: {}", batch.front(), got.error());
      for (auto& u : *got) {
        const int64_t id = u.ID;
        read_.insert_or_assign(id, std::move(u));
      }
      batch.clear();
      return {};
    };
    // With 2500 ids the loop reads 1000 twice and the last call reads 500; with exactly 2000 that
    // last call finds an empty batch and sends no statement.
    for (int64_t id : ids) {
      batch.push_back(id);
      if (batch.size() == kUsersAStatement) {
        if (auto err = read()) return err;
      }
    }
    return read();
  }

  // Compares users by id and roles by name alone. If user 7 holds {a, b} before and {b, c} after,
  // a goes to lost(), b is passed over and c goes to gained(). readUsers must have run for the
  // arriving users, or they are taken as gone.
  Error domain(int64_t d, const dr::VMSRolesByUser& b, const dr::VMSRolesByUser& a) {
    for (const auto& [user, held] : b) {
      auto now = a.find(user);
      if (now == a.end()) audits_.AddInactiveUserAudit(t_, d, user);
      for (const auto& [name, role] : held) {
        if (now != a.end() && now->second.contains(name)) continue;
        if (auto err = lost(d, user, role)) return err;
      }
    }
    for (const auto& [user, held] : a) {
      auto was = b.find(user);
      if (was == b.end()) {
        auto u = read_.find(user);
        if (u == read_.end()) {
          std::string names;
          for (const auto& [name, _] : held) names += (names.empty() ? "" : ",") + name;
          ctx_.Log()
              .WithError(store::ErrEntryNotFound())
              .WithField("userIs", static_cast<int64_t>(user))
              .WithField("new roles", names)
              .Error("failed get user by id for audit new user vms roles");
          // Leaves out his roles here as well, so no VMS role name is made on his account; the
          // other users go on.
          continue;
        }
        audits_.AddActiveUserAudit(t_, d, u->second);
      }
      for (const auto& [name, role] : held) {
        if (was != b.end() && was->second.contains(name)) continue;
        if (auto err = gained(d, user, role)) return err;
      }
    }
    return {};
  }

  // The gathered records are written only here, so this must follow the last domain() call; a
  // failure before it leaves them unwritten.
  Error insert() {
    ctx_.Log().WithField("count", audits_.Len()).Debug("insert audits");
    if (audits_.empty()) return {};
    return roles_.InsertAudits(ctx_, audits_);
  }

 private:
  using NameKey = std::pair<int64_t, std::string>;  // domain id, VMS role name

  // The live row of the name, none when the domain has no such row.
  Error lost(int64_t d, int64_t user, const dr::PolicyVMSRole& role) {
    NameKey key{d, role.Name};
    auto it = live_.find(key);
    if (it == live_.end()) {
      auto row = roles_.GetVMSRoleByDomainAndName(ctx_, d, role.Name);
      // A missing row is no failure: it is kept as an empty entry, so the next user losing the
      // same name in this domain costs no second query.
      if (!row && !Is(row.error(), store::ErrEntryNotFound())) return row.error();
      it = live_.emplace(std::move(key), row ? std::optional(std::move(*row)) : std::nullopt).first;
    }
    if (it->second) audits_.AddInactiveUserRoleAudit(t_, d, user, *it->second);
    return {};
  }

  // Runs after all lost() calls of the same domain, so lost() cannot take a row made here for one
  // that was live before.
  Error gained(int64_t d, int64_t user, const dr::PolicyVMSRole& role) {
    NameKey key{d, role.Name};
    auto it = made_.find(key);
    if (it == made_.end()) {
      model::Domain domain;
      domain.ID = d;
      auto rows = roles_.GetOrCreateVMSRoleNames(ctx_, {domain}, role.Name, std::nullopt);
      if (!rows) return Errorf("failed get or create vms role name: {}", rows.error());
      it = made_.emplace(std::move(key), rows->at(d)).first;
    }
    // Both records are added for each user who gains the role, though the name row is fetched
    // once: ten users make one lookup and ten pairs.
    audits_.AddActiveRoleAudit(t_, d, role.RErozRoleID, it->second);
    audits_.AddActiveUserRoleAudit(t_, d, user, it->second);
    return {};
  }

  model::DBContext& ctx_;
  store::RolePQStore roles_;
  store::UserPQStore users_;
  Time t_;
  model::RoleSyncAudits audits_;
  std::map<int64_t, model::User> read_;
  std::map<NameKey, std::optional<dr::VMSRoleName>> live_;
  std::map<NameKey, dr::VMSRoleName> made_;
};

}  // namespace

Result<std::vector<int64_t>> WriteVMSRolesChangeAudits(model::DBContext& ctx, store::Store& db, Time t,
                                                       const VMSRolesByDomain* before,
                                                       const VMSRolesByDomain* after) {
  std::set<int64_t> domains;
  if (before) {
    for (const auto& [d, _] : *before) domains.insert(d);
  }
  if (after) {
    for (const auto& [d, _] : *after) domains.insert(d);
  }
  // One set serves all domains: a user new in domains 5 and 8 is read once. Users already present
  // need no reading, as only the active-user record uses their data.
  std::set<int64_t> arrived;  // the users new in one of the domains
  if (after) {
    for (const auto& [d, users] : *after) {
      const auto& was = UsersOf(before, d);
      for (const auto& [user, _] : users) {
        if (!was.contains(user)) arrived.insert(user);
      }
    }
  }
  Writer w(ctx, db, t);
  if (auto err = w.readUsers(arrived)) return Fail(err);
  for (int64_t d : domains) {
    if (auto err = w.domain(d, UsersOf(before, d), UsersOf(after, d))) return Fail(err);
  }
  if (auto err = w.insert()) return Fail(err);
  return std::vector<int64_t>(domains.begin(), domains.end());
}

// The old names are marked deleted before the roles are recorded, since marking them afterwards
// would also hit the names just made. The domain is not added to "syncDomains" here.
Error ResetDomainAudits(model::DBContext& ctx, store::Store& db, int64_t domainID) {
  // Two at once would each remove only the records that were there before both and then write
  // their own: one waits for the other, and removes what it wrote.
  if (auto err = db.LockDomainAudits(ctx, domainID)) return err;
  if (auto err = db.DeleteAllDomainAudits(ctx, domainID)) {
    return Errorf("fail delete all audit records from DB with error: {}", err);
  }
  store::RolePQStore roles(db);
  if (auto err = roles.MarkDomainAllVMSRolesDeleted(ctx, domainID)) return err;
  auto now = roles.FindCurrentVMSRolesForDomains(ctx, {domainID});
  if (!now) return now.error();
  if (now->empty()) return {};
  VMSRolesByDomain after(now->begin(), now->end());
  // The time is read after the lock was granted, so a reset that waited does not stamp its records
  // with an instant from before the wait.
  auto written = WriteVMSRolesChangeAudits(ctx, db, db.HostNow(), nullptr, &after);
  return written ? Error() : written.error();
}

// Repeats within one transaction collapse by the callback's name: domain 12 gets
// "domain12SecurityChanged" each time. Publisher, logger and domain are captured by copy because
// the callback can run after this call has returned.
void AnnounceSecuritySync(model::DBContext& ctx, const std::vector<model::Domain>& domains, PublishSecuritySync publish) {
  for (const auto& d : domains) {
    auto log = ctx.Log().WithField("domainId", std::to_string(d.ID));
    // The caller's context may be gone by the time the commit is over: the message carries a
    // context of its own with the request's values.
    ctx.AddAfterCommitFunc(fmt::format("domain{}SecurityChanged", d.ID),
                           [publish, log, d, c = util::NewContextWithCurrentContextValues(ctx.GetContext())] {
                             log.Debug("publishing domain need synchronization because domain security changed");
                             auto run = appcontext::NewAppContext(c, log);
                             log::LogWithError(log, publish(*run, d), "publish event domain need synchronization completed");
                           });
  }
}

void AddSyncDomains(model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  std::vector<int64_t> merged;
  // Copied because the stored list is replaced as a whole below. The order of first arrival is
  // kept: {4, 9} with {9, 2, 2} added gives {4, 9, 2}.
  if (const auto* have = SyncDomains(ctx)) merged = *have;
  for (int64_t id : domainIDs) {
    if (std::find(merged.begin(), merged.end(), id) == merged.end()) merged.push_back(id);
  }
  ctx.AddValueToContext(kSyncDomainsKey, merged);
}

const std::vector<int64_t>* SyncDomains(const model::DBContext& ctx) {
  return ctx.GetContext().ValueAs<std::vector<int64_t>>(kSyncDomainsKey);
}

// A failed write returns before the list is touched; after a successful one, domains where nothing
// differed join it too.
Error RecordVMSRolesChange(model::DBContext& ctx, store::Store& db, Time t, const VMSRolesByDomain* before,
                           const VMSRolesByDomain* after) {
  auto domains = WriteVMSRolesChangeAudits(ctx, db, t, before, after);
  if (!domains) return domains.error();
  AddSyncDomains(ctx, *domains);
  return {};
}

}  // namespace zc::services::domainsync
