// The text form of PostgreSQL arrays: the grammar the server writes and the quoting this layer
// writes. Every message begins with kArrayTag.
//
// Reading: elements between "{" and "}", separated by the delimiter, braces nesting for more
// dimensions. A plain element runs up to the next delimiter or "}" (blanks included), is never
// empty, and the exact word NULL is a null element; a quoted element runs to the next unescaped
// '"' (a backslash makes the next character literal) and is never null.
// Writing: every element is quoted, so delimiters, braces, blanks and the word NULL stay text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::pg {

inline constexpr std::string_view kArrayTag = "pg: ";

struct ParsedArray {
  std::vector<int> dims;                            // one count per level; empty for {}
  std::vector<std::optional<std::string>> elems;  // nullopt: a null element
};

// Parses the text form with the element delimiter delim (",").
Result<ParsedArray> ParseArray(std::string_view src, std::string_view delim);

// The elements of a one-dimensional (or empty) array; more dimensions fail with
// "cannot convert ARRAY[2][3] to <type_name>".
Result<std::vector<std::optional<std::string>>> ScanLinearArray(std::string_view src, std::string_view delim,
                                                                std::string_view type_name);

// Appends elem in double quotes, with a backslash before every '"' and '\'.
void AppendArrayQuotedBytes(std::string& out, std::string_view elem);

}  // namespace zc::pg
