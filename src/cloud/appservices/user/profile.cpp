// A person's own profile: the extended description clients shape their interface by, and the
// avatar picture.
#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/profiles.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/store.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"

namespace zc::appservices::user {

namespace {

// The avatar's side after scaling, in pixels.
constexpr int kAvatarSide = 512;

// The profile's reads beside the user: in one round trip when the global roles' neighbour can
// answer them so, else from each neighbour in turn.
Result<ProfileParts> ReadProfileParts(model::DBContext& ctx, int64_t userID, GlobalRoles& globalRoles,
                                      Domains& domains, services::user::Service& users, services::otp::Service& otp,
                                      UsersGroups& usersGroups, const store::AheadRead* ahead) {
  // The cast goes through a pointer so that a neighbour without Profiles gives null instead of
  // throwing. What is asked is whether the same object also implements the second interface.
  if (auto* together = dynamic_cast<Profiles*>(&globalRoles)) {
    if (ahead) {
      // An ahead read that is of another kind or holds no answers gives nullopt, and the round
      // trip below serves instead. A read that did answer is final even when its answer is a
      // failure: it is not tried again.
      if (auto read = together->ProfilePartsReadAhead(*ahead, userID)) return std::move(*read);
    }
    return together->GetProfileParts(ctx, userID);
  }
  // The order here is the order of kProfileReadFailures: index 0 is the roles, index 5 the logout
  // limit. A read added or moved needs its text moved with it, or failures carry the wrong one.
  // The first failure ends the whole read.
  ProfileParts out;
  auto roles = globalRoles.GetUserRoles(ctx, userID);
  if (!roles) return Fail(Wrap(kProfileReadFailures[0], roles.error()));
  out.Roles = std::move(*roles);
  auto fields = domains.GetDomainFields(ctx);
  if (!fields) return Fail(Wrap(kProfileReadFailures[1], fields.error()));
  out.DomainFields = std::move(*fields);
  auto settings = users.ListUserPredefinedAPISettings(ctx, userID);
  if (!settings) return Fail(Wrap(kProfileReadFailures[2], settings.error()));
  out.APISettings = std::move(*settings);
  auto notify = users.GetUserNotifySettings(ctx, userID);
  if (!notify) return Fail(Wrap(kProfileReadFailures[3], notify.error()));
  out.NotifySettings = std::move(*notify);
  auto totp = otp.IsEnabledTOTP(ctx, userID);
  if (!totp) return Fail(Wrap(kProfileReadFailures[4], totp.error()));
  out.EnabledTOTP = *totp;
  auto limit = usersGroups.GetUserInactiveLogoutTTLMinLimit(ctx, userID);
  if (!limit) return Fail(Wrap(kProfileReadFailures[5], limit.error()));
  out.MaxInactiveLogoutTTLMin = *limit;
  return out;
}

}  // namespace

// The row read here serves the existence and ownership checks only; the profile itself is built
// from caller. Just a missing row becomes a validation error, while other store failures stay
// wrapped as they are.
Result<UserExtendedInfo> AppService::GetExtendedUserInfoByUserID(model::DBContext& ctx, const model::User& caller,
                                                                 int64_t userID) {
  auto u = user_->GetUserByID(ctx, userID);
  if (!u) {
    if (Is(u.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewValidationError("error.user.not.found", "user not found", u.error()));
    }
    return Fail(Wrap("failed get user from store", u.error()));
  }
  if (u->ID != caller.ID) {
    return Fail(apperror::NewUnauthenticatedError("error.not.authenticated", "not authenticated",
                                                  NewError("the profile of another user")));
  }
  return GetExtendedUserInfo(ctx, caller);
}

// Null means that the neighbour cannot read ahead, and GetExtendedUserInfo takes a null ahead as
// nothing read. That method gets a bare pointer, so the holder of this shared_ptr must keep it
// until the call returns.
std::shared_ptr<store::AheadRead> AppService::OwnProfileAhead(int64_t userID) {
  auto* together = dynamic_cast<Profiles*>(globalRoles_.get());
  return together ? together->ProfilePartsAhead(userID) : nullptr;
}

Result<UserExtendedInfo> AppService::GetExtendedUserInfo(model::DBContext& ctx, const model::User& caller,
                                                         const store::AheadRead* ahead) {
  UserExtendedInfo out;
  out.User = caller;
  auto parts = ReadProfileParts(ctx, caller.ID, *globalRoles_, *domains_, *user_, *otp_, *usersGroups_, ahead);
  // The failure already carries its text from kProfileReadFailures, so it goes up without another
  // wrap.
  if (!parts) return Fail(parts.error());
  out.DomainManagedFields = std::move(parts->DomainFields);
  // The token is made from the roles just read, which are not part of the answer themselves.
  // Without a permissions service the field keeps its default.
  if (permissions_) {
    auto token = permissions_->PermissionsToken(ctx, caller, parts->Roles);
    if (!token) return Fail(Wrap("failed encode user permissions", token.error()));
    out.Permissions = std::move(*token);
  }
  out.APISettings = std::move(parts->APISettings);
  out.NotifySettings = std::move(parts->NotifySettings);
  out.EnabledTOTP = parts->EnabledTOTP;
  // An absent limit is sent as 0, so clients cannot tell it from a stored 0; a stored 30 stays 30.
  out.MaxLogoutTTLLimit = parts->MaxInactiveLogoutTTLMin.value_or(0);
  if (caller.AvatarKey.valid && !caller.AvatarKey.value.empty() && uploader_) {
    // A link that cannot be made leaves the profile without one.
    if (auto link = uploader_->DownloadLink(caller.AvatarKey.value)) out.AvatarDownloadLink = std::move(*link);
  }
  const auto& a = Cfg().Auth();
  // The person's own choice wins over the configuration. With coverage "all", a person with no
  // stored choice gets true, but one with a stored false gets false. With no stored choice and
  // another coverage, the field keeps its default.
  if (a.Enable2FA && a.Coverage2FA == "all" && !caller.TwoFactorAuth.valid) {
    out.Enabled2FA = true;
  } else if (caller.TwoFactorAuth.valid) {
    out.Enabled2FA = caller.TwoFactorAuth.value;
  }
  out.TwoFactorAuthType = a.Mode2FA;
  return out;
}

// The steps run in a lambda so that each way out, early or late, ends in one Error and passes the
// single audit call below.
Result<std::string> AppService::UploadAvatar(model::DBContext& ctx, const std::string& bytes, const model::User& user) {
  std::string link;
  Error err = [&]() -> Error {
    if (!uploader_) return NewError("avatar not uploaded: no upload service is configured");
    auto stored = uploader_->UploadUserPicture(ctx, user.ID, bytes, kAvatarSide);
    if (!stored) return stored.error();
    if (stored->Key.empty()) return NewError("avatar not uploaded");
    // The link is made before the user's row takes the new key, so a failed upload or link leaves
    // the row pointing at the former picture. Unlike in the profile, a link that cannot be made is
    // a failure here.
    auto made = uploader_->DownloadLink(stored->Key);
    if (!made) return made.error();
    if (auto e = user_->UpdateUserAvatarKey(ctx, stored->Key, user.ID)) return e;
    link = std::move(*made);
    return {};
  }();
  audit(ctx, "audit.user.upload.avatar", err);
  if (err) return Fail(err);
  return link;
}

}  // namespace zc::appservices::user
