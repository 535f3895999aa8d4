#include "cloud/zarnexrp/server/handlers.h"

#include <fmt/format.h>

#include "cloud/httpspeedtest/speedt.h"
#include "cloud/util/contextutil.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/zarnexrp/server/directors.h"
#include "cloud/zarnexrp/util/abort.h"
#include "cloud/zarnexrp/util/util.h"
#include "common/http/clientip.h"
#include "common/http/mask.h"
#include "common/http/middleware.h"
#include "common/http/requestid.h"
#include "common/json/codec.h"
#include "common/metrics/handler.h"
#include "common/tracing/middleware.h"
#include "common/tracing/trace.h"
#include "common/unavailable.h"
#include "common/xid.h"

namespace zc::zrp::server {

std::optional<std::string> getConnKeyFromRequest(const http::Request& r) {
  if (auto h = r.header.Get("X-Reroz-Connkey"); !h.empty()) return std::string(h);
  // strings.Split(path, "/"): the third part, of the path as it came: the site's path is what
  // follows that part in it, and a key read from the decoded path, where an encoded "/" in the
  // first parts makes one part more, would send the site another path than the one checked.
  std::string_view p = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
  size_t a = p.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = p.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  size_t c = p.find('/', b + 1);
  std::string_view part = p.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1);
  if (r.raw_path.empty()) return std::string(part);
  // A part that decodes to a "/" names no key: no connection's key holds one.
  auto key = http::Unescape(part, false);
  if (!key || key->find('/') != std::string::npos) return std::nullopt;
  return *key;
}

namespace {

// The request's id (common/http/requestid.h), also in the header the site is sent when the client
// gave none or one that is not taken.
std::string RequestID(http::Request& r) {
  std::string id = http::RequestIDOf(r.header);
  if (r.header.Get("X-Request-Id") != id) r.header.Set("X-Request-Id", id);
  return id;
}

void WriteJSON(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

http::MiddlewareFunc RequestLogger(log::Logger log, std::vector<std::string> skip, std::shared_ptr<Metrics> metrics) {
  return [log, skip, metrics](http::Handler next) -> http::Handler {
    return [log, skip, metrics, next](http::ResponseWriter& w, http::Request& r) {
      const std::string id = RequestID(r);
      r.SetContext(r.ctx.WithValue("XRequestIDKey", id));
      const bool debug = log.Enabled(log::Level::Debug);
      if (debug) {
        // The client a trusted proxy speaks for, else the connection's own address with its port,
        // by the rule every program's request log follows.
        std::string remote = http::ClientIP(r);
        if (remote.empty() || remote == http::PeerHost(r)) remote = r.remote_addr;
        log.WithFields({{"xRequestId", id}, {"method", http::CutForLog(r.method)}, {"remote", std::move(remote)}})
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
        log.WithFields({{"request", http::CutForLog(r.method) + " " + http::LoggedPath(r.path)},
                        {"err", std::string(e.what())}})
            .Error("panic recovered");
        sw.WriteHeader(http::StatusInternalServerError);
      }
      const auto took = std::chrono::steady_clock::now() - start;
      if (metrics) {
        // An answer that wrote nothing went out as 200.
        const int status = sw.GetStatusCode() == 0 ? 200 : sw.GetStatusCode();
        metrics->HTTP().MeasureRequestDuration(r.method, status, took);
        metrics->HTTP().CountRequest(r.method, status);
        metrics->HTTP().MeasureBytesSentTotal(static_cast<int64_t>(sw.GetBodySize()));
      }
      if (!debug || std::find(skip.begin(), skip.end(), r.path) != skip.end()) return;
      log.WithFields({{"status", static_cast<int64_t>(sw.GetStatusCode())},
                      {"latency", std::chrono::duration<double, std::milli>(took).count()},
                      {"method", http::CutForLog(r.method)},
                      {"path", http::LoggedPath(r.path)},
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

  // A registry read that failed. A store that cannot be asked now (Redis away, or its answer not
  // come within the read time-out) changed nothing: 503 with a pause, which the registry's
  // clients take as a server away and their callers as a request to come again; anything else
  // stays 500.
  void storeFailed(http::ResponseWriter& w, const Error& err, bool with_text = false) {
    if (Is(err, ErrUnavailable())) {
      w.Header().Set("Retry-After", "1");
      return w.WriteHeader(http::StatusServiceUnavailable);
    }
    if (with_text) return util::ResponseInternalServerError(w, err);
    w.WriteHeader(http::StatusInternalServerError);
  }

  void onlineDomains(http::ResponseWriter& w, http::Request& r) {
    model::FindOnlineDomainsParam p;
    if (r.body.empty() || json::UnmarshalInto(r.body, p)) return w.WriteHeader(http::StatusBadRequest);
    auto ids = opts.conns->store()->FindOnlineDomainsFrom(r.ctx, p.DomainIDs);
    if (!ids) {
      reqLog(r).WithError(ids.error()).Error("findOnlineDomainsFrom");
      return storeFailed(w, ids.error());
    }
    WriteJSON(w, 200, json::Marshal(model::OnlineDomainsResponse{*ids}));
  }

  void domainConnections(http::ResponseWriter& w, http::Request& r) {
    model::ZRPDomainConnectionParam p;
    if (r.body.empty() || json::UnmarshalInto(r.body, p)) return w.WriteHeader(http::StatusBadRequest);
    auto res = opts.conns->store()->GetConnectionInfosByDomainIDs(r.ctx, p.DomainIDs, p.NeedSort);
    if (!res) {
      reqLog(r).WithError(res.error()).Error("getDomainConnsFromRedis");
      return storeFailed(w, res.error());
    }
    WriteJSON(w, 200, json::Marshal(model::ZRPDomainConnectionResponse{*res}));
  }

  void fullConnectionsInfo(http::ResponseWriter& w, http::Request& r) {
    auto res = opts.conns->store()->GetAllConnectionInfos(r.ctx);
    if (!res) {
      reqLog(r).WithError(res.error()).Error("getDomainConnsFromRedis");
      return storeFailed(w, res.error(), true);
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

  // The request through the connection its header names; the answer's status, 0 when no
  // connection has that key. The line names the request's trace when it has one.
  int forward(http::ResponseWriter& w, http::Request& r, std::string_view key_header, std::string_view log_line) {
    std::string key(r.header.Get(key_header));
    auto c = opts.conns->getConn(key);
    if (!c) {
      util::ResponseProxyNotFound(w, key);
      return 0;
    }
    http::ResponseWriterDecorator sw(w);
    c->handlers.cc_proxy(sw, r);
    auto line = reqLog(r).WithFields({{"path", http::LoggedPath(r.path)},
                                      {"connKey", key},
                                      {"status", static_cast<int64_t>(sw.GetStatusCode())},
                                      {"size", sw.GetBodySizePretty()}});
    if (auto sc = tracing::SpanContextFromContext(r.ctx); sc.IsValid()) line = line.WithField("traceId", tracing::HexID(sc.trace_id));
    line.Debug(log_line);
    return sw.GetStatusCode();
  }

  // The back end's call of an agent's cloud-client API inside the span "rerozClientRequestHandler"
  // (a child of the request's server span when tracing is on; a span that records nothing when
  // it is off).
  void cloudClient(http::ResponseWriter& w, http::Request& r) {
    auto [ctx, span] = tracing::Start(r.ctx, "rerozClientRequestHandler", tracing::SpanKind::Internal,
                                      {{"conn.key", http::CutForLog(r.header.Get("X-RerozClient-ConnKey"))}});
    const Context original = r.ctx;
    r.SetContext(ctx);
    OnReturn end{[&, span = span] {
      r.SetContext(original);
      span->End();
    }};
    const int status = forward(w, r, "X-RerozClient-ConnKey", "served cloud client request");
    if (status == 0) {
      span->SetStatus(tracing::StatusCode::Error, "conn key not found");
    } else if (status >= 500) {
      span->SetStatus(tracing::StatusCode::Error);
    }
  }

  void noRoute(http::ResponseWriter& w, http::Request& r) {
    auto log = reqLog(r).WithField("path", http::LoggedPath(r.path));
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
  router->Use(RequestLogger(log, {"/zc/v1/heartbeat/zrpserver", "/zc/v1/metrics"}, api->opts.metrics));
  auto admission = api->opts.admission;
  router->Use([admission](http::Handler next) -> http::Handler {
    return [admission, next](http::ResponseWriter& w, http::Request& r) {
      if (admission && !admission->Admit(r)) return w.WriteHeader(http::StatusUnauthorized);
      // The internal token opens this server's door alone: what goes on through a connection to a
      // site never carries it.
      r.header.Del(http::kServiceTokenHeader);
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
  router->GET("/zc/v1/metrics", metrics::Handler(api->opts.metrics->Registry()));
  auto streamed = router->BlockingGroup("").AsStreamed();
  http::Handler cloud_client = [api](http::ResponseWriter& w, http::Request& r) { api->cloudClient(w, r); };
  if (api->opts.otel_trace_enable) {
    cloud_client = tracing::BaseOTelMiddleware("zrpserver")(std::move(cloud_client));
  }
  streamed.Any("/api/v1/cc/*action", std::move(cloud_client));
  streamed.Any("/api/v1/bridge/*action", [api](auto& w, auto& r) { api->forward(w, r, "X-Reroz-Connkey", "Served bridge request"); });
  streamed.Any("/maintain/api/v1/maintain/*action",
               [api](auto& w, auto& r) { api->forward(w, r, "X-Reroz-Connkey", "Served bridge request"); });
  router->SetNotFound(http::StreamedBody([api](auto& w, auto& r) { api->noRoute(w, r); }));
  router->SetMethodNotAllowed(http::StreamedBody([api](auto& w, auto& r) { api->noRoute(w, r); }));
  return router;
}

// ---- public side ---------------------------------------------------------------------------------

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Starts the span of a proxied request as a child of the request's context: the domain, the
// connection key and, for a caller with a token, the user.
std::pair<Context, std::shared_ptr<tracing::Span>> httpProxySpans(const http::Request& r, const Conn& c,
                                                                   std::string name, const AuthResult& res) {
  std::vector<tracing::Attribute> attrs{{"domain_id", c.domainInfo ? c.domainInfo->DomainID : std::string()},
                                        {"conn_key", c.Key}};
  if (res.ZCClaims) attrs.push_back({"user_id", res.ZCClaims->UserID});
  return tracing::Start(r.ctx, std::move(name), tracing::SpanKind::Internal, std::move(attrs));
}

std::string TraceID(const Context& ctx) {
  auto sc = tracing::SpanContextFromContext(ctx);
  return tracing::HexID(sc.trace_id);
}

}  // namespace

std::string getSocketTypeForMetricsByURL(std::string_view path) {
  std::string p = Lower(path);
  if (p.ends_with("webclient/ws")) return "video";
  if (p.ends_with("webclient/events")) return "events";
  if (p.find("webclient/live/media") != std::string::npos) return "video";
  return "";
}

std::string MobilePlatform(const http::Request& r) {
  auto bundle = r.Query().Get("bundle");
  if (bundle == "com.tolvane.zn3") return "android";
  if (bundle == "com.tolvane.Client") return "ios";
  return "mobile_undetected";
}

namespace {

struct PublicHandler {
  PublicHandlerOptions opts;

  static std::string UserID(const AuthResult& res) {
    return res.ZCClaims ? std::to_string(res.ZCClaims->UserID) : std::string();
  }

  // `log` (the request's logger) is given only when debug lines are wanted: they are all these
  // handlers write, and building it per request costs more than the rest of the logging.
  void handleWebSocketRequest(http::ResponseWriter& w, http::Request& r, const ConnPtr& c, const AuthResult& res,
                              const log::Logger* log) {
    auto start = std::chrono::steady_clock::now();
    auto [ctx, span] = httpProxySpans(r, *c, "zrpserverPublicWSProxy", res);
    tracing::Inject(ctx, r.header);
    r.SetContext(ctx);
    const std::string trace_id = TraceID(ctx);
    if (log) log->WithField("traceId", trace_id).Debug("start serve public websocket request");
    const std::string socket_type = getSocketTypeForMetricsByURL(r.path);
    std::unique_ptr<TrafficMeasurement> measure;
    std::optional<ResponseWriterForMetrics> mw;
    if (!socket_type.empty()) {
      measure = opts.metrics->StartMeasuring({socket_type, "web", c->domainInfo ? c->domainInfo->DomainID : "",
                                              UserID(res)});
      mw.emplace(w, measure->Traffic());
    }
    const bool video = socket_type == "video";
    if (video) {
      opts.metrics->OpenWebSocketConn();
      opts.conns->sendIncConnHeavyRequestsCountCommand(*c);
    }
    OnReturn done{[&] {
      if (video) {
        opts.metrics->CloseWebSocketConn();
        opts.conns->sendDecConnHeavyRequestsCountCommand(*c);
      }
      measure.reset();
      if (log) {
        log->WithFields({{"traceId", trace_id},
                         {"duration", log::FormatDuration(std::chrono::steady_clock::now() - start)}})
            .Debug("finish serve public websocket request");
      }
      span->End();
    }};
    if (mw) {
      c->handlers.ws_proxy(*mw, r);
    } else {
      c->handlers.ws_proxy(w, r);
    }
  }

  void handleSimpleHTTPRequest(http::ResponseWriter& w, http::Request& r, const ConnPtr& c, const AuthResult& res,
                               const log::Logger* log) {
    auto start = std::chrono::steady_clock::now();
    auto [ctx, span] = httpProxySpans(r, *c, "zrpserverPublicHTTPProxy", res);
    r.SetContext(ctx);
    const std::string trace_id = log ? TraceID(ctx) : std::string();
    if (log) log->WithField("traceId", trace_id).Debug("start serve public simple http request");
    const bool video = getSocketTypeForMetricsByURL(r.path) == "video";
    std::unique_ptr<TrafficMeasurement> measure;
    std::optional<ResponseWriterForMetrics> mw;
    if (video) {
      opts.metrics->OpenMobileVideoChannel();
      measure = opts.metrics->StartMeasuring(
          {"video", MobilePlatform(r), c->domainInfo ? c->domainInfo->DomainID : "", UserID(res)});
      mw.emplace(w, measure->Traffic());
      opts.conns->sendIncConnHeavyRequestsCountCommand(*c);
    }
    OnReturn done{[&] {
      if (video) {
        opts.conns->sendDecConnHeavyRequestsCountCommand(*c);
        measure.reset();
        opts.metrics->CloseMobileVideoChannel();
      }
      if (log) {
        log->WithFields({{"traceId", trace_id},
                         {"duration", log::FormatDuration(std::chrono::steady_clock::now() - start)}})
            .Debug("finish serve public simple http request");
      }
      span->End();
    }};
    if (mw) {
      c->handlers.reverse_proxy(*mw, r);
    } else {
      c->handlers.reverse_proxy(w, r);
    }
  }

  void handleRTSPOverHTTPRequest(http::ResponseWriter& w, http::Request& r, const ConnPtr& c, const log::Logger* log) {
    if (log) log->Debug("start serve RTSP over HTTP request request");
    auto start = std::chrono::steady_clock::now();
    opts.conns->sendIncConnHeavyRequestsCountCommand(*c);
    OnReturn done{[&] {
      opts.conns->sendDecConnHeavyRequestsCountCommand(*c);
      if (log) {
        log->WithField("duration", log::FormatDuration(std::chrono::steady_clock::now() - start))
            .Debug("finish serve RTSP over HTTP request request");
      }
    }};
    c->handlers.rtsp_proxy(w, r);
  }

  void publicHandler(http::ResponseWriter& w, http::Request& r) {
    // The agent's own channels are the back end's, through the internal API, which checks the
    // user's rights for each: none is served here, with a token or without one (a static file's
    // path needs none). Refused as a path this side does not serve, before the token is read or
    // a stream is opened, so that nothing of it reaches the agent.
    if (ReachesAgentOwnPath(PathAsSent(r))) {
      opts.log.WithFields({{"path", http::LoggedPath(r.path)}, {"method", http::CutForLog(r.method)}})
          .Warn("public request for an agent's own path refused");
      return http::NotFound(w, r);
    }
    auto key = getConnKeyFromRequest(r);
    if (!key) return util::ResponseConnKeyNotFound(w);
    auto c = opts.conns->getConn(*key);
    if (!c) return util::ResponseProxyNotFound(w, *key);
    // The request's logger, made when a line is written (or for the debug lines, when wanted).
    auto request_log = [&] {
      const auto* id = r.ctx.ValueAs<std::string>("XRequestIDKey");
      return c->Log.WithFields({{"xRequestId", id ? *id : std::string()}, {"path", http::LoggedPath(r.path)}});
    };
    AuthResult res = opts.checker->CheckRequestAuth(r, c->domainInfo ? c->domainInfo->DomainID : std::string());
    if (res.Err) {
      // A site whose domain was deleted while its agent stays connected is answered as one
      // that is not connected: nothing of it is served any more.
      if (Is(res.Err, ErrDomainGone())) {
        request_log().WithError(res.Err).Warn("public request for a connection whose domain is not there");
        return util::ResponseProxyNotFound(w, *key);
      }
      // The back end away is its failure, answered "come again": a warning, not an error here.
      if (Is(res.Err, ErrAuthInternal()) && Is(res.Err, ErrUnavailable())) {
        request_log()
            .WithFields({{"msg", res.Msg}})
            .WithError(res.Err)
            .Warn("failed auth public request: the back end is unavailable");
      } else {
        request_log().WithFields({{"msg", res.Msg}}).WithError(res.Err).Error("failed auth public request");
      }
      return handleAuthResultError(w, r, res.Err);
    }
    if (!res.OK) {
      request_log().Error("failed auth public request: forbidden");
      return util::ResponseRequestForbidden(w, r);
    }
    std::optional<log::Logger> debug_log;
    if (c->Log.Enabled(log::Level::Debug)) debug_log = request_log();
    const log::Logger* log = debug_log ? &*debug_log : nullptr;
    res.InjectIntoRequest(r);
    r.SetContext(util::WithDeviceType(r.ctx, c->deviceType));
    opts.metrics->StartServingPublicRequest();
    struct Done {
      Metrics& m;
      ~Done() { m.FinishServingPublicRequest(); }
    } done{*opts.metrics};
    if (util::IsWebSocketRequest(r)) return handleWebSocketRequest(w, r, c, res, log);
    if (util::IsRTSPOverHTTPRequest(r)) return handleRTSPOverHTTPRequest(w, r, c, log);
    handleSimpleHTTPRequest(w, r, c, res, log);
  }
};

}  // namespace

void handleAuthResultError(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  if (Is(err, ErrAuthInternal())) {
    // A back end that answered it cannot serve now (503: its database away), or gave no answer
    // within the time-out, asks to come again; one that could not be reached, or whose answer was
    // no answer, is an internal failure.
    if (Is(err, ErrUnavailable())) {
      w.Header().Set("Retry-After", "1");
      return WriteJSON(w, http::StatusServiceUnavailable, "\"service.unavailable\"");
    }
    return WriteJSON(w, http::StatusInternalServerError, "\"internal.server.error\"");
  }
  WriteJSON(w, http::StatusUnauthorized,
            json::Marshal("User not authorized to have access to this url " + util::URLHost(r)));
}

std::unique_ptr<http::Router> NewPublicRouter(PublicHandlerOptions opts) {
  auto handler = std::make_shared<PublicHandler>(PublicHandler{std::move(opts)});
  auto router = std::make_unique<http::Router>();
  const auto& o = handler->opts;
  router->Use(RequestLogger(o.log, {}, o.metrics));
  auto log = o.log;
  auto download = speedt::GetHandlerFunc([log](std::chrono::nanoseconds d, uint64_t size, const std::string& speed) {
    log.WithFields({{"duration", log::FormatDuration(d)}, {"size", static_cast<int64_t>(size)}, {"speed", speed}})
        .Debug("download served");
  }, o.download_max_bytes);
  router->BlockingGroup("").Any("/debug/download", download);
  router->GET("/api/v1/about", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write("OK!!!");
  });
  // Every other request: the request id in the context, the trace of the request when tracing
  // is on, then the proxy.
  http::Handler serve = [handler](http::ResponseWriter& w, http::Request& r) { handler->publicHandler(w, r); };
  if (o.otel_trace_enable) {
    serve = tracing::BaseOTelMiddleware(fmt::format("{}:{}", "zrpserver", o.service_name))(serve);
  }
  serve = [serve, log](http::ResponseWriter& w, http::Request& r) {
    const auto* id = r.ctx.ValueAs<std::string>("XRequestIDKey");
    if (id && !id->empty()) {
      // The request logger put the id in the context already.
      r.SetContext(zc::util::ContextWithLoggerAndReqID(r.ctx, log, *id));
    } else {
      const std::string rid = RandomID();
      r.SetContext(zc::util::ContextWithLoggerAndReqID(r.ctx.WithValue("XRequestIDKey", rid), log, rid));
    }
    serve(w, r);
  };
  // A plain request runs as a fiber on the connection's loop: the tunnel's streams, the access
  // check, the body's reads and the answer all wait as fibers, so it costs no hand-over to the
  // handler pool and back, and a site that takes no body (its stream's window kept shut) holds no
  // thread of the pool, which the uploads to every other site share. WebSocket and RTSP-over-HTTP
  // requests take their connection over and keep a thread of the pool for as long as they last.
  http::RouteHandler route = http::StreamedBody(serve);
  route.fiber_without_body = [](const http::Request& r) {
    return !util::IsWebSocketRequest(r) && !util::IsRTSPOverHTTPRequest(r);
  };
  route.fiber_with_body = true;
  router->SetNotFound(route);
  router->SetMethodNotAllowed(route);
  return router;
}

}  // namespace zc::zrp::server
