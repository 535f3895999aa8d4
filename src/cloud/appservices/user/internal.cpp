/*
 * Builds and inspects the errors of the user use cases and converts a user to and from its parked
 * form, leaning on the shared error and text utilities.
 */
#include "cloud/appservices/user/internal.h"

#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/text.h"

namespace zc::appservices::user {

Error NotAuthenticated(const Error& cause) {
  return apperror::NewUnauthenticatedError("error.not.authenticated", "not authenticated", cause);
}

bool LimitReached(const Error& err) {
  return Is(err, apperror::ErrNumberOfConnectionUserSessionsExceeded()) ||
         Is(err, apperror::ErrNumberOfUserSessionsInGroupExceeded());
}

bool HasKey(const Error& err, std::string_view key) {
  return Walk(err, [&](const Error& e) {
    // A link of the chain can hold the key as a Kind or as a bare AppError, so both casts are
    // tried before the link counts as no match.
    if (auto k = std::dynamic_pointer_cast<const apperror::Kind>(e.Shared())) return k->App().Key == key;
    if (auto a = std::dynamic_pointer_cast<const apperror::AppError>(e.Shared())) return a->Key == key;
    return false;
  });
}

ParkedUser Park(const model::User& user) {
  ParkedUser p;
  p.ID = user.ID;
  p.Email = user.Email;
  p.Name = user.Name;
  // A null surname is parked as "", and Unpark turns "" back into null, so a surname stored as an
  // empty string returns as null. PhoneNumber behaves alike.
  p.Surname = user.Surname.valid ? user.Surname.value : std::string();
  p.Locale = user.Locale;
  p.Timezone = user.Timezone;
  p.PhoneNumber = user.PhoneNumber.valid ? user.PhoneNumber.value : std::string();
  return p;
}

model::User Unpark(const ParkedUser& p) {
  model::User u;
  u.ID = p.ID;
  u.Email = p.Email;
  u.Name = p.Name;
  if (!p.Surname.empty()) u.Surname = model::SqlNull<std::string>(p.Surname);
  u.Locale = p.Locale;
  u.Timezone = p.Timezone;
  if (!p.PhoneNumber.empty()) u.PhoneNumber = model::SqlNull<std::string>(p.PhoneNumber);
  return u;
}

Error Wrap(std::string_view msg, const Error& cause) { return errorsutil::WrapErr(msg, cause); }

Error CheckText(std::string_view what, std::string_view value, size_t maxBytes) {
  return util::CheckText(what, value, maxBytes);
}

}  // namespace zc::appservices::user
