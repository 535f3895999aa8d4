// The envelope of every answer of the older APIs.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/json/record.h"

namespace zc::util {

using ActionResult = std::string;
inline constexpr const char* ActionResultOk = "Ok";
inline constexpr const char* ActionResultError = "Error";

struct ResultHolder {
  ActionResult Result;                                     // "result"
  zc::json::RawMessage ResultObject;                       // "resultObject" (null when empty)
  std::string MessageKey;                                  // "messageKey"
  std::map<std::string, zc::json::RawMessage> Params;     // "params", left out when empty
  int StatusCode = 0;                                      // "statusCode"
  std::optional<int> Count;                                // "countInPage", left out when absent
  std::optional<int64_t> Total;                            // "totalCount", left out when absent
};

// The body of an answer that chooses its own status.
class BodyWithStatus {
 public:
  virtual ~BodyWithStatus() = default;
  virtual int HTTPStatus() const = 0;
  // The body as JSON text.
  virtual std::string JSON() const = 0;
};

class CommonSuccessResponse {
 public:
  virtual ~CommonSuccessResponse() = default;
  virtual const BodyWithStatus& ResponseBody() const = 0;
};

}  // namespace zc::util

template <>
struct zc::json::Describe<zc::util::ResultHolder> {
  using T = zc::util::ResultHolder;
  static constexpr auto fields = zc::Fields(
      Field("result", &T::Result), Field("resultObject", &T::ResultObject), Field("messageKey", &T::MessageKey),
      Field("params", &T::Params, kOmitEmpty), Field("statusCode", &T::StatusCode),
      Field("countInPage", &T::Count, kOmitNull), Field("totalCount", &T::Total, kOmitNull));
};
