/*
 * Settles two facts about an SQL text when its statement is made: whether it may be run at all,
 * and whether running it twice is harmless. The declared and the dynamic form go through the same
 * two scans but treat a refused text differently: one aborts the process, the other keeps the
 * error for Check to return. Neither scan parses SQL, so words inside literals and comments count
 * too.
 */
#include "common/pg/statement.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zc::pg {

namespace {
// Starts at 1 because 0 marks a dynamic statement.
std::atomic<uint32_t> next_id{1};

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Folds only word, so lower must already be in lower case.
bool EqualWord(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != lower[i]) return false;
  }
  return true;
}

constexpr std::string_view kReadingStarts[] = {"select", "with", "values", "table", "show"};
constexpr std::string_view kWritingWords[] = {
    "insert", "update",  "delete",    "merge",      "into",                 "truncate",          "copy",
    "call",   "do",      "nextval",   "setval",     "pg_notify",            "set_config",
    "pg_terminate_backend", "pg_cancel_backend"};

}  // namespace

bool ReadsOnly(std::string_view sql) {
  // The first word, past blanks, comments and parentheses.
  size_t i = 0;
  for (;;) {
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(' || sql[i] == ';')) ++i;
    if (sql.substr(i, 2) == "--") {
      size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
      continue;
    }
    if (sql.substr(i, 2) == "/*") {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
      continue;
    }
    break;
  }
  if (i == sql.size()) return true;
  size_t j = i;
  while (j < sql.size() && IsWordChar(sql[j])) ++j;
  // Empty when the text begins with a symbol such as a quote; it then matches no start and the
  // text counts as writing.
  const std::string_view first = sql.substr(i, j - i);
  bool reads = false;
  for (auto w : kReadingStarts) reads = reads || EqualWord(first, w);
  if (!reads) return false;
  // The words just before this one, apart by blanks only, for the locking clauses FOR UPDATE and
  // FOR NO KEY UPDATE: a row lock that ends with its statement's transaction, so a locking read
  // run on its own changes nothing and may run twice.
  std::string_view before[3];
  // Starts again from 0, because WITH may lead into a DELETE further on. Leading comments are
  // scanned too: "-- update\nSELECT 1" counts as writing.
  for (size_t k = 0; k < sql.size();) {
    if (!IsWordChar(sql[k])) {
      if (!std::isspace(static_cast<unsigned char>(sql[k]))) before[0] = before[1] = before[2] = {};
      ++k;
      continue;
    }
    size_t e = k;
    while (e < sql.size() && IsWordChar(sql[e])) ++e;
    const std::string_view word = sql.substr(k, e - k);
    // At the last word of FOR NO KEY UPDATE, before holds key, no, for, the nearest word first.
    const bool locks = EqualWord(word, "update") &&
                       (EqualWord(before[0], "for") ||
                        (EqualWord(before[0], "key") && EqualWord(before[1], "no") && EqualWord(before[2], "for")));
    if (!locks) {
      for (auto w : kWritingWords) {
        if (EqualWord(word, w)) return false;
      }
    }
    before[2] = before[1];
    before[1] = before[0];
    before[0] = word;
    k = e;
  }
  return true;
}

Error CheckNoInPlaceholder(std::string_view sql) {
  for (size_t i = 0; i + 2 < sql.size(); ++i) {
    if ((sql[i] != 'I' && sql[i] != 'i') || (sql[i + 1] != 'N' && sql[i + 1] != 'n')) continue;
    // The end of a longer word, as in "JOIN $1", is not the operator.
    if (i > 0 && IsWordChar(sql[i - 1])) continue;
    size_t j = i + 2;
    if (j >= sql.size() || !std::isspace(static_cast<unsigned char>(sql[j]))) continue;
    while (j < sql.size() && std::isspace(static_cast<unsigned char>(sql[j]))) ++j;
    // "IN ($1, $2)" passes, since a parenthesis and not $ follows the blanks.
    if (j + 1 < sql.size() && sql[j] == '$' && std::isdigit(static_cast<unsigned char>(sql[j + 1]))) {
      return NewError("pg: \"IN $n\" cannot take a list as one parameter; write \"= ANY($n)\" and pass pg::In(list): " +
                      std::string(sql));
    }
  }
  return Error();
}

// Members are initialised in their declared order, so ReadsOnly reads sql_ after the text has
// moved in; sql_ must stay declared before read_only_.
Statement::Statement(std::string sql) : sql_(std::move(sql)), id_(next_id.fetch_add(1)), read_only_(ReadsOnly(sql_)) {
  if (auto err = CheckNoInPlaceholder(sql_); err) {
    // A declared statement is a constant of the program: a broken one stops it at start.
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
}

Statement Statement::Dynamic(std::string sql) {
  Statement s;
  // Both checks read sql, so they must come before the move.
  s.err_ = CheckNoInPlaceholder(sql);
  s.read_only_ = ReadsOnly(sql);
  s.sql_ = std::move(sql);
  return s;
}

}  // namespace zc::pg
