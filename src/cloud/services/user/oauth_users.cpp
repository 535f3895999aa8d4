// Users of outside identity providers: finding the user an outside identity belongs to, creating
// it on a first login, and filling in the outside ids a user lacks.
#include <array>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/login/login.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/util/random.h"
#include "cloud/util/text.h"
#include "common/crypto/encryption.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace zc::services::user {

namespace {

constexpr size_t kOAuthSecretLength = 20;
constexpr size_t kNoEmailSuffixLength = 16;
// The characters the users table keeps of a name and an e-mail (VARCHAR(100)).
constexpr size_t kNameChars = 100;
constexpr size_t kEmailChars = 100;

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

// The outside ids an account holds beside those of an identity, provider by provider.
struct BoundID {
  const char* provider;
  const model::SqlNull<std::string>* mine;
  const std::optional<std::string>* theirs;
};

// An account that one person of a provider is bound to is not entered by another person of the
// same provider who names the same e-mail (an address the provider gave to someone else later).
Error BoundToAnother(const model::User& u, const model::AuthUserInfo& info) {
  const BoundID ids[] = {{"VK", &u.VkID, &info.VkID},           {"Apple", &u.AppleID, &info.AppleID},
                         {"Facebook", &u.FacebookID, &info.FacebookID}, {"Google", &u.GoogleID, &info.GoogleID},
                         {"Okta", &u.OktaID, &info.OktaID}};
  for (const auto& id : ids) {
    const std::string* theirs = Given(*id.theirs);
    if (!theirs || !id.mine->valid || Trimmed(id.mine->value).empty() || id.mine->value == *theirs) continue;
    return apperror::NewForbiddenError(
        "error.forbidden", "error.forbidden",
        NewError(fmt::format("the account of this e-mail belongs to another {} identity", id.provider)));
  }
  return {};
}

// The columns an outside identity's ids go to, with their widths in characters.
struct IDColumn {
  const char* what;
  const std::optional<std::string>* value;
  size_t chars;
};

// The outside ids an identity carries, with the widths of their columns.
std::array<IDColumn, 8> IDColumns(const model::AuthUserInfo& info) {
  return {{{"VK id", &info.VkID, 32},          {"Facebook id", &info.FacebookID, 32},
           {"Google id", &info.GoogleID, 32},  {"Apple id", &info.AppleID, 45},
           {"Okta id", &info.OktaID, 100},     {"ReveDU id", &info.ReveDUID, 100},
           {"brevik subject", &info.BrevikSub, 200}, {"local identity", &info.LocalUserInfo, 100}}};
}

Error CannotHold(std::string text) {
  return apperror::NewValidationError("error.bad.request", "bad request", NewError(std::move(text)));
}

// An id or e-mail holding a NUL byte names no account: the table cannot hold one, so it is not
// looked up either.
Error CheckHoldsNoNUL(const model::AuthUserInfo& info) {
  auto refused = [](std::string_view what) {
    return CannotHold(fmt::format("the identity provider's {} holds a NUL byte, which an account cannot hold", what));
  };
  if (info.Email.find('\0') != std::string::npos) return refused("e-mail");
  for (const auto& c : IDColumns(info)) {
    if (*c.value && c.value->value().find('\0') != std::string::npos) return refused(c.what);
  }
  return {};
}

// An identity the users table cannot hold as given: an id or e-mail longer than its column, or
// holding a NUL byte, is refused (it is what finds the account again, so it is not cut).
Error CheckFitsTheAccount(const model::AuthUserInfo& info) {
  if (auto bad = CheckHoldsNoNUL(info)) return bad;
  auto refused = [](std::string_view what, size_t chars) {
    return CannotHold(fmt::format("the identity provider's {} is longer than the {} characters an account holds", what, chars));
  };
  if (utf8::Characters(Trimmed(info.Email)) > kEmailChars) return refused("e-mail", kEmailChars);
  for (const auto& c : IDColumns(info)) {
    if (const std::string* v = Given(*c.value); v && utf8::Characters(*v) > c.chars) return refused(c.what, c.chars);
  }
  return {};
}

// A name as the account shows it: what the table cannot keep dropped, cut to its column.
std::string DisplayName(std::string_view name) {
  std::string out = util::CleanUTF8(name);
  std::erase(out, '\0');
  out.resize(utf8::Prefix(out, kNameChars).size());
  return out;
}

}  // namespace

Result<std::optional<model::User>> Service::GetUserByOAuthInfo(model::DBContext& ctx, const model::AuthUserInfo& info) {
  if (auto bad = CheckHoldsNoNUL(info)) return Fail(bad);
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

  // The address as an account is made with it: blanks around it are no part of it.
  if (const std::optional<std::string> email = Trimmed(info.Email); !email->empty()) {
    if (!model::NamesAnAddress(*email)) {
      return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden",
                                              NewError("the outside identity's e-mail is not an address")));
    }
    auto byEmail = attempt(email, &store::UserPQStore::GetUserByEmail);
    if (!byEmail) return byEmail;
    if (*byEmail) {
      // Only a provider that vouches for the address may bind this identity to the account that
      // holds it; otherwise anyone could name someone else's address at the provider.
      if (!info.EmailVerified) {
        return Fail(apperror::NewForbiddenError(
            "error.forbidden", "error.forbidden",
            NewError("the outside identity's e-mail is not verified and belongs to an existing account")));
      }
      if (auto bound = BoundToAnother(**byEmail, info)) return Fail(bound);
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
  if (auto bad = CheckFitsTheAccount(info)) return Fail(bad);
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
  u.Name = DisplayName(info.Name);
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
  changed |= Take(user.AppleID, info.AppleID);
  changed |= Take(user.OktaID, info.OktaID);
  changed |= Take(user.ReveDUID, info.ReveDUID);
  if (changed) {
    if (auto err = store_->User().UpdateUserSocialParams(ctx, user)) return Fail(err);
  }
  return user;
}

}  // namespace zc::services::user
