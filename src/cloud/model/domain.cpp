/*
 * Cleans and completes the input of domain creation, looks up permissions per domain, and converts
 * a map position to and from PostgreSQL text. ValidateAndClean edits the parameters in place and
 * reads the package defaults, which must be set by then. The Nullable getters turn the cleaned
 * strings into optionals, so that an empty string becomes an absent value. Key generation is a
 * separate step that validation does not trigger.
 */
#include "cloud/model/domain.h"

#include "cloud/model/textutil.h"
#include "cloud/util/timeutil.h"
#include "common/crypto/encryption.h"
#include "common/json/codec.h"

namespace zc::model {

// While these are still 0, a limit left at 0 stays 0, because ApplyLimitDefault then replaces 0
// with 0.
int64_t DefaultMMSize = 0;
int64_t DefaultEmailLimit = 0;
int DefaultEventLimit = 0;

namespace {

constexpr size_t kMaxDomainNameBytes = 100;

// With a default of 500, an input of -1 becomes 0, 0 becomes 500 and 20 stays 20. Run it once per
// value: a second pass would turn the 0 made from -1 into 500.
template <class I>
void ApplyLimitDefault(I& v, I def) {
  if (v < 0) v = 0;
  else if (v == 0) v = def;
}

std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::string Domain::GetRegion() const {
  if (Region && !Region->empty()) return *Region;
  return "common";
}

Error DomainCreateParams::ValidateAndClean() {
  // Trimming comes first so that a name of blanks alone counts as empty and outer blanks do not
  // use up the length limit, which counts bytes, not characters.
  DomainName = std::string(text::TrimSpace(DomainName));
  if (DomainName.empty()) return apperror::NewValidationError("error.domain.name.cant.be.blank", "");
  if (DomainName.size() > kMaxDomainNameBytes) {
    return apperror::NewValidationError("error.domain.name.too.long", "domain name exceeds the maximum allowed length");
  }
  if (DomainType != DomainTypeManaged && DomainType != DomainTypeVMSOnSite && DomainType != DomainTypeTunnelDevice &&
      DomainType != DomainTypeCorvial) {
    // Allocated once and never destroyed, so the reference stays valid even while other statics
    // are torn down at exit.
    static const Error& kUnknownType = *new Error(NewError("unknown domain type"));
    return kUnknownType;
  }
  if (CreatedAt.IsZero()) CreatedAt = util::TimeMachineTimeNow();
  NodeName = std::string(text::TrimSpace(NodeName));
  ApplyLimitDefault(MMSize, DefaultMMSize);
  ApplyLimitDefault(EmailLimit, DefaultEmailLimit);
  ApplyLimitDefault(EventLimit, DefaultEventLimit);
  return {};
}

std::optional<std::string> DomainCreateParams::NullablePrivateKey() const { return NonEmpty(PrivateKey); }
std::optional<std::string> DomainCreateParams::NullablePublicKey() const { return NonEmpty(PublicKey); }
std::optional<std::string> DomainCreateParams::NullableArchivePath() const { return NonEmpty(ArchivePath); }
std::optional<std::string> DomainCreateParams::NullableArchivePassword() const {
  return NonEmpty(ArchivePasswordEncrypted);
}
std::optional<std::string> DomainCreateParams::NullableRegion() const { return NonEmpty(Region); }
// Unlike the other getters, this one keeps an empty string: only a null pointer gives an absent
// value.
std::optional<std::string> DomainCreateParams::NullableDescription() const {
  if (!Description) return std::nullopt;
  return *Description;
}

Error DomainCreateParams::WithKeys() {
  auto keys = encryption::CreateRSAKeys();
  if (!keys) return keys.error();
  // Reached only after generation succeeded, so a failure leaves both earlier keys as they were.
  PrivateKey = keys->private_pem;
  PublicKey = keys->public_pem;
  return {};
}

std::vector<int64_t> AccessDomainIDsWithPerms::GetDomainIDs() const {
  std::vector<int64_t> ids;
  ids.reserve(size());
  for (const auto& [id, perms] : *this) ids.push_back(id);
  return ids;
}

// An unknown id gives an empty list, the same result as a known id without permissions; find is
// used because it adds no entry.
std::vector<domainroles::DomainPermName> AccessDomainIDsWithPerms::GetDomainPerm(int64_t domainID) const {
  auto it = find(domainID);
  if (it == end()) return {};
  return it->second;
}

#define ZC_QUOTA_ERROR(Name, key)                                                 \
  const apperror::Ref<apperror::LimitExceededError>& Name() {                     \
    static const auto& err = *new auto(apperror::NewLimitExceededError(key, "")); \
    return err;                                                                   \
  }
ZC_QUOTA_ERROR(ErrMonthlyQuotaExceeded, "monthly quota exceeded")
ZC_QUOTA_ERROR(ErrDailyQuotaExceeded, "daily quota exceeded")
ZC_QUOTA_ERROR(ErrFixedQuotaExceeded, "fixed quota exceeded")
#undef ZC_QUOTA_ERROR

}  // namespace zc::model

ZC_JSON_INSTANTIATE(zc::model::Domain);
ZC_JSON_INSTANTIATE(zc::model::DomainField);
ZC_JSON_INSTANTIATE(zc::model::DomainEvent);
ZC_JSON_INSTANTIATE(zc::model::DomainNeedSecuritySync);
ZC_JSON_INSTANTIATE(zc::model::DeleteDomainEvent);
ZC_JSON_INSTANTIATE(zc::model::DomainsEvent);

void zc::pg::Codec<zc::model::Point>::Encode(const zc::model::Point& v, Arg& out) {
  Arg x, y;
  Codec<double>::Encode(v.X, x);
  Codec<double>::Encode(v.Y, y);
  out.data = "(" + x.data + "," + y.data + ")";
}

zc::Error zc::pg::Codec<zc::model::Point>::Decode(std::string_view text, zc::model::Point& out) {
  const size_t comma = text.find(',');
  // The length test runs first because front and back need a non-empty view; the shortest accepted
  // form has five characters, as in "(0,0)".
  if (text.size() < 5 || text.front() != '(' || text.back() != ')' || comma == std::string_view::npos) {
    return NewError("pg: cannot read point \"" + std::string(text) + "\"");
  }
  zc::model::Point p;
  if (auto err = Codec<double>::Decode(text.substr(1, comma - 1), p.X); err) return err;
  // For "(1.5,2)" the size is 7 and the comma is at 4, so X is read from 3 characters at 1 and Y
  // from 7 - 4 - 2 = 1 character at 5.
  if (auto err = Codec<double>::Decode(text.substr(comma + 1, text.size() - comma - 2), p.Y); err) return err;
  // Assigned only when both numbers were read, so a failed decode leaves the caller's point
  // unchanged.
  out = p;
  return Error();
}
