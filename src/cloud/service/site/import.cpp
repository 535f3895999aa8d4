/*
 * Passes the uploaded body to ParseVideoDevicesWorkbook with the context's logger and the default
 * wait for a turn; the user is not used and nothing is stored.
 */
#include "cloud/service/site/excel.h"
#include "cloud/service/site/service.h"

namespace zc::service::site {

Result<std::vector<model::VideoDeviceParams>> Service::GetVideoDevicesFromExcel(model::DBContext& ctx,
                                                                                const model::User&,
                                                                                std::string_view body) {
  ctx.Log().Debug("start parsing xlsx file");
  return ParseVideoDevicesWorkbook(body, ctx.Log());
}

}  // namespace zc::service::site
