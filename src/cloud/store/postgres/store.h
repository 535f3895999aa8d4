// The PostgreSQL store of local-zarnexcloud.
//
// One Store over the connection pool serves every service for the life of the process. Every
// store operation takes the request's DBContext first and runs through doWithConn, on the
// transaction that the context carries when one is open, else on the pool:
//
//   // declared once, beside the operation:
//   const pg::Statement kGetSiteByID("SELECT * FROM site WHERE id = $1 AND history_time IS NULL");
//
//   Result<model::Site> Store::GetSiteByID(model::DBContext& ctx, int64_t id) {
//     model::Site site;
//     auto err = doWithConn(ctx, [&](const pg::Runner& r) { return r.GetInto(site, kGetSiteByID, id); });
//     if (err) return Fail(err);   // ErrEntryNotFound() when there is no such site
//     return site;
//   }
//
// Operations that must commit together run inside DoInTx (or one of its forms); nested calls
// join the outer transaction. Functions registered with AddAfterCommitFunc run once, after the
// outermost commit, when the transaction slot is already empty.
//
// Readable secrets (columns marked kSealed) are written in the encrypted form made by Secrets().
//
// The identity operations are declared below by area; each area's statements and code live in
// the source file named in its heading. UserPQStore, RolePQStore and LdapPQStore (user_store.h,
// role_store.h, ldap_store.h) add the operations of the user, role and directory stores. The
// media, watch-list and notification operations follow them here; BackupsPQStore
// (backups_store.h) holds the store for the backup tables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "cloud/dao/dao.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/auth/oauth.h"
#include "cloud/model/email.h"
#include "cloud/model/file.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/model/integrations/brevik.h"
#include "cloud/model/rolesync.h"
#include "cloud/model/user.h"
#include "cloud/model/zccontext/services.h"
#include "cloud/store/postgres/errors.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/pg/secrets.h"
#include "common/pg/tx.h"

namespace zc::store {

namespace dr = zc::model::domainroles;
namespace gr = zc::model::globalroles;

// The users and domains that a policy reaches.
struct PolicyReach {
  std::vector<int64_t> UserIDs;
  std::vector<int64_t> DomainIDs;
};

class Store : public model::TransactionService {
 public:
  using Clock = std::function<model::Time()>;

  Store(std::shared_ptr<pg::Pool> dbc, pg::SecretBox secrets) : dbc_(std::move(dbc)), secrets_(std::move(secrets)) {}

  // The pool runner.
  pg::Runner GetRunnerDB(const Context& ctx = Context()) const { return pg::Runner(*dbc_, ctx); }
  const std::shared_ptr<pg::Pool>& DBPool() const { return dbc_; }
  // The one cipher of readable secrets at rest (the sensitive-data key).
  const pg::SecretBox& Secrets() const { return secrets_; }

  // The clocks the operations read: the process clock (TimeMachineTimeNow) and the host's own.
  // Tests pin them to chosen instants; a null function restores the real clock.
  void SetClocks(Clock process, Clock host);
  model::Time ProcessNow() const;
  model::Time HostNow() const;

  using TxFunc = std::function<Error(model::DBContext&)>;
  Error DoInTx(model::DBContext& ctx, const TxFunc& fn);
  Error DoInTxIsolationRepeatableRead(model::DBContext& ctx, const TxFunc& fn);
  Error DoInTransactionMode(model::DBContext& ctx, const TxFunc& fn) override;
  Error DoInTransactionIsolationRepeatableRead(model::DBContext& ctx, const TxFunc& fn);

  // The runner of this context: its open transaction, else the pool (also when the slot holds
  // something that is not a transaction).
  pg::Runner getRunnerConn(model::DBContext& ctx) const;

  // Runs fn with the context's runner; a no-rows error of a single-row read comes back as
  // ErrEntryNotFound(), any other error as it is.
  template <class F>
  Error doWithConn(model::DBContext& ctx, F&& fn) const {
    pg::Runner r = getRunnerConn(ctx);
    Error err = fn(static_cast<const pg::Runner&>(r));
    if (IsPGNoRowsErr(err)) return ErrEntryNotFound();
    return err;
  }

  // One statement through doWithConn: the first row (ErrEntryNotFound() when none), every row,
  // or the statement run for its effect (with the count of rows it changed).
  template <class T, class... A>
  Result<T> getOne(model::DBContext& ctx, const pg::Statement& s, const A&... a) const {
    T out{};
    auto err = doWithConn(ctx, [&](const pg::Runner& r) { return r.GetInto(out, s, a...); });
    if (err) return Fail(err);
    return out;
  }
  template <class T, class... A>
  Result<std::vector<T>> selectAll(model::DBContext& ctx, const pg::Statement& s, const A&... a) const {
    std::vector<T> out;
    auto err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, s, a...); });
    if (err) return Fail(err);
    return out;
  }
  template <class... A>
  Result<int64_t> execCount(model::DBContext& ctx, const pg::Statement& s, const A&... a) const {
    int64_t n = 0;
    auto err = doWithConn(ctx, [&](const pg::Runner& r) {
      auto changed = r.Exec(s, a...);
      if (!changed) return changed.error();
      n = *changed;
      return Error();
    });
    if (err) return Fail(err);
    return n;
  }
  template <class... A>
  Error exec(model::DBContext& ctx, const pg::Statement& s, const A&... a) const {
    auto n = execCount(ctx, s, a...);
    return n ? Error() : n.error();
  }

  // dao::PageQuery on the given runner.
  template <class T>
  Error pageQuery(const pg::Runner& r, std::string_view query, std::string_view tail, const util::ListPageParams& page,
                  int64_t& total, std::vector<T>& dest, pg::Args args) const {
    return dao::PageQuery(r, query, tail, page, total, dest, std::move(args));
  }

  // ---- confirmation tokens and OAuth clients (tokens.cpp) ---------------------------------------

  Result<model::TokenConfirm> FindTokenByToken(model::DBContext& ctx, const std::string& token,
                                               const std::string& tokenType);
  Result<std::vector<model::TokenConfirm>> FindTokenByEmail(model::DBContext& ctx, const std::string& email);
  // Sets the record's status and use time (process clock), then its row.
  Error MarkTokenAsUsed(model::DBContext& ctx, model::TokenConfirm& token);
  // Inserts the record (create_time from Created) and sets its ID.
  Error CreateToken(model::DBContext& ctx, model::TokenConfirm& token);
  // model::ErrEntityNotFound() when no client has the identifier.
  Result<model::auth::OAuthClient> GetOAuthClientByClientID(model::DBContext& ctx, const std::string& clientID);
  Error CreateOAuthClient(model::DBContext& ctx, const model::auth::OAuthClient& client);

  // ---- permission queries (permissions.cpp) ------------------------------------------------------

  // The union of the permissions of the global roles of the user's live groups; none when empty.
  Result<std::optional<gr::GlobalPerms>> GetGlobalRolePermissionsByUser(model::DBContext& ctx, int64_t userID);
  Result<bool> HasUserGlobalPermission(model::DBContext& ctx, const model::User& user, const std::string& perm);
  // Whether a policy in force now that reaches the user's user node and the domain node grants
  // the permission. A user with several user nodes fails (one path is expected).
  Result<bool> IsUserHasPermInDomainNode(model::DBContext& ctx, const model::User& user, int64_t domainNodeID,
                                         const std::string& perm);
  // The union of the permissions of those policies; none when no policy applies.
  Result<std::optional<dr::DomainPerms>> ListUserDomainNodePermissions(model::DBContext& ctx, const model::User& user,
                                                                       int64_t domainNodeID);
  // Per domain, the permissions of the user's direct policies; none for an empty list.
  Result<std::optional<std::map<int64_t, dr::DomainPerms>>> ListUserDomainsPermissions(
      model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& domainIDs);

  // ---- VMS password-hash conversion (vms_passwords.cpp) -------------------------------------------

  Result<std::vector<model::User>> ListUsersWithPasswords(model::DBContext& ctx);
  Error UpdateUserToZnPasswordHash(model::DBContext& ctx, int64_t userID, const std::string& hash);
  Result<std::vector<model::RoleSyncAudit>> ListUserRoleSyncAuditsWithPasswords(model::DBContext& ctx);
  Error UpdateUserRoleSyncAuditToZnPasswordHash(model::DBContext& ctx, int64_t auditID, const std::string& hash);

  // ---- role nodes: writes and utilities (roles.cpp) ------------------------------------------------

  Result<int64_t> GetNextIdForRoleNodeTable(model::DBContext& ctx);
  // Update-else-insert keyed by path among live rows; the record's ID is not touched.
  Error UpsertRoleNode(model::DBContext& ctx, const dr::RoleNode& node);
  Error InsertRoleNode(model::DBContext& ctx, dr::RoleNode& node);
  Error UpdateRoleNode(model::DBContext& ctx, const dr::RoleNode& node);
  Error DeleteRoleNode(model::DBContext& ctx, int64_t id);
  Result<bool> IsChildOf(model::DBContext& ctx, const std::string& child, const std::string& parent);

  // ---- policy listing shared with the role store (policy_listings.cpp) -----------------------------

  Result<std::vector<int64_t>> GetPolicyIDsByUserNodeId(model::DBContext& ctx, int64_t userNodeID);

  // ---- global roles (global_roles.cpp) --------------------------------------------------------------

  Error UpsertGlobalRole(model::DBContext& ctx, const gr::GlobalRole& role);
  Error UpdateGlobalRole(model::DBContext& ctx, const gr::GlobalRole& role);
  Error RenameGlobalRole(model::DBContext& ctx, int64_t id, const std::string& name);
  Result<gr::GlobalRole> GetActiveGlobalRoleByUserGroupID(model::DBContext& ctx, int64_t groupID);
  Result<bool> CheckIfGlobalRoleWithNameExist(model::DBContext& ctx, const std::string& name);
  Error DeleteGlobalRole(model::DBContext& ctx, int64_t id);
  Result<std::vector<gr::GlobalRole>> GetAllGlobalRoles(model::DBContext& ctx);
  // One page (StartIndex counts from 1; below 1 reads as 1) and the count of all roles.
  Result<std::pair<std::vector<gr::GlobalRole>, int64_t>> GetAllGlobalRolesForBrevik(
      model::DBContext& ctx, const model::brevik::GetParams& params);
  Error UpdateGlobalRolesRanks(model::DBContext& ctx, const std::vector<gr::GlobalRole>& roles);
  // Drops users.global_role_id when it still exists.
  Error RemoveGlobalRoleIDFromUsers(model::DBContext& ctx);

  // ---- direct policies (direct_policies.cpp) --------------------------------------------------------

  Error insertDirectPoliciesInBatches(model::DBContext& ctx, const std::vector<dr::DirectPolicy>& rows);
  Error insertDirectPolicies(model::DBContext& ctx, std::span<const dr::DirectPolicy> rows);
  Error deleteDirectPoliciesByPolicyIDs(model::DBContext& ctx, const std::vector<int64_t>& policyIDs);
  Error deleteDirectPoliciesByDomainIDs(model::DBContext& ctx, const std::vector<int64_t>& domainIDs);
  Error deleteDirectPoliciesByUserIDs(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Result<std::vector<dr::DirectPolicy>> ListDirectPoliciesByUserAndDomain(model::DBContext& ctx, int64_t userID,
                                                                          int64_t domainID);
  Result<bool> IsRoleAssignedToUserAndDomain(model::DBContext& ctx, int64_t userID, int64_t domainID, int64_t roleID);

  // ---- tree queries (tree_upkeep.cpp) ----------------------------------------------------------------

  Result<std::vector<int64_t>> GetUserNodesIDByUserIDs(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Result<std::vector<int64_t>> GetDomainNodesIDsFromUserNodesPolicies(model::DBContext& ctx,
                                                                      const std::vector<int64_t>& userNodeIDs);
  Result<std::vector<int64_t>> GetDomainNodesIDsAffectedByUserNode(model::DBContext& ctx, int64_t userNodeID);
  Result<std::vector<int64_t>> GetDomainIDsUnderDomainNodes(model::DBContext& ctx,
                                                            const std::vector<int64_t>& domainNodeIDs);
  // The domain ids of the live, not hidden domain leaves at or below the node.
  Result<std::vector<int64_t>> GetDomainIDsInDomainNode(model::DBContext& ctx, int64_t domainNodeID);

  // ---- user groups (user_groups.cpp) -------------------------------------------------------------------

  Error InsertUserGroup(model::DBContext& ctx, model::UserGroup& group);
  Error UpdateUserGroup(model::DBContext& ctx, const model::UserGroup& group);
  Error RenameUserGroup(model::DBContext& ctx, int64_t groupID, const std::string& name);
  Error SetDefaultGroupByID(model::DBContext& ctx, int64_t groupID);
  Error DropForAllDefaultGroup(model::DBContext& ctx);
  Error DeleteUserGroup(model::DBContext& ctx, const model::UserGroup& group);
  Result<model::UserGroup> GetUserGroupByID(model::DBContext& ctx, int64_t groupID);
  Result<model::UserGroup> GetUserGroupByName(model::DBContext& ctx, const std::string& name);
  Result<std::vector<model::UserGroup>> GetUserGroupsByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Result<std::vector<model::UserGroup>> GetUserGroupsByGlobalRoleID(model::DBContext& ctx, int64_t globalRoleID);
  Result<std::vector<model::UserGroup>> ListActiveUserGroups(model::DBContext& ctx);
  Result<std::vector<model::UserGroup>> ListAvailableUserGroupsByRoleRank(model::DBContext& ctx, int64_t rank);
  Result<model::UserGroup> GetDefaultGroup(model::DBContext& ctx);
  Result<model::UserGroup> GetSupportGroup(model::DBContext& ctx);
  Result<bool> IsSupportGroup(model::DBContext& ctx, int64_t groupID);
  Result<bool> CheckIfUserGroupWithNameExist(model::DBContext& ctx, const std::string& name);
  Result<bool> CheckIfUserGroupWithIdExist(model::DBContext& ctx, int64_t groupID);
  Result<bool> CheckIfDefaultGroupIsSingleWithNoDuplicates(model::DBContext& ctx);
  Result<bool> IsExistsUserGroups(model::DBContext& ctx);
  Error AddUsersToGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID);
  Error AddUserToGroups(model::DBContext& ctx, int64_t userID, const std::vector<int64_t>& groupIDs);
  Error SetUserGroupsByUser(model::DBContext& ctx, int64_t userID, const std::vector<int64_t>& groupIDs);
  Error DeleteUsersFromGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID);
  Error DeleteUserFromGroups(model::DBContext& ctx, int64_t userID, const std::vector<int64_t>& groupIDs);
  Error DeleteUserFromAllGroups(model::DBContext& ctx, int64_t userID);
  Error DeleteUsersFromAllGroups(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Error MoveUserToOneGroup(model::DBContext& ctx, int64_t userID, int64_t groupID);
  Error MoveUsersToGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t fromGroupID,
                         int64_t toGroupID);
  Error MigrateGlobalRoleIdToUserGroupId(model::DBContext& ctx);
  Result<std::vector<model::User>> ListUsersByUserGroupID(model::DBContext& ctx, int64_t groupID);
  Result<std::vector<model::Members>> GetMembersByGroupID(model::DBContext& ctx, int64_t groupID);
  Result<std::vector<model::UserGroup>> GetUserUserGroups(model::DBContext& ctx, int64_t userID);
  Result<std::map<int64_t, std::vector<int64_t>>> GetUserGroupIDsByUserIDs(model::DBContext& ctx,
                                                                           const std::vector<int64_t>& userIDs);
  Result<std::map<int64_t, std::vector<std::string>>> GetUserGroupNamesByUserIDs(model::DBContext& ctx,
                                                                                 const std::vector<int64_t>& userIDs);
  Result<model::SqlNull<int64_t>> GetUserMaxInactiveLogoutTTLMin(model::DBContext& ctx, int64_t userID);
  Result<std::vector<int64_t>> GetUserIDsWithHigherLogoutTTL(model::DBContext& ctx, int64_t groupID, int64_t minutes);

  // ---- user and domain sessions (sessions.cpp) ---------------------------------------------------------
  // Refresh tokens are kept as their SHA-256: the record's RefreshToken (and OldRefreshToken)
  // carry the token itself, reads give back the stored hash.

  Error UpsertSession(model::DBContext& ctx, const model::UserSession& session);
  Result<int64_t> UpdateSession(model::DBContext& ctx, const model::UserSession& session);
  Error MarkSessionExpired(model::DBContext& ctx, const std::string& clientID, int64_t userID);
  Error MarkAllSessionsExpired(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Error DeleteSessionsByUser(model::DBContext& ctx, const model::User& user);
  Error DeleteSessionByUserIdAndSessionIds(model::DBContext& ctx, int64_t userID, const std::vector<int64_t>& ids);
  Result<model::UserSession> GetSession(model::DBContext& ctx, int64_t userID, const std::string& clientID);
  Result<model::UserSession> GetActiveSessionByClient(model::DBContext& ctx, const std::string& clientID,
                                                      int64_t userID);
  Result<std::vector<model::UserSession>> GetSessionsByUserIdAndSessionId(model::DBContext& ctx, int64_t userID,
                                                                          const std::vector<int64_t>& ids);
  Result<std::vector<model::UserSession>> ListActiveSessionsByUser(model::DBContext& ctx, const model::User& user);
  Result<model::UserSessionsPage> ListSessionsByUser(model::DBContext& ctx, const model::User& user,
                                                     const util::ListPageParams& page);
  Result<std::vector<model::UserSession>> GetSessionsByUserIDs(model::DBContext& ctx,
                                                               const std::vector<int64_t>& userIDs);
  Result<std::map<int64_t, std::vector<std::string>>> GetUserSessionIPsByUserIDs(model::DBContext& ctx,
                                                                                 const std::vector<int64_t>& userIDs);
  Result<bool> IsExistSessionsForUser(model::DBContext& ctx, int64_t userID);
  Error UpsertDomainSession(model::DBContext& ctx, const model::DomainSession& session);
  Result<bool> IsExistDomainSessionExist(model::DBContext& ctx, int64_t domainID, const std::string& clientID);
  Error DeleteDomainSession(model::DBContext& ctx, int64_t domainID);

  // ==== media, watch-list and notification tables ================================================
  // A list read gives an empty list; "now" in an update is ProcessNow(). Window queries (the
  // diffs that VMS servers fetch) keep a row whose time t lies in since < t <= till: a change
  // stamped exactly at till belongs to this window and not the next.

  // ---- blocked e-mail addresses and user locale (blocked_emails.cpp) ------------------------------

  Error SaveBlocked(model::DBContext& ctx, model::BlockedEmail& blocked) const;
  Result<std::vector<model::BlockedEmail>> ListAllBlocked(model::DBContext& ctx) const;
  Result<bool> IsBlockedExists(model::DBContext& ctx, const std::string& email) const;
  Result<std::string> GetUserLocaleByEmail(model::DBContext& ctx, const std::string& email) const;

  // ---- push-device registrations (push_devices.cpp) -----------------------------------------------
  // Active devices (the three lists) are live rows with a non-empty bundle id.

  Error Save(model::DBContext& ctx, model::UserDevice& device) const;
  Error UpdateCreateTime(model::DBContext& ctx, const model::UserDevice& device) const;
  Result<std::vector<model::UserDevice>> ListActiveByUser(model::DBContext& ctx, const model::User& user) const;
  Result<std::vector<model::UserDevice>> ListActiveDevicesByUserIDAndDomainID(model::DBContext& ctx, int64_t userID,
                                                                              const model::Domain& domain) const;
  Result<std::vector<model::UserDevice>> ListDevicesByDomain(model::DBContext& ctx, int64_t domainID) const;
  Result<model::UserDevice> GetByUserTokenAndType(model::DBContext& ctx, const model::User& user, const std::string& deviceType,
                                                  const std::string& token, const model::Domain& domain) const;
  Result<model::UserDevice> GetByDomainTokenAndType(model::DBContext& ctx, const model::Domain& domain,
                                                    const std::string& deviceType, const std::string& token) const;
  Result<model::UserDevice> GetDeviceByToken(model::DBContext& ctx, const std::string& token, const model::Domain& domain) const;
  Error DeleteUserDevice(model::DBContext& ctx, int64_t domainID, int64_t userID, const std::string& token) const;
  Error DeleteUserDeviceByToken(model::DBContext& ctx, const std::string& token) const;
  Error DeleteAllUserDevicesForDomain(model::DBContext& ctx, int64_t domainID, int64_t userID) const;
  Error DeleteAllUserDevices(model::DBContext& ctx, int64_t userID) const;
  Error SetSnoozeUserDevice(model::DBContext& ctx, const std::optional<Time>& until, const std::string& token) const;
  Result<std::string> GetNodeFriendlyName(model::DBContext& ctx, const std::string& vmsNodeName) const;

  // ---- file records and exported media (file_records.cpp) -----------------------------------------
  // An export is an mm_export_file row read with its file record. A file record is present when
  // live and ready, unready when live and not ready, expired when live with an expire_time that
  // has come; deleted records are never found.

  Error CreateFile(model::DBContext& ctx, model::MmExportFile& file) const;
  Error UpdateMMExportFile(model::DBContext& ctx, const model::MmExportFile& file) const;
  Result<model::MmExportFile> FindFileByID(model::DBContext& ctx, int64_t id) const;
  Result<model::MmExportFile> FindFileByIDAndDomainID(model::DBContext& ctx, int64_t id, int64_t domainID) const;
  Result<model::MmExportFile> FindMMexportFileByID(model::DBContext& ctx, int64_t id) const;
  Result<model::MmExportFile> FindMMExportFileByKey(model::DBContext& ctx, const std::string& key) const;
  Result<model::MmExportFile> FindMMExportFileByFileInfoID(model::DBContext& ctx, int64_t fileInfoID) const;
  // Locks the export row and its file record until the carried transaction ends.
  Result<model::MmExportFile> FindPartialFileByDomainAndID(model::DBContext& ctx, int64_t id, int64_t domainID) const;
  Result<model::MmExportFilePage> ListFiles(model::DBContext& ctx, const model::ListFilesParams& params) const;
  Result<model::MmExportUnreadyFilePage> ListUnreadyFiles(model::DBContext& ctx,
                                                          const model::ListFilesParams& params) const;
  Result<std::vector<model::MmExportFile>> GetManualExportFilesNeedNotify(model::DBContext& ctx, int64_t userID, Time after,
                                                                          Time until) const;
  // Whether password opens the export's shared link. A stored digest of the older unsalted form
  // that matches is replaced by a salted hash of the password in the same call.
  Result<bool> CheckExportAccessPassword(model::DBContext& ctx, const model::MmExportFile& file,
                                         const std::string& password) const;

  Error InsertFileInfo(model::DBContext& ctx, model::FileInfo& info) const;
  Error UpdateFileInfo(model::DBContext& ctx, const model::FileInfo& info) const;
  Result<model::FileInfo> GetPresentFileInfoByID(model::DBContext& ctx, int64_t id) const;
  Result<model::FileInfo> GetPresentFileInfoByKey(model::DBContext& ctx, const std::string& key) const;
  Result<model::FileInfo> GetUnreadyFileInfoByKey(model::DBContext& ctx, const std::string& key) const;
  Error IncrementPartIndexAndSize(model::DBContext& ctx, const std::string& key, int64_t partSize) const;
  Error DeleteFileInfos(model::DBContext& ctx, const std::vector<model::FileInfo>& infos, const std::string& reason) const;
  Error DeleteFileInfoByKey(model::DBContext& ctx, const std::string& key, const std::string& reason) const;
  Result<std::vector<model::File>> ListExpiredFiles(model::DBContext& ctx, Time moment) const;

  // ---- storage quotas (storage_quotas.cpp) --------------------------------------------------------
  // The reads lock the row (FOR UPDATE) until the carried transaction ends, so that concurrent
  // uploads of one owner are counted one after another.

  Error CreateQuotaForDomain(model::DBContext& ctx, model::StorageQuota& quota) const;
  Error CreateQuotaForUser(model::DBContext& ctx, model::StorageQuota& quota) const;
  Result<model::StorageQuota> GetQuotaForDomain(model::DBContext& ctx, int64_t domainID) const;
  Result<model::StorageQuota> GetQuotaForUser(model::DBContext& ctx, int64_t userID) const;
  Error UpdateQuotaForDomain(model::DBContext& ctx, const model::StorageQuota& quota) const;
  Error UpdateQuotaForUser(model::DBContext& ctx, const model::StorageQuota& quota) const;
  Error UpdateUsedSpaceForDomain(model::DBContext& ctx, const model::StorageQuota& quota) const;
  Error UpdateUsedSpaceForUser(model::DBContext& ctx, const model::StorageQuota& quota) const;

 protected:
  Error doInTransactionMode(model::DBContext& ctx, std::string_view level, const TxFunc& fn);

 private:
  std::shared_ptr<pg::Pool> dbc_;
  pg::SecretBox secrets_;
  Clock process_clock_;
  Clock host_clock_;
};

class CronManagerPQStore {
 public:
  explicit CronManagerPQStore(std::shared_ptr<Store> pq) : pq_(std::move(pq)) {}

 protected:
  std::shared_ptr<Store> pq_;
};

}  // namespace zc::store
