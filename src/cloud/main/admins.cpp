#include "cloud/main/admins.h"

#include <utility>

#include "cloud/errors/store.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/model/user.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_announcements.h"
#include "cloud/store/postgres/user_store.h"
#include "common/queue/model.h"
#include "common/queue/queue.h"

namespace zc::cloud::main {

namespace {

// The root of the user tree that the store's migrations make.
constexpr std::string_view kUserTreeRootPath = "1";
constexpr int64_t kNotifyBeforeDays = 3;

class StoreAdminUsers final : public AdminUsers {
 public:
  StoreAdminUsers(std::shared_ptr<store::Store> db, std::shared_ptr<services::user::Service> users,
                  std::shared_ptr<queue::Queue> queue, const config::Config& cfg, log::Logger log)
      : db_(std::move(db)),
        userStore_(*db_),
        roleStore_(*db_),
        notes_(*db_),
        users_(std::move(users)),
        queue_(std::move(queue)),
        serviceDomain_(cfg.App().ServiceDomainEnable),
        log_(std::move(log)) {}

  Error GetUserByEmail(model::DBContext& ctx, std::string_view email) override {
    auto user = userStore_.GetUserByEmail(ctx, std::string(email));
    return user ? Error() : user.error();
  }

  Error CheckPasswordPolicies(model::DBContext& ctx, const std::string& password) override {
    return users_->CheckPasswordPolicies(ctx, nullptr, password);
  }

  Error CreateAdminUserByEmail(model::DBContext& ctx, const BuiltInAdmin& admin) override {
    auto role = roleStore_.GetGlobalRoleByUID(ctx, std::string(model::globalroles::kAdminRoleUID));
    if (!role) return Errorf("failed get global role with error: {}", role.error());
    auto groups = db_->GetUserGroupsByGlobalRoleID(ctx, role->ID);
    if (!groups) return Errorf("failed get user group from store: {}", groups.error());
    if (groups->empty()) return NewError("no user group carries the administrator global role");

    model::UserCreateInternalParams p;
    p.Email = admin.email;
    p.Name = admin.name;
    p.Password = admin.password;
    p.Locale = services::user::Service::sanitizeLocale("");
    p.SpecifyPassword = true;
    auto user = users_->createUserByParams(ctx, p);
    if (!user) return user.error();

    // Its node under the root of the user tree.
    model::domainroles::UserNode node;
    node.Path = std::string(kUserTreeRootPath) + ".u" + std::to_string(user->ID);
    node.Name = user->Email;
    node.UserID = user->ID;
    if (auto err = roleStore_.InsertUserNode(ctx, node)) return Errorf("failed create user node: {}", err);
    if (auto err = db_->AddUserToGroups(ctx, user->ID, {groups->front().ID})) {
      return Errorf("failed link user with user group: {}", err);
    }
    if (serviceDomain_) {
      log_.WithField("email", user->Email)
          .Warn("built-in administrator is not shared with the service domain: this build has no service domain");
    }
    model::UserNotifySettings notify;
    notify.UserID = user->ID;
    notify.NotifyBeforeDays = kNotifyBeforeDays;
    if (auto err = userStore_.UpsertUserNotifySettings(ctx, notify)) {
      return Errorf("failed to add user notify settings (CreateUser): {}", err);
    }
    if (auto err = notes_.NoteUserCreateAnnouncement(ctx, user->ID)) {
      return Errorf("failed note user create announcement: {}", err);
    }
    announce(ctx, *user);
    return Error();
  }

  Error LockBuiltInAdmins(model::DBContext& ctx) override { return notes_.LockBuiltInAdmins(ctx); }

  Error AnnounceUnannounced(model::DBContext& ctx) override {
    if (!queue_) return Error();
    auto ids = notes_.ListUserCreateAnnouncements(ctx);
    if (!ids) return Errorf("failed list user create announcements: {}", ids.error());
    for (int64_t id : *ids) {
      auto user = userStore_.GetUserByID(ctx, id);
      if (!user) {
        if (!store::IsPGNoRowsErr(user.error())) return user.error();
        // Deleted since: nobody is left to announce.
        if (auto err = notes_.DropUserCreateAnnouncement(ctx, id)) return err;
        continue;
      }
      log_.WithField("userId", id).Warn("built-in administrator was never announced to zarnexdata: announcing it now");
      announce(ctx, *user);
    }
    return Error();
  }

 private:
  // The analytics side learns of the user once the user is stored for good. The note of the
  // announcement goes once the server has taken it; one that the server could not take now is
  // kept and sent later, and its note stays for the next start in case this process ends first.
  void announce(model::DBContext& ctx, const model::User& user) {
    if (!queue_) return;
    queue::model::UserCreateEvent event{.UserID = user.ID, .UserName = user.Email, .OrgID = user.ID,
                                        .OrgName = user.Email};
    auto queue = queue_;
    auto log = log_;
    auto db = db_;
    ctx.AddAfterCommitFunc("createUser" + std::to_string(user.ID), [queue, log, event, db] {
      log.WithField("userId", event.UserID).Info("try send user create msg to zarnexdata");
      const std::string body = queue::model::ToJSON(event);
      if (!queue->PublishEventJSON(Context(), queue::model::UserCreateSubject, body)) {
        auto done = appcontext::NewAppContext(Context(), log);
        if (Error err = store::UserAnnouncementPQStore(*db).DropUserCreateAnnouncement(*done, event.UserID)) {
          log.WithFields({{"userId", std::to_string(event.UserID)}, {"error", err.Message()}})
              .Warn("user create event sent, but its note stays: it is sent again at the next start");
        }
        return;
      }
      if (Error err = queue->PublishEventKept(Context(), queue::model::UserCreateSubject, body)) {
        log.WithFields({{"userId", std::to_string(event.UserID)}, {"error", err.Message()}})
            .Error("fail send user create event");
      }
    });
  }

  std::shared_ptr<store::Store> db_;
  store::UserPQStore userStore_;
  store::RolePQStore roleStore_;
  store::UserAnnouncementPQStore notes_;
  std::shared_ptr<services::user::Service> users_;
  std::shared_ptr<queue::Queue> queue_;
  bool serviceDomain_;
  log::Logger log_;
};

}  // namespace

std::vector<BuiltInAdmin> BuiltInAdmins(const std::function<std::optional<std::string>(std::string_view)>& lookup,
                                        const log::Logger& log) {
  std::vector<BuiltInAdmin> out;
  const std::pair<const char*, const char*> accounts[] = {{"Admin1", kAdmin1PasswordEnv}, {"Admin2", kAdmin2PasswordEnv}};
  for (const auto& [name, setting] : accounts) {
    std::string password = lookup(setting).value_or("");
    if (password.empty()) {
      log.WithField("setting", std::string(setting))
          .Warn("built-in administrator is not created: its password setting is empty");
      continue;
    }
    out.push_back(BuiltInAdmin{name, name, std::move(password)});
  }
  return out;
}

Error createUsers(AdminUsers& users, const std::vector<BuiltInAdmin>& admins,
                  const std::function<Error(const std::function<Error(model::DBContext&)>&)>& in_tx,
                  const log::Logger& log) {
  return in_tx([&](model::DBContext& ctx) -> Error {
    if (Error err = users.AnnounceUnannounced(ctx)) return err;
    // Two programs starting at once on one database would both find an account missing and both
    // make it; the later one's insert would then fail and end its start.
    if (Error err = users.LockBuiltInAdmins(ctx)) return Errorf("failed lock built-in administrators: {}", err);
    for (const auto& admin : admins) {
      Error err = users.GetUserByEmail(ctx, admin.email);
      if (!err) continue;
      if (!store::IsPGNoRowsErr(err)) return err;
      if (Error weak = users.CheckPasswordPolicies(ctx, admin.password)) {
        log.WithFields({{"email", admin.email}, {"error", weak.Message()}})
            .Warn("built-in administrator is not created: its password does not meet the password rules");
        continue;
      }
      if (auto created = users.CreateAdminUserByEmail(ctx, admin); created) return created;
    }
    return Error();
  });
}

Error CreateUsersStartupError(const Error& err) {
  if (!err || err.Message().find("error.confirm.email.user.exists") != std::string::npos) return Error();
  return Errorf("failed create test user: {}", err);
}

std::unique_ptr<AdminUsers> NewAdminUsers(std::shared_ptr<store::Store> db,
                                          std::shared_ptr<services::user::Service> users,
                                          std::shared_ptr<queue::Queue> queue, const config::Config& cfg,
                                          log::Logger log) {
  return std::make_unique<StoreAdminUsers>(std::move(db), std::move(users), std::move(queue), cfg, std::move(log));
}

Error MigrateUserGroupsIfNeeded(store::Store& db, model::DBContext& ctx) {
  auto exists = db.IsExistsUserGroups(ctx);
  if (!exists) return Errorf("failed to check existing user groups: {}", exists.error());
  if (*exists) return Error();
  store::RolePQStore roles(db);
  auto def = roles.GetGlobalRoleByUID(ctx, std::string(model::globalroles::kDefaultRoleUID));
  if (!def) return Errorf("failed to get default global role: {}", def.error());
  auto all = db.GetAllGlobalRoles(ctx);
  if (!all) return Errorf("failed to get global roles: {}", all.error());
  for (const auto& role : *all) {
    model::UserGroup g;
    g.Name = role.Name;
    g.GlobalRoleID = role.ID;
    g.IsDefaultGroup = role.UID == def->UID;
    if (auto err = db.InsertUserGroup(ctx, g)) return Errorf("failed insert users groups: {}", err);
  }
  if (auto err = db.MigrateGlobalRoleIdToUserGroupId(ctx)) {
    return Errorf("failed to migrate global role id to user group id: {}", err);
  }
  if (auto err = db.RemoveGlobalRoleIDFromUsers(ctx)) return Errorf("failed to remove global_role_id from users: {}", err);
  return Error();
}

}  // namespace zc::cloud::main
