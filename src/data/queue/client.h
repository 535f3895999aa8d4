// zarnexdata's queue clients: one subject each, each with a queue connection of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/queue/queue.h"

namespace zc::data::queue {

// The handler a subscriber gives: the message body with the envelope removed.
using MessageHandlerFunc = std::function<Error(const Context& ctx, std::string_view body)>;
// A handler that may keep the message's delivery and settle it later (once what it took from the
// message is stored): the body as the queue carries it.
using DeferredHandlerFunc = std::function<Error(std::string_view body, zc::queue::Delivery& delivery)>;

// How long the server waits for a delivered message's settlement, and how many may wait at once
// (zero: the queue library's and the server's defaults).
struct Settlement {
  std::chrono::milliseconds ack_wait{0};
  int64_t max_ack_pending = 0;
};

class Client;

struct Config {
  std::string HostName;
  std::string NatsClusterID;
  std::string NatsURL;
  std::vector<std::string> JetStreamURLs;
  bool TLSEnable = false;
  bool TLSSkipVerify = false;
  // The process's folder of kept messages: each client keeps its own in "<name>_<subject>" under
  // it. Empty: kept in memory alone.
  std::string SpoolDir;

  // A client named name ("." becomes "-" in it and in the host name) bound to subject.
  // Error: "create queue client: %w".
  Result<std::unique_ptr<Client>> NewClient(std::string_view name, std::string_view subject, bool group) const;
};

class Client {
 public:
  Client(std::unique_ptr<zc::queue::Queue> q, std::string subject, bool group)
      : client_(std::move(q)), subject_(std::move(subject)), group_(group) {}

  // Publishes a value that is already JSON text. Error: "publish event: %w".
  Error PublishEvent(const Context& ctx, std::string_view json);
  // The same for the announcement of work already done, which nobody would send again: one the
  // server cannot take now is kept and sent once it can (zc::queue::Publisher::PublishEventKept).
  Error PublishEventKept(const Context& ctx, std::string_view json);
  // The same under a message id of the caller's, kept under it too
  // (zc::queue::Queue::PublishEventKeptWithID).
  Error PublishEventKeptWithID(const Context& ctx, std::string_view json, std::string_view msg_id);
  // The same for JSON already in the form the queue library writes payloads, which it then does
  // not read again (zc::queue::WrapWrittenQueueEvent tells the form).
  Error PublishWrittenEvent(const Context& ctx, std::string_view json);
  // PublishWrittenEvent without waiting: the acknowledgement to wait for, so that several
  // publishes are in flight at once.
  zc::queue::Publication PublishWrittenEventAsync(const Context& ctx, std::string_view json);
  // The same under a message id of the caller's (at most 40 bytes).
  zc::queue::Publication PublishWrittenEventAsyncWithID(const Context& ctx, std::string_view json,
                                                        std::string_view msg_id);
  // One handler task; all available messages at the first subscription. With the group flag the
  // subscription joins the subject's queue group, which is a durable consumer of the client's
  // name: a later subscription resumes after the last message acknowledged.
  // The settlement's acknowledgement wait is how soon a message handed to a run that ended
  // without settling it (a crash) is offered again.
  // Errors: "subscribe in queue group: %w", "subscribe: %w".
  Error Subscribe(const Context& ctx, int64_t batch_size, MessageHandlerFunc handler, Settlement settlement = {});
  // The same, the handler taking each body as the queue carries it (the envelope not removed, no
  // request context), for a subscriber that decodes on threads of its own.
  Error SubscribeRaw(int64_t batch_size, std::function<Error(std::string_view body)> handler);
  // The same, the handler settling each message itself.
  Error SubscribeDeferred(int64_t batch_size, Settlement settlement, DeferredHandlerFunc handler);
  // Stops taking messages: running handlers finish; fetched messages not handled go back to the
  // queue. The connection stays, for settling what the handlers kept.
  void StopListening();
  // Whether the client's connection is up now.
  bool Connected() const;
  // The largest JSON that a publish of this client can carry (the server's limit less the
  // queue envelope's own bytes); 0 when not known.
  int64_t MaxEventBytes() const;
  // Ends the subscription (handlers that run finish and their messages are acknowledged;
  // messages fetched but not handled go back to the queue), then closes the client's
  // connection. Error: "disconnect queue client: %w".
  Error Unsubscribe();
  Error Close() { return Unsubscribe(); }

  const std::string& Subject() const { return subject_; }

 private:
  std::unique_ptr<zc::queue::Queue> client_;
  std::string subject_;
  bool group_;
};

// What a service takes its messages from: a queue client (SubscriberOf), or a stand-in in tests.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual Error Subscribe(const Context& ctx, int64_t batch_size, MessageHandlerFunc handler) = 0;
  // Deliveries that the handler settles; a subscriber that cannot defer settles each message when
  // its handler returns, and its handler gets bodies through Subscribe.
  virtual Error SubscribeDeferred(int64_t batch_size, Settlement settlement, DeferredHandlerFunc handler) {
    (void)settlement;
    return Subscribe(Context::Background(), batch_size, [h = std::move(handler)](const Context&, std::string_view body) {
      zc::queue::Delivery none;
      return h(body, none);
    });
  }
  // See Client::StopListening.
  virtual void StopListening() {}
  virtual Error Unsubscribe() = 0;
};

// How a subscriber's handler gets each message.
enum class Bodies {
  kUnwrapped,  // the envelope removed, with a context of the message's own (Client::Subscribe)
  kAsCarried,  // as the queue carries it, with the background context (Client::SubscribeRaw)
};

// The client as a Subscriber; Unsubscribe ends the subscription and closes the client. Its
// Subscribe settles with settlement.
std::shared_ptr<Subscriber> SubscriberOf(std::shared_ptr<Client> client, Bodies bodies, Settlement settlement = {});

// Dots of a client or host name become dashes.
std::string Dashed(std::string_view name);

}  // namespace zc::data::queue
