/*
 * Turns what an agent sends into what one viewer gets, by a trailer at the end of each message:
 * the last byte holds flags and the four bytes before it a cache key. ModifyMessage serves
 * WebSocket frames, HandleMediaBody and StoreMediaBody gRPC samples. A reference may arrive before
 * its data is stored, so lookups go through getMsgWithRetry.
 */
#include "cloud/zarnexrp/wsproxy/hook.h"

#include <thread>

#include <fmt/format.h>

namespace zc::zrp::wsproxy {

Result<MetaByte> parseMetaByte(uint8_t b) {
  // 0xF5 passes and sets cache_in_use and big; 0x75 is refused.
  if ((b & 0xF0) != 0xF0) return Fail(Errorf("wrong meta byte {:b}", b));
  return MetaByte{(b & 1) != 0, (b & 2) != 0, (b & 4) != 0};
}

// Blocks the calling thread: with the default arguments a key that never appears costs 201 lookups
// and about 400 ms.
std::optional<std::string> getMsgWithRetry(const SharedSampleCache& cache, std::string_view scope, std::string_view key,
                                           bool big, int retries, std::chrono::nanoseconds pause) {
  auto v = cache.get(scope, key, big);
  for (int i = 0; !v && i < retries; ++i) {
    std::this_thread::sleep_for(pause);
    v = cache.get(scope, key, big);
  }
  return v;
}

Result<std::string> ZrpServerHook::ModifyMessage(std::string msg) {
  if (msg.empty()) return Fail(NewError("wrong meta byte recieved: empty message"));
  auto meta = parseMetaByte(static_cast<uint8_t>(msg.back()));
  if (!meta) return Fail(Errorf("wrong meta byte recieved {}", meta.error()));
  const size_t len = msg.size();
  if (!meta->cache_in_use) {
    msg.pop_back();
    return msg;
  }
  if (len < 5) return Fail(NewError("message too short for its cache key"));
  const std::string key = msg.substr(len - 5, 4);
  msg.resize(len - 5);
  if (meta->fetch) {
    auto frame = getMsgWithRetry(*cache_, scope_, key, meta->big);
    if (!frame) return Fail(Errorf("ws msg not found in shared cache for live video stream with streamID {}", msg));
    if (frame->size() < 3) return Fail(NewError("cached frame too short for a stream id"));
    // The frame's first three bytes stay and the viewer's id overwrites those after them, cut to
    // fit: a 10-byte frame takes at most 7.
    size_t n = std::min(msg.size(), frame->size() - 3);
    std::memcpy(frame->data() + 3, msg.data(), n);
    return std::move(*frame);
  }
  if (auto err = cache_->add(scope_, key, msg, meta->big); err) return Fail(Errorf("failed write msg to shared cache: {}", err));
  return msg;
}

Result<std::string> HandleMediaBody(SharedSampleCache& cache, std::string_view scope, std::string body, bool stored) {
  if (body.empty()) return body;
  auto meta = parseMetaByte(static_cast<uint8_t>(body.back()));
  if (!meta) return Fail(Errorf("wrong meta byte recieved {}", meta.error()));
  if (body.size() < 5) return Fail(Errorf("wrong meta byte recieved {}", NewError("body too short for its cache key")));
  const std::string key = body.substr(body.size() - 5, 4);
  body.resize(body.size() - 5);
  if (meta->cache_in_use) {
    // In media bodies the flags mean something else than in ModifyMessage: bit 0 marks a reference
    // and bit 1 the big size class.
    auto data = getMsgWithRetry(cache, scope, key, meta->fetch);
    if (!data) return Fail(NewError("grpc media sample data not found in shared cache"));
    return std::move(*data);
  }
  auto err = stored ? CheckSampleSize(body.size(), meta->fetch) : cache.add(scope, key, body, meta->fetch);
  if (err) return Fail(Errorf("failed write body to shared cache: {}", err));
  return body;
}

void StoreMediaBody(SharedSampleCache& cache, std::string_view scope, std::string_view body) {
  if (body.size() < 5) return;
  auto meta = parseMetaByte(static_cast<uint8_t>(body.back()));
  if (!meta || meta->cache_in_use) return;
  (void)cache.add(scope, body.substr(body.size() - 5, 4), body.substr(0, body.size() - 5), meta->fetch);
}

}  // namespace zc::zrp::wsproxy
