#include "common/pg/statement.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zc::pg {

namespace {
std::atomic<uint32_t> next_id{1};

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
}  // namespace

Error CheckNoInPlaceholder(std::string_view sql) {
  for (size_t i = 0; i + 2 < sql.size(); ++i) {
    if ((sql[i] != 'I' && sql[i] != 'i') || (sql[i + 1] != 'N' && sql[i + 1] != 'n')) continue;
    if (i > 0 && IsWordChar(sql[i - 1])) continue;
    size_t j = i + 2;
    if (j >= sql.size() || !std::isspace(static_cast<unsigned char>(sql[j]))) continue;
    while (j < sql.size() && std::isspace(static_cast<unsigned char>(sql[j]))) ++j;
    if (j + 1 < sql.size() && sql[j] == '$' && std::isdigit(static_cast<unsigned char>(sql[j + 1]))) {
      return NewError("pg: \"IN $n\" cannot take a list as one parameter; write \"= ANY($n)\" and pass pg::In(list): " +
                      std::string(sql));
    }
  }
  return Error();
}

Statement::Statement(std::string sql) : sql_(std::move(sql)), id_(next_id.fetch_add(1)) {
  if (auto err = CheckNoInPlaceholder(sql_); err) {
    // A declared statement is a constant of the program: a broken one stops it at start.
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
}

Statement Statement::Dynamic(std::string sql) {
  Statement s;
  s.err_ = CheckNoInPlaceholder(sql);
  s.sql_ = std::move(sql);
  return s;
}

}  // namespace zc::pg
