/*
 * Gives AppErrors their text, causes and values, and creates the errors that are recognised by
 * identity. The constructors in the header pass through MakeAppError, which joins the causes into
 * one error. Predefined errors and the missing-domain kind are instead made once on first use and
 * never freed, so a reference to them stays valid even while the process shuts down.
 */
#include "cloud/errors/apperror.h"

namespace zc::apperror {

std::string AppError::Message() const {
  if (Err) return Key + ": " + Desc + ": " + Err.Message();
  return Key + ": " + Desc;
}

std::vector<zc::Error> AppError::Causes() const {
  // At most one element: the causes were already joined into Err.
  if (Err) return {Err};
  return {};
}

void AppError::SetValue(std::string key, std::string value) {
  if (!Values) Values.emplace();
  (*Values)[std::move(key)] = std::move(value);
}

namespace detail {
std::shared_ptr<AppError> MakeAppError(std::string key, std::string desc, std::vector<zc::Error> causes) {
  return std::make_shared<AppError>(std::move(key), std::move(desc), zc::Join(std::move(causes)));
}
}  // namespace detail

Ref<ValidationError> NewErrLdapFailedUsersSearchQueryInternalServer(const zc::Error& err) {
  return NewValidationError("error.failed.execute.users.ldap.search.query", err.Message());
}

Ref<AppError> NewErrLdapFailedGroupsSearchQueryInternalServer(const zc::Error& err) {
  return NewAppError("error.failed.execute.groups.ldap.search.query", err.Message());
}

Ref<ValidationError> NewUnknownGlobalPermValidationError(const zc::Error& err) {
  return NewValidationError("error.unknown.global.permission", err.Message());
}

namespace {
// The kind that every NewDomainWithIDNotFound carries: one error, so that it is found by identity.
const zc::Error& DomainNotFoundKind() {
  // Making this anew per call would give each error its own identity, and the zc::Is test in
  // IsDomainWithIDNotFound would fail.
  static const zc::Error& kind = *new zc::Error(NewNotFoundError("error.domain.not.found", "domain not found").Err());
  return kind;
}
}  // namespace

zc::Error NewDomainWithIDNotFound(int64_t id) {
  return zc::WrapWithText(fmt::format("domain with id [{}] not found", id), {DomainNotFoundKind()});
}

bool IsDomainWithIDNotFound(const zc::Error& err) { return err && zc::Is(err, DomainNotFoundKind()); }

zc::Error WithoutDomainNotFoundKind(const zc::Error& err) {
  if (!IsDomainWithIDNotFound(err)) return err;
  // Only the text is carried over; wrapping err would leave the kind reachable through the causes.
  return zc::NewError(err.Message());
}

namespace {
template <class K>
Ref<const K> MakePredefined(const char* key, const char* desc) {
  // An AppError is its own body, while a kind needs one more object around the shared AppError.
  if constexpr (std::is_same_v<K, AppError>) {
    return Ref<const K>(detail::MakeAppError(key, desc, {}));
  } else {
    return Ref<const K>(std::make_shared<K>(detail::MakeAppError(key, desc, {})));
  }
}
}  // namespace

// predefined.inc is expanded twice: here into one accessor per entry, and in AllPredefined into
// the table rows.
#define ZC_APPERROR(kind, name, key, desc)                                          \
  const Ref<const kind>& name() {                                                   \
    static const auto& err = *new Ref<const kind>(MakePredefined<kind>(key, desc)); \
    return err;                                                                     \
  }
#include "cloud/errors/predefined.inc"
#undef ZC_APPERROR

const std::vector<Predefined>& AllPredefined() {
  // The rows call the accessors, so each err is the same object that the accessor gives out.
  static const auto& all = *new std::vector<Predefined>{
#define ZC_APPERROR(kind, name, key, desc) {#name, name()},
#include "cloud/errors/predefined.inc"
#undef ZC_APPERROR
  };
  return all;
}

}  // namespace zc::apperror
