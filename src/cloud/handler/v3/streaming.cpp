// Streaming keys over API version 3: a signed-in user lists his keys with their publishing links,
// makes a key, renames and deletes one, and reads the live state of the stream published under
// it. The streaming service checks the right to manage streaming and that a key is the caller's.
#include <utility>
#include <vector>

#include "cloud/handler/v3/handlers.h"
#include "cloud/service/streaming/service.h"
#include "cloud/util/errorsutil/errorsutil.h"

namespace zc::v3 {

namespace {

bp::StreamingInfo StreamingKeyRecord(const model::streaming::Info& i) {
  return {.Key = i.Key,
          .Name = i.Name,
          .RtmpLink = i.RTMPLink,
          .RtmpsLink = i.RTMPSLink,
          .RtspLink = i.RTSPLink,
          .RtspsLink = i.RTSPSLink};
}

}  // namespace

zc::openapi::Response backendV3Handlers::GetStreamingInfo(zc::openapi::RequestContext& ctx,
                                                          bp::GetStreamingInfoRequestObject) {
  auto streaming = services_.streaming;
  if (!streaming) return NotImplemented(ctx, "GetStreamingInfo");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetStreamingInfo");
  auto user = getUserFromRequestCtx(ctx);
  auto keys = streaming->ListStreamingInfo(*dbctx, *user);
  if (!keys) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed to get user streaming keys", keys.error()));
  std::vector<bp::StreamingInfo> out;
  out.reserve(keys->size());
  for (const auto& k : *keys) out.push_back(StreamingKeyRecord(k));
  return std::make_unique<bp::GetStreamingInfo200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::CreateStreamingInfo(zc::openapi::RequestContext& ctx,
                                                             bp::CreateStreamingInfoRequestObject) {
  auto streaming = services_.streaming;
  if (!streaming) return NotImplemented(ctx, "CreateStreamingInfo");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateStreamingInfo");
  auto user = getUserFromRequestCtx(ctx);
  auto made = streaming->CreateStreamingInfo(*dbctx, *user);
  if (!made) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed to create user streaming key", made.error()));
  return std::make_unique<bp::CreateStreamingInfo200JSONResponse>(StreamingKeyRecord(*made));
}

zc::openapi::Response backendV3Handlers::DeleteStreamingInfo(zc::openapi::RequestContext& ctx,
                                                             bp::DeleteStreamingInfoRequestObject request) {
  auto streaming = services_.streaming;
  if (!streaming) return NotImplemented(ctx, "DeleteStreamingInfo");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteStreamingInfo");
  auto user = getUserFromRequestCtx(ctx);
  if (Error err = streaming->DeleteStreamingInfo(*dbctx, *user, request.Key)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed to delete user streaming key", err));
  }
  return std::make_unique<bp::DeleteStreamingInfo200Response>();
}

zc::openapi::Response backendV3Handlers::GetStreamInfo(zc::openapi::RequestContext& ctx,
                                                       bp::GetStreamInfoRequestObject request) {
  auto streaming = services_.streaming;
  if (!streaming) return NotImplemented(ctx, "GetStreamInfo");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetStreamInfo");
  auto user = getUserFromRequestCtx(ctx);
  auto state = streaming->GetStreamInfo(*dbctx, *user, request.Key);
  if (!state) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed to get stream info", state.error()));
  // The source of the stream stays inside.
  return std::make_unique<bp::GetStreamInfo200JSONResponse>(bp::StreamInfo{.BytesReceived = state->BytesReceived,
                                                                           .BytesSent = state->BytesSent,
                                                                           .Key = state->Key,
                                                                           .Ready = state->Ready,
                                                                           .ReadyTime = state->ReadyTime,
                                                                           .Tracks = state->Tracks});
}

zc::openapi::Response backendV3Handlers::ChangeStreamingName(zc::openapi::RequestContext& ctx,
                                                             bp::ChangeStreamingNameRequestObject request) {
  auto streaming = services_.streaming;
  if (!streaming) return NotImplemented(ctx, "ChangeStreamingName");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ChangeStreamingName");
  auto user = getUserFromRequestCtx(ctx);
  if (Error err = streaming->ChangeStreamingName(*dbctx, *user, request.Key, request.Params.Name)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed to change user streaming name", err));
  }
  return std::make_unique<bp::ChangeStreamingName200Response>();
}

}  // namespace zc::v3
