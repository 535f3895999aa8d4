// The back end's client of the media server's control API: the state of one stream path and the
// kick of an RTMP connection, over the client generated from api/mediaserver/openapi.yaml
// (cloud/service/streaming/boilerplate). Every exchange makes one HTTP request, bounded in time
// and in the size of the answer it reads; nothing is retried.
//
// A path names a streaming key, a user's secret: no error of GetStreamInfo carries it (the
// request's URL in a sending failure and the path name in an answer's body are masked).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "cloud/model/streaming.h"
#include "common/error.h"

namespace zc::service::streaming {

struct MediaServerOptions {
  // Each exchange, the answer's body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // The most of an answer's body that is read; a longer one fails the call.
  int64_t max_answer_bytes = 1 << 20;
};

// The client of the media server whose control API listens at address (host and port, plain
// HTTP); it keeps its own connections for reuse. Never fails.
std::shared_ptr<model::streaming::MediaServerHttpClient> NewMediaServerHttpClient(std::string_view address,
                                                                                  MediaServerOptions options = {});

}  // namespace zc::service::streaming
