#include "data/storage/clickhouse/errors.h"

#include <charconv>

#include <fmt/format.h>

namespace zc::data::storage::clickhouse {

std::string ServerException::Message() const {
  if (code == 0) return message;
  return fmt::format("code: {}, message: {}", code, message);
}

Error ParseServerException(int status, std::string_view body) {
  auto e = std::make_shared<ServerException>();
  e->status = status;
  std::string_view text = body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.starts_with("Code: ")) {
    auto dot = text.find('.');
    int code = 0;
    std::from_chars(text.data() + 6, text.data() + (dot == std::string_view::npos ? text.size() : dot), code);
    e->code = code;
    std::string_view rest = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (rest.starts_with(" ")) rest.remove_prefix(1);
    if (rest.starts_with("DB::Exception: ")) rest.remove_prefix(15);
    if (auto st = rest.find(". Stack trace:"); st != std::string_view::npos) {
      e->stack = std::string(rest.substr(st + 14));
      rest = rest.substr(0, st);
    }
    e->message = std::string(rest);
  } else {
    e->message = fmt::format("unexpected status {}: {}", status, text.substr(0, 512));
  }
  return Error(e);
}

bool ServerUnavailable(const Error& err) {
  if (!err) return false;
  auto e = As<ServerException>(err);
  if (!e) return err.Message().find("column and value counts differ") == std::string::npos;
  if (e->code == 0) return e->status == 502 || e->status == 503 || e->status == 504;
  // TIMEOUT_EXCEEDED, TOO_MANY_SIMULTANEOUS_QUERIES, SOCKET_TIMEOUT, NETWORK_ERROR,
  // MEMORY_LIMIT_EXCEEDED, TABLE_IS_READ_ONLY, NOT_ENOUGH_SPACE, TOO_MANY_PARTS,
  // ALL_CONNECTION_TRIES_FAILED, KEEPER_EXCEPTION.
  static constexpr int kPassing[] = {159, 202, 209, 210, 241, 242, 243, 252, 279, 999};
  for (int c : kPassing) {
    if (e->code == c) return true;
  }
  return false;
}

}  // namespace zc::data::storage::clickhouse
