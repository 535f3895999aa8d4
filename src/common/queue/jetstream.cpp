#include "common/queue/jetstream.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "common/fiber/fiber.h"
#include "common/queue/health.h"
#include "common/queue/nats_util.h"
#include "common/queue/unsettled.h"
#include "common/strings.h"
#include "common/tasks/worker_pool.h"
#include "common/unavailable.h"
#include "common/xid.h"

namespace zc::queue {

const Error& ErrPayloadTooLarge() {
  static const Error& e = *new Error(NewError("message larger than the queue server takes"));
  return e;
}

const Error& ErrUndeliverable() {
  static const Error& e = *new Error(NewError("message cannot be handled"));
  return e;
}

Error Undeliverable(Error err) {
  if (!err) err = NewError("message cannot be handled");
  return WrapWithText(err.Message(), {err, ErrUndeliverable()});
}

namespace jetstream {

namespace {

constexpr std::string_view kStreamSubjectPrefix = "VMS_REROZ_EVENTS";
constexpr int64_t kSingleMessageMaxBytes = 10 * 1024 * 1024;
constexpr std::chrono::seconds kDefaultMaxAgeInterval{3 * 60 * 60};
constexpr int64_t kDefaultListenBatchSize = 100;
constexpr std::chrono::minutes kAckWait{15};
// How long one publish attempt waits for the server's acknowledgement by default (the client's).
constexpr int64_t kPublishAckWaitMs = 5000;
constexpr int64_t kStreamCallWaitMs = 10000;
// Each pull waits at most this long for messages before the loop checks its stop signal and pulls
// again, so a stopped subscription ends promptly (a stop waits for the pull under way to end)
// and a lost pull is renewed.
constexpr int64_t kFetchWaitMs = 500;
constexpr std::chrono::milliseconds kFetchFailurePause{200};
// Times a consumer made again that comes back with its lost predecessor's state is deleted and
// made once more before the attempt counts as failed (and is made again later).
constexpr int kStaleConsumerAttempts = 5;
// How long at most an instance of a group that was handed less of its stream than the stream
// holds waits before it makes a lost consumer again, for one that was handed more to make it
// first (longer than that one's pause after a failed attempt).
constexpr std::chrono::seconds kRemakeDeferral{3};
// A pull that finds nothing does not tell a consumer the server has lost from one with nothing to
// deliver: a loop that has pulled nothing for this long, or whose connection was made again, asks
// the server for its consumer.
constexpr std::chrono::seconds kConsumerCheckPeriod{30};
constexpr int64_t kConsumerCheckWaitMs = 2000;
// How long after a failed message was due its consumer may take to hand it back: a pull sent
// that much later that does not bring it was answered while another instance of the group was
// handed it.
constexpr std::chrono::seconds kRedeliveryGrace{1};
// A message offered again while its handler's neighbour is away waits at most this many times
// the redelivery delay between two deliveries.
constexpr uint64_t kMostDelayedDeliveries = 6;
// How long a closing queue waits for its fetch loops to end: a pull's wait and a handler's time.
constexpr std::chrono::milliseconds kLoopEndWait{1500};
// Reconnection: the first wait, doubled per round over the servers, up to the last.
constexpr int64_t kReconnectFirstWaitMs = 250;
constexpr int64_t kReconnectLongestWaitMs = 30000;

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

// The server URLs as a JSON list for the log, passwords and tokens written as "xxxxx".
std::string RedactedURLList(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += ',';
    log::AppendJSONString(out, RedactedQueueURL(urls[i]));
  }
  out += ']';
  return out;
}

// What the connection's event handlers need. It is released by the closed handler, which the
// client calls exactly once, after every other handler, when the connection ends.
struct ConnEvents {
  log::Logger log;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::shared_ptr<detail::ConnectionEntry> health;
  std::atomic<int64_t>* maxPayload = nullptr;
  std::atomic<uint64_t>* reconnects = nullptr;
};

void OnReconnected(natsConnection* nc, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  ev->log.Info("successfully reconnected to NATS server");
  std::lock_guard lock(ev->mu);
  if (ev->health) ev->health->SetConnected(true);
  if (ev->maxPayload != nullptr) ev->maxPayload->store(natsConnection_GetMaxPayload(nc));
  if (ev->reconnects != nullptr) ev->reconnects->fetch_add(1);
}

void OnDisconnected(natsConnection* nc, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  const char* last = nullptr;
  natsConnection_GetLastError(nc, &last);
  // The connection's own close (the process stops) is no failure: said at info level then.
  auto line = ev->log.WithField("error", std::string(last != nullptr ? last : ""));
  if (natsConnection_IsClosed(nc)) {
    line.Info("disconnected from NATS server");
  } else {
    line.Error("disconnected from NATS server");
  }
  std::lock_guard lock(ev->mu);
  if (ev->health) ev->health->SetConnected(false);
}

void OnLameDuck(natsConnection*, void* closure) {
  static_cast<ConnEvents*>(closure)->log.Info("NATS server will become unavailable for a while shortly");
}

void OnClosed(natsConnection*, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  ev->log.Info("connection to NATS server closed");
  std::lock_guard lock(ev->mu);
  ev->health.reset();  // closed on purpose: no longer one of the process's connections
  ev->maxPayload = nullptr;
  ev->reconnects = nullptr;
  ev->closed = true;
  ev->cv.notify_all();
}

// Waits between reconnection rounds: doubling from a quarter second up to 30 s, with a tenth of
// jitter, for as long as the program runs.
int64_t ReconnectDelay(natsConnection*, int attempts, void*) {
  int64_t wait = kReconnectFirstWaitMs;
  for (int i = 1; i < attempts && wait < kReconnectLongestWaitMs; ++i) wait *= 2;
  wait = std::min(wait, kReconnectLongestWaitMs);
  return wait + static_cast<int64_t>(std::rand() % (wait / 10 + 1));
}

struct ConsumerInfo {
  std::string streamName;
  std::shared_ptr<std::atomic<bool>> stop;
};

// A subscription's consumer, with what it was made with, so that it can be made again when the
// server loses it (deleted under the subscription, or gone with the server's store).
struct SubjectConsumer {
  std::string subject;  // the queue subject
  std::string name;
  std::string streamName;
  std::string streamSubject;
  bool durable = false;
  jsDeliverPolicy policy = js_DeliverAll;
  int64_t ackWaitNs = 0;
  int64_t maxAckPending = 0;
  // The most messages the server lets the consumer hold unacknowledged (its own default when
  // maxAckPending is 0; not above zero: no limit).
  int64_t ackPendingOnServer = 0;
  // When the stream the consumer was made on was created (the server's time): a stream made
  // again since then holds none of the messages the subscription has seen.
  int64_t streamCreated = 0;
  // When the consumer was made (the server's time): one of its name made later is another, made
  // again after the server lost this one (by another instance of the group, say).
  int64_t consumerCreated = 0;
  // The stream sequence the consumer had delivered up to when it was last asked: where the group
  // had got to, at least.
  uint64_t delivered = 0;
  // The highest message of the stream handed to the subscription, with when the stream stored it:
  // a stream made anew holds another message under that sequence, if any.
  uint64_t markSeq = 0;
  int64_t markStored = 0;
};

// What a consumer found on the server delivers itself of what its stream held before it was made.
detail::Unsettled::Redelivered RedeliveredBy(const jsConsumerInfo& ci) {
  detail::Unsettled::Redelivered r;
  if (ci.Config == nullptr) return r;
  switch (ci.Config->DeliverPolicy) {
    case js_DeliverAll:
      r.fromSeq = 0;
      break;
    case js_DeliverByStartSequence:
      r.fromSeq = ci.Config->OptStartSeq;
      break;
    case js_DeliverByStartTime:
      r.storedFrom = ci.Config->OptStartTime;
      break;
    default:
      // New (or the last ones): what was stored once it was made.
      r.storedFrom = ci.Created;
      break;
  }
  return r;
}

// What the server says of a subscription's consumer.
struct ConsumerLook {
  enum What { kUnknown, kSame, kLost, kAnother } what = kUnknown;
  int64_t created = 0;
  uint64_t delivered = 0;
  detail::Unsettled::Redelivered redelivered;
};

// The server's settings of the consumer c, delivering by policy (from startSeq with
// js_DeliverByStartSequence).
void FillConsumerConfig(jsConsumerConfig& cfg, const SubjectConsumer& c, jsDeliverPolicy policy, uint64_t startSeq) {
  jsConsumerConfig_Init(&cfg);
  cfg.Name = c.name.c_str();
  cfg.Durable = c.durable ? c.name.c_str() : nullptr;
  cfg.AckPolicy = js_AckExplicit;
  cfg.AckWait = c.ackWaitNs;
  if (c.maxAckPending > 0) cfg.MaxAckPending = c.maxAckPending;
  cfg.DeliverPolicy = policy;
  if (policy == js_DeliverByStartSequence) cfg.OptStartSeq = startSeq;
  if (!c.durable) {
    // The server drops a consumer without a durable name a few seconds after its last pull; while
    // every worker is busy no pull is pending, so give it the acknowledgement wait instead.
    cfg.InactiveThreshold = std::max(cfg.AckWait, Nanos(kAckWait));
  }
}

// The messages whose handlers run, told to the server as in progress every third of their
// subscription's acknowledgement wait until their handlers return: a handler that runs longer
// than the wait (a site's agent call may take 20 minutes) does not have its message offered again
// beside it, where the copy's outcome would stand for its own. One thread for the queue, started
// with the first handler, asleep while no renewal is due.
class RunningHandlers {
 public:
  ~RunningHandlers() { Stop(); }

  // msg stays untouched once Remove(id) has returned.
  uint64_t Add(natsMsg* msg, std::chrono::steady_clock::duration every) {
    std::lock_guard lk(mu_);
    if (stopped_) return 0;
    const uint64_t id = ++next_;
    const auto due = std::chrono::steady_clock::now() + every;
    running_[id] = {msg, every, due};
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // The thread is woken only when this renewal is due before the one it sleeps for: a message
    // handled within a third of its wait costs no wake-up.
    if (due < wake_) cv_.notify_one();
    return id;
  }
  void Remove(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lk(mu_);
    running_.erase(id);
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      running_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    natsMsg* msg;
    std::chrono::steady_clock::duration every;
    std::chrono::steady_clock::time_point due;
  };
  void run() {
    std::unique_lock lk(mu_);
    while (!stopped_) {
      auto next = std::chrono::steady_clock::time_point::max();
      const auto now = std::chrono::steady_clock::now();
      for (auto& [id, e] : running_) {
        if (e.due <= now) {
          // Under the lock, so that Remove does not return while the message is read here.
          natsMsg_InProgress(e.msg, nullptr);
          e.due = now + e.every;
        }
        next = std::min(next, e.due);
      }
      wake_ = next;
      if (next == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> running_;
  // When the thread wakes next (max: it waits for a renewal to be added; min: it has not waited yet).
  std::chrono::steady_clock::time_point wake_ = std::chrono::steady_clock::time_point::min();
  uint64_t next_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

// A subscription's handler: plain, or with deferred settlement.
struct SubHandler {
  RawHandler raw;
  DeferredHandler deferred;
};

// A subscription's state that its handlers and the deliveries they settle later share.
struct Subscription {
  Subscription(std::shared_ptr<JetStreamQueue::Impl> q, std::string s, size_t bound,
               std::chrono::steady_clock::duration ackWait)
      : impl(std::move(q)), subject(std::move(s)), ackWait(ackWait), unsettled(bound, ackWait) {}
  std::shared_ptr<JetStreamQueue::Impl> impl;
  std::string subject;  // the queue subject
  std::chrono::steady_clock::duration ackWait;
  detail::Unsettled unsettled;
};

// One message handed to a handler: delivered by the consumer, or read from the stream by the
// subscription itself (own) when the consumer that held it unsettled was lost.
struct Handed {
  natsMsg* msg = nullptr;
  uint64_t seq = 0;  // its stream sequence (0 when unknown)
  uint64_t delivered = 1;
  bool own = false;
  int64_t stored = 0;  // when the stream stored it (the server's time)
};

// A message of the consumer, with its place in the stream and its deliveries so far.
Handed Received(natsMsg* msg) {
  Handed h{msg, 0, 1, false};
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
    h.seq = meta->Sequence.Stream;
    h.delivered = meta->NumDelivered;
    h.stored = meta->Timestamp;
    jsMsgMetaData_Destroy(meta);
  }
  return h;
}

// Slot states of the acknowledgement table (the low bits) and its two flags.
constexpr uint32_t kFree = 0, kPending = 1, kAcked = 2, kFailed = 3;
constexpr uint32_t kStateMask = 0xF, kWaiting = 0x10, kAbandoned = 0x20;

uint32_t HashOf(const void* p) {
  auto v = reinterpret_cast<uintptr_t>(p) >> 4;
  return static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

std::string StreamSubject(std::string_view subject) {
  std::string out(kStreamSubjectPrefix);
  out += subject;
  return out;
}

std::string PurifyStreamName(std::string_view streamSubject) {
  std::string out;
  out.reserve(streamSubject.size());
  for (char c : streamSubject) {
    if (c != '.' && c != '>' && c != '*') out += c;
  }
  return out;
}

std::string ConsumerBaseName(std::string_view serviceName, std::string_view subject) {
  std::string out(serviceName);
  out += '-';
  for (char c : subject) {
    if (c != '.') out += c;
  }
  return out;
}

StreamSettings StreamSettingsFor(std::string_view subject, bool clusterMode) {
  StreamSettings s;
  s.subject = StreamSubject(subject);
  s.name = PurifyStreamName(s.subject);
  s.maxAge = kDefaultMaxAgeInterval;
  s.maxMsgSize = static_cast<int32_t>(kSingleMessageMaxBytes);
  s.replicas = clusterMode ? 3 : 0;
  return s;
}

}  // namespace jetstream

namespace detail {

// One message between its publish and its publisher's Wait (or its acknowledgement, when nobody
// waits). The message is found by its address: the slot is claimed by probing from the address's
// hash, and the acknowledgement handler probes the same way until it meets it, so neither side
// takes a lock.
struct AckSlot {
  std::atomic<natsMsg*> msg{nullptr};  // while the client holds it, or after a failure for a retry
  std::atomic<uint32_t> state{jetstream::kFree};
  natsStatus status = NATS_OK;
  jsErrCode code = static_cast<jsErrCode>(0);
  int attempt = 0;
  char text[96] = {};
  char id[48] = {};
  uint64_t sent = 0;  // the table's send count when this message was last sent
  bool kept = false;  // its publisher keeps it when it fails: no loss of the queue's
};

struct AckTable {
  static constexpr uint32_t kSlots = 4096;
  // Slots held at once (published and not yet awaited). Beyond it a publish is sent and awaited
  // at once, so a publisher that keeps more publications than this never waits for itself.
  static constexpr uint32_t kMaxHeld = kSlots * 3 / 4;
  AckSlot slots[kSlots];
  std::atomic<uint32_t> held{0};
  // The client holds sends back for a moment to write them together; a publisher that is about
  // to wait for its acknowledgement has what was sent up to then written at once (one flush for
  // every publisher that waits for the same sends).
  std::atomic<uint64_t> sends{0};
  std::atomic<uint64_t> flushed{0};
  std::atomic<bool> flushing{false};  // a flush handed over by a fiber runs on the worker pool
  std::atomic<bool> closed{false};
  // Threads inside a call on the JetStream context; the context is destroyed only at zero.
  std::atomic<int> users{0};
  jetstream::JetStreamQueue::Impl* impl = nullptr;  // valid while users > 0 and not closed

  void Free(AckSlot& s) {
    s.state.store(jetstream::kFree, std::memory_order_release);
    held.fetch_sub(1, std::memory_order_acq_rel);
  }
};

}  // namespace detail

namespace jetstream {

struct JetStreamQueue::Impl {
  std::string connName;
  std::string serviceName;
  natsConnection* nc = nullptr;
  bool isClusterMode = false;
  jsCtx* js = nullptr;
  log::Logger log;
  ConnEvents* events = nullptr;
  std::weak_ptr<Impl> self;
  uint64_t queueID = 0;

  std::mutex nonGroupConsumersMu;
  std::map<std::string, ConsumerInfo> nonGroupConsumers;

  std::shared_ptr<detail::AckTable> acks = std::make_shared<detail::AckTable>();
  std::string msgIDPrefix;
  std::atomic<uint64_t> msgCounter{0};
  std::atomic<int64_t> maxPayload{0};
  // Reconnections so far: after one, each fetch loop makes sure the server still has its consumer.
  std::atomic<uint64_t> reconnects{0};

  std::shared_mutex knownSubjectStreamsMu;
  std::set<std::string> knownSubjectStreams;

  int64_t maxDeliveries = 5;
  std::chrono::milliseconds redeliveryDelay{5000};
  int publishAttempts = 4;
  std::chrono::milliseconds publishBackoff{250};
  int64_t publishAckWaitMs = kPublishAckWaitMs;

  std::atomic<uint64_t> lost{0};
  LossObserver lossObserver;
  RunningHandlers running;

  std::mutex loopsMu;
  std::vector<std::thread> loops;
  // Subscriptions whose fetch loops have ended: kept until the queue goes (see the end of
  // RunMsgHandlerInMultiThreads), so that neither the client's reader nor a late settlement meets
  // a freed subscription.
  std::mutex retiredMu;
  std::vector<natsSubscription*> retired;
  // Subscriptions whose fetch loops run. A loop takes its own out before it retires it.
  std::mutex liveSubsMu;
  std::set<natsSubscription*> liveSubs;
  std::condition_variable liveSubsCv;
  std::atomic<bool> shuttingDown{false};
  // Set by StopListening (the fetch loops end, the connection stays) and by Disconnect.
  std::atomic<bool> listeningStopped{false};
  std::mutex shutdownMu;
  std::condition_variable shutdownCv;

  ~Impl() {
    Shutdown();
    std::lock_guard lock(retiredMu);
    for (auto* sub : retired) natsSubscription_Destroy(sub);
  }

  // Sleeps for d unless the object is being destroyed; returns false when it is.
  bool Pause(std::chrono::nanoseconds d) {
    std::unique_lock lock(shutdownMu);
    return !shutdownCv.wait_for(lock, d, [&] { return shuttingDown.load(); });
  }

  // Waits, for at most `limit`, until every fetch loop that was told to stop has ended, and then
  // until the server has what the loops settled. A loop ends once its pull has ended on the
  // server (a pull waits there at most kFetchWaitMs) and gives back what came after the stop.
  // Its pull is never cut short: a pull request whose reader was unsubscribed, drained or closed
  // under it stays open on the server, which hands it a message nobody reads. That message then
  // waited out the acknowledgement wait, and nats-server 2.9 also lost count of a redelivered one
  // handed so (it kept one message back and delivered another twice).
  void AwaitLoopsEnded(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(liveSubsMu);
      if (liveSubs.empty()) return;
      liveSubsCv.wait_for(lock, limit, [&] { return liveSubs.empty(); });
    }
    if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) natsConnection_FlushTimeout(nc, 1000);
  }

  void Shutdown() {
    {
      std::lock_guard lock(shutdownMu);
      if (shuttingDown.exchange(true) && nc == nullptr) return;
    }
    shutdownCv.notify_all();
    if (nc == nullptr) return;
    {
      std::lock_guard lock(nonGroupConsumersMu);
      for (auto& [name, info] : nonGroupConsumers) info.stop->store(true);
    }
    AwaitLoopsEnded(kLoopEndWait);
    natsConnection_Close(nc);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(loopsMu);
      threads.swap(loops);
    }
    for (auto& t : threads) t.join();
    running.Stop();
    // Waiting publishers see the closed table and leave; none is inside the context after this.
    acks->closed.store(true);
    for (auto& s : acks->slots) fiber::FutexWake(s.state);
    while (acks->users.load() > 0) std::this_thread::yield();
    acks->impl = nullptr;
    if (js != nullptr) jsCtx_Destroy(js);
    js = nullptr;
    natsConnection_Destroy(nc);
    nc = nullptr;
    bool closed = false;
    {
      std::unique_lock lock(events->mu);
      closed = events->cv.wait_for(lock, std::chrono::seconds(5), [&] { return events->closed; });
    }
    // Without the closed handler's call the client may still hold the pointer: keep it then.
    if (closed) delete events;
    events = nullptr;
  }

  // The subject's stream, made when the server has none; its requests wait for the server's
  // answers for at most waitMs in all.
  Result<std::string> GetSubjectEventStream(std::string_view subject, int64_t waitMs = kStreamCallWaitMs);
  // The same for a publish: for no longer than its publisher's context lasts.
  Error EnsureStream(const Context& ctx, std::string_view subject);
  // Looks the subject's stream up on the server again, whatever this queue knew of it, and makes
  // it when the server has none (a server that lost its store); for a publish that nobody heard,
  // for no longer than its publisher's context lasts.
  void RecheckStream(const Context& ctx, std::string_view subject);
  // When the stream was created on the server and its last sequence (zeros when the server does
  // not say).
  std::pair<int64_t, uint64_t> StreamMark(const std::string& streamName);
  // Makes c's consumer again on its stream (made again too when the server has none): after
  // lastSeen, the highest stream sequence the subscription was handed, when the stream is the one
  // it was handed that from; from the stream's start when the stream is a new one (renewed).
  // redelivered: what the consumer (made here, or found made by another instance) delivers
  // itself of what the stream held.
  Error RemakeConsumer(SubjectConsumer& c, uint64_t lastSeen, bool& renewed,
                       detail::Unsettled::Redelivered& redelivered);
  // Whether the server still has c's consumer, has lost it (or its stream), or has another of its
  // name, made since (kUnknown: it did not say).
  ConsumerLook LookUpConsumer(const SubjectConsumer& c);
  Result<jsDeliverPolicy> CalcConsumerDeliveryPolicy(const std::string& streamName, const std::string& baseName,
                                                     model::EventsDeliverPolicy wanted, bool& exists);
  Result<SubjectConsumer> GetSubjectConsumer(std::string_view subject, const model::ListenEventParams& params,
                                             bool inGroup);
  Error Listen(std::string_view subject, model::ListenEventParams& params, SubHandler handler, bool inGroup);
  void RunMsgHandlerInMultiThreads(log::Logger log, SubjectConsumer consumer, int64_t workers, int batch,
                                   std::chrono::milliseconds ackWait, natsSubscription* sub,
                                   std::shared_ptr<SubHandler> handler, std::shared_ptr<std::atomic<bool>> stop,
                                   std::shared_ptr<Subscription> state);
  // Runs the handler and settles the message (a deferred handler's Delivery may take it). The
  // message is destroyed here unless the caller keeps it (keep: a consumer's message destroyed by
  // the caller once settled; true is returned when it is the caller's to destroy).
  bool HandleMessage(const std::shared_ptr<Subscription>& state, const log::Logger& log, const Handed& h,
                     const SubHandler& handler, bool keep = false);
  // Settle h (destroyed by the caller), in the subscription's record too.
  void Acknowledge(Subscription& state, const log::Logger& log, const Handed& h);
  void SettleFailed(Subscription& state, const log::Logger& log, const Handed& h, const Error& err);
  // Handed back unsettled, for another delivery at once.
  void Release(Subscription& state, const Handed& h);
  // msgId: the message's id (empty: one of this queue's own). kept: the publisher keeps the
  // message when it fails, to send it again, so its failure is no loss.
  Publication PublishAsync(const Context& ctx, std::string_view subject, std::string_view body,
                           std::string_view msgId = {}, bool kept = false);
  // Writes what was sent so far to the socket now (a PING's round trip), unless a flush that
  // covers it has been made. A fiber does not wait for it (it waits for its acknowledgement,
  // which comes once the flush has written its message): the flush runs on its loop's worker
  // pool, one at a time per connection, again as long as more was sent meanwhile. A thread
  // flushes itself.
  void FlushSends();
  static void FlushNow(natsConnection* conn, detail::AckTable& t) {
    const uint64_t upto = t.sends.load(std::memory_order_acquire);
    if (t.flushed.load(std::memory_order_acquire) >= upto) return;
    natsConnection_FlushTimeout(conn, 1000);
    uint64_t done = t.flushed.load(std::memory_order_acquire);
    while (done < upto && !t.flushed.compare_exchange_weak(done, upto, std::memory_order_acq_rel)) {
    }
  }
  // Sends m (taken) and waits for its acknowledgement, for a publisher beyond the table's room.
  Publication PublishNow(const Context& ctx, std::string_view subject, natsMsg* m, std::string_view msgId, bool kept);
  // Writes the message's id into out (msgId when given, else one of this queue's own).
  void MessageID(char (&out)[48], std::string_view msgId);
  // Sends the slot's message (again); the failure of a send that did not start. While the
  // connection is down nothing is sent: the slot fails as held back (a retryable failure).
  natsStatus Send(detail::AckSlot& s, const Context& ctx);
  // Waits until the connection is up, for at most limit and while ctx and the queue last;
  // whether it is up.
  bool AwaitConnected(const Context& ctx, std::chrono::milliseconds limit);
  void CountLoss(std::string_view streamSubject, const std::string& error);
};

namespace {

// The failure a slot holds, as the publisher's error.
bool Retryable(const detail::AckSlot& s);

// Whether a request's status says the server did not answer (away, restarting, unreachable).
bool ServerAway(natsStatus s) {
  return s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS || s == NATS_CONNECTION_DISCONNECTED || s == NATS_IO_ERROR ||
         s == NATS_NO_SERVER || s == NATS_STALE_CONNECTION || s == NATS_CONNECTION_CLOSED;
}

// Whether the server refused a message for want of room (its store or memory is full), which
// says nothing of the message: it may be taken once there is room.
bool NoRoom(jsErrCode code) {
  return code == JSInsufficientResourcesErr || code == JSStorageResourcesExceededErr ||
         code == JSMemoryResourcesExceededErr;
}

// A failed attempt's error. One that says the server was away (no acknowledgement, no
// connection) or had no room carries zc::ErrUnavailable(): the publisher may come again.
Error SlotError(const detail::AckSlot& s) {
  std::string text = s.text[0] != '\0' ? std::string(s.text) : std::string(natsStatus_GetText(s.status));
  if (s.code == JSStreamMessageExceedsMaximumErr || s.status == NATS_MAX_PAYLOAD) {
    return Errorf("{}: {}", ErrPayloadTooLarge(), text);
  }
  if (Retryable(s) || NoRoom(s.code)) return WrapWithText(std::move(text), {ErrUnavailable()});
  return NewError(text);
}

constexpr const char* kHeldBack = "not connected to the server";

// Whether a failed attempt may be sent again: the server said nothing (no acknowledgement in
// time, no responder while it restarts), as opposed to refusing the message.
bool Retryable(const detail::AckSlot& s) {
  return s.code == 0 && (s.status == NATS_TIMEOUT || s.status == NATS_NO_RESPONDERS ||
                         s.status == NATS_CONNECTION_DISCONNECTED || s.status == NATS_IO_ERROR ||
                         s.status == NATS_NO_SERVER || s.status == NATS_STALE_CONNECTION);
}

// The queue subject a message of the stream subject is sent to.
std::string_view QueueSubjectOf(natsMsg* m) {
  std::string_view subject = m != nullptr && natsMsg_GetSubject(m) != nullptr ? natsMsg_GetSubject(m) : "";
  if (subject.starts_with(kStreamSubjectPrefix)) subject.remove_prefix(kStreamSubjectPrefix.size());
  return subject;
}

// A slot whose message was not sent because the connection was down.
bool HeldBack(const detail::AckSlot& s) {
  return s.code == 0 && s.status == NATS_CONNECTION_DISCONNECTED && std::strcmp(s.text, kHeldBack) == 0;
}

// Keeps the table's context in use for the scope; false when the queue is closed.
class TableUse {
 public:
  explicit TableUse(detail::AckTable& t) : t_(t) { t_.users.fetch_add(1, std::memory_order_acq_rel); }
  ~TableUse() { t_.users.fetch_sub(1, std::memory_order_acq_rel); }
  bool Open() const { return !t_.closed.load(std::memory_order_acquire) && t_.impl != nullptr; }

 private:
  detail::AckTable& t_;
};

// The acknowledgement handler: the slot of the message records the outcome; the publisher that
// waits is woken. A message nobody waits for any more is settled here.
void OnPublishAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* table = static_cast<detail::AckTable*>(closure);
  detail::AckSlot* slot = nullptr;
  const uint32_t h = HashOf(msg);
  for (uint32_t i = 0; i < detail::AckTable::kSlots; ++i) {
    auto& s = table->slots[(h + i) % detail::AckTable::kSlots];
    if (s.msg.load(std::memory_order_acquire) == msg) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {  // not one of ours (cannot happen): the message is still ours to free
    natsMsg_Destroy(msg);
    return;
  }
  uint32_t outcome = kAcked;
  if (pa != nullptr) {
    slot->status = NATS_OK;
    slot->msg.store(nullptr, std::memory_order_release);
    natsMsg_Destroy(msg);
  } else {
    outcome = kFailed;
    slot->status = pae != nullptr ? pae->Err : NATS_TIMEOUT;
    slot->code = pae != nullptr ? pae->ErrCode : static_cast<jsErrCode>(0);
    const char* text = pae != nullptr && pae->ErrText != nullptr ? pae->ErrText : "";
    std::snprintf(slot->text, sizeof(slot->text), "%s", text);
  }
  const uint32_t old = slot->state.exchange(outcome, std::memory_order_acq_rel);
  if (old & kAbandoned) {
    if (outcome == kFailed) {
      auto* m = slot->msg.exchange(nullptr);
      TableUse use(*table);
      if (use.Open() && !slot->kept) table->impl->CountLoss(m != nullptr ? natsMsg_GetSubject(m) : "", SlotError(*slot).Message());
      natsMsg_Destroy(m);
    }
    table->Free(*slot);
  } else if (old & kWaiting) {
    fiber::FutexWake(slot->state);
  }
}

// The remaining time of ctx in milliseconds, capped at cap (cap when there is no deadline).
int64_t RemainingMs(const Context& ctx, int64_t cap) {
  auto dl = ctx.Deadline();
  if (!dl) return cap;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count();
  return std::clamp<int64_t>(left, 1, cap);
}

}  // namespace

void JetStreamQueue::Impl::FlushSends() {
  if (acks->flushed.load(std::memory_order_acquire) >= acks->sends.load(std::memory_order_acquire)) return;
  if (!fiber::InFiber()) return FlushNow(nc, *acks);
  if (acks->flushing.exchange(true, std::memory_order_acq_rel)) return;
  auto table = acks;
  auto flush = [table] {
    for (;;) {
      {
        TableUse use(*table);
        if (!use.Open()) {
          table->flushing.store(false, std::memory_order_release);
          return;
        }
        FlushNow(table->impl->nc, *table);
      }
      table->flushing.store(false, std::memory_order_release);
      // Sends that came during the flush found it running: they go now, unless another flush
      // has started meanwhile.
      if (table->flushed.load(std::memory_order_acquire) >= table->sends.load(std::memory_order_acquire)) return;
      if (table->flushing.exchange(true, std::memory_order_acq_rel)) return;
    }
  };
  if (!fiber::RunDetached(flush)) {
    acks->flushing.store(false, std::memory_order_release);
    fiber::RunBlocking([&] { FlushNow(nc, *acks); });
  }
}

void JetStreamQueue::Impl::CountLoss(std::string_view streamSubject, const std::string& error) {
  std::string_view subject = streamSubject;
  if (subject.starts_with(kStreamSubjectPrefix)) subject.remove_prefix(kStreamSubjectPrefix.size());
  lost.fetch_add(1, std::memory_order_relaxed);
  log.WithFields({{"subject", std::string(subject)}, {"error", error}})
      .Errorf("failed publish eventData, for subject: {}, with error: {}", subject, error);
  if (lossObserver) lossObserver(subject);
}

bool JetStreamQueue::Impl::AwaitConnected(const Context& ctx, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) return true;
    if (ctx.Err() || acks->closed.load(std::memory_order_acquire) || shuttingDown.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    ctx.WaitFor(std::min<std::chrono::nanoseconds>(end - now, std::chrono::milliseconds(20)));
  }
}

natsStatus JetStreamQueue::Impl::Send(detail::AckSlot& s, const Context& ctx) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = RemainingMs(ctx, publishAckWaitMs);
  po.MsgId = s.id;
  natsMsg* m = s.msg.load(std::memory_order_acquire);
  s.sent = acks->sends.fetch_add(1, std::memory_order_acq_rel) + 1;
  s.status = NATS_OK;
  s.code = static_cast<jsErrCode>(0);
  s.text[0] = '\0';
  if (natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) {
    // While the connection is down the client would keep the message to send once it is back,
    // also after its publisher has been told it failed: it is held here instead, and sent by the
    // publisher's next attempt, once connected (HeldBack).
    s.status = NATS_CONNECTION_DISCONNECTED;
    std::snprintf(s.text, sizeof(s.text), "%s", kHeldBack);
    s.state.store(kFailed, std::memory_order_release);
    return NATS_OK;
  }
  s.state.store(kPending, std::memory_order_release);
  natsStatus st = js_PublishMsgAsync(js, &m, &po);
  if (st != NATS_OK) {
    s.status = st;
    std::snprintf(s.text, sizeof(s.text), "%s", detail::NatsErrorText(st).c_str());
    s.state.store(kFailed, std::memory_order_release);
  }
  return st;
}

void JetStreamQueue::Impl::MessageID(char (&out)[48], std::string_view msgId) {
  if (!msgId.empty()) {
    const size_t n = std::min(msgId.size(), sizeof(out) - 1);
    std::memcpy(out, msgId.data(), n);
    out[n] = '\0';
    return;
  }
  auto r = fmt::format_to_n(out, sizeof(out) - 1, "{}-{}", msgIDPrefix, msgCounter.fetch_add(1, std::memory_order_relaxed));
  *r.out = '\0';
}

Publication JetStreamQueue::Impl::PublishAsync(const Context& ctx, std::string_view subject, std::string_view body,
                                               std::string_view msgId, bool kept) {
  const int64_t limit = maxPayload.load(std::memory_order_relaxed);
  if (limit > 0 && static_cast<int64_t>(body.size()) > limit) {
    return Publication(Errorf("failed publish eventData, for subject: {}: {}: {} bytes, at most {}", subject,
                              ErrPayloadTooLarge(), body.size(), limit));
  }
  auto& table = *acks;
  TableUse use(table);
  if (!use.Open()) return Publication(Errorf("failed publish eventData, for subject: {}: the queue was closed", subject));
  // The message takes its copy of the body before anything here can wait: the caller's bytes may
  // be a buffer of its thread, which another fiber of the thread writes while this one waits
  // (for the stream's look-up below, or for room to send). From here to its acknowledgement the
  // publish reads only its own message. The stream subject goes through a buffer of the thread
  // too (no allocation), used only until the message is made.
  natsMsg* m = nullptr;
  {
    thread_local std::string streamSubject;
    streamSubject.assign(kStreamSubjectPrefix);
    streamSubject.append(subject);
    if (natsStatus st = natsMsg_Create(&m, streamSubject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
        st != NATS_OK) {
      return Publication(Errorf("failed publish eventData, for subject: {}: {}", subject, detail::NatsError(st)));
    }
  }
  body = {};
  if (auto err = EnsureStream(ctx, subject); err) {
    natsMsg_Destroy(m);
    return Publication(err);
  }
  // A slot of the table, or, when it is full, the publish sent and awaited here.
  bool room = false;
  for (uint32_t n = table.held.load(std::memory_order_acquire); n < detail::AckTable::kMaxHeld;) {
    if (table.held.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
      room = true;
      break;
    }
  }
  if (!room) return PublishNow(ctx, subject, m, msgId, kept);
  const uint32_t h = HashOf(m);
  uint32_t index = 0;
  for (uint32_t i = 0;; ++i) {
    index = (h + i) % detail::AckTable::kSlots;
    uint32_t expected = kFree;
    if (table.slots[index].state.compare_exchange_strong(expected, kPending, std::memory_order_acq_rel)) break;
  }
  auto& s = table.slots[index];
  s.attempt = 1;
  s.kept = kept;
  MessageID(s.id, msgId);
  s.msg.store(m, std::memory_order_release);
  if (natsStatus st = Send(s, ctx); st != NATS_OK) {
    Error cause = SlotError(s);
    s.msg.store(nullptr, std::memory_order_release);
    natsMsg_Destroy(m);
    table.Free(s);
    if (!kept) CountLoss(subject, cause.Message());
    return Publication(Errorf("failed publish eventData: {}", cause));
  }
  return Publication(acks, index);
}

Publication JetStreamQueue::Impl::PublishNow(const Context& ctx, std::string_view subject, natsMsg* m,
                                             std::string_view msgId, bool kept) {
  char id[48];
  MessageID(id, msgId);
  Error last;
  for (int attempt = 1;; ++attempt) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = RemainingMs(ctx, publishAckWaitMs);
    po.MsgId = id;
    jsPubAck* pa = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    // Sent only while connected (see Send): else the attempt waits for the connection.
    natsStatus st = NATS_CONNECTION_DISCONNECTED;
    if (AwaitConnected(ctx, std::chrono::milliseconds(publishAckWaitMs))) {
      // The client waits for the acknowledgement on a condition of its own: a fiber hands the
      // publish to its loop's worker pool.
      st = fiber::RunBlocking([&] { return js_PublishMsg(&pa, js, m, &po, &jerr); });
    }
    jsPubAck_Destroy(pa);
    if (st == NATS_OK) {
      natsMsg_Destroy(m);
      return Publication();
    }
    detail::AckSlot failed;
    failed.status = st;
    failed.code = jerr;
    std::snprintf(failed.text, sizeof(failed.text), "%s", detail::NatsErrorText(st).c_str());
    last = SlotError(failed);
    if (!Retryable(failed) || attempt >= publishAttempts || ctx.Err()) break;
    if (st != NATS_CONNECTION_DISCONNECTED) ctx.WaitFor(publishBackoff * (int64_t{1} << std::min(attempt - 1, 20)));
    if (st == NATS_NO_RESPONDERS) RecheckStream(ctx, subject);
  }
  natsMsg_Destroy(m);
  if (!kept) CountLoss(subject, last.Message());
  return Publication(Errorf("failed publish eventData: {}", last));
}

}  // namespace jetstream

Publication& Publication::operator=(Publication&& o) noexcept {
  if (this != &o) {
    this->~Publication();
    new (this) Publication(std::move(o));
  }
  return *this;
}

Publication::~Publication() {
  if (!table_) return;
  auto& s = table_->slots[slot_];
  uint32_t st = s.state.load(std::memory_order_acquire);
  for (;;) {
    const uint32_t base = st & jetstream::kStateMask;
    if (base == jetstream::kPending) {
      if (s.state.compare_exchange_weak(st, (st & ~jetstream::kWaiting) | jetstream::kAbandoned,
                                        std::memory_order_acq_rel)) {
        return;  // settled by the acknowledgement handler
      }
      continue;
    }
    if (base == jetstream::kFailed) {
      auto* m = s.msg.exchange(nullptr);
      jetstream::TableUse use(*table_);
      if (use.Open() && !s.kept) {
        table_->impl->CountLoss(m != nullptr ? natsMsg_GetSubject(m) : "", jetstream::SlotError(s).Message());
      }
      natsMsg_Destroy(m);
    }
    table_->Free(s);
    return;
  }
}

Error Publication::Wait(const Context& ctx) {
  if (!table_) return std::exchange(error_, Error());
  auto table = std::move(table_);
  auto& s = table->slots[slot_];
  // An attempt whose acknowledgement neither comes nor fails in time (the client settles a send
  // after its ack wait; a connection that is going away may settle nothing) is given up after
  // that wait and a grace, so that a publisher never waits for ever.
  auto ackLimit = [&] {
    int64_t ms = jetstream::kPublishAckWaitMs;
    jetstream::TableUse use(*table);
    if (use.Open()) ms = table->impl->publishAckWaitMs;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) + std::chrono::seconds(2);
  };
  auto attemptLimit = ackLimit();
  for (;;) {
    uint32_t st = s.state.load(std::memory_order_acquire);
    const uint32_t base = st & jetstream::kStateMask;
    if (base == jetstream::kAcked) {
      table->Free(s);
      return {};
    }
    if (base == jetstream::kFailed) {
      jetstream::TableUse use(*table);
      auto* impl = use.Open() ? table->impl : nullptr;
      if (impl != nullptr && jetstream::Retryable(s) && s.attempt < impl->publishAttempts && !ctx.Err()) {
        if (jetstream::HeldBack(s)) {
          // Not sent: the next attempt goes once the connection is back, or after the wait an
          // attempt has for its acknowledgement.
          if (s.attempt == 1) {
            impl->log.WithField("attempt", static_cast<int64_t>(s.attempt)).Warn("publish waits for the connection to the server");
          }
          impl->AwaitConnected(ctx, std::chrono::milliseconds(impl->publishAckWaitMs));
        } else {
          auto pause = impl->publishBackoff * (int64_t{1} << std::min(s.attempt - 1, 20));
          if (auto dl = ctx.Deadline()) {
            pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()));
          }
          impl->log.WithFields({{"attempt", static_cast<int64_t>(s.attempt)}, {"error", jetstream::SlotError(s).Message()}})
              .Warn("publish not acknowledged, sending again");
          if (pause.count() > 0) ctx.WaitFor(pause);
        }
        if (!ctx.Err()) {
          // Heard by nobody on a live connection: the server may have lost the stream with its
          // store, which this queue knew of and would never make again.
          if (s.status == NATS_NO_RESPONDERS) impl->RecheckStream(ctx, jetstream::QueueSubjectOf(s.msg.load()));
          ++s.attempt;
          impl->Send(s, ctx);
          attemptLimit = ackLimit();
          continue;
        }
      }
      Error cause = jetstream::SlotError(s);
      auto* m = s.msg.exchange(nullptr);
      if (impl != nullptr && !s.kept) impl->CountLoss(m != nullptr ? natsMsg_GetSubject(m) : "", cause.Message());
      natsMsg_Destroy(m);
      table->Free(s);
      return Errorf("failed publish eventData: {}", cause);
    }
    // Pending. The caller's time running out first is an acknowledgement that did not come in
    // it: the server may not have the message, and the publisher may come again.
    Error stop = ctx.Err();
    if (stop) stop = WrapWithText(stop.Message(), {stop, ErrUnavailable()});
    if (!stop && table->closed.load()) stop = NewError("the queue was closed");
    if (!stop && std::chrono::steady_clock::now() > attemptLimit) {
      stop = WrapWithText("no acknowledgement came within the acknowledgement wait", {ErrUnavailable()});
    }
    if (stop) {
      if (s.state.compare_exchange_strong(st, (st & ~jetstream::kWaiting) | jetstream::kAbandoned,
                                          std::memory_order_acq_rel)) {
        return Errorf("failed publish eventData: {}", stop);
      }
      continue;
    }
    if (table->flushed.load(std::memory_order_acquire) < s.sent) {
      jetstream::TableUse use(*table);
      if (use.Open()) table->impl->FlushSends();
      // A thread has flushed; a fiber has the flush under way and waits for its acknowledgement.
      if (!fiber::InFiber()) continue;
    }
    if (!(st & jetstream::kWaiting)) {
      if (!s.state.compare_exchange_strong(st, st | jetstream::kWaiting, std::memory_order_acq_rel)) continue;
      st |= jetstream::kWaiting;
    }
    // A publisher in a fiber yields its loop while it waits.
    fiber::FutexWait(s.state, st, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  }
}

namespace jetstream {

Error JetStreamQueue::Impl::EnsureStream(const Context& ctx, std::string_view subject) {
  // Streams this thread already knows of, per queue: looked up without a lock.
  thread_local std::vector<std::pair<uint64_t, std::string>> known;
  for (const auto& [id, s] : known) {
    if (id == queueID && s == subject) return {};
  }
  // The stream's look-up (and creation) are requests the client waits for: a fiber hands them to
  // its loop's worker pool.
  const int64_t waitMs = RemainingMs(ctx, kStreamCallWaitMs);
  auto stream = fiber::RunBlocking([&] { return GetSubjectEventStream(subject, waitMs); });
  if (!stream) {
    log.Errorf("failed get subject stream, for subject: {}, with error: {}", subject, stream.error().Message());
    return Errorf("failed publish eventData, for subject: {}: {}", subject, stream.error());
  }
  if (known.size() >= 64) known.clear();
  known.emplace_back(queueID, std::string(subject));
  return {};
}

Result<std::string> JetStreamQueue::Impl::GetSubjectEventStream(std::string_view subject, int64_t waitMs) {
  StreamSettings settings = StreamSettingsFor(subject, isClusterMode);
  {
    std::shared_lock lock(knownSubjectStreamsMu);
    if (knownSubjectStreams.contains(settings.name)) return settings.name;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = waitMs;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, settings.name.c_str(), &o, &jerr);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    // Known from now on to every thread, as one this queue made is: another thread's first
    // publish would otherwise wait for a look-up of its own, as long as a server that does not
    // answer takes to time it out, before its attempt.
    std::unique_lock lock(knownSubjectStreamsMu);
    knownSubjectStreams.insert(settings.name);
    return settings.name;
  }
  if (jerr != JSStreamNotFoundErr) {
    Error err = Errorf("failed check all events stream from JetStream, with error: {}", detail::NatsError(s));
    if (jerr == 0 && ServerAway(s)) return Fail(WrapWithText(err.Message(), {err, ErrUnavailable()}));
    return Fail(err);
  }
  log.Debugf("creating JetStream with subject filter: {}>", settings.subject);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {settings.subject.c_str()};
  cfg.Name = settings.name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Retention = js_LimitsPolicy;
  cfg.Discard = js_DiscardOld;
  cfg.Storage = js_FileStorage;
  cfg.MaxAge = Nanos(settings.maxAge);
  cfg.MaxMsgSize = settings.maxMsgSize;
  cfg.Replicas = settings.replicas;
  cfg.MaxMsgs = 0;
  cfg.MaxBytes = 0;
  cfg.MaxConsumers = 0;
  cfg.MaxMsgsPerSubject = 0;
  o.Wait = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
  s = js_AddStream(&si, js, &cfg, &o, &jerr);
  if (s != NATS_OK && (jerr == JSStreamSubjectOverlapErr || jerr == JSStreamNameExistErr)) {
    // Another program (or process) made the stream between the look-up and the creation: the
    // server refuses the second creation as a clash with the first. The stream is there now.
    jsErrCode again = static_cast<jsErrCode>(0);
    jsStreamInfo* made = nullptr;
    if (js_GetStreamInfo(&made, js, settings.name.c_str(), &o, &again) == NATS_OK) {
      jsStreamInfo_Destroy(made);
      std::unique_lock lock(knownSubjectStreamsMu);
      knownSubjectStreams.insert(settings.name);
      return settings.name;
    }
  }
  if (s != NATS_OK) {
    Error err = Errorf("failed get all events stream from JetStream, with error: {}", detail::NatsError(s));
    if ((jerr == 0 && ServerAway(s)) || NoRoom(jerr)) return Fail(WrapWithText(err.Message(), {err, ErrUnavailable()}));
    return Fail(err);
  }
  jsStreamInfo_Destroy(si);
  std::unique_lock lock(knownSubjectStreamsMu);
  knownSubjectStreams.insert(settings.name);
  return settings.name;
}

Result<jsDeliverPolicy> JetStreamQueue::Impl::CalcConsumerDeliveryPolicy(const std::string& streamName,
                                                                         const std::string& baseName,
                                                                         model::EventsDeliverPolicy wanted,
                                                                         bool& exists) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js, streamName.c_str(), baseName.c_str(), nullptr, &jerr);
  if (s != NATS_OK) {
    if (jerr == JSConsumerNotFoundErr) {
      exists = false;
      return wanted == model::DeliverNewPolicy ? js_DeliverNew : js_DeliverAll;
    }
    return Fail(Errorf("failed get JetSTream consumer: {}, with error: {}", baseName, detail::NatsError(s)));
  }
  exists = true;
  if (ci->Config == nullptr) {
    jsConsumerInfo_Destroy(ci);
    return Fail(Errorf("failed get consumer info: {}, with error: {}", baseName, NewError("no consumer settings")));
  }
  jsDeliverPolicy policy = ci->Config->DeliverPolicy;
  jsConsumerInfo_Destroy(ci);
  return policy;
}

Result<SubjectConsumer> JetStreamQueue::Impl::GetSubjectConsumer(std::string_view subject,
                                                                 const model::ListenEventParams& params,
                                                                 bool inGroup) {
  const std::string base = ConsumerBaseName(serviceName, subject);
  SubjectConsumer out;
  out.name = inGroup ? base : base + "-" + RandomID();
  out.durable = inGroup;
  out.streamSubject = StreamSubject(subject);
  auto stream = GetSubjectEventStream(subject);
  if (!stream) {
    return Fail(Errorf("failed get JetSTream with subject: {}, for consumer: {}, with error: {}", subject, base,
                       stream.error()));
  }
  out.streamName = *stream;
  bool baseExists = false;
  auto policy = CalcConsumerDeliveryPolicy(out.streamName, base, params.EventsDeliverPolicy, baseExists);
  if (!policy) return Fail(Errorf("failed calc consumer delivery policy: {}", policy.error()));

  out.subject = std::string(subject);
  out.policy = *policy;
  out.ackWaitNs = params.AckWait.count() > 0 ? Nanos(params.AckWait) : Nanos(kAckWait);
  out.maxAckPending = params.MaxAckPending;
  out.streamCreated = StreamMark(out.streamName).first;
  jsConsumerConfig cfg;
  FillConsumerConfig(cfg, out, out.policy, 0);
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = kStreamCallWaitMs;
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = (inGroup && baseExists) ? js_UpdateConsumer(&ci, js, out.streamName.c_str(), &cfg, &o, &jerr)
                                         : js_AddConsumer(&ci, js, out.streamName.c_str(), &cfg, &o, &jerr);
  if (s != NATS_OK) {
    return Fail(Errorf("failed create or update consumer for subject: {}, with error: {}", subject,
                       detail::NatsError(s)));
  }
  if (ci->Config != nullptr) out.ackPendingOnServer = ci->Config->MaxAckPending;
  out.consumerCreated = ci->Created;
  out.delivered = ci->Delivered.Stream;
  jsConsumerInfo_Destroy(ci);
  if (inGroup && baseExists) {
    // A server started again since the consumer was made answers its update with the update's
    // time as the consumer's creation, where its information keeps the creation: read back, so
    // that the look-ups do not take the consumer for one made again by another instance. Unread,
    // the first look-up tells it.
    out.consumerCreated = 0;
    if (const ConsumerLook look = LookUpConsumer(out); look.what == ConsumerLook::kSame) {
      out.consumerCreated = look.created;
      out.delivered = look.delivered;
    }
  }
  return out;
}

std::pair<int64_t, uint64_t> JetStreamQueue::Impl::StreamMark(const std::string& streamName) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = kStreamCallWaitMs;
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js, streamName.c_str(), &o, nullptr) != NATS_OK) return {0, 0};
  std::pair<int64_t, uint64_t> mark{si->Created, si->State.LastSeq};
  jsStreamInfo_Destroy(si);
  return mark;
}

void JetStreamQueue::Impl::RecheckStream(const Context& ctx, std::string_view subject) {
  const StreamSettings settings = StreamSettingsFor(subject, isClusterMode);
  {
    std::unique_lock lock(knownSubjectStreamsMu);
    knownSubjectStreams.erase(settings.name);
  }
  const int64_t waitMs = RemainingMs(ctx, kStreamCallWaitMs);
  auto stream = fiber::RunBlocking([&] { return GetSubjectEventStream(subject, waitMs); });
  if (!stream) {
    log.Errorf("failed get subject stream, for subject: {}, with error: {}", subject, stream.error().Message());
  }
}

ConsumerLook JetStreamQueue::Impl::LookUpConsumer(const SubjectConsumer& c) {
  jsOptions o;
  jsOptions_Init(&o);
  // Asked between two pulls: a stalled server holds the loop (and a stop waiting for it) no
  // longer than a few pulls would.
  o.Wait = kConsumerCheckWaitMs;
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ConsumerLook look;
  if (js_GetConsumerInfo(&ci, js, c.streamName.c_str(), c.name.c_str(), &o, &jerr) == NATS_OK) {
    look.created = ci->Created;
    look.delivered = ci->Delivered.Stream;
    const bool another = c.consumerCreated != 0 && ci->Created != 0 && ci->Created != c.consumerCreated;
    look.what = another ? ConsumerLook::kAnother : ConsumerLook::kSame;
    if (another) look.redelivered = RedeliveredBy(*ci);
    jsConsumerInfo_Destroy(ci);
    return look;
  }
  if (jerr == JSConsumerNotFoundErr || jerr == JSStreamNotFoundErr) look.what = ConsumerLook::kLost;
  return look;
}

namespace {

// A consumer just made to deliver from start that has delivered, or holds unsettled, anything
// before it: it did not start afresh.
bool CameBackWithItsOldState(const jsConsumerInfo& ci, uint64_t start) {
  return ci.Delivered.Stream + 1 < start ||
         (ci.Delivered.Stream < start && (ci.NumAckPending > 0 || ci.NumRedelivered > 0));
}

}  // namespace

Error JetStreamQueue::Impl::RemakeConsumer(SubjectConsumer& c, uint64_t lastSeen, bool& renewed,
                                           detail::Unsettled::Redelivered& redelivered) {
  renewed = false;
  redelivered = {};
  {
    std::unique_lock lock(knownSubjectStreamsMu);
    knownSubjectStreams.erase(c.streamName);
  }
  auto stream = GetSubjectEventStream(c.subject);
  if (!stream) return stream.error();
  const auto [created, lastSeq] = StreamMark(c.streamName);
  if (created == 0) return NewError(fmt::format("no settings of stream {}", c.streamName));
  if (c.streamCreated != 0) {
    renewed = created != c.streamCreated;
  } else if (c.markSeq == 0 || c.markSeq > lastSeq) {
    // The stream's creation was not known: one that holds fewer messages than were handed over
    // is a new one.
    renewed = lastSeen > lastSeq;
  } else {
    // Nor does one that holds as many tell by its size: its message under the highest sequence
    // handed over is another, stored at another time.
    jsOptions mo;
    jsOptions_Init(&mo);
    mo.Wait = kStreamCallWaitMs;
    natsMsg* m = nullptr;
    jsErrCode merr = static_cast<jsErrCode>(0);
    if (natsStatus ms = js_GetMsg(&m, js, c.streamName.c_str(), c.markSeq, &mo, &merr); ms == NATS_OK) {
      const int64_t stored = natsMsg_GetTime(m);
      natsMsg_Destroy(m);
      renewed = stored != 0 && stored != c.markStored;
    } else if (merr != JSNoMessageFoundErr) {
      return NewError(fmt::format("failed read message {} of stream {}", c.markSeq, c.streamName));
    }
  }
  // Another instance of the group may have made it again first: it is shared, and kept.
  jsErrCode jerr = static_cast<jsErrCode>(0);
  jsConsumerInfo* ci = nullptr;
  // The consumer found or made (ci, destroyed here) is the subscription's from now on.
  auto take = [&] {
    c.consumerCreated = ci->Created;
    c.delivered = ci->Delivered.Stream;
    redelivered = RedeliveredBy(*ci);
    jsConsumerInfo_Destroy(ci);
    c.streamCreated = created;
    return Error();
  };
  const auto deferUntil = std::chrono::steady_clock::now() + kRemakeDeferral;
  for (;;) {
    jerr = static_cast<jsErrCode>(0);
    if (js_GetConsumerInfo(&ci, js, c.streamName.c_str(), c.name.c_str(), nullptr, &jerr) == NATS_OK) return take();
    if (jerr != JSConsumerNotFoundErr) return NewError(fmt::format("failed get JetSTream consumer: {}", c.name));
    // The stream holds messages past the last one this instance was handed: another instance of
    // the group may have been handed them, and hear of the loss at the same moment. Made here
    // first, the consumer would hand those over again; the instance that got furthest is given
    // the time to make it (a second try of its own included), and the one it makes is taken.
    if (!c.durable || renewed || lastSeen >= lastSeq || listeningStopped.load() ||
        std::chrono::steady_clock::now() >= deferUntil) {
      break;
    }
    if (!Pause(kFetchFailurePause)) break;
  }
  jsDeliverPolicy policy = c.policy;
  uint64_t start = 0;
  if (renewed) {
    // A new stream: every message in it came after the loss.
    policy = js_DeliverAll;
  } else if (lastSeen > 0) {
    policy = js_DeliverByStartSequence;
    start = lastSeen + 1;
  }
  jsConsumerConfig cfg;
  FillConsumerConfig(cfg, c, policy, start);
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = kStreamCallWaitMs;
  for (int attempt = 1;; ++attempt) {
    jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_AddConsumer(&ci, js, c.streamName.c_str(), &cfg, &o, &jerr);
    if (s != NATS_OK) {
      return Errorf("failed create or update consumer for subject: {}, with error: {}", c.subject, detail::NatsError(s));
    }
    if (policy != js_DeliverByStartSequence || !CameBackWithItsOldState(*ci, start)) break;
    // A deletion the server could not finish ("general stream failure") leaves the consumer's
    // files behind, and a consumer made under the same name takes up their state: it would hand
    // over again what the group had settled since. Deleted once more (which then goes through),
    // and made afresh.
    log.WithFields({{"consumer", c.name}, {"delivered", ci->Delivered.Stream}, {"pending", ci->NumAckPending},
                    {"start", start}, {"attempt", attempt}})
        .Warn("consumer made again came back with the state of the lost one: deleting it and making it afresh");
    jsConsumerInfo_Destroy(ci);
    ci = nullptr;
    if (attempt == kStaleConsumerAttempts) {
      return Errorf("consumer {} made again keeps the state of the lost one", c.name);
    }
    jerr = static_cast<jsErrCode>(0);
    if (js_DeleteConsumer(js, c.streamName.c_str(), c.name.c_str(), &o, &jerr) != NATS_OK &&
        jerr != JSConsumerNotFoundErr) {
      std::this_thread::sleep_for(kFetchFailurePause);
    }
  }
  return take();
}

Error JetStreamQueue::Impl::Listen(std::string_view subject, model::ListenEventParams& params, SubHandler handler,
                                   bool inGroup) {
  if (params.HandleInNumberThreads < 1) return NewError("handleInNumberThreads must be >= 1");
  auto consumer = GetSubjectConsumer(subject, params, inGroup);
  if (!consumer) return Errorf("failed get consumer for subject: {}, with error: {}", subject, consumer.error());

  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (!inGroup) {
    std::lock_guard lock(nonGroupConsumersMu);
    nonGroupConsumers[consumer->name] = ConsumerInfo{consumer->streamName, stop};
  }
  if (params.EventsBatchSizeCount == 0) params.EventsBatchSizeCount = kDefaultListenBatchSize;

  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = consumer->streamName.c_str();
  so.Consumer = consumer->name.c_str();
  so.ManualAck = true;
  natsSubscription* sub = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_PullSubscribe(&sub, js, consumer->streamSubject.c_str(),
                                  consumer->durable ? consumer->name.c_str() : nullptr, nullptr, &so, &jerr);
  if (s != NATS_OK) {
    return Errorf("failed create msg receiver for subject: {}, with error: {}", subject, detail::NatsError(s));
  }
  int batch = static_cast<int>(std::clamp<int64_t>(params.EventsBatchSizeCount, 1, 1 << 20));
  const auto ackWait = params.AckWait.count() > 0 ? params.AckWait : std::chrono::milliseconds(kAckWait);
  auto h = std::make_shared<SubHandler>(std::move(handler));
  // The consumer holds at most its max ack pending unsettled; the record, those of a consumer that
  // was lost too (see Unsettled).
  constexpr int64_t kMostUnsettled = 1 << 17;
  const int64_t pending = consumer->ackPendingOnServer > 0 ? consumer->ackPendingOnServer : kMostUnsettled;
  const auto bound = static_cast<size_t>(std::clamp<int64_t>(2 * pending, 2 * int64_t{batch}, kMostUnsettled));
  auto state = std::make_shared<Subscription>(self.lock(), std::string(subject), bound, ackWait);
  {
    std::lock_guard live(liveSubsMu);
    liveSubs.insert(sub);
  }
  std::lock_guard lock(loopsMu);
  loops.emplace_back([this, l = log.WithField("consumer-subject", std::string(subject)), c = std::move(*consumer),
                      workers = params.HandleInNumberThreads, batch, ackWait, sub, h = std::move(h), stop,
                      state = std::move(state)]() mutable {
    RunMsgHandlerInMultiThreads(std::move(l), std::move(c), workers, batch, ackWait, sub, std::move(h),
                                std::move(stop), std::move(state));
  });
  return Error();
}

void JetStreamQueue::Impl::RunMsgHandlerInMultiThreads(log::Logger log, SubjectConsumer consumer, int64_t workers,
                                                       int batch, std::chrono::milliseconds ackWait,
                                                       natsSubscription* sub, std::shared_ptr<SubHandler> handler,
                                                       std::shared_ptr<std::atomic<bool>> stop,
                                                       std::shared_ptr<Subscription> state) {
  const std::string& subject = consumer.subject;
  // One handler at a time runs on this loop itself, between pulls, as a plain fetch loop would;
  // more run on a pool with a queue of one, so that the loop takes the next message only when a
  // worker is about to be free.
  std::optional<tasks::WorkerPool> pool;
  if (workers > 1) {
    pool.emplace(tasks::WorkerPool::Options{
        .name = "queue-handlers", .threads = static_cast<size_t>(workers), .queue_capacity = 1, .logger = log});
  }
  auto stopped = [&] { return stop->load() || shuttingDown.load() || listeningStopped.load(); };
  // While nothing arrives, pull one message at a time, waiting for it. Once messages flow, pull
  // what the server has, up to a batch, without waiting for the batch to fill: a pull that waits
  // would hold the last messages of a burst until its time runs out.
  bool idle = true;
  bool closedSeen = false;
  // The highest stream sequence handed to this loop, or delivered by the consumer when the loop
  // last asked for it: where a consumer made again resumes.
  uint64_t lastSeen = consumer.delivered;
  // When the loop last looked for failed messages that another instance of the group was offered.
  std::chrono::steady_clock::time_point lastOverdueLook{};
  uint64_t checkedReconnects = reconnects.load();
  auto lastHeard = std::chrono::steady_clock::now();
  // While a lost consumer cannot be made again, the subscription counts as one of the process's
  // queue connections that are down: its work is not done, and the process is not ready.
  std::shared_ptr<queue::detail::ConnectionEntry> unmade;
  // Not stopped by this queue, the consumer was lost on the server under a running subscription,
  // whose work would otherwise never be done again: made again under its own name, which the
  // subscription goes on pulling from. False when the queue is being destroyed.
  // The consumer made again is on a stream made anew: what the record held went with the old one,
  // and where the loop had got to in it says nothing of the new one.
  auto streamRenewed = [&] {
    if (const size_t n = state->unsettled.Clear(); n > 0) {
      log.WithFields({{"consumer", consumer.name}, {"messages", static_cast<uint64_t>(n)}})
          .Error("unsettled messages of the lost consumer went with their stream");
    }
    lastSeen = 0;
    consumer.markSeq = 0;
    consumer.markStored = 0;
  };
  auto remake = [&](std::string_view why) {
    log.WithFields({{"consumer", consumer.name}, {"error", std::string(why)}}).Warn("consumer lost on the server, making it again");
    bool renewed = false;
    queue::detail::Unsettled::Redelivered redelivered;
    if (Error err = RemakeConsumer(consumer, lastSeen, renewed, redelivered); err) {
      log.WithFields({{"consumer", consumer.name}, {"error", err.Message()}}).Error("failed make consumer again");
      if (!unmade) {
        unmade = queue::detail::RegisterConnection(connName + " consumer " + consumer.name, log);
        unmade->SetConnected(false);
      }
      return Pause(std::chrono::seconds(1));
    }
    log.WithField("consumer", consumer.name).Info("consumer made again");
    // What the lost consumer held unsettled is offered again by the subscription itself, unless
    // it went with its stream.
    if (renewed) {
      streamRenewed();
    } else if (const size_t n = state->unsettled.ConsumerRemade(std::chrono::steady_clock::now(), redelivered); n > 0) {
      log.WithFields({{"consumer", consumer.name}, {"messages", static_cast<uint64_t>(n)}})
          .Info("offering again the messages the lost consumer held unsettled");
    }
    lastSeen = std::max(lastSeen, consumer.delivered);
    unmade.reset();
    lastHeard = std::chrono::steady_clock::now();
    return true;
  };
  // What the server said of the consumer: lost (made again here), or made again already by
  // another instance of the group (or by hand) since the loop last heard of it. Then the loop has
  // been pulling from the new one unawares: what the lost one held unsettled, and the new one
  // does not deliver itself, is offered by the subscription. False when the queue is being
  // destroyed.
  auto heard = [&](const ConsumerLook& look) {
    switch (look.what) {
      case ConsumerLook::kUnknown:
        return true;
      case ConsumerLook::kLost:
        return remake("consumer not found");
      case ConsumerLook::kSame:
        unmade.reset();  // made meanwhile by another instance of the group
        if (consumer.consumerCreated == 0) consumer.consumerCreated = look.created;
        lastSeen = std::max(lastSeen, look.delivered);
        return true;
      case ConsumerLook::kAnother:
        break;
    }
    log.WithFields({{"consumer", consumer.name}, {"created", look.created}, {"known-created", consumer.consumerCreated}})
        .Warn("consumer lost on the server and made again by another instance");
    consumer.consumerCreated = look.created;
    if (const int64_t created = StreamMark(consumer.streamName).first;
        created != 0 && consumer.streamCreated != 0 && created != consumer.streamCreated) {
      consumer.streamCreated = created;
      streamRenewed();
    } else if (const size_t n = state->unsettled.ConsumerRemade(std::chrono::steady_clock::now(), look.redelivered); n > 0) {
      log.WithFields({{"consumer", consumer.name}, {"messages", static_cast<uint64_t>(n)}})
          .Info("offering again the messages the lost consumer held unsettled");
    }
    lastSeen = std::max(lastSeen, look.delivered);
    unmade.reset();
    return true;
  };
  // A failed message the consumer has not handed back to this loop, which pulled from it after
  // the message was due (pulled: when that pull was sent): the server offered it to another
  // instance of the group, which holds it now, unless the consumer was lost before it was due
  // (and the loop has been pulling from one made again since). Asked of the server at most once
  // a second. A consumer outside a group hands its messages to this loop alone. False when the
  // queue is being destroyed.
  auto overdue = [&](std::chrono::steady_clock::time_point pulled) {
    if (!consumer.durable) return true;
    const auto by = pulled - kRedeliveryGrace;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastOverdueLook < std::chrono::seconds(1) || stopped() || !state->unsettled.FailedDueBy(by)) return true;
    lastOverdueLook = now;
    const ConsumerLook look = LookUpConsumer(consumer);
    if (look.what != ConsumerLook::kSame) return heard(look);
    lastSeen = std::max(lastSeen, look.delivered);
    if (const size_t n = state->unsettled.ForgetFailedDueBy(by); n > 0) {
      log.WithFields({{"consumer", consumer.name}, {"messages", static_cast<uint64_t>(n)}})
          .Debug("failed messages offered to another instance of the group");
    }
    return true;
  };
  // A message handed over while the record of unsettled ones is full: said now and then.
  auto untracked = [&] {
    const uint64_t n = state->unsettled.Untracked();
    if (n == 1 || n % 1000 == 0) {
      log.WithFields({{"consumer", consumer.name}, {"untracked", n}})
          .Warn("record of unsettled messages full: a message is handed over untracked, and not offered again if its consumer is lost");
    }
  };
  // The subscription's own messages whose delay is over: read from the stream and handed over.
  auto offerOwn = [&] {
    // Put off for a second once the stream does not answer: the loop is not held by one read per
    // message while the server is away.
    std::optional<std::chrono::steady_clock::time_point> putOff;
    for (const auto& o : state->unsettled.TakeDue(std::chrono::steady_clock::now(), static_cast<size_t>(batch))) {
      if (putOff || stopped()) {
        state->unsettled.Retry(o.seq, putOff.value_or(std::chrono::steady_clock::now()));
        continue;
      }
      natsMsg* m = nullptr;
      jsOptions opts;
      jsOptions_Init(&opts);
      opts.Wait = kConsumerCheckWaitMs;
      jsErrCode gerr = static_cast<jsErrCode>(0);
      if (natsStatus gs = js_GetMsg(&m, js, consumer.streamName.c_str(), o.seq, &opts, &gerr); gs != NATS_OK) {
        if (gerr == JSNoMessageFoundErr || gerr == JSStreamNotFoundErr) {
          state->unsettled.Settled(o.seq);
          log.WithFields({{"subject", subject}, {"sequence", o.seq}, {"deliveries", o.delivered - 1}})
              .Errorf("message on subject {} lost with its consumer: no longer in its stream", subject);
        } else {
          putOff = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          state->unsettled.Retry(o.seq, *putOff);
          log.WithFields({{"subject", subject}, {"sequence", o.seq}, {"error", detail::NatsErrorText(gs)}})
              .Warn("failed read message again from its stream");
        }
        continue;
      }
      const Handed h{m, o.seq, o.delivered, true};
      if (!pool) {
        HandleMessage(state, log, h, *handler);
        continue;
      }
      if (pool->Submit([this, &log, state, h, handler] { HandleMessage(state, log, h, *handler); })) {
        natsMsg_Destroy(m);
        state->unsettled.Retry(o.seq, std::chrono::steady_clock::now());
      }
    }
  };
  while (!stopped()) {
    offerOwn();
    natsMsgList list{nullptr, 0};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s;
    const auto pulled = std::chrono::steady_clock::now();
    if (idle) {
      // A pull of one is safe from the client library's overrun (detail::FetchWaiting): one
      // answer already waiting fills it, and the call returns with it.
      s = natsSubscription_Fetch(&list, sub, 1, kFetchWaitMs, &jerr);
    } else {
      jsFetchRequest req;
      jsFetchRequest_Init(&req);
      req.Batch = batch;
      req.NoWait = true;
      req.Expires = kFetchWaitMs * 1000000;
      s = detail::FetchWaiting(&list, sub, &req);
      // Nothing there now: wait for the next message as an idle loop does.
      if ((s == NATS_NOT_FOUND && jerr != JSConsumerNotFoundErr) || (s == NATS_OK && list.Count == 0)) s = NATS_TIMEOUT;
    }
    if (s == NATS_OK) {
      idle = false;
      lastHeard = std::chrono::steady_clock::now();
      // The server's acknowledgement wait runs for every message of the pull from its delivery:
      // while earlier ones are handled, those that wait their turn are said to be in progress, so
      // that they are not offered again while they are here.
      auto renewed = std::chrono::steady_clock::now();
      for (int i = 0; i < list.Count; ++i) {
        if (i > 0 && std::chrono::steady_clock::now() - renewed >= ackWait / 3) {
          for (int j = i; j < list.Count; ++j) natsMsg_InProgress(list.Msgs[j], nullptr);
          renewed = std::chrono::steady_clock::now();
        }
        natsMsg* msg = list.Msgs[i];
        list.Msgs[i] = nullptr;
        if (stopped()) {
          // Not handled: let the server offer it again at once.
          natsMsg_Nak(msg, nullptr);
          natsMsg_Destroy(msg);
          continue;
        }
        // As far as the loop has got, and in the record until it is settled for good.
        const Handed h = Received(msg);
        lastSeen = std::max(lastSeen, h.seq);
        if (h.seq > consumer.markSeq) {
          consumer.markSeq = h.seq;
          consumer.markStored = h.stored;
        }
        if (h.seq != 0 && !state->unsettled.Handed(h.seq, h.delivered, std::chrono::steady_clock::now(), h.stored)) {
          untracked();
        }
        if (!pool) {
          // A settled message is destroyed with the batch: libnats frees messages on a thread of
          // its own, woken when its list was empty, so destroying each one between two handlers
          // woke that thread once per message.
          if (HandleMessage(state, log, h, *handler, true)) list.Msgs[i] = msg;
          continue;
        }
        Error err = pool->Submit([this, &log, state, h, handler] { HandleMessage(state, log, h, *handler); });
        if (err) {
          // Not handled: the server offers it again after its acknowledgement wait.
          state->unsettled.Failed(h.seq, h.delivered, std::chrono::steady_clock::now() + ackWait);
          natsMsg_Destroy(msg);
        }
      }
      natsMsgList_Destroy(&list);
      if (!overdue(pulled)) break;
      continue;
    }
    natsMsgList_Destroy(&list);
    if (s == NATS_TIMEOUT) {
      idle = true;
      const uint64_t r = reconnects.load();
      if ((unmade || r != checkedReconnects || std::chrono::steady_clock::now() - lastHeard >= kConsumerCheckPeriod) &&
          !stopped()) {
        // Undecided (the server is not ready yet, say): asked again after the next pull.
        const ConsumerLook look = LookUpConsumer(consumer);
        if (look.what != ConsumerLook::kUnknown) {
          checkedReconnects = r;
          lastHeard = std::chrono::steady_clock::now();
        }
        if (!heard(look)) break;
      } else if (!overdue(pulled)) {
        break;
      }
      continue;
    }
    const std::string text = detail::NatsErrorText(s);
    const bool deleted = jerr == JSConsumerNotFoundErr || s == NATS_NOT_FOUND ||
                         text.find("Consumer Deleted") != std::string::npos;
    // A pull that nobody answers on a live connection: the server has no such consumer (nor,
    // perhaps, the stream), as after a restart without its store.
    const bool unheard = s == NATS_NO_RESPONDERS && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
    if ((deleted || unheard) && !stopped()) {
      if (!remake(text)) break;
      idle = true;
      continue;
    }
    if (deleted) {
      log.Debug("consumer closed. Ending handler in multi-thread");
      closedSeen = true;
      break;
    }
    if (s == NATS_CONNECTION_CLOSED || s == NATS_INVALID_SUBSCRIPTION || natsConnection_IsClosed(nc)) {
      log.Debug("connection closed. Ending handler in multi-thread");
      break;
    }
    // A loop being stopped ends here whatever its pull answered.
    if (stopped()) break;
    // While the connection is down the pull fails at once: wait for it to come back.
    log.WithField("error", text).Error("failed get next msg from stream");
    if (!Pause(natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED ? kFetchFailurePause : std::chrono::seconds(1))) {
      break;
    }
  }
  // A consumer taken away by UnsubscribeNonGroup ends its loop at the loop's next turn when no
  // pull was waiting to hear of the deletion.
  if (!closedSeen && stop->load()) log.Debug("consumer closed. Ending handler in multi-thread");
  if (pool) pool->Shutdown();
  {
    std::lock_guard live(liveSubsMu);
    liveSubs.erase(sub);
  }
  liveSubsCv.notify_all();
  // A subscription is freed with the queue, after its connection has closed, never here. The
  // client's reader finds a message's subscription under the connection's lock and lets go of it
  // before it takes the subscription's own, so a subscription freed meanwhile (a late answer to
  // its last pull on the way) is read after its free. Receivers that settle late keep theirs
  // until then too, and settle through it after this.
  //
  // The loop's last pull may still wait on the server: its time there runs from when the server
  // read it, which under load or a stalled server is later than when it was sent, so it can
  // outlast the loop's own wait. The server hands no message to a pull whose reader has no
  // interest left, so the subscription gives up its interest now, whatever its receiver (see
  // StopListening for when the server has heard of it).
  natsSubscription_Unsubscribe(sub);
  std::lock_guard lock(retiredMu);
  retired.push_back(sub);
}

void JetStreamQueue::Impl::Acknowledge(Subscription& state, const log::Logger& log, const Handed& h) {
  if (!h.own) {
    if (natsStatus s = natsMsg_Ack(h.msg, nullptr); s != NATS_OK) {
      log.WithField("error", detail::NatsErrorText(s)).Error("failed acknowledge msg");
    }
  }
  state.unsettled.Settled(h.seq);
}

void JetStreamQueue::Impl::Release(Subscription& state, const Handed& h) {
  if (!h.own) natsMsg_Nak(h.msg, nullptr);
  state.unsettled.Failed(h.seq, h.delivered, std::chrono::steady_clock::now());
}

void JetStreamQueue::Impl::SettleFailed(Subscription& state, const log::Logger& log, const Handed& h,
                                        const Error& err) {
  const std::string& subject = state.subject;
  const uint64_t delivered = h.delivered;
  // Dropped for good: the server will not deliver it again.
  auto drop = [&] {
    if (!h.own) {
      if (natsStatus s = natsMsg_Term(h.msg, nullptr); s != NATS_OK) {
        log.WithField("error", detail::NatsErrorText(s)).Error("failed terminate msg");
      }
    }
    state.unsettled.Settled(h.seq);
  };
  // A neighbour of the handler that could not be had (ErrUnavailable among the causes) is no
  // verdict on the message: it is offered again, however often, until the neighbour is back.
  const bool unavailable = Is(err, ErrUnavailable());
  if (Is(err, ErrUndeliverable())) {
    drop();
    log.WithFields({{"subject", subject}, {"deliveries", delivered}, {"error", err.Message()}})
        .Errorf("message on subject {} dropped: it cannot be handled", subject);
  } else if (!unavailable && static_cast<int64_t>(delivered) >= maxDeliveries) {
    drop();
    log.WithFields({{"subject", subject}, {"deliveries", delivered}, {"error", err.Message()}})
        .Errorf("message on subject {} dropped after {} failed deliveries", subject, delivered);
  } else {
    auto delay = redeliveryDelay * static_cast<int64_t>(std::min<uint64_t>(delivered, kMostDelayedDeliveries));
    if (unavailable && delivered == static_cast<uint64_t>(maxDeliveries)) {
      log.WithFields({{"subject", subject}, {"deliveries", delivered}, {"error", err.Message()}})
          .Warnf("message on subject {} waits for its handler's neighbour after {} failed deliveries", subject, delivered);
    }
    // Recorded before the server may deliver it again: a later delivery overrides it.
    state.unsettled.Failed(h.seq, delivered, std::chrono::steady_clock::now() + delay);
    if (!h.own) {
      if (natsStatus s = natsMsg_NakWithDelay(h.msg, Nanos(delay) / 1000000, nullptr); s != NATS_OK) {
        log.WithField("error", detail::NatsErrorText(s)).Error("failed negatively acknowledge msg");
      }
    }
  }
}

namespace {

// Settlement of a JetStream message held by a Delivery; the owner is its subscription's state.
Subscription& OwnerOf(void* owner) { return *static_cast<Subscription*>(owner); }

// A message of the consumer: the Delivery holds the natsMsg itself.
const detail::DeliveryOps kDeliveryOps{
    .ack =
        [](void* msg, void* owner) {
          auto& state = OwnerOf(owner);
          const Handed h = Received(static_cast<natsMsg*>(msg));
          state.impl->Acknowledge(state, state.impl->log, h);
          natsMsg_Destroy(h.msg);
        },
    .fail =
        [](void* msg, void* owner, const Error& err) {
          auto& state = OwnerOf(owner);
          const Handed h = Received(static_cast<natsMsg*>(msg));
          state.impl->SettleFailed(state, state.impl->log, h, err);
          natsMsg_Destroy(h.msg);
        },
    .progress = [](void* msg, void*) { natsMsg_InProgress(static_cast<natsMsg*>(msg), nullptr); },
    .release =
        [](void* msg, void* owner) {
          auto& state = OwnerOf(owner);
          const Handed h = Received(static_cast<natsMsg*>(msg));
          state.impl->Release(state, h);
          natsMsg_Destroy(h.msg);
        },
    .delivered = [](void* msg) -> uint64_t { return Received(static_cast<natsMsg*>(msg)).delivered; },
    .sequence = [](void* msg) -> uint64_t { return Received(static_cast<natsMsg*>(msg)).seq; },
};

// One of the subscription's own messages: the Delivery holds a Handed of its own.
const detail::DeliveryOps kOwnDeliveryOps{
    .ack =
        [](void* msg, void* owner) {
          auto& state = OwnerOf(owner);
          std::unique_ptr<Handed> h(static_cast<Handed*>(msg));
          state.impl->Acknowledge(state, state.impl->log, *h);
          natsMsg_Destroy(h->msg);
        },
    .fail =
        [](void* msg, void* owner, const Error& err) {
          auto& state = OwnerOf(owner);
          std::unique_ptr<Handed> h(static_cast<Handed*>(msg));
          state.impl->SettleFailed(state, state.impl->log, *h, err);
          natsMsg_Destroy(h->msg);
        },
    .progress = [](void*, void*) {},  // no acknowledgement wait runs for it
    .release =
        [](void* msg, void* owner) {
          auto& state = OwnerOf(owner);
          std::unique_ptr<Handed> h(static_cast<Handed*>(msg));
          state.impl->Release(state, *h);
          natsMsg_Destroy(h->msg);
        },
    .delivered = [](void* msg) -> uint64_t { return static_cast<Handed*>(msg)->delivered; },
    .sequence = [](void* msg) -> uint64_t { return static_cast<Handed*>(msg)->seq; },
};

}  // namespace

bool JetStreamQueue::Impl::HandleMessage(const std::shared_ptr<Subscription>& state, const log::Logger& log,
                                         const Handed& h, const SubHandler& handler, bool keep) {
  // The message's own logger costs an id and a copy of the fields: made only when a line is written.
  std::optional<log::Logger> msgLogger;
  auto msgLog = [&]() -> const log::Logger& {
    if (!msgLogger) msgLogger = log.WithField("msgInternalId", RandomID());
    return *msgLogger;
  };
  const bool debug = log.Enabled(log::Level::Debug);
  if (debug) msgLog().Debug("handle message start");
  natsMsg* msg = h.msg;
  const std::string_view body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  Error err;
  std::optional<Delivery> delivery;
  try {
    if (handler.deferred) {
      if (h.own) {
        delivery.emplace(&kOwnDeliveryOps, new Handed(h), std::shared_ptr<void>(state));
      } else {
        delivery.emplace(&kDeliveryOps, msg, std::shared_ptr<void>(state));
      }
      err = handler.deferred(body, *delivery);
    } else {
      // A deferred delivery may be settled (and freed) by its receiver at any time: only a plain
      // handler's message is renewed here, while the handler runs.
      struct Renewed {
        RunningHandlers& running;
        uint64_t id;
        ~Renewed() { running.Remove(id); }
      } renewed{running, h.own || state->ackWait <= std::chrono::steady_clock::duration::zero()
                             ? 0
                             : running.Add(msg, state->ackWait / 3)};
      err = handler.raw(body);
    }
  } catch (const std::exception& e) {
    err = Errorf("handler ended abnormally: {}", e.what());
  } catch (...) {
    err = NewError("handler ended abnormally");
  }
  if (err) msgLog().WithError(err).Error("handle message failed");
  if (debug) msgLog().Debug("handle message finished");
  if (delivery) {
    // Taken by the handler: it settles it. Else settled here, as below.
    if (*delivery) {
      if (err) delivery->Fail(err);
      else delivery->Ack();
    }
    return false;
  }
  if (!err) {
    Acknowledge(*state, msgLog(), h);
  } else {
    SettleFailed(*state, msgLog(), h, err);
  }
  if (keep && !h.own) return true;
  natsMsg_Destroy(msg);
  return false;
}

JetStreamQueue::JetStreamQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

JetStreamQueue::~JetStreamQueue() { impl_->Shutdown(); }

Error JetStreamQueue::Disconnect() {
  impl_->log.Info("disconnecting from NATS server");
  // The loops end on their own and give back what they hold before the connection goes.
  impl_->listeningStopped.store(true);
  impl_->AwaitLoopsEnded(kLoopEndWait);
  natsConnection_Close(impl_->nc);
  return Error();
}

Error JetStreamQueue::ListenForEvent(std::string_view subject, model::ListenEventParams& params, RawHandler handler) {
  return impl_->Listen(subject, params, SubHandler{std::move(handler), {}}, false);
}

Error JetStreamQueue::ListenForEventInQueueGroup(std::string_view subject, model::ListenEventParams& params,
                                                 RawHandler handler) {
  return impl_->Listen(subject, params, SubHandler{std::move(handler), {}}, true);
}

Error JetStreamQueue::ListenForEventDeferred(std::string_view subject, model::ListenEventParams& params, bool inGroup,
                                             DeferredHandler handler) {
  return impl_->Listen(subject, params, SubHandler{{}, std::move(handler)}, inGroup);
}

Publication JetStreamQueue::PublishAsync(const Context& ctx, std::string_view subject, std::string_view body) {
  return impl_->PublishAsync(ctx, subject, body);
}

Publication JetStreamQueue::PublishAsyncWithID(const Context& ctx, std::string_view subject, std::string_view body,
                                               std::string_view msgId) {
  return impl_->PublishAsync(ctx, subject, body, msgId);
}

Publication JetStreamQueue::PublishAsyncToKeep(const Context& ctx, std::string_view subject, std::string_view body,
                                               std::string_view msgId) {
  return impl_->PublishAsync(ctx, subject, body, msgId, true);
}

bool JetStreamQueue::Connected() const {
  return impl_->nc != nullptr && natsConnection_Status(impl_->nc) == NATS_CONN_STATUS_CONNECTED;
}

int64_t JetStreamQueue::MaxPayload() const { return impl_->maxPayload.load(std::memory_order_relaxed); }

std::chrono::milliseconds JetStreamQueue::PublishAckWait() const {
  return std::chrono::milliseconds(impl_->publishAckWaitMs);
}

void JetStreamQueue::StopListening() {
  impl_->listeningStopped.store(true);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->loopsMu);
    threads.swap(impl_->loops);
  }
  for (auto& t : threads) t.join();
  // The loops have given up their subscriptions' interest; once the server answers the flush it
  // has read that too, and a message published after this return waits for another reader
  // instead of going to a pull of this instance's that nobody reads.
  if (natsConnection_Status(impl_->nc) == NATS_CONN_STATUS_CONNECTED) natsConnection_FlushTimeout(impl_->nc, 1000);
}

void JetStreamQueue::UnsubscribeNonGroup() {
  std::lock_guard lock(impl_->nonGroupConsumersMu);
  for (auto& [name, info] : impl_->nonGroupConsumers) {
    info.stop->store(true);
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_DeleteConsumer(impl_->js, info.streamName.c_str(), name.c_str(), nullptr, &jerr);
    if (s != NATS_OK) {
      impl_->log
          .WithFields({{"consumer name", name}, {"stream name", info.streamName}, {"error", detail::NatsErrorText(s)}})
          .Error("failed delete consumer");
    }
  }
  impl_->nonGroupConsumers = {};
}

uint64_t JetStreamQueue::PublishLossCount() const { return impl_->lost.load(std::memory_order_relaxed); }

void JetStreamQueue::SetLossObserver(LossObserver observer) { impl_->lossObserver = std::move(observer); }

const std::string& JetStreamQueue::ConnName() const { return impl_->connName; }

bool JetStreamQueue::IsClusterMode() const { return impl_->isClusterMode; }

std::vector<std::string> JetStreamQueue::NonGroupConsumerNames() const {
  std::lock_guard lock(impl_->nonGroupConsumersMu);
  std::vector<std::string> out;
  for (const auto& [name, info] : impl_->nonGroupConsumers) out.push_back(name);
  return out;
}

Result<std::unique_ptr<JetStreamQueue>> NewJetStreamQueueV2(NewJetStreamParams params) {
  if (params.ServiceName.empty()) return Fail(Errorf("failed validate params: {}", NewError("serviceName is required")));
  if (params.JestStreamServers.empty()) {
    return Fail(Errorf("failed validate params: {}", NewError("jestStreamServers is required")));
  }
  static std::atomic<uint64_t> queues{0};
  auto impl = std::make_shared<JetStreamQueue::Impl>();
  impl->self = impl;
  impl->queueID = ++queues;
  impl->connName = params.Hostname + "-" + params.ServiceName;
  impl->serviceName = params.ServiceName;
  impl->msgIDPrefix = RandomID();
  impl->log = params.Logger.WithField("queueType", "jetStream");
  impl->log
      .WithFields({{"serviceName", params.ServiceName},
                   {"hostname", params.Hostname},
                   {"jetStreamUrls", log::RawJSON{RedactedURLList(params.JestStreamServers)}},
                   {"tlsEnabled", params.TLSEnable},
                   {"tlsSkipVerify", params.TLSSkipVerify}})
      .Debug("try init jetStream queue");

  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char*> servers;
  for (const auto& url : params.JestStreamServers) servers.push_back(url.c_str());
  auto* events = new ConnEvents{impl->log, {}, {}, false, nullptr, nullptr, nullptr};
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, impl->connName.c_str());
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, true);
  // Reconnect for as long as the program runs; while down, the process reports not ready.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(opts, ReconnectDelay, nullptr);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  if (s == NATS_OK) s = detail::ApplyTLS(opts, params.TLSEnable, params.TLSSkipVerify);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, OnReconnected, events);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, OnClosed, events);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, OnDisconnected, events);
  if (s == NATS_OK) s = natsOptions_SetLameDuckModeCB(opts, OnLameDuck, events);
  if (s == NATS_OK) s = natsConnection_Connect(&impl->nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    delete events;
    impl->nc = nullptr;
    return Fail(Errorf("failed connect to NATS server v2, with error: {}", detail::NatsError(s)));
  }
  impl->maxPayload.store(natsConnection_GetMaxPayload(impl->nc));
  {
    std::lock_guard lock(events->mu);
    events->health = queue::detail::RegisterConnection(impl->connName, impl->log);
    events->maxPayload = &impl->maxPayload;
    events->reconnects = &impl->reconnects;
  }
  impl->events = events;
  impl->acks->impl = impl.get();
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.AckHandler = OnPublishAck;
  jo.PublishAsync.AckHandlerClosure = impl->acks.get();
  jo.PublishAsync.MaxPending = detail::AckTable::kSlots;
  s = natsConnection_JetStream(&impl->js, impl->nc, &jo);
  if (s != NATS_OK) {
    Error cause = detail::NatsError(s);
    impl->Shutdown();
    return Fail(Errorf("failed product jetStream from NATS connection, with error: {}", cause));
  }
  impl->isClusterMode = params.JestStreamServers.size() > 2;
  impl->maxDeliveries = std::max<int64_t>(params.FailedMessageMaxDeliveries, 1);
  impl->redeliveryDelay = params.FailedMessageRedeliveryDelay;
  impl->publishAttempts = std::max(params.PublishAttempts, 1);
  impl->publishBackoff = params.PublishRetryBackoff;
  if (params.PublishAckWait.count() > 0) impl->publishAckWaitMs = params.PublishAckWait.count();
  return std::make_unique<JetStreamQueue>(std::move(impl));
}

}  // namespace jetstream
}  // namespace zc::queue
