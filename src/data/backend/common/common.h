// What the analytics back end's stores share.
#pragma once

#include <string>
#include <string_view>

namespace zc::data::backend::common {

// Whether a text is a UUID in its 36-character form (any letter case). Ids that are not match no
// row, and never reach the database, which would refuse them as malformed values.
bool IsUUID(std::string_view s);

// A stored JSON document as answered: the database writes blanks after separators, which are
// left out; every other character (the digits of numbers included) stays as stored.
std::string CompactJSON(std::string_view json);

}  // namespace zc::data::backend::common
