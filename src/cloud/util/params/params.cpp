/*
 * Reads typed values from a request's path, form, headers and query, with all integers going
 * through ParseDecimal so that they accept the same texts. Getters ending in Ensure report an
 * absent or bad value as an error, while the others fall back to a default or to false. An empty
 * text counts as absent in path, form and header values, but a query value that is present and
 * empty is still handed on.
 */
#include "cloud/util/params/params.h"

#include <memory>
#include <mutex>
#include <shared_mutex>


#include "cloud/errors/apperror.h"
#include "common/strconv/strconv.h"

namespace zc::util {

namespace {

// Decimal, signed 64-bit, with the error texts of Go's strconv.ParseInt(s, 10, 64).
Result<int64_t> ParseDecimal(std::string_view s) {
  auto v = strconv::Atoi(s);
  if (v) return *v;
  std::string msg = v.error().Message();
  constexpr std::string_view kAtoi = "strconv.Atoi";
  // Atoi puts its own name in front of its messages. Only that prefix is swapped, so the part
  // after it, such as : parsing "x": invalid syntax, stays as it was.
  if (msg.starts_with(kAtoi)) msg = "strconv.ParseInt" + msg.substr(kAtoi.size());
  return Fail(NewError(std::move(msg)));
}

bool ParseBoolOrFalse(std::optional<std::string_view> v) {
  if (!v) return false;
  auto b = strconv::ParseBool(*v);
  // A text that does not parse gives false just as an absent one does, so callers cannot tell a
  // bad flag from one that was not sent.
  return b && *b;
}

std::optional<std::string_view> HeaderValue(const http::Request& r, std::string_view name) {
  auto v = r.header.Find(name);
  // A header sent with an empty value is treated as missing, so the getters below answer
  // header.not.found and never pass an empty text to the parser.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<int64_t> GetPathInt64ParamEnsure(const http::Request& r, std::string_view name) {
  auto v = r.FindPathParam(name);
  if (!v || v->empty()) return Fail(Errorf("no such parameter: {}", name));
  return ParseDecimal(*v);
}

int64_t GetPathInt64Param(const http::Request& r, std::string_view name, int64_t def) {
  auto v = r.FindPathParam(name);
  if (!v || v->empty()) return def;
  auto n = ParseDecimal(*v);
  return n ? *n : def;
}

Result<std::string> GetPostParamStringEnsure(const http::Request& r, std::string_view name) {
  auto v = r.FormValue(name);
  if (!v || v->empty()) return Fail(Errorf("param not found: {}", name));
  return std::string(*v);
}

Result<Time> GetPostParamTimeEnsure(const http::Request& r, std::string_view name) {
  auto v = r.FormValue(name);
  if (!v || v->empty()) return Fail(Errorf("not such parameter: {}", name));
  auto t = ParseVMSTime(*v);
  if (!t) return Fail(Errorf("parsing time with err: {}", t.error()));
  return *t;
}

Result<int64_t> GetPostParamInt64Ensure(const http::Request& r, std::string_view name) {
  auto v = r.FormValue(name);
  if (!v || v->empty()) return Fail(Errorf("param not found: {}", name));
  auto n = ParseDecimal(*v);
  // The parser's error is replaced by the raw value here, unlike in the path getter, which returns
  // it unchanged.
  if (!n) return Fail(Errorf("unable to parse int: {}", *v));
  return *n;
}

bool GetPostParamBool(const http::Request& r, std::string_view name) { return ParseBoolOrFalse(r.FormValue(name)); }

Result<int64_t> GetHeaderInt64Ensure(const http::Request& r, std::string_view name) {
  auto v = HeaderValue(r, name);
  if (!v) {
    return Fail(apperror::NewValidationError("header.not.found", fmt::format("header not found{}is not found", name)).Err());
  }
  auto n = ParseDecimal(*v);
  if (!n) {
    return Fail(
        apperror::NewValidationError("value.not.parsed", fmt::format("value for key {} not parsed", name), n.error()).Err());
  }
  return *n;
}

Result<std::string> GetHeaderStringEnsure(const http::Request& r, std::string_view name) {
  auto v = HeaderValue(r, name);
  if (!v) return Fail(apperror::NewValidationError("header.not.found", fmt::format("header{}is not found", name)).Err());
  return std::string(*v);
}

std::string GetGetStringParam(const http::Request& r, std::string_view name, std::string_view def) {
  auto v = r.Query().Find(name);
  return std::string(v ? *v : def);
}

bool GetGetBoolParam(const http::Request& r, std::string_view name) { return ParseBoolOrFalse(r.Query().Find(name)); }

int64_t GetGetInt64Param(const http::Request& r, std::string_view name, int64_t def) {
  auto v = r.Query().Find(name);
  if (!v) return def;
  auto n = ParseDecimal(*v);
  // An empty value gets this far, fails to parse and gives def, the same result as for a name that
  // does not occur.
  return n ? *n : def;
}

Result<int64_t> GetGetInt64ParamEnsure(const http::Request& r, std::string_view name) {
  auto v = r.Query().Find(name);
  if (!v) return Fail(Errorf("query parameter {} doesn't exist", name));
  return ParseDecimal(*v);
}

Result<std::vector<int64_t>> GetGetInt64ParamManyValuesEnsure(const http::Request& r, std::string_view name) {
  auto v = r.Query().Find(name);
  if (!v) return Fail(Errorf("query parameter {} doesn't exist", name));
  std::string text;
  for (char c : *v) {
    // Blanks go wherever they stand, also between digits: "1 2,3" becomes "12,3" and gives 12 and
    // 3.
    if (c != ' ') text += c;
  }
  std::vector<int64_t> out;
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    // Without a comma the count is npos and substr takes all that is left, which is the last
    // piece. For "1," the second round parses an empty piece and the call fails, dropping the 1
    // already read.
    auto n = ParseDecimal(rest.substr(0, comma));
    if (!n) return Fail(n.error());
    out.push_back(*n);
    if (comma == std::string_view::npos) break;
    // rest is a view into text, so text must not change while the loop runs.
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string GetClientIP(const http::Request& r) { return http::ClientIP(r); }

}  // namespace zc::util
