// Construction of the user service and its password operations.
#include "cloud/services/user/service.h"

#include <map>
#include <set>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/rolesync.h"
#include "cloud/services/domainsync/audit_writer.h"
#include "cloud/services/user/passwords.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/timeutil.h"
#include "common/crypto/encryption.h"

namespace zc::services::user {

namespace {

bool IsLdapUser(const model::User& u) {
  return u.LdapSourceId.value_or(0) != 0 && u.LdapLogin && !u.LdapLogin->empty();
}

}  // namespace

Service::Service(ServiceParams p)
    : cfg_(*p.Cfg), log_(std::move(p.Logger)), store_(std::move(p.Store)), clock_(&util::TimeMachineTimeNow) {
  // The real directory client always; a stand-in is only ever set by tests (ReplaceLdapRequester),
  // never chosen by a setting, since it would accept any password.
  ldapRequester_ = NewLdapV3Impl(*log_, cfg_.App().SensitiveDataSecretKeyHex,
                                 LdapOptions{.skipTLSVerify = cfg_.LDAP().LdapSkipTLSVerify});
}

Result<std::shared_ptr<Service>> Service::New(ServiceParams params) {
  Error err;
  if (!params.Cfg) err = NewError("cfg is required");
  else if (!params.Logger) err = NewError("logger is required");
  else if (!params.Store) err = NewError("store is required");
  if (err) return Fail(Errorf("user service params vaidate error: {}", err));
  auto svc = std::shared_ptr<Service>(new Service(std::move(params)));
  if (!svc->cfg_.Auth().PasswordRecoveryTTL.Text.empty() || svc->cfg_.Auth().PasswordRecoveryTTL.Value.count() > 0) {
    svc->passwordRecoveryTTL = svc->cfg_.Auth().PasswordRecoveryTTL.Value;
  }
  return svc;
}

model::Time Service::Now() const { return clock_(); }

// ---- passwords ----

Error Service::UserIdentification(model::DBContext& ctx, const model::LdapSource& source, const std::string& login,
                                  const std::string& dn, const std::string& password) {
  if (!ldapRequester_) return errorsutil::WrapErr("failed verify user credentials on ldap server",
                                                  NewError("no directory client"));
  if (auto err = ldapRequester_->UserIdentification(source, login, dn, password)) {
    return errorsutil::WrapErr("failed verify user credentials on ldap server", err);
  }
  return {};
}

bool PasswordRefused(const Error& err) {
  auto kind = As<apperror::UnauthenticatedError>(err);
  return kind && kind->App().Key == "error.wrong.password";
}

Error Service::CheckPassword(model::DBContext& ctx, const model::User& user, const std::string& password) {
  if (IsLdapUser(user)) {
    auto source = store_->Ldap().GetLdapSourceById(ctx, *user.LdapSourceId);
    if (!source) {
      return Errorf("failed get ldap source with ID: {} from db, with error: {}", *user.LdapSourceId, source.error());
    }
    if (auto err = UserIdentification(ctx, *source, *user.LdapLogin, user.LdapDN.value_or(""), password)) {
      return Errorf("failed authenticate LDAP user with login: {}, with error: {}", *user.LdapLogin, err);
    }
    return {};
  }
  auto match = VerifyPassword(user.Password, user.Salt, password);
  if (!match.ok) {
    return apperror::NewUnauthenticatedError("error.wrong.password", "wrong password", NewError("wrong password"));
  }
  if (match.legacy) {
    // The earlier form is rewritten now that the password is known; a failure leaves it usable.
    auto hash = HashPassword(password);
    if (hash) {
      auto n = store_->User().UpgradePasswordHash(ctx, user.ID, user.Password, *hash);
      if (!n) ctx.Log().WithError(n.error()).Warn("failed rewrite password hash");
    }
  }
  return {};
}

Error Service::checkCommonUserPass(const model::User& user, const std::string& oldPassword) {
  if (!VerifyPassword(user.Password, user.Salt, oldPassword).ok) {
    return apperror::NewForbiddenError("error.wrong.old.password", "wrong old password", NewError("wrong password"));
  }
  return {};
}

Result<model::User> Service::ChangePassword(model::DBContext& ctx, int64_t userID, const std::string& newPassword,
                                            const std::string& oldPassword, bool firstOnly) {
  model::User changed;
  // The user's row is held from the read of the stored password to the write of the new one (in
  // the caller's transaction, else in one of its own): of changes made at once with the same old
  // password, the first to hold it wins, and the others then find the old password wrong, as
  // they would one after the other.
  Error err = store_->User().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // FOR NO KEY UPDATE, as a login takes it: rows that refer to the user may still be written.
    if (auto locked = store_->User().LockUserSessions(tx, userID)) return locked;
    auto user = store_->User().GetUserByID(tx, userID);
    if (!user) {
      if (Is(user.error(), store::ErrEntryNotFound())) {
        return apperror::NewNotFoundError("error.not.found", "error.not.found",
                                          NewError(fmt::format("user for update with id: {} not found", userID)));
      }
      return user.error();
    }
    if (firstOnly && user->UserSpecifiedPassword) {
      return apperror::NewForbiddenError("error.wrong.old.password", "wrong old password",
                                         NewError("the account has a password of its own"));
    }
    auto made = changePasswordWithCheck(tx, std::move(*user), newPassword, oldPassword);
    if (!made) return Errorf("failed to change password: {}", made.error());
    changed = std::move(*made);
    return {};
  });
  if (err) return Fail(err);
  return changed;
}

Result<model::User> Service::changePasswordWithCheck(model::DBContext& ctx, model::User user,
                                                     const std::string& newPassword, const std::string& oldPassword) {
  if (IsLdapUser(user)) {
    return Fail(apperror::NewForbiddenError("error.can.not.change.ldap.password",
                                            "can't change ldap password through cloud"));
  }
  return changeUserPassword(ctx, std::move(user), newPassword, oldPassword);
}

Result<model::User> Service::changeUserPassword(model::DBContext& ctx, model::User user,
                                                const std::string& newPassword, const std::string& oldPassword) {
  if (!oldPassword.empty()) {
    if (auto err = checkCommonUserPass(user, oldPassword)) return Fail(err);
  }
  if (auto err = passwordPoliciesVerification(&user, newPassword)) return Fail(err);
  auto hashed = GeneratePasswordHashAndSalt(newPassword);
  if (!hashed) return Fail(hashed.error());
  // The former-password list keeps the new password in the same slow form, with its own salt.
  auto former = HashPassword(newPassword);
  if (!former) return Fail(former.error());
  user.AddOldPassword(*former);
  auto vms = encryption::EncryptVMSPassword(newPassword);
  if (!vms) return Fail(Errorf("failed make vms password hash with error: {}", vms.error()));
  std::string zn;
  if (!Auth().HidePasswords) {
    auto sealed = store_->User().Secrets().Seal(newPassword);
    if (!sealed) return Fail(sealed.error());
    zn = std::move(*sealed);
  }
  if (auto err = store_->User().ChangePassword(ctx, user, zn, hashed->first, hashed->second, *vms, user.OldPasswords)) {
    return Fail(err);
  }
  auto stored = store_->User().GetUserByID(ctx, user.ID);
  if (!stored) return Fail(stored.error());
  return stored;
}

bool Service::matchPasswordCharRequirements(std::string_view password) const {
  return user::matchPasswordCharRequirements(password, Auth().PasswordUTF8MinLength);
}

Error Service::passwordPoliciesVerification(const model::User* user, const std::string& password) {
  const auto& a = Auth();
  // Refused under every setting: such a password could never be stored.
  if (password.size() > kMaxNewPasswordBytes) {
    return apperror::NewValidationError("error.compliance.password.complexity.policies",
                                        "insufficient password complexity")
        .WithValue("maxPasswordBytes", std::to_string(kMaxNewPasswordBytes));
  }
  if (a.EnablePasswordCharRequirements && !matchPasswordCharRequirements(password)) {
    return apperror::NewValidationError("error.compliance.password.complexity.policies",
                                        "insufficient password complexity")
        .WithValue("minPasswordLength", std::to_string(a.PasswordUTF8MinLength));
  }
  // Refused under every setting: an empty password would let in anyone who names the account.
  if (password.empty()) {
    return apperror::NewValidationError("error.compliance.password.complexity.policies",
                                        "insufficient password complexity")
        .WithValue("minPasswordLength", "1");
  }
  if (a.EnableUsedPasswordsCheck && user) {
    for (const auto& entry : user->OldPasswords) {
      if (MatchesFormerPassword(entry, password)) {
        return apperror::NewValidationError("error.password.was.used",
                                            "password must not match the 8 previous passwords");
      }
    }
  }
  return {};
}

Error Service::CheckPasswordPolicies(model::DBContext&, const model::User* user, const std::string& password) {
  return passwordPoliciesVerification(user, password);
}

Error Service::SetIfNeededPasswordsNeedChange(model::DBContext& ctx) {
  const auto& a = Auth();
  if (!a.EnableForcePasswordChange) {
    ctx.Log().Debug("force passwords change not enable");
    return {};
  }
  auto n = store_->User().CheckAndSetPasswordsNeedToChange(ctx, Now(), static_cast<int>(a.ForcePasswordChangeInterval));
  if (!n) return n.error();
  ctx.Log().Debug(fmt::format("setted password need to change for {} users", *n));
  return {};
}

Error Service::BlockInactiveUsersIfNeeded(model::DBContext& ctx) {
  const auto& a = Auth();
  if (!a.BlockInActiveUser) {
    ctx.Log().Debug("block inactive users not enable");
    return {};
  }
  int64_t n = 0;
  std::vector<int64_t> domains;
  // The block and what the VMS are told of it commit together: no site hears of a block that did
  // not happen, nor misses one that did.
  Error err = store_->User().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto blocked = store_->User().BlockInactiveUsers(tx, Now(), static_cast<int>(a.BlockInActiveUserAfterDays));
    if (!blocked) return blocked.error();
    n = static_cast<int64_t>(blocked->size());
    auto told = recordAccountsForVMS(tx, *blocked);
    if (!told) return Errorf("failed record blocked users for the VMS: {}", told.error());
    domains = std::move(*told);
    return {};
  });
  if (err) return err;
  // The domains whose VMS is to be told, for the caller to announce now that the block committed.
  domainsync::AddSyncDomains(ctx, domains);
  ctx.Log().Debug(fmt::format("blocked {} users", n));
  log::LoggerWithSecurityParams(ctx.Log(), 0, "", "", "", 0, "")
      .WithField("affected users count", n)
      .Info("users was disabled");
  return {};
}

Result<std::vector<int64_t>> Service::recordAccountsForVMS(model::DBContext& ctx, const std::vector<model::User>& users) {
  std::map<int64_t, const model::User*> live;
  for (const auto& u : users) {
    if (!u.HistoryTime) live.emplace(u.ID, &u);
  }
  if (live.empty()) return std::vector<int64_t>{};
  std::vector<int64_t> ids;
  for (const auto& [id, _] : live) ids.push_back(id);
  auto reach = store_->User().ListDomainIDsReachedByUsers(ctx, ids);
  if (!reach) return Fail(Errorf("failed list domains by users: {}", reach.error()));
  model::RoleSyncAudits audits;
  std::set<int64_t> domains;
  const auto now = util::TimeMachineTimeNow();
  for (const auto& r : *reach) {
    // Each account as it now stands: a blocked one is switched off, his roles kept.
    audits.AddActiveUserAudit(now, r.DomainID, *live.at(r.UserID));
    domains.insert(r.DomainID);
  }
  if (auto err = store_->User().InsertAudits(ctx, audits)) return Fail(Errorf("failed insert audits to store: {}", err));
  return std::vector<int64_t>(domains.begin(), domains.end());
}

void Service::UpdateSecurityPolices(model::DBContext& ctx) {
  ctx.Log().Info("try update security policies");
  if (auto err = SetIfNeededPasswordsNeedChange(ctx)) {
    ctx.Log().WithError(err).Error("failed set need force change password");
  }
  ctx.Log().Debug("try block inactive users");
  if (auto err = BlockInactiveUsersIfNeeded(ctx)) ctx.Log().WithError(err).Error("failed block inactive users");
}

}  // namespace zc::services::user
