// The errors ClickHouse's HTTP interface reports.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::data::storage::clickhouse {

// An exception sent by the server ("Code: 81. DB::Exception: ...").
class ServerException final : public ErrorImpl {
 public:
  int code = 0;
  int status = 0;  // of the HTTP answer
  std::string message;
  std::string stack;
  std::string Message() const override;
};
// The answer body of a failed request as a ServerException (code 0 when it carries none).
Error ParseServerException(int status, std::string_view body);
// Whether err says the server could not be had or was short of something for now (no answer at
// all, a gateway's 502, 503 or 504, or an exception of a passing kind: time-outs, network,
// memory, too many parts or queries, a read-only table) rather than that it refused the rows.
bool ServerUnavailable(const Error& err);

}  // namespace zc::data::storage::clickhouse
