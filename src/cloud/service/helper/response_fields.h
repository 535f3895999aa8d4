// The status fields that every answer of the version-1 API carries at its top level: one record
// for plain answers and one for paged lists. Handlers fill them just before writing the answer.
#pragma once

#include <cstdint>
#include <string>

#include "common/json/record.h"

namespace zc::service::helper {

struct CommonResponseFields {
  std::string Result;  // "result": "Ok" once filled
  int StatusCode = 0;  // "statusCode"

  int HTTPStatus() const { return StatusCode; }
  void FillCommonFields(int status) {
    StatusCode = status;
    Result = "Ok";
  }
};

struct CommonPageResponseFields {
  CommonResponseFields Common;  // its keys stand at the top level
  int CountInPage = 0;          // "countInPage"
  int64_t TotalCount = 0;       // "totalCount"

  int HTTPStatus() const { return Common.StatusCode; }
  // Page offers TotalCount (int64) and CountInPage (int).
  template <class Page>
  void FillCommonFields(int status, const Page& page) {
    Common.FillCommonFields(status);
    TotalCount = page.TotalCount;
    CountInPage = page.CountInPage;
  }
};

}  // namespace zc::service::helper

template <>
struct zc::json::Describe<zc::service::helper::CommonResponseFields> {
  using T = zc::service::helper::CommonResponseFields;
  static constexpr auto fields = zc::Fields(Field("result", &T::Result), Field("statusCode", &T::StatusCode));
};

template <>
struct zc::json::Describe<zc::service::helper::CommonPageResponseFields> {
  using T = zc::service::helper::CommonPageResponseFields;
  static constexpr auto fields = zc::Fields(Embed(&T::Common), Field("countInPage", &T::CountInPage),
                                                 Field("totalCount", &T::TotalCount));
};
