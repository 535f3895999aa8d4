// Parameter binding and body decoding of the generated frames (see runtime.h). Included by
// generated .cpp files only.
//
// Values are converted from text by the parameter's type: integers decimal (64-bit unless the
// document says int32), numbers as decimal floating point, booleans as Go's strconv.ParseBool
// takes them, date-times as RFC 3339, texts as they stand. A failed conversion gives the reason
// text of Go's parsers, e.g. `strconv.ParseInt: parsing "abc": invalid syntax`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http/http.h"
#include "common/json/record.h"
#include "common/openapi/runtime.h"
#include "common/time/time.h"

namespace zc::openapi {

// ---- conversions of one text --------------------------------------------------------------------

Error ParseValue(std::string_view text, std::string& out);
Error ParseValue(std::string_view text, int64_t& out);
Error ParseValue(std::string_view text, int32_t& out);
Error ParseValue(std::string_view text, double& out);
Error ParseValue(std::string_view text, float& out);
Error ParseValue(std::string_view text, bool& out);
Error ParseValue(std::string_view text, zc::Time& out);

// The type name of a value for the Swagger frame's messages ("int64", "string", ...).
std::string_view TypeName(const std::string&);
std::string_view TypeName(const int64_t&);
std::string_view TypeName(const int32_t&);
std::string_view TypeName(const double&);
std::string_view TypeName(const float&);
std::string_view TypeName(const bool&);
std::string_view TypeName(const zc::Time&);

template <class T>
Error ParseList(const std::vector<std::string_view>& parts, std::vector<T>& out) {
  std::vector<T> result;
  result.reserve(parts.size());
  for (auto p : parts) {
    T v{};
    if (auto err = ParseValue(p, v); err) return err;
    result.push_back(std::move(v));
  }
  out = std::move(result);
  return Error();
}

std::vector<std::string_view> SplitComma(std::string_view s);

// While alive, JSON read on this thread also takes numbers and flags written as texts (form
// values bound to a record).
class LenientJSON {
 public:
  LenientJSON();
  ~LenientJSON();
  LenientJSON(const LenientJSON&) = delete;
  LenientJSON& operator=(const LenientJSON&) = delete;

 private:
  bool prev_;
};

// Whether the request carries a multipart/form-data body.
bool IsMultipart(const http::Request& r);

// "the request's body was not read: its head did not pass the route's security check": the
// answer (401) of a route whose scheme passed a request that its head check had refused.
const Error& ErrBodyWithheld();

// Refuses a request whose query string (and, with_form, form body) holds more fields than
// http::kMaxFormFields: http::ErrTooManyFields(), answered 400 before anything is bound.
Error CheckFieldCount(const http::Request& r, bool with_form);

// ---- OpenAPI 3 frame (the texts of API version 3) ----------------------------------------------

namespace oas3 {

// The failure text "Invalid format for parameter <name>: <reason>".
Error InvalidFormat(std::string_view name, const Error& reason);

// A path parameter in style "simple": the router's (decoded) segment.
template <class T>
Error BindPath(const http::Request& r, std::string_view name, T& out) {
  if (auto err = ParseValue(r.PathParam(name), out); err) return InvalidFormat(name, err);
  return Error();
}

// "Query argument <name> is required, but not found" when the name is absent or its first value
// is empty; nil otherwise.
Error CheckRequiredQuery(const http::Request& r, std::string_view name);

// The values of a query parameter (names matched with their case).
std::vector<std::string_view> QueryValues(const http::Request& r, std::string_view name);

// A scalar query parameter in style "form". A repeated name fails with "multiple values for single
// value parameter '<name>'"; absent leaves out untouched.
template <class T>
Error BindQuery(const http::Request& r, std::string_view name, T& out) {
  auto values = QueryValues(r, name);
  if (values.empty()) return Error();
  if (values.size() != 1) {
    return InvalidFormat(name, Errorf("multiple values for single value parameter '{}'", name));
  }
  if (auto err = ParseValue(values.front(), out); err) return InvalidFormat(name, err);
  return Error();
}
template <class T>
Error BindQuery(const http::Request& r, std::string_view name, std::optional<T>& out) {
  auto values = QueryValues(r, name);
  if (values.empty()) return Error();
  T v{};
  if (auto err = BindQuery(r, name, v); err) return err;
  out = std::move(v);
  return Error();
}

// A list query parameter: exploded (the name repeated) or one comma-separated value.
template <class T>
Error BindQueryList(const http::Request& r, std::string_view name, bool explode, std::vector<T>& out) {
  auto values = QueryValues(r, name);
  if (values.empty()) return Error();
  if (!explode) {
    if (values.size() != 1) {
      return InvalidFormat(name, Errorf("parameter '{}' is not exploded, but is specified multiple times", name));
    }
    values = SplitComma(values.front());
  }
  if (auto err = ParseList(values, out); err) return InvalidFormat(name, err);
  return Error();
}
template <class T>
Error BindQueryList(const http::Request& r, std::string_view name, bool explode, std::optional<std::vector<T>>& out) {
  if (QueryValues(r, name).empty()) return Error();
  std::vector<T> v;
  if (auto err = BindQueryList(r, name, explode, v); err) return err;
  out = std::move(v);
  return Error();
}

// A header parameter: looked up without regard to case; when present it must occur once
// ("Expected one value for <name>, got <n>"); bound in style "simple". A required header that is
// absent fails with "Header parameter <name> is required, but not found".
Error HeaderValue(const http::Request& r, std::string_view name, bool required, std::optional<std::string_view>& out);

template <class T>
Error BindHeader(const http::Request& r, std::string_view name, bool required, T& out) {
  std::optional<std::string_view> v;
  if (auto err = HeaderValue(r, name, required, v); err) return err;
  if (!v) return Error();
  if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    typename T::value_type x{};
    if (auto err = ParseValue(*v, x); err) return InvalidFormat(name, err);
    out = std::move(x);
  } else {
    if (auto err = ParseValue(*v, out); err) return InvalidFormat(name, err);
  }
  return Error();
}

// Body decoding failures of the strict layer: status and {"description": ..., "key": ...}.
void WriteBodyError(http::ResponseWriter& w, int status, std::string_view key, std::string_view description);

// Form values (those of values, then those of more) as a JSON object, read leniently by the JSON
// reader: names in the order of their first pair, one value as a text, several as a list. Costs
// n log n in the number of pairs.
std::string FormValuesToJSON(const http::Values& values, const http::Values* more = nullptr);

// How a JSON body is read: "application/json" as JSON; a form or multipart body, or a request
// without a content type (its query then), as form values by the record's JSON names. Returns
// the JSON text to decode, or the error of the form parse (answered 500).
struct BodyText {
  std::string json;
  bool from_form = false;
};
Result<BodyText> JSONBodyText(const http::Request& r);

}  // namespace oas3

// Decodes a body record from its text (form values leniently).
template <class T>
Error DecodeBody(const oas3::BodyText& text, T& out) {
  if (text.from_form) {
    LenientJSON lenient;
    return zc::json::UnmarshalInto(text.json, out);
  }
  return zc::json::UnmarshalInto(text.json, out);
}

// ---- Swagger 2.0 frame ---------------------------------------------------------------------------

namespace swagger {

// The frame's error answer {"code": code, "message": message} with Content-Type application/json.
void ServeError(http::ResponseWriter& w, int status, int code, std::string_view message);

// Codes of the validation failures.
inline constexpr int kInvalidTypeCode = 601;
inline constexpr int kRequiredFailCode = 602;
inline constexpr int kTooLongFailCode = 603;
inline constexpr int kTooShortFailCode = 604;
inline constexpr int kPatternFailCode = 605;
inline constexpr int kEnumFailCode = 606;
inline constexpr int kMultipleOfFailCode = 607;
inline constexpr int kMaxFailCode = 608;
inline constexpr int kMinFailCode = 609;
inline constexpr int kMaxItemsFailCode = 611;
inline constexpr int kMinItemsFailCode = 612;

// One failure of binding: its status (422 for validation, 400 for a body that does not parse),
// code and message.
struct Failure {
  int status = 422;
  int code = 0;
  std::string message;
};

// Collects the failures of one request; the first one is answered.
class Failures {
 public:
  void Add(int code, std::string message, int status = 422) { list_.push_back({status, code, std::move(message)}); }
  bool Empty() const { return list_.empty(); }
  const Failure& First() const { return list_.front(); }
  const std::vector<Failure>& All() const { return list_; }

 private:
  std::vector<Failure> list_;
};

// A text in one of the UUID forms, else 601 "<name> in <in> must be of type uuid: "<value>"".
void CheckUUID(Failures& f, std::string_view name, std::string_view in, std::string_view value);

// "<name> in <in> is required" and the other messages of the frame.
std::string RequiredMessage(std::string_view name, std::string_view in);
std::string InvalidTypeMessage(std::string_view name, std::string_view in, std::string_view type,
                               std::string_view value);
// "parsing <name> <in> from "" failed, because <err>" (a body that does not decode).
std::string ParseErrorMessage(std::string_view name, std::string_view in, const Error& err);

// 501 with the JSON text "operation <op> has not yet been implemented".
Error WriteNotImplemented(http::ResponseWriter& w, std::string_view op);

// The raw value of a query parameter: the last of its values; an empty value counts as absent
// unless allow_empty.
std::optional<std::string_view> QueryValue(const http::Request& r, std::string_view name, bool allow_empty = false);
// The raw value of a header: the last of its lines; empty counts as absent.
std::optional<std::string_view> HeaderValue(const http::Request& r, std::string_view name);

// A scalar parameter from its raw value (none when absent).
template <class T>
void BindScalar(Failures& f, std::string_view name, std::string_view in, std::optional<std::string_view> raw,
                bool required, T& out, bool* present = nullptr) {
  if (present) *present = false;
  if (!raw) {
    if (required) f.Add(kRequiredFailCode, RequiredMessage(name, in));
    return;
  }
  T v{};
  if (ParseValue(*raw, v)) {
    f.Add(kInvalidTypeCode, InvalidTypeMessage(name, in, TypeName(v), *raw));
    return;
  }
  out = std::move(v);
  if (present) *present = true;
}
template <class T>
void BindScalar(Failures& f, std::string_view name, std::string_view in, std::optional<std::string_view> raw,
                bool required, std::optional<T>& out) {
  T v{};
  bool present = false;
  BindScalar(f, name, in, raw, required, v, &present);
  if (present) out = std::move(v);
}

// A boolean told in words: true when the text, in any case, is one of "true", "1", "yes", "ok",
// "y", "on", "selected", "checked", "t" or "enabled", false for any other text. The surfaces whose
// documents mark a query parameter `x-zc-bool-words` bind it so, and never refuse its value.
bool WordBool(std::string_view text);
void BindWordBool(Failures& f, std::string_view name, std::string_view in, std::optional<std::string_view> raw,
                  bool required, bool& out, bool* present);

// A list parameter: one comma-separated value, or (multi) every value of the query name.
template <class T>
void BindList(Failures& f, std::string_view name, std::string_view in, std::optional<std::string_view> raw,
              bool required, bool multi, const http::Request& r, std::vector<T>& out, bool* present) {
  *present = false;
  std::vector<std::string_view> items;
  if (multi && in == "query") {
    items = r.Query().All(name);
    std::erase(items, std::string_view());
  } else if (raw) {
    items = SplitComma(*raw);
  }
  if (items.empty()) {
    if (required) f.Add(kRequiredFailCode, RequiredMessage(name, in));
    return;
  }
  std::vector<T> result;
  for (size_t i = 0; i < items.size(); ++i) {
    T v{};
    if (ParseValue(items[i], v)) {
      f.Add(kInvalidTypeCode, InvalidTypeMessage(std::string(name) + "." + std::to_string(i), in, TypeName(v), items[i]));
      return;
    }
    result.push_back(std::move(v));
  }
  out = std::move(result);
  *present = true;
}

// Checks of the document's constraints on bound values.
void CheckMinimum(Failures& f, std::string_view name, std::string_view in, double value, double min, bool exclusive);
void CheckMaximum(Failures& f, std::string_view name, std::string_view in, double value, double max, bool exclusive);
void CheckMinLength(Failures& f, std::string_view name, std::string_view in, std::string_view value, int64_t min);
void CheckMaxLength(Failures& f, std::string_view name, std::string_view in, std::string_view value, int64_t max);
void CheckEnum(Failures& f, std::string_view name, std::string_view in, std::string_view value,
               const std::vector<std::string_view>& allowed);

// Media type of a request body: Content-Type without parameters, lower case;
// "application/octet-stream" when absent. Whether the request has a body (Content-Length above 0,
// bytes read without one, or a streamed body in chunks; a chunked body of nothing read whole is none).
std::string RequestMediaType(const http::Request& r);
bool HasBody(const http::Request& r);

// 415 "unsupported media type %q, only %v are allowed" when the request has a body of a type not
// in consumes; 406 "unsupported media type requested, only %v are available" when Accept admits
// none of produces. Writes the answer and returns false when refused; sets `produced` to the type
// chosen for the answer.
bool NegotiateContent(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string_view>& consumes,
                      const std::vector<std::string_view>& produces, std::string* produced);

// Router answers of the frame: 404 "path %s was not found", 405 "method %s is not allowed, but
// [%s] are" (with the Allow header the router set).
void NotFound(http::ResponseWriter& w, http::Request& r);
void MethodNotAllowed(http::ResponseWriter& w, http::Request& r);

}  // namespace swagger

}  // namespace zc::openapi
