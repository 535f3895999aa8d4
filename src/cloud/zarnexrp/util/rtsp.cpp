#include "cloud/zarnexrp/util/rtsp.h"

#include <atomic>
#include <thread>

#include "cloud/zarnexrp/util/util.h"
#include "common/netconn/netconn.h"

namespace zc::zrp::util {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || static_cast<unsigned char>(c) > 127) return std::string(name);
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Error CopyConn(netconn::Conn& dst, io::Reader& src, size_t buffer, bool* write_failed) {
  std::string buf(buffer, '\0');
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto err = dst.Write(std::string_view(buf.data(), *n)); err) {
      if (write_failed) *write_failed = true;
      return err;
    }
  }
}

namespace {

// What a player sends on an RTSP-over-HTTP channel after its head: its RTSP requests in base64
// (on the sending channel; the receiving one sends nothing), in lines or in the chunks of a chunked
// body (sizes in hexadecimal). No HTTP request can be written in these bytes (its request line
// needs blanks), so a second request behind the checked one never reaches the site, whose agent
// would serve it as one more request of its HTTP connection, past every check of its path.
bool IsChannelData(std::string_view bytes) {
  for (unsigned char c : bytes) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=' || c == '\r' || c == '\n';
    if (!ok) return false;
  }
  return true;
}

const Error& ErrNotChannelData() {
  static const Error err = NewError("the player sent bytes that are no RTSP-over-HTTP channel data");
  return err;
}

// The head, then the bytes the server had read beyond it, then the player's connection; what the
// player sent ends the copy, with none of it sent, when it is not channel data.
class MultiReader final : public io::Reader {
 public:
  MultiReader(std::string head, std::string buffered, netconn::ConnPtr rest)
      : head_(std::move(head)), buffered_(std::move(buffered)), rest_(std::move(rest)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    while (idx_ < 2) {
      const std::string& cur = idx_ == 0 ? head_ : buffered_;
      if (pos_ < cur.size()) {
        size_t k = std::min(n, cur.size() - pos_);
        if (idx_ == 1 && !IsChannelData(std::string_view(cur.data() + pos_, k))) return Fail(ErrNotChannelData());
        std::memcpy(buf, cur.data() + pos_, k);
        pos_ += k;
        return k;
      }
      (idx_ == 0 ? head_ : buffered_).clear();
      ++idx_;
      pos_ = 0;
    }
    auto got = rest_->Read(buf, n);
    if (got && !IsChannelData(std::string_view(buf, *got))) return Fail(ErrNotChannelData());
    return got;
  }

 private:
  std::string head_, buffered_;
  netconn::ConnPtr rest_;
  int idx_ = 0;
  size_t pos_ = 0;
};

}  // namespace

void RTSPProxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  auto* hj = http::AsHijacker(w);
  auto hijacked = hj ? hj->Hijack() : Result<std::unique_ptr<http::HijackedConn>>(Fail(http::ErrNotHijackable()));
  if (!hijacked) {
    log.WithError(hijacked.error()).Error("fail hijack response writer");
    w.WriteHeader(http::StatusInternalServerError);
    (void)w.Write(WriteResp(http::StatusInternalServerError, "fail hijack response writer"));
    return;
  }
  std::string buffered = (*hijacked)->TakeBuffered();
  auto user = ConnFromHijacked(**hijacked);

  RawRequest out;
  out.method = r.method;
  out.path = r.raw_path.empty() ? r.path : r.raw_path;
  out.raw_query = r.raw_query;
  for (const auto& f : r.header.Fields()) out.header.Add(CanonicalHeaderKey(f.name), f.value);
  if (director) director(out, r);
  if (auto cookie = out.header.Find("X-Sessioncookie")) {
    std::string v(*cookie);
    out.header.Del("X-Sessioncookie");
    out.header.Add("x-sessioncookie", v);
  }

  auto stream = dialer->Dial("tcp", r.host);
  if (!stream) {
    log.WithError(stream.error()).Error("error from dialer");
    (void)user->Write(WriteResp(http::StatusBadGateway, stream.error().Message()));
    user->Close();
    return;
  }
  auto priv = std::make_shared<ConnWrapperWithTimeouts>("privConn", *stream, idle_timeout);
  auto pub = std::make_shared<ConnWrapperWithTimeouts>("pubConn", user, idle_timeout);
  // The first copy to end ends the session: no wait on either connection goes past `until`, and
  // the stream has until then to finish (EndStream). The player's connection closes at once,
  // unless it is the player's end that was met first, on a write to him: what he sent before
  // (his TEARDOWN) may still wait to be read, and goes to the site before the stream's end.
  std::atomic<bool> over{false};
  netconn::Deadline until{};
  auto end_session = [&](bool player_went) {
    if (over.exchange(true)) return;
    until = netconn::Clock::now() + linger.time;
    priv->LimitTo(until);
    if (player_went) {
      pub->LimitTo(until);
    } else {
      pub->Close();
    }
  };
  std::thread to_site([&, priv, pub] {
    MultiReader src(WriteReq(out), std::move(buffered), pub);
    if (auto err = CopyConn(*priv, src, 4096); err) {
      log.WithError(err).Error("copy cloud->wms: io.Copy(privConn, srcPub) error");
    }
    log.Debug("try close conns, copy cloud->wms");
    // All the player sent is on its way; the site reads the end after it.
    (void)(*stream)->CloseWrite();
    end_session(false);
  });
  bool player_went = false;
  if (auto err = CopyConn(*pub, *priv, 4096, &player_went); err) {
    log.WithError(err).Error("copy vms->cloud: io.Copy(pubConn, privConn) error");
  }
  log.Debug("try close conns, copy vms->cloud");
  end_session(player_went);
  to_site.join();
  pub->Close();
  EndStream(**stream, until, linger.bytes);
}

}  // namespace zc::zrp::util
