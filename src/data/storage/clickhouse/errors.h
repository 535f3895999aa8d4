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
  std::string message;
  std::string stack;
  std::string Message() const override;
};
// The answer body of a failed request as a ServerException (code 0 when it carries none).
Error ParseServerException(int status, std::string_view body);

}  // namespace zc::data::storage::clickhouse
