// The back end's client of the media server's control API: the state of one stream path and the
// kick of a publisher (an RTMP connection, or one of the other kinds with a kick of their own),
// over the client generated from api/mediaserver/openapi.yaml
// (cloud/service/streaming/boilerplate). Every exchange makes one HTTP request, bounded in time
// and in the size of the answer it reads; nothing is retried. A failure to reach the media server
// (refused, no such host, time-out) and an answer of status 500 or above carry
// zc::ErrUnavailable() among their causes; an answer the back end cannot use (a redirect, another
// status below 500 but 404, a body that is not what the call answers, one larger than the limit)
// carries ErrBadMediaServerAnswer() instead.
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
#include "common/httpclient/client.h"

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

// The mark of an answer of the media server that the back end cannot use: the media server (or
// whatever answers at its address) misbehaves, which an API answers 502.
const Error& ErrBadMediaServerAnswer();

// The state of a path from the media server's answer to its question: 404 (whatever the body)
// model::ErrEntityNotFound(); 200 with a JSON object the path's state, members it leaves out
// empty; a 200 of another body (not JSON, empty, no object) "got a 200 answer that is no path
// record: ..."; another status "got bad http status code: %d with body: %s" with pathName masked
// in the body; a JSON body of a typed status that does not decode "failed read and parse get path
// http response; error: ...".
Result<model::streaming::StreamInfo> ReadPathAnswer(const httpclient::Response& resp, std::string_view pathName);
// The outcome of a kick from its answer: 200 success, 404 model::ErrEntityNotFound(), another
// status "got bad http status code: %d with body: %s"; a JSON body of a typed status that does not
// decode "failed read and parse kick <what> http response; error: ...".
Error ReadKickAnswer(const httpclient::Response& resp, std::string_view what = "rtmp conn");

// Whether the control API throws a publisher of the kind off with a kick of its own, beside the
// RTMP connections' (MediaServerHttpClient::KickPublisher).
bool HasOwnKick(std::string_view sourceType);

}  // namespace zc::service::streaming
