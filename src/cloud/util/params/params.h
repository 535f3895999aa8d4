// Getters of request parameters with the error messages the API answers with, and the client
// address of a request.
//
// Sources: a path value is the router's parameter of that name; a query value the first value
// in the query string; a form value the first value of a POST, PUT or PATCH form body, then of
// the query string; a header value the first value of the header (name in any letter case).
// Integers are decimal, signed 64-bit; where a getter reports "the parser's error" it is Go's
// text: `strconv.ParseInt: parsing "x": invalid syntax` (or "value out of range").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/util/timeutil.h"
#include "common/error.h"
#include "common/http/clientip.h"
#include "common/http/http.h"

namespace zc::util {

// Path value: the number; absent or empty gives "no such parameter: <name>"; bad, the parser's
// error.
Result<int64_t> GetPathInt64ParamEnsure(const http::Request& r, std::string_view name);
// Path value: the number, or def when absent, empty or bad.
int64_t GetPathInt64Param(const http::Request& r, std::string_view name, int64_t def);

// Form value: the text; absent or empty gives "param not found: <name>".
Result<std::string> GetPostParamStringEnsure(const http::Request& r, std::string_view name);
// Form value in the compact VMS layout, as UTC; absent or empty gives "not such parameter:
// <name>"; bad gives "parsing time with err: <parser error>" wrapping it.
Result<Time> GetPostParamTimeEnsure(const http::Request& r, std::string_view name);
// Form value: the number; absent or empty gives "param not found: <name>"; bad gives "unable to
// parse int: <value>".
Result<int64_t> GetPostParamInt64Ensure(const http::Request& r, std::string_view name);
// Form value: true for 1, t, T, TRUE, true, True; false otherwise.
bool GetPostParamBool(const http::Request& r, std::string_view name);

// Header value: the number; missing gives a validation error "header.not.found" with the
// description "header not found<name>is not found"; bad gives a validation error
// "value.not.parsed", "value for key <name> not parsed", with the parser's error as cause.
Result<int64_t> GetHeaderInt64Ensure(const http::Request& r, std::string_view name);
// Header value: the text; missing gives a validation error "header.not.found" with the
// description "header<name>is not found".
Result<std::string> GetHeaderStringEnsure(const http::Request& r, std::string_view name);

// Query value: the text (also when empty); def only when the name does not occur.
std::string GetGetStringParam(const http::Request& r, std::string_view name, std::string_view def);
// Query value: true for 1, t, T, TRUE, true, True; false otherwise.
bool GetGetBoolParam(const http::Request& r, std::string_view name);
// Query value: the number, or def when absent or bad.
int64_t GetGetInt64Param(const http::Request& r, std::string_view name, int64_t def);
// Query value: the number; a name that does not occur gives "query parameter <name> doesn't
// exist"; an empty or bad value, the parser's error.
Result<int64_t> GetGetInt64ParamEnsure(const http::Request& r, std::string_view name);
// Query value with every blank removed, split at ",": the numbers in order; a name that does not
// occur gives "query parameter <name> doesn't exist"; the parser's error of the first piece that
// is not a number (an empty piece included).
Result<std::vector<int64_t>> GetGetInt64ParamManyValuesEnsure(const http::Request& r, std::string_view name);

using http::ClientIPTrust;
using http::SetClientIPTrust;
// The client's address (see http::ClientIP): forwarding headers count only from trusted proxies.
std::string GetClientIP(const http::Request& r);

}  // namespace zc::util
