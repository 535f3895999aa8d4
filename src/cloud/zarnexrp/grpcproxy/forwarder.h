// The terminating gRPC forwarder: it serves every call handed to it, whatever the method, by
// opening the same method on the channel its director picks and copying the messages both ways
// (through a per-call hook that may rewrite what comes back), then the site's trailers. Its own
// failures end a call with status Internal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/zarnexrp/grpcproxy/channel.h"
#include "cloud/zarnexrp/util/h2.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::zrp::grpcproxy {

// gRPC status codes used here.
enum class Code : int { OK = 0, Unknown = 2, PermissionDenied = 7, Unimplemented = 12, Internal = 13, Unavailable = 14,
                        Unauthenticated = 16 };

// The messages of a gRPC byte stream (a flag byte, a 4-byte big-endian length, the message).
class GrpcFrames {
 public:
  void Put(std::string_view bytes) { buf_.append(bytes); }
  struct Message {
    uint8_t flag = 0;  // 1: compressed
    std::string data;
  };
  // The next whole message; none while more bytes are needed; an error for one over the limit.
  Result<std::optional<Message>> Next(size_t limit);
  // Bytes of a message not yet whole.
  size_t Pending() const { return buf_.size() - off_; }

 private:
  std::string buf_;
  size_t off_ = 0;
};

// The frame of one message.
std::string GrpcFrame(std::string_view message, uint8_t flag = 0);

// gRPC's percent-encoding of a status message.
std::string PercentEncode(std::string_view s);

// Call metadata: lower-case names; several values of a name are several entries.
using Metadata = util::H2Fields;

// The metadata a call carries in its request head (what is not the transport's own).
Metadata IncomingMetadata(const util::H2Fields& head);

// Sees the caller's messages and may rewrite the site's, one hook per call.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual void HandleMessage(const GrpcFrames::Message& from_caller) = 0;
  virtual Result<GrpcFrames::Message> ModifyMessage(GrpcFrames::Message from_site) = 0;
  // Sees each of the site's messages as it comes off the site's connection, before the call reads
  // it, and also those the site sent before it learnt that the call had been cancelled (which
  // never reach ModifyMessage). It runs in the reading task of the site's connection, shared by
  // many calls, and must not wait; it may outlive the call and the hook. None: no such look.
  using SiteTap = std::function<void(const GrpcFrames::Message& from_site)>;
  virtual SiteTap TapSite() { return nullptr; }
};

struct Outgoing {
  Metadata metadata;
  std::shared_ptr<Channel> channel;
};
// Picks the channel of a call and the metadata sent with it.
using StreamDirector = std::function<Result<Outgoing>(const Context& ctx, std::string_view full_method,
                                                      const Metadata& incoming)>;
using HookFactory = std::function<std::unique_ptr<Hook>()>;

class Forwarder {
 public:
  Forwarder(StreamDirector director, HookFactory hooks, log::Logger log)
      : director_(std::move(director)), hooks_(std::move(hooks)), log_(std::move(log)) {}

  struct Served {
    int status = 0;      // the HTTP status written (0: none)
    uint64_t bytes = 0;  // body bytes written back
  };
  // Serves one call: `head` is its request head, the caller's messages are read from `in`;
  // on_sent (when set) gets each count of body bytes written back.
  Served Serve(const Context& ctx, const std::shared_ptr<util::H2Stream>& in, const util::H2Fields& head,
               const std::function<void(size_t)>& on_sent = nullptr) const;

  // The largest message taken from a caller, and from a site (a media sample carries a frame).
  static constexpr size_t kMaxCallerMessage = 4 << 20;
  static constexpr size_t kMaxSiteMessage = 64 << 20;

 private:
  StreamDirector director_;
  HookFactory hooks_;
  log::Logger log_;
};

}  // namespace zc::zrp::grpcproxy
