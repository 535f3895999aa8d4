#include "cloud/zarnexrp/server/grpc_proxy.h"

#include <nghttp2/nghttp2.h>

#include <thread>

#include <fmt/format.h>

#include "cloud/zarnexrp/server/directors.h"
#include "cloud/zarnexrp/server/handlers.h"
#include "cloud/zarnexrp/util/util.h"
#include "cloud/zarnexrp/wsproxy/cache.h"
#include "cloud/zarnexrp/wsproxy/hook.h"
#include "tolvane/bl/media/MediaService.pb.h"
#include "common/http/mask.h"
#include "common/http/middleware.h"
#include "common/http/server.h"
#include "common/http/target.h"
#include "common/tracing/trace.h"
#include "common/xid.h"

namespace zc::zrp::server {

using namespace std::chrono_literals;
using util::H2Fields;

Result<std::shared_ptr<util::H2Session>> NblTransport::Get() {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(NewError("connection removed"));
  if (session_ && session_->Alive()) return session_;
  auto c = conn_.lock();
  if (!c) return Fail(NewError("connection removed"));
  auto stream = c->OpenStream();
  if (!stream) return Fail(stream.error());
  auto s = util::H2Session::Start(*stream, util::H2Session::Role::Client, nullptr, log_);
  if (!s) return Fail(s.error());
  session_ = *s;
  return session_;
}

void NblTransport::Close() {
  std::shared_ptr<util::H2Session> s;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    s = std::move(session_);
  }
  if (s) s->Close();
}

namespace {

bool IsHopField(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "host" || n == "http2-settings";
}

// A plain answer of the port's own (the checks' refusals).
void Answer(const std::shared_ptr<util::H2Stream>& in, int status, std::string_view body) {
  H2Fields head{{":status", std::to_string(status)}};
  if (!body.empty()) {
    head.push_back({"content-type", "text/plain; charset=utf-8"});
    head.push_back({"content-length", std::to_string(body.size())});
  }
  if (in->SendHead(head, body.empty())) return;
  if (!body.empty() && !in->SendData(body)) (void)in->Finish();
  // A refused caller's body is not taken: the stream ends here (nothing when it has already).
  in->Reset(NGHTTP2_NO_ERROR);
}

std::string Dump(const http::Request& r) {
  std::string out = r.method + " " + http::MaskRequestURI(r.target) + " HTTP/2.0\n";
  for (const auto& f : r.header.Fields()) {
    out += f.name + ": " + (http::IsMaskedHeader(f.name) ? std::string(http::kMask) : f.value) + "\n";
  }
  return out;
}

// Runs its function when the scope ends, however it ends.
struct OnReturn {
  std::function<void()> f;
  ~OnReturn() { f(); }
};

}  // namespace

bool IsStartLiveVideoReq(std::string_view media_request) {
  tolvane::bl::media::MediaRequest req;
  if (!req.ParseFromArray(media_request.data(), static_cast<int>(media_request.size())) || !req.has_endpoint()) {
    return false;
  }
  const std::string& ap = req.endpoint().access_point();
  return ap.find("DeviceVorne") != std::string::npos && ap.find("SourceEndpoint") != std::string::npos;
}

Result<std::optional<GrpcFrames::Message>> GrpcFrames::Next(size_t limit) {
  if (buf_.size() - off_ < 5) return std::optional<Message>();
  const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + off_);
  const size_t len = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | size_t{p[4]};
  if (len > limit) return Fail(Errorf("grpc message of {} bytes, at most {}", len, limit));
  if (buf_.size() - off_ < 5 + len) return std::optional<Message>();
  Message m{p[0], buf_.substr(off_ + 5, len)};
  off_ += 5 + len;
  if (off_ == buf_.size() || off_ > (1 << 20)) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  return std::optional<Message>(std::move(m));
}

std::string GrpcFrame(std::string_view message) {
  std::string out(5, '\0');
  const auto n = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out.append(message);
  return out;
}

Result<std::string> HandleMediaSample(std::string_view sample, std::string_view scope, int64_t cache_mb) {
  tolvane::bl::media::MediaSample m;
  if (!m.ParseFromArray(sample.data(), static_cast<int>(sample.size()))) {
    return Fail(NewError("recv msg from clientStream error: the media sample does not decode"));
  }
  if (!m.has_body() || m.body().body().empty()) return std::string(sample);
  auto body = wsproxy::HandleMediaBody(*wsproxy::getGrpcSharedCache(cache_mb), scope, std::move(*m.mutable_body()->mutable_body()));
  if (!body) return Fail(Errorf("modify message to client error: {}", body.error()));
  m.mutable_body()->set_body(std::move(*body));
  return m.SerializeAsString();
}

namespace {

// gRPC's percent-encoding of a status message.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch >= 0x20 && ch <= 0x7e && ch != '%') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// The largest media message taken apart (a sample carries one video frame).
constexpr size_t kMaxMediaMessage = 64 << 20;

}  // namespace

// A call ended by the proxy with gRPC status Internal, as a gRPC client reads it.
void GrpcProxy::FailCall(const std::shared_ptr<util::H2Stream>& in, std::string_view message) const {
  (void)in->SendHead({{":status", "200"},
                      {"content-type", "application/grpc"},
                      {"grpc-status", "13"},
                      {"grpc-message", PercentEncode(message)}},
                     true);
}

void GrpcProxy::Serve(const std::shared_ptr<util::H2Stream>& in) const {
  const auto start = std::chrono::steady_clock::now();
  auto head = in->WaitHead();
  if (!head) return;
  http::Request r;
  r.method = std::string(util::H2Get(*head, ":method"));
  r.target = std::string(util::H2Get(*head, ":path"));
  r.host = std::string(util::H2Get(*head, ":authority"));
  for (const auto& f : *head) {
    if (!f.name.empty() && f.name.front() != ':') r.header.Add(f.name, f.value);
  }
  if (!http::ReadTarget(r)) return Answer(in, 400, "bad request path");
  std::string rid(r.header.Get("X-Request-Id"));
  if (rid.empty()) rid = RandomID();
  r.header.Set("X-Request-Id", rid);
  auto [ctx, span] = tracing::Start(tracing::Extract(Context(), r.header), "grpcProxyHandler", tracing::SpanKind::Server,
                                    {{"http.route", r.path}});
  OnReturn end_span{[span = span] { span->End(); }};
  r.SetContext(ctx.WithValue("XRequestIDKey", rid));
  const std::string trace_id = tracing::HexID(tracing::SpanContextFromContext(ctx).trace_id);
  auto log = opts_.log.WithFields({{"xRequestId", rid}, {"traceId", trace_id}, {"path", r.path}});
  log.Debug("start serve nbl proxy request");
  if (log.Enabled(log::Level::Trace)) log.WithField("dump", Dump(r)).Trace("received grpc request for proxy");
  auto fail_span = [&](int status, const std::string& why) {
    span->SetStatus(tracing::StatusCode::Error, why);
    span->SetAttribute("http.status_code", static_cast<int64_t>(status));
  };

  auto key = getConnKeyFromRequest(r);
  if (!key) {
    log.Error("conn key not found in request");
    fail_span(404, "conn key not found in request");
    return Answer(in, 404, "Conn key not found in request");
  }
  span->SetAttribute("conn_key", *key);
  auto c = opts_.conns->getConn(*key);
  if (!c) {
    log.WithField("connKey", *key).Error("proxy with key not found");
    fail_span(404, fmt::format("proxy with key {} not found", *key));
    return Answer(in, 404, fmt::format("Proxy with key {} not found", *key));
  }
  const std::string domain_id = c->domainInfo ? c->domainInfo->DomainID : std::string();
  span->SetAttribute("domain_id", domain_id);
  AuthResult res = opts_.checker->CheckRequestAuth(r, domain_id);
  if (res.Err) {
    c->Log.WithError(res.Err).Error("failed auth public request");
    if (Is(res.Err, ErrAuthInternal())) {
      fail_span(500, fmt::format("failed auth grpc proxy request internal error: {}", res.Err));
      return Answer(in, 500, "internal.server.error");
    }
    fail_span(401, fmt::format("failed auth grpc proxy request, not authenticated: {}", res.Err));
    return Answer(in, 401, "User not authorized to have access to this url " + util::URLHost(r));
  }
  if (res.ZCClaims) span->SetAttribute("user_id", res.ZCClaims->UserID);
  if (!res.OK) {
    log.Error("user not authorized to have access to url");
    fail_span(403, "user has not access to url");
    return Answer(in, 403, "User has no valid permissions to access this url " + util::URLHost(r));
  }
  res.InjectIntoRequest(r);
  opts_.metrics->StartServingPublicRequest();
  OnReturn finish_serving{[m = opts_.metrics] { m->FinishServingPublicRequest(); }};

  const bool video = r.path.find(kMediaStreamPath) != std::string::npos;
  std::unique_ptr<TrafficMeasurement> measure;
  if (video) {
    opts_.conns->sendIncConnHeavyRequestsCountCommand(*c);
    opts_.metrics->OpenZarnexNextClientVideoChannel();
    measure = opts_.metrics->StartMeasuring(
        {"video", "zarnex_next_client", domain_id, res.ZCClaims ? std::to_string(res.ZCClaims->UserID) : ""});
  }
  OnReturn end_video{[&] {
    if (!video) return;
    measure.reset();
    opts_.conns->sendDecConnHeavyRequestsCountCommand(*c);
    opts_.metrics->CloseZarnexNextClientVideoChannel();
  }};

  // Frame sharing: live media calls of agents that offer it, unless switched off.
  const bool optimize = video && !opts_.video_traffic_opt_disable &&
                        model::AgentCapabilities::HasGRPCVideoOptimizationCap(
                            c->domainInfo ? c->domainInfo->Capabilities.get() : nullptr);
  if (optimize) {
    log.Debug("nbl GRPC video optimization enable");
    if (c->NodeName().empty()) {
      const std::string why = fmt::format("empty node name for conn {}", c->Key);
      c->Log.WithError(NewError(why)).Error("failed acquire grpc channel");
      return FailCall(in, fmt::format("grpc proxy director error: failed acquire grpc channel: {}", why));
    }
    log.Debug("nbl media proxy call");
    r.header.Set("X-GRPC-Optimization-Enable", "true");
    r.header.Del("Grpc-Accept-Encoding");
  }

  // What the site gets: the caller's fields without the cloud's own and the caller's
  // credentials, the VMS credentials, the trace context of this call.
  modifyNBLRequest(r.header, r.ctx);
  tracing::Inject(ctx, r.header);
  H2Fields out{{":method", r.method},
               {":scheme", "http"},
               {":authority", std::string(kPlaceholderHost)},
               {":path", r.target}};
  for (const auto& f : r.header.Fields()) {
    std::string name = f.name;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (IsHopField(name) || (name == "te" && f.value != "trailers")) continue;
    out.push_back({std::move(name), f.value});
  }
  if (!optimize) log.Debug("nbl http2 proxy call");
  int status = 0;
  uint64_t size = 0;
  OnReturn served{[&] {
    log.WithFields({{"status", static_cast<int64_t>(status)},
                    {"duration", log::FormatDuration(std::chrono::steady_clock::now() - start)},
                    {"size", http::prettyBytesCount(size)}})
        .Debug("Served nbl proxy request");
  }};
  auto fail_forward = [&](const Error& err) {
    if (Is(err, util::ErrH2EOF())) {
      log.WithError(err).Error("unexpected disconnection, maybe the device has stopped responding");
      status = 503;
      return Answer(in, 503, "Unexpected disconnection");
    }
    log.WithError(err).WithField("dump", Dump(r)).Error("failed proxying NativeBL request");
    status = 502;
    Answer(in, 502, "");
  };

  auto session = c->handlers.nbl ? c->handlers.nbl->Get() : Result<std::shared_ptr<util::H2Session>>(Fail(NewError("no HTTP/2 path")));
  if (!session) return fail_forward(session.error());
  auto up = (*session)->Submit(out, in->EndedWithHead());
  if (!up) return fail_forward(up.error());
  // The caller's body goes on while the answer comes back.
  // With frame sharing, the caller's first message says whether the call is live video.
  std::mutex live_mu;
  std::condition_variable live_cv;
  std::optional<bool> live;
  auto decide = [&](bool v) {
    std::lock_guard lk(live_mu);
    if (!live) live = v;
    live_cv.notify_all();
  };
  std::atomic<bool> caller_done{in->EndedWithHead()};
  std::thread pump;
  if (!caller_done) {
    pump = std::thread([&, up = *up] {
      std::vector<char> buf(16 << 10);
      GrpcFrames first;
      bool decided = !optimize;
      for (;;) {
        auto n = in->Read(buf.data(), buf.size());
        if (!n) {
          up->Reset(NGHTTP2_CANCEL);
          break;
        }
        if (*n == 0) {
          (void)up->Finish();
          break;
        }
        if (!decided) {
          first.Put(std::string_view(buf.data(), *n));
          auto m = first.Next(1 << 20);
          if (!m || *m) {
            decided = true;
            decide(m && (*m)->flag == 0 && IsStartLiveVideoReq((*m)->data));
          }
        }
        if (up->SendData(std::string_view(buf.data(), *n))) break;
      }
      caller_done = true;
      decide(false);
    });
  } else {
    decide(false);
  }
  OnReturn join{[&] {
    // An answer that ended before the caller's body: the caller's side is ended too.
    if (!caller_done) in->Reset(NGHTTP2_NO_ERROR);
    if (pump.joinable()) pump.join();
  }};
  auto resp = (*up)->WaitHead();
  if (!resp) return fail_forward(resp.error());
  status = std::atoi(std::string(util::H2Get(*resp, ":status")).c_str());
  H2Fields back;
  for (auto& f : *resp) {
    if (!IsHopField(f.name)) back.push_back(f);
  }
  const bool only_head = (*up)->EndedWithHead();
  if (in->SendHead(back, only_head) || only_head) return;
  bool rebuild = false;
  if (optimize) {
    std::unique_lock lk(live_mu);
    live_cv.wait(lk, [&] { return live.has_value(); });
    rebuild = *live;
  }
  auto send = [&](std::string_view bytes) {
    size += bytes.size();
    if (measure) measure->Traffic()->Add(static_cast<int64_t>(bytes.size()));
    return in->SendData(bytes);
  };
  GrpcFrames samples;
  std::vector<char> buf(16 << 10);
  for (;;) {
    auto n = (*up)->Read(buf.data(), buf.size());
    if (!n) {
      log.WithError(n.error()).Error("failed proxying NativeBL request");
      in->Reset(NGHTTP2_INTERNAL_ERROR);
      return;
    }
    if (*n == 0) break;
    if (!rebuild) {
      if (send(std::string_view(buf.data(), *n))) return (*up)->Reset(NGHTTP2_CANCEL);
      continue;
    }
    // Live video from an agent that shares frames: each sample rebuilt for the caller.
    samples.Put(std::string_view(buf.data(), *n));
    for (;;) {
      auto m = samples.Next(kMaxMediaMessage);
      Result<std::string> sample = m ? (*m ? (*m)->flag == 0 ? HandleMediaSample((*m)->data, c->Key, opts_.video_traffic_buffer_mb)
                                                           : Result<std::string>(zc::Fail(NewError("recv msg from clientStream error: compressed media sample")))
                                         : Result<std::string>(std::string()))
                                     : Result<std::string>(zc::Fail(m.error()));
      if (!sample) {
        log.WithError(sample.error()).Error("failed proxying c2s");
        (*up)->Reset(NGHTTP2_CANCEL);
        (void)in->Finish({{"grpc-status", "13"}, {"grpc-message", PercentEncode("failed proxying c2s: " + sample.error().Message())}});
        return;
      }
      if (!*m) break;
      if (send(GrpcFrame(*sample))) return (*up)->Reset(NGHTTP2_CANCEL);
    }
  }
  (void)in->Finish((*up)->Trailers());
}

Error GrpcProxy::Run(const Context& ctx, int port, std::atomic<int>& port_out) {
  auto ln = netconn::Listener::Listen("0.0.0.0", port);
  if (!ln) return ln.error();
  port_out = (*ln)->Port();
  std::shared_ptr<netconn::Listener> listener(std::move(*ln));
  std::mutex mu;
  std::vector<std::weak_ptr<util::H2Session>> sessions;
  DoneRegistration stop = ctx.OnDone([listener] { listener->Close(); });
  for (;;) {
    auto c = listener->Accept();
    if (!c) {
      if (ctx.Done() || c.error() == netconn::ErrClosed()) break;
      opts_.log.WithError(c.error()).Error("grpc listener accept");
      std::this_thread::sleep_for(50ms);
      continue;
    }
    {
      std::lock_guard lk(mu);
      std::erase_if(sessions, [](const auto& w) { return w.expired(); });
      if (sessions.size() >= opts_.max_connections) {
        opts_.log.Warn("too many grpc connections at once: connection closed");
        (*c)->Close();
        continue;
      }
    }
    auto s = util::H2Session::Start(
        *c, util::H2Session::Role::Server, [this](std::shared_ptr<util::H2Stream> st) { Serve(st); }, opts_.log,
        std::chrono::milliseconds(idle_ms_.load()));
    if (!s) continue;
    std::lock_guard lk(mu);
    sessions.push_back(*s);
  }
  // A graceful end within 5 s: no new calls, those under way finish, then every connection closes.
  std::vector<std::shared_ptr<util::H2Session>> open;
  {
    std::lock_guard lk(mu);
    for (auto& w : sessions) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) s->Drain();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until &&
         std::any_of(open.begin(), open.end(), [](const auto& s) { return s->OpenStreams() > 0; })) {
    std::this_thread::sleep_for(20ms);
  }
  for (auto& s : open) s->Close();
  return http::ErrServerClosed();
}

}  // namespace zc::zrp::server
