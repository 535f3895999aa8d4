// The parts of a header value of the form `type/subtype; name=value; ...` (Content-Type,
// Content-Disposition).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zc::http {

// The media type of a Content-Type value: lower case, without its parameters or the blanks
// around it. Empty for an empty value.
std::string MediaType(std::string_view content_type);

// The parameters after the first item of such a value, in order: names in lower case, values
// with the blanks around them taken off, a quoted value unquoted ("a\"b" is a"b, and a ';'
// inside quotes is the value's own).
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view value);

// The value of the first parameter `name` (in any letter case) of such a value, as HeaderParams
// gives it; empty when the value has no such parameter.
std::string HeaderParam(std::string_view value, std::string_view name);

}  // namespace zc::http
