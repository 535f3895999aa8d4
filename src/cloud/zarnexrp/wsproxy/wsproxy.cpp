#include "cloud/zarnexrp/wsproxy/wsproxy.h"

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cloud/zarnexrp/util/util.h"
#include "cloud/zarnexrp/util/websocket.h"
#include "common/http/mask.h"
#include "common/netconn/netconn.h"
#include "common/netconn/ready.h"

namespace zc::zrp::wsproxy {

using util::WSConn;

const Error& ErrBackendURLUnavailable() {
  static const Error& err = *new Error(NewError("backend url unavailable"));
  return err;
}

http::Header makeOutGoingHeaders(const http::Request& r, bool v2) {
  http::Header h;
  if (v2) h.Set("X-WSProxy-Version", "v2");
  if (auto o = r.header.Find("Origin")) h.Add("Origin", *o);
  if (auto t = r.header.Find("Traceparent")) h.Add("Traceparent", *t);
  for (auto v : r.header.Values("Sec-Websocket-Protocol")) h.Add("Sec-Websocket-Protocol", v);
  for (auto v : r.header.Values("Cookie")) h.Add("Cookie", v);
  if (!r.host.empty()) h.Set("Host", r.host);
  std::string_view remote = r.remote_addr;
  size_t colon = remote.rfind(':');
  if (colon != std::string_view::npos) {
    std::string host(remote.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string prior;
    for (auto v : r.header.Values("X-Forwarded-For")) {
      if (!prior.empty()) prior += ", ";
      prior += v;
    }
    h.Set("X-Forwarded-For", prior.empty() ? host : prior + ", " + host);
  }
  h.Set("X-Forwarded-Proto", "http");
  return h;
}

namespace {

void CopyResponse(http::ResponseWriter& w, const util::WSHandshakeRefusal& ref) {
  for (const auto& f : ref.header.Fields()) {
    if (http::EqualFold(f.name, "Content-Length") || http::EqualFold(f.name, "Transfer-Encoding") ||
        http::EqualFold(f.name, "Connection")) {
      continue;
    }
    w.Header().Add(f.name, f.value);
  }
  w.WriteHeader(ref.status);
  (void)w.Write(ref.body);
}

// A close payload for the other side: the received close's code and reason, else 1000 and the text.
std::pair<int, std::string> ClosePayloadFor(const Error& err) {
  if (const auto* c = util::AsCloseError(err); c && c->code() != util::kCloseNoStatus && c->code() != util::kCloseAbnormal) {
    return {c->code(), c->reason()};
  }
  return {util::kCloseNormal, err.Message()};
}

// The code and reason of a side's end: a close received, else 1006 with the cause's text.
std::pair<int, std::string> DecodeWSError(const Error& err) {
  if (const auto* c = util::AsCloseError(err)) return {c->code(), c->reason()};
  return {util::kCloseAbnormal, err.Message()};
}

void LogSessionEnd(const log::Logger& log, const Error& err, std::string_view msg) {
  const auto* c = util::AsCloseError(err);
  if (c == nullptr) {
    log.WithError(err).WithField("message", std::string(msg)).Error("websocketproxy unknown error");
  } else if (c->code() == util::kCloseAbnormal) {
    log.WithError(err).Error("websocketproxy error");
  } else if (c->code() == util::kCloseNormal) {
    log.Debug("websocketproxy finish success");
  } else {
    log.WithError(err).Warn("websocketproxy warninig error");
  }
}

// The close that the end of one side passes to the other (v2): a close frame with the same code
// and reason (below 1000: 1000; cut to 125 bytes), or for 1006 none (the connection's end alone).
void PassClose(WSConn& other, int code, std::string reason) {
  if (code == util::kCloseAbnormal) return;
  if (code == util::kCloseNoStatus) {
    (void)other.WriteClose(util::kCloseNormal, "");
    return;
  }
  if (code < 1000) code = util::kCloseNormal;
  if (reason.size() > 123) reason.resize(123);
  (void)other.WriteClose(code, reason);
}

}  // namespace

void WebsocketProxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  auto log = logger.WithField("path", http::LoggedPath(r.path));
  auto fail = [&](const Error& err, bool written) {
    log.WithError(err).Error("failed init websocket proxy conns");
    if (written) return;
    int status = Is(err, ErrBackendURLUnavailable()) ? http::StatusServiceUnavailable : http::StatusInternalServerError;
    http::WriteErrorText(w, http::StatusText(status), status);
  };
  if (!backend) return fail(NewError("empty backend"), false);
  const std::string path = backend(r);
  if (path.empty()) return fail(NewError("backend URL is nil"), false);
  if (check_origin && !check_origin(r)) {
    log.Error("websocket: request origin not allowed");
    return http::WriteErrorText(w, "Forbidden", http::StatusForbidden);
  }
  http::Header out = makeOutGoingHeaders(r, v2);
  if (director) director(r, out);
  std::unique_ptr<Hook> hook;
  if (r.path.find("ws") != std::string::npos && hook_init) hook = hook_init();
  log.Debug(hook ? "ws traffic optimization enable" : "ws traffic optimization disable");

  // The site's handshake is given up when ctx ends (the user went away meanwhile): its stream is
  // closed at once instead of after the handshake's limit, or whenever a silent site answers.
  auto dial = [&](const Context& ctx, std::optional<util::WSHandshakeRefusal>* refusal) -> Result<util::WSDialResult> {
    auto unavailable = [&] {
      return Fail(Errorf("couldn't dial to remote backend url: {}{} {}", "zrp-agent", path, ErrBackendURLUnavailable()));
    };
    if (ctx.Done()) return unavailable();
    auto st = dialer->Dial("tcp", "zrp-agent");
    if (!st) return unavailable();
    (void)(*st)->SetDeadline(netconn::Clock::now() + handshake_timeout);
    DoneRegistration gone = ctx.OnDone([s = *st] { (void)s->SetDeadline(netconn::kPastDeadline); });
    auto res = util::DialWebSocket(*st, "zrp-agent", path, out, kMaxMessageBytes, refusal);
    gone.Reset();
    if (!res || ctx.Done()) {
      if (res) res->conn->Close();
      (*st)->Close();
      return unavailable();
    }
    (void)(*st)->SetDeadline(netconn::kNoDeadline);
    return res;
  };
  int user_fd = -1;  // the user's socket once taken over
  auto upgrade = [&](const http::Header& extra) -> Result<std::unique_ptr<WSConn>> {
    auto* hj = http::AsHijacker(w);
    if (!hj) return Fail(Errorf("failed upgrade {}", http::ErrNotHijackable()));
    auto h = hj->Hijack();
    if (!h) return Fail(Errorf("failed upgrade {}", h.error()));
    user_fd = (*h)->Fd();
    std::string buffered = (*h)->TakeBuffered();
    auto conn = util::ConnFromHijacked(**h);
    auto ws = util::AcceptWebSocket(r, conn, std::move(buffered), extra, kMaxMessageBytes);
    if (!ws) return Fail(Errorf("failed upgrade {}", ws.error()));
    return ws;
  };

  std::unique_ptr<WSConn> user, site;
  if (!v2) {
    // The user's connection is still the server's, which ends the request's context when he goes.
    std::optional<util::WSHandshakeRefusal> refusal;
    auto d = dial(r.ctx, &refusal);
    if (!d) {
      if (refusal) {
        CopyResponse(w, *refusal);
        return log.WithError(d.error()).Error("failed init websocket proxy conns");
      }
      return fail(d.error(), false);
    }
    http::Header extra;
    if (auto p = d->response_header.Get("Sec-Websocket-Protocol"); !p.empty()) extra.Set("Sec-Websocket-Protocol", p);
    if (auto c = d->response_header.Get("Set-Cookie"); !c.empty()) extra.Set("Set-Cookie", c);
    site = std::move(d->conn);
    auto u = upgrade(extra);
    if (!u) {
      util::EndStream(*site->Raw(), netconn::Clock::now() + linger.time, linger.bytes);
      return fail(u.error(), true);
    }
    user = std::move(*u);
  } else {
    auto u = upgrade(http::Header{});
    if (!u) return fail(u.error(), true);
    user = std::move(*u);
    // The user's connection is ours now and nobody reads it during the site's handshake: a watch
    // of it ends the handshake when he goes.
    auto [hs_ctx, hs_cancel] = WithCancel(r.ctx);
    Result<util::WSDialResult> d = Fail(ErrBackendURLUnavailable());
    {
      util::HangUpWatch watch(user_fd, hs_cancel);
      d = dial(hs_ctx, nullptr);
    }
    hs_cancel();
    if (!d) {
      log.WithError(d.error()).Error("failed init websocket proxy conns");
      (void)user->WriteClose(util::kCloseInternal, "backend url unavailable");
      user->Close();
      return;
    }
    site = std::move(d->conn);
  }
  log.Debug("token update register not active");

  // Site to user runs on a thread of its own, user to site on this one. The first side to end
  // passes its close to the other and ends the session: the user's connection closes, and the
  // site's stream has until `until` to end after the close (util::EndStream, once both loops are
  // done), no wait on it going past that.
  const netconn::ConnPtr stream = site->Raw();
  std::atomic<int> first{0};  // 1: the site's side ended first, 2: the user's
  netconn::Deadline until{};
  Error site_err, user_err;
  auto end_side = [&](int side, const Error& err, WSConn& to, bool close_to) {
    int expected = 0;
    if (!first.compare_exchange_strong(expected, side)) return;
    until = netconn::Clock::now() + linger.time;
    (void)stream->SetDeadline(until);
    if (close_to) {
      if (v2) {
        auto [code, reason] = DecodeWSError(err);
        PassClose(to, code, reason);
      } else {
        auto [code, reason] = ClosePayloadFor(err);
        (void)to.WriteClose(code, reason);
      }
    }
    user->Close();
    (void)stream->CloseWrite();
  };
  // Version 1: a write to the user that fails means that his side is ending, and its end goes to
  // the site as his read meets it: his own close when he sent one (answered, his connection takes
  // no more messages), else 1000 with that read's error. Ended at the write, the session gave the
  // site, which goes on sending on a live channel, mostly no close at all. The site's messages are
  // dropped meanwhile; should his read not have met his end after the linger, the write's failure
  // is passed on instead, with the site's next message.
  std::optional<netconn::Deadline> unwritable_until;  // the site's loop's own
  std::thread from_site([&] {
    for (;;) {
      auto m = site->ReadMessage();
      if (!m) {
        site_err = Errorf("failed read message from server: {}", m.error());
        return end_side(1, site_err, *user, true);
      }
      // The session is over: what the site still sends goes nowhere.
      if (first.load() != 0) return;
      if (unwritable_until) {
        if (netconn::Clock::now() >= *unwritable_until) return end_side(1, site_err, *site, true);
        continue;
      }
      std::string data = std::move(m->data);
      if (hook) {
        auto mod = hook->ModifyMessage(std::move(data));
        if (!mod) {
          site_err = Errorf("failed modify message from server: {}", mod.error());
          if (v2) {
            (void)site->WriteClose(util::kCloseInternal, "modify message error" + mod.error().Message());
            return end_side(1, site_err, *user, false);
          }
          return end_side(1, site_err, *user, true);
        }
        data = std::move(*mod);
      }
      if (auto err = user->WriteMessage(m->type, data); err) {
        if (v2) {
          log.WithError(err).Error("write to cloud message error");
          continue;
        }
        site_err = Errorf("failed write message to client: {}", err);
        unwritable_until = netconn::Clock::now() + linger.time;
      }
    }
  });
  for (;;) {
    auto m = user->ReadMessage();
    if (!m) {
      user_err = Errorf("failed read message from client: {}", m.error());
      end_side(2, user_err, *site, true);
      break;
    }
    if (hook) hook->HandleMessage(m->data);
    if (auto err = site->WriteMessage(m->type, m->data); err) {
      if (v2) {
        log.WithError(err).Error("write to cloud message error");
        continue;
      }
      user_err = Errorf("failed write message to server: {}", err);
      end_side(2, user_err, *site, false);
      break;
    }
  }
  from_site.join();
  util::EndStream(*stream, until, linger.bytes);
  if (v2) log.Debug("ws client read loop finish");
  if (first.load() == 1) {
    LogSessionEnd(log, site_err, "websocketproxy: Error when copying from server to client");
  } else {
    LogSessionEnd(log, user_err, "websocketproxy: Error when copying from client to server");
  }
}

}  // namespace zc::zrp::wsproxy
