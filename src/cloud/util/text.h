// Small text helpers of the back end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/record.h"

namespace zc::util {

// Decimal text of v.
std::string Itoa(int64_t v);

// A nullable column value from an optional request text: valid with the text unchanged when s is
// set and not blank after trimming white space; otherwise empty and not valid.
zc::json::SqlNull<std::string> NullStringPtr(const std::string* s);

// Drops every byte that does not begin a valid UTF-8 sequence; a valid text is returned as is.
std::string CleanUTF8(std::string_view s);

// Whether s is valid UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool ValidUTF8(std::string_view s);

// Outside text bound for the store or another program: at most maxBytes bytes of valid UTF-8
// without NUL bytes. nil when it is; else "<what> is longer than <n> bytes", "<what> holds a NUL
// byte" or "<what> is not valid UTF-8".
zc::Error CheckText(std::string_view what, std::string_view value, size_t maxBytes);

// The characters of a UTF-8 text, as a column of n characters counts them (the bytes that begin
// one).
size_t Characters(std::string_view s);

// CamelCase to lower-case words joined by underscores: UserID -> user_id, HTTPServer ->
// http_server, ABC -> abc, aB -> a_b, Id7 -> id7. Unicode capitals count as capitals.
std::string Underscore(std::string_view s);

// Escapes \, % and _ with a backslash (backslash first) for an SQL LIKE pattern with the
// escape character backslash.
std::string EscapeLikePattern(std::string_view s);

// "1023 B", "2 kB", "1.50 MB": factor 1024 between B, kB, MB, GB, TB, PB, EB; no decimals for B
// and kB, two otherwise; halves round to even.
std::string FormatFileSize(int64_t size);

// nil for a plausible address; ValidationError "email.must.not.be.empty" / "email can not not be
// empty" for an empty text, "invalid.email" / "invalid email" for a text that does not match
// ^[a-zA-Z0-9_\.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$.
zc::Error ValidateEmail(std::string_view email);

}  // namespace zc::util
