// An error that is also a REST answer of zarnexdata's services: its status, its description
// (which is also its text), the cause it wraps and the stack trace of where it was made.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace zc::http {
class ResponseWriter;
}

namespace zc::data::commonutil {

class HTTPError : public ErrorImpl {
 public:
  int Code = 0;             // the HTTP status; not part of the body
  std::string Description;  // "description"
  Error Inner;              // "inner": null without a cause
  std::string Stacktrace;   // "stacktrace"

  std::string Message() const override { return Description; }
  std::vector<Error> Causes() const override;

  // {"description":...,"inner":...,"stacktrace":...}. An inner HTTPError is written in this same
  // form; any other cause, which has no public fields, as {}; no cause as null.
  std::string JSON() const;

  // Writes the status (Code, or 500 when Code is 0 or less) and then the JSON body. A body that
  // cannot be written (the status has gone out already) is thrown as std::runtime_error, for the
  // recovery middleware to log.
  void WriteResponse(http::ResponseWriter& w) const;
};

// Code = status. With a cause, the first one is Inner and the description becomes
// "<description>: <cause's text>"; the stack trace is the cause's own when the cause is an
// HTTPError, else the stack of the calling thread at this call.
std::shared_ptr<const HTTPError> NewHTTPError(int status, std::string description, std::vector<Error> causes = {});

// The HTTPError as an Error value.
inline Error AsError(std::shared_ptr<const HTTPError> e) { return Error(std::move(e)); }

}  // namespace zc::data::commonutil
