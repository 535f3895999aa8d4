/*
 * Checks and filters ids before they reach a query, runs migration scripts and strips the blanks
 * from stored JSON.
 */
#include "data/backend/common/common.h"

#include <cctype>

#include "common/pg/runner.h"
#include "data/db/postgres.h"

namespace zc::data::backend::common {

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Dashes split the digits 8-4-4-4-12. The cast below matters because a negative char passed to
    // isxdigit is undefined behaviour.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> UUIDsOf(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (IsUUID(id)) out.push_back(id);
  }
  return out;
}

Error Script(db::Postgres& db, std::string_view sql) { return pg::Runner(*db.GetConnection(), Context()).ExecScript(sql); }

std::string CompactJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false, escaped = false;
  for (char c : json) {
    if (in_string) {
      out += c;
      // A backslash shields the one character after it, so the \" in {"a": "b \" c"} does not end
      // the string and the result is {"a":"b \" c"}.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

}  // namespace zc::data::backend::common
