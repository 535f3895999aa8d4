// The WebSocket proxies: a user's WebSocket session carried into the site through a new stream of
// the agent's tunnel, every message copied both ways (through the frame-sharing hook for
// optimised sessions) until either side closes or fails; the close code and reason travel on.
// Version 1 dials the site before it completes the user's upgrade and relays a refusal of the
// site; version 2 upgrades the user first, limits handshakes to 5 s and ends a session whose
// hook fails with close 1011. A user who goes away during the site's handshake ends it at once.
// Once a session is over, its stream ends after the close passed on (util::EndStream): a site that
// goes on sending is stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/zarnexrp/util/util.h"
#include "cloud/zarnexrp/wsproxy/hook.h"
#include "common/http/http.h"
#include "common/log.h"

namespace zc::zrp::wsproxy {

// "backend url unavailable": the site could not be reached or refused the handshake.
const Error& ErrBackendURLUnavailable();

inline constexpr size_t kMaxMessageBytes = 16u << 20;

struct WebsocketProxy {
  bool v2 = false;
  // Adds headers to the handshake sent to the site.
  std::function<void(const http::Request&, http::Header&)> director;
  // The site's path for the request ("/" and the path without its first two segments); empty:
  // no backend URL.
  std::function<std::string(const http::Request&)> backend;
  std::shared_ptr<util::Dialer> dialer;
  // Makes a session's hook (optimised agents only).
  std::function<std::unique_ptr<Hook>()> hook_init;
  // Whether the user's Origin may open a session (refused: 403).
  std::function<bool(const http::Request&)> check_origin;
  log::Logger logger;
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
  // How the site's stream ends after the session (util::EndStream).
  util::StreamLinger linger;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

// The headers of the handshake sent to the site, before the director adds its own.
http::Header makeOutGoingHeaders(const http::Request& r, bool v2);

}  // namespace zc::zrp::wsproxy
