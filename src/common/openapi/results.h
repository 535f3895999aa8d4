// What the typed operations of a generated client stand on (`zc_openapi(... CLIENT_GROUPS)`):
// each operation has a parameters record, a reader and one result record per status the
// document declares, and returns its success result or an error.
//
//   auto got = backend.Private->GetAuthClaims(&params);            // Result<GetAuthClaimsOK>
//   if (got) use(got->Payload);
//   else if (auto no = zc::As<private_::GetAuthClaimsUnauthorized>(got.error())) ...  // 401
//   else if (auto api = zc::As<zc::openapi::APIError>(got.error())) api->Code ...    // another status
//
// A declared status other than the success status comes back as the call's error, and that
// error IS the status's result record: every result derives from zc::ErrorImpl, so zc::As finds
// it with its payload. A status the operation does not declare gives an APIError; a failure to
// send, or an answer that does not decode, the transport's or the decoder's error. A reader
// yields exactly its operation's success type and options change the operation, never its
// reader, so a success result of another type cannot come back. Results and
// failures read as the generated clients of the other programs write them
// ("[GET /secured/auth/zarnexnet][401] getAuthClaimsUnauthorized",
// "[GET /heartbeat] healthcheck (status 503): ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "common/openapi/client.h"

namespace zc::openapi {

// The requests' limit when the caller sets none.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};

// ---- the format registry ----

// The named string formats against which records are validated.
class Formats {
 public:
  virtual ~Formats() = default;
  // Whether text is of the format; a format the registry does not know passes.
  virtual bool Validates(std::string_view format, std::string_view text) const;
};
// The registry of the usual formats ("uuid").
std::shared_ptr<const Formats> DefaultFormats();
// A UUID in one of its usual text forms: 8-4-4-4-12 hex digits, the same after "urn:uuid:" (any
// case) or within braces, or 32 hex digits; hex digits of either case.
bool IsUUID(std::string_view text);

// ---- validation failures ----

// One failure: code 602 for a missing value ("%s in %s is required"), 601 for a value not of its
// format ("%s in %s must be of type %s: %q").
class ValidationError final : public ErrorImpl {
 public:
  ValidationError(int code, std::string name, std::string in, std::string message)
      : code_(code), name_(std::move(name)), in_(std::move(in)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int Code() const { return code_; }
  const std::string& Name() const { return name_; }
  const std::string& In() const { return in_; }
  // The same failure with prefix and "." before its name and its text.
  Error Prefixed(std::string_view prefix) const;

 private:
  int code_;
  std::string name_, in_, message_;
};

// Several failures (code 422): "validation failure list" and, when it holds any, ":" and each
// failure's text on a line of its own.
class CompositeError final : public ErrorImpl {
 public:
  CompositeError(std::string message, std::vector<Error> errors) : message_(std::move(message)), errors_(std::move(errors)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return errors_; }
  int Code() const { return 422; }
  const std::vector<Error>& Errors() const { return errors_; }
  // The same list with each failure prefixed (see ValidationError::Prefixed).
  Error Prefixed(std::string_view prefix) const;

 private:
  std::string message_;
  std::vector<Error> errors_;
};

Error RequiredError(std::string_view name, std::string_view in);
Error InvalidTypeError(std::string_view name, std::string_view in, std::string_view type, std::string_view value);
// Nil for no failures, else one CompositeError "validation failure list" holding them in order.
Error CompositeValidationError(std::vector<Error> failures);
// A failure of a member record or list, named under the member: a single failure with prefix and
// "." in front; a composite with each of its failures so; another error unchanged. An empty
// prefix leaves it as it is.
Error PrefixFailure(const Error& err, std::string_view prefix);
// The first single failure of an error (the error itself when it is one, else the first inside a
// composite, depth first); nil when none.
Error FirstFailure(const Error& err);
// Go's %q of a text: within double quotes, with \" \\ \n \r \t and \x.. for other control bytes.
std::string Quote(std::string_view text);

// ---- operations ----

// What one call hands to the transport. An option (ClientOption of each group) may change any of
// it before it is sent.
struct ClientOperation {
  std::string ID;                               // the operation id ("getAuthClaims")
  std::string Method;                           // "GET"
  std::string PathPattern;                      // "/dashboards/{dashboardId}"
  std::vector<std::string> ProducesMediaTypes;  // sent as Accept
  std::vector<std::string> ConsumesMediaTypes;  // the first names the body's type
  std::vector<std::string> Schemes;
  RequestEditorFn AuthInfo;                     // the caller's credentials; empty for none
  std::optional<zc::Context> Context;           // the caller's; absent: a background context
  std::shared_ptr<const httpclient::Client> Client;  // instead of the transport's own, when set
};

// The request of one call as its parameters record writes it.
struct ClientRequest {
  std::chrono::nanoseconds timeout{0};
  std::vector<std::pair<std::string, std::string>> path;  // {name} -> text
  Query query;
  std::optional<std::string> body;  // JSON, when a body is set
};

// A status the operation does not declare: "%s (status %d): %s", the operation's name ("[GET
// /heartbeat] healthcheck"), the status and the answer's body (its first 1 KiB).
class APIError final : public ErrorImpl {
 public:
  APIError(std::string operation_name, httpclient::Response response)
      : OperationName(std::move(operation_name)), Code(response.status_code), Response(std::move(response)) {}
  std::string Message() const override;
  bool IsCode(int code) const { return Code == code; }

  std::string OperationName;
  int Code;
  httpclient::Response Response;
};

// How an answer's body is read, by its media type: JSON (also when the answer names none) or
// plain text; another type is an error ("no consumer: ...").
enum class Decoder { kJSON, kText };
Result<Decoder> DecoderFor(const httpclient::Response& resp);

// Builds the request (path values escaped below the transport's base path, the query, the body
// in the first consumed media type, Accept from the produced ones), bounds it by the timeout with
// the operation's context, runs the credentials and sends through the operation's client or the
// transport's.
Result<httpclient::Response> Submit(const ClientBase& transport, const ClientOperation& op, ClientRequest req);

// Whether a body holds no JSON value at all: the end of the input, which a reader takes as an
// empty payload (the fresh record, or the list left absent).
bool EmptyBody(std::string_view body);

// The base of every result record: its fixed status and the texts.
class ResultBase : public ErrorImpl {
 public:
  virtual int Code() const = 0;
  bool IsCode(int code) const { return code == Code(); }
  bool IsSuccess() const { return Code() >= 200 && Code() <= 299; }
  bool IsRedirect() const { return Code() >= 300 && Code() <= 399; }
  bool IsClientError() const { return Code() >= 400 && Code() <= 499; }
  bool IsServerError() const { return Code() >= 500 && Code() <= 599; }
  // "[GET /secured/auth/zarnexnet][401] getAuthClaimsUnauthorized" (and " " with the payload's
  // JSON for a result with a body); Error and String give the same text.
  virtual std::string String() const = 0;
  std::string Error() const { return String(); }
  std::string Message() const override { return String(); }
};

}  // namespace zc::openapi
