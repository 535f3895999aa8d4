// Users of outside identity providers: finding the user an outside identity belongs to, creating
// it on a first login, and filling in the outside ids a user lacks.
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/login/login.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/util/random.h"
#include "common/crypto/encryption.h"
#include "common/strings.h"

namespace zc::services::user {

namespace {

constexpr size_t kOAuthSecretLength = 20;
constexpr size_t kNoEmailSuffixLength = 16;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string LowerTrim(std::string_view s) {
  std::string out = Trimmed(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value when given and not blank.
const std::string* Given(const std::optional<std::string>& v) {
  return v && !Trimmed(*v).empty() ? &*v : nullptr;
}

// Takes the info's id when the user has none.
bool Take(model::SqlNull<std::string>& mine, const std::optional<std::string>& theirs) {
  if (mine.valid || !Given(theirs)) return false;
  mine = *theirs;
  return true;
}

}  // namespace

Result<std::optional<model::User>> Service::GetUserByOAuthInfo(model::DBContext& ctx, const model::AuthUserInfo& info) {
  using Lookup = Result<model::User> (store::UserPQStore::*)(model::DBContext&, const std::string&);
  auto attempt = [&](const std::optional<std::string>& id, Lookup lookup) -> Result<std::optional<model::User>> {
    const std::string* v = Given(id);
    if (!v) return std::optional<model::User>();
    auto u = (store_->User().*lookup)(ctx, *v);
    if (u) return std::optional<model::User>(std::move(*u));
    if (store::IsPGNoRowsErr(u.error())) return std::optional<model::User>();
    return Fail(u.error());
  };
  const std::pair<const std::optional<std::string>*, Lookup> byID[] = {
      {&info.VkID, &store::UserPQStore::GetUserByVk},
      {&info.AppleID, &store::UserPQStore::GetUserByApple},
      {&info.FacebookID, &store::UserPQStore::GetUserByFbID},
      {&info.GoogleID, &store::UserPQStore::GetUserByGoogleID},
      {&info.OktaID, &store::UserPQStore::GetUserByOktaID},
  };
  for (const auto& [id, lookup] : byID) {
    auto found = attempt(*id, lookup);
    if (!found || *found) return found;
  }
  if (Given(info.ReveDUID)) return attempt(info.ReveDUID, &store::UserPQStore::GetUserByReveDUID);

  if (!Trimmed(info.Email).empty()) {
    auto byEmail = attempt(info.Email, &store::UserPQStore::GetUserByEmail);
    if (!byEmail) return byEmail;
    if (*byEmail) {
      // Only a provider that vouches for the address may bind this identity to the account that
      // holds it; otherwise anyone could name someone else's address at the provider.
      if (!info.EmailVerified) {
        return Fail(apperror::NewForbiddenError(
            "error.forbidden", "error.forbidden",
            NewError("the outside identity's e-mail is not verified and belongs to an existing account")));
      }
      return byEmail;
    }
  }
  if (const std::string* local = Given(info.LocalUserInfo)) {
    auto u = store_->User().GetUserByLocalUserInfo(ctx, *local);
    if (!u) return Fail(u.error());
    return std::move(*u);
  }
  return std::optional<model::User>();
}

Result<model::User> Service::CreateUserByOAuthInfo(model::DBContext& ctx, const model::AuthUserInfo& info) {
  const auto now = Now();
  model::User u;
  if (const std::string* local = Given(info.LocalUserInfo)) u.LocalUserInfo = LowerTrim(*local);
  const std::string vmsPassword = util::RandString(kOAuthSecretLength);
  if (auto hash = encryption::EncryptVMSPassword(vmsPassword)) {
    u.ZNPasswordHash = std::move(*hash);
  } else {
    ctx.Log().WithError(hash.error()).Error("failed make vms password hash");
  }
  u.Email = LowerTrim(info.Email);
  // A value no hash check ever matches: such a user has no local password.
  u.Password = util::RandString(kOAuthSecretLength);
  u.Salt = util::RandString(kOAuthSecretLength);
  u.Name = info.Name;
  for (auto [mine, theirs] : {std::pair{&u.VkID, &info.VkID}, std::pair{&u.FacebookID, &info.FacebookID},
                              std::pair{&u.GoogleID, &info.GoogleID}, std::pair{&u.AppleID, &info.AppleID},
                              std::pair{&u.BrevikSub, &info.BrevikSub}, std::pair{&u.OktaID, &info.OktaID},
                              std::pair{&u.ReveDUID, &info.ReveDUID}}) {
    if (const std::string* v = Given(*theirs)) *mine = *v;
  }
  u.Locale = sanitizeLocale(info.Locale);
  u.UserSpecifiedPassword = false;
  auto sealed = store_->User().Secrets().Seal(vmsPassword);
  if (!sealed) return Fail(sealed.error());
  u.ZNPassword = std::move(*sealed);
  u.ZNChangeTime = now;
  u.Created = now;
  if (u.Email.empty()) u.Email = "no_email_" + util::RandString(kNoEmailSuffixLength);
  if (u.BrevikSub.valid) {
    u.ZNPasswordHash.clear();
    u.Password.clear();
    u.ZNPassword.clear();
  }
  if (u.Name.empty()) u.Name = u.Email;
  u.AddOldPassword(u.Password);
  u.UserSpecifiedPassword = !(u.VkID.valid || u.FacebookID.valid || u.GoogleID.valid);
  if (Given(info.RODERCustomerID)) u.UserSpecifiedPassword = true;
  if (auto err = store_->User().InsertUser(ctx, u)) return Fail(Errorf("failed insert user to store: {}", err));
  return updateUserFromInfoIfNeeded(ctx, std::move(u), info);
}

Result<model::User> Service::updateUserFromInfoIfNeeded(model::DBContext& ctx, model::User user,
                                                        const model::AuthUserInfo& info) {
  bool changed = false;
  changed |= Take(user.GoogleID, info.GoogleID);
  changed |= Take(user.FacebookID, info.FacebookID);
  changed |= Take(user.VkID, info.VkID);
  changed |= Take(user.OktaID, info.OktaID);
  changed |= Take(user.ReveDUID, info.ReveDUID);
  if (changed) {
    if (auto err = store_->User().UpdateUserSocialParams(ctx, user)) return Fail(err);
  }
  return user;
}

}  // namespace zc::services::user
