/*
 * Adapts the store, the e-mail service and a few callbacks to the interfaces that the notification
 * service calls. NewStoreNeighbours builds the adapters from one parameter set, and they share one
 * store object through shared pointers. Services given as functions are fetched when a call needs
 * them, so a missing one fails that call and not the construction. Most methods hand one question
 * to the store and pass its answer or error on. The one longer path makes a user for an unknown
 * e-mail, and its steps build on each other in the order written.
 */
#include "cloud/service/notification/neighbours.h"

#include "cloud/model/login/login.h"
#include "cloud/service/email/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"

namespace zc::service::notification {

namespace {

class StoreUsers final : public Users {
 public:
  // p.store must not be null: the methods dereference it without a check, while the function
  // members are tested before use.
  explicit StoreUsers(StoreNeighbourParams p) : p_(std::move(p)) {}

  Result<model::User> GetUserByEmail(model::DBContext& ctx, const std::string& email) override {
    return store::UserPQStore(*p_.store).GetUserByEmail(ctx, email);
  }
  Result<model::User> GetUserByLocalUserInfoAndDomain(model::DBContext& ctx, const std::string& login,
                                                      const model::Domain& domain) override {
    return store::UserPQStore(*p_.store).GetUserByLocalUserInfoAndDomain(ctx, login, domain);
  }
  Result<model::User> GetOrCreateByInfo(model::DBContext& ctx, const std::string& email,
                                        const std::string& login) override {
    auto found = GetUserByEmail(ctx, email);
    // Only "entry not found" goes on to make a user. Any other error is returned as it is, so a
    // failed query is not mistaken for an unknown e-mail.
    if (found || !Is(found.error(), store::ErrEntryNotFound())) return found;
    // An unset function and a function that gives null end in the same error below.
    auto users = p_.userService ? p_.userService() : nullptr;
    if (!users) return Fail(NewError("no user service to make a user"));
    model::AuthUserInfo info;
    info.Email = email;
    // An empty login leaves LocalUserInfo untouched, so the new user is not given an empty one.
    if (!login.empty()) info.LocalUserInfo = login;
    auto made = users->CreateUserByOAuthInfo(ctx, info);
    if (!made) return made;
    // Made as a user of an outside identity is: in the default group, with a node of its own in
    // the user tree, without which the domain's default role cannot be given to it.
    auto group = p_.store->GetDefaultGroup(ctx);
    if (!group) return Fail(Errorf("failed link user with default user group: {}", group.error()));
    if (Error err = p_.store->AddUsersToGroup(ctx, {made->ID}, group->ID)) {
      return Fail(Errorf("failed link user with default user group: {}", err));
    }
    // The callback is needed only on this path, so users that already exist are found without it.
    if (!p_.createUserNode) return Fail(NewError("no role service to make the user's node"));
    if (Error err = p_.createUserNode(ctx, *made)) return Fail(Errorf("failed create user node: {}", err));
    return made;
  }
  Result<std::vector<model::UserWithDomainSubscription>> GetDomainSubscribers(model::DBContext& ctx,
                                                                             int64_t domainID) override {
    return store::UserPQStore(*p_.store).GetUsersDomainSubscriptions(ctx, domainID);
  }

 private:
  StoreNeighbourParams p_;
};

class StoreRoles final : public Roles {
 public:
  explicit StoreRoles(StoreNeighbourParams p) : p_(std::move(p)) {}

  Result<bool> IsUserHasRoleInDomain(model::DBContext& ctx, const model::Domain& domain,
                                     const model::User& user) override {
    // Asks about this one domain only. The answer may hold no map at all, which counts as no role,
    // as does a map without the domain's ID; what the entry says is not looked at.
    auto perms = p_.store->ListUserDomainsPermissions(ctx, user, {domain.ID});
    if (!perms) return Fail(perms.error());
    return perms->has_value() && (*perms)->contains(domain.ID);
  }
  Error AssignDefaultRole(model::DBContext& ctx, Time at, const model::Domain& domain, const model::User& user) override {
    if (!p_.assignDefaultRole) return NewError("no role service to give the domain's default role");
    return p_.assignDefaultRole(ctx, at, domain, user);
  }

 private:
  StoreNeighbourParams p_;
};

class StoreDomains final : public Domains {
 public:
  explicit StoreDomains(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}

  Result<model::Domain> GetDomainAnyByID(model::DBContext& ctx, int64_t id) override { return db_->GetAnyByID(ctx, id); }
  Result<std::vector<std::string>> ListSiteNames(model::DBContext& ctx, int64_t domainID) override {
    auto sites = db_->ListDomainSites(ctx, domainID);
    if (!sites) return Fail(sites.error());
    std::vector<std::string> names;
    names.reserve(sites->size());
    for (const auto& s : *sites) names.push_back(s.Name);
    return names;
  }

 private:
  std::shared_ptr<store::Store> db_;
};

class EmailMails final : public Mails {
 public:
  explicit EmailMails(std::function<std::shared_ptr<service::email::Service>()> email) : email_(std::move(email)) {}

  Result<std::vector<model::Email>> SendDomainEmailUnLimited(model::DBContext& ctx, int64_t domainID,
                                                             const model::DetectorEventParams& params,
                                                             const std::vector<model::EmailsRecipient>& to,
                                                             const std::vector<model::Attachment>& links) override {
    // The local shared pointer keeps the service alive until the mail call returns.
    auto svc = email_ ? email_() : nullptr;
    if (!svc) return Fail(NewError("no e-mail service to send VMS alerts"));
    return svc->SendDomainEmailUnLimited(ctx, domainID, params, to, links);
  }

 private:
  std::function<std::shared_ptr<service::email::Service>()> email_;
};

}  // namespace

// p.queue is passed on as the function itself, not as its result, so the queue too is fetched
// later by whoever calls it.
Neighbours NewStoreNeighbours(StoreNeighbourParams p) {
  Neighbours n;
  n.users = std::make_shared<StoreUsers>(p);
  n.roles = std::make_shared<StoreRoles>(p);
  n.domains = std::make_shared<StoreDomains>(p.store);
  n.configsync = p.configsync;
  n.mails = std::make_shared<EmailMails>(p.email);
  n.queue = p.queue;
  return n;
}

}  // namespace zc::service::notification
