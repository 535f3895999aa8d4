// The tunnel server's public side reading a stranger's request: the target, the connection key
// (header or path), the token's place, the request's kind (WebSocket, RTSP over HTTP, measured
// video or events, the mobile platform), the path and query the site is sent, whether that path
// is one of the agent's own, the origin check, and the public router's answer when no connection
// is held. The input gives the method, the
// target and header fields through FuzzedDataProvider. Nothing may crash; the token never reaches
// the site's query, the site's path is always absolute, and the router always answers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/zarnexrp/server/conn_service.h"
#include "cloud/zarnexrp/server/directors.h"
#include "cloud/zarnexrp/server/handlers.h"
#include "cloud/zarnexrp/server/public_auth.h"
#include "cloud/zarnexrp/util/util.h"
#include "common/http/match.h"
#include "common/http/target.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;

class NullSink : public zc::log::Sink {
 public:
  void Write(std::string_view) override {}
};

// Never asked: no connection is held, so every request ends before the access check.
class NoChecker final : public zc::zrp::server::PublicAuthChecker {
 public:
  zc::zrp::server::AuthResult CheckRequestAuth(const zc::http::Request&, const std::string&) override {
    std::abort();
  }
  void DeleteUserDomainPermsFromCache(int64_t, int64_t) override {}
  void DeleteUsersDevicePermsFromCache(const std::vector<int64_t>&) override {}
};

const zc::http::Router& PublicRouter() {
  static auto* router = [] {
    zc::log::Logger log(std::make_shared<NullSink>(), zc::log::Level::Debug);
    zc::zrp::server::ConnServiceOptions co;
    co.store = zc::zrp::server::NewConnStore(nullptr);
    co.metrics = zc::zrp::server::Metrics::New();
    co.log = log;
    auto conns = std::make_shared<zc::zrp::server::ConnService>(std::move(co));
    return zc::zrp::server::NewPublicRouter(
               {.log = log, .conns = conns, .checker = std::make_shared<NoChecker>(), .metrics = conns->metrics()})
        .release();
  }();
  return *router;
}

const char* const kNames[] = {"X-Reroz-Connkey", "Authorization", "X-Reroz-Auth", "Connection",   "Upgrade",
                              "Content-Type",    "x-sessioncookie", "Origin",     "Host",         "X-Request-Id",
                              "Content-Length",  "Transfer-Encoding", "X-Reroz-Nbl", "Sec-WebSocket-Key"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  zc::http::Request r;
  r.method = in.ConsumeRandomLengthString(16);
  r.target = in.ConsumeRandomLengthString(512);
  const int fields = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < fields; ++i) {
    const char* name = kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
    r.header.Add(name, in.ConsumeRandomLengthString(256));
  }
  r.host = std::string(r.header.Get("Host"));
  r.remote_addr = "127.0.0.1:5000";
  if (!zc::http::ReadTarget(r)) return 0;

  namespace srv = zc::zrp::server;
  namespace u = zc::zrp::util;
  if (auto key = srv::getConnKeyFromRequest(r); key && r.header.Get("X-Reroz-Connkey").empty()) {
    Check(key->find('/') == std::string::npos, "a key from the path holds a slash");
  }
  (void)srv::GetAuthTokenFromRequest(r);
  const std::string type = srv::getSocketTypeForMetricsByURL(r.path);
  Check(type.empty() || type == "video" || type == "events", "an unknown socket type");
  const std::string platform = srv::MobilePlatform(r);
  Check(platform == "ios" || platform == "android" || platform == "mobile_undetected", "an unknown platform");
  (void)u::IsWebSocketRequest(r);
  (void)u::IsRTSPOverHTTPRequest(r);
  (void)u::URLHost(r);
  (void)srv::CheckWebSocketOrigin(r, "tunnel.example:443", "", {"https://allowed.example"});

  u::OutRequest out;
  out.path = r.raw_path.empty() ? r.path : r.raw_path;
  out.raw_query = r.raw_query;
  out.header = r.header;
  srv::httpDirector(out, r);
  Check(!out.path.empty() && out.path.front() == '/', "the site's path is not absolute");
  auto [values, err] = zc::http::ParseQuery(out.raw_query);
  (void)err;
  Check(!values.Has("authToken"), "the user's token reaches the site's query");

  // The agent's own channels: a site path whose cleaned form, in lower case, lies under one of
  // them is always found, and so is the request's path that gives it.
  const bool own = srv::IsAgentOwnPath(out.path);
  std::string clean(out.path);
  for (char& ch : clean) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  clean = zc::http::CleanPath(clean);
  for (std::string_view p : {"/_zarnexcloud", "/api/v1/cc", "/new-conn"}) {
    if (clean.starts_with(p) && (clean.size() == p.size() || clean[p.size()] == '/')) {
      Check(own, "an agent's own path is not found");
    }
  }
  Check(!own || srv::ReachesAgentOwnPath(r.raw_path.empty() ? r.path : r.raw_path),
        "the site path is the agent's but the request's is not");

  // The speed test writes as many bytes as it is asked for: not a reader of the request.
  if (r.path.starts_with("/debug/download")) return 0;
  zc::http::ResponseRecorder w;
  PublicRouter().ServeHTTP(w, r);
  Check(w.Code() != 0, "a request got no answer");
  Check(w.Code() == 404 || w.Code() == 200 || w.Code() == 405, "an answer other than not found or about");
  return 0;
}
