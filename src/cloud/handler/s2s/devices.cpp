// The connect info behind a tunnel device's links ("zrp://<internal address>/zc/v1/videoDevices/
// <device id>/connectInfo", and ".../pos/connectInfo" for its point-of-sale source): the hosting
// manager and the sites' agents read where the device's tunnel is, its device token and the
// credentials the VMS reaches it with. Only the system's services and its own network reach
// these routes (the service admission): the answer carries the device's password.
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/model/zccontext/zccontext.h"
#include "cloud/service/device/service.h"
#include "common/json/codec.h"

namespace zc::s2s {

namespace {

// The connect info, or the error in the older envelope.
zc::openapi::Response AnswerConnectInfo(model::ZCContext& c,
                                        const Result<service::device::DeviceTunnelConnectionInfo>& info) {
  if (!info) {
    c.ResponseJSONError(info.error());
    return shared::Written();
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(*info));
  return shared::Written();
}

}  // namespace

zc::openapi::Response Handler::GetDeviceTunnelConnectInfo(zc::openapi::RequestContext& rc,
                                                          api::GetDeviceTunnelConnectInfoRequestObject request) {
  if (!d_.Devices) return NotImplemented(rc, "GetDeviceTunnelConnectInfo");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  return AnswerConnectInfo(c, d_.Devices->MakeConnectionInfo(*c.ToAppContext(), request.DeviceId));
}

zc::openapi::Response Handler::GetDeviceTunnelPosConnectInfo(zc::openapi::RequestContext& rc,
                                                             api::GetDeviceTunnelPosConnectInfoRequestObject request) {
  if (!d_.Devices) return NotImplemented(rc, "GetDeviceTunnelPosConnectInfo");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  return AnswerConnectInfo(c, d_.Devices->MakePosConnectionInfo(*c.ToAppContext(), request.DeviceId));
}

}  // namespace zc::s2s
