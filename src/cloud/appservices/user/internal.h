// Helpers shared by the use cases of the user application service.
#pragma once

#include <string>
#include <string_view>

#include "cloud/appservices/user/service.h"
#include "cloud/errors/apperror.h"
#include "common/error.h"

namespace zc::appservices::user {

// The longest name, title, phone number or time zone a profile keeps, in bytes.
inline constexpr size_t kMaxNameBytes = 256;

// Trimmed and lower-cased.
std::string NormalizeEmail(std::string_view email);

// 401 "error.not.authenticated" ("not authenticated") with its cause.
Error NotAuthenticated(const Error& cause);

// Whether err carries an application error with key, as a kind or a bare one.
bool HasKey(const Error& err, std::string_view key);

// Whether err is a refusal for the user's sessions limit (his own or his group's): the user is
// then mailed a way to close his sessions.
bool LimitReached(const Error& err);

// "<msg>; error: <cause>", keeping the cause in the chain (nil for a nil cause).
Error Wrap(std::string_view msg, const Error& cause);

// Outside text bound for the store or the directory: at most maxBytes bytes of valid UTF-8
// without NUL bytes. nil when it is.
Error CheckText(std::string_view what, std::string_view value, size_t maxBytes);

// The parked form of a user (no password); the user as far as the parked form tells it.
ParkedUser Park(const model::User& user);
model::User Unpark(const ParkedUser& parked);

// The longest e-mail address (RFC 5321), password and one-time code that are looked at.
inline constexpr size_t kMaxEmailBytes = 320;
inline constexpr size_t kMaxPasswordBytes = 1024;
inline constexpr size_t kMaxCodeBytes = 64;

}  // namespace zc::appservices::user
