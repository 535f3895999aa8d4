// Steps several use cases share: a user made inside the caller's transaction, the service
// domain's role for new users, the mail that asks a new user to set a password, the
// publications after a committed change of users, the move into the group of a named role, and
// the transaction run again when it lost a race.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/service.h"
#include "cloud/services/user/service.h"
#include "common/pg/errors.h"

namespace zc::appservices::user {

Error AppService::retriedTx(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn) {
  // A unique index filled by a concurrent commit is looked for by the next run's own checks
  // (SCIM: the userName, e-mail and phone number on create, the e-mail on replace; an LDAP
  // source: its folder's name), which then refuse as they should; a path taken meanwhile is
  // computed again on the next run's snapshot.
  return infrastructure::RetriedRepeatableRead(*transactor_, ctx, fn,
                                               [](const Error& err) { return pg::IsUniqueViolation(err); });
}

Result<model::User> AppService::createUserTxPart(model::DBContext& ctx, const model::UserCreateInternalParams& params) {
  auto made = user_->CreateUser(ctx, params);
  if (!made) return Fail(Errorf("failed create user: {}", made.error()));
  model::User user = std::move(made->first);
  if (auto* msg = auditOf(ctx)) {
    msg->UserID = user.ID;
    msg->Email = user.Email;
  }
  if (auto err = usersGroups_->AddUserToDefaultGroup(ctx, user)) {
    return Fail(Errorf("failed add user to default group with err: {}", err));
  }
  if (auto err = domainRoles_->CreateUserUserNode(ctx, user, std::nullopt)) {
    return Fail(Errorf("failed create user node: {}", err));
  }
  if (auto err = shareUsersForServiceDomainIfNeeded(ctx, {user})) {
    return Fail(Errorf("failed share user for service domain: {}", err));
  }
  return user;
}

Error AppService::shareUsersForServiceDomainIfNeeded(model::DBContext& ctx, const std::vector<model::User>& users) {
  if (!Cfg().App().ServiceDomainEnable || users.empty()) return {};
  auto domain = domains_->FindServiceDomainWithCheck(ctx);
  if (!domain) return Errorf("failed to find service domain: {}", domain.error());
  // The service domain is made at start; until it exists there is nothing to share.
  if (!*domain) return {};
  for (const auto& u : users) {
    if (auto err = domainRoles_->AssignServiceDomainRole(ctx, u, **domain)) {
      return NewError(fmt::format("failed assign service domain role to user {} with error: {}", u.ID, err.Message()));
    }
  }
  return {};
}

Error AppService::shareUsersForServiceDomainIfNeededBatch(model::DBContext& ctx, const std::vector<model::User>& users) {
  if (!Cfg().App().ServiceDomainEnable || users.empty()) return {};
  auto domain = domains_->FindServiceDomainWithCheck(ctx);
  if (!domain) return Errorf("failed to find service domain: {}", domain.error());
  if (!*domain) return {};
  if (auto err = domainRoles_->AssignServiceDomainRoleToUsers(ctx, users, **domain)) {
    return NewError(fmt::format("failed assign service domain role to users with error: {}", err.Message()));
  }
  return {};
}

Error AppService::sendNeedSetupPasswordEmail(model::DBContext& ctx, const model::User& user,
                                             const std::string& password) {
  if (auto err = email_->SendNeedSetupPassword(ctx, user, password, user.Locale)) {
    return Errorf("failed send need setup password email for user {}: {}", user.ID, err);
  }
  return {};
}

void AppService::publishCreateZDUser(model::DBContext& ctx, const model::User& user) {
  ctx.Log().WithField("userId", user.ID).Info("try send user create msg to zarnexdata");
  if (auto err = queue_->PublishCreateUserEvent(ctx, user)) {
    ctx.Log().WithFields({{"userId", user.ID}, {"error", err.Message()}}).Error("fail send user create event");
  }
}

void AppService::publishDeleteZDUser(model::DBContext& ctx, int64_t userID) {
  ctx.Log().WithField("userId", userID).Info("try send user delete msg to zarnexdata");
  if (auto err = queue_->PublishDeleteUserEvent(ctx, userID)) {
    ctx.Log().WithField("userId", userID).WithError(err).Error("failed to send user delete event");
  }
}

void AppService::publishDeletedUsersAccess(model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  if (auto err = queue_->PublishUsersPoliciesEnded(ctx, userIDs)) {
    ctx.Log().WithError(err).Error("failed publish the deleted users' policy change");
  }
}

void AppService::publishEndedSessionsAccess(model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  std::vector<int64_t> domains;
  for (int64_t id : userIDs) {
    auto reached = domainSync_->ListDomainIDsByUser(ctx, id);
    if (!reached) {
      ctx.Log().WithError(reached.error()).Error("failed list the domains of the users whose sessions ended");
      return;
    }
    domains.insert(domains.end(), reached->begin(), reached->end());
  }
  std::ranges::sort(domains);
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  if (domains.empty()) return;
  // After the commit only: a check the tunnel made in between would find the sessions still
  // live and keep its answer again.
  ctx.AddAfterCommitFunc(fmt::format("users{}SessionsEnded", fmt::join(userIDs, ",")),
                         [this, &ctx, userIDs, domains = std::move(domains)] {
                           if (auto err = queue_->PublishUsersAccessEnded(ctx, userIDs, domains)) {
                             ctx.Log().WithError(err).Error("failed publish the policy change of the users whose sessions ended");
                           }
                         });
}

void AppService::publishDomainsNeedSync(model::DBContext& ctx) {
  if (auto err = queue_->PublishDomainsNeedSyncFromCtx(ctx)) {
    ctx.Log().WithError(err).Error("publish domains need sync from ctx error");
  }
}

Error AppService::assignRoleByNameToUser(model::DBContext& ctx, int64_t userID, const std::string& roleName) {
  auto role = globalRoles_->GetRoleByName(ctx, roleName);
  if (!role) return Errorf("failed get role by name: {}", role.error());
  auto groups = usersGroups_->GetUserGroupsByGlobalRoleID(ctx, role->ID);
  if (!groups) return Errorf("failed get user groups by global role: {}", groups.error());
  if (groups->empty()) return {};
  if (auto err = usersGroups_->MoveUserToOneGroupInternalNotCheck(ctx, userID, groups->front().ID)) {
    return Errorf("failed add user to group: {}", err);
  }
  return {};
}

}  // namespace zc::appservices::user
