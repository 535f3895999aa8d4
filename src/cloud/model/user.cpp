/*
 * Implements the logic of the people records: e-mail and password checks on users, one-time codes,
 * LDAP group rules, saved list settings and token expiry. The methods work on the fields of their
 * own record; fresh codes come from the random source and times from a clock. Saved list settings
 * travel through the database codec at the end, which hands both directions to the record's own
 * JSON conversion. Failures of the random source, the time zone lookup and the JSON code are
 * returned as errors, not thrown.
 */
#include "cloud/model/user.h"

#include <chrono>

#include <fmt/chrono.h>

#include "cloud/model/textutil.h"
#include "cloud/util/random.h"
#include "cloud/util/timeutil.h"
#include "common/json/codec.h"
#include "common/utf8.h"

namespace zc::model {

namespace {

// Shared by users and groups. The type is matched exactly, so "Web" finds nothing. A stored 0
// comes back as 0, which callers must keep apart from the empty result for an unset count or
// unknown type.
std::optional<int64_t> SessionCount(std::string_view clientType, const SqlNull<int64_t>& mobile,
                                    const SqlNull<int64_t>& web, const SqlNull<int64_t>& desktop) {
  const SqlNull<int64_t>* v = nullptr;
  if (clientType == "mobile") v = &mobile;
  else if (clientType == "web") v = &web;
  else if (clientType == "desktop") v = &desktop;
  if (v == nullptr || !v->valid) return std::nullopt;
  return v->value;
}

// Sizes only a history that starts empty; a stored one of another length keeps that length.
constexpr size_t kPasswordHistoryLen = 8;
constexpr size_t kOTPDigits = 6;

}  // namespace

std::optional<int64_t> User::GetSessionCountByClientType(std::string_view clientType) const {
  return SessionCount(clientType, SessionCountMobile, SessionCountWeb, SessionCountDesktop);
}

namespace {

// A character no mail address holds: a control character (C0, DEL, C1) or a blank, ASCII or
// Unicode's (no-break and wide spaces, line and paragraph separators).
bool NoAddressHolds(char32_t c) {
  // The first range takes in the space (0x20), the second ends at the no-break space (0xa0).
  return c <= 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

bool NamesAnAddress(std::string_view email) {
  const size_t at = email.find('@');
  // Demands exactly one "@" with text on both sides. For "a@", at is 1 and at + 1 equals the size
  // 2, so it is refused.
  if (at == std::string_view::npos || at == 0 || at + 1 >= email.size() ||
      email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  // Goes by code point, not by byte: "à" is C3 A0 in UTF-8, and a byte test would take its A0 for
  // a no-break space.
  for (size_t i = 0; i < email.size();) {
    char32_t c = 0;
    const size_t n = utf8::Decode(email, i, c);
    if (n == 0) {
      ++i;  // not UTF-8: left to the checks of the text itself
      continue;
    }
    if (NoAddressHolds(c)) return false;
    i += n;
  }
  return true;
}

bool User::IsEmailEqual(std::string_view email) const {
  return text::ToLower(text::TrimSpace(Email)) == text::ToLower(text::TrimSpace(email));
}

std::string User::LastActivityTimeUTCString() const {
  if (!LastActivityTime) return "";
  return LastActivityTime->FormatRFC3339();
}

// A source id of 0 counts as no directory, and an empty login as no login.
bool User::IsRerozLdapUser() const {
  return LdapSourceId && *LdapSourceId != 0 && LdapLogin && !LdapLogin->empty();
}

bool User::IsReveDUUser() const { return ReveDUID.valid && !ReveDUID.value.empty(); }

// Looks only at whether an id is set, so a set but empty one counts too, unlike in IsReveDUUser.
bool User::IsOAuthEnabled() const {
  return VkID.valid || FacebookID.valid || GoogleID.valid || AppleID.valid || OktaID.valid;
}

bool User::IsSocialNetworkEnabled() const { return GoogleID.valid || FacebookID.valid || VkID.valid; }

bool User::IsEqualPhoneNumber(std::string_view phone) const {
  return PhoneNumber.valid && PhoneNumber.value == phone;
}

bool User::IsPhoneExists() const { return PhoneNumber.valid; }

bool User::HasEmail() const { return !text::TrimSpace(Email).empty(); }

bool User::IsPopulated() const {
  return !Name.empty() && !Password.empty() && !Salt.empty() && !Email.empty() && !Locale.empty();
}

void User::AddOldPassword(const std::string& hash) {
  if (OldPasswords.empty()) OldPasswords.assign(kPasswordHistoryLen, "");
  // Runs from the end so that each entry is moved on before it is overwritten; the oldest drops
  // out. With three places, [c, b, a] and a new d give [d, c, b]. The hash must not refer to an
  // element of this list, since the shift moves them.
  for (size_t i = OldPasswords.size() - 1; i > 0; --i) OldPasswords[i] = std::move(OldPasswords[i - 1]);
  OldPasswords[0] = hash;
}

// Compares whole hash strings. The empty entries that pad a young history match an empty hash.
bool User::IsPasswordUsed(std::string_view hash) const {
  return std::find(OldPasswords.begin(), OldPasswords.end(), hash) != OldPasswords.end();
}

// ---- one-time codes ----

Result<OTP> NewOTP(int lifetimeSec) {
  auto code = util::RandomNumbers(kOTPDigits);
  if (!code) return Fail(code.error());
  OTP otp;
  otp.Code = std::move(*code);
  otp.ExpiresAt = Time::Now() + std::chrono::seconds(lifetimeSec);
  // Kept so that GenAndSetNewCode can renew the code for the same span.
  otp.ExpireIntervalSec = lifetimeSec;
  return otp;
}

// At the exact moment of expiry the code still counts as valid.
bool OTP::IsExpired() const { return Time::Now() > ExpiresAt; }

// The send count is left alone, so it runs on across renewed codes.
Error OTP::GenAndSetNewCode() {
  auto code = util::RandomNumbers(kOTPDigits);
  if (!code) return code.error();
  Code = std::move(*code);
  ExpiresAt = Time::Now() + std::chrono::seconds(ExpireIntervalSec);
  return {};
}

// ---- groups ----

std::optional<int64_t> UserGroup::GetSessionCountByClientType(std::string_view clientType) const {
  return SessionCount(clientType, SessionCountMobile, SessionCountWeb, SessionCountDesktop);
}

bool IsLdapGroup(const UserGroup* g) { return g != nullptr && g->Type.value_or("") == "ldap"; }

bool IsCanUpdate(const UserGroup* g, const UserGroupUpdateParams& p) {
  // Also lets a null group through with true, which is why g can be dereferenced below.
  if (!IsLdapGroup(g)) return true;
  if (!p.Name.empty() && p.Name != g->Name) return false;
  return !p.IsDefaultGroup;
}

// ---- settings ----

Result<const date::time_zone*> UserNotifySettings::GetTimezoneLocation() const {
  auto zone = util::LoadLocation(Timezone);
  if (!zone) return Fail(Errorf("failed parse timezone with error: {}", zone.error()));
  return *zone;
}

Error UserPreDefinedAPIData::Scan(const std::any& value) {
  std::string_view bytes;
  // Owns the copied bytes that the view points into, so it has to live until parsing is done.
  std::string holder;
  // The pointer form of any_cast gives null for another type instead of throwing, so the types can
  // be tried in turn.
  if (const auto* s = std::any_cast<std::string>(&value)) {
    bytes = *s;
  } else if (const auto* b = std::any_cast<std::vector<uint8_t>>(&value)) {
    holder.assign(b->begin(), b->end());
    bytes = holder;
  } else {
    // Allocated once and never freed, so it stays valid even while other statics are destroyed at
    // exit.
    static const Error& kErr = *new Error(NewError("type assertion to []byte failed"));
    return kErr;
  }
  return zc::json::UnmarshalInto(bytes, *this);
}

Result<std::string> UserPreDefinedAPIData::Value() const { return zc::json::Marshal(*this); }

const std::vector<std::string>& UserPredefinedAPISetting::Columns() {
  static const std::vector<std::string> cols{"id", "user_id", "operation_id", "data", "create_time"};
  return cols;
}

const std::vector<std::string>& UserTOTP::Columns() {
  static const std::vector<std::string> cols{"id", "user_id", "secret", "enabled", "create_time"};
  return cols;
}

const std::vector<std::string>& UserTOTPReservedCode::Columns() {
  static const std::vector<std::string> cols{"id", "user_id", "code"};
  return cols;
}

Result<UserPredefinedAPISetting> NewUserPredefinedAPISetting(int64_t userID, std::string operationID,
                                                             std::vector<Param> sorts, std::vector<Param> filters,
                                                             std::vector<Param> searches) {
  UserPredefinedAPISetting s;
  s.UserID = userID;
  s.OperationID = std::move(operationID);
  s.Data = UserPreDefinedAPIData{std::move(sorts), std::move(filters), std::move(searches)};
  s.CreateTime = Time::Now();
  return s;
}

bool TokenConfirm::IsExpired() const { return IsExpiredAt(util::TimeMachineTimeNow()); }

// TTL is in nanoseconds: created at 12:00:00 with 60,000,000,000, a token is still good at
// 12:01:00 and expired just after.
bool TokenConfirm::IsExpiredAt(Time now) const { return Created + std::chrono::nanoseconds(TTL) < now; }

std::vector<int64_t> GetIDs(const IDGettersList& list) {
  std::vector<int64_t> ids;
  const int n = list.Len();
  // A negative length would turn into a huge unsigned size and make reserve throw.
  ids.reserve(n > 0 ? n : 0);
  for (int i = 0; i < n; ++i) ids.push_back(list.GetID(i));
  return ids;
}

std::string UserCreateInternalParams::GetEmail() const {
  std::string e(text::TrimSpace(Email));
  return isEmailCaseSensitive_ ? e : text::ToLower(e);
}

std::shared_ptr<globalroles::UserPermissionResponse> UserPermissionResponseFromRoleAndUser(
    globalroles::UserPermissionResponse fromRoles, const User& user) {
  auto resp = std::make_shared<globalroles::UserPermissionResponse>(std::move(fromRoles));
  // Only ever withdraws the right; for other users the value from the roles stands.
  if (user.IsRerozLdapUser() || user.IsReveDUUser()) resp->CanChangePassword = false;
  return resp;
}

}  // namespace zc::model

void zc::pg::Codec<zc::model::UserPreDefinedAPIData>::Encode(const zc::model::UserPreDefinedAPIData& v, Arg& out) {
  auto text = v.Value();
  if (!text) {
    // The error travels in the argument because Encode returns nothing; data is then left unset.
    out.err = text.error();
    return;
  }
  out.data = std::move(*text);
}

zc::Error zc::pg::Codec<zc::model::UserPreDefinedAPIData>::Decode(std::string_view text,
                                                                   zc::model::UserPreDefinedAPIData& out) {
  // Wrapped as std::string because Scan does not recognise a string_view.
  return out.Scan(std::any(std::string(text)));
}

ZC_JSON_INSTANTIATE(zc::model::User);
ZC_JSON_INSTANTIATE(zc::model::DomainSubscription);
ZC_JSON_INSTANTIATE(zc::model::UserPreDefinedAPIData);
ZC_JSON_INSTANTIATE(zc::model::UserPredefinedAPISetting);
ZC_JSON_INSTANTIATE(zc::model::UserTOTP);
ZC_JSON_INSTANTIATE(zc::model::UserTOTPReservedCode);
ZC_JSON_INSTANTIATE(zc::model::UserSession);
