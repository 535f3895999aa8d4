// A person's own profile: the extended description clients shape their interface by, and the
// avatar picture.
#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/service.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/errors.h"

namespace zc::appservices::user {

namespace {

// The avatar's side after scaling, in pixels.
constexpr int kAvatarSide = 512;

}  // namespace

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

Result<UserExtendedInfo> AppService::GetExtendedUserInfo(model::DBContext& ctx, const model::User& caller) {
  UserExtendedInfo out;
  out.User = caller;
  auto roles = globalRoles_->GetUserRoles(ctx, caller.ID);
  if (!roles) return Fail(Wrap("failed get global role by user group id from store", roles.error()));
  auto fields = domains_->GetDomainFields(ctx);
  if (!fields) return Fail(Wrap("failed get domain fields from store", fields.error()));
  out.DomainManagedFields = std::move(*fields);
  if (permissions_) {
    auto token = permissions_->PermissionsToken(ctx, caller, *roles);
    if (!token) return Fail(Wrap("failed encode user permissions", token.error()));
    out.Permissions = std::move(*token);
  }
  auto settings = user_->ListUserPredefinedAPISettings(ctx, caller.ID);
  if (!settings) return Fail(Wrap("failed get user predefined API settings", settings.error()));
  out.APISettings = std::move(*settings);
  auto notify = user_->GetUserNotifySettings(ctx, caller.ID);
  if (!notify) return Fail(Wrap("failed get user notify settings", notify.error()));
  out.NotifySettings = std::move(*notify);
  auto totp = otp_->IsEnabledTOTP(ctx, caller.ID);
  if (!totp) return Fail(Wrap("failed check user enabled totp", totp.error()));
  out.EnabledTOTP = *totp;
  auto limit = usersGroups_->GetUserInactiveLogoutTTLMinLimit(ctx, caller.ID);
  if (!limit) return Fail(Wrap("failed get user user user group limit ttl totp", limit.error()));
  out.MaxLogoutTTLLimit = limit->value_or(0);
  if (caller.AvatarKey.valid && !caller.AvatarKey.value.empty() && uploader_) {
    // A link that cannot be made leaves the profile without one.
    if (auto link = uploader_->DownloadLink(caller.AvatarKey.value)) out.AvatarDownloadLink = std::move(*link);
  }
  const auto& a = Cfg().Auth();
  if (a.Enable2FA && a.Coverage2FA == "all" && !caller.TwoFactorAuth.valid) {
    out.Enabled2FA = true;
  } else if (caller.TwoFactorAuth.valid) {
    out.Enabled2FA = caller.TwoFactorAuth.value;
  }
  out.TwoFactorAuthType = a.Mode2FA;
  return out;
}

Result<std::string> AppService::UploadAvatar(model::DBContext& ctx, const std::string& bytes, const model::User& user) {
  std::string link;
  Error err = [&]() -> Error {
    if (!uploader_) return NewError("avatar not uploaded: no upload service is configured");
    auto stored = uploader_->UploadUserPicture(ctx, user.ID, bytes, kAvatarSide);
    if (!stored) return stored.error();
    if (stored->Key.empty()) return NewError("avatar not uploaded");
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
