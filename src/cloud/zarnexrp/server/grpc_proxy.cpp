#include "cloud/zarnexrp/server/grpc_proxy.h"

#include <nghttp2/nghttp2.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "cloud/zarnexrp/server/directors.h"
#include "cloud/zarnexrp/server/handlers.h"
#include "cloud/zarnexrp/util/util.h"
#include "cloud/zarnexrp/wsproxy/cache.h"
#include "cloud/zarnexrp/wsproxy/hook.h"
#include "tolvane/bl/media/MediaService.pb.h"
#include "common/http/mask.h"
#include "common/http/middleware.h"
#include "common/http/requestid.h"
#include "common/http/server.h"
#include "common/http/target.h"
#include "common/tracing/trace.h"
#include "common/unavailable.h"

namespace zc::zrp::server {

using namespace std::chrono_literals;
using util::H2Fields;

NblTransport::~NblTransport() { Close(); }

Result<std::shared_ptr<util::H2Session>> NblTransport::Get() {
  std::shared_ptr<Pinger> old;
  OnReturn stop_old{[&] { Stop(old); }};  // outside the lock: its task may be pinging
  std::lock_guard lk(mu_);
  if (closed_) return Fail(NewError("connection removed"));
  // A session whose site said it takes no new exchange (GOAWAY: its server stops, or ages its
  // connections) carries on only the calls it has; the new ones go over a session of their own.
  if (session_ && session_->Alive() && !session_->GoingAway()) return session_;
  auto c = conn_.lock();
  if (!c) return Fail(NewError("connection removed"));
  auto stream = c->OpenStream();
  if (!stream) return Fail(stream.error());
  auto s = util::H2Session::Start(*stream, util::H2Session::Role::Client, nullptr, log_);
  if (!s) return Fail(s.error());
  session_ = *s;
  old = std::move(pinger_);
  pinger_ = std::make_shared<Pinger>();
  pinger_->task = std::thread([p = pinger_.get(), w = std::weak_ptr<util::H2Session>(*s), ka = keepalive_, log = log_] {
    KeepAlive(*p, w, ka, log);
  });
  return session_;
}

void NblTransport::KeepAlive(Pinger& p, std::weak_ptr<util::H2Session> session, NblKeepAlive keepalive,
                             log::Logger log) {
  std::unique_lock lk(p.mu);
  for (;;) {
    if (p.cv.wait_for(lk, keepalive.time, [&] { return p.stop; })) return;
    auto s = session.lock();
    if (!s || !s->Alive()) return;
    if (s->OpenStreams() == 0) continue;
    lk.unlock();
    const bool acked = s->Ping(keepalive.timeout);
    lk.lock();
    if (p.stop) return;
    if (!acked) {
      if (s->Alive()) log.Warn("nbl http2 session keep-alive ping not acknowledged, the session is closed");
      s->Close();
      return;
    }
  }
}

void NblTransport::Stop(const std::shared_ptr<Pinger>& p) {
  if (!p) return;
  {
    std::lock_guard lk(p->mu);
    p->stop = true;
    p->cv.notify_all();
  }
  if (p->task.joinable()) p->task.join();
}

void NblTransport::Close() {
  std::shared_ptr<util::H2Session> s;
  std::shared_ptr<Pinger> p;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    s = std::move(session_);
    p = std::move(pinger_);
  }
  if (s) s->Close();
  Stop(p);
}

namespace {

bool IsHopField(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "host" || n == "http2-settings";
}

// A plain answer of the port's own (the checks' refusals).
void Answer(const std::shared_ptr<util::H2Stream>& in, int status, std::string_view body, H2Fields extra = {}) {
  H2Fields head{{":status", std::to_string(status)}};
  head.insert(head.end(), extra.begin(), extra.end());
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
  std::string out = http::CutForLog(r.method) + " " + http::LoggedRequestURI(r.target) + " HTTP/2.0\n";
  for (const auto& f : r.header.Fields()) {
    const std::string value = http::IsMaskedHeader(f.name) ? std::string(http::kMask) : http::CutForLog(f.value);
    out += http::CutForLog(f.name) + ": " + value + "\n";
  }
  return out;
}

}  // namespace

bool IsStartLiveVideoReq(std::string_view media_request) {
  tolvane::bl::media::MediaRequest req;
  if (!req.ParseFromArray(media_request.data(), static_cast<int>(media_request.size())) || !req.has_endpoint()) {
    return false;
  }
  const std::string& ap = req.endpoint().access_point();
  return ap.find("DeviceVorne") != std::string::npos && ap.find("SourceEndpoint") != std::string::npos;
}

Result<std::string> HandleMediaSample(std::string_view sample, std::string_view scope, int64_t cache_mb, bool stored) {
  tolvane::bl::media::MediaSample m;
  if (!m.ParseFromArray(sample.data(), static_cast<int>(sample.size()))) {
    return Fail(NewError("recv msg from clientStream error: the media sample does not decode"));
  }
  if (!m.has_body() || m.body().body().empty()) return std::string(sample);
  auto body = wsproxy::HandleMediaBody(*wsproxy::getGrpcSharedCache(cache_mb), scope,
                                       std::move(*m.mutable_body()->mutable_body()), stored);
  if (!body) return Fail(Errorf("modify message to client error: {}", body.error()));
  m.mutable_body()->set_body(std::move(*body));
  return m.SerializeAsString();
}

void StoreMediaSample(std::string_view sample, std::string_view scope, int64_t cache_mb) {
  tolvane::bl::media::MediaSample m;
  if (!m.ParseFromArray(sample.data(), static_cast<int>(sample.size())) || !m.has_body()) return;
  wsproxy::StoreMediaBody(*wsproxy::getGrpcSharedCache(cache_mb), scope, m.body().body());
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
  const std::string rid = http::RequestIDOf(r.header);
  r.header.Set("X-Request-Id", rid);
  auto [ctx, span] = tracing::Start(tracing::Extract(Context(), r.header), "grpcProxyHandler", tracing::SpanKind::Server,
                                    {{"http.route", r.path}});
  OnReturn end_span{[span = span] { span->End(); }};
  r.SetContext(ctx.WithValue("XRequestIDKey", rid));
  const std::string trace_id = tracing::HexID(tracing::SpanContextFromContext(ctx).trace_id);
  auto log = opts_.log.WithFields({{"xRequestId", rid}, {"traceId", trace_id}, {"path", http::LoggedPath(r.path)}});
  log.Debug("start serve nbl proxy request");
  if (log.Enabled(log::Level::Trace)) log.WithField("dump", Dump(r)).Trace("received grpc request for proxy");
  auto fail_span = [&](int status, const std::string& why) {
    span->SetStatus(tracing::StatusCode::Error, why);
    span->SetAttribute("http.status_code", static_cast<int64_t>(status));
  };

  // The agent's own channels are not served on this port either, in the path as it is sent or
  // with the tunnel prefix removed: refused before the key, the token or any stream.
  if (const std::string_view sent = PathAsSent(r); IsAgentOwnPath(sent) || ReachesAgentOwnPath(sent)) {
    log.WithField("method", r.method).Warn("grpc request for an agent's own path refused");
    fail_span(404, "agent's own path");
    return Answer(in, 404, "404 page not found");
  }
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
    // A site whose domain was deleted while its agent stays connected is answered as one that is
    // not connected, as on the public side: nothing of it is served any more.
    if (Is(res.Err, ErrDomainGone())) {
      c->Log.WithError(res.Err).Warn("grpc request for a connection whose domain is not there");
      fail_span(404, fmt::format("proxy with key {} not found, its domain is not there", *key));
      return Answer(in, 404, fmt::format("Proxy with key {} not found", *key));
    }
    if (Is(res.Err, ErrAuthInternal()) && Is(res.Err, ErrUnavailable())) {
      // The back end answered it cannot serve now (its database away), or nothing in time: the
      // caller comes again, and the failure is the back end's.
      c->Log.WithError(res.Err).Warn("failed auth public request: the back end is unavailable");
      fail_span(503, fmt::format("failed auth grpc proxy request, back end unavailable: {}", res.Err));
      return Answer(in, 503, "service.unavailable", {{"retry-after", "1"}});
    }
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
  int status = 0;
  uint64_t size = 0;
  OnReturn served{[&] {
    log.WithFields({{"status", static_cast<int64_t>(status)},
                    {"duration", log::FormatDuration(std::chrono::steady_clock::now() - start)},
                    {"size", http::prettyBytesCount(size)}})
        .Debug("Served nbl proxy request");
  }};
  auto count = [&](size_t n) {
    if (measure) measure->Traffic()->Add(static_cast<int64_t>(n));
  };
  if (optimize) {
    log.Debug("nbl GRPC video optimization enable");
    log.Debug("nbl media proxy call");
    r.header.Set("X-GRPC-Optimization-Enable", "true");
    if (!c->handlers.nbl_media) return Answer(in, 503, "Unexpected disconnection");
    auto done = c->handlers.nbl_media->ServeHTTP(ctx, in, r, count);
    status = done.status;
    size = done.bytes;
    return;
  }

  const H2Fields out = SiteHead(r, ctx);
  log.Debug("nbl http2 proxy call");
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

  // A call the site did not take goes again (over a new session when the old one has ended or
  // takes no new call), a few times at most.
  constexpr int kTries = 3;
  const bool no_body = in->EndedWithHead();
  auto session = c->handlers.nbl ? c->handlers.nbl->Get() : Result<std::shared_ptr<util::H2Session>>(Fail(NewError("no HTTP/2 path")));
  if (!session) return fail_forward(session.error());
  auto first = (*session)->Submit(out, no_body);
  for (int tries = 1; !first && Is(first.error(), util::ErrH2Refused()) && tries < kTries; ++tries) {
    auto next = c->handlers.nbl->Get();
    if (!next) return fail_forward(next.error());
    first = (*next)->Submit(out, no_body);
  }
  if (!first) return fail_forward(first.error());
  util::H2Call call(*first);
  // The caller's body goes on while the answer comes back.
  std::atomic<bool> caller_done{no_body};
  std::thread pump([&] {
    if (caller_done) return;
    std::vector<char> buf(16 << 10);
    for (;;) {
      auto n = in->Read(buf.data(), buf.size());
      if (!n) {
        call.Reset(NGHTTP2_CANCEL);
        break;
      }
      if (*n == 0) {
        (void)call.Finish();
        break;
      }
      if (call.Send(std::string_view(buf.data(), *n))) break;
    }
    caller_done = true;
  });
  // A caller who gives the call up (he cancels it, or his deadline passes) has it cancelled at the
  // site too, whenever he does: while the site sends nothing after his last message, and while
  // his messages wait for a site that takes none of them.
  std::thread watch([&] {
    if (in->WaitGivenUp()) call.Reset(NGHTTP2_CANCEL);
  });
  OnReturn join{[&] {
    // An answer that ended before the caller's body: the caller's side is ended too.
    if (!caller_done) in->Reset(NGHTTP2_NO_ERROR);
    in->Release();
    pump.join();
    watch.join();
  }};
  // An answer the caller does not take to its end is not left open at the site.
  bool site_done = false;
  OnReturn cancel_site{[&] {
    if (!site_done) call.Reset(NGHTTP2_CANCEL);
  }};
  auto resp = call.WaitAnswer(kTries, [&]() -> Result<util::H2Call::Opener> {
    auto next = c->handlers.nbl->Get();
    if (!next) return Fail(next.error());
    return util::H2Call::Opener([&out, no_body, s = *next] { return s->Submit(out, no_body); });
  });
  auto up = call.Up();
  if (!resp) return fail_forward(resp.error());
  status = std::atoi(std::string(util::H2Get(*resp, ":status")).c_str());
  H2Fields back;
  for (auto& f : *resp) {
    if (!IsHopField(f.name)) back.push_back(f);
  }
  const bool only_head = up->EndedWithHead();
  site_done = only_head;
  if (in->SendHead(back, only_head) || only_head) return;
  std::vector<char> buf(16 << 10);
  for (;;) {
    auto n = up->Read(buf.data(), buf.size());
    if (!n) {
      log.WithError(n.error()).Error("failed proxying NativeBL request");
      in->Reset(NGHTTP2_INTERNAL_ERROR);
      return;
    }
    if (*n == 0) {
      site_done = true;
      break;
    }
    size += *n;
    count(*n);
    if (in->SendData(std::string_view(buf.data(), *n))) return up->Reset(NGHTTP2_CANCEL);
  }
  (void)in->Finish(up->Trailers());
}

H2Fields SiteHead(http::Request& r, const Context& ctx) {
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
  return out;
}

// ---- the media path ----------------------------------------------------------------------------

namespace {

// Frame sharing for one media call: when the caller's first request asks for live video, the
// site's samples are rebuilt from (and stored in) the process's shared cache. The site sends a
// frame's data once, on the call of any one of the camera's viewers, and references on the
// others': the data is stored as it comes off the site's connection, whether or not that call's
// viewer ever reads it (he may have cancelled it, and what the site sent on it before it learnt
// so reaches no one).
class MediaHook final : public grpcproxy::Hook {
 public:
  MediaHook(std::string scope, int64_t cache_mb) : state_(std::make_shared<State>()) {
    state_->scope = std::move(scope);
    state_->cache_mb = cache_mb;
  }
  void HandleMessage(const GrpcFrames::Message& m) override {
    bool expected = false;
    if (state_->seen.compare_exchange_strong(expected, true)) state_->live = m.flag == 0 && IsStartLiveVideoReq(m.data);
  }
  SiteTap TapSite() override {
    return [state = state_](const GrpcFrames::Message& m) {
      if (state->Live() && m.flag == 0) StoreMediaSample(m.data, state->scope, state->cache_mb);
    };
  }
  Result<GrpcFrames::Message> ModifyMessage(GrpcFrames::Message m) override {
    // The tap has seen the message, and settled how the call's samples are taken.
    if (!state_->Live()) return m;
    if (m.flag != 0) return Fail(NewError("recv msg from clientStream error: compressed media sample"));
    auto sample = HandleMediaSample(m.data, state_->scope, state_->cache_mb, true);
    if (!sample) return Fail(sample.error());
    m.data = std::move(*sample);
    return m;
  }

 private:
  struct State {
    std::string scope;
    int64_t cache_mb = 0;
    std::atomic<bool> seen{false}, live{false};
    // Whether the site's samples are live ones, settled at the first of them: 1 yes, 0 no.
    std::atomic<int> decided{-1};
    bool Live() {
      int d = decided.load();
      if (d < 0) {
        int want = live ? 1 : 0;
        decided.compare_exchange_strong(d, want);
        d = decided.load();
      }
      return d == 1;
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace

MediaGrpcProxy::MediaGrpcProxy(std::weak_ptr<Conn> c, int64_t buffer_mb) : conn_(std::move(c)) {
  auto conn = conn_.lock();
  const std::string scope = conn ? conn->Key : std::string();
  log::Logger log = conn ? conn->Log : log::Logger();
  gs_ = std::make_unique<grpcproxy::Forwarder>(
      [this](const Context&, std::string_view, const grpcproxy::Metadata& md) { return vmsDirector(md); },
      [scope, buffer_mb]() -> std::unique_ptr<grpcproxy::Hook> { return std::make_unique<MediaHook>(scope, buffer_mb); },
      log);
}

grpcproxy::Forwarder::Served MediaGrpcProxy::ServeHTTP(const Context& parent, const std::shared_ptr<util::H2Stream>& in,
                                                       http::Request& r, const std::function<void(size_t)>& on_sent) {
  auto [ctx, span] = tracing::Start(parent, "grpcMediaProxyHandler", tracing::SpanKind::Server,
                                    {{"http.route", r.path}, {"http.target", util::URLHost(r)}});
  OnReturn end_span{[span = span] { span->End(); }};
  const H2Fields head = SiteHead(r, ctx);
  return gs_->Serve(ctx, in, head, on_sent);
}

Result<grpcproxy::Outgoing> MediaGrpcProxy::vmsDirector(const grpcproxy::Metadata& incoming) {
  auto c = conn_.lock();
  if (!c) return Fail(NewError("connection removed"));
  c->Log.Debug("run grpc director");
  auto ch = acquireChannelForDomainNode();
  if (!ch) {
    c->Log.WithError(ch.error()).Error("failed acquire grpc channel");
    return Fail(Errorf("failed acquire grpc channel: {}", ch.error()));
  }
  grpcproxy::Outgoing out;
  out.channel = *ch;
  for (const auto& f : incoming) {
    if (f.name != "grpc-accept-encoding") out.metadata.push_back(f);
  }
  return out;
}

Result<std::shared_ptr<grpcproxy::Channel>> MediaGrpcProxy::acquireChannelForDomainNode() {
  auto c = conn_.lock();
  if (!c) return Fail(NewError("connection removed"));
  const std::string node = c->NodeName();
  if (node.empty()) return Fail(Errorf("empty node name for conn {}", c->Key));
  const std::string domain = c->domainInfo ? c->domainInfo->DomainID : std::string();
  const std::string key = fmt::format("{}_{}", domain, node);
  std::lock_guard lk(connMu_);
  if (closed_) return Fail(NewError("connection removed"));
  if (auto it = connStore_.find(key); it != connStore_.end()) {
    const auto state = it->second->GetState();
    if (state == grpcproxy::ChannelState::Idle || state == grpcproxy::ChannelState::Connecting ||
        state == grpcproxy::ChannelState::Ready) {
      c->Log.Debug(fmt::format("use existing grpc channel for node {} in domain {}", node, domain));
      return it->second;
    }
    it->second->Close();
    connStore_.erase(it);
  }
  c->Log.Debug(fmt::format("create new grpc channel for node {} in domain {}", node, domain));
  grpcproxy::DialOptions o;
  std::weak_ptr<Conn> weak = c;
  o.dialer = [weak, node, domain]() -> Result<netconn::ConnPtr> {
    auto conn = weak.lock();
    auto st = conn ? conn->OpenStream() : Result<netconn::ConnPtr>(Fail(NewError("connection removed")));
    if (!st) return Fail(Errorf("failed dial by conn muxer for node {} in domain {}: {} ", node, domain, st.error()));
    return st;
  };
  o.log = c->Log;
  if (edit_) edit_(o);
  auto ch = grpcproxy::Channel::Dial(key, std::move(o));
  if (!ch) return Fail(Errorf("failed create grpc channel: {}", ch.error()));
  connStore_[key] = *ch;
  return *ch;
}

void MediaGrpcProxy::Close() {
  std::map<std::string, std::shared_ptr<grpcproxy::Channel>> chans;
  {
    std::lock_guard lk(connMu_);
    closed_ = true;
    chans.swap(connStore_);
  }
  for (auto& [k, ch] : chans) ch->Close();
}

std::map<std::string, grpcproxy::ChannelState> MediaGrpcProxy::Channels() {
  std::lock_guard lk(connMu_);
  std::map<std::string, grpcproxy::ChannelState> out;
  for (const auto& [k, ch] : connStore_) out[k] = ch->GetState();
  return out;
}

void MediaGrpcProxy::SetDialOptions(std::function<void(grpcproxy::DialOptions&)> edit) {
  std::lock_guard lk(connMu_);
  edit_ = std::move(edit);
}

std::unique_ptr<http::ResponseRecorder> GrpcProxy::ServeInProcess(const http::Request& r) const {
  auto w = std::make_unique<http::ResponseRecorder>();
  // The request goes to the port's handler as it would from a user's connection: over a session
  // of its own on one end of a socket pair, the other end its client.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    w->WriteHeader(http::StatusInternalServerError);
    return w;
  }
  auto near = std::make_shared<netconn::TCPConn>(fds[0]);
  auto far = std::make_shared<netconn::TCPConn>(fds[1]);
  auto server = util::H2Session::Start(
      far, util::H2Session::Role::Server, [this](std::shared_ptr<util::H2Stream> st) { Serve(st); }, opts_.log);
  auto client = util::H2Session::Start(near, util::H2Session::Role::Client, nullptr, opts_.log);
  struct Closer {
    std::shared_ptr<util::H2Session> a, b;
    ~Closer() {
      if (a) a->Close();
      if (b) b->Close();
    }
  } closer{server ? *server : nullptr, client ? *client : nullptr};
  if (!server || !client) {
    w->WriteHeader(http::StatusInternalServerError);
    return w;
  }
  H2Fields head{{":method", r.method.empty() ? std::string("POST") : r.method},
                {":scheme", "http"},
                {":authority", r.host.empty() ? std::string("localhost") : r.host},
                {":path", r.target.empty() ? std::string("/") : r.target}};
  for (const auto& f : r.header.Fields()) {
    std::string name = f.name;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (IsHopField(name) || name == "content-length" || (name == "te" && f.value != "trailers")) continue;
    head.push_back({std::move(name), f.value});
  }
  auto st = (*client)->Submit(head, r.body.empty());
  if (!st) {
    w->WriteHeader(http::StatusInternalServerError);
    return w;
  }
  // The body goes while the answer comes (an answer may end the call before the body is taken).
  std::thread body;
  if (!r.body.empty()) {
    body = std::thread([st = *st, &r] {
      if (!st->SendData(std::string_view(r.body))) (void)st->Finish();
    });
  }
  struct Join {
    std::thread& t;
    std::shared_ptr<util::H2Session> client;
    ~Join() {
      if (!t.joinable()) return;
      client->Close();  // a body the handler never took stops waiting
      t.join();
    }
  } join{body, *client};
  auto resp = (*st)->WaitHead();
  if (!resp) return w;
  for (const auto& f : *resp) {
    if (!f.name.empty() && f.name.front() != ':') w->Header().Add(f.name, f.value);
  }
  w->WriteHeader(std::atoi(std::string(util::H2Get(*resp, ":status")).c_str()));
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = (*st)->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    (void)w->Write(std::string_view(buf.data(), *n));
  }
  for (const auto& f : (*st)->Trailers()) w->Header().Add("Trailer:" + f.name, f.value);
  return w;
}

Error GrpcProxy::Run(const Context& ctx, int port, std::atomic<int>& port_out) {
  auto ln = netconn::Listener::Listen("", port);
  if (!ln) return ln.error();
  port_out = (*ln)->Port();
  std::shared_ptr<netconn::Listener> listener(std::move(*ln));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<util::H2Session>> sessions;
  size_t opening = 0;
  std::unordered_map<netconn::Conn*, netconn::ConnPtr> beginning;
  bool stopping = false;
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
      if (sessions.size() + opening >= opts_.max_connections) {
        opts_.log.Warn("too many grpc connections at once: connection closed");
        (*c)->Close();
        continue;
      }
      ++opening;
      beginning[c->get()] = *c;
    }
    // How the connection begins (the preface, or an HTTP/1.1 request that asks for h2c) is read
    // in a task of its own, within the idle limit.
    std::thread([this, conn = *c, &mu, &cv, &sessions, &opening, &stopping, &beginning] {
      const auto idle = std::chrono::milliseconds(idle_ms_.load());
      auto begun = util::ReadH2Opening(*conn, netconn::Clock::now() + idle);
      std::shared_ptr<util::H2Session> session;
      if (begun) {
        auto s = util::H2Session::Start(
            conn, util::H2Session::Role::Server, [this](std::shared_ptr<util::H2Stream> st) { Serve(st); }, opts_.log,
            idle, std::move(*begun));
        if (s) session = *s;
      } else {
        (void)conn->Close();
      }
      std::lock_guard lk(mu);
      if (session) {
        if (stopping) {
          session->Close();
        } else {
          sessions.push_back(session);
        }
      }
      beginning.erase(conn.get());
      --opening;
      cv.notify_all();
    }).detach();
  }
  {
    // No connection is still beginning.
    std::unique_lock lk(mu);
    stopping = true;
    for (auto& [p, conn] : beginning) (void)conn->Close();
    cv.wait(lk, [&] { return opening == 0; });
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
