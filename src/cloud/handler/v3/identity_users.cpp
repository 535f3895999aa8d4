// Users in API version 3: the caller's own profile and account, the administration of users
// (list, create, change, block, delete, password) and the ending of chosen sessions.
#include <fmt/format.h>

#include "cloud/appservices/user/service.h"
#include "cloud/errors/apperror.h"
#include "cloud/handler/v3/identity.h"
#include "common/loosejson/value.h"
#include "common/strings.h"

namespace zc::v3 {

namespace {

// The largest avatar picture taken: 4 MiB.
constexpr size_t kMaxAvatarBytes = 4 * 1024 * 1024;

// Whether the bytes begin as one of the image formats the upload service converts (JPEG, PNG,
// GIF, BMP, TIFF): anything else is refused before it is sent there.
bool LooksLikeAnImage(std::string_view b) {
  // The two TIFF marks hold a zero byte, so their length is given by hand. Built from the bare
  // literal, a string_view stops at the first zero: "II*\0" would shrink to three bytes and
  // "MM\0*" to two, and any body starting with "MM" would then match.
  for (std::string_view magic : {std::string_view("\xff\xd8\xff"), std::string_view("\x89PNG\r\n\x1a\n"),
                                 std::string_view("GIF87a"), std::string_view("GIF89a"), std::string_view("BM"),
                                 std::string_view("II*\0", 4), std::string_view("MM\0*", 4)}) {
    // Only the prefix is compared, so a match says nothing of whether the rest decodes. A body
    // shorter than a mark simply doesn't match it, which makes an empty body fall through to
    // false.
    if (b.starts_with(magic)) return true;
  }
  return false;
}

// Copies one list of key and value pairs into the API's type, keeping its order.
// ConvertExtendedUserInfo calls it for filters, searches and sorts in turn; an empty list gives an
// empty one.
std::vector<bp::UserAPISettingsInner> Params(const std::vector<model::Param>& in) {
  std::vector<bp::UserAPISettingsInner> out;
  out.reserve(in.size());
  for (const auto& p : in) out.push_back(bp::UserAPISettingsInner{.Key = p.Key, .Value = p.Value});
  return out;
}

// Turns an SQL NULL into 0 for answers whose field is a plain number. A client therefore can't
// tell a column that was never set from one that holds 0.
int64_t Or0(const model::SqlNull<int64_t>& v) { return v.valid ? v.value : 0; }

}  // namespace

// The profile as clients read it.
bp::UserWithPermissions ConvertExtendedUserInfo(const appservices::user::UserExtendedInfo& info) {
  // A reference into info, which is const here: the fields below are copied out and the caller's
  // info stays whole.
  const model::User& u = info.User;
  bp::User user;
  user.UserId = u.ID;
  user.Name = u.Name;
  user.Email = u.Email;
  // There is no separate login in the model: the email is sent under both names. CreateUser does
  // the reverse and stores the login it is given as the email.
  user.Login = u.Email;
  user.UserSpecifiedPassword = u.UserSpecifiedPassword;
  user.Locale = u.Locale;
  user.Timezone = u.Timezone;
  // Only whether a phone number exists is told here, not the number itself; GetAllUsers is the one
  // that sends the number.
  user.PhoneNumberRegistered = u.IsPhoneExists();
  user.SessionCountDesktop = Or0(u.SessionCountDesktop);
  user.SessionCountMobile = Or0(u.SessionCountMobile);
  user.SessionCountWeb = Or0(u.SessionCountWeb);
  // An unset two-factor flag is reported as off.
  user.Enabled2FA = info.Enabled2FA.value_or(false);
  user.ActivatedTOTP = info.EnabledTOTP;
  // The list is filled only when TOTP is on; otherwise it keeps its default, in step with
  // ActivatedTOTP above.
  if (info.EnabledTOTP) user.EnabledTOTP = {"microsoft"};
  user.SocialNetwork = u.IsSocialNetworkEnabled();
  user.AvatarDownloadLink = info.AvatarDownloadLink;
  user.InactiveLogoutTTLMin = Or0(u.InactiveLogoutTTLMin);
  // The source id is set only for users this check accepts, and is 0 if such a user has none
  // recorded. For the others the field keeps its default.
  if (u.IsRerozLdapUser()) user.LdapSourceId = u.LdapSourceId.value_or(0);
  bp::UserWithPermissions out;
  // The user is moved into the answer, so every field of it must be set above this line; a later
  // write to the local would be lost.
  out.User = std::move(user);
  out.Permission = info.Permissions;
  for (const auto& f : info.DomainManagedFields) {
    // A missing description or value goes out as an empty string, so clients see no difference
    // between absent and empty. The initialisers must stay in the order in which the struct
    // declares its members.
    out.DomainManagedFields.push_back(bp::DomainManagedField{.Description = f.Description.value_or(""),
                                                             .EnumValues = f.EnumValues,
                                                             .Id = f.ID,
                                                             .Name = f.Name,
                                                             .Required = f.Required,
                                                             .Type = f.Type,
                                                             .Value = f.Value.value_or("")});
  }
  for (const auto& s : info.APISettings) {
    // An operation with nothing saved is left out of the answer. One non-empty list is enough to
    // keep it: with one sort and no filters or searches, it is sent with two empty lists beside
    // the sort.
    if (s.Data.Sorts.empty() && s.Data.Filters.empty() && s.Data.Searches.empty()) continue;
    bp::UserAPISetting setting;
    setting.OperationId = s.OperationID;
    setting.Data = bp::UserAPISettingData{
        .Filters = Params(s.Data.Filters), .Searches = Params(s.Data.Searches), .Sorts = Params(s.Data.Sorts)};
    out.UserAPISettings.push_back(std::move(setting));
  }
  // The presence of the settings is itself the "notify" flag: NeedNotify isn't read from a stored
  // value. Without them both fields keep their defaults.
  if (info.NotifySettings) {
    out.UserNotifySettings.NeedNotify = true;
    out.UserNotifySettings.NotifyBefore = info.NotifySettings->NotifyBeforeDays;
  }
  out.MaxLogoutTTLLimit = info.MaxLogoutTTLLimit;
  out.TwoFactorAuthType = info.TwoFactorAuthType;
  return out;
}

// ---- the caller's own account ----------------------------------------------------------------------

// The caller's own profile: its reads beside the user, which need nothing but his id.
std::shared_ptr<store::AheadRead> backendV3Handlers::getCurrentUserAhead(const http::Request&,
                                                                         int64_t claimedUserID) const {
  // Without the user service there is nothing to read ahead and the result is null. GetCurrentUser
  // accepts a missing read, so a null here costs no more than the head start.
  return services_.user_app ? services_.user_app->OwnProfileAhead(claimedUserID) : nullptr;
}

// Answers with the profile of the user found in the request context, taking along the reads made
// by getCurrentUserAhead if the context holds them.
zc::openapi::Response backendV3Handlers::GetCurrentUser(zc::openapi::RequestContext& ctx, bp::GetCurrentUserRequestObject) {
  if (!services_.user_app) return NotImplemented(ctx, "GetCurrentUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetCurrentUser");
  auto user = getUserFromRequestCtx(ctx);
  // Two things may be missing: the context may have no value under the key, which makes this
  // pointer null, or the shared pointer it holds may be empty. Both reach the service as a null
  // read. The context keeps the ownership; the raw pointer is only lent for the call.
  const auto* ahead = ctx.Context().ValueAs<std::shared_ptr<store::AheadRead>>(kAheadReadKey);
  auto info = services_.user_app->GetExtendedUserInfo(*dbctx, *user, ahead ? ahead->get() : nullptr);
  if (!info) return handleError(dbctx->GetContext(), info.error());
  return std::make_unique<bp::GetCurrentUser200JSONResponse>(ConvertExtendedUserInfo(*info));
}

// Answers with the profile of the user whose id the request gives, in the same shape as
// GetCurrentUser. The caller and the asked id both go to the service; the handler doesn't compare
// them, and it uses no reads made ahead.
zc::openapi::Response backendV3Handlers::CurrentUser(zc::openapi::RequestContext& ctx, bp::CurrentUserRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "CurrentUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CurrentUser");
  auto user = getUserFromRequestCtx(ctx);
  auto info = services_.user_app->GetExtendedUserInfoByUserID(*dbctx, *user, request.UserId);
  if (!info) return handleError(dbctx->GetContext(), info.error());
  return std::make_unique<bp::CurrentUser200JSONResponse>(ConvertExtendedUserInfo(*info));
}

// Deletes the account of the caller himself: the request object is left unnamed because nothing in
// it is used, and no id can point the deletion at another user.
zc::openapi::Response backendV3Handlers::DeleteCurrentUser(zc::openapi::RequestContext& ctx,
                                                           bp::DeleteCurrentUserRequestObject) {
  if (!services_.user_app) return NotImplemented(ctx, "DeleteCurrentUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteCurrentUser");
  auto user = getUserFromRequestCtx(ctx);
  // Called before the deletion, while the account still exists, and so whether or not the deletion
  // then succeeds.
  putAudit(*dbctx, ctx.request, user.get());
  if (auto err = services_.user_app->DeleteUser(*dbctx, *user); err) {
    return handleError(dbctx->GetContext(), Errorf("failed delete user; error: {}", err));
  }
  return std::make_unique<bp::DeleteCurrentUser200Response>();
}

// Stores a new avatar for the caller and answers with its download link. The checks run from cheap
// to costly: the size, then the first bytes, and only then the copy and the upload.
zc::openapi::Response backendV3Handlers::UploadAvatar(zc::openapi::RequestContext& ctx, bp::UploadAvatarRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "UploadAvatar");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UploadAvatar");
  auto user = getUserFromRequestCtx(ctx);
  // Placed ahead of the checks, so an upload that is refused for its size or format passes through
  // here too.
  putAudit(*dbctx, ctx.request, user.get());
  // The avatar is always the caller's, whatever the path names. A larger picture is refused
  // whole: a cut one would be stored as a broken image.
  std::string_view data = request.Body.Data();
  // The limit itself is allowed: a picture of 4194304 bytes passes and one of 4194305 is refused.
  if (data.size() > kMaxAvatarBytes) {
    return handleError(dbctx->GetContext(),
                       apperror::NewLimitExceededError(
                           "error.file.too.large", fmt::format("avatar is larger than {} bytes", kMaxAvatarBytes)));
  }
  // An empty body is refused here as well, since no image mark matches it.
  if (!LooksLikeAnImage(data)) {
    return handleError(dbctx->GetContext(),
                       apperror::NewValidationError("error.bad.request",
                                                    "the avatar is not an image: JPEG, PNG, GIF, BMP or TIFF is taken")
                           .Err());
  }
  // The view only points into the request's body, so the service is given a string of its own. The
  // copy, up to 4 MiB, is made after the checks so that a refused picture never costs one.
  auto link = services_.user_app->UploadAvatar(*dbctx, std::string(data), *user);
  if (!link) return handleError(dbctx->GetContext(), link.error());
  bp::DownloadLink out;
  out.DownloadLink = std::move(*link);
  return std::make_unique<bp::UploadAvatar200JSONResponse>(std::move(out));
}

// Ends the listed sessions of the user named in the request. The caller goes along as a separate
// argument, so the two may be different users.
zc::openapi::Response backendV3Handlers::SessionsDelete(zc::openapi::RequestContext& ctx,
                                                        bp::SessionsDeleteRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "SessionsDelete");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SessionDelete");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body); err) return handleError(dbctx->GetContext(), err);
  // A list that is absent, if validation lets it through, reaches the service as an empty one;
  // from here on the two cases are the same.
  if (auto err = services_.user_app->FinishUserSpecificSessions(*dbctx, *user, request.UserId,
                                                               request.Body.SessionIDs.value_or(std::vector<int64_t>{}));
      err) {
    return handleError(dbctx->GetContext(), err);
  }
  // The answer is a default-constructed JSON body: success is told by the status, with no detail
  // on which sessions ended.
  return std::make_unique<bp::SessionsDelete200JSONResponse>();
}

// ---- administration -----------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::GetAllUsers(zc::openapi::RequestContext& ctx, bp::GetAllUsersRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "GetAllUsers");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetAllUsers");
  auto user = getUserFromRequestCtx(ctx);
  const auto& q = request.Params;
  model::GetAllUsersParams p;
  // The general filter of the request is used as a search by email. Absent, it becomes an empty
  // string.
  p.SearchByEmail = q.FilterAny.value_or("");
  // Copied only when sent, so that without a role the parameter keeps the default of its own type.
  if (q.FilterRole) p.FilterRole = *q.FilterRole;
  // An absent limit or offset becomes 0, which passes the check below; just negative numbers are
  // refused there.
  p.PageLimit = q.PageLimit.value_or(0);
  p.PageOffset = q.PageOffset.value_or(0);
  // The database refuses a negative window: the page's parameters are the caller's to mend.
  if (p.PageLimit < 0 || p.PageOffset < 0) {
    // One message is given even if both are negative, and the limit is named first: a limit of -1
    // with an offset of -5 reports only page[limit].
    return handleError(dbctx->GetContext(),
                       apperror::NewValidationError("error.bad.request",
                                                    p.PageLimit < 0 ? "page[limit] must not be negative"
                                                                    : "page[offset] must not be negative")
                           .Err());
  }
  auto users = services_.user_app->GetAllUsers(*dbctx, *user, p);
  if (!users) return handleError(dbctx->GetContext(), Errorf("failed get all users; error: {}", users.error()));
  std::vector<bp::AllUsersItem> out;
  out.reserve(users->size());
  for (const auto& u : *users) {
    // Text columns that are NULL go out as empty strings, numbers as 0 and the LDAP flag as false,
    // so a row always yields a complete item. The login is again the email. The initialisers must
    // keep the order of the struct's declaration.
    out.push_back(bp::AllUsersItem{.Comments = u.Comments.valid ? u.Comments.value : "",
                                   .Id = u.ID,
                                   .InactiveLogoutTTLMin = Or0(u.InactiveLogoutTTLMin),
                                   .IndicesLimit = Or0(u.IndicesLimit),
                                   .IsBlocked = u.IsBlocked,
                                   .LdapSourceId = u.LdapSourceId.value_or(0),
                                   .Login = u.Email,
                                   .MiddleName = u.MiddleName.valid ? u.MiddleName.value : "",
                                   .Name = u.Name,
                                   .PhoneNumber = u.PhoneNumber.valid ? u.PhoneNumber.value : "",
                                   .SessionCountDesktop = Or0(u.SessionCountDesktop),
                                   .SessionCountMobile = Or0(u.SessionCountMobile),
                                   .SessionCountWeb = Or0(u.SessionCountWeb),
                                   .Surname = u.Surname.valid ? u.Surname.value : "",
                                   .UseLdapAuth = u.UseLdapAuth.valid && u.UseLdapAuth.value,
                                   .UserGroupIds = u.UserGroupIDs});
  }
  return std::make_unique<bp::GetAllUsers200JSONResponse>(std::move(out));
}

// Creates a user and answers with the new id alone. The body is moved out of the request into a
// local because the login has to be changed before it is checked.
zc::openapi::Response backendV3Handlers::CreateUser(zc::openapi::RequestContext& ctx, bp::CreateUserRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "CreateUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateUser");
  auto user = getUserFromRequestCtx(ctx);
  // The login is kept without the blanks around it: one of blanks alone is no login, and its rules
  // refuse it as they refuse an absent one.
  auto b = std::move(request.Body);
  // Trimming comes before validation so that the rules, the audit record and the stored account
  // all see one value: "  ops " is checked, recorded and saved as "ops".
  b.Login = std::string(TrimSpace(b.Login));
  if (auto err = validate(b); err) return handleError(dbctx->GetContext(), err);
  // The login is added to the audit record because the new user has no id yet. Coming after
  // validation, the record isn't begun for a body that breaks the rules.
  putAudit(*dbctx, ctx.request, user.get())->WithAdditionalParam("user", loose::Value(b.Login));
  // The one login fills both the email and the title of the new user; no separate title is taken
  // from the request here.
  auto made = services_.user_app->CreateUser(*dbctx, *user,
                                             {.Email = b.Login,
                                              .Title = b.Login,
                                              .PhoneNumber = b.PhoneNumber,
                                              .IndicesLimit = b.IndicesLimit,
                                              .Password = b.Password,
                                              .UserGroupID = b.UserGroupId});
  if (!made) return handleError(dbctx->GetContext(), Errorf("failed create user; error: {}", made.error()));
  bp::IdResult out;
  out.Id = made->ID;
  return std::make_unique<bp::CreateUser200JSONResponse>(out);
}

// Changes the fields of the user whose id the request gives, on behalf of the caller. The steps
// run in the order validate, audit, update, so an invalid body is answered before putAudit is
// reached.
zc::openapi::Response backendV3Handlers::UpdateUser(zc::openapi::RequestContext& ctx, bp::UpdateUserRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "UpdateUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateUser");
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  if (auto err = validate(b); err) return handleError(dbctx->GetContext(), err);
  putAudit(*dbctx, ctx.request, user.get());
  // The body's fields are handed on just as they came, with no defaults filled in here. A new
  // editable field needs its own line in this list, or it will be accepted by the API and then
  // silently dropped.
  appservices::user::UpdateUserParams p;
  // The user to change comes from the request itself and not from its body.
  p.UserID = request.UserId;
  p.IndicesLimit = b.IndicesLimit;
  p.Name = b.Name;
  p.PhoneNumber = b.PhoneNumber;
  p.Surname = b.Surname;
  p.MiddleName = b.MiddleName;
  p.SessionCountMobile = b.SessionCountMobile;
  p.SessionCountWeb = b.SessionCountWeb;
  p.SessionCountDesktop = b.SessionCountDesktop;
  p.InactiveLogoutTTLMin = b.InactiveLogoutTTLMin;
  p.UseLdapAuth = b.UseLdapAuth;
  p.Comments = b.Comments;
  // Here the parameters come before the caller, whereas the other service calls in this group take
  // the caller right after the context.
  if (auto err = services_.user_app->UpdateUser(*dbctx, p, *user); err) {
    return handleError(dbctx->GetContext(), Errorf("failed update user; error: {}", err));
  }
  return std::make_unique<bp::UpdateUser200Response>();
}

// One operation serves both directions: the flag in the body is passed on as sent, so true and
// false share this path and its audit call.
zc::openapi::Response backendV3Handlers::UpdateUserBlockStatus(zc::openapi::RequestContext& ctx,
                                                               bp::UpdateUserBlockStatusRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "UpdateUserBlockStatus");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateUserBlockStatus");
  auto user = getUserFromRequestCtx(ctx);
  putAudit(*dbctx, ctx.request, user.get());
  if (auto err = services_.user_app->BlockUser(*dbctx, *user, request.UserId, request.Body.IsBlocked); err) {
    return handleError(dbctx->GetContext(), Errorf("failed to update user block status; error: {}", err));
  }
  return std::make_unique<bp::UpdateUserBlockStatus200Response>();
}

// Sets the password of the user named in the request; the caller is passed separately and may be
// someone else.
zc::openapi::Response backendV3Handlers::ChangeUserPassword(zc::openapi::RequestContext& ctx,
                                                            bp::ChangeUserPasswordRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "ChangeUserPassword");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ChangeUserPassword");
  auto user = getUserFromRequestCtx(ctx);
  // The password is passed on exactly as sent. Unlike the login in CreateUser it isn't trimmed, so
  // blanks at its ends count as part of it.
  if (auto err = services_.user_app->ChangePasswordForUser(*dbctx, *user, request.UserId, request.Body.Password); err) {
    return handleError(dbctx->GetContext(), Errorf("failed change user password; error: {}", err));
  }
  return std::make_unique<bp::ChangeUserPassword200Response>();
}

// Deletes the user named by id. It goes through DeleteUserByUserID, which takes both the caller
// and the target, while DeleteCurrentUser calls the service's DeleteUser with the caller alone.
zc::openapi::Response backendV3Handlers::DeleteUser(zc::openapi::RequestContext& ctx, bp::DeleteUserRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "DeleteUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteUser");
  auto user = getUserFromRequestCtx(ctx);
  putAudit(*dbctx, ctx.request, user.get());
  if (auto err = services_.user_app->DeleteUserByUserID(*dbctx, *user, request.UserId); err) {
    return handleError(dbctx->GetContext(), Errorf("failed delete user; error: {}", err));
  }
  return std::make_unique<bp::DeleteUser200Response>();
}

// Deletes several users in one service call.
zc::openapi::Response backendV3Handlers::DeleteUsers(zc::openapi::RequestContext& ctx, bp::DeleteUsersRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "DeleteUsers");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteUsers");
  auto user = getUserFromRequestCtx(ctx);
  // Tested before the audit call, so a request that names nobody ends here without reaching it.
  if (request.Body.UserIds.empty()) {
    // Nothing named to delete (an empty list, or the ids under another member's name).
    return handleError(dbctx->GetContext(),
                       apperror::NewValidationError("error.bad.request", "userIds: at least one user id is required").Err());
  }
  putAudit(*dbctx, ctx.request, user.get());
  // The whole list goes down as sent, repeated ids included, and one error comes back for all of
  // it: the answer can't say which id failed.
  if (auto err = services_.user_app->DeleteUsersByUserIDs(*dbctx, *user, request.Body.UserIds); err) {
    return handleError(dbctx->GetContext(), Errorf("failed delete users; error: {}", err));
  }
  return std::make_unique<bp::DeleteUsers200Response>();
}

}  // namespace zc::v3
