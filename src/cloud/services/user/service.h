// The user service of the identity core: password checks and changes, the password rules and
// the periodic security job, the single-use confirmation tokens, the users themselves, and the
// directory sources.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/integrations/brevik_scim.h"
#include "cloud/model/login/login.h"
#include "cloud/model/ldap.h"
#include "cloud/model/user.h"
#include "cloud/model/user_settings.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/user/directory_passwords.h"
#include "cloud/services/user/ldap.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::store {
class UserServicePQStore;
}

namespace zc::services::user {

using Duration = std::chrono::nanoseconds;

// The longest directory DN the cloud keeps, in bytes: a group's DN is a key of its table, and the
// index of a key holds entries of a bounded size.
inline constexpr size_t kLdapDNBytes = 2048;

// Why the cloud cannot take a directory group's name and DN as the names of the group it mirrors
// (nil when it can): the name becomes the group's folder and, as "LDAP.<source id> - <name>", its
// cloud group and role, each of at most 256 characters, never empty; names and DNs hold no NUL
// byte and are valid UTF-8. nameTooLong, when given, is set when the name is only too long.
Error LdapGroupUnfit(const model::LdapSource& source, const model::LdapGroupInLdap& group, bool* nameTooLong = nullptr);

// The sign-up parameters of a confirmation token. Password is the plain password the user chose;
// the token keeps it encrypted with the sensitive-data key.
using CreateEmailConfirmTokenParams = auth::CreateEmailConfirmTokenParams;

struct ServiceParams {
  std::optional<cloud::config::Config> Cfg;
  std::shared_ptr<log::Logger> Logger;
  std::shared_ptr<store::UserServicePQStore> Store;
};

// The single error of a brevik user created twice ("user already exists").
const Error& ErrBrevikUserAlreadyExists();
// "user with <what> <value> already exists", carrying the ConflictError "error.user.already.exists"
// of the same text: a brevik user's e-mail or phone number that another live user has.
Error BrevikValueTaken(std::string_view what, std::string_view value);

class Service {
 public:
  // Errors: "user service params vaidate error: cfg is required" (logger, store likewise).
  static Result<std::shared_ptr<Service>> New(ServiceParams params);

  // ---- users ----
  // The new user and the password in force (the given one, or a generated one to mail).
  Result<std::pair<model::User, std::string>> CreateUser(model::DBContext& ctx, model::UserCreateInternalParams params);
  Result<model::User> createUserByParams(model::DBContext& ctx, const model::UserCreateInternalParams& params);
  // Users imported from a directory, each with a random password of its own. They are written in
  // slices; `inserted`, when given, is called on this thread with each slice once it is written
  // (while the next slices' passwords are made), and its error ends the import with that error.
  // The passwords come from `passwords` when given (a run's, asked for while the directory was
  // read), else from a set of the call's own.
  using InsertedUsers = std::function<Error(std::span<const model::User>)>;
  Result<std::vector<model::User>> CreateUsersByLdapParams(model::DBContext& ctx,
                                                           const std::vector<model::CreateLdapUserParams>& list,
                                                           const InsertedUsers& inserted = {},
                                                           DirectoryPasswords* passwords = nullptr);
  // The passwords of a directory run, with helpers on the cores this process may use but one.
  std::unique_ptr<DirectoryPasswords> NewDirectoryPasswords() const;
  // The user of a first login through an outside identity provider.
  Result<model::User> CreateUserByOAuthInfo(model::DBContext& ctx, const model::AuthUserInfo& info);
  // The live user the identity belongs to, or none. The e-mail finds an account only when the
  // provider vouches for it; an unverified e-mail of an existing account answers "error.forbidden".
  // An id or e-mail holding a NUL byte (no account holds one) answers "error.bad.request".
  Result<std::optional<model::User>> GetUserByOAuthInfo(model::DBContext& ctx, const model::AuthUserInfo& info);
  // The user with the outside ids it lacked taken from info (written when any was taken).
  Result<model::User> updateUserFromInfoIfNeeded(model::DBContext& ctx, model::User user,
                                                 const model::AuthUserInfo& info);
  // Lower-cased and trimmed, fitted to the user record; "en" when empty.
  static std::string sanitizeLocale(std::string_view locale);
  // A locale as long as the user record keeps one (10 characters): its last subtags dropped
  // while it is longer ("ca-ES-valencia" keeps "ca-ES"); "en" when its language alone is.
  static std::string fitLocale(std::string_view locale);
  Error UpdateUserSelfSettings(model::DBContext& ctx, const model::User& user, const model::UserSelfUpdateParams& params);
  // The user as read before the change.
  Result<model::User> UpdateUser(model::DBContext& ctx, int64_t id, const model::UserUpdateParams& params);
  Result<bool> IsPhoneNumberExist(model::DBContext& ctx, const std::string& phone);
  Result<model::User> GetUserByID(model::DBContext& ctx, int64_t id);
  Result<std::vector<model::User>> GetUserByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // Not found: the unauthenticated error "error.user.not.found.by.email".
  Result<model::User> GetUserByEmail(model::DBContext& ctx, const std::string& email);
  Result<model::User> GetUserByIDCustomResp(model::DBContext& ctx, int64_t id, const model::GetUserFields& fields);
  Error DeleteUsers(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // Waits for any deletion of the users under way, then holds those still live for the caller's
  // transaction; how many of them are live.
  Result<int64_t> LockLiveUsers(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // Page limit 0 reads 20 rows, and at most 10000 are read.
  Result<std::vector<model::User>> GetAllUsers(model::DBContext& ctx, model::GetAllUsersParams params);
  // The live user's id, and his time zone when fields name "timeZone"; an unknown user is
  // "error.user.not.found".
  Result<model::S2sUserInfo> GetUserInfo(model::DBContext& ctx, int64_t id, const std::vector<std::string>& fields);
  // The user deleted before is live again (nothing that his deletion removed comes back).
  Error UnMarkUserAsDeleted(model::DBContext& ctx, int64_t id);
  Error BlockUser(model::DBContext& ctx, const model::User& user);
  Error UnBlockUser(model::DBContext& ctx, const model::User& user);
  Error UpdateLastActivityTime(model::DBContext& ctx, int64_t id, model::Time t);
  Result<std::vector<model::UserPredefinedAPISetting>> ListUserPredefinedAPISettings(model::DBContext& ctx,
                                                                                     int64_t userID);
  // None when the user has none.
  Result<std::optional<model::UserNotifySettings>> GetUserNotifySettings(model::DBContext& ctx, int64_t userID);
  Error UpdateUserAvatarKey(model::DBContext& ctx, const std::string& key, int64_t userID);
  Result<std::vector<model::User>> ListUsersHavingUserDevicesInDomain(model::DBContext& ctx,
                                                                     const model::Domain& domain);

  // ---- brevik-edition users ----
  // The record with its ID and the new user; ErrBrevikUserAlreadyExists() for a known userName.
  Result<std::pair<model::brevik::User, model::User>> CreateUserForBrevik(model::DBContext& ctx,
                                                                         model::brevik::User rec);
  // The record with its ID and the user as it was before the update.
  Result<std::pair<model::brevik::User, model::User>> UpdateBrevikUserAll(model::DBContext& ctx, int64_t userID,
                                                                         model::brevik::User rec);
  Error DeleteBrevikUser(model::DBContext& ctx, int64_t userID);
  Result<std::pair<model::User, model::brevik::User>> GetExternalUserByUserID(model::DBContext& ctx, int64_t userID);
  // The records of a page and the count of all links that pass the filter.
  Result<std::pair<std::vector<model::brevik::User>, int64_t>> GetExternalUsers(model::DBContext& ctx,
                                                                               const model::brevik::GetParams& params);

  // ---- passwords ----
  // nil when the password is right; a hash of the earlier form is rewritten in the slow form.
  // A failure that is the password's own (see PasswordRefused) is told from one that kept the
  // check from being made (the directory or the database away).
  Error CheckPassword(model::DBContext& ctx, const model::User& user, const std::string& password);
  Error UserIdentification(model::DBContext& ctx, const model::LdapSource& source, const std::string& login,
                           const std::string& dn, const std::string& password);
  // Sets the user's password, after checking oldPassword when it is not empty (a set without one
  // is an administrator's, a recovery's or a first password's). The user's row is held from the
  // read of the stored password to the write (in the caller's transaction, else in one of its
  // own), so sets made at once are judged one after the other. With firstOnly the set is refused
  // as a wrong old password once the account has a password of its own.
  Result<model::User> ChangePassword(model::DBContext& ctx, int64_t userID, const std::string& newPassword,
                                     const std::string& oldPassword, bool firstOnly = false);
  // user may be null (sign-up).
  Error CheckPasswordPolicies(model::DBContext& ctx, const model::User* user, const std::string& password);
  bool matchPasswordCharRequirements(std::string_view password) const;
  // The security-policies job: passwords due for a change, then users inactive too long blocked.
  // The domains whose VMS is to hear of the blocks are left under "syncDomains" of ctx, for the
  // caller to announce.
  void UpdateSecurityPolices(model::DBContext& ctx);
  Error SetIfNeededPasswordsNeedChange(model::DBContext& ctx);
  // When switched on, blocks the users without activity for the set number of days, and records
  // in the same transaction the account of each for the VMS of every domain he reaches, switched
  // off (his roles kept there), as an administrator's block does; those domains join
  // "syncDomains" of ctx once it commits.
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
  // The password a sign-up token keeps, readable; a token without one (made by an earlier
  // installation, or taken already) is "error.confirm.token.not.found".
  Result<std::string> OpenTokenPassword(const model::TokenConfirm& token) const;

  // ---- directory sources ----
  // The directory's users shown beside a source.
  static constexpr int kLdapUsersShown = 100;
  // Stored only after a connection test with the given settings passes; the password is kept
  // encrypted.
  Result<model::LdapSource> CreateLdapSource(model::DBContext& ctx, model::LdapSource source);
  // The source before and after. AdminPass "********" keeps the stored password; the user node and
  // group never change here; the login attribute is fixed once the source has users.
  Result<std::pair<model::LdapSource, model::LdapSource>> UpdateLdapSource(model::DBContext& ctx,
                                                                           model::LdapSource source);
  Error UpdateLdapSourceByModel(model::DBContext& ctx, model::LdapSource source);
  Error DeleteLdapSource(model::DBContext& ctx, int64_t id);
  Result<std::vector<model::LdapSource>> GetLdapSources(model::DBContext& ctx);
  Result<model::LdapSource> GetLdapSourceById(model::DBContext& ctx, int64_t id);
  // For the VMS security synchronisation, which logs the VMS in to the directory: the source with
  // its administrator password in the clear. Never for an answer to a client.
  Result<model::LdapSource> GetLdapSourceWithDecryptedPass(model::DBContext& ctx, int64_t id);
  // The id a VMS installation of the domain gave the source; empty when it gave none.
  Result<std::string> GetLdapSourceVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID);
  // The one directory user of the source with this login.
  Result<model::LdapUser> FindLdapExternalUser(const model::LdapSource& source, const std::string& login);
  Result<std::vector<model::LdapUser>> GetLdapUsersFromLdap(model::DBContext& ctx, int64_t id);
  Result<std::vector<model::LdapGroupInLdap>> GetLdapGroupsFromLdap(model::DBContext& ctx, int64_t id);
  // With `ahead`, the passwords of the directory's users that the source will create (those it
  // imports outside groups and does not have yet) are asked for as each page of the directory
  // comes.
  Result<model::LdapSourceWithUsersInfo> GetAllLDAPUsersBySource(model::DBContext& ctx, int64_t id,
                                                                 DirectoryPasswords* ahead = nullptr);
  Result<std::vector<model::User>> GetInternalLdapUsersBySource(model::DBContext& ctx, int64_t id);
  Result<model::LdapSourceGroupsInfo> GetAllLDAPGroupsBySource(model::DBContext& ctx, const model::LdapSource& source);
  Result<model::LdapGroup> CreateLdapGroup(model::DBContext& ctx, model::LdapGroup group);
  Result<std::vector<model::LdapGroup>> GetLdapSourceGroups(model::DBContext& ctx, int64_t sourceID);
  Result<std::vector<model::LdapGroup>> GetLdapSourceGroupsByIds(model::DBContext& ctx, int64_t sourceID,
                                                                 const std::vector<int64_t>& ids);
  Error UpdateLdapGroupByModel(model::DBContext& ctx, const model::LdapGroup& group);
  Error DeleteLdapGroups(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // One uid per domain and source.
  Error CreateOrUpdateVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID, const std::string& vmsUID);
  // Start-up conversions; a second run changes nothing.
  Error MigrateLdapSyncSchedsFromOldFormat(model::DBContext& ctx);
  Error EncryptLdapAdminPassIfNotYet(model::DBContext& ctx);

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
  // One "user" record per live user and domain he reaches, the account as it stands, written in
  // one insert; the ids of those domains.
  Result<std::vector<int64_t>> recordAccountsForVMS(model::DBContext& ctx, const std::vector<model::User>& users);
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

  const std::string& sensitiveKey() const;
  int64_t defaultIndicesLimit() const;
  // The VMS-side password in its stored (sealed) form; empty when passwords are hidden.
  Result<std::string> sealedZNPassword(const std::string& plain) const;
  Error makeDirectoryPasswords(std::span<DirectoryPassword> out) const;
  Error checkPhoneNumberUnique(model::DBContext& ctx, const std::string& phone);
  Error updateBrevikUserIfNeed(model::DBContext& ctx, const model::User& user, const model::brevik::User& rec);
  // Names and DNs of the source's imported users as the directory has them now.
  Error updateLdapUsersProperties(model::DBContext& ctx, const model::LdapSource& source);
  Result<model::LdapSource> getLdapSourceForListing(model::DBContext& ctx, int64_t id);

  cloud::config::Config cfg_;
  std::shared_ptr<log::Logger> log_;
  std::shared_ptr<store::UserServicePQStore> store_;
  std::shared_ptr<LdapRequester> ldapRequester_;
  std::function<model::Time()> clock_;
};

// Whether err, a failure of CheckPassword, says the password is wrong ("error.wrong.password":
// the stored hash differs, or the directory refused the bind). A failure to make the check (the
// directory unreachable, stalled or refusing its administrator, the database away) is not: a
// login blocker counts only the former against the user.
bool PasswordRefused(const Error& err);

}  // namespace zc::services::user
