// Helpers shared by the store's operations.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zc::store {

// text with a backslash before every '\', '%' and '_', for "LIKE ... ESCAPE '\'": the text
// matches itself only, never as a pattern.
std::string EscapeLike(std::string_view text);

// Every column of users that the user record maps, as a select list (qualified by alias when
// given). The table may still carry its old global_role_id, so whole-row reads name columns.
std::string UserColumns(std::string_view alias = {});

// "a = $first, b = $first+1, ...": the SET list of an update of the named columns.
std::string SetList(std::span<const std::string_view> columns, int first = 1);

}  // namespace zc::store
