// The one-time-code service: construction, and what joins the cloud-based codes and TOTP.
#include "cloud/services/otp/service.h"

#include "cloud/store/postgres/user_store.h"
#include "cloud/util/redis/counter.h"

namespace zc::services::otp {

namespace {

std::shared_ptr<SenderVerifier> NewSenderVerifier(const cloud::config::Config& cfg,
                                                  const std::shared_ptr<queue::Publisher>& publisher) {
  const auto& auth = cfg.Auth();
  if (auth.Mode2FA == "email") {
    return std::make_shared<EmailOTPSenderVerifier>(emailhelper::NewEmailHelper(cfg), publisher);
  }
  if (auth.Mode2FA == "sms") return std::make_shared<SMSSenderVerifier>(publisher);
  if (auth.Mode2FA == "mirelta") {
    // The portal makes and sends codes itself, so the queue publisher is not handed to it.
    return std::make_shared<MireltaOTPSenderVerifier>(auth.Portal2FABaseURL, auth.Login2FA, auth.Password2FA,
                                                      auth.SkipVerifyTLS);
  }
  return nullptr;
}

}  // namespace

// Members are initialised in the order the header declares them, so cfg_ has to stay ahead of
// rerozBasedOTP_, which is built from it. p.Redis is copied here, not moved, because the body
// still needs it for the parked logins and the counter.
Service::Service(InitParams p)
    : cfg_(*p.Cfg),
      rerozBasedOTP_(std::make_unique<RerozBasedOtpAuthenticator>(cfg_, p.Redis, NewSenderVerifier(cfg_, p.Queue))),
      store_(std::move(p.TotpStore)),
      unixNow_([] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {
  // The lambda holds its own copy of the configuration and not this, so the counter that keeps it
  // does not depend on the service's lifetime. A setting of 10 minutes comes out as
  // 600,000,000,000 ns.
  auto period = [cfg = cfg_]() -> std::chrono::nanoseconds {
    return std::chrono::minutes(cfg.Auth().OtpLoginSuspendExpireMinutes);
  };
  parked_ = kvstore::NewKVStore<std::string>(p.Redis, kvstore::kTotpStorePrefix);
  if (p.Redis) {
    attempts_ = redis::NewRedisPeriodicalCounter(p.Redis, util::kTotpLoginAttemptsCounter, period);
  } else {
    attempts_ = util::NewInMemoryPeriodicalCounter(period);
  }
}

// The constructor dereferences Cfg unchecked, so these checks must run before it. Only the first
// missing item is reported, and a null Redis passes because it selects the memory forms.
Result<std::shared_ptr<Service>> Service::New(InitParams params) {
  Error err;
  if (!params.Cfg) err = NewError("config is required");
  else if (!params.TotpStore) err = NewError("TotpStore is required");
  else if (!params.Queue) err = NewError("queue publisher is required");
  if (err) return Fail(Errorf("failed params validate: {}", err));
  return std::shared_ptr<Service>(new Service(std::move(params)));
}

Error Service::RerozBasedOTPGenerateAndSend(model::DBContext& ctx, const model::User* user) {
  return rerozBasedOTP_->GenerateAndSend(ctx, user);
}

Result<model::OTPResendStatus> Service::RerozBasedOTPResend(model::DBContext& ctx, const model::User& user) {
  return rerozBasedOTP_->OTPResend(ctx, user);
}

// Runs after a success of either kind, so failed tries counted against one kind do not outlast a
// login made with the other.
void Service::resetLoginCounters(model::DBContext& ctx, const model::User& user, const std::string& clientAddr) {
  rerozBasedOTP_->ResetLoginCounter(ctx, user, clientAddr);
  TOTPResetLoginCounter(ctx, user.Email);
}

VerifyOutcome Service::VerifyAnyTypeOTP(model::DBContext& ctx, const model::User& user, const std::string& code,
                                        const std::string& clientAddr) {
  VerifyOutcome reroz = rerozBasedOTP_->Verify(ctx, &user, code, clientAddr);
  if (reroz.Status && reroz.Status->IsSuccess()) {
    resetLoginCounters(ctx, user, clientAddr);
    return reroz;
  }
  // Reached for a wrong cloud-based code as well as for an error, since the user may have typed a
  // TOTP code into the same field.
  Error totpErr = TOTPVerifyOnLoginAttempt(ctx, user.Email, clientAddr, {.TOTP = code, .UserID = user.ID}, true);
  if (!totpErr) {
    resetLoginCounters(ctx, user, clientAddr);
    model::OTPVerifyStatus ok;
    ok.SetSuccess();
    return {ok, {}};
  }
  // With both checks failed, a known cloud-based status wins and the TOTP error is dropped; the
  // joined error below is built only when there is no status.
  if (reroz.Status) return reroz;
  return {std::nullopt,
          WrapWithText(fmt::format("fail check OTP with errors: \nREROZ BASED OTP check error: {} \nTOTP check error: {}",
                                   reroz.Err ? reroz.Err.Message() : "<nil>", totpErr.Message()),
                       {reroz.Err, totpErr})};
}

bool Service::IsEnabled2FA(const model::User& user) const {
  const auto& auth = cfg_.Auth();
  if (auth.Enable2FA && auth.Coverage2FA == "all" && !user.TwoFactorAuth.valid) return true;
  return user.TwoFactorAuth.valid && user.TwoFactorAuth.value;
}

// A null or empty phone gives false in every mode.
bool Service::IsNeedPhoneConfirm(const std::optional<std::string>& phone) const {
  const auto& mode = cfg_.Auth().Mode2FA;
  return (mode == "mirelta" || mode == "sms") && phone && !phone->empty();
}

MfaUserSettingsOutcome Service::GetMfaUserSettings(model::DBContext& ctx, const model::User& user, bool isAdmin) {
  MfaUserSettingsOutcome out;
  auto totp = IsEnabledTOTP(ctx, user.ID);
  if (!totp) {
    out.Err = Errorf("failed check user enabled totp: {}", totp.error());
    return out;
  }
  // Set before the coverage is looked at, so each later return carries it, including the one for
  // 2FA switched off.
  out.Settings = out.Settings.WithTotpEnabled(*totp);
  const auto& auth = cfg_.Auth();
  if (!auth.Enable2FA) return out;
  bool need = false;
  // An unset flag means yes under "all" and no under "perUser"; a flag set to false opts the user
  // out under both. "admins" ignores the flag.
  if (auth.Coverage2FA == "all") {
    need = user.TwoFactorAuth.valid ? user.TwoFactorAuth.value : true;
  } else if (auth.Coverage2FA == "perUser") {
    need = user.TwoFactorAuth.valid && user.TwoFactorAuth.value;
  } else if (auth.Coverage2FA == "admins") {
    need = isAdmin;
  } else {
    out.Err = NewError("2FA coverage has unknown type ");
    return out;
  }
  // Both parts are required: source id 3 with an empty LDAP login still counts as a local user.
  // This comes after the coverage choice so that it overrides every kind of coverage.
  const bool fromLdap = user.LdapSourceId.value_or(0) != 0 && !user.LdapLogin.value_or("").empty();
  if (fromLdap) {
    ctx.Log()
        .WithField("userId", user.ID)
        .Error("ignoring need for email based 2FA cause not implemented for LDAP users yet");
    need = false;
  }
  out.Settings = out.Settings.WithRerozBasedOTPEnabled(need);
  return out;
}

// The cast gives null for the portal and for a null sender alike. The function returned is then
// empty, and calling it would throw, so test it first.
std::function<void()> Service::ReplacePublisher() {
  auto publishing = std::dynamic_pointer_cast<PublishingSenderVerifier>(rerozBasedOTP_->Sender());
  if (!publishing) return {};
  auto previous = publishing->SwapPublisher(std::make_shared<FakePublisher>());
  // The captured pointers keep the sender and its old publisher alive until the function is
  // destroyed. Undo nested replacements in reverse order: if F1 replaced A and F2 replaced F1,
  // undoing the first one first ends with F1 in place, not A.
  return [publishing, previous] { publishing->SwapPublisher(previous); };
}

}  // namespace zc::services::otp
