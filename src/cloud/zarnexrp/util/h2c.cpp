// The start of a user's cleartext HTTP/2 connection: the preface of prior knowledge, or an
// HTTP/1.1 request that asks for HTTP/2 by upgrade (read with Beast's parser, bounded).
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "cloud/zarnexrp/util/h2.h"

namespace zc::zrp::util {

namespace {

namespace bhttp = boost::beast::http;

// 24 bytes. A single "P" may still begin POST, so ReadH2Opening compares what has come so far with
// the start of this before it takes the HTTP/1.1 path.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kMaxHead = 64 << 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Whether a comma-separated field value lists the token (letter case aside).
bool HasToken(std::string_view value, std::string_view token) {
  // Items are compared whole, so "h2c-14" does not match "h2c". For "Upgrade, HTTP2-Settings" the
  // first pass sees "Upgrade", the second " HTTP2-Settings" with its blank cut off; an empty item
  // matches no token the callers ask for.
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (Lower(item) == Lower(token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// HTTP2-Settings: base64url without padding (padding is tolerated).
std::optional<std::string> DecodeSettings(std::string_view v) {
  std::string b64(v);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  // Maps the URL alphabet onto the standard one that Beast decodes. A literal '+' or '/', or a '='
  // before the end, is refused here.
  for (auto& ch : b64) {
    if (ch == '-') {
      ch = '+';
    } else if (ch == '_') {
      ch = '/';
    } else if (!std::isalnum(static_cast<unsigned char>(ch))) {
      return std::nullopt;
    }
  }
  // Four characters carry three bytes; one left over holds only 6 bits and can end no byte.
  if (b64.size() % 4 == 1) return std::nullopt;
  while (b64.size() % 4 != 0) b64 += '=';
  // decoded_size is an upper bound, cut to the real length below. One settings entry of 6 bytes
  // comes as 8 characters.
  std::string out(boost::beast::detail::base64::decoded_size(b64.size()), '\0');
  auto [written, read] = boost::beast::detail::base64::decode(out.data(), b64.data(), b64.size());
  if (read != b64.size()) return std::nullopt;
  out.resize(written);
  // A settings payload is a list of 6-byte entries.
  if (out.size() % 6 != 0) return std::nullopt;
  return out;
}

// Expects the name in lower case. Besides the hop-by-hop fields it lists host, which goes on as
// :authority, and the fields that framed the HTTP/1.1 body, which is handed on already unframed.
bool IsHop(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "host" || n == "http2-settings" || n == "content-length";
}

// Writes the answer and returns the matching error for the caller to pass on. It does not close
// conn, and a failed write changes nothing, as the opening has failed either way.
Error Refuse(netconn::Conn& conn, int status, std::string_view reason, std::string_view text, bool upgrade_hint) {
  std::string body = std::string(text) + "\n";
  (void)conn.Write(fmt::format("HTTP/1.1 {} {}\r\n{}Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                               "Connection: close\r\n\r\n{}",
                               status, reason, upgrade_hint ? "Upgrade: h2c\r\n" : "", body.size(), body));
  return Errorf("http2: {} {}: {}", status, reason, text);
}

}  // namespace

Result<H2Opening> ReadH2Opening(netconn::Conn& conn, netconn::Deadline until, size_t max_body) {
  (void)conn.SetReadDeadline(until);
  std::string buf;
  char chunk[16 << 10];
  // Turns a read of 0 bytes into ErrEOF, so that callers have one failure to test. It may grow buf
  // and move its bytes: positions in buf are kept as offsets, not pointers.
  auto more = [&]() -> Error {
    auto n = conn.Read(chunk, sizeof chunk);
    if (!n) return n.error();
    if (*n == 0) return netconn::ErrEOF();
    buf.append(chunk, *n);
    return {};
  };
  // Prior knowledge: the preface (a peer that starts like it must send all of it).
  while (buf.size() < kPreface.size() && kPreface.starts_with(buf)) {
    if (auto err = more(); err) return Fail(err);
    // One read may bring the preface and frames behind it, so only the first 24 bytes at most are
    // compared. "PRI" reads on; "POST" leaves the loop with its bytes kept for the parser.
    if (!kPreface.starts_with(std::string_view(buf).substr(0, std::min(buf.size(), kPreface.size())))) break;
  }
  if (buf.starts_with(kPreface)) {
    (void)conn.SetReadDeadline(netconn::kNoDeadline);
    H2Opening o;
    // The preface stays in: the session takes these bytes as the start of its connection.
    o.initial = std::move(buf);
    return o;
  }

  // An HTTP/1.1 request.
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead));
  parser.body_limit(max_body);
  // Without this the parser would stop at the end of the head instead of going on into the body.
  parser.eager(true);
  size_t used = 0;
  bool continued = false;
  for (;;) {
    boost::system::error_code ec;
    if (used < buf.size()) {
      // The parser may leave an unfinished piece unconsumed; it is offered again from `used` once
      // more bytes have come.
      used += parser.put(boost::asio::buffer(buf.data() + used, buf.size() - used), ec);
    }
    // A client that waits for leave to send its body gets it.
    if (!continued && parser.is_header_done() && !parser.is_done() &&
        HasToken(parser.get()[bhttp::field::expect], "100-continue")) {
      // Later passes come by here while the body is still arriving; the flag keeps the interim
      // answer to one.
      continued = true;
      if (auto err = conn.Write("HTTP/1.1 100 Continue\r\n\r\n"); err) return Fail(err);
    }
    if (ec == bhttp::error::need_more || (!ec && !parser.is_done())) {
      // Reads only when the parser has nothing left to work on; otherwise the next pass offers it
      // the rest of buf.
      if (used == buf.size() || ec == bhttp::error::need_more) {
        if (auto err = more(); err) {
          // An end after everything read was consumed, with the request incomplete, is answered
          // 400. Any other failure, the deadline among them, is returned with nothing written.
          if (err == netconn::ErrEOF() && used == buf.size() && parser.got_some()) {
            return Fail(Refuse(conn, 400, "Bad Request", "the request ended early", false));
          }
          return Fail(err);
        }
      }
      continue;
    }
    if (ec == bhttp::error::body_limit) {
      return Fail(Refuse(conn, 413, "Payload Too Large", "the body of an upgrade request is limited", false));
    }
    if (ec) return Fail(Refuse(conn, 400, "Bad Request", ec.message(), false));
    break;
  }
  auto& req = parser.get();
  // Beast gives the version as major times ten plus minor: 11 is HTTP/1.1, and a 1.0 request ends
  // here.
  if (req.version() != 11) return Fail(Refuse(conn, 505, "HTTP Version Not Supported", "HTTP/2 only", false));
  const std::string upgrade(req[bhttp::field::upgrade]);
  const std::string connection(req[bhttp::field::connection]);
  size_t settings_count = 0;
  std::string settings_value;
  for (const auto& f : req) {
    if (Lower(f.name_string()) == "http2-settings") {
      // Counted because a lookup by name would hide a second field; the value is used only when
      // the count is exactly one.
      ++settings_count;
      settings_value = std::string(f.value());
    }
  }
  // Comes before the settings checks, so that an ordinary HTTP/1.1 request gets the 426 and its
  // hint, not a 400 about a field it never meant to send.
  if (!HasToken(upgrade, "h2c") || !HasToken(connection, "upgrade")) {
    return Fail(Refuse(conn, 426, "Upgrade Required", "this port speaks HTTP/2: with prior knowledge or by Upgrade: h2c",
                       true));
  }
  if (settings_count != 1 || !HasToken(connection, "http2-settings")) {
    return Fail(Refuse(conn, 400, "Bad Request", "an upgrade to h2c needs one HTTP2-Settings field", false));
  }
  auto settings = DecodeSettings(settings_value);
  if (!settings) return Fail(Refuse(conn, 400, "Bad Request", "HTTP2-Settings does not decode", false));
  const std::string target(req.target());
  if (!target.starts_with("/")) return Fail(Refuse(conn, 400, "Bad Request", "the request target is not a path", false));

  H2Opening o;
  o.upgrade = true;
  o.settings = std::move(*settings);
  // The pseudo-headers go first: HTTP/2 requires them before the regular fields, which are
  // appended below in lower case.
  o.head = {{":method", std::string(req.method_string())},
            {":scheme", "http"},
            {":authority", std::string(req[bhttp::field::host])},
            {":path", target}};
  for (const auto& f : req) {
    std::string name = Lower(f.name_string());
    if (IsHop(name) || (name == "te" && Lower(f.value()) != "trailers")) continue;
    o.head.push_back({std::move(name), std::string(f.value())});
  }
  o.body = std::move(req.body());
  // What came behind the request already belongs to HTTP/2: with 300 bytes read and 220 consumed,
  // the last 80 go to the session.
  o.initial = buf.substr(used);
  (void)conn.SetReadDeadline(netconn::kNoDeadline);
  return o;
}

}  // namespace zc::zrp::util
