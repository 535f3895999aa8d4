// The TOTP side of the one-time-code service: set-up, removal, reserved codes, login checks.
#include <boost/url/parse.hpp>

#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/errors/store.h"
#include "cloud/services/otp/service.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/random.h"
#include "cloud/util/redis/counter.h"
#include "common/http/http.h"
#include "common/pg/secrets.h"
#include "common/strings.h"

#include <algorithm>

namespace zc::services::otp {

namespace {

constexpr int kReservedCodes = 10;
// Twenty single-byte letters are 160 bits, which Base32Encode turns into exactly 32 characters
// with no bits left over.
constexpr size_t kSecretLetters = 20;

// "%w:%w" of two errors.
Error JoinColon(const Error& a, const Error& b) {
  // Both errors go in as causes besides being joined in the text, so that Is, As and HasKey can
  // still find either one behind the new message.
  return WrapWithText(fmt::format("{}:{}", a.Message(), b.Message()), {a, b});
}

// Whether err carries an application error with key (a kind or a bare one).
bool HasKey(const Error& err, std::string_view key) {
  // A kind holds its application error, so its key is read through App(); a bare application error
  // is compared directly. Other errors in the chain answer false.
  return Walk(err, [&](const Error& e) {
    if (auto k = std::dynamic_pointer_cast<const apperror::Kind>(e.Shared())) return k->App().Key == key;
    if (auto a = std::dynamic_pointer_cast<const apperror::AppError>(e.Shared())) return a->Key == key;
    return false;
  });
}

Error Internal(const Error& cause) { return JoinColon(apperror::NewAppError("error.internal", "internal error"), cause); }

// The key of a pending login and of its attempt count: the e-mail trimmed and in lower case, as
// the account keeps it, so that every spelling of one address shares one count.
std::string LoginKey(std::string_view email) {
  std::string key(TrimSpace(email));
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}

}  // namespace

std::chrono::nanoseconds Service::SuspendPeriod() const {
  return std::chrono::minutes(Auth().OtpLoginSuspendExpireMinutes);
}

// Secrets written by earlier installations in the clear are base32 text, which the sealed form
// (lower-case hex) can never be; they stay usable as they stand.
Result<std::string> Service::openSecret(const std::string& stored) const {
  if (!pg::IsSealedSecret(stored)) return stored;
  return store_->Secrets().Open(stored);
}

// All or nothing: the first code that cannot be sealed ends the call with its error, so callers
// never insert a partial set.
Result<std::vector<std::string>> Service::sealCodes(const std::vector<std::string>& codes) const {
  std::vector<std::string> out;
  out.reserve(codes.size());
  for (const auto& c : codes) {
    auto sealed = store_->Secrets().Seal(c);
    if (!sealed) return Fail(sealed.error());
    out.push_back(std::move(*sealed));
  }
  return out;
}

std::vector<std::string> Service::TOTPGenerateReservedCodes() const {
  std::vector<std::string> out;
  out.reserve(kReservedCodes);
  for (int i = 0; i < kReservedCodes; ++i) {
    // The hyphen guarantees that a reserved code never passes TOTPConfig::Validate, which takes
    // digits only, so the two kinds of code cannot be mistaken for each other.
    std::string code = fmt::format("{}-{}", util::RandHexString(5), util::RandHexString(5));
    for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(std::move(code));
  }
  return out;
}

Result<std::string> Service::GenerateURL(const std::string& secret, const std::string& issuer,
                                         const std::string& baseURL, const std::string& account) {
  auto u = boost::urls::parse_uri_reference(baseURL);
  if (!u) return Fail(Errorf("error while parsing rerozBasePath: {}", NewError(u.error().message())));
  // Only the host goes into the label, so scheme, port and path of the base URL are dropped. A
  // reference without a host parses as well and leaves that part of the label empty.
  std::string host = u->host_address();
  // A bracketed IPv6 literal keeps no brackets in the label, as a host name without its port.
  return fmt::format("otpauth://totp/{}:{}?issuer={}&secret={}", http::PathEscape(host), http::PathEscape(account),
                     http::QueryEscape(issuer), http::QueryEscape(secret));
}

Result<std::string> Service::TOTPGenerateURL(const std::string& email, const std::string& secret) const {
  return GenerateURL(secret, Auth().TOTPIssuer, cfg_.App().BasePath, email);
}

// A missing record is a plain false, as for a user who never set TOTP up; only other store
// failures become errors. A record still waiting for CreateVerifyTotp reports its Enabled as
// stored.
Result<bool> Service::IsEnabledTOTP(model::DBContext& ctx, int64_t userID) {
  auto t = store_->GetUserTOTPByUser(ctx, userID);
  if (!t) {
    if (Is(t.error(), store::ErrEntryNotFound())) return false;
    return Fail(Internal(t.error()));
  }
  return t->Enabled;
}

// Parks the login after the password step: the client address is stored under the e-mail's key for
// SuspendPeriod, and TOTPLoginPending and TOTPVerifyOnLoginAttempt later compare against it.
Error Service::TOTPSaveUser(model::DBContext& ctx, const std::string& email, const std::string& clientAddr) {
  return parked_->Save(ctx.GetContext(), LoginKey(email), clientAddr, SuspendPeriod());
}

// Ends both kinds of waiting login, the optional service's first; if its Forget fails, the parked
// TOTP login stays in place and the caller gets the error. The attempt count is not touched here,
// so ending a login gives no fresh attempts.
Error Service::EndPendingLogins(model::DBContext& ctx, const model::User& user) {
  if (rerozBasedOTP_) {
    if (auto err = rerozBasedOTP_->Forget(ctx, user)) return Errorf("failed forget the one-time code: {}", err);
  }
  if (auto err = parked_->Delete(ctx.GetContext(), LoginKey(user.Email))) {
    return Errorf("failed end the pending TOTP login: {}", err);
  }
  return {};
}

// Best effort: both results are dropped, so a failing store does not reach the caller. The "-"
// suffix has to match the attempt key built in TOTPVerifyOnLoginAttempt, or the count would stay.
void Service::TOTPResetLoginCounter(model::DBContext& ctx, const std::string& email) {
  (void)parked_->Delete(ctx.GetContext(), LoginKey(email));
  (void)attempts_->Reset(ctx.GetContext(), LoginKey(email) + "-");
}

// Only looks: nothing is counted or deleted. A login that expired, was never parked or was parked
// from another address gives false; an error means that the store could not answer.
Result<bool> Service::TOTPLoginPending(model::DBContext& ctx, const std::string& email, const std::string& clientAddr) {
  auto parked = parked_->Get(ctx.GetContext(), LoginKey(email));
  if (!parked) {
    if (Is(parked.error(), model::ErrEntityNotFound())) return false;
    return Fail(Errorf("failed to get email from kv store: {}", parked.error()));
  }
  return *parked == clientAddr;
}

Error Service::TOTPVerifyOnLoginAttempt(model::DBContext& ctx, const std::string& email, const std::string& clientAddr,
                                        const VerifyTOTPInput& input, bool mustBeEnabled) {
  // Attempts are counted per e-mail alone, so that a password step made from many addresses
  // does not multiply them; and only attempts from the address that made the password step are
  // counted: one who knows the e-mail alone checks no code, and so cannot use up the user's.
  const std::string key = LoginKey(email);
  const std::string attemptKey = key + "-";
  auto parked = parked_->Get(ctx.GetContext(), key);
  if (!parked) {
    if (Is(parked.error(), model::ErrEntityNotFound())) {
      // No password step before this code (or it has expired): the caller's mistake.
      return Errorf("failed to get email from kv store: {}",
                    apperror::NewValidationError("error.bad.request",
                                                 "no login with a password waits for this code: log in with the "
                                                 "password first",
                                                 parked.error())
                        .Err());
    }
    return Errorf("failed to get email from kv store: {}", parked.error());
  }
  if (*parked != clientAddr) return apperror::NewValidationError("error.wrong.ip", "wrong ip");
  // Counted before the code is checked, so wrong codes use up attempts too. With a limit of 5, a
  // count of 5 still goes on to the check and 6 is refused, even if the code is right.
  auto n = attempts_->Count(ctx.GetContext(), attemptKey);
  if (!n) return Errorf("failed to count login attempts: {}", n.error());
  if (*n > Auth().OtpLoginAttemptsLimit) {
    return apperror::NewLoadError("error.reached.login.attempts.limit", "reached login attempts limit");
  }
  if (auto t = verifyUserSettingsAndOTP(ctx, input, mustBeEnabled, true); !t) {
    return Errorf("failed to verify totp code: {}", t.error());
  }
  // Deleting the parked entry makes one password step good for one login. If the store fails here
  // or at the reset, the login is refused although the code was right and has already been used
  // up.
  if (auto err = parked_->Delete(ctx.GetContext(), key)) return Errorf("failed to delete email from kv store: {}", err);
  if (auto err = attempts_->Reset(ctx.GetContext(), attemptKey)) return Errorf("failed to reset login attempts: {}", err);
  return {};
}

// Loads the user's record and, when asked, checks the code first as a time-based one and then as a
// reserved one. Errors keep their application keys, which verifyMapped translates.
Result<model::UserTOTP> Service::verifyUserSettingsAndOTP(model::DBContext& ctx, const VerifyTOTPInput& input,
                                                          bool mustBeEnabled, bool checkCode) {
  auto rec = store_->GetUserTOTPByUser(ctx, input.UserID);
  if (!rec) {
    if (Is(rec.error(), store::ErrEntryNotFound())) {
      return Fail(JoinColon(apperror::NewNotFoundError("error.totp.not.found", "totp not found"), rec.error()));
    }
    return Fail(Internal(rec.error()));
  }
  if (mustBeEnabled && !rec->Enabled) return Fail(apperror::NewAppError("error.disabled.totp", "totp disabled"));
  if (!checkCode) return rec;
  Error totpErr;
  bool valid = false;
  auto secret = openSecret(rec->Secret);
  if (!secret) return Fail(Internal(secret.error()));
  // The cache compares the plain secret with the one its verifier was made with, hence the opening
  // first. The verifier remembers accepted steps, so the same time-based code fails the second
  // time.
  auto ok = configs_.Get(rec->UserID, *secret)->Validate(input.TOTP, unixNow_());
  // An undecodable secret is kept as a cause and not returned at once, so a reserved code can
  // still let the user in.
  if (!ok) totpErr = ok.error();
  else valid = *ok;
  if (!valid) {
    // Deleting is the check itself: the code counts only if the store reports that it removed one,
    // which makes it good for a single use. Tried only after the time-based check has failed.
    auto spent = store_->DeleteUserTOTPReservedCodeIfExists(ctx, rec->UserID, input.TOTP);
    if (!spent || !*spent) {
      auto invalid = apperror::NewValidationError("error.invalid.code", "invalid code");
      Error storeErr = spent ? Error() : spent.error();
      std::vector<Error> causes{invalid, totpErr, storeErr};
      return Fail(WrapWithText(fmt::format("{}: {}; {}", invalid.Message(), totpErr ? totpErr.Message() : "<nil>",
                                           storeErr ? storeErr.Message() : "<nil>"),
                               std::move(causes)));
    }
  }
  return rec;
}

Result<model::UserTOTP> Service::TOTPVerifyUserSettingsAndOTP(model::DBContext& ctx, const VerifyTOTPInput& input,
                                                              bool mustBeEnabled) {
  return verifyUserSettingsAndOTP(ctx, input, mustBeEnabled, true);
}

// Gives the expected refusals their own validation keys for the caller; any other error, such as a
// store failure, is wrapped and passed on.
Result<model::UserTOTP> Service::verifyMapped(model::DBContext& ctx, const VerifyTOTPInput& input, bool mustBeEnabled,
                                              bool checkCode) {
  auto rec = verifyUserSettingsAndOTP(ctx, input, mustBeEnabled, checkCode);
  if (rec) return rec;
  const Error& err = rec.error();
  if (zc::As<apperror::NotFoundError>(err) && HasKey(err, "error.totp.not.found")) {
    return Fail(apperror::NewValidationError("error.totp.not.found", "totp not found"));
  }
  if (HasKey(err, "error.disabled.totp")) return Fail(apperror::NewValidationError("error.totp.disabled", "totp disabled"));
  if (checkCode && HasKey(err, "error.invalid.code")) {
    return Fail(apperror::NewValidationError("error.totp.invalid.code", "totp invalid code"));
  }
  return Fail(errorsutil::WrapErr("failed verify totp", err));
}

// Starts a set-up: replaces an unfinished one, stores the sealed secret and codes, and returns the
// secret in the clear for the QR code. CreateVerifyTotp activates it later.
Result<std::string> Service::CreateTotp(model::DBContext& ctx, const model::User& user) {
  // Taken before the read, so that two set-ups of one user at the same time do not both act on the
  // same old state.
  if (auto err = store_->LockUserTOTP(ctx, user.ID)) return Fail(Errorf("error while locking user totp: {}", err));
  auto existing = store_->GetUserTOTPByUser(ctx, user.ID);
  if (!existing && !Is(existing.error(), store::ErrEntryNotFound())) {
    return Fail(Errorf("error while getting user totp: {}", existing.error()));
  }
  // An active TOTP is never replaced here; it has to be removed through DeleteVerifyTotp first,
  // which demands a code.
  if (existing && existing->Enabled) {
    return Fail(apperror::NewValidationError("error.totp.already.enabled", "totp already enabled"));
  }
  std::string secret = Base32Encode(util::RandString(kSecretLetters));
  if (existing) {
    if (auto err = store_->RemoveUserTOTPByID(ctx, existing->ID)) {
      return Fail(Errorf("error while removing user totp: {}", err));
    }
    if (auto err = store_->DeleteAllUserTOTPReservedCodes(ctx, existing->UserID)) {
      return Fail(Errorf("error while deleting user reserved codes: {}", err));
    }
    configs_.Remove(user.ID);
  }
  auto codes = sealCodes(TOTPGenerateReservedCodes());
  if (!codes) return Fail(Errorf("error while inserting user reserved codes: {}", codes.error()));
  if (auto err = store_->InsertUserTOTPReservedCodes(ctx, user.ID, *codes)) {
    return Fail(Errorf("error while inserting user reserved codes: {}", err));
  }
  auto sealed = store_->Secrets().Seal(secret);
  if (!sealed) return Fail(sealed.error());
  model::UserTOTP rec;
  rec.UserID = user.ID;
  rec.Secret = std::move(*sealed);
  rec.CreateTime = model::Time::Now();
  if (auto err = store_->CreateUserTOTP(ctx, rec)) return Fail(err);
  return secret;
}

Result<QrCode> Service::GenerateTotpQrCode(model::DBContext&, const model::User& user, const std::string& secret) {
  auto url = TOTPGenerateURL(user.Email, secret);
  if (!url) return Fail(Errorf("failed generate totp url: {}", url.error()));
  auto qr = EncodeQR(*url);
  if (!qr) return Fail(Errorf("error while encoding url: {}", qr.error()));
  return qr;
}

// mustBeEnabled is false because a new record is not active yet. The code is checked before
// Enabled, so on an active TOTP a wrong code reports an invalid code and not the existing
// activation.
Error Service::CreateVerifyTotp(model::DBContext& ctx, const VerifyTOTPCreateParams& params) {
  auto rec = verifyMapped(ctx, params, false, true);
  if (!rec) return rec.error();
  if (rec->Enabled) return apperror::NewValidationError("error.totp.already.enabled", "totp already enabled");
  if (auto err = store_->ActivateTOTPByUser(ctx, params.UserID)) return Errorf("error while activating totp user: {}", err);
  return {};
}

Error Service::DeleteVerifyTotp(model::DBContext& ctx, const VerifyTOTPCreateParams& params) {
  auto rec = verifyMapped(ctx, params, true, true);
  if (!rec) return rec.error();
  if (auto err = store_->RemoveUserTOTPByID(ctx, rec->ID)) return Errorf("error while removing user totp: {}", err);
  if (auto err = store_->DeleteAllUserTOTPReservedCodes(ctx, rec->UserID)) {
    return Errorf("error while deleting user reserved codes: {}", err);
  }
  // Last, so that a failed removal above leaves the cached verifier, and with it the used steps,
  // in place.
  configs_.Remove(rec->UserID);
  return {};
}

// No code is demanded, only an active TOTP. The old set is deleted before the new one is inserted,
// so the two never mix.
Error Service::RenewTotpReservedCodes(model::DBContext& ctx, int64_t userID) {
  auto rec = verifyMapped(ctx, {.UserID = userID}, true, false);
  if (!rec) return rec.error();
  if (auto err = store_->DeleteAllUserTOTPReservedCodes(ctx, userID)) {
    return Errorf("error while deleting user reserved codes: {}", err);
  }
  auto codes = sealCodes(TOTPGenerateReservedCodes());
  if (!codes) return Errorf("error while inserting user reserved codes: {}", codes.error());
  if (auto err = store_->InsertUserTOTPReservedCodes(ctx, userID, *codes)) {
    return Errorf("error while inserting user reserved codes: {}", err);
  }
  return {};
}

Result<std::vector<model::UserTOTPReservedCode>> Service::GetTotpReservedCodes(model::DBContext& ctx, int64_t userID) {
  auto rec = verifyMapped(ctx, {.UserID = userID}, true, false);
  if (!rec) return Fail(rec.error());
  auto codes = store_->GetUserTOTPReservedCodes(ctx, userID);
  if (!codes) return Fail(Errorf("error while getting user reserved codes: {}", codes.error()));
  for (auto& c : *codes) {
    // Codes stored in the clear are returned as they stand; a sealed one that cannot be opened
    // fails the whole list.
    if (!pg::IsSealedSecret(c.Code)) continue;
    auto plain = store_->Secrets().Open(c.Code);
    if (!plain) return Fail(Errorf("error while getting user reserved codes: {}", plain.error()));
    c.Code = std::move(*plain);
  }
  return codes;
}

Result<std::string> Service::GetTotpReservedCodesPDF(model::DBContext& ctx, int64_t userID) {
  auto codes = GetTotpReservedCodes(ctx, userID);
  if (!codes) return Fail(Errorf("error getting reserved codes: {}", codes.error()));
  std::vector<std::string> texts;
  for (const auto& c : *codes) texts.push_back(c.Code);
  auto pdf = ReservedCodesPDF(texts);
  if (!pdf) return Fail(Errorf("error while making pdf with reserved codes: {}", pdf.error()));
  return pdf;
}

}  // namespace zc::services::otp
