// The VMS login tokens of a domain's users, and what the tunnel server learns of a user's access
// to a domain (his token and permissions there, or a tunnel device's permissions).
#include "cloud/appservices/domains/service.h"

#include "cloud/appservices/domains/core.h"

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/user/service.h"

namespace zc::appservices::domains {

namespace {

constexpr auto kDeviceUsersTokenLifetime = std::chrono::minutes(10);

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

Result<UserDomainResponse> AppService::GetZrpUserDomainResponseV2(model::DBContext& ctx, const model::User& user,
                                                                  int64_t domainID) {
  return core_->GetZrpUserDomainResponseV2(ctx, user, domainID);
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
