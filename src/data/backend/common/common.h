// What the analytics back end's stores share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::data::db {
class Postgres;
}

namespace zc::data::backend::common {

// The size of a list as stored, summed by the database before its rows are read: the rows, and
// the bytes of their texts (stored documents as text) as they would be read.
struct ListSize {
  int64_t rows = 0;
  int64_t bytes = 0;
};

// Whether a text is a UUID in its 36-character form (any letter case). Ids that are not match no
// row, and never reach the database, which would refuse them as malformed values.
bool IsUUID(std::string_view s);

// The ids of the list that are UUIDs, in order.
std::vector<std::string> UUIDsOf(const std::vector<std::string>& ids);

// Fixed SQL (several statements) on the metadata database, for migrations.
Error Script(db::Postgres& db, std::string_view sql);

// A stored JSON document as answered: the database writes blanks after separators, which are
// left out; every other character (the digits of numbers included) stays as stored.
std::string CompactJSON(std::string_view json);

}  // namespace zc::data::backend::common
