// User administration: creating, changing, deleting, blocking users and setting their
// passwords, with the rank rules between the acting user and the user or group acted on; a
// person's own settings; the user list.
#include <fmt/format.h>

#include <set>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/store.h"
#include "cloud/model/globalroles/permissions.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"
#include "common/loosejson/value.h"

namespace zc::appservices::user {

namespace {

// Every caller gets the same outer code and text; what went wrong, such as "cant.delete.yourself",
// travels only in the wrapped cause.
Error BadRequest(std::string cause) {
  return apperror::NewValidationError("error.bad.request", "bad request", NewError(std::move(cause)));
}

Error NotFoundUser() { return apperror::ErrNotFound(); }
// Fewer of the users named are there than were named.
Error NotAllUsersFound(size_t wanted, size_t found) {
  // With three distinct users named and two found, the cause reads "in request - 3; found - 2". It
  // gives counts only, not the ids that are missing.
  return BadRequest(fmt::format("not all users was found: in request - {}; found - {}", wanted, found));
}

// Shared by both rank checks below, so each refusal looks the same from outside. The ids and ranks
// behind it are in the wrapped cause.
Error RankRefused(std::string text) {
  return apperror::NewForbiddenError("error.forbidden", "error.forbidden", NewError(std::move(text)));
}

// A null message is a no-op, so callers can pass auditOf(ctx) without testing it first. The
// parameter has to be added before the audit() call that follows in each operation.
void AddAuditParam(model::AuditMessage* msg, const std::string& key, loose::Value v) {
  if (!msg) return;
  std::map<std::string, loose::Value> add{{key, std::move(v)}};
  msg->WithAdditionalParams(add);
}

}  // namespace

// ---- rank rules ----

Error AppService::checkUserAccessToUserGroupByRoleRank(model::DBContext& ctx, int64_t groupID, int64_t creatorID) {
  // Decides whether creatorID may put someone into the group, judging by the one active global
  // role the group carries. A larger number is a higher rank: a creator of rank 5 may use a group
  // of rank 5, but not one of rank 6.
  auto role = globalRoles_->GetActiveGlobalRoleByUserGroupID(ctx, groupID);
  // The group exists: its role is found among the active ones unless it is deprecated.
  if ((!role && Is(role.error(), store::ErrEntryNotFound())) || (role && role->Deprecated)) {
    return apperror::NewValidationError("error.bad.request", "target global role is deprecated",
                                        NewError("target global role is deprecated"));
  }
  // Reached only for errors other than "not found", which were answered above as a deprecated
  // role. Past this line the role can be dereferenced.
  if (!role) return Errorf("failed to get global role for new user: {}", role.error());
  auto rank = globalRoles_->GetUserRoleRank(ctx, creatorID);
  if (!rank) return Errorf("failed to get global role for current user: {}", rank.error());
  // Rank 0 on either side is refused outright, so two zeros do not pass as equals. Equal non-zero
  // ranks do pass.
  if (*rank == 0 || role->Rank == 0 || *rank < role->Rank) {
    return RankRefused(fmt::format("new user role with id={} and rank={} has higher rank than current user with id={} and rank={}",
                                   role->ID, role->Rank, creatorID, *rank));
  }
  // Whatever the ranks, an administrator is made by an administrator alone.
  if (model::globalroles::IsAdmin(*role)) {
    // Having a high enough rank is not sufficient here: the creator must hold the built-in
    // administrator role itself, looked up by its UID.
    auto mine = globalRoles_->IsUserHasRole(ctx, creatorID, kAdminGlobalRoleUID);
    if (!mine) return Errorf("failed to get global role for current user: {}", mine.error());
    if (!*mine) {
      return RankRefused(fmt::format("new user role with id={} is the administrator role, which current user with id={} does not hold",
                                     role->ID, creatorID));
    }
  }
  return {};
}

// Guards changes to an existing user. Equal ranks pass, and unlike the group check above, rank 0
// is not refused by itself: 3 against 3 and 0 against 0 go on, while a target of 4 against an
// actor of 3 is refused.
Error AppService::checkUserRankNotBelow(model::DBContext& ctx, const model::User& actor, int64_t targetID) {
  auto mine = globalRoles_->GetUserRoleRank(ctx, actor.ID);
  if (!mine) return Errorf("failed to get global role for current user: {}", mine.error());
  auto theirs = globalRoles_->GetUserRoleRank(ctx, targetID);
  if (!theirs) return Errorf("failed to get global role for target user: {}", theirs.error());
  if (*theirs > *mine) {
    return RankRefused(fmt::format("user with id={} and rank={} has higher rank than current user with id={} and rank={}",
                                   targetID, *theirs, actor.ID, *mine));
  }
  // A holder of the built-in administrator role is changed, given a password, blocked or deleted
  // by another holder of it alone: the right to edit users is not the right to take over the
  // accounts that administer the installation.
  auto administers = [&](int64_t id) { return globalRoles_->IsUserHasRole(ctx, id, kAdminGlobalRoleUID); };
  // Acting on oneself needs no administrator comparison, since both sides would be the same
  // person. The return also saves the two role lookups.
  if (targetID == actor.ID) return {};
  auto target_admin = administers(targetID);
  if (!target_admin) return Errorf("failed to get global roles of target user: {}", target_admin.error());
  // For a target who is not an administrator the rank comparison above was enough, so the actor's
  // own role is not queried.
  if (!*target_admin) return {};
  auto actor_admin = administers(actor.ID);
  if (!actor_admin) return Errorf("failed to get global role for current user: {}", actor_admin.error());
  if (!*actor_admin) {
    return RankRefused(fmt::format("user with id={} holds the administrator role, which current user with id={} does not",
                                   targetID, actor.ID));
  }
  return {};
}

// Yields the timeout to store, measured against the limit of the groups of userID, who is the
// person being changed and not necessarily the one acting. With a limit of 30, a request for 30 is
// kept and one for 45 comes back empty; with no limit, any value is kept. An error means only that
// the limit could not be read.
Result<std::optional<int64_t>> AppService::limitInactiveLogoutTTL(model::DBContext& ctx, int64_t userID,
                                                                  std::optional<int64_t> requested) {
  // Nothing was requested, so there is nothing to limit and the groups are not queried.
  if (!requested) return requested;
  auto limit = usersGroups_->GetUserInactiveLogoutTTLMinLimit(ctx, userID);
  if (!limit) return Fail(Errorf("failed to get user groups limit for user with new logoutTTL: {}", limit.error()));
  // Above the groups' limit the value is dropped; the other fields of the request still apply.
  if (*limit && *requested > **limit) return std::optional<int64_t>();
  return requested;
}

// ---- create ----

Result<model::User> AppService::CreateUser(model::DBContext& ctx, const model::User& creator, const UserCreateParams& p) {
  // Both are filled inside the transaction and used after it: the user for publishing, the log and
  // the result, the password for the mail.
  model::User created;
  std::string password;
  // The work runs in a lambda called on the spot, so that each early return, a refused permission
  // included, still reaches the single audit call below.
  Error err = [&]() -> Error {
    if (auto e = globalPerms_->CheckPerm(ctx, creator, "editUsers")) return e;
    // The tuples hold pointers, so the request's strings, the password among them, are not copied
    // for the check. The first text that fails ends the request before the transaction opens.
    for (const auto& [what, value, max] : {std::tuple<const char*, const std::string*, size_t>{"email", &p.Email, kMaxEmailBytes},
                                           {"title", &p.Title, kMaxNameBytes},
                                           {"phone number", &p.PhoneNumber, kMaxNameBytes},
                                           {"password", &p.Password, kMaxPasswordBytes}}) {
      if (auto bad = CheckText(what, *value, max)) return apperror::NewValidationError("error.bad.request", "bad request", bad);
    }
    // The user, his node, his group membership and the sharing to the service domain belong to one
    // transaction. Publishing and mail wait until it has returned without error, so that nobody is
    // told of a user who was not stored.
    Error e = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      int64_t groupID = 0;
      if (p.UserGroupID) {
        auto group = usersGroups_->GetUserGroupByID(tx, *p.UserGroupID);
        if (!group) return Errorf("failed to get target user group for new user: {}", group.error());
        // The rank rules apply to a group named in the request. They run on the transaction's
        // context, before the user is made.
        if (auto rank = checkUserAccessToUserGroupByRoleRank(tx, group->ID, creator.ID)) {
          return Errorf("while creating user, failed check user access to user group by global role rank with err: {}", rank);
        }
        groupID = group->ID;
      } else {
        // Without a named group the user goes into the default one; if that cannot be read, no
        // user is created.
        auto group = usersGroups_->GetDefaultGroup(tx);
        if (!group) return Errorf("failed get default group with err: {}", group.error());
        groupID = group->ID;
      }
      model::UserCreateInternalParams cp;
      cp.Email = p.Email;
      // The request has one name field, Title, which fills both Name and Title.
      cp.Name = p.Title;
      cp.Title = p.Title;
      cp.PhoneNumber = p.PhoneNumber;
      cp.IndicesLimit = p.IndicesLimit;
      cp.Password = p.Password;
      // The new user starts with the language and time zone of the person creating him, as the
      // request carries neither.
      cp.Locale = creator.Locale;
      cp.Timezone = creator.Timezone;
      cp.SpecifyPassword = false;
      auto made = user_->CreateUser(tx, cp);
      if (!made) return Errorf("failed to create user: {}", made.error());
      // The service returns a pair: the stored user, and the password that the mail below hands
      // over.
      created = std::move(made->first);
      password = std::move(made->second);
      if (auto e2 = domainRoles_->CreateUserUserNode(tx, created, std::nullopt)) return Errorf("failed create user node: {}", e2);
      if (usersGroups_->AddUserToGroup(tx, created, groupID)) {
        return NewError(fmt::format("failed add user {} to group {}", created.ID, groupID));
      }
      if (auto e2 = shareUsersForServiceDomainIfNeeded(tx, {created})) {
        return Errorf("failed to share user with id {} to service domain with error : {}", created.ID, e2);
      }
      return {};
    });
    if (e) return e;
    publishCreateZDUser(ctx, created);
    publishDomainsNeedSync(ctx);
    // The new user never chose a password: the mail carries the one in force.
    if (auto mail = sendNeedSetupPasswordEmail(ctx, created, password)) {
      // The user is already stored by now, so a mail that cannot be sent is logged and the
      // creation still succeeds.
      ctx.Log().WithError(mail).Error("failed to send need setup password");
    }
    return {};
  }();
  audit(ctx, "audit.user.create", err);
  if (err) return Fail(err);
  audit::LoggerWithPrincipal(ctx.Log(), auditOf(ctx), &created).Info("user was created");
  return created;
}

// ---- update ----

Error AppService::UpdateUser(model::DBContext& ctx, const UpdateUserParams& params, const model::User& actor) {
  // Each step runs only while err is empty, so the first failure skips the rest and is the one
  // audited and returned.
  Error err = globalPerms_->CheckPerm(ctx, actor, "editUsers");
  if (!err) err = checkUserRankNotBelow(ctx, actor, params.UserID);
  if (!err) err = updateUser(ctx, params);
  audit(ctx, "audit.user.update", err);
  return err;
}

// Does the change without checking who asks; UpdateUser settles the permission and the rank first.
// The domains are told to sync only after the transaction has succeeded.
Error AppService::updateUser(model::DBContext& ctx, const UpdateUserParams& params) {
  if (auto err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) { return updateUserTx(tx, params); })) return err;
  publishDomainsNeedSync(ctx);
  return {};
}

// Runs inside the caller's transaction, so an error from any step here makes the whole update
// fail.
Error AppService::updateUserTx(model::DBContext& ctx, const UpdateUserParams& p) {
  // Only the fields present in the request are checked; an absent one is skipped.
  for (const auto* text : {&p.Name, &p.PhoneNumber, &p.Surname, &p.MiddleName, &p.Comments, &p.LdapDN}) {
    if (*text) {
      if (auto bad = CheckText("text", **text, 4096)) return apperror::NewValidationError("error.bad.request", "bad request", bad);
    }
  }
  auto ttl = limitInactiveLogoutTTL(ctx, p.UserID, p.InactiveLogoutTTLMin);
  if (!ttl) return ttl.error();
  model::UserUpdateParams upd;
  upd.Name = p.Name;
  upd.Surname = p.Surname;
  upd.MiddleName = p.MiddleName;
  upd.PhoneNumber = p.PhoneNumber;
  upd.SessionCountMobile = p.SessionCountMobile;
  upd.SessionCountWeb = p.SessionCountWeb;
  upd.SessionCountDesktop = p.SessionCountDesktop;
  // Empty either because nothing was requested or because the value exceeded the groups' limit;
  // the two cases are treated alike from here on.
  upd.InactiveLogoutTTLMin = *ttl;
  upd.IndicesLimit = p.IndicesLimit;
  upd.UseLdapAuth = p.UseLdapAuth;
  upd.UserSpecifiedPassword = p.UserSpecifiedPassword;
  upd.IsBlock = p.IsBlock;
  upd.Comments = p.Comments;
  upd.LdapDN = p.LdapDN;
  // The result is read as the user's state before the change. That is how a real block is told
  // from a repeated one: IsBlock sent as true for someone already blocked ends no sessions and
  // publishes nothing about them.
  auto before = user_->UpdateUser(ctx, p.UserID, upd);
  if (!before) return Errorf("failed update user: {}", before.error());
  // Blocked by an update as by the block operation: the sessions end with it.
  if (upd.IsBlock && *upd.IsBlock && !before->IsBlocked) {
    // Failing to end the sessions is logged only; the block itself stands.
    if (auto f = auth_->FinishAllSessions(ctx, {p.UserID})) {
      ctx.Log().WithError(f).Error("Cannot finish all user sessions on block");
    }
    publishEndedSessionsAccess(ctx, {p.UserID});
  }
  // Read again because the domain records need the new state, while "before" holds the old one.
  auto after = user_->GetUserByID(ctx, p.UserID);
  if (!after) return Errorf("failed update user: {}", after.error());
  if (auto err = domainSync_->CreateAuditRecordsOnUserChange(ctx, *after)) {
    return Errorf("failed create audit record on user: {}", err);
  }
  return {};
}

// Has to be called after the change and with the context of the same transaction, since it reads
// the user afresh and records what it finds.
Error AppService::recordUserStateForVMS(model::DBContext& ctx, int64_t userID) {
  auto after = user_->GetUserByID(ctx, userID);
  if (!after) return Errorf("failed get user {}: {}", userID, after.error());
  if (auto err = domainSync_->CreateAuditRecordsOnUserChange(ctx, *after)) {
    return Errorf("failed create audit record on user: {}", err);
  }
  return {};
}

Error AppService::UpdateUserSelfSettings(model::DBContext& ctx, const model::UserSelfUpdateParams& params,
                                         const model::User& user) {
  Error err = [&]() -> Error {
    // Works on a copy because the timeout may be replaced below, while the caller's parameters are
    // const.
    model::UserSelfUpdateParams p = params;
    if (p.TwoFactorAuth) {
      // Two conditions guard the switch of two-factor login: the configuration must allow it per
      // user, and the caller must give a valid one-time code. Both are settled before anything is
      // written, so a wrong code leaves the other settings unchanged too.
      if (!Cfg().Auth().CanChange2FA()) {
        return apperror::NewValidationError("error.2fa.is.global", "not allowed to switch 2fa per user");
      }
      if (auto e = verifyOTPSimple(ctx, user, p.TwoFactorAuth->Otp, p.IP)) return e;
    }
    for (const auto* text : {&p.Timezone, &p.Locale}) {
      if (*text) {
        if (auto bad = CheckText("text", **text, kMaxNameBytes)) return apperror::NewValidationError("error.bad.request", "bad request", bad);
      }
    }
    // Here the limit is that of the user's own groups, as he changes himself.
    auto ttl = limitInactiveLogoutTTL(ctx, user.ID, p.InactiveLogoutTTLMin);
    if (!ttl) return ttl.error();
    p.InactiveLogoutTTLMin = *ttl;
    return transactor_->DoInTx(ctx, [&](model::DBContext& tx) { return user_->UpdateUserSelfSettings(tx, user, p); });
  }();
  audit(ctx, "audit.user.settings.update", err);
  return err;
}

// ---- delete ----

Error AppService::DeleteUserByUserID(model::DBContext& ctx, const model::User& actor, int64_t userID) {
  model::User deleted;
  Error err = [&]() -> Error {
    // The order decides which refusal is seen: the right to delete first, then the ban on deleting
    // oneself, then the rank, and only then whether the user exists as far as deleteOneUser is
    // concerned.
    if (auto e = usersGroups_->CheckUserCanDeleteUsers(ctx, actor)) return e;
    if (userID == actor.ID) return BadRequest("cant.delete.yourself");
    if (auto e = checkUserRankNotBelow(ctx, actor, userID)) return e;
    auto u = deleteOneUser(ctx, userID);
    if (!u) return u.error();
    deleted = std::move(*u);
    return {};
  }();
  // The address comes from the record read before the deletion, so the audit can still name a user
  // who is gone.
  if (!err) AddAuditParam(auditOf(ctx), "user", loose::Value(deleted.Email));
  audit(ctx, "audit.user.delete", err);
  if (!err) audit::LoggerWithPrincipal(ctx.Log(), auditOf(ctx), &deleted).Info("user was deleted");
  return err;
}

// Makes no permission or rank check of its own, and no check for deleting oneself: the caller must
// have decided that the deletion is allowed. Only the ID of the given user is used; the rest is
// read again.
Error AppService::DeleteUser(model::DBContext& ctx, const model::User& user) {
  auto deleted = deleteOneUser(ctx, user.ID);
  Error err = deleted ? Error() : deleted.error();
  if (!err) AddAuditParam(auditOf(ctx), "user", loose::Value(deleted->Email));
  audit(ctx, "audit.user.delete", err);
  if (!err) audit::LoggerWithPrincipal(ctx.Log(), auditOf(ctx), &*deleted).Info("user was deleted");
  return err;
}

Error AppService::DeleteUsersByUserIDs(model::DBContext& ctx, const model::User& actor, const std::vector<int64_t>& ids) {
  std::vector<model::User> deleted;
  Error err = [&]() -> Error {
    if (auto e = usersGroups_->CheckUserCanDeleteUsers(ctx, actor)) return e;
    // All the ids are checked before anyone is deleted, so a single refused id stops the whole
    // request.
    for (int64_t id : ids) {
      if (id == actor.ID) return BadRequest("cant.delete.yourself");
    }
    // The set makes a repeated id cost one check: 7, 7, 9 gives two.
    for (int64_t id : std::set<int64_t>(ids.begin(), ids.end())) {
      if (auto e = checkUserRankNotBelow(ctx, actor, id)) return e;
    }
    auto users = deleteManyUsers(ctx, ids);
    if (!users) return users.error();
    deleted = std::move(*users);
    return {};
  }();
  // An empty request succeeds and is audited, just without a "users" parameter.
  if (!err && !deleted.empty()) {
    loose::List emails;
    for (const auto& u : deleted) emails.push_back(loose::Value(u.Email));
    AddAuditParam(auditOf(ctx), "users", loose::Value(std::move(emails)));
  }
  audit(ctx, "audit.user.bulk.delete", err);
  if (!err) {
    for (const auto& u : deleted) audit::LoggerWithPrincipal(ctx.Log(), auditOf(ctx), &u).Info("user was deleted");
  }
  return err;
}

// Returns the user as read before the deletion, which callers need for the audit and the log.
Result<model::User> AppService::deleteOneUser(model::DBContext& ctx, int64_t userID) {
  auto user = user_->GetUserByID(ctx, userID);
  if (!user) {
    if (Is(user.error(), store::ErrEntryNotFound())) return Fail(NotFoundUser());
    return Fail(Wrap("failed find user to delete", user.error()));
  }
  // Users for whom IsRerozLdapUser holds are not deleted here; the refusal comes before the
  // transaction starts.
  if (user->IsRerozLdapUser()) return Fail(apperror::ErrForbiddenDeleteLdapUser());
  if (auto err = deleteUsers(ctx, {userID})) return Fail(Errorf("failed delete user: {}", err));
  return user;
}

Result<std::vector<model::User>> AppService::deleteManyUsers(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  // An empty list deletes nothing (the store's list query takes no empty list).
  if (ids.empty()) return std::vector<model::User>();
  auto users = user_->GetUserByIDs(ctx, ids);
  if (!users) return Fail(Wrap("failed find users to delete", users.error()));
  if (users->size() < ids.size()) {
    return Fail(NotAllUsersFound(ids.size(), users->size()));
  }
  // One such user refuses the whole list, and the loop finishes before the first deletion.
  for (const auto& u : *users) {
    if (u.IsRerozLdapUser()) return Fail(apperror::ErrForbiddenDeleteLdapUser());
  }
  if (auto err = deleteUsers(ctx, ids)) return Fail(Errorf("failed delete users: {}", err));
  return users;
}

// The lambda may run more than once, so it holds only work that belongs to the transaction. Queue
// messages and access events come after it; placed inside, they could be sent again on each
// attempt.
Error AppService::deleteUsers(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  // A deletion that meets a change of the users' grants at the same moment may be the deadlock's
  // victim: it runs again, after the change.
  Error err = infrastructure::RetriedInTx(*transactor_, ctx, [&](model::DBContext& tx) -> Error {
    // The same users deleted by another request at the same moment: that one did the work and
    // tells the others; this one finds them gone, as it would a moment later.
    auto live = user_->LockLiveUsers(tx, ids);
    if (!live) return live.error();
    // Counts distinct ids, as the same user may be named twice. For 4, 4, 5 wanted is 2; if only
    // one is still live, the error says 2 were requested and 1 found.
    const size_t wanted = std::set<int64_t>(ids.begin(), ids.end()).size();
    if (static_cast<size_t>(*live) < wanted) {
      // A single missing user gets the plain "not found" answer, as from a lookup that misses.
      if (wanted == 1) return NotFoundUser();
      return NotAllUsersFound(wanted, static_cast<size_t>(*live));
    }
    // Nodes, memberships and the users themselves go in one transaction, and an error in any of
    // these three steps ends it.
    if (auto e = domainRoles_->DeleteLeafUserNodesByUsers(tx, ids)) return e;
    if (auto e = usersGroups_->DeleteUsersFromAllGroups(tx, ids)) return Wrap("failed delete users from all user groups", e);
    if (auto e = user_->DeleteUsers(tx, ids)) return e;
    // Ending the sessions is best effort: a failure is logged at debug level and the deletion goes
    // on.
    if (auto e = auth_->FinishAllSessions(tx, ids)) ctx.Log().WithError(e).Debug("failed finish sessions of deleted users");
    return {};
  });
  if (err) return err;
  // Reached only when the deletion has succeeded, so listeners hear only of users who are really
  // gone.
  for (int64_t id : ids) {
    internalQueue_->PublishUserDeleted(ctx, id);
    publishDeleteZDUser(ctx, id);
  }
  publishDeletedUsersAccess(ctx, ids);
  publishDomainsNeedSync(ctx);
  return {};
}

// ---- password, block ----

Error AppService::ChangePasswordForUser(model::DBContext& ctx, const model::User& actor, int64_t userID,
                                        const std::string& password) {
  // Permission and rank are settled before the password text is looked at, so someone without the
  // right learns nothing about the password rules.
  if (auto err = globalPerms_->CheckPerm(ctx, actor, "editUsers")) return err;
  if (auto err = checkUserRankNotBelow(ctx, actor, userID)) return err;
  if (auto bad = CheckText("password", password, kMaxPasswordBytes)) {
    return apperror::NewValidationError("error.compliance.password.complexity.policies", "insufficient password complexity", bad);
  }
  model::User changed;
  Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto u = changePasswordTxPart(tx, userID, password, "");
    if (!u) return Errorf("failed change user {} password: {}", userID, u.error());
    // Kept outside the transaction because the mail below needs the user.
    changed = std::move(*u);
    return {};
  });
  if (err) return err;
  publishDomainsNeedSync(ctx);
  // The new password is in force by now, so a failed notice is logged and the change still counts
  // as done.
  if (auto mail = email_->SendPasswordChanged(ctx, changed)) {
    ctx.Log().WithError(mail).Error("failed send password changed email");
  }
  return {};
}

Error AppService::BlockUser(model::DBContext& ctx, const model::User& actor, int64_t userID, bool block) {
  model::User target;
  Error err = [&]() -> Error {
    if (auto e = usersGroups_->CheckUserCanBlockUsers(ctx, actor)) return e;
    if (userID == actor.ID) return BadRequest("cannot.block.yourself");
    // Read before the rank check, so that an unknown id is answered with "not found" rather than
    // with a failed role lookup. The record also supplies the address for the audit and the log.
    auto u = user_->GetUserByID(ctx, userID);
    if (!u) {
      if (Is(u.error(), store::ErrEntryNotFound())) return NotFoundUser();
      return Wrap("failed find user to block/unblock", u.error());
    }
    if (auto e = checkUserRankNotBelow(ctx, actor, userID)) return e;
    target = std::move(*u);
    Error e = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      // One path serves both directions. Only blocking ends sessions; unblocking goes straight on
      // to the record for the domains.
      Error e = block ? user_->BlockUser(tx, target) : user_->UnBlockUser(tx, target);
      if (e) return Wrap("failed to update user block status", e);
      if (block) {
        // A failure here does not undo the block, the same choice as in updateUserTx.
        if (auto f = auth_->FinishAllSessions(tx, {target.ID})) {
          ctx.Log().WithError(f).Error("Cannot finish all user sessions on block");
        }
        publishEndedSessionsAccess(tx, {target.ID});
      }
      // The VMS of each domain he reaches switches his account off, or on again with his
      // current password.
      return recordUserStateForVMS(tx, target.ID);
    });
    // The sync is asked for only once the records written in the transaction are in place.
    if (!e) publishDomainsNeedSync(ctx);
    return e;
  }();
  if (!err) AddAuditParam(auditOf(ctx), "user", loose::Value(target.Email));
  audit(ctx, block ? "audit.user.block" : "audit.user.unblock", err);
  if (!err) {
    // There may be no audit message in this context; the log line is then written with an empty
    // address and time zone.
    const auto* msg = auditOf(ctx);
    audit::LoggerWithSecurityParams(ctx.Log(), actor.ID, actor.Email, msg ? msg->IPAddress : "",
                                    msg ? msg->TimeZone : "", target.ID, target.Email)
        .Info(block ? "user was blocked" : "user was unblocked");
  }
  return err;
}

// ---- list ----

Result<std::vector<model::UserExtended>> AppService::GetAllUsers(model::DBContext& ctx, const model::User& viewer,
                                                                 const model::GetAllUsersParams& params) {
  if (auto err = usersGroups_->CheckUserCanViewUsers(ctx, viewer)) return Fail(err);
  if (auto bad = CheckText("search", params.SearchByEmail, kMaxEmailBytes)) {
    return Fail(apperror::NewValidationError("error.bad.request", "bad request", bad));
  }
  std::vector<model::UserExtended> out;
  // The users and their group ids are read in the same transaction, then joined in memory.
  Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto users = user_->GetAllUsers(tx, params);
    if (!users) return Errorf("failed get all users: {}", users.error());
    std::vector<int64_t> ids;
    // The ids are collected first so that one query fetches the groups of the whole list instead
    // of one query per user.
    for (const auto& u : *users) ids.push_back(u.ID);
    auto groups = usersGroups_->GetUserGroupIDsByUserIDs(tx, ids);
    if (!groups) return Errorf("failed get user groups by users: {}", groups.error());
    out.reserve(users->size());
    for (auto& u : *users) {
      model::UserExtended e;
      // Moves the plain user into the base part of the extended one. After this u is moved from,
      // which is why the lookup below uses e.ID.
      static_cast<model::User&>(e) = std::move(u);
      // A user missing from the map belongs to no group that was found; he stays in the list with
      // UserGroupIDs left as it was constructed.
      if (auto it = groups->find(e.ID); it != groups->end()) e.UserGroupIDs = it->second;
      out.push_back(std::move(e));
    }
    return {};
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace zc::appservices::user
