#include "cloud/zarnexrp/grpcproxy/forwarder.h"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace zc::zrp::grpcproxy {

using util::H2Fields;
using util::H2Get;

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

std::string GrpcFrame(std::string_view message, uint8_t flag) {
  std::string out(5, '\0');
  const auto n = static_cast<uint32_t>(message.size());
  out[0] = static_cast<char>(flag);
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out.append(message);
  return out;
}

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

namespace {

// Fields of the transport, never call metadata.
bool IsReserved(std::string_view n) {
  return n == "content-type" || n == "user-agent" || n == "grpc-message-type" || n == "grpc-encoding" ||
         n == "grpc-message" || n == "grpc-status" || n == "grpc-timeout" || n == "grpc-status-details-bin" ||
         n == "te" || n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "host" || n == "http2-settings" || n == "content-length";
}

bool IsHop(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "http2-settings";
}

// The status a gRPC client gives an answer that is not gRPC, by its HTTP status.
Code FromHTTP(int status) {
  switch (status) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    default:
      return Code::Unknown;
  }
}

void PlainAnswer(const std::shared_ptr<util::H2Stream>& in, int status, std::string_view body) {
  if (!in->SendHead({{":status", std::to_string(status)},
                     {"content-type", "text/plain; charset=utf-8"},
                     {"content-length", std::to_string(body.size())}},
                    false)) {
    if (!in->SendData(body)) (void)in->Finish();
  }
  in->Reset(NGHTTP2_NO_ERROR);
}

}  // namespace

Metadata IncomingMetadata(const H2Fields& head) {
  Metadata md;
  for (const auto& f : head) {
    if (f.name.empty() || f.name.front() == ':' || IsReserved(f.name)) continue;
    md.push_back(f);
  }
  return md;
}

Forwarder::Served Forwarder::Serve(const Context& ctx, const std::shared_ptr<util::H2Stream>& in, const H2Fields& head,
                                   const std::function<void(size_t)>& on_sent) const {
  Served out;
  bool head_sent = false;
  // Ends the call with a status of the forwarder's own.
  auto fail = [&](Code code, const std::string& msg) {
    H2Fields t{{"grpc-status", std::to_string(static_cast<int>(code))}, {"grpc-message", PercentEncode(msg)}};
    if (head_sent) {
      (void)in->Finish(t);
      return;
    }
    H2Fields h{{":status", "200"}, {"content-type", "application/grpc"}};
    h.insert(h.end(), t.begin(), t.end());
    head_sent = true;
    out.status = 200;
    (void)in->SendHead(h, true);
  };

  const std::string method(H2Get(head, ":path"));
  const std::string content_type(H2Get(head, "content-type"));
  if (!content_type.starts_with("application/grpc")) {
    out.status = 415;
    PlainAnswer(in, 415, "invalid gRPC request content-type");
    return out;
  }
  if (H2Get(head, ":method") != "POST") {
    out.status = 405;
    PlainAnswer(in, 405, "invalid gRPC request method");
    return out;
  }

  const Metadata incoming = IncomingMetadata(head);
  auto dir = director_(ctx, method, incoming);
  if (!dir) {
    fail(Code::Internal, "grpc proxy director error: " + dir.error().Message());
    in->Reset(NGHTTP2_NO_ERROR);
    return out;
  }
  std::unique_ptr<Hook> hook = hooks_ ? hooks_() : nullptr;
  const Hook::SiteTap site_tap = hook ? hook->TapSite() : nullptr;
  // The call on the channel the director chose.
  auto open = [&](const Outgoing& to) {
    H2Fields up_head{{":method", "POST"},
                     {":scheme", "http"},
                     {":path", method},
                     {":authority", to.channel->Target()},
                     {"content-type", content_type},
                     {"te", "trailers"}};
    for (std::string_view name : {"grpc-timeout", "grpc-encoding"}) {
      if (auto v = H2Get(head, name); !v.empty()) up_head.push_back({std::string(name), std::string(v)});
    }
    for (const auto& f : to.metadata) {
      if (f.name.empty() || f.name.front() == ':' || IsReserved(f.name)) continue;
      up_head.push_back(f);
    }
    util::H2BodyTap tap;
    if (site_tap) {
      // The site's messages of this stream, taken apart as they come.
      tap = [site_tap, frames = std::make_shared<GrpcFrames>(), broken = false](std::string_view bytes) mutable {
        if (broken) return;
        frames->Put(bytes);
        for (;;) {
          auto m = frames->Next(kMaxSiteMessage);
          if (!m) {
            broken = true;  // the call's own reading fails on it
            return;
          }
          if (!*m) return;
          site_tap(**m);
        }
      };
    }
    return to.channel->NewStream(up_head, std::move(tap));
  };
  // A call the site did not take (its channel's session had just been told to take no new call,
  // or the site refused it, or its GOAWAY named only earlier calls) goes again over the channel
  // the director chooses then, a new one in place of the one that failed, a few times at most.
  constexpr int kTries = 3;
  auto opened = open(*dir);
  for (int tries = 1; !opened && Is(opened.error(), util::ErrH2Refused()) && tries < kTries; ++tries) {
    dir = director_(ctx, method, incoming);
    if (!dir) {
      fail(Code::Internal, "grpc proxy director error: " + dir.error().Message());
      in->Reset(NGHTTP2_NO_ERROR);
      return out;
    }
    opened = open(*dir);
  }
  if (!opened) {
    log_.WithError(opened.error()).Error("failed open grpc stream to site");
    fail(Code::Unavailable, opened.error().Message());
    in->Reset(NGHTTP2_NO_ERROR);
    return out;
  }
  util::H2Call call(*opened);

  // The caller's messages go on to the site while the answer comes back; the caller's end
  // half-closes the call to the site.
  std::mutex mu;
  Error caller_err;
  std::atomic<bool> caller_done{false};
  // A failure of the caller's side (the first one tells) cancels the call at the site.
  auto failed = [&](const Error& err) {
    {
      std::lock_guard lk(mu);
      if (!caller_err) caller_err = err;
    }
    call.Reset(NGHTTP2_CANCEL);
  };
  std::thread pump([&] {
    GrpcFrames frames;
    std::vector<char> buf(16 << 10);
    for (;;) {
      auto n = in->Read(buf.data(), buf.size());
      if (!n) {
        failed(n.error());
        break;
      }
      if (*n == 0) {
        if (frames.Pending() > 0) {
          failed(NewError("unexpected EOF"));
        } else {
          (void)call.Finish();
        }
        break;
      }
      frames.Put(std::string_view(buf.data(), *n));
      bool stop = false;
      for (;;) {
        auto m = frames.Next(kMaxCallerMessage);
        if (!m) {
          failed(m.error());
          stop = true;
          break;
        }
        if (!*m) break;
        if (hook) hook->HandleMessage(**m);
        if (call.Send(GrpcFrame((*m)->data, (*m)->flag))) {
          stop = true;
          break;
        }
      }
      if (stop) break;
    }
    caller_done = true;
  });
  // A caller who gives the call up (he cancels it, or his deadline passes) has it cancelled at the
  // site too, whenever he does: while the site is silent after his last message, and while his
  // messages wait for a site that takes none of them.
  std::thread watch([&] {
    if (in->WaitGivenUp()) failed(NewError("context canceled"));
  });
  struct Join {
    std::function<void()> f;
    ~Join() { f(); }
  } join{[&] {
    // An answer that ended before the caller's messages did: the caller's side ends too.
    if (!caller_done) in->Reset(NGHTTP2_NO_ERROR);
    in->Release();
    pump.join();
    watch.join();
  }};
  // A failure of the site's side, or of the caller's that made it.
  auto forward_failed = [&](const Error& err) {
    Error cerr;
    {
      std::lock_guard lk(mu);
      cerr = caller_err;
    }
    if (cerr) {
      log_.WithError(cerr).Error("failed proxying s2c");
      fail(Code::Internal, "failed proxying s2c: " + cerr.Message());
      // The rest of what the caller sends is not taken.
      in->Reset(NGHTTP2_NO_ERROR);
      return;
    }
    log_.WithError(err).Error("failed proxying c2s");
    fail(Code::Internal, "failed proxying c2s: " + err.Message());
  };

  auto resp = call.WaitAnswer(kTries, [&]() -> Result<util::H2Call::Opener> {
    auto next = director_(ctx, method, incoming);
    if (!next) return Fail(next.error());
    return util::H2Call::Opener([&open, to = std::move(*next)] { return open(to); });
  });
  auto up = call.Up();
  if (!resp) {
    forward_failed(resp.error());
    return out;
  }
  const int status = std::atoi(std::string(H2Get(*resp, ":status")).c_str());
  if (status != 200) {
    up->Reset(NGHTTP2_CANCEL);
    fail(FromHTTP(status), fmt::format("unexpected HTTP status code received from server: {}", status));
    return out;
  }
  H2Fields back;
  for (auto& f : *resp) {
    if (!IsHop(f.name)) back.push_back(f);
  }
  if (up->EndedWithHead()) {
    // Trailers only: the site's status is in its head.
    out.status = 200;
    head_sent = true;
    (void)in->SendHead(back, true);
    return out;
  }
  out.status = 200;
  head_sent = true;
  if (in->SendHead(back, false)) {
    up->Reset(NGHTTP2_CANCEL);
    return out;
  }
  GrpcFrames frames;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = up->Read(buf.data(), buf.size());
    if (!n) {
      forward_failed(n.error());
      return out;
    }
    if (*n == 0) break;
    frames.Put(std::string_view(buf.data(), *n));
    for (;;) {
      auto m = frames.Next(kMaxSiteMessage);
      if (!m) {
        up->Reset(NGHTTP2_CANCEL);
        forward_failed(m.error());
        return out;
      }
      if (!*m) break;
      GrpcFrames::Message msg = std::move(**m);
      if (hook) {
        auto mod = hook->ModifyMessage(std::move(msg));
        if (!mod) {
          up->Reset(NGHTTP2_CANCEL);
          forward_failed(mod.error());
          return out;
        }
        msg = std::move(*mod);
      }
      std::string frame = GrpcFrame(msg.data, msg.flag);
      const size_t n_frame = frame.size();
      out.bytes += n_frame;
      if (on_sent) on_sent(n_frame);
      if (in->SendData(std::move(frame))) {
        up->Reset(NGHTTP2_CANCEL);
        return out;
      }
    }
  }
  H2Fields trailers;
  for (auto& f : up->Trailers()) {
    if (!IsHop(f.name)) trailers.push_back(f);
  }
  if (H2Get(trailers, "grpc-status").empty()) {
    fail(Code::Internal, "server closed the stream without sending trailers");
    return out;
  }
  (void)in->Finish(trailers);
  return out;
}

}  // namespace zc::zrp::grpcproxy
