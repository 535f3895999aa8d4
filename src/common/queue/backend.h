// The contract between the queue object and the NATS flavour that carries its messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/queue/model.h"

namespace zc::queue {

// Takes the body of one message; an error means the message was not handled.
using RawHandler = std::function<Error(std::string_view body)>;

// Called once per published message that failed for good, with its subject.
using LossObserver = std::function<void(std::string_view subject)>;

// The error of a message larger than the server takes (Is-comparable).
const Error& ErrPayloadTooLarge();

// The mark of a handler's failure that is the message's own and that no later delivery can
// mend (a body that cannot be decoded, or a message dropped on purpose): a failure that carries
// it among its causes settles the message at once, logged, where another failure has it
// delivered again. "message cannot be handled".
const Error& ErrUndeliverable();
// err with ErrUndeliverable() as one more cause (its text as it is).
Error Undeliverable(Error err);

namespace detail {
struct AckTable;
struct DeliveryOps;
}  // namespace detail

// The server's acknowledgement of one published message, awaited by the publisher. Publishing
// several messages before waiting for any of them keeps them all in flight at once: wait for
// each in turn afterwards. Move-only; one Wait per publication. A publication dropped without
// a Wait still completes on the connection, unobserved.
class Publication {
 public:
  // Already settled: success, or the given failure.
  Publication() = default;
  explicit Publication(Error settled) : error_(std::move(settled)) {}
  Publication(std::shared_ptr<detail::AckTable> table, uint32_t slot) : table_(std::move(table)), slot_(slot) {}
  Publication(Publication&& o) noexcept : table_(std::move(o.table_)), slot_(o.slot_), error_(std::move(o.error_)) {}
  Publication& operator=(Publication&& o) noexcept;
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;
  ~Publication();

  // Until the server has stored the message (nil), refused it, or ctx ends (its error); a
  // publish whose acknowledgement did not come in time is sent again with the same message id,
  // so the stream keeps one copy, as long as ctx and the queue's attempts allow.
  Error Wait(const Context& ctx);

 private:
  std::shared_ptr<detail::AckTable> table_;
  uint32_t slot_ = 0;
  Error error_;
};

// One received message whose receiver settles it itself, once its work is durable (see
// NatsQueue::ListenForEventDeferred). Move-only. Dropped unsettled, the message is handed back
// to the server at once for another delivery.
class Delivery {
 public:
  Delivery() = default;
  Delivery(const detail::DeliveryOps* ops, void* msg, std::shared_ptr<void> owner)
      : ops_(ops), msg_(msg), owner_(std::move(owner)) {}
  Delivery(Delivery&& o) noexcept : ops_(o.ops_), msg_(o.msg_), owner_(std::move(o.owner_)) { o.msg_ = nullptr; }
  Delivery& operator=(Delivery&& o) noexcept;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery();

  explicit operator bool() const { return msg_ != nullptr; }
  // Done with it: the server will not deliver it again.
  void Ack();
  // Not done: delivered again after the queue's redelivery delay, or dropped and logged (with
  // the error) once delivered the queue's most times, as a failed handler's message is.
  void Fail(const Error& err);
  // Still being worked on: the server's acknowledgement wait starts anew.
  void InProgress();
  // How many times the server has delivered it (1 the first time); 0 when unknown.
  uint64_t NumDelivered() const;
  // Its position in the stream (0 when unknown).
  uint64_t StreamSequence() const;

 private:
  const detail::DeliveryOps* ops_ = nullptr;
  void* msg_ = nullptr;
  std::shared_ptr<void> owner_;
};

// A handler that may take the delivery (by moving it) and settle it later. A delivery it leaves
// where it is is settled by the queue as for a RawHandler: acknowledged when the handler
// succeeds, else failed.
using DeferredHandler = std::function<Error(std::string_view body, Delivery& delivery)>;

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
  // The same with the receiver settling each message itself (in the group when inGroup). A back
  // end that cannot defer settlement settles as for a RawHandler.
  virtual Error ListenForEventDeferred(std::string_view subject, model::ListenEventParams& params, bool inGroup,
                                       DeferredHandler handler);
  // Sends body and returns the acknowledgement to wait for. ctx bounds how long the server's
  // acknowledgement is waited for (see Publication::Wait). body is read only before the call
  // first waits: a back end copies it into a message of its own first (the call may suspend its
  // fiber, and the caller's bytes may be a buffer of the thread that the thread's other fibers
  // write meanwhile).
  virtual Publication PublishAsync(const Context& ctx, std::string_view subject, std::string_view body) = 0;
  // The same under a message id of the caller's (at most 40 bytes): JetStream keeps one copy of
  // the messages sent under one id within its duplicate window, so a message sent again after its
  // acknowledgement was lost is stored once. Others ignore the id.
  virtual Publication PublishAsyncWithID(const Context& ctx, std::string_view subject, std::string_view body,
                                         std::string_view msgId) {
    return PublishAsync(ctx, subject, body);
  }
  // The same for a publisher that keeps the message when it fails and sends it again: its
  // failure is neither counted nor logged as a loss (the publisher counts what it drops).
  virtual Publication PublishAsyncToKeep(const Context& ctx, std::string_view subject, std::string_view body,
                                         std::string_view msgId) {
    return PublishAsyncWithID(ctx, subject, body, msgId);
  }
  // PublishAsync, then its Wait.
  Error PublishEvent(const Context& ctx, std::string_view subject, std::string_view body) {
    return PublishAsync(ctx, subject, body).Wait(ctx);
  }
  // Ends every subscription made by ListenForEvent.
  virtual void UnsubscribeNonGroup() = 0;
  // Stops taking messages on every subscription and waits until the handlers that run have
  // finished and their messages are settled; messages fetched but not handled go back to the
  // server at once. A message published after it returns waits for another reader. The
  // connection stays open (for publishing, deferred settlements and Disconnect).
  virtual void StopListening() {}
  // Whether the connection to the server is up now.
  virtual bool Connected() const { return true; }
  // The largest message the server takes, in bytes (0 when not known).
  virtual int64_t MaxPayload() const { return 0; }
  // How long one attempt of a publish waits for the server's acknowledgement.
  virtual std::chrono::milliseconds PublishAckWait() const { return std::chrono::seconds(5); }

  // Published messages that failed for good (their publisher got the error), since construction.
  virtual uint64_t PublishLossCount() const { return 0; }
  // Set once at start-up, before messages flow.
  virtual void SetLossObserver(LossObserver observer) {}
};

namespace detail {
// How a back end settles its messages (a table of functions over its own message type).
struct DeliveryOps {
  void (*ack)(void* msg, void* owner);
  void (*fail)(void* msg, void* owner, const Error& err);
  void (*progress)(void* msg, void* owner);
  void (*release)(void* msg, void* owner);  // unsettled: handed back at once
  uint64_t (*delivered)(void* msg);
  uint64_t (*sequence)(void* msg);
};
}  // namespace detail

}  // namespace zc::queue
