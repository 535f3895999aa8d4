#include "cloud/zarnexrp/server/handlers.h"

#include <fmt/format.h>

#include "cloud/httpspeedtest/speedt.h"
#include "cloud/zarnexrp/util/abort.h"
#include "cloud/zarnexrp/util/util.h"
#include "common/http/middleware.h"
#include "common/json/codec.h"
#include "common/metrics/handler.h"
#include "common/xid.h"

namespace zc::zrp::server {

std::optional<std::string> getConnKeyFromRequest(const http::Request& r) {
  if (auto h = r.header.Get("X-Reroz-Connkey"); !h.empty()) return std::string(h);
  // strings.Split(path, "/"): the third part.
  std::string_view p = r.path;
  size_t a = p.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = p.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  size_t c = p.find('/', b + 1);
  return std::string(p.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1));
}

namespace {

std::string RequestID(http::Request& r) {
  std::string id(r.header.Get("X-Request-Id"));
  if (id.empty()) {
    id = RandomID();
    r.header.Set("X-Request-Id", id);
  }
  return id;
}

void WriteJSON(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

http::MiddlewareFunc RequestLogger(log::Logger log, std::vector<std::string> skip) {
  return [log, skip](http::Handler next) -> http::Handler {
    return [log, skip, next](http::ResponseWriter& w, http::Request& r) {
      const std::string id = RequestID(r);
      r.SetContext(r.ctx.WithValue("XRequestIDKey", id));
      const bool debug = log.Enabled(log::Level::Debug);
      if (debug) {
        log.WithFields({{"xRequestId", id}, {"method", r.method}, {"remote", r.remote_addr}})
            .Debug("started handling request");
      }
      auto start = std::chrono::steady_clock::now();
      http::ResponseWriterDecorator sw(w);
      try {
        next(sw, r);
      } catch (const util::AbortHandler&) {
        log.WithField("msg", std::string("net/http: abort Handler"))
            .Debug("request has been aborted with common error: ErrAbortHandler");
        throw;  // the frame closes the connection of an answer that cannot end
      } catch (const std::exception& e) {
        log.WithFields({{"request", r.method + " " + r.path}, {"err", std::string(e.what())}}).Error("panic recovered");
        sw.WriteHeader(http::StatusInternalServerError);
      }
      if (!debug || std::find(skip.begin(), skip.end(), r.path) != skip.end()) return;
      log.WithFields({{"status", static_cast<int64_t>(sw.GetStatusCode())},
                      {"latency", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()},
                      {"method", r.method},
                      {"path", r.path},
                      {"bytes", static_cast<int64_t>(sw.GetBodySize())},
                      {"xRequestId", id}})
          .Debug("Request served");
    };
  };
}

// ---- internal API --------------------------------------------------------------------------------

namespace {

struct InternalAPI {
  InternalAPIOptions opts;
  std::shared_ptr<memoize::InMemoryMemoizer<DomainResponse>> memo =
      std::make_shared<memoize::InMemoryMemoizer<DomainResponse>>(std::chrono::seconds(60), std::chrono::seconds(5));

  log::Logger reqLog(const http::Request& r) const {
    const auto* id = r.ctx.ValueAs<std::string>("XRequestIDKey");
    return opts.log.WithField("xRequestId", id ? *id : std::string());
  }

  void onlineDomains(http::ResponseWriter& w, http::Request& r) {
    model::FindOnlineDomainsParam p;
    if (r.body.empty() || json::UnmarshalInto(r.body, p)) return w.WriteHeader(http::StatusBadRequest);
    auto ids = opts.conns->store()->FindOnlineDomainsFrom(r.ctx, p.DomainIDs);
    if (!ids) {
      reqLog(r).WithError(ids.error()).Error("findOnlineDomainsFrom");
      return w.WriteHeader(http::StatusInternalServerError);
    }
    WriteJSON(w, 200, json::Marshal(model::OnlineDomainsResponse{*ids}));
  }

  void domainConnections(http::ResponseWriter& w, http::Request& r) {
    model::ZRPDomainConnectionParam p;
    if (r.body.empty() || json::UnmarshalInto(r.body, p)) return w.WriteHeader(http::StatusBadRequest);
    auto res = opts.conns->store()->GetConnectionInfosByDomainIDs(r.ctx, p.DomainIDs, p.NeedSort);
    if (!res) {
      reqLog(r).WithError(res.error()).Error("getDomainConnsFromRedis");
      return w.WriteHeader(http::StatusInternalServerError);
    }
    WriteJSON(w, 200, json::Marshal(model::ZRPDomainConnectionResponse{*res}));
  }

  void fullConnectionsInfo(http::ResponseWriter& w, http::Request& r) {
    auto res = opts.conns->store()->GetAllConnectionInfos(r.ctx);
    if (!res) {
      reqLog(r).WithError(res.error()).Error("getDomainConnsFromRedis");
      return util::ResponseInternalServerError(w, res.error());
    }
    model::FullConnectionResponse out;
    out.DomainConnections = std::move(*res);
    for (const auto& c : opts.conns->getAllConns()) {
      out.OwnedIDs.push_back(c->domainInfo ? c->domainInfo->DomainID : std::string());
    }
    WriteJSON(w, 200, json::Marshal(out));
  }

  void disconnect(http::ResponseWriter& w, http::Request& r, bool tell_agent) {
    std::string key(r.PathParam("connKey"));
    if (key.empty()) return w.WriteHeader(http::StatusBadRequest);
    if (auto c = opts.conns->getConn(key)) {
      opts.conns->rmConn(c, tell_agent ? NewError("manual request to disconnect zrp-agent") : Error());
    }
    WriteJSON(w, 200, "null");
  }

  void heartbeat(http::ResponseWriter& w, http::Request& r) {
    auto h = r.Query().Get("hostname");
    if (h.empty()) return w.WriteHeader(200);
    if (h != opts.hostname) return http::WriteErrorText(w, "host names not match", 400), void();
    w.WriteHeader(200);
    (void)w.Write("OK hostname " + opts.hostname);
  }

  void forward(http::ResponseWriter& w, http::Request& r, std::string_view key_header, std::string_view log_line) {
    std::string key(r.header.Get(key_header));
    auto c = opts.conns->getConn(key);
    if (!c) return util::ResponseProxyNotFound(w, key);
    http::ResponseWriterDecorator sw(w);
    c->handlers.cc_proxy(sw, r);
    reqLog(r).WithFields({{"path", r.path}, {"connKey", key}, {"status", static_cast<int64_t>(sw.GetStatusCode())},
                          {"size", sw.GetBodySizePretty()}})
        .Debug(log_line);
  }

  void noRoute(http::ResponseWriter& w, http::Request& r) {
    auto log = reqLog(r).WithField("path", r.path);
    auto key = getConnKeyFromRequest(r);
    if (!key) {
      log.Error("conn key not found in request");
      return util::ResponseConnKeyNotFound(w);
    }
    auto c = opts.conns->getConn(*key);
    if (!c) {
      log.WithField("connKey", *key).Error("cant get conn for key");
      return util::ResponseProxyNotFound(w, *key);
    }
    std::string token = util::ExtractBearerToken(r);
    std::string token_type = token.empty() ? std::string() : std::string(r.header.Get("X-Token-Type"));
    const std::string domain_id = c->domainInfo ? c->domainInfo->DomainID : std::string();
    std::string memo_key = domain_id;
    if (!token.empty()) memo_key += ":" + util::ExtractUserIDFromToken(token) + ":" + util::SHA256Hex(token);
    auto [resp, err] = memo->Memoize(memo_key, [&]() -> std::pair<DomainResponse, Error> {
      log.WithFields({{"connKey", *key}, {"domain id", domain_id}}).Debug("send tokenized domain request");
      auto got = opts.backend->SendTokenizeDomainRequest(domain_id, token, token_type);
      if (!got) return {DomainResponse{}, got.error()};
      return {*got, Error()};
    });
    if (err) {
      log.WithFields({{"connKey", *key}, {"domain id", domain_id}}).WithError(err)
          .Error("failed get tokenized domain through memoizer");
      return util::ResponseInternalServerError(w, err);
    }
    r.SetContext(util::WithDeviceType(
        util::WithZNCredentials(r.ctx, resp.Login, resp.Password, resp.Domains.empty() ? "" : resp.Domains.front().Token),
        c->deviceType));
    log.Debug("start serve simple internal request");
    c->handlers.reverse_proxy(w, r);
    log.Debug("finish serve simple internal request");
  }
};

}  // namespace

std::unique_ptr<http::Router> NewInternalRouter(InternalAPIOptions opts) {
  auto api = std::make_shared<InternalAPI>(InternalAPI{std::move(opts)});
  auto router = std::make_unique<http::Router>();
  const log::Logger log = api->opts.log.WithField("logTag", std::string("zrpInternal"));
  router->Use(RequestLogger(log, {"/zc/v1/heartbeat/zrpserver", "/zc/v1/metrics"}));
  auto admission = api->opts.admission;
  router->Use([admission](http::Handler next) -> http::Handler {
    return [admission, next](http::ResponseWriter& w, http::Request& r) {
      if (admission && !admission->Admit(r)) return w.WriteHeader(http::StatusUnauthorized);
      next(w, r);
    };
  });
  auto g = router->BlockingGroup("");
  g.GET("/zrp/api/v1/onlineDomains", [api](auto& w, auto& r) { api->onlineDomains(w, r); });
  g.GET("/zrp/api/v1/zrpDomainConnections", [api](auto& w, auto& r) { api->domainConnections(w, r); });
  g.DELETE("/zrp/api/v1/zrpConnections/disconnect/:connKey", [api](auto& w, auto& r) { api->disconnect(w, r, true); });
  g.DELETE("/zrp/api/v1/zrpConnections/:connKey", [api](auto& w, auto& r) { api->disconnect(w, r, false); });
  g.GET("/zrp/api/v1/fullConnectionsInfo", [api](auto& w, auto& r) { api->fullConnectionsInfo(w, r); });
  router->GET("/zc/v1/heartbeat/zrpserver", [api](auto& w, auto& r) { api->heartbeat(w, r); });
  router->GET("/zc/v1/metrics", metrics::Handler(api->opts.metrics));
  auto streamed = router->BlockingGroup("").AsStreamed();
  streamed.Any("/api/v1/cc/*action", [api](auto& w, auto& r) { api->forward(w, r, "X-RerozClient-ConnKey", "served cloud client request"); });
  streamed.Any("/api/v1/bridge/*action", [api](auto& w, auto& r) { api->forward(w, r, "X-Reroz-Connkey", "Served bridge request"); });
  streamed.Any("/maintain/api/v1/maintain/*action",
               [api](auto& w, auto& r) { api->forward(w, r, "X-Reroz-Connkey", "Served bridge request"); });
  router->SetNotFound(http::StreamedBody([api](auto& w, auto& r) { api->noRoute(w, r); }));
  router->SetMethodNotAllowed(http::StreamedBody([api](auto& w, auto& r) { api->noRoute(w, r); }));
  return router;
}

// ---- public side ---------------------------------------------------------------------------------

void ServePublicConnRequest(const PublicHandlerOptions& opts, http::ResponseWriter& w, http::Request& r) {
  auto key = getConnKeyFromRequest(r);
  if (!key) return util::ResponseConnKeyNotFound(w);
  auto c = opts.conns->getConn(*key);
  if (!c) return util::ResponseProxyNotFound(w, *key);
  const auto* id = r.ctx.ValueAs<std::string>("XRequestIDKey");
  auto log = c->Log.WithFields({{"xRequestId", id ? *id : std::string()}, {"path", r.path}});
  AuthResult res = opts.checker->CheckRequestAuth(r, c->domainInfo ? c->domainInfo->DomainID : std::string());
  if (res.Err) {
    log.WithFields({{"msg", res.Msg}}).WithError(res.Err).Error("failed auth public request");
    if (Is(res.Err, ErrAuthInternal())) {
      return WriteJSON(w, http::StatusInternalServerError, "\"internal.server.error\"");
    }
    std::string body = json::Marshal(std::string("User not authorized to have access to this url "));
    return WriteJSON(w, http::StatusUnauthorized, body);
  }
  if (!res.OK) {
    log.Error("failed auth public request: forbidden");
    return util::ResponseRequestForbidden(w, r);
  }
  r.SetContext(util::WithDeviceType(util::WithZNCredentials(r.ctx, res.ZNLogin, res.ZNPassword, res.ZNToken),
                                    c->deviceType));
  std::string lower = r.path;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const bool video = lower.ends_with("webclient/ws") || lower.find("webclient/live/media") != std::string::npos;
  if (util::IsWebSocketRequest(r)) {
    if (video) opts.conns->sendIncConnHeavyRequestsCountCommand(*c);
    c->handlers.ws_proxy(w, r);
    if (video) opts.conns->sendDecConnHeavyRequestsCountCommand(*c);
  } else if (util::IsRTSPOverHTTPRequest(r)) {
    log.Debug("start serve RTSP over HTTP request request");
    opts.conns->sendIncConnHeavyRequestsCountCommand(*c);
    c->handlers.rtsp_proxy(w, r);
    opts.conns->sendDecConnHeavyRequestsCountCommand(*c);
    log.Debug("finish serve RTSP over HTTP request request");
  } else {
    const bool heavy = video && !lower.ends_with("webclient/ws");
    if (heavy) opts.conns->sendIncConnHeavyRequestsCountCommand(*c);
    c->handlers.reverse_proxy(w, r);
    if (heavy) opts.conns->sendDecConnHeavyRequestsCountCommand(*c);
  }
}

std::unique_ptr<http::Router> NewPublicRouter(PublicHandlerOptions opts) {
  auto shared = std::make_shared<PublicHandlerOptions>(std::move(opts));
  auto router = std::make_unique<http::Router>();
  router->Use(RequestLogger(shared->log, {}));
  auto log = shared->log;
  auto download = speedt::GetHandlerFunc([log](std::chrono::nanoseconds d, uint64_t size, const std::string& speed) {
    log.WithFields({{"duration", log::FormatDuration(d)}, {"size", speedt::humanize::IBytes(size)}, {"speed", speed}})
        .Debug("download served");
  });
  router->BlockingGroup("").Any("/debug/download", download);
  router->GET("/api/v1/about", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write("OK!!!");
  });
  auto serve = [shared](http::ResponseWriter& w, http::Request& r) { ServePublicConnRequest(*shared, w, r); };
  router->SetNotFound(http::StreamedBody(serve));
  router->SetMethodNotAllowed(http::StreamedBody(serve));
  return router;
}

}  // namespace zc::zrp::server
