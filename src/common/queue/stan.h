// The NATS Streaming carrier of the queue, used when no JetStream server is configured.
//
// Queue subjects are channel names as they stand. Group subscriptions are durable and may be
// opened several times to handle messages in parallel; other subscriptions are plain and are
// remembered so that they can be closed together. Messages are acknowledged by hand, only after
// their handler succeeded: a failed message is delivered again after the acknowledgement wait.
// Publishing waits for the streaming server's acknowledgement and returns its failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "common/queue/backend.h"

namespace zc::queue::stan {

struct NewSTANQueueParams {
  log::Logger Logger;
  std::string ServiceName;  // required; also the queue group of every group subscription
  std::string Hostname;
  std::string StanClusterID;  // passed to the server as it stands
  std::string StanURL;        // required
  bool TLSEnable = false;
  bool TLSSkipVerify = false;
};

// Most unacknowledged messages in flight when the caller leaves EventsBatchSizeCount at 0.
inline constexpr int64_t defaultBatchSize = 1;

// ServiceName + "-" + Hostname.
std::string ClientID(std::string_view serviceName, std::string_view hostname);
// ServiceName + "-" + subject, dots kept.
std::string DurableName(std::string_view serviceName, std::string_view subject);

// The settings of one subscription, the same for group and plain ones but for the durable name.
struct SubscribeSettings {
  int64_t maxInflight = 0;
  std::chrono::seconds ackWait{0};
  bool deliverAllAvailable = false;  // else only new messages
  std::string durableName;           // empty for plain subscriptions
  bool manualAck = true;
};

// Writes defaultBatchSize back into params when EventsBatchSizeCount is 0.
SubscribeSettings GetSubscribeOptions(model::ListenEventParams& params, std::string_view durableName);

class StanQueue final : public NatsQueue {
 public:
  struct Impl;
  explicit StanQueue(std::unique_ptr<Impl> impl);
  ~StanQueue() override;

  Error Disconnect() override;
  Error ListenForEvent(std::string_view subject, model::ListenEventParams& params, RawHandler handler) override;
  Error ListenForEventInQueueGroup(std::string_view subject, model::ListenEventParams& params,
                                   RawHandler handler) override;
  Publication PublishAsync(const Context& ctx, std::string_view subject, std::string_view body) override;
  void UnsubscribeNonGroup() override;

 private:
  std::unique_ptr<Impl> impl_;
};

// Errors: "failed validate params: %w" ("serviceName is required", "stanURL is required"),
// "failed connect to stan: %w".
Result<std::unique_ptr<StanQueue>> NewSTANQueueV2(NewSTANQueueParams params);

}  // namespace zc::queue::stan
