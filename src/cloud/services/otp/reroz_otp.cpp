// The cloud-based one-time codes: generation, sending, resending and verification with attempt
// counting and the lock that reports the remaining suspension.
#include "cloud/services/otp/reroz_otp.h"

#include "cloud/errors/apperror.h"
#include "cloud/model/email.h"
#include "cloud/util/redis/counter.h"
#include "common/crypto/encryption.h"
#include "common/json/codec.h"
#include "common/mailaddr.h"

namespace zc::services::otp {

namespace {

// How long a code stays stored after its expiry, so that it can still be answered "expired" or
// sent anew by a resend.
constexpr std::chrono::hours kKeepExpiredCode{24};
// More attempts than this in one window are treated as an attack when the limit is lower.
constexpr int64_t kBruteForceAttempts = 30;
// Sends of one code: the first and four resends.
constexpr int kMaxSends = 5;

// Sent as "app" when a code is generated and again when it is validated, so both requests name the
// same application.
constexpr std::string_view kPortalApp = "ZarnexNet";
// The most bytes of a portal's answer that are read: its header and details run to a few hundred.
constexpr size_t kMaxPortalAnswerBytes = size_t{64} << 10;

// For error texts only: a number that isn't set is shown as "<nil>" and not as an empty gap.
std::string PhoneText(const model::User& user) {
  return user.PhoneNumber.valid ? user.PhoneNumber.value : "<nil>";
}

}  // namespace

// Counter and lock share this key, for example "42-" for user 42. ResetLoginCounter must build it
// the same way, or it would clear a counter that Verify never reads. The stored code is kept under
// the bare user id.
std::string AttemptKey(int64_t userID) { return fmt::format("{}-", userID); }

// ---- e-mail and SMS ----

Result<model::OTPVerifyStatus> PublishingSenderVerifier::Verify(model::DBContext&, const model::User&,
                                                                const model::OTP& stored, const std::string& code) {
  // The code is compared before its age is looked at, so only someone who typed the right code
  // learns that it has expired. Wrong and expired are statuses, not errors; the caller can show
  // them and count on.
  model::OTPVerifyStatus status;
  if (!stored.EqualTo(code)) {
    status.SetWrongOTPReason();
  } else if (stored.IsExpired()) {
    status.SetExpiredReason();
  } else {
    status.SetSuccess();
  }
  return status;
}

// The old publisher leaves through the return value, so if this was its last owner it is destroyed
// by the caller, after the lock is released.
std::shared_ptr<queue::Publisher> PublishingSenderVerifier::SwapPublisher(std::shared_ptr<queue::Publisher> publisher) {
  std::lock_guard lock(mu_);
  std::swap(publisher_, publisher);
  return publisher;
}

// Hands out a shared copy. A send that is under way keeps its publisher alive even if
// SwapPublisher replaces it meanwhile, and the lock isn't held while publishing.
std::shared_ptr<queue::Publisher> PublishingSenderVerifier::Publisher() const {
  std::lock_guard lock(mu_);
  return publisher_;
}

// The address is parsed only to test it; the text from the user record is what the mail is made
// with. The mail is built for the user's locale, and success means that its event was published,
// not that the mail arrived.
Error EmailOTPSenderVerifier::Send(model::DBContext& ctx, const model::User& user, const std::string& code) {
  if (auto addr = mail::ParseAddress(user.Email); !addr) {
    return apperror::NewForbiddenError(
        "error.email.incorrect", fmt::format("email has incorrect format for user with id: {}, email: {}", user.ID, user.Email));
  }
  auto email = helper_->NewOTPEmail(user.Email, code, user.Locale);
  if (!email) return Errorf("failed init otp email: {}", email.error());
  return Publisher()->PublishEventJSON(ctx.GetContext(), kEmailSubject, json::Marshal(*email));
}

Error SMSSenderVerifier::Send(model::DBContext& ctx, const model::User& user, const std::string& code) {
  // Tested before the message is built, since the value means nothing without the valid flag.
  if (!user.PhoneNumber.valid) {
    return Errorf("phone number has incorrect format for user with id: {}, phone number: {}", user.ID, PhoneText(user));
  }
  model::SMS sms;
  sms.Body = fmt::format("verification code: {}", code);
  sms.To = {user.PhoneNumber.value};
  return Publisher()->PublishEventJSON(ctx.GetContext(), kSMSSubject, json::Marshal(sms));
}

// ---- the operator's portal ----

namespace {

struct MireltaGenOTPBody {
  std::string Msisdn, App;
};
struct MireltaVerifyBody {
  std::string Msisdn, App, Otp;
};
// ResponseCode starts at 0, which neither Send nor Verify takes for success, so an answer without
// a code can't pass as a good one.
struct MireltaResponseHeader {
  std::string RequestRefId;
  int64_t ResponseCode = 0;
  std::string ResponseMessage, CustomerMessage, Timestamp;
};
struct MireltaResponseBody {
  int64_t ValidationCounter = 0;
  std::string ExtraDetails;
};
// Generating needs only the header; the body that a validation answer also carries is not read
// here.
struct MireltaGenOTPResponse {
  MireltaResponseHeader Header;
};
struct MireltaVerifyResponse {
  MireltaResponseHeader Header;
  MireltaResponseBody Body;
};

// These prefixes open the error texts of post and DecodeAnswer, so a failure tells which of the
// two requests it belongs to.
constexpr std::string_view kGeneratePrefix = "failed sent generate request to mirelta OTP portal";
constexpr std::string_view kVerifyPrefix = "failed sent verify request to mirelta OTP portal";

}  // namespace

}  // namespace zc::services::otp

// A specialisation can't be written inside the otp namespace, so that namespace is closed above
// and opened again below. The specialisations must also stand before the first Marshal or
// UnmarshalInto that uses these types.
template <>
struct zc::json::Describe<zc::services::otp::MireltaGenOTPBody> {
  using T = zc::services::otp::MireltaGenOTPBody;
  static constexpr auto fields = zc::Fields(Field("msisdn", &T::Msisdn), Field("app", &T::App));
};
template <>
struct zc::json::Describe<zc::services::otp::MireltaVerifyBody> {
  using T = zc::services::otp::MireltaVerifyBody;
  static constexpr auto fields = zc::Fields(Field("msisdn", &T::Msisdn), Field("app", &T::App), Field("otp", &T::Otp));
};
template <>
struct zc::json::Describe<zc::services::otp::MireltaResponseHeader> {
  using T = zc::services::otp::MireltaResponseHeader;
  // The names in quotes are the keys on the wire; renaming a member is harmless, while changing a
  // quoted name breaks the exchange with the portal.
  static constexpr auto fields =
      zc::Fields(Field("requestRefId", &T::RequestRefId), Field("responseCode", &T::ResponseCode),
                      Field("responseMessage", &T::ResponseMessage), Field("customerMessage", &T::CustomerMessage),
                      Field("timestamp", &T::Timestamp));
};
template <>
struct zc::json::Describe<zc::services::otp::MireltaResponseBody> {
  using T = zc::services::otp::MireltaResponseBody;
  static constexpr auto fields =
      zc::Fields(Field("validationCounter", &T::ValidationCounter), Field("extraDetails", &T::ExtraDetails));
};
template <>
struct zc::json::Describe<zc::services::otp::MireltaGenOTPResponse> {
  using T = zc::services::otp::MireltaGenOTPResponse;
  static constexpr auto fields = zc::Fields(Field("header", &T::Header));
};
template <>
struct zc::json::Describe<zc::services::otp::MireltaVerifyResponse> {
  using T = zc::services::otp::MireltaVerifyResponse;
  static constexpr auto fields = zc::Fields(Field("header", &T::Header), Field("body", &T::Body));
};

namespace zc::services::otp {

MireltaOTPSenderVerifier::MireltaOTPSenderVerifier(std::string baseURL, std::string login, std::string password,
                                                   bool skipVerifyTLS)
    : baseURL_(std::move(baseURL)),
      login_(std::move(login)),
      password_(std::move(password)),
      client_(httpclient::ClientOptions{
          .timeout = std::chrono::seconds(20),
          .transport = httpclient::NewTransport({.insecure_skip_verify = skipVerifyTLS})}) {}

// Sends one JSON request and sorts the outcome: a transport failure or an unexpected HTTP status
// becomes an error, anything else goes back to be decoded. Send and Verify both go through here.
Result<httpclient::Response> MireltaOTPSenderVerifier::post(std::string_view op, std::string_view prefix, const std::string& phone,
                                                   const std::string& body) const {
  httpclient::Request req;
  req.method = "POST";
  // The operation is appended without a separator, so baseURL_ must bring its own trailing slash.
  req.url = baseURL_ + std::string(op);
  req.body = body;
  // Caps the memory that a single answer can take.
  req.max_body_bytes = kMaxPortalAnswerBytes;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("X-Msisdn", phone);
  req.header.Set("Authorization", "Basic " + encryption::Base64Encode(encryption::AsBytes(login_ + ":" + password_)));
  // No caller context: a request that reached the portal is not cut short by the caller.
  auto resp = httpclient::DoHTTPWithClient(client_, req);
  if (!resp) return Fail(Errorf("{}:{}", prefix, resp.error()));
  const int status = resp->status_code;
  // Statuses 400 to 451 are let through with 200 because the body still says what happened, such
  // as a refused code. A 302, a 452 or a 500 is an error here, and its body is not decoded.
  if (status == 200 || (status >= 400 && status <= 451)) return std::move(*resp);
  return Fail(Errorf("{}, resp status code: {}", prefix, status));
}

namespace {

// The answer record of a portal answer; the outcome is in its header's response code.
template <class T>
Result<T> DecodeAnswer(const httpclient::Response& resp, std::string_view prefix) {
  T answer;
  // A client-error answer accepted by post may not be JSON at all; the HTTP status in the message
  // then helps to tell that from a changed format.
  if (auto err = json::UnmarshalInto(resp.body, answer); err) {
    return Fail(Errorf("{}, resp status code: {}, failed decode request response: {}", prefix, resp.status_code, err));
  }
  return answer;
}

}  // namespace

// The context and the system's code are left unnamed because neither is used.
Error MireltaOTPSenderVerifier::Send(model::DBContext&, const model::User& user, const std::string&) {
  if (!user.PhoneNumber.valid) return NewError("phone not set for user");
  const std::string& phone = user.PhoneNumber.value;
  // The portal makes its own code; the system's is not sent.
  auto resp = post("generateOTP", kGeneratePrefix, phone, json::Marshal(MireltaGenOTPBody{phone, std::string(kPortalApp)}));
  if (!resp) return Errorf("failed generate otp: {}", resp.error());
  auto answer = DecodeAnswer<MireltaGenOTPResponse>(*resp, kGeneratePrefix);
  if (!answer) return Errorf("failed generate otp: {}", answer.error());
  // The HTTP status alone doesn't decide: an answer can arrive with status 200 and still carry
  // another response code in its header, and that counts as a failure.
  if (answer->Header.ResponseCode == 200) return {};
  return Errorf("failed generate OTP: {}", answer->Header.ResponseMessage);
}

// The portal that made the code also judges it, so the stored code is ignored. The authenticator
// still needs a stored entry before it calls this.
Result<model::OTPVerifyStatus> MireltaOTPSenderVerifier::Verify(model::DBContext&, const model::User& user,
                                                                const model::OTP&, const std::string& code) {
  if (!user.PhoneNumber.valid) return Fail(NewError("phone not set for user"));
  const std::string& phone = user.PhoneNumber.value;
  auto resp = post("validateOTP", kVerifyPrefix, phone,
                   json::Marshal(MireltaVerifyBody{phone, std::string(kPortalApp), code}));
  if (!resp) return Fail(resp.error());
  auto decoded = DecodeAnswer<MireltaVerifyResponse>(*resp, kVerifyPrefix);
  if (!decoded) return Fail(decoded.error());
  const MireltaVerifyResponse& answer = *decoded;
  model::OTPVerifyStatus status;
  // Based on the code inside the answer, not the HTTP status. A value not listed sets no outcome,
  // and only the comment below tells what the portal said.
  switch (answer.Header.ResponseCode) {
    case 200: status.SetSuccess(); break;
    case 401: status.SetWrongOTPReason(); break;
    case 404: status.SetExpiredReason(); break;
    default: break;
  }
  // Set for every outcome, success included, as message and details joined by a colon.
  status.SetComment(fmt::format("{}:{}", answer.Header.ResponseMessage, answer.Body.ExtraDetails));
  return status;
}

// ---- the authenticator ----

RerozBasedOtpAuthenticator::RerozBasedOtpAuthenticator(const cloud::config::Config& cfg, redis::ClientPtr redis,
                                                       std::shared_ptr<SenderVerifier> senderVerifier)
    : otpExpireSeconds_(static_cast<int>(cfg.Auth().OtpExpireSeconds)),
      loginAttemptLimit_(cfg.Auth().OtpLoginAttemptsLimit),
      senderVerifier_(std::move(senderVerifier)) {
  const auto lockTime = std::chrono::minutes(cfg.Auth().OtpLoginSuspendExpireMinutes);
  // The configuration is captured by value because the counter keeps this function after the
  // constructor has returned; a reference to cfg could dangle. The window has the same length as
  // the lock.
  auto window = [cfg]() -> std::chrono::nanoseconds { return std::chrono::minutes(cfg.Auth().OtpLoginSuspendExpireMinutes); };
  otpStore_ = std::make_shared<OtpStore>(
      kvstore::NewKVStore<std::shared_ptr<StoredOTP>>(redis, OtpStore::kKeyPrefix), kKeepExpiredCode);
  // Without Redis the counts and locks live in this process: a restart clears them, and other
  // instances don't see them.
  if (redis) {
    attempts_ = redis::NewRedisPeriodicalCounter(redis, util::kOtpLoginAttemptsCounter, window);
    locker_ = util::NewRedisLocker(redis, util::kOtpLoginAttemptsLocker, lockTime);
  } else {
    attempts_ = util::NewInMemoryPeriodicalCounter(window);
    locker_ = util::NewInMemoryLocker(lockTime);
  }
}

Error RerozBasedOtpAuthenticator::GenerateAndSend(model::DBContext& ctx, const model::User* user) {
  if (!user) return NewError("empty user");
  // A missing sender is reported here and not in the constructor, so an authenticator can exist
  // without one and refuse only when it is used.
  if (!senderVerifier_) return NewError("no one-time-code sender for the configured 2FA mode");
  auto otp = model::NewOTP(otpExpireSeconds_);
  if (!otp) return otp.error();
  auto stored = std::make_shared<StoredOTP>();
  // Fills just the model::OTP part of the record; the send count is a member of the derived type
  // and is set next.
  static_cast<model::OTP&>(*stored) = std::move(*otp);
  // The first send counts, so with kMaxSends at 5 there are four resends left.
  stored->SendCount = 1;
  // Saved before it is sent, so a user who answers quickly finds the code waiting. If the send
  // fails the entry is deleted again, and no code stays behind that nobody received.
  if (auto err = otpStore_->Save(ctx.GetContext(), user->ID, stored); err) return err;
  if (auto err = senderVerifier_->Send(ctx, *user, stored->Code); err) {
    (void)otpStore_->Delete(ctx.GetContext(), user->ID);
    return err;
  }
  return {};
}

// Fills status with the suspension and its remaining seconds, taking the lock first if nobody
// holds it. A lock that is already there is not taken again, so further tries don't lengthen it.
Error RerozBasedOtpAuthenticator::lockIfNotLocked(model::DBContext& ctx, model::OTPVerifyStatus& status,
                                                  const std::string& key) {
  auto locked = locker_->IsLocked(ctx.GetContext(), key);
  if (!locked) return locked.error();
  if (!*locked) {
    // Another verification may take the lock in between; the lock is there either way.
    if (auto err = locker_->Lock(ctx.GetContext(), key); err && !Is(err, util::ErrAlreadyLocked())) return err;
  }
  // Marked before the remaining time is read. If that read fails, Verify returns both the error
  // and a status that already says too many attempts.
  status.SetTooManyFailedAttempts();
  auto left = locker_->GetTTLSeconds(ctx.GetContext(), key);
  if (!left) return left.error();
  status.SetLoginSuspendTimeLeft(static_cast<int>(*left));
  return {};
}

// Looks for a waiting code, counts the try, applies the limits and only then asks the sender to
// judge the code. With a limit of 5, tries 1 to 5 reach the sender and the sixth doesn't. An
// outcome can carry a status, an error or both, so callers must look at the two parts.
VerifyOutcome RerozBasedOtpAuthenticator::Verify(model::DBContext& ctx, const model::User* user,
                                                 const std::string& code, const std::string& clientAddr) {
  if (!user) return {std::nullopt, NewError("empty user")};
  if (!senderVerifier_) return {std::nullopt, NewError("no one-time-code sender for the configured 2FA mode")};
  const std::string key = AttemptKey(user->ID);
  // Only a check of a code that waits is an attempt: one who knows the account alone, and not
  // its password, has no code to guess, and so uses up none of its owner's tries.
  auto stored = otpStore_->Get(ctx.GetContext(), user->ID);
  if (!stored) return {std::nullopt, stored.error()};
  if (!*stored) return {std::nullopt, model::ErrEntityNotFound()};
  // Counted before the code is judged, so guesses sent in parallel can't all slip in ahead of the
  // count. If counting fails, the code is not checked at all.
  auto n = attempts_->Count(ctx.GetContext(), key);
  if (!n) return {std::nullopt, n.error()};
  // Must stand before the ordinary limit, which would otherwise catch these tries first. With a
  // limit of 5, counts 6 to 30 get the suspension status and 31 gets this error without a status.
  // With a limit of 30 or more the branch is never taken.
  if (*n > kBruteForceAttempts && loginAttemptLimit_ < kBruteForceAttempts) {
    return {std::nullopt,
            Errorf("brute force login attempt detected for user {}, from ip: {}", user->Email, clientAddr)};
  }
  // Past the limit the code isn't looked at, so even the right one gets only the suspension.
  if (*n > loginAttemptLimit_) {
    model::OTPVerifyStatus status;
    Error err = lockIfNotLocked(ctx, status, key);
    return {status, err};
  }
  auto status = senderVerifier_->Verify(ctx, *user, **stored, code);
  if (!status) return {std::nullopt, status.error()};
  // With a limit of 5 the third try leaves 2. Set for every outcome the sender returns, before
  // success is looked at.
  status->SetLoginAttemptsLeft(std::max<int64_t>(loginAttemptLimit_ - *n, 0));
  if (status->IsSuccess()) {
    // The code is spent by the check that takes it from the store: of two checks of one right code
    // at once, the one that comes second finds no code, as a check after it would.
    if (auto taken = otpStore_->Take(ctx.GetContext(), user->ID); !taken) return {std::nullopt, taken.error()};
    // Clears earlier wrong tries, so that the next login starts with the full number.
    if (auto err = attempts_->Reset(ctx.GetContext(), key); err) return {std::nullopt, err};
  }
  if (*n == loginAttemptLimit_) {
    Error err = lockIfNotLocked(ctx, *status, key);
    return {*status, err};
  }
  return {*status, {}};
}

Result<model::OTPResendStatus> RerozBasedOtpAuthenticator::OTPResend(model::DBContext& ctx, const model::User& user) {
  if (!senderVerifier_) return Fail(NewError("no one-time-code sender for the configured 2FA mode"));
  auto got = otpStore_->Get(ctx.GetContext(), user.ID);
  if (!got) return Fail(got.error());
  if (!*got) return Fail(model::ErrEntityNotFound());
  // A reference into the shared record: the new code and count set through it are what Replace
  // writes from *got.
  auto& otp = **got;
  model::OTPResendStatus status;
  // The count starts at 1 and four resends bring it to 5. The next request deletes the code and
  // reports the limit, and requests after that find no entry.
  if (otp.SendCount == kMaxSends) {
    (void)otpStore_->Delete(ctx.GetContext(), user.ID);
    status.SetLimitReachedReason();
    return status;
  }
  // A code that is still valid is sent again unchanged, so an earlier message remains usable. Only
  // an expired one is replaced.
  if (otp.IsExpired()) {
    if (auto err = otp.GenAndSetNewCode(); err) return Fail(err);
  }
  // Raised and stored before the send, so a send that fails still uses up one of the resends.
  otp.IncSendCount();
  // A check that took the code meanwhile has spent it: it is not written back.
  auto kept = otpStore_->Replace(ctx.GetContext(), user.ID, *got);
  if (!kept) return Fail(kept.error());
  if (!*kept) return Fail(model::ErrEntityNotFound());
  // Unlike in GenerateAndSend, the code stays stored when the send fails, and the user can ask
  // again.
  if (auto err = senderVerifier_->Send(ctx, user, otp.Code); err) return Fail(err);
  status.SetSuccess();
  return status;
}

// Drops only the waiting code. The attempt count stays, so asking for a new code doesn't bring
// back used tries.
Error RerozBasedOtpAuthenticator::Forget(model::DBContext& ctx, const model::User& user) {
  return otpStore_->Delete(ctx.GetContext(), user.ID);
}

// Clears the code and the count but doesn't touch the locker. With no return value, failures are
// dropped and the caller can't learn of them.
void RerozBasedOtpAuthenticator::ResetLoginCounter(model::DBContext& ctx, const model::User& user, const std::string&) {
  (void)otpStore_->Delete(ctx.GetContext(), user.ID);
  (void)attempts_->Reset(ctx.GetContext(), AttemptKey(user.ID));
}

}  // namespace zc::services::otp
