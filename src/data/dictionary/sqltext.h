// Helpers of the dictionaries' migrations: statements of fixed text run on the metadata handle,
// and literals of the seed values (our own constants, quoted for SQL).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/pg/runner.h"
#include "data/db/postgres.h"

namespace zc::data::dictionary::sqltext {

inline Error Run(db::Postgres& db, std::string_view sql) {
  pg::Runner r(*db.GetConnection(), Context());
  return r.ExecScript(sql);
}

// Whether a table answers "SELECT FROM <table> LIMIT 1" (it exists in a readable form).
inline bool Probe(db::Postgres& db, std::string_view table) {
  return !Run(db, "SELECT FROM " + std::string(table) + " LIMIT 1");
}

// 'text' with its quotes doubled.
inline std::string Lit(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace zc::data::dictionary::sqltext
