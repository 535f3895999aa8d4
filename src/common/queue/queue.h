// The publish/subscribe facility shared by every program.
//
// NewQueueV2 picks the carrier at construction: NATS JetStream when JetStream servers are
// configured, else NATS Streaming. On top of either, the Queue wraps every published event in the
// envelope {"isWrappedData":true,"requestId":"...","payload":...} carrying the request id of the
// publishing context, unwraps it for subscribers (bare bodies from publishers that do not wrap are
// passed through unchanged), hands each handler a fresh context with the request id under
// "XRequestIDKey" and a logger under "loggerKey", and measures how long handlers run.
//
// Handlers run on the back ends' worker threads, several at a time for one subscription when
// HandleInNumberThreads is above 1, so they must be safe for concurrent use. A handler that fails
// (returns an error or throws) leaves its message to be delivered again a bounded number of times.
//
// Publishing returns once the server has stored the message (or with the error that kept it
// from doing so, bounded by the publisher's context); the asynchronous forms let a publisher
// send several messages and then wait for their acknowledgements together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "common/queue/backend.h"
#include "common/queue/model.h"

namespace zc::queue {

// The name under which the counter of failed publishes is to be registered with the metrics
// registry (see Queue::PublishLossCount).
inline constexpr std::string_view PublishLossMetricName = "queue_events_publish_lost_total";

struct NewQueueParams {
  log::Logger Logger;
  std::string ServiceName;  // names the connection, the queue groups and the durable consumers
  std::string Hostname;     // names the connection
  std::string StanClusterID;
  std::string StanURL;
  std::vector<std::string> JetStreamURLs;
  bool TLSEnable = false;
  bool TLSSkipVerify = false;

  // JetStream: a message whose handler failed is delivered again after
  // FailedMessageRedeliveryDelay times the number of deliveries so far, and terminated (and
  // logged) once it has been delivered FailedMessageMaxDeliveries times. A failure that carries
  // ErrUnavailable (a neighbour of the handler could not be had) never terminates it: it is
  // delivered again, at most six delays apart, until the handler takes it.
  int64_t FailedMessageMaxDeliveries = 5;
  std::chrono::milliseconds FailedMessageRedeliveryDelay{5000};
  // JetStream: attempts per background publish before the message is counted as lost; the wait
  // between attempts starts at PublishRetryBackoff and doubles.
  int PublishAttempts = 4;
  std::chrono::milliseconds PublishRetryBackoff{250};
  // JetStream: how long one publish attempt waits for its acknowledgement; zero: 5 s.
  std::chrono::milliseconds PublishAckWait{0};
  // A folder of this queue's own where what PublishEventKept keeps is written (see
  // Queue::UseSpool); empty: kept in memory alone.
  std::string SpoolDir;
};

// JetStream when JetStreamURLs holds at least one entry and its first entry is not empty.
bool IsJetStreamEnabled(const NewQueueParams& params);

// Sink of handler durations (served by the back end's metrics registry).
class QueueMetrics {
 public:
  virtual ~QueueMetrics() = default;
  virtual void MeasureEventHandlingDuration(std::string_view subject, std::chrono::nanoseconds elapsed) = 0;
  // One publish that failed for good (its publisher got the error).
  virtual void CountLostEvent(std::string_view subject) {}
};

// Takes the handler's context and the event's JSON.
using EventHandler = std::function<Error(const Context& ctx, std::string_view eventJSON)>;

// An event that is already JSON text (passed through PublishEvent as it stands, after a check).
struct RawJSONEvent {
  std::string text;
};

// What a service needs of the queue to publish: the Queue itself, or a stand-in of a test.
class Publisher {
 public:
  virtual ~Publisher() = default;

  // Wraps the event's JSON (empty text: null) with the request id of ctx and publishes it.
  virtual Error PublishEventJSON(const Context& ctx, std::string_view subject, std::string_view eventJSON) = 0;

  // The same for an event whose JSON is already in the form the envelope's payload takes (see
  // WrapWrittenQueueEvent): the Queue wraps it as it stands, without reading it again. Others
  // check it as PublishEventJSON does.
  virtual Error PublishWrittenEventJSON(const Context& ctx, std::string_view subject, std::string_view eventJSON) {
    return PublishEventJSON(ctx, subject, eventJSON);
  }
  // PublishEventJSON for the announcement of work already done (committed, answered), which
  // nobody would send again if it were lost. The Queue keeps a message that the server cannot
  // take now (the connection is down, no acknowledgement came, its store has no room) and sends
  // it again in the background, in the order kept, until the server takes it: the caller is told
  // nil. Others publish as PublishEventJSON does.
  virtual Error PublishEventKept(const Context& ctx, std::string_view subject, std::string_view eventJSON) {
    return PublishEventJSON(ctx, subject, eventJSON);
  }
  // PublishWrittenEventJSON without waiting: the acknowledgement to wait for (with the same ctx,
  // or one that ends no later). Others publish and return the outcome settled.
  virtual Publication PublishWrittenEventAsync(const Context& ctx, std::string_view subject,
                                               std::string_view eventJSON) {
    return Publication(PublishWrittenEventJSON(ctx, subject, eventJSON));
  }

  // Any record with a ToJSON(const T&) -> std::string found by argument-dependent lookup.
  template <class T>
  Error PublishEvent(const Context& ctx, std::string_view subject, const T& eventData) {
    if constexpr (std::is_same_v<T, RawJSONEvent>) {
      return PublishEventJSON(ctx, subject, eventData.text);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return PublishEventJSON(ctx, subject, {});
    } else {
      return PublishEventJSON(ctx, subject, ToJSON(eventData));
    }
  }
};

class Queue : public Publisher {
 public:
  Queue(std::unique_ptr<NatsQueue> backend, log::Logger logger);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Takes effect for every message handled after the call, on every subscription.
  void SetMetrics(std::shared_ptr<QueueMetrics> metrics);

  // params may not be null ("listen event params not set"); the back end writes its defaults
  // into *params. The context is not used.
  Error ListenEvent(const Context& ctx, std::string_view subject, model::ListenEventParams* params,
                    EventHandler handler);
  Error ListenEventInQueueGroup(const Context& ctx, std::string_view subject, model::ListenEventParams* params,
                                EventHandler handler);

  Error PublishEventJSON(const Context& ctx, std::string_view subject, std::string_view eventJSON) override;
  // A publisher whose context has ended has its message kept without an attempt; any other waits
  // for one acknowledgement at most (the back end's PublishAckWait), not for every attempt of a
  // publish, before its message is kept.
  // What is kept: at most kMostKept messages and kMostKeptBytes of bodies; beyond, the publish
  // fails as PublishEventJSON's does. While messages are kept, a new one joins them, so that the
  // announcements of one subject arrive in the order they were made. Errors also: an event that
  // is not JSON, a message larger than the server takes. When the queue goes, what is kept is
  // sent while the server takes it, for at most a few seconds; a message still kept then is
  // lost, each logged at error level and counted among the failed publishes.
  Error PublishEventKept(const Context& ctx, std::string_view subject, std::string_view eventJSON) override;
  // The same under a message id of the caller's (at most 40 bytes; empty: one of the queue's
  // own), in its first attempt and in every later one: a message the caller derives its id from
  // (what it announces) is stored once within the stream's duplicate window however often it is
  // published, also when the caller publishes it again after an attempt that reached the server.
  Error PublishEventKeptWithID(const Context& ctx, std::string_view subject, std::string_view eventJSON,
                               std::string_view msgId);
  // Writes what is kept to the folder dir (made with mode 0700 when missing) before the publisher
  // is told nil, so that it outlives the process, and sends what an earlier run left there first,
  // under the message ids of its first attempts. A message leaves the folder once the server has
  // taken it; when the queue goes, what is still kept stays there for the next start. Errors:
  // another process uses the folder, the folder cannot be made or written. Called once, before
  // anything is published.
  Error UseSpool(const std::string& dir);
  static constexpr size_t kMostKept = 10000;
  static constexpr size_t kMostKeptBytes = size_t{64} << 20;
  // Messages kept now, not yet taken by the server.
  size_t KeptCount() const;
  Error PublishWrittenEventJSON(const Context& ctx, std::string_view subject, std::string_view eventJSON) override;
  Publication PublishWrittenEventAsync(const Context& ctx, std::string_view subject,
                                       std::string_view eventJSON) override;
  // The same under a message id of the caller's (at most 40 bytes; empty: one of the queue's own),
  // which PublishEventKeptWithID may keep the message under afterwards.
  Publication PublishWrittenEventAsyncWithID(const Context& ctx, std::string_view subject, std::string_view eventJSON,
                                             std::string_view msgId);
  // The receiver settles each message itself (see NatsQueue::ListenForEventDeferred); bodies as
  // carried, envelope and all.
  Error ListenEventDeferred(std::string_view subject, model::ListenEventParams* params, bool inGroup,
                            DeferredHandler handler);
  // Whether the connection to the server is up now.
  bool Connected() const { return backend_->Connected(); }
  // The largest message body the server takes (0 when not known).
  int64_t MaxPayload() const { return backend_->MaxPayload(); }

  // Sends what is kept, while the server takes it, for at most the few seconds the queue's end
  // waits, then closes the connection; what is still kept then waits in the spool for the next
  // start or is logged and counted as lost, as at the queue's end.
  Error Disconnect();
  void UnsubscribeNonGroup();
  // See NatsQueue::StopListening: no handler runs after it returns.
  void StopListening();

  // Publishes that failed for good, since construction (a failed attempt of a kept message is
  // none: it goes again).
  uint64_t PublishLossCount() const;

  NatsQueue& Backend() { return *backend_; }

 private:
  RawHandler MakeRawHandler(std::string subject, EventHandler handler);

  struct Shared;
  struct Keep;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<NatsQueue> backend_;
  std::unique_ptr<Keep> keep_;  // ends (its sender joined) before the back end goes
};

// Builds the back end chosen by IsJetStreamEnabled and connects it. Errors: "failed init queue: %w".
Result<std::unique_ptr<Queue>> NewQueueV2(NewQueueParams params);

// The envelope's body for a request id and the event's JSON (empty text: null). The event's JSON
// is checked and written compactly; integers keep every digit.
Result<std::string> WrapQueueEvent(std::string_view requestId, std::string_view eventJSON);

// The same body for an event's JSON that is already in the form WrapQueueEvent writes it: valid,
// compact, texts and keys escaped as json::Writer escapes them (with the character U+FFFD itself
// for invalid UTF-8), numbers as json::Writer writes them, nested no deeper than json::kMaxDepth,
// not empty. It is not read: the caller vouches for it, and gets the bytes WrapQueueEvent would
// give without its cost.
std::string WrapWrittenQueueEvent(std::string_view requestId, std::string_view eventJSON);

struct UnwrappedQueueMsg {
  std::string requestId;
  std::string eventJSON;
};

// Reads a message body: a wrapped body gives its request id and its payload in canonical form
// (compact, object members sorted by key, integers exact); any other JSON object is a bare event
// and comes back byte for byte with an empty request id.
Result<UnwrappedQueueMsg> UnwrapRawQueueMsg(std::string_view body);

namespace detail {
// UnwrapRawQueueMsg through the parse alone (it reads the envelope this library writes, with a
// payload already in canonical form, without one): for tests that hold both to the same result.
Result<UnwrappedQueueMsg> UnwrapRawQueueMsgParsed(std::string_view body);
}  // namespace detail

}  // namespace zc::queue
