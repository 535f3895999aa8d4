// The video-frame sharing hook: an agent that shares frames between viewers ends every message of
// an optimised session with a meta byte (and, when the cache is in use, a 4-byte key before it):
// a frame to store, a reference to a stored frame (whose payload is the viewer's stream id), or
// an ordinary message. The hook rebuilds every message for its viewer from the shared cache.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/zarnexrp/wsproxy/cache.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::zrp::wsproxy {

struct MetaByte {
  bool cache_in_use = false;  // bit 0
  bool fetch = false;         // bit 1
  bool big = false;           // bit 2
};

// "wrong meta byte %b" unless the high four bits are all set.
Result<MetaByte> parseMetaByte(uint8_t b);

class Hook {
 public:
  virtual ~Hook() = default;
  virtual void HandleMessage(std::string_view msg) = 0;
  virtual Result<std::string> ModifyMessage(std::string msg) = 0;
};

// Looks a key up; while absent, up to `retries` more times, `pause` apart.
std::optional<std::string> getMsgWithRetry(const SharedSampleCache& cache, std::string_view scope, std::string_view key,
                                           bool big, int retries = 200,
                                           std::chrono::nanoseconds pause = std::chrono::milliseconds(2));

class ZrpServerHook final : public Hook {
 public:
  // scope: the agent connection the session belongs to.
  ZrpServerHook(std::shared_ptr<SharedSampleCache> cache, std::string scope, log::Logger logger)
      : cache_(std::move(cache)), scope_(std::move(scope)), logger_(std::move(logger)) {}
  void HandleMessage(std::string_view) override {}
  Result<std::string> ModifyMessage(std::string msg) override;

 private:
  std::shared_ptr<SharedSampleCache> cache_;
  std::string scope_;
  log::Logger logger_;
};

// The body of a gRPC media sample as the agent sends it when sharing is on: the data to deliver
// (stored under its key, or taken from the cache for a reference). stored: the data was stored
// as it came (StoreMediaBody), it is only checked.
Result<std::string> HandleMediaBody(SharedSampleCache& cache, std::string_view scope, std::string body,
                                    bool stored = false);
// Stores the data of such a body under its key; a reference or a body of no data is left alone,
// and so is one HandleMediaBody refuses.
void StoreMediaBody(SharedSampleCache& cache, std::string_view scope, std::string_view body);

}  // namespace zc::zrp::wsproxy
