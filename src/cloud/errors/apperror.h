// Errors that clients are meant to understand.
//
// An AppError carries a dotted lower-case message key ("error.bad.request"), a description, the
// joined causes that led to it and optional extra values for the client. It is placed in one of
// nine kinds, and the kind alone decides the HTTP status of the answer (see
// cloud/util/errorsutil/httperror). An AppError in no kind is an internal failure (500).
//
// Kinds and AppError are zc::ErrorImpl bodies, so they travel as zc::Error and are found with
// zc::As through any wrapper:
//
//   if (auto v = zc::As<apperror::ValidationError>(err)) Use(v->App().Key);
//   return apperror::NewNotFoundError("error.domain.not.found", "domain not found", cause)
//       .WithValue("id", std::to_string(id));
//
// A kind unwraps to the causes of its AppError, never to the AppError itself, so a test for a
// stand-alone AppError does not find a kind (only a stand-alone AppError among its causes).
//
// Predefined errors (ErrBadRequest() ...) are made once and keep their identity for the life of
// the process; compare with zc::Is. They are handed out as references to const kinds: values are
// set only on errors made for the failure at hand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace zc::apperror {

using Values = std::map<std::string, std::string>;

// The record behind every kind; also an error on its own (a stand-alone AppError).
class AppError : public zc::ErrorImpl {
 public:
  AppError(std::string key, std::string desc, zc::Error err = {})
      : Key(std::move(key)), Desc(std::move(desc)), Err(std::move(err)) {}

  std::string Key;
  std::string Desc;
  // The joined causes; nil when no non-nil cause was given.
  zc::Error Err;
  // Absent until the first value is set.
  std::optional<apperror::Values> Values;

  // "key: desc: causes", or "key: desc" without causes (an empty desc keeps its separator).
  std::string Message() const override;
  // The joined causes (never the AppError itself).
  std::vector<zc::Error> Causes() const override;
  // Creates Values when absent and sets the entry, replacing an older value.
  void SetValue(std::string key, std::string value);
};

// Common body of the nine kinds: a shared AppError and the kind's HTTP status.
class Kind : public zc::ErrorImpl {
 public:
  explicit Kind(std::shared_ptr<AppError> app) : app_(std::move(app)) {}
  std::string Message() const override { return app_->Message(); }
  std::vector<zc::Error> Causes() const override { return app_->Causes(); }
  void SetValue(std::string key, std::string value) { app_->SetValue(std::move(key), std::move(value)); }

  const AppError& App() const { return *app_; }
  virtual int Status() const = 0;

 private:
  std::shared_ptr<AppError> app_;
};

#define ZC_APPERROR_KIND(Name, status)                   \
  class Name final : public Kind {                       \
   public:                                               \
    using Kind::Kind;                                    \
    static constexpr int kStatus = status;               \
    int Status() const override { return kStatus; }      \
  };
ZC_APPERROR_KIND(ValidationError, 400)
ZC_APPERROR_KIND(UnauthenticatedError, 401)
ZC_APPERROR_KIND(PaymentRequiredError, 402)
ZC_APPERROR_KIND(ForbiddenError, 403)
ZC_APPERROR_KIND(NotFoundError, 404)
ZC_APPERROR_KIND(ConflictError, 409)
ZC_APPERROR_KIND(LimitExceededError, 413)
ZC_APPERROR_KIND(UnsupportedError, 415)
ZC_APPERROR_KIND(LoadError, 429)
#undef ZC_APPERROR_KIND

// A typed reference to an error body: converts to zc::Error, gives access to the fields and
// compares by identity. Ref<const K> is the read-only form of predefined errors.
template <class K>
class Ref {
 public:
  Ref() = default;
  explicit Ref(std::shared_ptr<K> p) : p_(std::move(p)) {}
  template <class U>
    requires std::is_convertible_v<U*, K*>
  Ref(const Ref<U>& other) : p_(other.Shared()) {}

  K* operator->() const { return p_.get(); }
  K& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  const std::shared_ptr<K>& Shared() const { return p_; }

  operator zc::Error() const { return zc::Error(std::shared_ptr<const zc::ErrorImpl>(p_)); }
  zc::Error Err() const { return *this; }
  std::string Message() const { return p_->Message(); }

  // Sets a value in the embedded AppError (as SetValue does) and returns this same error.
  const Ref& WithValue(std::string key, std::string value) const
    requires(!std::is_const_v<K>)
  {
    p_->SetValue(std::move(key), std::move(value));
    return *this;
  }

  template <class U>
  friend bool operator==(const Ref& a, const Ref<U>& b) {
    return static_cast<const void*>(a.p_.get()) == static_cast<const void*>(b.Shared().get());
  }

 private:
  std::shared_ptr<K> p_;
};

namespace detail {
std::shared_ptr<AppError> MakeAppError(std::string key, std::string desc, std::vector<zc::Error> causes);
template <class... C>
std::vector<zc::Error> CauseList(const C&... causes) {
  return std::vector<zc::Error>{zc::Error(causes)...};
}
}  // namespace detail

// Constructors of the kinds: key, description, then any number of causes (nil ones dropped).
#define ZC_APPERROR_CTOR(Name)                                                          \
  template <class... C>                                                                 \
  Ref<Name##Error> New##Name##Error(std::string key, std::string desc, const C&... causes) { \
    return Ref<Name##Error>(std::make_shared<Name##Error>(                              \
        detail::MakeAppError(std::move(key), std::move(desc), detail::CauseList(causes...)))); \
  }
ZC_APPERROR_CTOR(Validation)
ZC_APPERROR_CTOR(Unauthenticated)
ZC_APPERROR_CTOR(PaymentRequired)
ZC_APPERROR_CTOR(Forbidden)
ZC_APPERROR_CTOR(NotFound)
ZC_APPERROR_CTOR(Conflict)
ZC_APPERROR_CTOR(LimitExceeded)
ZC_APPERROR_CTOR(Unsupported)
ZC_APPERROR_CTOR(Load)
#undef ZC_APPERROR_CTOR

// A stand-alone AppError (an internal failure, answered with 500).
template <class... C>
Ref<AppError> NewAppError(std::string key, std::string desc, const C&... causes) {
  return Ref<AppError>(detail::MakeAppError(std::move(key), std::move(desc), detail::CauseList(causes...)));
}

// Failures that keep only the text of the error they are given.
// ValidationError "error.failed.execute.users.ldap.search.query" (400).
Ref<ValidationError> NewErrLdapFailedUsersSearchQueryInternalServer(const zc::Error& err);
// Stand-alone AppError "error.failed.execute.groups.ldap.search.query" (500).
Ref<AppError> NewErrLdapFailedGroupsSearchQueryInternalServer(const zc::Error& err);
// ValidationError "error.unknown.global.permission" (400).
Ref<ValidationError> NewUnknownGlobalPermValidationError(const zc::Error& err);

// "domain with id [<id>] not found": the older domain look-ups' answer when no live domain has the
// id. The text is theirs, unchanged; among its causes is the NotFoundError
// "error.domain.not.found" ("domain not found"), so an API answers it 404 like the newer layer's
// missing domain, through any wrapping. Its causes hold nothing else (not the store's
// "entry not found in store").
zc::Error NewDomainWithIDNotFound(int64_t id);
// True when err is, or wraps, an error of NewDomainWithIDNotFound.
bool IsDomainWithIDNotFound(const zc::Error& err);
// err with the not-found kind of NewDomainWithIDNotFound left out: the same text, no causes, when
// err is one; any other error (and nil) unchanged. For a caller that answers a missing domain with
// a kind of its own, which the not-found kind would otherwise outrank.
zc::Error WithoutDomainNotFoundKind(const zc::Error& err);

// The predefined errors, e.g. ErrBadRequest(): see predefined.inc for every key and description.
#define ZC_APPERROR(kind, name, key, desc) const Ref<const kind>& name();
#include "cloud/errors/predefined.inc"
#undef ZC_APPERROR

// Every predefined error, in the order of predefined.inc (for checks and documentation).
struct Predefined {
  const char* name;
  zc::Error err;
};
const std::vector<Predefined>& AllPredefined();

}  // namespace zc::apperror

// A typed reference formats as its error's text; zc::Errorf keeps it as a cause.
template <class K>
struct fmt::formatter<zc::apperror::Ref<K>> : fmt::formatter<std::string_view> {
  auto format(const zc::apperror::Ref<K>& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
