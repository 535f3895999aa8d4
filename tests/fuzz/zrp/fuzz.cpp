// What the tunnel server reads from agents, sites, users and the shared registry: WebSocket frames
// in both roles, the frame-sharing hook's messages and gRPC sample bodies, the registry's stored
// records, answers of agents to the server's own requests, and the token helpers. The first byte
// picks the reader. Nothing may crash; a record that reads must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/model/connection.h"
#include "cloud/zarnexrp/server/conn_service.h"
#include "cloud/zarnexrp/server/connstore.h"
#include "cloud/zarnexrp/server/public_auth.h"
#include "cloud/zarnexrp/util/streamproxy.h"
#include "cloud/zarnexrp/util/util.h"
#include "cloud/zarnexrp/util/websocket.h"
#include "cloud/zarnexrp/wsproxy/hook.h"
#include "common/json/codec.h"
#include "common/json/record.h"
#include "bytes_conn.h"
#include "fuzz/check.h"

namespace {


using zc::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 7;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (pick) {
    case 0:
    case 1: {
      zc::zrp::util::WSConn ws(std::make_shared<zc::zrp::fuzz::BytesConn>(std::string(in)), pick == 1, "", 1 << 16);
      for (int i = 0; i < 64; ++i) {
        auto m = ws.ReadMessage();
        if (!m) break;
        Check(m->data.size() <= (1 << 16), "a message over the limit was read");
      }
      break;
    }
    case 2: {
      static auto cache = std::make_shared<zc::zrp::wsproxy::SharedSampleCache>(1 << 20);
      zc::zrp::wsproxy::ZrpServerHook hook(cache, "c", zc::log::Logger());
      // Messages separated by a NUL; references that miss are not waited for long here.
      size_t start = 0;
      while (start <= in.size()) {
        size_t end = in.find('\0', start);
        std::string msg(in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (msg.size() >= 2 && (static_cast<uint8_t>(msg.back()) & 0x03) == 0x03) {
          // A fetch: only when the key is held, to keep runs fast.
          if (msg.size() >= 5 && !cache->get("c", msg.substr(msg.size() - 5, 4), msg.back() & 0x04)) {
            start = end == std::string_view::npos ? in.size() + 1 : end + 1;
            continue;
          }
        }
        auto out = hook.ModifyMessage(msg);
        if (out && msg.size() >= 1 && (static_cast<uint8_t>(msg.back()) & 0x03) == 0x01) {
          Check(out->size() + 5 == msg.size(), "a stored frame changed its size");
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      break;
    }
    case 3: {
      static zc::zrp::wsproxy::SharedSampleCache cache(1 << 20);
      std::string body(in);
      if (!body.empty() && (static_cast<uint8_t>(body.back()) & 0x01)) {
        if (body.size() < 5 || !cache.get("c", body.substr(body.size() - 5, 4), body.back() & 0x02)) break;
      }
      (void)zc::zrp::wsproxy::HandleMediaBody(cache, "c", std::move(body));
      break;
    }
    case 4: {
      zc::model::ConnectionInfo c;
      if (zc::zrp::server::DecodeConnectionInfo(in, c)) break;
      std::string written = zc::zrp::server::EncodeConnectionInfo(c);
      zc::model::ConnectionInfo back;
      Check(!zc::zrp::server::DecodeConnectionInfo(written, back), "a written record does not read back");
      Check(zc::zrp::server::EncodeConnectionInfo(back) == written, "a record read back writes other bytes");
      break;
    }
    case 5: {
      zc::zrp::fuzz::BytesConn conn{std::string(in)};
      auto ans = zc::zrp::util::SimpleExchange(conn, "GET", "/_zarnexcloud/domainInfo", "zrp-agent", "", "", 1 << 16);
      // The handshake's reading of the answer: the domain info and its domain id, which, once
      // read, is the one text of its number.
      zc::model::DomainInfoMsg msg;
      if (!ans || zc::json::UnmarshalInto(ans->body, msg)) break;
      if (zc::zrp::server::CanonicalizeDomainID(msg)) break;
      const std::string once = msg.DomainID;
      Check(!zc::zrp::server::CanonicalizeDomainID(msg) && msg.DomainID == once, "a domain id read twice changed");
      Check(std::to_string(msg.GetIDInt64()) == once, "a domain id's text is not its number's");
      break;
    }
    case 6: {
      (void)zc::zrp::util::ExtractUserIDFromToken(in);
      (void)zc::zrp::server::UnverifiedParseToken(in);
      break;
    }
  }
  return 0;
}
