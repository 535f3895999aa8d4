// The user operations of the user service: creation (local and from a directory), reads,
// profile and own-settings updates with their audit parameters, blocking and deletion.
#include <algorithm>
#include <any>
#include <span>
#include <map>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/audit.h"
#include "cloud/services/user/passwords.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/passwordgenerator/passwordgenerator.h"
#include "cloud/util/random.h"
#include "common/cores.h"
#include "common/crypto/encryption.h"
#include "common/pg/errors.h"
#include "common/strings.h"

namespace zc::services::user {

namespace {

// Carries out the user operations against the user store and turns the expected store failures
// into errors meant for the caller. CreateUser checks login, password and phone number before
// createUserByParams derives the password forms and inserts the row; because a concurrent write
// can slip in after those checks, a unique violation of the insert itself is translated as well.
// Directory imports go another way: helpers run makeDirectoryPasswords ahead while
// CreateUsersByLdapParams fills, inserts and hands on users slice by slice. The two update methods
// gather audit parameters as they go, and these are attached when the method returns. Store calls
// run on the DBContext passed in, and no transaction is opened here, so undoing a half-finished
// operation rests with the caller.
constexpr size_t kGeneratedPasswordLength = 8;
constexpr size_t kDirectoryUserPasswordLength = 20;
constexpr size_t kDirectoryUserSaltLength = 32;
constexpr size_t kUsersPerPreparingThread = 64;
constexpr size_t kMaxPreparingThreads = 8;
// Directory users written to the store at a time while the next ones' passwords are made.
constexpr size_t kUsersPerInsert = 500;
// The first slice is smaller, so that the writing starts once a few forms are made.
constexpr size_t kUsersInFirstInsert = 100;
constexpr int64_t kDefaultNotifyBeforeDays = 3;
constexpr int64_t kDefaultPageLimit = 20;
constexpr int64_t kMaxPageLimit = 10000;

// Shared by the look before an insert and by TakenMeanwhile, so a duplicate login gives the same
// error whichever of the two finds it.
Error LoginTaken() { return apperror::NewValidationError("error.user.already.exists", "user with set login already exist"); }

Error PhoneNumberTaken() {
  return apperror::NewValidationError("error.phone.number.already.exist", "error.phone.number.already.exist");
}

// A write that a live user's unique login or phone number refused: a change of another user made
// at the same moment passed the same looks before it and committed first. Refused as the looks
// refuse it; empty for any other failure.
Error TakenMeanwhile(const Error& err) {
  // The empty Error tests false, so callers fall through to wrapping the original failure.
  if (!pg::IsUniqueViolation(err)) return {};
  const std::string index = pg::ConstraintName(err);
  // These names have to match the index names in the database. After a rename there, the violation
  // would drop through to the empty return and reach the user as a general store failure.
  if (index == "users_email_unique_history_not_null_idx") return LoginTaken();
  if (index == "users__unique_phone_number") return PhoneNumberTaken();
  return {};
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string Lower(std::string s) {
  // Where char is signed, bytes above 0x7F are negative, and std::tolower is undefined for
  // negative values other than EOF; hence the cast. Folding goes byte by byte, so a multibyte
  // letter is not folded as a whole.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Blank(std::string_view s) { return Trim(s).empty(); }

// The audit record that the request carries under "audit", if any.
std::shared_ptr<model::AuditMessage> RequestAudit(model::DBContext& ctx) {
  const std::any* v = ctx.GetContext().Value("audit");
  if (!v) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. Whoever stores
  // the record must therefore put in exactly this shared_ptr type, or the parameters are dropped
  // without an error.
  if (const auto* m = std::any_cast<std::shared_ptr<model::AuditMessage>>(v)) return *m;
  return nullptr;
}

// Hands the collected parameters to the request's audit record when the scope ends, on every
// way out.
class AuditParams {
 public:
  explicit AuditParams(model::DBContext& ctx) : ctx_(ctx) {}
  // The record is looked up here rather than at construction, so one attached to the context
  // during the call is still found. A failed operation hands over what was set up to the failure.
  ~AuditParams() {
    if (auto audit = RequestAudit(ctx_)) audit->WithAdditionalParams(params_);
  }
  // A second value for the same key replaces the first.
  void Set(const std::string& key, loose::Value v) { params_[key] = std::move(v); }

 private:
  // Held by reference, so the collector must stay within the call that owns the context.
  model::DBContext& ctx_;
  std::map<std::string, loose::Value> params_;
};

}  // namespace

// " EN-us " becomes "en-us"; a blank value becomes "en". The length is then left to fitLocale.
std::string Service::sanitizeLocale(std::string_view locale) {
  std::string out = Lower(Trim(locale));
  return out.empty() ? "en" : fitLocale(out);
}

// Drops whole subtags from the end until the rest fits the column, so no tag is cut in the middle:
// "en-us-posix" has 11 bytes and becomes "en-us". Case is left alone, and an empty value comes
// back empty.
std::string Service::fitLocale(std::string_view locale) {
  constexpr size_t kColumn = 10;  // users.locale
  while (locale.size() > kColumn) {
    const auto cut = locale.find_last_of("-_");
    // Without a separator there is no shorter whole tag to keep, and a cut at position 0 would
    // leave an empty locale.
    if (cut == std::string_view::npos || cut == 0) return "en";
    locale = locale.substr(0, cut);
  }
  return std::string(locale);
}

int64_t Service::defaultIndicesLimit() const { return cfg_.App().UserClassifierIndicesLimit; }

Result<std::string> Service::sealedZNPassword(const std::string& plain) const {
  // With HidePasswords on, the row gets an empty ZNPassword in place of a sealed one.
  if (Auth().HidePasswords) return std::string();
  return store_->User().Secrets().Seal(plain);
}

// Returns the plain password next to the user because the user carries just derived forms of it,
// and a generated password would otherwise be lost to the caller.
Result<std::pair<model::User, std::string>> Service::CreateUser(model::DBContext& ctx,
                                                                model::UserCreateInternalParams params) {
  auto existing = store_->User().GetUserByEmail(ctx, params.GetEmail());
  if (existing) {
    return Fail(LoginTaken());
  }
  // The no-rows error is the wanted outcome here: the login is free. Any other error means the
  // look itself failed and says nothing about the login, so creation stops.
  if (!store::IsPGNoRowsErr(existing.error())) {
    return Fail(existing.error());
  }
  if (!params.Password.empty()) {
    // The policies are applied to a password the caller supplied; a generated one skips them.
    if (auto err = passwordPoliciesVerification(nullptr, params.Password)) return Fail(err);
  } else {
    auto generated = passwordgenerator::NewPassword(kGeneratedPasswordLength);
    if (!generated) return Fail(Errorf("failed generate password: {}", generated.error()));
    params.Password = std::move(*generated);
  }
  // An empty number needs no check, as createUserByParams leaves the column null for it.
  if (!params.PhoneNumber.empty()) {
    if (auto err = checkPhoneNumberUnique(ctx, params.PhoneNumber)) return Fail(err);
  }
  auto user = createUserByParams(ctx, params);
  if (!user) return Fail(user.error());
  model::UserNotifySettings notify;
  notify.UserID = user->ID;
  notify.NotifyBeforeDays = kDefaultNotifyBeforeDays;
  // Needs the new user's ID and so comes after the insert. If it fails, the user row has already
  // been written on ctx and is not removed here.
  if (auto err = store_->User().UpsertUserNotifySettings(ctx, notify)) {
    return Fail(Errorf("failed to add user notify settings (CreateUser): {}", err));
  }
  return std::pair{std::move(*user), std::move(params.Password)};
}

// Expects the password to be filled in and the login and phone number to be checked. All password
// forms are derived before the insert, so a failure in any of them leaves no row behind.
Result<model::User> Service::createUserByParams(model::DBContext& ctx, const model::UserCreateInternalParams& params) {
  auto hashed = GeneratePasswordHashAndSalt(params.Password);
  if (!hashed) return Fail(hashed.error());
  auto vms = encryption::EncryptVMSPassword(params.Password);
  if (!vms) return Fail(Errorf("failed make password hash for vms with error: {}", vms.error()));
  // The former-password list keeps the slow form, as password changes write it.
  auto former = HashPassword(params.Password);
  if (!former) return Fail(former.error());
  auto zn = sealedZNPassword(params.Password);
  if (!zn) return Fail(zn.error());

  const auto now = Now();
  model::User u;
  u.Created = now;
  u.ZNChangeTime = now;
  u.Email = params.GetEmail();
  u.Password = std::move(hashed->first);
  u.Salt = std::move(hashed->second);
  u.ZNPasswordHash = std::move(*vms);
  u.ZNPassword = std::move(*zn);
  u.Name = params.Name;
  // Only the length is adjusted; unlike sanitizeLocale, this neither lowercases nor replaces an
  // empty value.
  u.Locale = fitLocale(params.Locale);
  u.Timezone = params.Timezone;
  // Blank optional fields stay null, while others are stored untrimmed. For the phone number this
  // matters: by PostgreSQL's default, nulls do not collide in a unique index, so many users can be
  // without a number.
  if (!Blank(params.MiddleName)) u.MiddleName = model::SqlNull<std::string>(params.MiddleName);
  if (!Blank(params.Surname)) u.Surname = model::SqlNull<std::string>(params.Surname);
  if (!Blank(params.PhoneNumber)) u.PhoneNumber = model::SqlNull<std::string>(params.PhoneNumber);
  u.UserSpecifiedPassword = params.SpecifyPassword;
  u.IsBlocked = false;
  // An explicit 0 is kept as the limit; the default applies only when no value was given. The
  // directory import treats 0 differently.
  u.IndicesLimit = model::SqlNull<int64_t>(params.IndicesLimit.value_or(defaultIndicesLimit()));
  // The list starts with the first password itself, so a later comparison with former passwords
  // can find it.
  u.AddOldPassword(*former);
  if (auto err = store_->User().InsertUser(ctx, u)) {
    if (auto taken = TakenMeanwhile(err)) return Fail(taken);
    return Fail(Errorf("failed insert user to store: {}", err));
  }
  return u;
}

// Fills at most kVMSPasswordLanes entries, from the front of out; entries beyond that are left as
// they were. On an error some entries may already be filled, so the span is not to be used then.
Error Service::makeDirectoryPasswords(std::span<DirectoryPassword> out) const {
  // The VMS forms take thousands of digest rounds each and are made side by side.
  std::string passwords[encryption::kVMSPasswordLanes];
  // Views into passwords, whose strings must stay unchanged until the VMS forms are made.
  std::string_view plain[encryption::kVMSPasswordLanes];
  std::string vms[encryption::kVMSPasswordLanes];
  const size_t n = std::min(out.size(), encryption::kVMSPasswordLanes);
  for (size_t k = 0; k < n; ++k) {
    // Drawn from the strong generator: these passwords reach the VMS, and a time-ordered id
    // would make the passwords of one import guessable from each other. Nobody logs in with
    // them (the directory checks its users' passwords), and 20 random characters need no slow
    // hash: the salted digest keeps them as safe.
    auto password = util::GenerateRandomString(kDirectoryUserPasswordLength);
    if (!password) return password.error();
    passwords[k] = std::move(*password);
    plain[k] = passwords[k];
  }
  // Both spans are cut to n, so a short last batch does not encrypt unused lanes.
  if (auto err = encryption::EncryptVMSPasswords(std::span(plain, n), std::span(vms, n))) {
    return Errorf("failed make password hash for vms with error: {}", err);
  }
  for (size_t k = 0; k < n; ++k) {
    auto salt = util::GenerateRandomString(kDirectoryUserSaltLength);
    if (!salt) return salt.error();
    auto zn = sealedZNPassword(passwords[k]);
    if (!zn) return zn.error();
    // Must come before the next line, which moves the salt away.
    out[k].digest = hashPasswordWithSalt(passwords[k], *salt);
    out[k].salt = std::move(*salt);
    out[k].vmsForm = std::move(vms[k]);
    out[k].sealed = std::move(*zn);
  }
  return {};
}

std::unique_ptr<DirectoryPasswords> Service::NewDirectoryPasswords() const {
  // One core is left to the thread that writes the users: the writes of a slice would otherwise
  // wait for a helper to give way, and the forms of all slices wait on them in the end.
  const size_t helpers = std::min<size_t>(kMaxPreparingThreads, static_cast<size_t>(std::max(1, AllowedCores() - 1)));
  // The work function captures this, so the service must outlive the returned object.
  return std::make_unique<DirectoryPasswords>(
      [this](std::span<DirectoryPassword> out) { return makeDirectoryPasswords(out); }, helpers,
      kUsersPerPreparingThread);
}

// Users come back in the order of the list. Logins are not looked up beforehand, and a duplicate
// surfaces as a wrapped store error rather than as LoginTaken. A failure part-way leaves the
// earlier slices written on ctx. A caller may pass its own passwords object; with null, one is
// made for this call.
Result<std::vector<model::User>> Service::CreateUsersByLdapParams(model::DBContext& ctx,
                                                                   const std::vector<model::CreateLdapUserParams>& list,
                                                                   const InsertedUsers& inserted,
                                                                   DirectoryPasswords* passwords) {
  const auto now = Now();
  std::unique_ptr<DirectoryPasswords> own;
  if (!passwords) {
    own = NewDirectoryPasswords();
    passwords = own.get();
  }
  // The helpers make the passwords of the whole list in order while this thread writes each slice
  // of users once its passwords are made (and hands it on), so that the inserts and the caller's
  // work on each slice wait on the database while the next slices' forms are made.
  passwords->AskAhead(list.size());
  // Sized once, since the slices given to the store and to the callback are views into this vector
  // and growth would invalidate them.
  std::vector<model::User> users(list.size());
  std::vector<DirectoryPassword> made;
  for (size_t first = 0; first < list.size();) {
    // For 1250 users the slices are 100, 500, 500 and 150.
    const size_t count = std::min(list.size() - first, first == 0 ? kUsersInFirstInsert : kUsersPerInsert);
    made.resize(count);
    if (auto err = passwords->Take(made)) return Fail(err);
    for (size_t k = 0; k < count; ++k) {
      const auto& p = list[first + k];
      model::User& u = users[first + k];
      u.LdapLogin = p.LDAPUser.Login;
      u.LdapDN = p.LDAPUser.DN;
      u.LdapSourceId = p.LDAPSourceId;
      u.Name = p.LDAPUser.Name;
      // The directory login fills Email as well, so for these users that field need not hold a
      // mail address.
      u.Email = p.LDAPUser.Login;
      u.Created = now;
      u.ZNChangeTime = now;
      u.IsBlocked = false;
      // Here 0 means "not set" and selects the default, so an import cannot ask for a limit of 0.
      u.IndicesLimit = model::SqlNull<int64_t>(p.IndicesLimit != 0 ? p.IndicesLimit : defaultIndicesLimit());
      u.UserSpecifiedPassword = true;
      u.Locale = "en";
      u.UseLdapAuth = model::SqlNull<bool>(true);
      u.Password = std::move(made[k].digest);
      u.Salt = std::move(made[k].salt);
      u.ZNPasswordHash = std::move(made[k].vmsForm);
      u.ZNPassword = std::move(made[k].sealed);
    }
    auto slice = std::span<model::User>(users).subspan(first, count);
    if (auto e = store_->User().InsertUsers(ctx, slice, first)) return Fail(Errorf("failed insert users to store: {}", e));
    if (inserted) {
      // Called after the slice is inserted and before the next one is taken; an error from it ends
      // the import.
      if (auto e = inserted(slice)) return Fail(e);
    }
    first += count;
  }
  return users;
}

// Settings absent from params are left out of both the update and the audit. The user row is
// written first, so a failure in the notification part leaves that first write in place on ctx.
Error Service::UpdateUserSelfSettings(model::DBContext& ctx, const model::User& user,
                                      const model::UserSelfUpdateParams& params) {
  AuditParams audit(ctx);
  model::UserUpdateParams upd;
  if (params.TwoFactorAuth) {
    upd.TwoFactorAuthState = params.TwoFactorAuth->TwoFactorAuthState;
    audit.Set("two_factor_auth_state", loose::Value(params.TwoFactorAuth->TwoFactorAuthState));
  }
  if (params.Timezone) {
    upd.TimeZone = *params.Timezone;
    audit.Set("timezone", loose::Value(*params.Timezone));
  }
  if (params.Locale) {
    upd.Locale = *params.Locale;
    audit.Set("locale", loose::Value(*params.Locale));
  }
  if (params.InactiveLogoutTTLMin) {
    upd.InactiveLogoutTTLMin = *params.InactiveLogoutTTLMin;
    audit.Set("inactive_logout_ttl_min", loose::Value(*params.InactiveLogoutTTLMin));
  }
  if (auto err = store_->User().UpdateUser(ctx, user.ID, upd)) return Errorf("failed update user in store: {}", err);
  if (params.UserNotify) {
    // Being switched off is stored as the absence of a row, which GetUserNotifySettings reports as
    // an empty optional.
    if (params.UserNotify->NeedNotify) {
      auto notify = *params.UserNotify;
      // Replaces whatever id the params carry, so the settings are written for this user and no
      // other.
      notify.UserID = user.ID;
      if (auto err = store_->User().UpsertUserNotifySettings(ctx, notify)) {
        return Errorf("failed to apply user notify settings (upsert): {}", err);
      }
      // Recorded once the write has succeeded, unlike the fields above, which are recorded before
      // theirs. The delete branch adds no audit parameter.
      audit.Set("notify_before_days", loose::Value(notify.NotifyBeforeDays));
    } else if (auto err = store_->User().DeleteUserNotifySettings(ctx, user.ID)) {
      return Errorf("failed to apply user notify settings (delete): {}", err);
    }
  }
  return {};
}

// The returned user is the row as read before the update, so it still shows the old values.
Result<model::User> Service::UpdateUser(model::DBContext& ctx, int64_t id, const model::UserUpdateParams& params) {
  AuditParams audit(ctx);
  auto user = store_->User().GetUserByID(ctx, id);
  if (!user) {
    if (store::IsPGNoRowsErr(user.error())) {
      return Fail(apperror::NewNotFoundError("error.not.found", "error.not.found",
                                             NewError(fmt::format("user for update with id: {} not found", id))));
    }
    return Fail(user.error());
  }
  audit.Set("user", loose::Value(user->Email));
  // An unchanged number is skipped because the look would find this very user's own row and refuse
  // the update.
  if (params.PhoneNumber && !user->IsEqualPhoneNumber(*params.PhoneNumber)) {
    if (auto err = checkPhoneNumberUnique(ctx, *params.PhoneNumber)) return Fail(err);
    // A null old number is recorded as an empty string, so the audit shows both keys whenever the
    // number changes.
    audit.Set("oldPhoneNumber", loose::Value(user->PhoneNumber.valid ? user->PhoneNumber.value : std::string()));
    audit.Set("newPhoneNumber", loose::Value(*params.PhoneNumber));
  }
  if (auto err = store_->User().UpdateUser(ctx, id, params)) {
    if (auto taken = TakenMeanwhile(err)) return Fail(taken);
    return Fail(errorsutil::WrapErr("failed update user in store", err));
  }
  return user;
}

// This is a look, not a reservation: another transaction can still take the number before the
// write, and then the unique index refuses it and TakenMeanwhile gives the same error.
Error Service::checkPhoneNumberUnique(model::DBContext& ctx, const std::string& phone) {
  auto exists = store_->User().IsPhoneNumberExist(ctx, phone);
  if (!exists) return exists.error();
  if (*exists) {
    return PhoneNumberTaken();
  }
  return {};
}

Result<bool> Service::IsPhoneNumberExist(model::DBContext& ctx, const std::string& phone) {
  return store_->User().IsPhoneNumberExist(ctx, phone);
}

Result<model::User> Service::GetUserByID(model::DBContext& ctx, int64_t id) { return store_->User().GetUserByID(ctx, id); }

Result<std::vector<model::User>> Service::GetUserByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return store_->User().GetUserByIDs(ctx, ids);
}

Result<model::User> Service::GetUserByEmail(model::DBContext& ctx, const std::string& email) {
  auto user = store_->User().GetUserByEmail(ctx, email);
  // An unknown email is reported as a failed authentication, with the store's error kept as the
  // cause. Code that needs to tell "no such user" apart, as CreateUser does, asks the store
  // directly.
  if (!user && store::IsPGNoRowsErr(user.error())) {
    return Fail(apperror::NewUnauthenticatedError("error.user.not.found.by.email", "user not found by email",
                                                  user.error()));
  }
  return user;
}

Result<model::User> Service::GetUserByIDCustomResp(model::DBContext& ctx, int64_t id,
                                                   const model::GetUserFields& fields) {
  auto user = store_->User().GetUserByIDCustomResp(ctx, id, fields);
  if (!user) return Fail(Errorf("failed get user by id from store: {}", user.error()));
  return user;
}

Error Service::DeleteUsers(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  // Nothing to delete counts as success and sends no query.
  if (ids.empty()) return {};
  if (auto err = store_->User().DeleteUsers(ctx, ids)) return Errorf("failed delete users from store: {}", err);
  return {};
}

Result<int64_t> Service::LockLiveUsers(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return store_->User().LockLiveUsers(ctx, ids);
}

Result<std::vector<model::User>> Service::GetAllUsers(model::DBContext& ctx, model::GetAllUsersParams params) {
  // The by-value params are adjusted before the query: 0 becomes 20 and 25000 becomes 10000.
  if (params.PageLimit == 0) params.PageLimit = kDefaultPageLimit;
  if (params.PageLimit > kMaxPageLimit) params.PageLimit = kMaxPageLimit;
  auto users = store_->User().GetAllActiveUsersWithFilterAndPagination(ctx, params);
  if (!users) return Fail(Errorf("failed get all users with pagination from store: {}", users.error()));
  return users;
}

Result<model::S2sUserInfo> Service::GetUserInfo(model::DBContext& ctx, int64_t id, const std::vector<std::string>& fields) {
  auto user = store_->User().GetUserByID(ctx, id);
  if (!user) {
    if (Is(user.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewValidationError("error.user.not.found", "user not found"));
    }
    return Fail(Errorf("failed get user from store: {}", user.error()));
  }
  model::S2sUserInfo out{.UserID = user->ID};
  // "timeZone" is the one field name recognised, matched with exact case; other names are ignored
  // without an error. The ID is filled in regardless.
  if (std::find(fields.begin(), fields.end(), "timeZone") != fields.end()) out.TimeZone = user->Timezone;
  return out;
}

Error Service::UnMarkUserAsDeleted(model::DBContext& ctx, int64_t id) { return store_->User().UnmarkUserAsDeleted(ctx, id); }

Error Service::BlockUser(model::DBContext& ctx, const model::User& user) {
  // Judged by the user passed in, not by a fresh read, so callers should pass a recently loaded
  // one. Blocking twice is an error rather than a silent success.
  if (user.IsBlocked) {
    return apperror::NewValidationError("error.user.already.blocked", fmt::format("user {} already blocked", user.Email));
  }
  return store_->User().UpdateUserBlock(ctx, user.ID, true);
}

Error Service::UnBlockUser(model::DBContext& ctx, const model::User& user) {
  if (!user.IsBlocked) {
    return apperror::NewValidationError("error.user.not.blocked", fmt::format("user {} not blocked", user.Email));
  }
  return store_->User().UpdateUserBlock(ctx, user.ID, false);
}

Error Service::UpdateLastActivityTime(model::DBContext& ctx, int64_t id, model::Time t) {
  return store_->User().UpdateUserLastActivity(ctx, id, t);
}

Result<std::vector<model::UserPredefinedAPISetting>> Service::ListUserPredefinedAPISettings(model::DBContext& ctx,
                                                                                           int64_t userID) {
  return store_->User().GetUserPredefinedAPISettingsListByUserID(ctx, userID);
}

Result<std::optional<model::UserNotifySettings>> Service::GetUserNotifySettings(model::DBContext& ctx,
                                                                                int64_t userID) {
  auto s = store_->User().GetUserNotifySettings(ctx, userID);
  if (!s) {
    // A missing row is a normal state, not a failure: the user has notifications switched off.
    if (store::IsPGNoRowsErr(s.error())) {
      return std::optional<model::UserNotifySettings>();
    }
    return Fail(Errorf("failed to get user notify settings: {}", s.error()));
  }
  return std::optional<model::UserNotifySettings>(std::move(*s));
}

Error Service::UpdateUserAvatarKey(model::DBContext& ctx, const std::string& key, int64_t userID) {
  return store_->User().UpdateUserAvatarKey(ctx, key, userID);
}

Result<std::vector<model::User>> Service::ListUsersHavingUserDevicesInDomain(model::DBContext& ctx,
                                                                            const model::Domain& domain) {
  return store_->User().ListUsersHavingUserDevicesInDomain(ctx, domain);
}

}  // namespace zc::services::user
