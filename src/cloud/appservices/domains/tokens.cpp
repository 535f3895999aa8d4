// The VMS login tokens of a domain's users, and what the tunnel server learns of a user's access
// to a domain (his token and permissions there, or a tunnel device's permissions).
#include "cloud/appservices/domains/service.h"

#include "cloud/model/apperror/apperror.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/errors.h"

namespace zc::appservices::domains {

namespace {

constexpr auto kDeviceUsersTokenLifetime = std::chrono::minutes(10);

const std::vector<std::string>& DevicePerms() {
  namespace dp = model::domainroles::perm;
  static const std::vector<std::string> kNames{std::string(dp::kDeviceRename), std::string(dp::kDeviceUnbind),
                                               std::string(dp::kDeviceChangeCredentials),
                                               std::string(dp::kDeviceConfigureBridge),
                                               std::string(dp::kDeviceDownloadSupport)};
  return kNames;
}

UserDomain FromAuth(services::auth::UserDomain ud) {
  return {std::move(ud.Domain), std::move(ud.Token), std::move(ud.Permissions)};
}

}  // namespace

Result<std::vector<std::string>> AppService::GenerateDomainsTokenByDomainUser(model::DBContext& ctx,
                                                                              const model::Domain& domain) {
  std::vector<std::string> out;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto users = p_.UserBLService->ListUsersHavingUserDevicesInDomain(tx, domain);
    if (!users) return users.error();
    model::Domain keyed = domain;
    if (auto e = p_.DomainBLService->OpenPrivateKey(keyed)) return e;
    for (const auto& u : *users) {
      auto [ud, e] = p_.AuthBLService->GenerateDomainTokenByUserForDomain(u, keyed, kDeviceUsersTokenLifetime);
      if (e) {
        tx.Log().WithField("userId", u.ID).WithError(e).Warn("failed make vms token for user device");
        continue;
      }
      out.push_back(std::move(ud.Token));
    }
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<TunnelDeviceDomainListWithPerms> AppService::getDeviceWithBindDomainPerms(model::DBContext& ctx,
                                                                                 const model::User& user,
                                                                                 const model::Domain& device) {
  TunnelDeviceDomainListWithPerms out{.DomainID = device.ID};
  bool full = device.UserID && *device.UserID == user.ID;
  if (!full) {
    auto all = p_.GlobalPermsBLService->IsHasPerm(ctx, user, model::globalroles::perm::kManageAllVideoDevices);
    if (!all) return Fail(Errorf("failed check global permission: {}", all.error()));
    full = *all;
  }
  if (full) {
    out.Perms = DevicePerms();
    out.IsFullAccess = true;
    return out;
  }
  auto bound = p_.DeviceBLService->GetBindDomainIDByDeviceDomainID(ctx, device.ID);
  if (!bound) return Fail(Errorf("failed get bind domain id by device domain id: {}", bound.error()));
  auto perms = p_.DomainPermsBLService->ListUserDomainsPerms(ctx, user, {*bound});
  if (!perms) return Fail(Errorf("failed get bind domain perms from store: {}", perms.error()));
  if (auto it = perms->find(*bound); it != perms->end()) {
    for (const auto& name : DevicePerms()) {
      if (it->second.contains(name)) out.Perms.push_back(name);
    }
  }
  return out;
}

Result<UserDomainResponse> AppService::GetZrpUserDomainResponseV2(model::DBContext& ctx, const model::User& user,
                                                                  int64_t domainID) {
  UserDomainResponse out;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domain = p_.DomainBLService->GetDomainByID(tx, domainID);
    if (!domain) return Errorf("failed get domain from store: {}", domain.error());
    if (domain->IsTypeNextDomain()) {
      auto next = [&]() -> Result<UserDomain> {
        auto perms = p_.DomainPermsBLService->ListUserDomainsPerms(tx, user, {domainID});
        if (!perms) return Fail(Errorf("failed get domain perms from store: {}", perms.error()));
        model::Domain keyed = *domain;
        if (auto e = p_.DomainBLService->OpenPrivateKey(keyed)) return Fail(e);
        auto [ud, e] = p_.AuthBLService->GenerateDomainTokenByUserForDomain(user, keyed, p_.AuthBLService->GetAccessTokenTTL());
        if (e) return Fail(Errorf("failed generate domain vms token for user: {}: {}", user.ID, e));
        UserDomain got = FromAuth(std::move(ud));
        got.Domain = *domain;  // the stored record, its key never handed on
        got.Permissions.clear();
        if (auto it = perms->find(domainID); it != perms->end()) {
          got.Permissions.assign(it->second.begin(), it->second.end());
        }
        return got;
      }();
      if (!next) return Errorf("failed get tokenized next domain: {}", next.error());
      out.Domain = std::move(*next);
    } else if (domain->IsTypeTunnelDevice()) {
      auto device = getDeviceWithBindDomainPerms(tx, user, *domain);
      if (!device) return Errorf("failed get device domain with permissions: {}", device.error());
      out.DeviceWithPerms = std::move(*device);
    }
    out.Login = user.Email;
    out.Password = user.ZNPassword;
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<UserDomainsResponse> AppService::GetTokenizeDomain(model::DBContext& ctx, const model::User* user,
                                                          int64_t domainID) {
  UserDomainsResponse out;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domain = p_.DomainBLService->GetDomainByID(tx, domainID);
    if (!domain) {
      if (Is(domain.error(), store::ErrEntryNotFound())) {
        return Errorf("cant find domain by ID: {}, with erorr: {}", domainID,
                      apperror::NewNotFoundError("error.not.found", "error.not.found", domain.error()).Err());
      }
      return Errorf("failed find domain by ID: {}, with erorr: {}", domainID, domain.error());
    }
    std::optional<model::User> who;
    if (user) {
      who = *user;
    } else if (domain->UserID) {
      auto creator = p_.UserBLService->GetUserByID(tx, *domain->UserID);
      if (creator) {
        who = std::move(*creator);
      } else if (!Is(creator.error(), store::ErrEntryNotFound())) {
        return Errorf("cant find user by ID: {}, for domain id: {}, with error: {}", *domain->UserID, domainID,
                      creator.error());
      }
    }
    if (!who) return {};
    model::Domain keyed = *domain;
    if (auto e = p_.DomainBLService->OpenPrivateKey(keyed)) return Errorf("failed generate user domain tokens: {}", e);
    auto [uds, e] = p_.AuthBLService->GenerateDomainTokensByUserForDomain(*who, {keyed}, p_.AuthBLService->GetAccessTokenTTL());
    if (e) return Errorf("failed generate user domain tokens: {}", e);
    for (auto& ud : uds) {
      UserDomain got = FromAuth(std::move(ud));
      got.Domain = *domain;
      out.Domains.push_back(std::move(got));
    }
    out.Login = who->Email;
    out.Password = who->ZNPassword;
    return {};
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace zc::appservices::domains
