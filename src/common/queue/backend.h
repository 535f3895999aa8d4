// The contract between the queue object and the NATS flavour that carries its messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/queue/model.h"

namespace zc::queue {

// Takes the body of one message; an error means the message was not handled.
using RawHandler = std::function<Error(std::string_view body)>;

// Called once per published message that was given up for lost, with its subject.
using LossObserver = std::function<void(std::string_view subject)>;

// Implemented by the JetStream and the NATS Streaming back ends.
class NatsQueue {
 public:
  virtual ~NatsQueue() = default;
  virtual Error Disconnect() = 0;
  // Subscribes outside any queue group.
  virtual Error ListenForEvent(std::string_view subject, model::ListenEventParams& params, RawHandler handler) = 0;
  // Subscribes in the queue group of the service.
  virtual Error ListenForEventInQueueGroup(std::string_view subject, model::ListenEventParams& params,
                                           RawHandler handler) = 0;
  virtual Error PublishEvent(std::string_view subject, std::string body) = 0;
  // Ends every subscription made by ListenForEvent.
  virtual void UnsubscribeNonGroup() = 0;
  // Stops taking messages on every subscription and waits until the handlers that run have
  // finished and their messages are settled; messages fetched but not handled go back to the
  // server at once. The connection stays open (for publishing and Disconnect).
  virtual void StopListening() {}

  // Messages accepted for publishing and then lost after every retry (back ends that publish in
  // the background; the others return publish failures to the caller and report 0).
  virtual uint64_t PublishLossCount() const { return 0; }
  // Set once at start-up, before messages flow.
  virtual void SetLossObserver(LossObserver observer) {}
};

}  // namespace zc::queue
