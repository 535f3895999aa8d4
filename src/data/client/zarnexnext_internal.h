// What the sources of the VMS web-server client share: the bridge call, the plain requests, the
// escaping of path values, the memo keys and the reading of replies. For the client's .cpp files
// only (it includes Boost.JSON).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "common/json/record.h"
#include "common/log.h"
#include "data/client/zarnexnext.h"

namespace zc::data::client::zn {

// The process logger with the field "where".
log::Logger Where(std::string_view routine);
// A memo key of a prefix and its parts: each part with "\" and "|" escaped, joined by "|", so that
// no two different inputs share a key.
std::string Key(std::string_view prefix, std::initializer_list<std::string_view> parts);

// The texts of one request's failures, each with one "{}" for the cause (the status text's "{}"
// is the status code; unless bare_status, it is followed by ". " and the web-server error, which
// it wraps).
struct Messages {
  std::string_view marshal, create, send, status, read;
  bool bare_status = false;
};

// What a call to a web server sends: the user's token as "Authorization: Bearer" when not empty,
// with "X-Token-Type" when that is not empty either.
struct Auth {
  Auth() = default;
  Auth(std::string_view token, std::string_view token_type = {}) : token(token), token_type(token_type) {}  // NOLINT
  std::string_view token;
  std::string_view token_type;
};

// pattern (one "{}") filled with the cause's text; the cause stays retrievable.
Error Wrap(std::string_view pattern, const Error& cause);
// The status failure of m for code.
Error StatusError(const Messages& m, int code);

// A request to a web server bound to ctx, with a success reply's body held to max bytes. Status
// failures are left to the caller. A transport failure's text has every occurrence of secret
// (and of its query-escaped form) blanked out.
Result<httpclient::Response> Send(const httpclient::Client& http, const Context& ctx, httpclient::Request req,
                                  size_t max_bytes, std::string_view secret = {});

// The body of a bridge call: {"data": data, "method": method} and, when given, the members of
// extra after them.
std::string BridgeBody(std::string_view method, const boost::json::object& data,
                       const boost::json::object& extra = {});
// The bridge call: body posted to the bridge URL without a Content-Type; status 200 only; the
// reply's body.
Result<std::string> Bridge(const httpclient::Client& http, const Context& ctx, std::string_view url,
                           std::string body, const Auth& auth, size_t max_bytes, const Messages& m);

// A GET of a plain endpoint: status 200 only; the reply's body.
Result<std::string> Get(const httpclient::Client& http, const Context& ctx, std::string_view url, const Auth& auth,
                        size_t max_bytes, const Messages& m);

// The URL with its scheme completed: "//..." gets "https:", a URL that does not begin with
// "http" gets "http://".
std::string CompleteScheme(std::string url);
// base + "/" + rest, without doubling a "/" that ends base.
std::string JoinBase(std::string_view base, std::string_view rest);
// A value put into a URL path: each "/"-separated segment escaped as a path segment. Error:
// ErrUnsafePathValue() for a "." or ".." segment.
Result<std::string> PathValue(std::string_view value);
// ErrUnsafePathValue() when any of values has a "." or ".." segment; nil otherwise.
Error CheckPathValues(std::initializer_list<std::string_view> values);

// The JSON of a reply that must hold some: an empty text fails ("unexpected end of JSON input").
Result<boost::json::value> ParseStrict(std::string_view text);
// The JSON of a web server's reply as ParseReply reads it, except that an empty reply fails
// ("unexpected end of JSON input"): a server that sent nothing has not said there is nothing.
Result<boost::json::value> ParseServerReply(std::string_view body);
// Why text does not read as the record T (nil when it does); an empty text does not.
template <class T>
Error DecodeError(std::string_view text) {
  if (auto v = ParseStrict(text); !v) return v.error();
  T scratch{};
  return json::UnmarshalInto(text, scratch);
}
// At most the first 1 KiB of a reply, for error texts.
std::string_view Excerpt(std::string_view text);

// The cleaned JSON of a bridge reply that reads as the record T. Errors: "failed to format response
// body: %w", or decode_message filled with the decoding error and the start of the cleaned text.
template <class T>
Result<std::string> CleanedRecord(std::string_view reply, std::string_view decode_message) {
  auto cleaned = RemoveNonJSONText(reply);
  if (!cleaned) return Fail(Wrap("failed to format response body: {}", cleaned.error()));
  if (Error err = DecodeError<T>(*cleaned); err) {
    return Fail(WrapWithText(fmt::format(fmt::runtime(decode_message), err.Message(), Excerpt(*cleaned)), {err}));
  }
  return cleaned;
}

// The record T that a memo kept as text; the memo's failure is logged as failed and returned
// wrapped in failed + ": %w".
template <class T>
Result<T> KeptRecord(const Result<std::string>& text, const log::Logger& l, std::string_view failed) {
  if (!text) {
    l.WithError(text.error()).Error(failed);
    return Fail(WrapWithText(fmt::format("{}: {}", failed, text.error().Message()), {text.error()}));
  }
  T out{};
  if (Error err = json::UnmarshalInto(*text, out); err) {
    return Fail(WrapWithText(fmt::format("{}: {}", failed, err.Message()), {err}));
  }
  return out;
}

// How long a memo keeps a failure: not at all when the caller's context has ended (the failure
// only says that the caller gave up), else lifetime.
std::function<std::chrono::nanoseconds(const Error&)> KeepError(const Context& ctx, std::chrono::nanoseconds lifetime);

}  // namespace zc::data::client::zn
