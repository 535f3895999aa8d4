// The user service of the identity core: password checks and changes, the password rules and
// the periodic security job, and the single-use confirmation tokens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/ldap.h"
#include "cloud/model/user.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/user/ldap.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::store {
class UserServicePQStore;
}

namespace zc::services::user {

using Duration = std::chrono::nanoseconds;

// The sign-up parameters of a confirmation token. Password is the plain password the user chose;
// the token keeps only its slow hash.
using CreateEmailConfirmTokenParams = auth::CreateEmailConfirmTokenParams;

struct ServiceParams {
  std::optional<cloud::config::Config> Cfg;
  std::shared_ptr<log::Logger> Logger;
  std::shared_ptr<store::UserServicePQStore> Store;
};

class Service {
 public:
  // Errors: "user service params vaidate error: cfg is required" (logger, store likewise).
  static Result<std::shared_ptr<Service>> New(ServiceParams params);

  // ---- passwords ----
  // nil when the password is right; a hash of the earlier form is rewritten in the slow form.
  Error CheckPassword(model::DBContext& ctx, const model::User& user, const std::string& password);
  Error UserIdentification(model::DBContext& ctx, const model::LdapSource& source, const std::string& login,
                           const std::string& dn, const std::string& password);
  Result<model::User> ChangePassword(model::DBContext& ctx, int64_t userID, const std::string& newPassword,
                                     const std::string& oldPassword);
  // user may be null (sign-up).
  Error CheckPasswordPolicies(model::DBContext& ctx, const model::User* user, const std::string& password);
  bool matchPasswordCharRequirements(std::string_view password) const;
  void UpdateSecurityPolices(model::DBContext& ctx);
  Error SetIfNeededPasswordsNeedChange(model::DBContext& ctx);
  Error BlockInactiveUsersIfNeeded(model::DBContext& ctx);

  // ---- confirmation tokens ----
  Result<model::TokenConfirm> CreateEmailConfirmToken(model::DBContext& ctx, const CreateEmailConfirmTokenParams& p);
  Result<model::TokenConfirm> CreateRecoveryConfirmToken(model::DBContext& ctx, const std::string& email,
                                                         const std::string& locale);
  Result<model::TokenConfirm> CreateUserReactivationToken(model::DBContext& ctx, const std::string& email,
                                                          const std::string& locale);
  Result<model::TokenConfirm> CreateEmailConfirmTokenWithTTL(model::DBContext& ctx,
                                                             const auth::CreateTokenConfirmParams& p);
  Result<model::TokenConfirm> FindAndCheckValidByToken(model::DBContext& ctx, const std::string& token,
                                                       const std::string& tokenType);
  // The e-mail, together with the error of a used or expired token.
  std::pair<std::string, Error> GetEmailByToken(model::DBContext& ctx, const std::string& token,
                                                const std::string& tokenType);
  // Takes the token once: a second redemption answers "error.confirm.token.already.used".
  Result<model::TokenConfirm> MarkTokenAsUsed(model::DBContext& ctx, model::TokenConfirm token);
  // Whether password is the one the sign-up token was made for.
  static bool TokenPasswordMatches(const model::TokenConfirm& token, const std::string& password);

  // Tests only: the directory client and the clock.
  void ReplaceLdapRequester(std::shared_ptr<LdapRequester> requester) { ldapRequester_ = std::move(requester); }
  void SetClock(std::function<model::Time()> clock) { clock_ = std::move(clock); }

  Duration emailConfirmationTTL = std::chrono::hours(1);
  Duration passwordRecoveryTTL = std::chrono::hours(1);
  Duration userReactivationTTL = std::chrono::hours(1);

 private:
  explicit Service(ServiceParams p);
  model::Time Now() const;
  const cloud::config::AuthEnv& Auth() const { return cfg_.Auth(); }
  Error checkCommonUserPass(const model::User& user, const std::string& oldPassword);
  Result<model::User> changePasswordWithCheck(model::DBContext& ctx, model::User user, const std::string& newPassword,
                                              const std::string& oldPassword);
  Result<model::User> changeUserPassword(model::DBContext& ctx, model::User user, const std::string& newPassword,
                                         const std::string& oldPassword);
  Error passwordPoliciesVerification(const model::User* user, const std::string& password);
  Result<model::TokenConfirm> createEmailOnlyToken(model::DBContext& ctx, const std::string& email,
                                                   const std::string& locale, std::string_view type, Duration ttl);
  // The lookup and its checks; found holds the row whenever one was read.
  Error checkToken(model::DBContext& ctx, const std::string& token, const std::string& tokenType,
                   std::optional<model::TokenConfirm>& found);

  cloud::config::Config cfg_;
  std::shared_ptr<log::Logger> log_;
  std::shared_ptr<store::UserServicePQStore> store_;
  std::shared_ptr<LdapRequester> ldapRequester_;
  std::function<model::Time()> clock_;
};

}  // namespace zc::services::user
