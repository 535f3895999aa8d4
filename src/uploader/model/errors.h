// The error of an upload-service operation: an HTTP status and the description the client sees.
//
// An HTTPError travels as a zc::Error; wrapping it (Errorf) keeps it findable with HTTPErrorOf, so
// the answer carries its status and its own description rather than the wrapping text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::uploader::model {

class HTTPError : public ErrorImpl {
 public:
  HTTPError(int status, std::string description) : status_(status), description_(std::move(description)) {}
  std::string Message() const override { return description_; }

  // The status as answered: a status that is not positive is 500.
  int Status() const { return status_ > 0 ? status_ : 500; }
  const std::string& Description() const { return description_; }
  // The diagnostic member of the answer body. Kept empty: the body never reveals where in the
  // service an error arose.
  std::string StackTrace() const { return {}; }

 private:
  int status_;
  std::string description_;
};

Error NewHTTPError(int status, std::string description);

// A failure of the metadata database, marked where the store hands it on. Its text (the server's
// address, libpq's and the server's own messages) is the cause's, for the service's log; an answer
// puts kDatabaseFailed in its place, after the texts of the steps that wrap it.
class DatabaseFailure final : public ErrorImpl {
 public:
  explicit DatabaseFailure(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
};
inline constexpr std::string_view kDatabaseFailed = "the database failed";
// err marked as a failure of the database; nil stays nil.
Error DatabaseFailed(Error err);

// err, marked as the failure of a request that left a step of its own done (its undoing could
// not be made: the database away): it is answered 500 however the database failed, as sending
// the request again would not find things as they were before it. nil stays nil.
Error LeftDone(Error err);

// Whether err is a failure of the database that could not be reached (connecting failed, the
// server would not yet take a session, a session lost while nothing of the request was done
// there): a DatabaseFailure whose chain carries zc::ErrUnavailable.
bool DatabaseUnreachable(const Error& err);

// The HTTPError that err is or wraps; null when none.
std::shared_ptr<const HTTPError> HTTPErrorOf(const Error& err);

// The status and description that answer err: an HTTPError's own, else err's whole text with the
// text of each DatabaseFailure in it replaced by kDatabaseFailed, with 503 when the database
// could not be reached (DatabaseUnreachable, not LeftDone: nothing was done, the request may
// come again) and 500 otherwise.
struct ErrorAnswer {
  int status = 500;
  std::string description;
};
ErrorAnswer ConvertHTTPErrorToResponse(const Error& err);

// The JSON body of an error answer: {"description":...,"inner":null,"stacktrace":""} and a line
// feed; <, > and & are not escaped.
std::string HTTPErrorBody(const std::string& description);

}  // namespace zc::uploader::model
