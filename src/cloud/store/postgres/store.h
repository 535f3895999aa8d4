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
// The operations are declared below by area; each area's statements and code live in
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
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/dao/dao.h"
#include "cloud/errors/store.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/auth/oauth.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/email.h"
#include "cloud/model/file.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/model/integrations/brevik.h"
#include "cloud/model/ldap.h"
#include "cloud/model/rolesync.h"
#include "cloud/model/site.h"
#include "cloud/model/streaming.h"
#include "cloud/model/user.h"
#include "cloud/model/watchlists.h"
#include "cloud/model/zccontext/services.h"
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

// A user and a domain he reaches.
struct UserDomain {
  int64_t UserID = 0;
  int64_t DomainID = 0;
};

// Column name -> new value, for the updates that take their columns from the caller; each name
// must be one the operation allows.
using ColumnChanges = std::map<std::string, pg::Arg>;

// The ORDER BY clause of a face page: the first sort key through the allow-list of face columns,
// else def.
std::string getOrderByStr(const std::vector<std::string>& sortBy, std::string_view def);
// The ORDER BY clause of a number page: the column by row name (ln.id by default), DESC only for
// the order "desc".
std::string getNumbersByLPRListSort(const std::optional<std::string>& dataType,
                                    const std::optional<std::string>& rowName,
                                    const std::optional<std::string>& order);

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
  // READ COMMITTED whatever the server's default: each statement sees what committed before it
  // began, so one that waited for a row lock goes on with what the holder committed.
  Error DoInTxIsolationReadCommitted(model::DBContext& ctx, const TxFunc& fn);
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

  // fn(runner) inside DoInTx: on the caller's transaction, else on one of its own, so that the
  // statements of one write commit together.
  template <class F>
  Error doInTxWithConn(model::DBContext& ctx, F&& fn) {
    return DoInTx(ctx, [&](model::DBContext& tx) { return doWithConn(tx, fn); });
  }

  // dao::PageQuery on the given runner.
  template <class T>
  Error pageQuery(const pg::Runner& r, std::string_view query, std::string_view tail, const util::ListPageParams& page,
                  int64_t& total, std::vector<T>& dest, pg::Args args) const {
    return dao::PageQuery(r, query, tail, page, total, dest, std::move(args));
  }

  // ---- confirmation tokens and OAuth clients (tokens.cpp) ---------------------------------------

  // Tokens are kept as their keyed digest (Secrets().TokenDigest), never as mailed: the lookup
  // digests the token it is given, and the record found carries that token.
  Result<model::TokenConfirm> FindTokenByToken(model::DBContext& ctx, const std::string& token,
                                               const std::string& tokenType);
  // The records carry the stored digests, not usable tokens.
  Result<std::vector<model::TokenConfirm>> FindTokenByEmail(model::DBContext& ctx, const std::string& email);
  // Sets the record's status and use time (process clock), then its row.
  Error MarkTokenAsUsed(model::DBContext& ctx, model::TokenConfirm& token);
  // Takes an unused token: sets status and use time (process clock) and clears its password on
  // its row only while the row is still unused, and ends the other unused tokens of its type for
  // its e-mail the same way. False (and the record untouched) when another redemption came first.
  Result<bool> TakeToken(model::DBContext& ctx, model::TokenConfirm& token);
  // Replaces each token that an earlier version kept as mailed by its digest, once at start; the
  // number of rows changed.
  Result<int64_t> DigestReadableTokens(model::DBContext& ctx);
  Error DeleteToken(model::DBContext& ctx, int64_t id);
  // Deletes the tokens of the type whose lifetime ended before now.
  Result<int64_t> DeleteExpiredTokens(model::DBContext& ctx, const std::string& tokenType, model::Time now);
  // Inserts the record (create_time from Created, the token's digest in place of the token) and
  // sets its ID; the record keeps the token to be mailed.
  Error CreateToken(model::DBContext& ctx, model::TokenConfirm& token);
  // model::ErrEntityNotFound() when no client has the identifier.
  Result<model::auth::OAuthClient> GetOAuthClientByClientID(model::DBContext& ctx, const std::string& clientID);
  Error CreateOAuthClient(model::DBContext& ctx, const model::auth::OAuthClient& client);

  // ---- permission queries (permissions.cpp) ------------------------------------------------------

  // The union of the permissions of the global roles of the user's live groups; none when empty.
  Result<std::optional<gr::GlobalPerms>> GetGlobalRolePermissionsByUser(model::DBContext& ctx, int64_t userID);
  Result<bool> HasUserGlobalPermission(model::DBContext& ctx, const model::User& user, const std::string& perm);
  // Whether a policy in force now that reaches one of the user's live user nodes and the domain
  // node grants the permission.
  Result<bool> IsUserHasPermInDomainNode(model::DBContext& ctx, const model::User& user, int64_t domainNodeID,
                                         const std::string& perm);
  // The union of the permissions of those policies; none when no policy applies.
  Result<std::optional<dr::DomainPerms>> ListUserDomainNodePermissions(model::DBContext& ctx, const model::User& user,
                                                                       int64_t domainNodeID);
  // The same for many nodes in one query: node id -> the union, for the nodes some policy reaches
  // (an empty list reads nothing).
  Result<std::map<int64_t, dr::DomainPerms>> ListUserDomainNodesPermissions(model::DBContext& ctx,
                                                                            const model::User& user,
                                                                            const std::vector<int64_t>& domainNodeIDs);
  // Per domain, the permissions of the user's direct policies whose policy is in force now; none
  // for an empty list.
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
  // Every row of the role tree, live, removed and hidden, by id.
  Result<std::vector<dr::RoleNode>> ListAllRoleNodes(model::DBContext& ctx);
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
  // Gives the live group the role and changes nothing else of it; ErrEntryNotFound() when the group
  // is gone (or goes while this waits for its row). The members are told when the role changed.
  Error SetUserGroupGlobalRole(model::DBContext& ctx, int64_t groupID, int64_t roleID);
  // The group is no longer the default one; nothing else of it changes.
  Error UnsetDefaultGroupByID(model::DBContext& ctx, int64_t groupID);
  Error RenameUserGroup(model::DBContext& ctx, int64_t groupID, const std::string& name);
  Error SetDefaultGroupByID(model::DBContext& ctx, int64_t groupID);
  Error DropForAllDefaultGroup(model::DBContext& ctx);
  Error DeleteUserGroup(model::DBContext& ctx, const model::UserGroup& group);
  Result<model::UserGroup> GetUserGroupByID(model::DBContext& ctx, int64_t groupID);
  Result<model::UserGroup> GetUserGroupByName(model::DBContext& ctx, const std::string& name);
  Result<std::vector<model::UserGroup>> GetUserGroupsByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Result<std::vector<model::UserGroup>> GetUserGroupsByGlobalRoleID(model::DBContext& ctx, int64_t globalRoleID);
  // Deleted groups keep naming their last role, and that reference holds the role's row: before the
  // role goes, they are given another one.
  Error MoveDeletedUserGroupsToGlobalRole(model::DBContext& ctx, int64_t fromRoleID, int64_t toRoleID);
  Result<std::vector<model::UserGroup>> ListActiveUserGroups(model::DBContext& ctx);
  Result<std::vector<model::UserGroup>> ListAvailableUserGroupsByRoleRank(model::DBContext& ctx, int64_t rank);
  Result<model::UserGroup> GetDefaultGroup(model::DBContext& ctx);
  // The live default groups, their rows held until the transaction ends; a change of the flag
  // under way (one that holds them too) is waited for and its result read.
  Result<std::vector<model::UserGroup>> HoldDefaultGroups(model::DBContext& ctx);
  Result<model::UserGroup> GetSupportGroup(model::DBContext& ctx);
  Result<bool> IsSupportGroup(model::DBContext& ctx, int64_t groupID);
  Result<bool> CheckIfUserGroupWithNameExist(model::DBContext& ctx, const std::string& name);
  Result<bool> CheckIfUserGroupWithIdExist(model::DBContext& ctx, int64_t groupID);
  Result<bool> CheckIfDefaultGroupIsSingleWithNoDuplicates(model::DBContext& ctx);
  Result<bool> IsExistsUserGroups(model::DBContext& ctx);
  Error AddUsersToGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID);
  // Holds the group's row until the transaction ends: links made to it meanwhile wait.
  Error LockUserGroup(model::DBContext& ctx, int64_t groupID);
  // The groups' rows held, in the order of their ids.
  Error LockUserGroups(model::DBContext& ctx, const std::vector<int64_t>& groupIDs);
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
  // The same for a login that checked the user's password as it stood at passwordChangedAt (the
  // user's zn_change_time as the login read it): it holds the user's row first (in the caller's
  // transaction, else one of its own) and writes the session only while the stored time is still
  // that one. False, and nothing written, when the password changed since (or the user is gone):
  // a change that held the row first has committed by then, and one that comes after ends the
  // session written here with the user's others.
  Result<bool> UpsertSessionOfPassword(model::DBContext& ctx, const model::UserSession& session,
                                       model::Time passwordChangedAt);
  // A renewal: the row of a live session whose refresh token is OldRefreshToken takes the new
  // token (the count of rows changed, 0 or 1). It holds the row first (in the caller's
  // transaction, else one of its own), so a session end that reached the row before it wins.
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
  // Holds the user's row until the caller's transaction ends, so that the logins of one user that
  // count his sessions and then add one run one after another. The row's key locks (those of the
  // rows that refer to it) do not wait for it.
  Error LockUserSessions(model::DBContext& ctx, int64_t userID);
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
  // ---- domains (domains.cpp) ---------------------------------------------------------------------
  // Reads see live domains only, except GetAnyByID, GetDomainPrivateKey and GetClusterNameByID.

  Result<model::Domain> GetActiveByID(model::DBContext& ctx, int64_t id);
  // The live domain with its row held to the end of the caller's transaction: a deletion reads it
  // so, and one that waited on another finds the domain gone.
  Result<model::Domain> GetActiveByIDForUpdate(model::DBContext& ctx, int64_t id);
  Result<model::Domain> GetAnyByID(model::DBContext& ctx, int64_t id);
  // id and name of a live domain that is not a service domain.
  Result<model::BasicDomainData> GetActiveBasicDataByID(model::DBContext& ctx, int64_t id);
  // Only the columns the flags choose; the other fields keep their zero values.
  Result<model::Domain> GetActiveByIDCustomResp(model::DBContext& ctx, int64_t id, const model::GetDomainFields& fields);
  // The domain that owns the ready, live file record of an exported media file.
  Result<model::Domain> FindDomainByUploadedFileID(model::DBContext& ctx, int64_t exportFileID);
  Result<model::Domain> FindDomainByFileInfoID(model::DBContext& ctx, int64_t fileInfoID);
  Result<int64_t> GetDomainDailyMmLimit(model::DBContext& ctx, int64_t id);
  // The key as stored (encrypted; Secrets().Open gives the readable key). A domain without a key
  // fails with the scan error of a NULL, not with ErrEntryNotFound().
  Result<std::string> GetDomainPrivateKey(model::DBContext& ctx, int64_t id);
  // "" when the domain has no cluster name.
  Result<std::string> GetActiveClusterNameByID(model::DBContext& ctx, int64_t id);
  Result<std::string> GetClusterNameByID(model::DBContext& ctx, int64_t id);
  // An empty list gives an empty answer without a statement.
  Result<std::vector<model::Domain>> GetDomainsByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Result<std::vector<model::Domain>> GetActiveDomainsByCreateUserIDs(model::DBContext& ctx,
                                                                     const std::vector<int64_t>& userIDs);
  Result<std::map<int64_t, std::string>> GetDomainsTypesByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Result<std::vector<model::Domain>> GetByName(model::DBContext& ctx, const std::string& name);
  Result<std::vector<model::Domain>> FindServiceDomains(model::DBContext& ctx);
  // The one live service domain; none when there is none; "multiple service domains created" for
  // more than one.
  Result<std::optional<model::Domain>> FindServiceDomainWithCheck(model::DBContext& ctx);
  // The numbers of live and of deleted domains.
  Result<std::pair<int64_t, int64_t>> CountDomains(model::DBContext& ctx);
  // Whether a live domain of exactly this name is reached by a direct policy of the user.
  Result<bool> IsDomainExistsByName(model::DBContext& ctx, const std::string& name, int64_t userID);
  // Holds the domain name until the caller's transaction ends: two renames to one name at once
  // would each find it free.
  Error LockDomainName(model::DBContext& ctx, const std::string& name);
  // The highest number used after name ("name", "name_1", "name_7" give 7) among the live domains
  // on which a policy of the user's own node is in force now (host clock); none without a user or
  // without a candidate.
  Result<std::optional<int64_t>> GetSimilarNamesByUser(model::DBContext& ctx, const std::string& name,
                                                       const model::User* user);
  // Inserts the domain and then its secret, in one transaction; sets d.ID.
  Error CreateDomain(model::DBContext& ctx, model::Domain& d);
  // Changes the fields the parameters carry, on the row live or deleted; an incomplete key pair
  // fails with "for keys params must set public and private" before anything runs.
  Error UpdateDomain(model::DBContext& ctx, int64_t id, const model::DomainUpdateParams& p);
  // Soft delete at the process clock's time; history_user_id only when a user is given.
  Error DropDomain(model::DBContext& ctx, const model::User* user, const model::Domain& d);
  Error UnMarkDomainAsDeleted(model::DBContext& ctx, int64_t id);
  Error UpdateDomainVmsUID(model::DBContext& ctx, int64_t id, const std::string& uid);
  // Live domains only.
  Error SetDomainArchivePasswordEncrypted(model::DBContext& ctx, int64_t id, const std::string& encrypted);
  Error RemoveDomainCoordinates(model::DBContext& ctx, int64_t id);
  Result<model::DomainDeviceBind> GetDeviceBindByDeviceID(model::DBContext& ctx, int64_t deviceTunnelID);
  Result<model::DomainDeviceBind> GetDeviceBindByContainerDeviceID(model::DBContext& ctx, int64_t containerDeviceID);
  Error DeleteDomainAllDeviceBinds(model::DBContext& ctx, int64_t domainID);

  // ---- domain lists (domain_lists.cpp) -----------------------------------------------------------
  // A policy counts while from_time <= now < to_time (host clock, read once per list); a user
  // reaches it when one of the user's nodes lies at or below its user node.

  // Live domains whose node lies at or below the domain node of a policy the user reaches.
  Result<std::vector<model::Domain>> ListAllDomainsByUser(model::DBContext& ctx, const model::User& user);
  // The same for many users in one statement: each user with each domain he reaches, by user id
  // and then domain id (users who reach none are absent).
  Result<std::vector<UserDomain>> ListDomainIDsReachedByUsers(model::DBContext& ctx,
                                                              const std::vector<int64_t>& userIDs);
  // Live domains a direct policy of the user names, of the given types (none: any), by id.
  Result<model::DomainPage> ListDomains(model::DBContext& ctx, const std::vector<std::string>& types,
                                        const model::User& user, const util::ListPageParams& page);
  // The live domains whose own node is a policy node of the user (through live user nodes, onto
  // live domain nodes) below no other policy node, with the node id, by name.
  Result<std::vector<model::DomainWithAdditionalData>> ListUserDomainsIfHasPolicy(model::DBContext& ctx,
                                                                                  const model::User& user);
  // id, name, vms_version, is_service, is_visible and type of the live domains at or below those
  // policy nodes; search matches name or version text in any letter case; sortKey "-name",
  // "version", "-version", anything else: name ascending.
  Result<std::vector<model::Domain>> ListUserDomainsVMSVersion(model::DBContext& ctx, const model::User& user,
                                                               const std::string& sortKey,
                                                               const std::string& search);
  // The live domains whose node is a direct child of the group node, when a policy the user
  // reaches lies at or above the group; by node name.
  Result<std::vector<model::DomainWithAdditionalData>> ListUserFirstLevelDomainsInGroupIfHasPolicy(
      model::DBContext& ctx, const model::User& user, int64_t groupNodeID);
  // The group nodes of the policies the user reaches (any node history) below no other of them.
  Result<std::vector<model::domainroles::DomainGroupWithAdditionalData>> ListUserDomainGroupsIfHasPolicy(
      model::DBContext& ctx, const model::User& user);
  // The live group nodes directly below the group node, when the user reaches it; by name.
  Result<std::vector<model::domainroles::DomainGroupWithAdditionalData>>
  ListUserFirstLevelChildrenGroupsInGroupIfHasPolicy(model::DBContext& ctx, const model::User& user,
                                                     int64_t groupNodeID);
  // The live domain with its node id; a domain without a node is not found. The user takes no
  // part.
  Result<model::DomainWithAdditionalData> FindDomainWithAdditionalData(model::DBContext& ctx, int64_t domainID,
                                                                       int64_t userID);
  // id, name, type and create_time of every domain, deleted ones too, by name; Total counts all.
  Result<model::DomainPage> ListAllDomains(model::DBContext& ctx, int64_t limit, int64_t offset);
  // id, name and is_service of the live "vms/on-site" domains.
  Result<std::vector<model::BasicDomainData>> ListAllRemoteDomainsIDs(model::DBContext& ctx);
  // id, name and type of the live domains that are no service domains.
  Result<std::vector<model::BasicDomainData>> ListAllDomainsBasicData(model::DBContext& ctx);
  // An empty list gives an empty answer without a statement.
  Result<std::vector<model::Domain>> ListAllDomainsByTypes(model::DBContext& ctx,
                                                           const std::vector<std::string>& types);
  // Archive path -> its live domains; an empty list fails with pg::ErrEmptyList().
  Result<std::map<std::string, std::vector<model::Domain>>> GetDomainsByArchivePaths(
      model::DBContext& ctx, const std::vector<std::string>& paths);
  // GetDomainIDsInDomainNode: with the tree queries.
  // Domain id -> whether the user has no pending role-sync entry there; ids of no domain are left
  // out; an empty list gives an empty map without a statement.
  Result<std::map<int64_t, bool>> ListSecuritySyncedStatus(model::DBContext& ctx, int64_t userID,
                                                           const std::vector<int64_t>& domainIDs);

  // ---- tunnel connection keys, nonces and add tokens (domain_tokens.cpp) ---------------------------

  Result<std::string> GetZRPConnKey(model::DBContext& ctx, int64_t domainID, const std::string& nodeName);
  // Gives the node its key "<domain id>_<number of the domain's nodes before it>", in the
  // caller's transaction (else one of its own) under a lock of the domain's row that puts the
  // domain's new nodes in turn; a node that has a key already gets that key.
  Result<std::string> InsertNewZRPConnKey(model::DBContext& ctx, int64_t domainID, const std::string& nodeName);
  Error RemoveZrpNonce(model::DBContext& ctx, const model::Domain& d);
  // A user holds at most one token for a new domain and one per existing domain.
  Result<model::DomainAddToken> GetNewDomainAddToken(model::DBContext& ctx, const model::User& user);
  Result<model::DomainAddToken> GetExistDomainAddToken(model::DBContext& ctx, const model::User& user,
                                                       int64_t domainID);
  Result<model::DomainAddToken> GetDomainAddTokenByToken(model::DBContext& ctx, const std::string& token);
  // The same read, holding the row until the caller's transaction ends: of two transactions that
  // present one code, the second waits and then no longer finds a code the first used up.
  Result<model::DomainAddToken> TakeDomainAddToken(model::DBContext& ctx, const std::string& token);
  Error InsertDomainAddToken(model::DBContext& ctx, const model::DomainAddToken& token);
  // false, writing nothing, when the user already holds a token for the token's domain (or for a
  // new one) or its code is taken; a concurrent insert of such a row is waited for.
  Result<bool> InsertDomainAddTokenIfFree(model::DBContext& ctx, const model::DomainAddToken& token);
  // An empty region changes nothing.
  Error UpdateAddDomainToken(model::DBContext& ctx, const std::string& token, const std::string& region);
  Error DeleteDomainAddToken(model::DBContext& ctx, const std::string& token);
  // Deletes the other users' tokens for the domain.
  Error DeleteAddTokensExcept(model::DBContext& ctx, int64_t userID, int64_t domainID);

  // ---- domain fields and subscriptions (domain_fields.cpp) -----------------------------------------

  Result<std::vector<model::DomainField>> GetDomainFields(model::DBContext& ctx);
  Result<model::DomainField> GetDomainFieldByName(model::DBContext& ctx, const std::string& name);
  // An empty list fails with pg::ErrEmptyList().
  Result<std::vector<model::DomainField>> GetDomainFieldsByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // Sets f.ID; enum_values stays NULL for an empty list.
  Error SaveDomainField(model::DBContext& ctx, model::DomainField& f);
  // Sets v.ID; a second value of the same field and domain fails on the unique index.
  Error SaveDomainFieldValue(model::DBContext& ctx, model::DomainFieldValue& v);
  // One statement: new pairs are inserted, existing ones take the new value. An empty list does
  // nothing.
  Error SaveDomainFieldsValues(model::DBContext& ctx, const std::vector<model::DomainFieldValue>& values);
  Error UpsertDomainField(model::DBContext& ctx, const model::DomainFieldValue& v);
  // An empty list fails with pg::ErrEmptyList().
  Result<std::vector<model::DomainFieldValue>> GetDomainFieldsValuesByDomainIDs(model::DBContext& ctx,
                                                                              const std::vector<int64_t>& domainIDs);
  // The whole catalogue, each field with this domain's value or none.
  Result<std::vector<model::DomainField>> GetDomainFieldsWithValueForDomain(model::DBContext& ctx, int64_t domainID);
  // The fields this domain has a value for, with the value.
  Result<std::vector<model::DomainField>> GetDomainFieldsWithExistValueForDomain(model::DBContext& ctx,
                                                                               int64_t domainID);
  // Live domains whose value of the field is exactly value.
  Result<std::vector<int64_t>> GetDomainIDsByFieldValue(model::DBContext& ctx, int64_t fieldID,
                                                        const std::string& value);
  Error UpsertDomainSubscription(model::DBContext& ctx, const model::DomainSubscription& s);
  Error DeleteDomainSubscription(model::DBContext& ctx, int64_t domainID, int64_t userID);
  Result<model::DomainSubscription> GetDomainSubscription(model::DBContext& ctx, int64_t userID, int64_t domainID);

  // ---- containers (containers.cpp) ----------------------------------------------------------------
  // Reads see live containers only, except GetMaxArchiveDepthInContainer; updates by id reach
  // removed ones too. Writes of several statements run in one transaction (the caller's or their
  // own).

  // Inserts the container, names its VMS node "Node-<10 letters>-<domain id>-<container id>" and
  // creates its devices with their channels and streams; fills in every id and the node name.
  Error CreateContainerWithPlatform(model::DBContext& ctx, model::Container& c);
  Result<model::Container> GetContainerByID(model::DBContext& ctx, int64_t id);
  // The name is compared exactly (letter case too).
  Result<model::Container> GetContainerByName(model::DBContext& ctx, const std::string& name, int64_t domainID);
  Result<model::Container> GetAnyActiveContainerForDomain(model::DBContext& ctx, int64_t domainID);
  Result<model::Container> GetAnyErrorContainerForDomain(model::DBContext& ctx, int64_t domainID);
  Result<model::Container> GetAnyActiveContainerForDomainExcept(model::DBContext& ctx, int64_t domainID,
                                                                int64_t exceptID);
  Result<model::Container> GetAnyErrorContainerForDomainExcept(model::DBContext& ctx, int64_t domainID,
                                                               int64_t exceptID);
  // Ordered by name.
  Result<std::vector<model::Container>> GetContainersByDomain(model::DBContext& ctx, int64_t domainID);
  Result<std::vector<model::Container>> GetActiveContainersByDomain(model::DBContext& ctx, int64_t domainID);
  // At most one container of the domain that is being changed.
  Result<std::vector<model::Container>> GetModifyContainersForDomain(model::DBContext& ctx, int64_t domainID);
  // Holds the domain's containers for the carried transaction, until it ends: a second change of
  // them waits here and then reads what the first one wrote.
  Error LockDomainContainers(model::DBContext& ctx, int64_t domainID);
  Result<std::vector<model::Container>> GetActiveContainersWithNullArchiveSize(model::DBContext& ctx);
  // Only id, name and vms_node_name; restricted to the node name when it is not empty.
  Result<std::vector<model::Container>> GetContainersByParams(model::DBContext& ctx, int64_t domainID,
                                                             const std::string& nodeName);
  // An empty list fails with pg::ErrEmptyList().
  Result<std::vector<model::Container>> GetContainersByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // Domain id -> its containers; domains without containers have no key.
  Result<std::map<int64_t, std::vector<model::Container>>> GetContainersByDomainIDs(
      model::DBContext& ctx, const std::vector<int64_t>& domainIDs);
  // Containers that have devices, with the sum of their devices' channels.
  Result<std::vector<model::ContainerWithCamerasCount>> GetContainersWithCamerasCountByDomain(model::DBContext& ctx,
                                                                                             int64_t domainID);
  Result<std::vector<model::ContainerWithCamerasCount>> GetContainersWithCamerasCountByDomainReadyToAddDevices(
      model::DBContext& ctx, int64_t domainID);
  Result<std::vector<model::DomainContainersCount>> GetDomainsContainersCount(model::DBContext& ctx,
                                                                             const std::vector<int64_t>& domainIDs);
  // Containers with their devices, channels and streams.
  Result<model::Container> GetContainerWithPlatformByID(model::DBContext& ctx, int64_t id);
  Result<std::vector<model::Container>> GetContainersWithPlatformByDomain(model::DBContext& ctx, int64_t domainID);
  // Errors of the device tree come back wrapped per level ("failed get video devices for
  // container %d: ...", "failed get channels for video device %d: ...", "failed get streams for
  // video device channel %d: ...").
  Result<std::vector<model::Container>> GetContainersReadyToAddDevicesByDomainID(model::DBContext& ctx,
                                                                                int64_t domainID);
  // Sets the given columns. Allowed: status, name, description, contacts, address, error_key,
  // error_description, vms_node_name, objects_limit_exceeded_time, archive_size_gbytes,
  // archive_encrypted; any other name, or no name at all, fails before anything runs.
  Error UpdateContainer(model::DBContext& ctx, int64_t id, const ColumnChanges& changes);
  // The same; gives back id, name, status, description, address, contacts, domain_id and
  // vms_node_name, or ErrEntryNotFound() when no row has the id.
  Result<model::Container> UpdateContainerWithReturn(model::DBContext& ctx, int64_t id, const ColumnChanges& changes);
  Error SetContainerArchiveSize(model::DBContext& ctx, int64_t id, int64_t sizeGB);
  // Status "deleted" and history_time at the host clock's time.
  Error MarkContainerAsRemoved(model::DBContext& ctx, int64_t id);
  // Overwrites every column of the container, then the VMS uids of its devices and channels.
  Error UpdateContainerByModel(model::DBContext& ctx, const model::Container& c);
  // Overwrites every column of the container, then its devices, channels and streams as
  // UpdateVideoDevices does.
  Error UpdateContainerWithPlatform(model::DBContext& ctx, const model::Container& c);
  // Deletes the container's streams, channels and devices and then the container, removed or not.
  Error FullDeleteContainer(model::DBContext& ctx, int64_t id);
  // The deepest archive over the devices; a domain or container without devices fails (NULL).
  Result<uint64_t> GetMaxArchiveDepthInDomain(model::DBContext& ctx, int64_t domainID);
  Result<uint64_t> GetMaxArchiveDepthInContainer(model::DBContext& ctx, int64_t containerID);
  // Puts a container back to a saved state in one transaction: its devices, channels and streams
  // are replaced by the saved ones with their saved ids (binds keep pointing at existing rows),
  // the temporary entry tempKey is deleted, and the container as it now stands is returned. A
  // bind left pointing at a device the saved state lacks fails the whole roll-back.
  Result<model::Container> RollbackContainer(model::DBContext& ctx, const model::Container& saved,
                                             const std::string& tempKey);

  // ---- container video devices, channels and streams (container_devices.cpp) ------------------------

  using Devices = std::vector<std::shared_ptr<model::ContainerVideoDevice>>;
  using Channels = std::vector<std::shared_ptr<model::ContainerVideoDeviceChannel>>;
  using Streams = std::vector<std::shared_ptr<model::ContainerVideoDeviceStream>>;

  // Creates the devices under the container with their channels and streams (create_time at the
  // host clock's time) and writes every new id, the container id and the device ids into the
  // records.
  Error CreateVideoDevices(model::DBContext& ctx, int64_t containerID, const Devices& devices);
  // Each channel's device id set by the caller.
  Error CreateVideoDeviceChannels(model::DBContext& ctx, const Channels& channels);
  // Each stream's channel id set by the caller.
  Error CreateVideoDeviceStreams(model::DBContext& ctx, const Streams& streams);
  // The new channel's id; the record is left as it is.
  Result<int64_t> InsertNewContainerVideoDeviceChannel(model::DBContext& ctx,
                                                       const model::ContainerVideoDeviceChannel& channel);
  // Inserts saved devices under the container with the ids, uids and creation times they carry,
  // with their channels and streams: the second half of a roll-back.
  Error RestoreVideoDevices(model::DBContext& ctx, int64_t containerID, const Devices& devices);
  // Any container, removed or not.
  Result<model::ContainerVideoDevice> GetContainerVideoDeviceByID(model::DBContext& ctx, int64_t id);
  // An empty list fails with pg::ErrEmptyList().
  Result<std::vector<model::ContainerVideoDevice>> GetContainerVideoDevicesByIDs(model::DBContext& ctx,
                                                                                const std::vector<int64_t>& ids);
  // A device of the type without a VMS uid (NULL or empty).
  Result<model::ContainerVideoDevice> GetAnyFreeVideoDeviceByType(model::DBContext& ctx, const std::string& type,
                                                                  int64_t containerID);
  Result<std::vector<model::ContainerVideoDevice>> GetOnlyMultiChannelDevices(model::DBContext& ctx);
  Result<std::vector<model::ContainerVideoDeviceChannel>> GetVideoDeviceChannels(model::DBContext& ctx,
                                                                                int64_t deviceID);
  // Ordered by id.
  Result<std::vector<model::ContainerVideoDeviceStream>> GetContainerVideoDeviceStreamsByChannelID(
      model::DBContext& ctx, int64_t channelID);
  Result<std::vector<model::ContainerVideoDeviceStream>> GetContainerVideoDeviceStreamsByContainerVideoDeviceChannelID(
      model::DBContext& ctx, int64_t channelID);
  // Names of the devices of the live containers of a live domain.
  Result<std::vector<std::string>> GetVideoDeviceNamesInDomain(model::DBContext& ctx, int64_t domainID);
  // An empty uid is stored as it is (the device is free again).
  // Holds the slot's row until the caller's transaction ends: true when it holds no camera.
  Result<bool> LockFreeContainerVideoDevice(model::DBContext& ctx, int64_t id);
  Error UpdateContainerVideoDevice(model::DBContext& ctx, int64_t id, const std::string& vmsUID);
  Error UpdateContainerVideoDeviceStreamChannelID(model::DBContext& ctx, int64_t streamID, int64_t channelID);
  // Names, counts and archive depths of the devices, names of their channels, parameters of
  // their streams; never types, uids or owners.
  Error UpdateVideoDevices(model::DBContext& ctx, const Devices& devices);
  // Delete the rows the records name, with the channels and streams the records carry (the
  // database is not asked for more); empty lists do nothing.
  Error DeleteVideoDevices(model::DBContext& ctx, const Devices& devices);
  Error DeleteVideoDeviceChannels(model::DBContext& ctx, const Channels& channels);
  Error DeleteVideoDeviceStreams(model::DBContext& ctx, const Streams& streams);
  // Deletes the device tree of a live container; a removed or missing container keeps its own.
  Error DeleteAllContainerVideoDevicesWithStreams(model::DBContext& ctx, int64_t containerID);
  // Defer, and check again, the references to container video devices (from channels and
  // binds) in the context's transaction, so that a roll-back may delete devices and put them
  // back. Both need a transaction; the second fails when a reference is left dangling.
  Error DisableTriggersForRollbackContainerVideoDevices(model::DBContext& ctx);
  Error EnableTriggersForRollbackContainerVideoDevices(model::DBContext& ctx);

  // ---- sites and temporary data (sites.cpp) --------------------------------------------------------

  // Compared without regard to letter case.
  Result<bool> IsSiteExistsByName(model::DBContext& ctx, int64_t domainID, const std::string& name);
  // The same leaving the site exceptID out, so that a site renamed in letter case alone does not
  // meet itself, whatever letters the database's lower() folds.
  Result<bool> IsOtherSiteExistsByName(model::DBContext& ctx, int64_t domainID, const std::string& name, int64_t exceptID);
  Result<bool> IsSiteExistsByDomainID(model::DBContext& ctx, int64_t domainID);
  // Reads the new row back into the record.
  // Holds the names of the domain's sites for the carried transaction, until it ends: a second
  // site named at once waits here and then finds the first one's name.
  Error LockDomainSiteNames(model::DBContext& ctx, int64_t domainID);
  Error InsertDomainSite(model::DBContext& ctx, model::Site& site);
  Result<model::Site> GetSiteByID(model::DBContext& ctx, int64_t id);
  // Ordered by name.
  Result<std::vector<model::Site>> ListDomainSites(model::DBContext& ctx, int64_t domainID);
  // An empty list fails with pg::ErrEmptyList().
  Result<std::vector<model::DomainSitesCount>> GetDomainsSitesCount(model::DBContext& ctx,
                                                                   const std::vector<int64_t>& domainIDs);
  // Overwrites every column of the site.
  Error UpdateDomainSiteByModel(model::DBContext& ctx, const model::Site& site);
  // Sets the given fields (an empty text is a value too) and returns them by column; nothing given
  // gives an empty map without a statement.
  Result<std::map<std::string, std::string>> UpdateDomainSiteByParams(model::DBContext& ctx, int64_t id,
                                                                      const std::optional<std::string>& name,
                                                                      const std::optional<std::string>& address,
                                                                      const std::optional<std::string>& description,
                                                                      const std::optional<std::string>& contacts);
  // history_time at the host clock's time, also on sites already removed.
  Error MarkDomainSiteAsDeleted(model::DBContext& ctx, int64_t id);
  Error MarkAllDomainSitesAsDeleted(model::DBContext& ctx, int64_t domainID);
  // Deleted domains, corvial ones aside, that still have a live site or a backup (their deletion's
  // reactions never ran to the end), in the order of their ids.
  Result<std::vector<int64_t>> GetDeletedDomainsWithSitesOrBackups(model::DBContext& ctx) const;
  Error DeleteSite(model::DBContext& ctx, int64_t id);
  // An empty key becomes a new random UUID; the key is returned.
  Result<std::string> InsertTempData(model::DBContext& ctx, const std::string& key, const std::vector<uint8_t>& value);
  Result<model::TempData> GetDataFromTempStorage(model::DBContext& ctx, const std::string& key);
  Error DeleteTempData(model::DBContext& ctx, const std::string& key);

  // ---- device tunnels and domain-device binds (device_tunnels.cpp) -----------------------------------
  // Device passwords are kept encrypted: records and parameters carry the encrypted form.

  // Sets d.ID (platform is not written).
  Error CreateTunnelDevice(model::DBContext& ctx, model::DeviceTunnel& d);
  // Live rows, whether their first-connection deadline has passed or not.
  Result<model::DeviceTunnel> GetTunnelDeviceByDeviceID(model::DBContext& ctx, const std::string& deviceID);
  Result<model::DeviceTunnel> GetTunnelDeviceByInnerDeviceID(model::DBContext& ctx, int64_t id);
  Result<model::DeviceTunnel> GetTunnelDeviceByDomainID(model::DBContext& ctx, int64_t domainID);
  Result<std::vector<model::DeviceTunnel>> ListDevicesByType(model::DBContext& ctx, const std::string& type);
  // Activation: the type is set and the deadline dropped.
  Error SetDeviceNotExpired(model::DBContext& ctx, int64_t id, const std::string& type);
  // Sets the non-empty fields of a live device; nothing given runs no statement.
  Error UpdateDeviceInfo(model::DBContext& ctx, int64_t id, const model::UpdateDeviceParams& p);
  // Soft deletes at the host clock's time; an empty list fails with pg::ErrEmptyList().
  Error MarkDeviceAsDelete(model::DBContext& ctx, const std::vector<std::string>& deviceIDs);
  Error MarkDeviceAsDeleteByInnerIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // Live devices of the user's domains still waiting for their first connection (host clock).
  Result<int64_t> GetNotExpireAndNotActiveDevicesCount(model::DBContext& ctx, int64_t userID);
  // Holds the user's device registrations until the caller's transaction ends, so that each one
  // counts the user's waiting devices with those of the registrations before it committed.
  Error LockUserDeviceRegistrations(model::DBContext& ctx, int64_t userID);
  // One row per device and bind: the user's devices and those of ids, not lapsed (database clock).
  Result<std::vector<model::ListUserDevice>> ListUserDevices(model::DBContext& ctx, int64_t userID,
                                                             const std::vector<int64_t>& ids,
                                                             const model::QueryParamsGetVideoDevices& params);
  // Every user's devices, not lapsed (host clock).
  Result<std::vector<model::ListUserDevice>> GetVideoDevices(model::DBContext& ctx,
                                                             const model::QueryParamsGetVideoDevices& params);
  Result<bool> IsDeviceDomainBindExists(model::DBContext& ctx, int64_t deviceID, int64_t domainID);
  // Holds the device's row until the caller's transaction ends, so that its binds, logins, session
  // resets and deletion are made one at a time; false when the device is deleted
  // (ErrEntryNotFound() for no row).
  Result<bool> LockDeviceTunnel(model::DBContext& ctx, int64_t deviceID);
  Result<bool> IsDeviceDomainSomeBindExists(model::DBContext& ctx, int64_t deviceID);
  Error SaveDomainDeviceBind(model::DBContext& ctx, const model::DomainDeviceBind& bind);
  Result<model::DomainDeviceBind> GetDeviceBindByParams(model::DBContext& ctx, int64_t deviceID, int64_t domainID);
  // Every bind of the device, in the order they were made.
  Result<std::vector<model::DomainDeviceBind>> ListDeviceBindsByDeviceID(model::DBContext& ctx, int64_t deviceID);
  Error DeleteDomainDeviceBind(model::DBContext& ctx, int64_t deviceID, int64_t domainID);
  Error DeleteDomainDeviceBindByID(model::DBContext& ctx, int64_t id);
  // event_source_uid becomes the text, or NULL for an empty one; no text sets nothing.
  Error UpdateDeviceBind(model::DBContext& ctx, int64_t id, const std::string* eventSourceUID);
  // The bound domain of one bind of the device whose own domain is domainID.
  Result<int64_t> GetBindDomainIDByDeviceDomainID(model::DBContext& ctx, int64_t domainID);
  // An empty list fails with "empty domains".
  Result<std::vector<model::DeviceWithRelatedDomains>> GetBindDevicesByDomainIDs(model::DBContext& ctx,
                                                                                const std::vector<int64_t>& domainIDs);

  // ---- streaming keys (streaming.cpp) ------------------------------------------------------------

  Result<std::vector<model::streaming::Info>> ListStreamingInfo(model::DBContext& ctx, int64_t userID);
  Result<model::streaming::Info> GetStreamingInfo(model::DBContext& ctx, int64_t userID, const std::string& key);
  Result<model::streaming::Info> GetStreamingInfoByKey(model::DBContext& ctx, const std::string& key);
  // The live row of the key whose owner is a live user who is not blocked: the key the media
  // server may admit. ErrEntryNotFound() when there is none.
  Result<model::streaming::Info> GetAdmissibleStreamingInfoByKey(model::DBContext& ctx, const std::string& key);
  // Sets info.ID.
  Error InsertStreamingInfo(model::DBContext& ctx, model::streaming::Info& info);
  // Soft delete of every row of the key at the process clock's time.
  Error DeleteStreamingInfo(model::DBContext& ctx, const std::string& key);
  Error ChangeStreamingName(model::DBContext& ctx, const std::string& key, const std::string& name);

  // ---- watch-list sync status and role-sync audit (sync_status.cpp) ----------------------------------

  Result<model::DomainFaceSynchronizationStatus> GetFacesDomainStatusWithServerName(model::DBContext& ctx,
                                                                                    int64_t domainID,
                                                                                    const std::string& serverName);
  // Update-else-insert by domain and server name.
  Error UpsertFacesDomainStatus(model::DBContext& ctx, const model::DomainFaceSynchronizationStatus& status);
  // Every server of the domain back to the zero time.
  Error ResetFacesDomainStatus(model::DBContext& ctx, int64_t domainID);
  Result<model::DomainLPRSyncStatus> GetLPRDomainStatusWithServerName(model::DBContext& ctx, int64_t domainID,
                                                                      const std::string& serverName);
  Error UpsertLPRDomainStatus(model::DBContext& ctx, const model::DomainLPRSyncStatus& status);
  Error ResetLPRDomainStatus(model::DBContext& ctx, int64_t domainID);
  // The moment no later than any change stamped by a transaction still open on the database (the
  // start of the oldest one; now when none is open), on the process's clock. A pull that hands
  // out no later version than this reads such a change at the next pull, once committed. Asked
  // outside the pull's transaction and before it reads, on a context not in a transaction.
  Result<model::Time> EarliestUncommittedChange(model::DBContext& ctx);
  // Numbers the entries by their position in the list (Index) and inserts them all or none.
  Error InsertAudits(model::DBContext& ctx, model::RoleSyncAudits& audits);
  // Ordered by time, then index.
  Result<model::RoleSyncAudits> GetDomainNotAppliedAudits(model::DBContext& ctx, const model::Domain& d);
  Result<model::RoleSyncAudits> ListAllAudits(model::DBContext& ctx, const model::Domain& d);
  // The users whose account a push may have brought to the domain's VMS and no later push
  // removed: the newest of their "user" records that went out (applied or sent) tells an account
  // (active, or switched off with its login). By id.
  Result<std::vector<int64_t>> ListUsersToldToDomainVMS(model::DBContext& ctx, const model::Domain& d);
  // Empty lists do nothing.
  Error ApplyAudits(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // The records go to the VMS now: is_sent = true where id is in the list (nothing for none).
  Error MarkAuditsAsSent(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Error MarkAuditsAsNotApply(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Error SetDomainAuditsAsApplied(model::DBContext& ctx, int64_t domainID);
  Error DeleteAllDomainAudits(model::DBContext& ctx, int64_t domainID);
  // Holds the domain's records for the carried transaction, until it ends: a second making of
  // them anew waits here and then removes what the first one wrote.
  Error LockDomainAudits(model::DBContext& ctx, int64_t domainID);

  // ==== media, watch-list and notification tables ================================================
  // A list read gives an empty list; "now" in an update is ProcessNow(). Window queries (the
  // diffs that VMS servers fetch) keep a row whose time t lies in since < t <= till: a change
  // stamped exactly at till belongs to this window and not the next.

  // ---- face lists, faces and bindings (face_lists.cpp) -------------------------------------------

  Result<model::FaceDescription> FindFaceByID(model::DBContext& ctx, int64_t id) const;
  Result<std::vector<model::FaceDescription>> FindFacesByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) const;
  Result<std::vector<model::FacePreview>> GetFacesPreviews(model::DBContext& ctx, const std::vector<std::string>& vmsIDs) const;
  // One page of the list's visible faces and the count of all that match.
  Result<std::pair<std::vector<model::FaceDescription>, int64_t>> ListFaceDescriptions(
      model::DBContext& ctx, int64_t listID, const model::FacesListParams& params) const;
  Result<std::vector<model::FaceDescription>> GetAllFaceDescriptionsFromList(
      model::DBContext& ctx, const model::FaceListDescription& list) const;
  Result<std::vector<model::FaceDescription>> GetUniqueFaceDescriptionsByListIDs(model::DBContext& ctx, const std::vector<int64_t>& listIDs) const;
  Error InsertFaceDescription(model::DBContext& ctx, model::FaceDescription& face) const;
  // The face's list id; 0 without a query when params carry no field.
  Result<int64_t> UpdateFaceDescription(model::DBContext& ctx, int64_t faceID, const model::FaceMetaParams& params) const;
  Result<bool> IsFaceExistByVmsID(model::DBContext& ctx, const std::string& vmsID) const;
  Error UpdateFaceListsFacesChangeTime(model::DBContext& ctx, const std::vector<int64_t>& listIDs, Time t) const;

  // ErrFaceListAlreadyExists() when a live list of the owner has the name; nothing is written.
  Error InsertFaceListDescription(model::DBContext& ctx, model::FaceListDescription& list) const;
  // Writes name, description and score with change_time into the live list and reads its owner_id
  // back; ErrEntryNotFound when the list is missing or deleted (history_time is never written).
  Error UpdateFaceListDescription(model::DBContext& ctx, model::FaceListDescription& list) const;
  Result<bool> CheckIfFaceListWithNameExistForOwner(model::DBContext& ctx, int64_t listID, int64_t ownerID,
                                                    const std::string& name) const;
  Result<model::FaceListDescription> GetFaceListDescriptionsByFaceListID(model::DBContext& ctx, int64_t id) const;
  // The live lists among ids, their rows locked (FOR UPDATE) until the carried transaction ends:
  // what a deletion of lists and a binding of them read first, so that an add of faces, or
  // another binding of the same lists, runs wholly before or wholly after them.
  Result<std::vector<model::FaceListDescription>> LockLiveFaceLists(model::DBContext& ctx, const std::vector<int64_t>& ids) const;
  // The live list, its row held (FOR SHARE) until the carried transaction ends: what an add of
  // faces reads, so that a deletion of the list that meets the add runs before it (the add then
  // finds no list) or after it (and takes the faces added with the list). Adds do not wait on
  // each other.
  Result<model::FaceListDescription> ShareLiveFaceList(model::DBContext& ctx, int64_t id) const;
  Result<std::vector<model::FaceListDescription>> GetFaceListDescriptionsByFaceListIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) const;
  Result<model::FaceListDescription> GetFaceListDescriptionByWMSID(model::DBContext& ctx, const std::string& vmsID) const;
  Result<model::FaceListDescription> GetFaceListDescriptionsByFaceID(model::DBContext& ctx, int64_t faceID) const;
  Result<std::vector<model::FaceListDescription>> GetFaceListDescriptionsByFaceIDs(model::DBContext& ctx, const std::vector<int64_t>& faceIDs) const;
  Result<std::vector<std::string>> GetFaceListsWMSIDsByUserID(model::DBContext& ctx, int64_t userID) const;
  Result<std::vector<model::FaceListDescription>> GetAllFaceLists(model::DBContext& ctx) const;
  Result<std::vector<model::FaceListDescription>> GetFaceListDescriptionsByOwnerOrIDs(model::DBContext& ctx, int64_t ownerID,
                                                                                      const std::vector<int64_t>& ids) const;
  Error UpdateFaceListsChangeTime(model::DBContext& ctx, const std::vector<int64_t>& ids, Time t) const;
  Error DeleteFaceListsByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) const;
  Result<std::vector<model::FaceListDescription>> MarkUserFaceListsAsDeleted(model::DBContext& ctx, int64_t ownerID) const;

  Error BulkBindFaceListToDomainNodes(model::DBContext& ctx, const std::vector<model::FaceListDomainNodeBind>& binds) const;
  Result<std::vector<model::FaceListDomainNodeBind>> GetBindingsByFaceListIDs(model::DBContext& ctx, const std::vector<int64_t>& listIDs) const;
  Result<std::vector<int64_t>> GetBindedFaceListIDsByFaceListIDs(model::DBContext& ctx, const std::vector<int64_t>& listIDs) const;
  Result<bool> IsFaceListBindedToDomainNode(model::DBContext& ctx, int64_t listID, int64_t nodeID) const;
  Result<std::vector<int64_t>> GetFaceListIDsDirectlyBindedToDomainNode(model::DBContext& ctx, int64_t nodeID) const;
  Result<std::vector<int64_t>> GetFaceListIDsBindedToDomainNodes(model::DBContext& ctx, const std::vector<int64_t>& nodeIDs) const;
  // The lists whose binding reached one of the nodes at that instant (the tree taken as it is now).
  Result<std::vector<int64_t>> GetFaceListIDsBindedToDomainNodesAt(model::DBContext& ctx, const std::vector<int64_t>& nodeIDs, Time at) const;
  Result<std::vector<int64_t>> GetFaceListIDsUnBindedFromDomainNodesSince(model::DBContext& ctx, const std::vector<int64_t>& nodeIDs, Time since, Time till) const;
  Error DeleteAllFaceListBindingsForFaceListIDs(model::DBContext& ctx, const std::vector<int64_t>& listIDs) const;
  Error DeleteAllFaceListBindingsForDomainNodeIDs(model::DBContext& ctx, const std::vector<int64_t>& nodeIDs) const;
  Error DeleteFaceListBindingsForFaceListIDAndDomainNodeIDs(model::DBContext& ctx, int64_t listID, const std::vector<int64_t>& nodeIDs) const;

  Result<std::vector<model::FaceListDescription>> GetSharedChangedFaceListsSince(model::DBContext& ctx, const std::vector<int64_t>& listIDs,
                                                                                 Time since, Time till) const;
  Result<std::vector<model::FaceListDescription>> GetSharedRemovedFaceListsSince(model::DBContext& ctx, const std::vector<int64_t>& listIDs,
                                                                                 Time since, Time till) const;
  Result<std::vector<model::FaceDescription>> GetSharedChangedFacesSince(model::DBContext& ctx, const std::vector<int64_t>& listIDs, Time since,
                                                                         Time till) const;
  Result<std::vector<model::FaceDescription>> GetSharedRemovedFacesSince(model::DBContext& ctx, const std::vector<int64_t>& listIDs, Time since,
                                                                         Time till) const;

  // ---- blocked e-mail addresses and user locale (blocked_emails.cpp) ------------------------------

  Error SaveBlocked(model::DBContext& ctx, model::BlockedEmail& blocked) const;
  Result<std::vector<model::BlockedEmail>> ListAllBlocked(model::DBContext& ctx) const;
  Result<bool> IsBlockedExists(model::DBContext& ctx, const std::string& email) const;
  Result<std::string> GetUserLocaleByEmail(model::DBContext& ctx, const std::string& email) const;

  // ---- plate lists, numbers and bindings (plate_lists.cpp) ----------------------------------------
  // Operations whose list argument is empty answer at once where the comment says so; the window
  // queries and the upsert with return then answer an absent list (std::nullopt), and an empty
  // list when the statement ran and found nothing.

  Error InsertLPRList(model::DBContext& ctx, model::LPRList& list) const;
  Result<bool> IsLPRListExistByNameAndOwner(model::DBContext& ctx, const std::string& name, int64_t ownerID) const;
  Result<bool> CheckIfLPRListWithNameExistForOwner(model::DBContext& ctx, int64_t listID, int64_t ownerID,
                                                   const std::string& name) const;
  Error UpdateLPRList(model::DBContext& ctx, const model::LPRList& list) const;
  Error MarkLPRListAsDeleted(model::DBContext& ctx, const model::LPRList& list) const;
  Result<std::vector<model::LPRList>> MarkUserLPRListsAsDeleted(model::DBContext& ctx, int64_t ownerID) const;
  // Deleted users who still own a live plate list or face list (their deletion's reactions never
  // ran to the end), in the order of their ids.
  Result<std::vector<int64_t>> GetDeletedOwnersOfLiveLists(model::DBContext& ctx) const;
  Result<model::LPRList> GetActiveLPRListByID(model::DBContext& ctx, int64_t id) const;
  // The live list, its row locked (FOR UPDATE) until the carried transaction ends: what a
  // deletion reads first, so that an add of numbers to the list meets it.
  Result<model::LPRList> LockActiveLPRList(model::DBContext& ctx, int64_t id) const;
  // The live list, its row written unchanged in the carried transaction: what an add of numbers
  // reads, so that a deletion of the list that meets the add runs before it (the add then finds
  // no list) or after it (and deletes the numbers added).
  Result<model::LPRList> TouchActiveLPRList(model::DBContext& ctx, int64_t id) const;
  Result<std::vector<model::LPRList>> GetLPRListsByLPRListIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) const;  // empty: empty
  Result<model::LPRList> GetLPRListByNumberID(model::DBContext& ctx, int64_t numberID) const;
  Result<std::vector<model::LPRList>> GetLPRListsByNumberIDs(model::DBContext& ctx, const std::vector<int64_t>& numberIDs) const;
  Result<std::vector<std::string>> GetLPRListsVMSIDsByUser(model::DBContext& ctx, int64_t userID) const;
  Result<std::vector<model::LPRList>> GetAllLPRLists(model::DBContext& ctx, uint64_t limit, uint64_t offset) const;
  Result<std::vector<model::LPRList>> GetLPRListsByOwnerOrIDs(model::DBContext& ctx, int64_t ownerID, const std::vector<int64_t>& ids,
                                                              uint64_t limit, uint64_t offset) const;
  Result<int64_t> GetLPRListSize(model::DBContext& ctx, int64_t listID) const;
  // The live numbers of a list that the filter of GetNumbersByLPRListWithPagination admits.
  Result<int64_t> CountLPRNumbersMatching(model::DBContext& ctx, int64_t listID, const model::LPRFilter& filter) const;
  Error UpdateLPRListsChangeTime(model::DBContext& ctx, const std::vector<int64_t>& ids, Time t) const;

  Result<model::LPRNumber> GetLPRNumberByID(model::DBContext& ctx, int64_t id) const;
  Result<std::vector<model::LPRNumber>> GetLPRNumberByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) const;
  Result<std::vector<model::LPRNumber>> GetNumbersByLPRList(model::DBContext& ctx, int64_t listID) const;
  // The live numbers of the list that carry a reference image.
  Result<std::vector<model::LPRNumber>> GetNumbersWithImageByLPRList(model::DBContext& ctx, int64_t listID) const;
  // At most limit live numbers of the list whose id is above afterID, in the order of their ids:
  // the pages of a list read whole, one statement each.
  Result<std::vector<model::LPRNumber>> GetNumbersByLPRListAfter(model::DBContext& ctx, int64_t listID, int64_t afterID,
                                                                 int64_t limit) const;
  Result<std::vector<model::LPRNumber>> GetNumbersByLPRListWithPagination(
      model::DBContext& ctx, int64_t listID, int64_t limit, int64_t offset, const std::optional<model::LPRFilter>& filter,
      const std::optional<std::string>& sortDataType, const std::optional<std::string>& sortRowName,
      const std::optional<std::string>& sortOrder) const;
  Result<std::vector<model::NumberInfo>> GetLPRNumbersInfoByVMSID(model::DBContext& ctx,
                                                                  const std::vector<std::string>& vmsIDs) const;
  Result<std::vector<model::LPRNumber>> GetLPRNumbersByNumbersAndListID(model::DBContext& ctx,
                                                                        const std::vector<std::string>& numbers,
                                                                        int64_t listID) const;
  Result<model::LPRNumber> GetLPRNumberByNumberAndListID(model::DBContext& ctx, const std::string& number, int64_t listID) const;
  Result<std::vector<int64_t>> GetExpiredNumberIDs(model::DBContext& ctx) const;
  // id, number and comment of each new row, in the order given.
  Result<std::vector<model::LPRNumber>> InsertPlateNumbers(model::DBContext& ctx, const std::vector<model::LPRNumber>& numbers) const;
  // Inserts the numbers, or updates the live row of the same text in the same list (change_time
  // and comment). A batch is reduced to the first record of each (text, list) pair.
  Error UpsertPlateNumbersWithUpdate(model::DBContext& ctx, const std::vector<model::LPRNumber>& numbers) const;
  // The same, the expiry time updated too; id, number, comment, create_time and expires_at of
  // each row written. An empty batch: absent, no statement.
  Result<std::optional<std::vector<model::LPRNumber>>> UpsertPlateNumbersWithUpdateWithReturn(
      model::DBContext& ctx, const std::vector<model::LPRNumber>& numbers) const;
  Error UpdateLPRNumber(model::DBContext& ctx, const model::LPRNumber& number) const;
  // Whether the number took the image: false when it has one already.
  Result<bool> UpdateLPRNumberFileInfoId(model::DBContext& ctx, int64_t numberID, int64_t fileInfoID) const;
  Error ResetLPRNumberFileInfoId(model::DBContext& ctx, int64_t numberID) const;
  Error MarkLPRNumbersAsDeleted(model::DBContext& ctx, const std::vector<int64_t>& ids) const;
  Error MarkLPRListNumberAsDeletedByListIDs(model::DBContext& ctx, const std::vector<int64_t>& listIDs) const;  // empty: nothing
  // The same for one list in one statement; the numbers it marked that carry an image.
  Result<std::vector<model::LPRNumber>> MarkLPRListNumbersAsDeletedReturningImaged(model::DBContext& ctx,
                                                                                   int64_t listID) const;
  Error UpdateLPRListsNumbersChangeTime(model::DBContext& ctx, const std::vector<int64_t>& listIDs, Time t) const;

  Error BulkBindLPRListToDomainNodes(model::DBContext& ctx, const std::vector<model::LPRListDomainNodeBind>& binds) const;
  Result<std::vector<model::LPRListDomainNodeBind>> GetBindingsByLPRListIDs(model::DBContext& ctx, const std::vector<int64_t>& listIDs) const;
  Result<std::vector<int64_t>> GetBindedLPRListIDsByLPRListIDs(model::DBContext& ctx, const std::vector<int64_t>& listIDs) const;
  Result<bool> IsLPRListBindedToDomainNode(model::DBContext& ctx, int64_t listID, int64_t nodeID) const;
  Result<std::vector<int64_t>> GetLPRListIDsDirectlyBindedToDomainNode(model::DBContext& ctx, int64_t nodeID) const;
  Result<std::vector<int64_t>> GetLPRListIDsBindedToDomainNodes(model::DBContext& ctx, const std::vector<int64_t>& nodeIDs) const;
  // The lists whose binding reached one of the nodes at that instant (the tree taken as it is now).
  Result<std::vector<int64_t>> GetLPRListIDsBindedToDomainNodesAt(model::DBContext& ctx, const std::vector<int64_t>& nodeIDs, Time at) const;
  Result<std::vector<int64_t>> GetLPRListIDsUnBindedFromDomainNodesSince(model::DBContext& ctx, const std::vector<int64_t>& nodeIDs, Time since, Time till) const;
  Error DeleteAllLPRListBindingsForLPRListIDs(model::DBContext& ctx, const std::vector<int64_t>& listIDs) const;
  Error DeleteAllLPRListBindingsForDomainNodeIDs(model::DBContext& ctx, const std::vector<int64_t>& nodeIDs) const;
  Error DeleteLPRListBindingsForLprListIDAndDomainNodeIDs(model::DBContext& ctx, int64_t listID, const std::vector<int64_t>& nodeIDs) const;

  Result<std::optional<std::vector<model::LPRList>>> GetSharedChangedListsSince(model::DBContext& ctx, const std::vector<int64_t>& listIDs,
                                                                                 Time since, Time till) const;
  Result<std::optional<std::vector<model::LPRList>>> GetSharedRemovedListsSince(model::DBContext& ctx, const std::vector<int64_t>& listIDs,
                                                                                 Time since, Time till) const;
  Result<std::optional<std::vector<model::LPRNumber>>> GetSharedChangedNumbersSince(model::DBContext& ctx, const std::vector<int64_t>& listIDs,
                                                                                     Time since, Time till) const;
  Result<std::optional<std::vector<model::LPRNumber>>> GetSharedRemovedNumbersSince(model::DBContext& ctx, const std::vector<int64_t>& listIDs,
                                                                                     Time since, Time till) const;
  // A page of GetSharedChangedNumbersSince (removed: of GetSharedRemovedNumbersSince): at most
  // limit rows whose id is above afterID, in the order of their ids; empty when the window is.
  Result<std::vector<model::LPRNumber>> GetSharedNumbersSincePage(model::DBContext& ctx, bool removed,
                                                                  const std::vector<int64_t>& listIDs, Time since,
                                                                  Time till, int64_t afterID, int64_t limit) const;
  Result<std::string> GetLPRReferenceImageFileKeyByDomainAndNumber(model::DBContext& ctx, int64_t domainID,
                                                                   const std::string& number) const;

  // ---- push-device registrations (push_devices.cpp) -----------------------------------------------
  // Active devices (the three lists) are live rows with a non-empty bundle id.

  // Holds the domain's push registrations until the caller's transaction ends: one phone
  // registered twice at once, or two phones of a VMS login the domain does not know yet, would
  // each find nothing and each write their own row.
  Error LockPushRegistrations(model::DBContext& ctx, int64_t domainID);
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
  // The comment alone; the shared link's expiry and, when one is given, its password hash alone;
  // the link and its password cleared alone.
  Error SetMMExportComment(model::DBContext& ctx, int64_t id, const std::optional<std::string>& comment) const;
  Error ShareMMExportFile(model::DBContext& ctx, int64_t id, const std::optional<Time>& expiry,
                          const std::optional<std::string>& password) const;
  Error UnshareMMExportFile(model::DBContext& ctx, int64_t id) const;
  Result<model::MmExportFile> FindFileByID(model::DBContext& ctx, int64_t id) const;
  Result<model::MmExportFile> FindFileByIDAndDomainID(model::DBContext& ctx, int64_t id, int64_t domainID) const;
  // Holds the file's record until the caller's transaction ends, after a deletion of it under way
  // has ended; whether the file is still there.
  Result<bool> LockLiveFileInfo(model::DBContext& ctx, const std::string& key) const;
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
  // The given name and expiry time of a live file record, the others left as they are: the
  // number of records changed, 0 when the record was deleted meanwhile.
  Result<int64_t> RenameLiveFileInfo(model::DBContext& ctx, int64_t id, const std::optional<std::string>& name,
                                     const std::optional<Time>& expiry) const;
  Result<model::FileInfo> GetPresentFileInfoByID(model::DBContext& ctx, int64_t id) const;
  Result<model::FileInfo> GetPresentFileInfoByKey(model::DBContext& ctx, const std::string& key) const;
  Result<model::FileInfo> GetUnreadyFileInfoByKey(model::DBContext& ctx, const std::string& key) const;
  Error IncrementPartIndexAndSize(model::DBContext& ctx, const std::string& key, int64_t partSize) const;
  // A part of an unfinished upload received under the sender's index: counted once. A part sent
  // again under an index already counted replaces the earlier one's size rather than adding to it.
  // The size counted before for that index; none when the index is new (or the key has no row).
  Result<std::optional<int64_t>> CountFilePart(model::DBContext& ctx, const std::string& key, int64_t index,
                                               int64_t partSize);
  // The size counted for the part of that index so far; 0 when none is.
  Result<int64_t> CountedFilePartSize(model::DBContext& ctx, const std::string& key, int64_t index) const;
  // The parts counted for an upload, forgotten once it is committed or deleted.
  Error ForgetFileParts(model::DBContext& ctx, const std::string& key) const;
  Error DeleteFileInfos(model::DBContext& ctx, const std::vector<model::FileInfo>& infos, const std::string& reason) const;
  Error DeleteFileInfoByKey(model::DBContext& ctx, const std::string& key, const std::string& reason) const;
  // Stamps the present record of the key deleted; how many it stamped (0 when it was deleted
  // already). The row stays locked until the carried transaction ends.
  Result<int64_t> StampFileInfoDeleted(model::DBContext& ctx, const std::string& key, const std::string& reason) const;
  Result<std::vector<model::File>> ListExpiredFiles(model::DBContext& ctx, Time moment) const;
  // The live record of the key while it is still expired at moment, locked until the carried
  // transaction ends; ErrEntryNotFound when it is gone or its expiry has moved past moment.
  Result<model::FileInfo> LockExpiredFileInfoByKey(model::DBContext& ctx, const std::string& key, Time moment) const;
  // Stored bytes still to remove from the upload service (table stored_file_removal): the key is
  // written in the caller's transaction beside its record's deletion, and dropped once the upload
  // service holds no file of it.
  Error QueueStoredFileRemoval(model::DBContext& ctx, const std::string& key) const;
  Error DropStoredFileRemoval(model::DBContext& ctx, const std::string& key) const;
  // The oldest keys still to remove, at most limit. Keys that a present record holds again are
  // dropped first and never listed: their bytes are in use.
  Result<std::vector<std::string>> ListStoredFileRemovals(model::DBContext& ctx, int64_t limit) const;
  // Storage charges made for uploads whose records are not written yet (table
  // storage_charges_pending): noted in the charge's transaction, deleted in the record's (or the
  // give-back's); a note left behind is a charge to give back. Insert gives the note's id; Delete
  // how many it deleted (0 when the note was taken already).
  Result<int64_t> InsertStorageChargePending(model::DBContext& ctx, const model::StorageChargePending& charge) const;
  Result<int64_t> DeleteStorageChargePending(model::DBContext& ctx, int64_t id) const;
  // Deletes the note of lowest id above afterID charged at chargedBy or before, passing over the
  // notes another transaction holds, and gives it; none when there is no such note. The caller
  // gives its charge back in the same transaction, so each note is given back once.
  Result<std::optional<model::StorageChargePending>> TakeStaleStorageChargePending(model::DBContext& ctx,
                                                                                   Time chargedBy,
                                                                                   int64_t afterID) const;

  // ---- storage quotas (storage_quotas.cpp) --------------------------------------------------------
  // The reads lock the row (FOR UPDATE) until the carried transaction ends, so that concurrent
  // uploads of one owner are counted one after another.

  Error CreateQuotaForDomain(model::DBContext& ctx, model::StorageQuota& quota) const;
  Error CreateQuotaForUser(model::DBContext& ctx, model::StorageQuota& quota) const;
  Result<model::StorageQuota> GetQuotaForDomain(model::DBContext& ctx, int64_t domainID) const;
  Result<model::StorageQuota> GetQuotaForUser(model::DBContext& ctx, int64_t userID) const;
  // The same rows without the lock: what the last commit left, read without waiting for a
  // transaction that holds the row. For callers that only show a quota, never for a charge.
  Result<model::StorageQuota> ReadQuotaForDomain(model::DBContext& ctx, int64_t domainID) const;
  Result<model::StorageQuota> ReadQuotaForUser(model::DBContext& ctx, int64_t userID) const;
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

// The cron manager's jobs (cron_jobs.cpp). The manager's context holds no transaction, so each
// statement runs on the pool by itself.
class CronManagerPQStore {
 public:
  explicit CronManagerPQStore(std::shared_ptr<Store> pq) : pq_(std::move(pq)) {}

  Result<model::CronJob> GetCronJobByID(model::DBContext& ctx, const std::string& id);
  Result<std::vector<model::CronJob>> GetJobsByType(model::DBContext& ctx, const std::string& type);
  // A job whose id exists already is left as it is, without an error.
  Error InsertCronJob(model::DBContext& ctx, const model::CronJob& job);
  // Sets cron_code, time_zone and meta; the type stays as stored.
  Error UpdateCronJob(model::DBContext& ctx, const model::CronJob& job);
  Error DeleteCronJobByID(model::DBContext& ctx, const std::string& id);

 protected:
  std::shared_ptr<Store> pq_;
};

}  // namespace zc::store
