/*
 * Runs WebSocket framing over an already open connection. A successful handshake in either role
 * hands the connection, and the bytes read past the handshake, to a WSConn. ReadMessage pulls
 * frames through readFull, joins fragments into one message and deals with pings and closes on the
 * way. Outgoing frames go through writeFrame under write_mu_, so the reader's pongs and close
 * answers cannot mix with another thread's message. Once close_sent_ is set under that lock, no
 * further frame is written. The read buffer has no lock, so only one thread at a time may read.
 */
#include "cloud/zarnexrp/util/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "cloud/zarnexrp/util/beast_stream.h"
#include "cloud/zarnexrp/util/util.h"
#include "common/json/codec.h"

namespace zc::zrp::util {

namespace bhttp = boost::beast::http;

std::string WSCloseError::Message() const {
  return fmt::format("websocket: close {} {}", code_, reason_);
}

// The raw pointer owns nothing: use it only while err is alive.
const WSCloseError* AsCloseError(const Error& err) { return As<WSCloseError>(err).get(); }

namespace {

// Fixed by the protocol: both sides hash the same text, so any change makes every handshake fail.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

Error ProtocolError(std::string_view what) { return Errorf("websocket: {}", what); }

// How far a message's buffer grows ahead of the bytes that have come.
constexpr uint64_t kPayloadStep = 64 * 1024;

}  // namespace

// Hashes the key as the text of the header, not as its 16 decoded bytes.
std::string WSAcceptKey(std::string_view key) {
  std::string in = std::string(key) + std::string(kGUID);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, EVP_sha1(), nullptr);
  return json::Base64Encode(std::string_view(reinterpret_cast<char*>(out), n));
}

WSConn::WSConn(netconn::ConnPtr conn, bool client, std::string prefix, size_t max_message)
    : conn_(std::move(conn)), client_(client), buf_(std::move(prefix)), max_message_(max_message) {}

WSConn::~WSConn() = default;

void WSConn::Close() { conn_->Close(); }

// Fills dst with exactly n bytes or fails, taking buffered bytes before the connection's. Bytes
// already copied when a read fails are gone from the buffer, so reading cannot be resumed after an
// error.
Error WSConn::readFull(char* dst, size_t n) {
  while (n > 0) {
    if (pos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      continue;
    }
    // The buffer is empty here, so reading straight into dst keeps the order and saves a copy.
    // With 10000 bytes buffered and 65536 wanted, the other 55536 come this way until fewer than
    // 16384 are missing; those go through the buffer.
    if (n >= 16 * 1024) {
      auto r = conn_->Read(dst, n);
      if (!r) return r.error();
      if (*r == 0) return netconn::ErrEOF();
      dst += *r;
      n -= *r;
      continue;
    }
    buf_.resize(64 * 1024);
    auto r = conn_->Read(buf_.data(), buf_.size());
    if (!r) {
      // The buffer was just grown to 64 KiB of filler, which a later call would otherwise take for
      // received data.
      buf_.clear();
      return r.error();
    }
    if (*r == 0) {
      buf_.clear();
      return netconn::ErrEOF();
    }
    buf_.resize(*r);
    pos_ = 0;
  }
  return {};
}

Result<WSMessage> WSConn::ReadMessage() {
  WSMessage msg;
  bool started = false;
  // One round per frame. msg and started outlive the round because a message may span several
  // frames, with control frames between them.
  for (;;) {
    unsigned char h[2];
    if (auto err = readFull(reinterpret_cast<char*>(h), 2); err) return Fail(err);
    const bool fin = h[0] & 0x80;
    // These bits get a meaning only from extensions, and none is handled here: a handshake's extra
    // headers must not agree on one, such as compression.
    if (h[0] & 0x70) return Fail(ProtocolError("unexpected reserved bits"));
    auto op = static_cast<WSOpcode>(h[0] & 0x0f);
    const bool masked = h[1] & 0x80;
    uint64_t len = h[1] & 0x7f;
    // A client must get unmasked frames and a server masked ones, so equal flags mean that the
    // peer breaks the rule for its role.
    if (masked == client_) return Fail(ProtocolError(client_ ? "masked frame from server" : "bad MASK"));
    if (len == 126) {
      unsigned char e[2];
      if (auto err = readFull(reinterpret_cast<char*>(e), 2); err) return Fail(err);
      // The two bytes are big-endian: 0x01 0x00 gives 256.
      len = (uint64_t(e[0]) << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (auto err = readFull(reinterpret_cast<char*>(e), 8); err) return Fail(err);
      len = 0;
      for (unsigned char b : e) len = (len << 8) | b;
      if (len >> 63) return Fail(ProtocolError("bad frame length"));
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked) {
      if (auto err = readFull(reinterpret_cast<char*>(mask), 4); err) return Fail(err);
    }
    const bool control = static_cast<uint8_t>(op) >= 8;
    if (control) {
      // The size limit below leaves control frames out; this bound of 125 bytes is what keeps them
      // small.
      if (len > 125 || !fin) return Fail(ProtocolError("bad control frame"));
      if (op != WSOpcode::Close && op != WSOpcode::Ping && op != WSOpcode::Pong) {
        return Fail(ProtocolError("unknown opcode"));
      }
    } else if (op == WSOpcode::Continuation) {
      if (!started) return Fail(ProtocolError("continuation after final message frame"));
    } else if (op == WSOpcode::Text || op == WSOpcode::Binary) {
      if (started) return Fail(ProtocolError("message start before final message frame"));
    } else {
      return Fail(ProtocolError("unknown opcode"));
    }
    // Compared without a sum that could wrap: the length comes from the peer.
    if (!control && (msg.data.size() > max_message_ || len > max_message_ - msg.data.size())) {
      (void)WriteClose(kCloseTooBig, "");
      // The announced payload is still unread, so the next bytes are not a frame header and the
      // connection cannot be read further.
      return Fail(ProtocolError("read limit exceeded"));
    }
    std::string payload;
    // A control payload is kept apart, so a ping between two fragments does not end up in the
    // message.
    std::string* dst = control ? &payload : &msg.data;
    // Where this frame's bytes begin within the message. Each frame has its own mask, counted from
    // its own first byte, so unmasking starts here too.
    const size_t base = dst->size();
    // The payload is held as its bytes come, at most one step ahead of them: the length is only
    // the peer's word, and a header announcing 16 MiB must not take them before they come.
    for (uint64_t have = 0; have < len;) {
      // A payload of 150000 bytes is taken in steps of 65536, 65536 and 18928.
      const size_t step = static_cast<size_t>(std::min<uint64_t>(len - have, kPayloadStep));
      dst->resize(base + have + step);
      if (auto err = readFull(dst->data() + base + have, step); err) return Fail(err);
      have += step;
    }
    if (masked) {
      char* p = dst->data() + base;
      for (uint64_t i = 0; i < len; ++i) p[i] ^= static_cast<char>(mask[i & 3]);
    }
    if (control) {
      if (op == WSOpcode::Ping) {
        std::lock_guard lk(write_mu_);
        // A failed pong is ignored: a broken connection shows itself at the next read.
        if (!close_sent_) (void)writeFrame(WSOpcode::Pong, payload);
        continue;
      }
      if (op == WSOpcode::Pong) continue;
      // Stands for a close without a code, and stays when the payload is empty.
      int code = kCloseNoStatus;
      std::string reason;
      // A code takes two bytes, so a single one cannot be a valid payload.
      if (payload.size() == 1) return Fail(ProtocolError("invalid close frame"));
      if (payload.size() >= 2) {
        // Big-endian: 0x03 0xE8 gives 1000.
        code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        reason = payload.substr(2);
      }
      // The peer's close is answered with its code, as the standard asks.
      if (code == kCloseNoStatus) {
        // An empty close gets an empty answer. WriteClose would put 1005 into the payload, a code
        // that must not appear in a frame.
        std::lock_guard lk(write_mu_);
        if (!close_sent_) (void)writeFrame(WSOpcode::Close, "");
        close_sent_ = true;
      } else {
        (void)WriteClose(code, "");
      }
      // A close ends reading as an error that AsCloseError can recognise; fragments collected so
      // far are dropped.
      return Fail(Error(std::make_shared<WSCloseError>(code, std::move(reason))));
    }
    if (!started) {
      // Only the first frame names the type, continuations carry opcode 0. A flag is needed
      // because the first fragment may be empty.
      msg.type = op;
      started = true;
    }
    if (fin) return msg;
  }
}

// The caller holds write_mu_. The whole frame goes out in one call on the connection.
Error WSConn::writeFrame(WSOpcode op, std::string_view payload, bool fin) {
  std::string f;
  // The longest header is 14 bytes: 2 fixed, 8 of length and 4 of mask.
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<uint8_t>(op)));
  const uint8_t mask_bit = client_ ? 0x80 : 0;
  // The protocol wants the shortest length form: 125 fits the second byte, 300 becomes 126, 0x01,
  // 0x2C, and 65536 takes the eight-byte form.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff));
  }
  // The payload belongs to the caller, so it is masked in the frame's own copy.
  if (client_) {
    unsigned char mask[4];
    RAND_bytes(mask, 4);
    f.append(reinterpret_cast<char*>(mask), 4);
    size_t base = f.size();
    f.append(payload);
    for (size_t i = 0; i < payload.size(); ++i) f[base + i] ^= static_cast<char>(mask[i & 3]);
    return conn_->Write(f);
  }
  // A small payload is copied behind its header; a larger one is passed as a second buffer to
  // spare the copy.
  if (payload.size() <= 4096) {
    f.append(payload);
    return conn_->Write(f);
  }
  iovec iov[2] = {{f.data(), f.size()}, {const_cast<char*>(payload.data()), payload.size()}};
  return conn_->WriteBuffers(std::span<const iovec>(iov, 2));
}

Error WSConn::WriteMessage(WSOpcode type, std::string_view data) {
  std::lock_guard lk(write_mu_);
  // Checked under the lock, so a close from another thread cannot slip in between the check and
  // the frame.
  if (close_sent_) return NewError("websocket: close sent");
  return writeFrame(type, data);
}

Result<bool> WSConn::WriteClose(int code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>((code >> 8) & 0xff));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason);
  // Leaves 123 bytes for the reason. Nothing has been sent or marked yet, so a shorter close can
  // still follow.
  if (payload.size() > 125) return false;
  std::lock_guard lk(write_mu_);
  if (close_sent_) return false;
  // Set before the write: even a close that fails may be partly out, and nothing may follow it.
  close_sent_ = true;
  if (auto err = writeFrame(WSOpcode::Close, payload); err) return Fail(err);
  return true;
}

// ---- handshakes ----------------------------------------------------------------------------------

Result<std::unique_ptr<WSConn>> AcceptWebSocket(const http::Request& r, netconn::ConnPtr conn, std::string prefix,
                                                const http::Header& extra, size_t max_message) {
  // Still plain HTTP at this point, so the refusal is a raw answer; its body is also the error's
  // text.
  auto refuse = [&](std::string_view why) -> Result<std::unique_ptr<WSConn>> {
    std::string body(why);
    (void)conn->Write(fmt::format("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                  "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
                                  body.size(), body));
    conn->Close();
    return Fail(NewError(body));
  };
  if (r.method != "GET") return refuse("websocket: the client is not using the websocket protocol: request method is not GET");
  if (!HeaderContains(r, "Connection", "upgrade")) {
    return refuse("websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderContains(r, "Upgrade", "websocket")) {
    return refuse("websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (r.header.Get("Sec-Websocket-Version") != "13") return refuse("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  std::string_view key = r.header.Get("Sec-Websocket-Key");
  // Decoded only to check the length; the answer is computed from the text.
  auto decoded = json::Base64Decode(key);
  if (key.empty() || !decoded || decoded->size() != 16) {
    return refuse("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length");
  }
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                     WSAcceptKey(key) + "\r\n";
  for (const auto& f : extra.Fields()) resp += f.name + ": " + f.value + "\r\n";
  resp += "\r\n";
  if (auto err = conn->Write(resp); err) return Fail(err);
  return std::make_unique<WSConn>(std::move(conn), false, std::move(prefix), max_message);
}

Result<WSDialResult> DialWebSocket(netconn::ConnPtr conn, std::string_view host, std::string_view target,
                                   const http::Header& headers, size_t max_message,
                                   std::optional<WSHandshakeRefusal>* refusal) {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  const std::string key = json::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  // A Host among the headers wins over the argument. The loop below skips it, so it is sent once.
  std::string host_value(headers.Has("Host") ? headers.Get("Host") : host);
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
                                target, host_value, key);
  for (const auto& f : headers.Fields()) {
    if (http::EqualFold(f.name, "Host")) continue;
    req += f.name + ": " + f.value + "\r\n";
  }
  req += "\r\n";
  if (auto err = conn->Write(req); err) return Fail(err);
  // Only borrows the connection, which therefore stays owned here until the WSConn takes it over.
  ConnReadStream s{conn.get(), {}};
  // Shared by all rounds of the loop: bytes read past one answer's head belong to the next answer
  // or to the first frames.
  boost::beast::flat_buffer buf;
  // Interim answers (1xx other than 101) before the site's answer to the handshake are read past.
  std::optional<bhttp::response_parser<bhttp::string_body>> parsed;
  boost::system::error_code ec;
  for (int interim = 0;; ++interim) {
    // A parser serves a single message, so each answer needs a fresh one.
    parsed.emplace();
    parsed->header_limit(64 * 1024);
    parsed->body_limit(64 * 1024);
    bhttp::read_header(s, buf, *parsed, ec);
    if (ec) return Fail(Errorf("websocket: bad handshake: {}", ec.message()));
    const unsigned code = parsed->get().result_int();
    if (code < 100 || code >= 200 || code == 101) break;
    // Counting starts at 0: sixteen interim answers are passed over and the seventeenth fails.
    if (interim >= 16) return Fail(NewError("websocket: bad handshake: too many interim answers"));
  }
  auto& p = *parsed;
  const auto& res = p.get();
  http::Header rh;
  for (const auto& f : res) rh.Add(std::string(f.name_string()), std::string(f.value()));
  // The accept value shows that the peer answered this very key, not just any upgrade.
  if (res.result_int() != 101 || !http::EqualFold(rh.Get("Upgrade"), "websocket") ||
      rh.Get("Sec-Websocket-Accept") != WSAcceptKey(key)) {
    // A 101 that does not complete the handshake refuses nothing in HTTP's words: it is no
    // answer to pass on (a user told that the protocol switched would get a dead connection).
    if (refusal && res.result_int() != 101) {
      WSHandshakeRefusal ref{static_cast<int>(res.result_int()), rh, {}};
      // Reads the rest of the refusal's body. If that fails or passes the 64 KiB limit, status and
      // headers are still handed over, with an empty body.
      bhttp::read(s, buf, p, ec);
      if (!ec) ref.body = p.get().body();
      *refusal = std::move(ref);
    }
    return Fail(NewError("websocket: bad handshake"));
  }
  // What lies behind the 101's head is already WebSocket data; dropping it would lose the site's
  // first frames.
  std::string prefix(static_cast<const char*>(buf.data().data()), buf.size());
  return WSDialResult{std::make_unique<WSConn>(std::move(conn), true, std::move(prefix), max_message), std::move(rh)};
}

}  // namespace zc::zrp::util
