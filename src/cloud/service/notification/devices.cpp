// The registry of push registrations: a VMS registers its users' phones by VMS login; the user,
// the VMS, the job runner (dead tokens) and access control remove them. Removal only marks rows.
#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/service/notification/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/random.h"
#include "cloud/util/text.h"
#include "cloud/util/timeutil.h"

namespace zc::service::notification {

namespace {

constexpr size_t kPlaceholderEmailLength = 20;

// The longest texts the columns of user_device take.
constexpr size_t kMaxTokenBytes = 256;
constexpr size_t kMaxBundleBytes = 256;
constexpr size_t kMaxTimezoneBytes = 128;
constexpr size_t kMaxTextBytes = 1024;

Error BadRequest(const Error& cause) { return apperror::NewValidationError("error.bad.request", "bad request", cause); }

// A registration's texts come from outside: they must fit their columns as valid UTF-8.
Error CheckRegistrationTexts(const CreateUserDeviceParams& p, const std::string& token) {
  const std::pair<std::string_view, std::pair<const std::string*, size_t>> texts[] = {
      {"device token", {&token, kMaxTokenBytes}},       {"bundle id", {&p.BundleID, kMaxBundleBytes}},
      {"time zone", {&p.Timezone, kMaxTimezoneBytes}},  {"server name", {&p.ServerName, kMaxTextBytes}},
      {"locale", {&p.Locale, kMaxTextBytes}},           {"locale id", {&p.LocaleID, kMaxTextBytes}},
      {"usp", {&p.Usp, kMaxTextBytes}},                 {"message type", {&p.MessageType, 16}},
  };
  for (const auto& [what, v] : texts) {
    if (Error err = util::CheckText(what, *v.first, v.second)) return BadRequest(err);
  }
  return {};
}

std::optional<std::string> OrNull(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

Result<std::optional<model::User>> Service::getValidatedUserByLocalUserInfo(model::DBContext& ctx,
                                                                            const model::Domain& domain,
                                                                            const std::string& login) {
  auto& users = *p_.neighbours.users;
  std::optional<model::User> user;
  auto byEmail = users.GetUserByEmail(ctx, login);
  if (byEmail) {
    user = std::move(*byEmail);
  } else if (Is(byEmail.error(), store::ErrEntryNotFound())) {
    auto byLogin = users.GetUserByLocalUserInfoAndDomain(ctx, login, domain);
    if (byLogin) {
      user = std::move(*byLogin);
    } else if (!Is(byLogin.error(), store::ErrEntryNotFound())) {
      return Fail(byLogin.error());
    }
  } else {
    return Fail(byEmail.error());
  }
  if (!user) return std::optional<model::User>();
  auto has = p_.neighbours.roles->IsUserHasRoleInDomain(ctx, domain, *user);
  if (!has) return Fail(has.error());
  if (!*has) return Fail(ErrUserHasNoRoleInDomain());
  return user;
}

Result<model::UserDevice> Service::SaveDeviceWithBindToUser(model::DBContext& ctx, const model::Domain& domain,
                                                            const CreateUserDeviceParams& params) {
  std::string deviceType;
  if (params.Os == "iOS") {
    deviceType = std::string(kApplePush);
  } else if (params.Os == "Android") {
    deviceType = std::string(kAndroidGCM);
  } else {
    return Fail(apperror::NewValidationError("error.unknown.os", "os is unknown"));
  }

  // Registrations of one domain take turns, so that each one sees the users and rows the one
  // before it made.
  if (Error err = p_.store->LockPushRegistrations(ctx, domain.ID)) return Fail(err);
  std::optional<model::User> user;
  if (!params.VmsLogin.empty()) {
    if (Error err = util::CheckText("vms login", params.VmsLogin, kMaxTextBytes)) return Fail(BadRequest(err));
    auto found = getValidatedUserByLocalUserInfo(ctx, domain, params.VmsLogin);
    if (!found) return Fail(BadRequest(found.error()));
    user = std::move(*found);
  }

  // The request is checked whole before a placeholder user is made for it.
  const std::string token = !params.DeviceToken.empty() ? params.DeviceToken : params.DeviceID;
  if (token.empty()) {
    return Fail(apperror::NewValidationError("error.both.deviceToken.and.deviceId.must.not.be.empty",
                                             "deviceToken or deviceId is empty"));
  }
  if (params.BundleID.empty()) {
    return Fail(apperror::NewValidationError("error.empty.bundle.id", "bundle id can not be empty"));
  }
  if (Error err = CheckRegistrationTexts(params, token)) return Fail(err);

  if (!user) {
    // A login the domain does not know yet: a placeholder user with the domain's default role.
    auto made = p_.neighbours.users->GetOrCreateByInfo(ctx, util::RandString(kPlaceholderEmailLength), params.VmsLogin);
    if (!made) return Fail(made.error());
    if (Error err = p_.neighbours.roles->AssignDefaultRole(ctx, util::TimeMachineTimeNow(), domain, *made)) {
      return Fail(err);
    }
    user = std::move(*made);
  }

  auto existing = p_.store->GetByUserTokenAndType(ctx, *user, deviceType, token, domain);
  if (existing) {
    existing->Timezone = OrNull(params.Timezone);
    existing->MessageType = params.MessageType;
    existing->CreateTime = util::TimeMachineTimeNow();
    Error err = p_.store->UpdateCreateTime(ctx, *existing);
    log::LogWithError(ctx.Log().WithField("device", existing->ID), err, "device bound to user");
    if (err) return Fail(err);
    return std::move(*existing);
  }
  if (!Is(existing.error(), store::ErrEntryNotFound())) return Fail(existing.error());

  // A phone holds one live registration per domain and platform. One still held by another user
  // of the domain (who signed out of the app on it) ends: the phone is this user's now, and the
  // other's pushes must not go on reaching it.
  auto held = p_.store->GetByDomainTokenAndType(ctx, domain, deviceType, token);
  if (held && held->UserID && *held->UserID != user->ID) {
    if (Error err = p_.store->DeleteUserDevice(ctx, domain.ID, *held->UserID, token)) return Fail(err);
    ctx.Log().WithFields({{"device", held->ID}, {"userId", *held->UserID}}).Debug("device unbound from its former user");
  } else if (!held && !Is(held.error(), store::ErrEntryNotFound())) {
    return Fail(held.error());
  }

  model::UserDevice d;
  d.UserID = user->ID;
  d.DomainID = domain.ID;
  d.DeviceToken = token;
  d.DeviceType = deviceType;
  d.CreateTime = util::TimeMachineTimeNow();
  d.ServerName = OrNull(params.ServerName);
  const std::string& locale = !params.Locale.empty() ? params.Locale : params.LocaleID;
  d.Locale = locale == "ru" || locale == "zh" ? locale : "en";
  d.MobileAppServerID = params.ServerID != 0 ? std::to_string(params.ServerID) : params.Usp;
  d.Sandbox = params.Sandbox;
  d.BundleID = params.BundleID;
  d.Timezone = OrNull(params.Timezone);
  d.MessageType = params.MessageType;
  Error err = p_.store->Save(ctx, d);
  log::LogWithError(ctx.Log().WithField("device", d.ID), err, "device bound to user");
  if (err) return Fail(err);
  return d;
}

Result<std::vector<model::UserDevice>> Service::ListUserDevices(model::DBContext& ctx, const model::User& user) {
  return p_.store->ListActiveByUser(ctx, user);
}

Error Service::DeleteUserDevice(model::DBContext& ctx, const model::Domain& domain, const std::string& vmsLogin,
                                const std::string& deviceToken) {
  auto user = getValidatedUserByLocalUserInfo(ctx, domain, vmsLogin);
  // A login of a user who holds no role in the domain is the VMS's mistake, as at registration.
  if (!user && Is(user.error(), ErrUserHasNoRoleInDomain())) return BadRequest(user.error());
  if (!user) return user.error();
  if (!*user) return apperror::NewValidationError("error.user.not.found.by.vms.login", "vmsLogin names no user");
  return p_.store->DeleteUserDevice(ctx, domain.ID, (*user)->ID, deviceToken);
}

Error Service::UnsubscribeFCMDevice(model::DBContext& ctx, const std::string& token) {
  auto payload = payloads_.ParseUnsubscribeToken(token);
  if (!payload) return apperror::NewValidationError("fcm.unsubscribe.token.invalid", "token is not an unsubscribe token", payload.error());
  if (payload->ExpiresAt < util::TimeMachineTimeNow().Unix()) {
    return apperror::NewValidationError("fcm.unsubscribe.token.expired", "token has expired");
  }
  if (Error err = p_.store->DeleteUserDevice(ctx, payload->DomainID, payload->UserID, payload->DeviceToken)) {
    return Errorf("failed to delete user device: {}", err);
  }
  return {};
}

Error Service::DeleteUserDeviceByToken(model::DBContext& ctx, const std::string& token) {
  return p_.store->DeleteUserDeviceByToken(ctx, token);
}

Error Service::DeleteAllUserDevicesForDomain(model::DBContext& ctx, int64_t domainID, int64_t userID) {
  return p_.store->DeleteAllUserDevicesForDomain(ctx, domainID, userID);
}

Error Service::DeleteAllUserDevices(model::DBContext& ctx, int64_t userID) {
  return p_.store->DeleteAllUserDevices(ctx, userID);
}

Error Service::HandleAddMobileDevicesToIgnoreList(model::DBContext& ctx,
                                                  const model::AddMobileDeviceToIgnoreListEvent& e) {
  if (Error err = ignoreList_->Save(ctx.GetContext(), e.UniqueKeyToIgnore, "ignore", ignoreListExpiration_)) {
    return Errorf("failed save key: {} with error: {}", e.UniqueKeyToIgnore, err);
  }
  return {};
}

NotificationSettingsParams Service::GetSettings(model::DBContext& ctx, const model::User& user) {
  ctx.Log().WithField("userId", user.ID).Debug("GetSettings");
  return {.APNSTeamID = p_.cfg.Notifications().APNSTeamID};
}

}  // namespace zc::service::notification
