// The JetStream carrier of the queue.
//
// One stream per queue subject, created on first use and kept 3 hours; one durable consumer per
// service and subject for the service's queue group, shared by every instance of the service; one
// short-lived consumer per subscription outside a group. Each subscription pulls in batches and
// hands messages to its handler (on the loop itself with one handler, else on a bounded pool of
// workers); a message is acknowledged when its handler succeeds, and negatively acknowledged with
// a delay when it fails, until it has been delivered a bounded number of times, when it is
// terminated and logged. A receiver may also keep a message and settle it later (Delivery).
// Publishing is asynchronous and its acknowledgement awaited by the publisher (Publication): a
// publisher may send many before it waits (3072 not yet awaited per connection; beyond that a
// publish waits for its own acknowledgement before it returns, so a publisher never waits for
// itself). Neither the publish nor the acknowledgement takes a lock or allocates beyond the
// message itself. Every
// message carries an id of its own ("Nats-Msg-Id"), the same in each of its attempts, so the
// stream drops a repeat whose first attempt was stored but not acknowledged. A message larger
// than the server takes is refused before it is sent (ErrPayloadTooLarge). The connection is
// re-established for as long as the program runs, with growing pauses up to 30 s. A consumer the
// server loses under a running subscription (deleted, or gone with a server that came back
// without its store) is made again under its name, resuming after the last message the
// subscription was handed or the consumer had delivered when last asked (from the start of a
// stream that was made anew); what the lost consumer held unsettled (failed and waiting for its
// next delivery, or still in its handler and failed afterwards) and the new one does not deliver
// itself is offered again by the subscription itself, read from the stream once its delay is
// over, its deliveries counted on (see unsettled.h). An instance of a group whose consumer
// another instance made again tells the new consumer by its creation time, at its periodic
// look-up and when a message it failed does not come back in time; a stream this queue
// knew of and the server lost is made again by the next publish to it. While a lost consumer
// cannot be made again, the process is not ready (see health.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/queue/backend.h"

namespace zc::queue::jetstream {

struct NewJetStreamParams {
  log::Logger Logger;
  std::string ServiceName;
  std::string Hostname;
  std::vector<std::string> JestStreamServers;
  bool TLSEnable = false;
  bool TLSSkipVerify = false;

  int64_t FailedMessageMaxDeliveries = 5;
  std::chrono::milliseconds FailedMessageRedeliveryDelay{5000};
  // Attempts of a publish whose acknowledgement did not come (within its publisher's context);
  // the pause between them starts at PublishRetryBackoff and doubles.
  int PublishAttempts = 4;
  std::chrono::milliseconds PublishRetryBackoff{250};
  // How long one attempt waits for the server's acknowledgement; zero: 5 s.
  std::chrono::milliseconds PublishAckWait{0};
};

// Naming. The stream subject of a queue subject S is "VMS_REROZ_EVENTS" + S; the stream name is
// the stream subject without ".", ">" and "*"; the consumer base name is the service name, "-"
// and S without ".".
std::string StreamSubject(std::string_view subject);
std::string PurifyStreamName(std::string_view streamSubject);
std::string ConsumerBaseName(std::string_view serviceName, std::string_view subject);

// The settings of a stream this queue creates.
struct StreamSettings {
  std::string name;
  std::string subject;
  std::chrono::seconds maxAge{0};
  int32_t maxMsgSize = 0;
  int64_t replicas = 0;  // 0: the server's default of one
};
StreamSettings StreamSettingsFor(std::string_view subject, bool clusterMode);

class JetStreamQueue final : public NatsQueue {
 public:
  struct Impl;
  explicit JetStreamQueue(std::shared_ptr<Impl> impl);
  ~JetStreamQueue() override;

  Error Disconnect() override;
  Error ListenForEvent(std::string_view subject, model::ListenEventParams& params, RawHandler handler) override;
  Error ListenForEventInQueueGroup(std::string_view subject, model::ListenEventParams& params,
                                   RawHandler handler) override;
  Error ListenForEventDeferred(std::string_view subject, model::ListenEventParams& params, bool inGroup,
                               DeferredHandler handler) override;
  Publication PublishAsync(const Context& ctx, std::string_view subject, std::string_view body) override;
  Publication PublishAsyncWithID(const Context& ctx, std::string_view subject, std::string_view body,
                                 std::string_view msgId) override;
  Publication PublishAsyncToKeep(const Context& ctx, std::string_view subject, std::string_view body,
                                 std::string_view msgId) override;
  void UnsubscribeNonGroup() override;
  void StopListening() override;
  bool Connected() const override;
  int64_t MaxPayload() const override;
  std::chrono::milliseconds PublishAckWait() const override;
  uint64_t PublishLossCount() const override;
  void SetLossObserver(LossObserver observer) override;

  const std::string& ConnName() const;
  bool IsClusterMode() const;
  // Names of the consumers of subscriptions outside a group that are still running.
  std::vector<std::string> NonGroupConsumerNames() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Connects; errors: "failed validate params: %w", "failed connect to NATS server v2, with
// error: %w", "failed product jetStream from NATS connection, with error: %w".
Result<std::unique_ptr<JetStreamQueue>> NewJetStreamQueueV2(NewJetStreamParams params);

}  // namespace zc::queue::jetstream
