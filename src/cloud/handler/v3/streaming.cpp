// Streaming keys over API version 3: a signed-in user lists his keys with their publishing links,
// makes a key, renames and deletes one, and reads the live state of the stream published under
// it. The streaming service checks the right to manage streaming and that a key is the caller's.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/errors/apperror.h"
#include "cloud/handler/v3/handlers.h"
#include "cloud/service/streaming/service.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/http/http.h"
#include "common/http/texts.h"
#include "common/openapi/bind.h"
#include "common/openapi/runtime.h"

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

// The key of the path, unescaped once more the way a query value is (a key has no escapes of its
// own); a bad escape is answered 400 as a parameter that does not bind, and nothing is returned.
// What that second unescape makes of the path ("%2500" a NUL byte, "%25FF" a byte that is no
// UTF-8) the store cannot hold: it is answered 400 as such a text anywhere else in a request is.
std::optional<std::string> KeyParam(zc::openapi::RequestContext& ctx, const std::string& bound) {
  auto key = http::Unescape(bound, true);
  if (!key) {
    zc::openapi::DefaultErrorHandler(ctx.writer, ctx.request, zc::openapi::oas3::InvalidFormat("key", key.error()), 400);
    return std::nullopt;
  }
  if (Error bad = http::CheckText("the key", *key)) {
    (void)httperror::AppErrToHttpErr(apperror::NewValidationError("error.bad.request", bad.Message(), bad).Err())
        ->WriteResponse(ctx.writer);
    return std::nullopt;
  }
  return std::move(*key);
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
  auto key = KeyParam(ctx, request.Key);
  if (!key) return nullptr;
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteStreamingInfo");
  auto user = getUserFromRequestCtx(ctx);
  if (Error err = streaming->DeleteStreamingInfo(*dbctx, *user, *key)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed to delete user streaming key", err));
  }
  return std::make_unique<bp::DeleteStreamingInfo200Response>();
}

zc::openapi::Response backendV3Handlers::GetStreamInfo(zc::openapi::RequestContext& ctx,
                                                       bp::GetStreamInfoRequestObject request) {
  auto streaming = services_.streaming;
  if (!streaming) return NotImplemented(ctx, "GetStreamInfo");
  auto key = KeyParam(ctx, request.Key);
  if (!key) return nullptr;
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetStreamInfo");
  auto user = getUserFromRequestCtx(ctx);
  auto state = streaming->GetStreamInfo(*dbctx, *user, *key);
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
  auto key = KeyParam(ctx, request.Key);
  if (!key) return nullptr;
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ChangeStreamingName");
  auto user = getUserFromRequestCtx(ctx);
  if (Error err = streaming->ChangeStreamingName(*dbctx, *user, *key, request.Params.Name)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed to change user streaming name", err));
  }
  return std::make_unique<bp::ChangeStreamingName200Response>();
}

}  // namespace zc::v3
