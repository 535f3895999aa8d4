// The error answer of the HTTP APIs: {"code", "description", "key", "values"}.
//
// AppErrToHttpErr maps a service error to its answer by the kind of AppError it carries; any
// error without a kind becomes the 500 answer "internal.server.error", so an internal text never
// reaches a client.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace zc::http {
class ResponseWriter;
}

namespace zc::httperror {

// The Retry-After of a 503 answer: a neighbour that restarts is back within a second or two.
inline constexpr const char* kRetryAfterSeconds = "1";

class HTTPError : public zc::ErrorImpl {
 public:
  HTTPError() = default;
  HTTPError(int code, std::string description, std::string key)
      : Code(code), Description(std::move(description)), Key(std::move(key)) {}

  int Code = 0;                                                // "code"
  std::string Description;                                     // "description"
  std::string Key;                                             // "key"
  std::optional<std::map<std::string, std::string>> Values;  // "values", left out when empty

  // "status code: %d with key: %s, with description: %s".
  std::string Message() const override;

  bool IsNotFoundError() const { return Code == 404; }
  bool IsNotBadRequestError() const { return Code == 400; }
  bool IsForbiddenError() const { return Code == 403; }
  bool IsInternalServerError() const { return Code == 500; }

  void SetValue(std::string key, std::string value);
  HTTPError& WithValue(std::string key, std::string value);
  // Copies every pair of values (nothing for an absent map).
  HTTPError& WithValues(const std::optional<std::map<std::string, std::string>>& values);

  // The answer body: one JSON object, members in the order code, description, key, values
  // (values sorted by key, left out when empty), with <, > and & written as \u003c, \u003e and
  // \u0026, followed by a line feed.
  std::string Body() const;
  // The status to write: Code, or 500 when Code is zero or negative.
  int Status() const { return Code > 0 ? Code : 500; }

  // Sets Content-Type to "application/json" (replacing any earlier value), and Retry-After to
  // kRetryAfterSeconds for a 503, writes Status() and then Body(). Returns the error of the body
  // write.
  zc::Error WriteResponse(zc::http::ResponseWriter& w) const;
};

// Maps an error to its answer. Kind tests run in this fixed order, each looking at the error and
// then into its causes, depth first: UnauthenticatedError 401, ForbiddenError 403, NotFoundError
// 404, ValidationError 400, LoadError 429, PaymentRequiredError 402, UnsupportedError 415,
// LimitExceededError 413; then an error whose chain holds zc::ErrUnavailable() (the database or
// Redis could not be reached: common/unavailable.h) gives 503 "service.unavailable" (key and
// description), answered with "Retry-After: 1"; then stand-alone AppError 500 (its key,
// description "internal.server.error"), ConflictError 409. An error carrying an HTTPError gives
// that very HTTPError (not a copy); anything else gives 500 "internal.server.error". Values are
// copied. Never null.
std::shared_ptr<HTTPError> AppErrToHttpErr(const zc::Error& err);

}  // namespace zc::httperror
