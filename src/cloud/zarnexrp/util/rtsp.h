// RTSP tunnelled over HTTP: the player's GET (answers and media) and POST (its RTSP requests, in
// an endless body) each take over their connection, and the proxy copies raw bytes between it and
// a new stream into the site after writing a rewritten copy of the request head. Nothing is
// parsed on the way; a connection idle for 5 minutes in both directions is closed. The first
// direction to end ends the session: the player's connection closes and the stream ends after
// what he sent (EndStream), so a site that goes on sending is stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "cloud/zarnexrp/util/util.h"
#include "common/http/http.h"
#include "common/log.h"

namespace zc::zrp::util {

using RTSPDirectorFunc = std::function<void(RawRequest&, const http::Request&)>;

struct RTSPProxy {
  std::shared_ptr<Dialer> dialer;
  log::Logger log;
  RTSPDirectorFunc director;
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(5);
  StreamLinger linger;

  // Serves one request to the end of its session.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

// "content-type" gives "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// Copies src into dst with a buffer of its own until src ends or either fails; the error that
// ended it (none at the end of src). *write_failed (when given) tells whether it was dst's.
Error CopyConn(netconn::Conn& dst, io::Reader& src, size_t buffer, bool* write_failed = nullptr);

}  // namespace zc::zrp::util
