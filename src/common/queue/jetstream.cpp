#include "common/queue/jetstream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "common/queue/nats_util.h"
#include "common/strings.h"
#include "common/tasks/worker_pool.h"
#include "common/xid.h"

namespace zc::queue::jetstream {

namespace {

constexpr std::string_view kStreamSubjectPrefix = "VMS_REROZ_EVENTS";
constexpr int64_t kSingleMessageMaxBytes = 10 * 1024 * 1024;
constexpr std::chrono::seconds kDefaultMaxAgeInterval{3 * 60 * 60};
constexpr int64_t kDefaultListenBatchSize = 100;
constexpr std::chrono::minutes kAckWait{15};
constexpr int kPublishPoolSize = 100;
// How long one publish attempt waits for the server's acknowledgement by default (the client's).
constexpr int64_t kPublishAckWaitMs = 5000;
constexpr int64_t kStreamCallWaitMs = 10000;
// Each pull waits at most this long for messages before the loop checks its stop signal and pulls
// again, so a stopped subscription ends promptly and a lost pull is renewed.
constexpr int64_t kFetchWaitMs = 2000;
constexpr std::chrono::milliseconds kFetchFailurePause{200};

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

// The server URLs as a JSON list for the log, passwords written as "xxxxx".
std::string RedactedURLList(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += ',';
    log::AppendJSONString(out, RedactedURL(urls[i]));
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
};

void OnReconnected(natsConnection*, void* closure) {
  static_cast<ConnEvents*>(closure)->log.Info("successfully reconnected to NATS server");
}

void OnDisconnected(natsConnection* nc, void* closure) {
  const char* last = nullptr;
  natsConnection_GetLastError(nc, &last);
  static_cast<ConnEvents*>(closure)
      ->log.WithField("error", std::string(last != nullptr ? last : ""))
      .Error("disconnected from NATS server");
}

void OnLameDuck(natsConnection*, void* closure) {
  static_cast<ConnEvents*>(closure)->log.Info("NATS server will become unavailable for a while shortly");
}

void OnClosed(natsConnection*, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  ev->log.Info("no more auto reconnections to NATS server will be made");
  std::lock_guard lock(ev->mu);
  ev->closed = true;
  ev->cv.notify_all();
}

struct ConsumerInfo {
  std::string streamName;
  std::shared_ptr<std::atomic<bool>> stop;
};

struct SubjectConsumer {
  std::string name;
  std::string streamName;
  std::string streamSubject;
  bool durable = false;
};

// One message being published, across its attempts. Its id travels as the "Nats-Msg-Id" header
// of every attempt, so that a repeat sent after a lost acknowledgement falls in the stream's
// duplicate window and is stored once.
struct PendingPublish {
  std::string subject;
  std::string body;
  std::string msgId;
  int attempt = 1;
};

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

// Where the client's publish acknowledgements go. The client may call late, after the queue has
// been taken down, so this small object is never freed; it forgets the queue at shutdown.
struct AckRelay {
  std::mutex mu;
  JetStreamQueue::Impl* impl = nullptr;
};

struct JetStreamQueue::Impl {
  std::string connName;
  std::string serviceName;
  natsConnection* nc = nullptr;
  bool isClusterMode = false;
  jsCtx* js = nullptr;
  log::Logger log;
  ConnEvents* events = nullptr;

  std::mutex nonGroupConsumersMu;
  std::map<std::string, ConsumerInfo> nonGroupConsumers;

  // Background publishing: at most kPublishPoolSize messages between PublishEvent and their
  // final outcome (acknowledged or lost). Sends are asynchronous; the client reports each
  // acknowledgement or failure to OnPublishAck. Stream look-ups that are not cached yet run on
  // publishPool so that the caller never waits for the server.
  std::unique_ptr<tasks::WorkerPool> publishPool;
  std::mutex inflightMu;
  std::condition_variable inflightCv;
  int inflight = 0;
  std::mutex pendingMu;
  std::unordered_map<natsMsg*, std::shared_ptr<PendingPublish>> pending;
  std::mutex retryMu;
  std::condition_variable retryCv;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<PendingPublish>> retries;
  std::thread retryThread;
  AckRelay* relay = nullptr;

  std::shared_mutex knownSubjectStreamsMu;
  std::set<std::string> knownSubjectStreams;

  int64_t maxDeliveries = 5;
  std::chrono::milliseconds redeliveryDelay{5000};
  int publishAttempts = 4;
  std::chrono::milliseconds publishBackoff{250};
  int64_t publishAckWaitMs = kPublishAckWaitMs;

  std::atomic<uint64_t> lost{0};
  LossObserver lossObserver;

  std::mutex loopsMu;
  std::vector<std::thread> loops;
  std::atomic<bool> shuttingDown{false};
  // Set by StopListening: the fetch loops end, the connection stays.
  std::atomic<bool> listeningStopped{false};
  std::mutex shutdownMu;
  std::condition_variable shutdownCv;

  ~Impl() { Shutdown(); }

  // Sleeps for d unless the object is being destroyed; returns false when it is.
  bool Pause(std::chrono::nanoseconds d) {
    std::unique_lock lock(shutdownMu);
    return !shutdownCv.wait_for(lock, d, [&] { return shuttingDown.load(); });
  }

  void Shutdown() {
    {
      std::lock_guard lock(shutdownMu);
      if (shuttingDown.exchange(true) && nc == nullptr) return;
    }
    shutdownCv.notify_all();
    {
      std::lock_guard lock(inflightMu);
    }
    inflightCv.notify_all();
    {
      std::lock_guard lock(retryMu);
    }
    retryCv.notify_all();
    if (nc == nullptr) return;
    {
      std::lock_guard lock(nonGroupConsumersMu);
      for (auto& [name, info] : nonGroupConsumers) info.stop->store(true);
    }
    natsConnection_Close(nc);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(loopsMu);
      threads.swap(loops);
    }
    for (auto& t : threads) t.join();
    if (publishPool) publishPool->Shutdown();
    if (retryThread.joinable()) retryThread.join();
    if (relay != nullptr) {
      std::lock_guard lock(relay->mu);
      relay->impl = nullptr;
    }
    // What never got its final answer is lost with the connection.
    std::vector<std::shared_ptr<PendingPublish>> left;
    {
      std::lock_guard lock(pendingMu);
      for (auto& [msg, rec] : pending) left.push_back(rec);
      pending.clear();
    }
    {
      std::lock_guard lock(retryMu);
      for (auto& [due, rec] : retries) left.push_back(rec);
      retries.clear();
    }
    for (auto& rec : left) PublishDone(rec, true, "the queue was closed");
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

  Result<std::string> GetSubjectEventStream(std::string_view subject);
  Result<jsDeliverPolicy> CalcConsumerDeliveryPolicy(const std::string& streamName, const std::string& baseName,
                                                     model::EventsDeliverPolicy wanted, bool& exists);
  Result<SubjectConsumer> GetSubjectConsumer(std::string_view subject, const model::ListenEventParams& params,
                                             bool inGroup);
  Error Listen(std::string_view subject, model::ListenEventParams& params, RawHandler handler, bool inGroup);
  void RunMsgHandlerInMultiThreads(log::Logger log, std::string subject, int64_t workers, int batch,
                                   natsSubscription* sub, RawHandler handler, std::shared_ptr<std::atomic<bool>> stop);
  void HandleMessage(const log::Logger& log, const std::string& subject, natsMsg* msg, const RawHandler& handler);
  void Dispatch(std::shared_ptr<PendingPublish> rec);
  void Send(std::shared_ptr<PendingPublish> rec);
  void PublishFailed(std::shared_ptr<PendingPublish> rec, const std::string& error);
  void PublishDone(const std::shared_ptr<PendingPublish>& rec, bool lost, const std::string& error);
  void RunRetries();
};

namespace {

void OnPublishAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* relay = static_cast<AckRelay*>(closure);
  std::lock_guard lock(relay->mu);
  JetStreamQueue::Impl* impl = relay->impl;
  std::shared_ptr<PendingPublish> rec;
  if (impl != nullptr) {
    std::lock_guard plock(impl->pendingMu);
    if (auto it = impl->pending.find(msg); it != impl->pending.end()) {
      rec = std::move(it->second);
      impl->pending.erase(it);
    }
  }
  natsMsg_Destroy(msg);
  if (!rec) return;
  if (pa != nullptr) {
    impl->PublishDone(rec, false, {});
    return;
  }
  std::string error = "no acknowledgement";
  if (pae != nullptr) {
    error = (pae->ErrText != nullptr && *pae->ErrText != '\0') ? pae->ErrText : natsStatus_GetText(pae->Err);
  }
  impl->PublishFailed(std::move(rec), error);
}

}  // namespace

Result<std::string> JetStreamQueue::Impl::GetSubjectEventStream(std::string_view subject) {
  StreamSettings settings = StreamSettingsFor(subject, isClusterMode);
  {
    std::shared_lock lock(knownSubjectStreamsMu);
    if (knownSubjectStreams.contains(settings.name)) return settings.name;
  }
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = kStreamCallWaitMs;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, settings.name.c_str(), &o, &jerr);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return settings.name;
  }
  if (jerr != JSStreamNotFoundErr) {
    return Fail(Errorf("failed check all events stream from JetStream, with error: {}", detail::NatsError(s)));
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
  s = js_AddStream(&si, js, &cfg, &o, &jerr);
  if (s != NATS_OK) {
    return Fail(Errorf("failed get all events stream from JetStream, with error: {}", detail::NatsError(s)));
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

  jsConsumerConfig cfg;
  jsConsumerConfig_Init(&cfg);
  cfg.Name = out.name.c_str();
  cfg.Durable = inGroup ? out.name.c_str() : nullptr;
  cfg.AckPolicy = js_AckExplicit;
  cfg.AckWait = Nanos(kAckWait);
  cfg.DeliverPolicy = *policy;
  if (!inGroup) {
    // The server drops a consumer without a durable name a few seconds after its last pull; while
    // every worker is busy no pull is pending, so give it the acknowledgement wait instead.
    cfg.InactiveThreshold = Nanos(kAckWait);
  }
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
  jsConsumerInfo_Destroy(ci);
  return out;
}

Error JetStreamQueue::Impl::Listen(std::string_view subject, model::ListenEventParams& params, RawHandler handler,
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
  std::lock_guard lock(loopsMu);
  loops.emplace_back([this, l = log.WithField("consumer-subject", std::string(subject)), subj = std::string(subject),
                      workers = params.HandleInNumberThreads, batch, sub, h = std::move(handler), stop]() mutable {
    RunMsgHandlerInMultiThreads(std::move(l), std::move(subj), workers, batch, sub, std::move(h), std::move(stop));
  });
  return Error();
}

void JetStreamQueue::Impl::RunMsgHandlerInMultiThreads(log::Logger log, std::string subject, int64_t workers,
                                                       int batch, natsSubscription* sub, RawHandler handler,
                                                       std::shared_ptr<std::atomic<bool>> stop) {
  // A queue of one: the loop takes the next message only when a worker is about to be free.
  tasks::WorkerPool pool(tasks::WorkerPool::Options{
      .name = "queue-handlers", .threads = static_cast<size_t>(workers), .queue_capacity = 1, .logger = log});
  auto handlerPtr = std::make_shared<RawHandler>(std::move(handler));
  // While nothing arrives, pull one message at a time: a pull for a whole batch would wait for the
  // batch to fill. Once messages flow, pull whole batches.
  bool idle = true;
  while (!stop->load() && !shuttingDown.load() && !listeningStopped.load()) {
    natsMsgList list{nullptr, 0};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = natsSubscription_Fetch(&list, sub, idle ? 1 : batch, kFetchWaitMs, &jerr);
    if (s == NATS_OK) {
      idle = false;
      for (int i = 0; i < list.Count; ++i) {
        natsMsg* msg = list.Msgs[i];
        list.Msgs[i] = nullptr;
        if (stop->load() || shuttingDown.load() || listeningStopped.load()) {
          // Not handled: let the server offer it again at once.
          natsMsg_Nak(msg, nullptr);
          natsMsg_Destroy(msg);
          continue;
        }
        Error err = pool.Submit([this, &log, &subject, msg, handlerPtr] { HandleMessage(log, subject, msg, *handlerPtr); });
        if (err) natsMsg_Destroy(msg);
      }
      natsMsgList_Destroy(&list);
      continue;
    }
    natsMsgList_Destroy(&list);
    if (s == NATS_TIMEOUT) {
      idle = true;
      continue;
    }
    const std::string text = detail::NatsErrorText(s);
    if (jerr == JSConsumerNotFoundErr || s == NATS_NOT_FOUND ||
        text.find("Consumer Deleted") != std::string::npos) {
      log.Debug("consumer closed. Ending handler in multi-thread");
      break;
    }
    if (s == NATS_CONNECTION_CLOSED || s == NATS_INVALID_SUBSCRIPTION || natsConnection_IsClosed(nc)) {
      log.Debug("connection closed. Ending handler in multi-thread");
      break;
    }
    log.WithField("error", text).Error("failed get next msg from stream");
    if (!Pause(kFetchFailurePause)) break;
  }
  pool.Shutdown();
  natsSubscription_Destroy(sub);
}

void JetStreamQueue::Impl::HandleMessage(const log::Logger& log, const std::string& subject, natsMsg* msg,
                                         const RawHandler& handler) {
  // The message's own logger costs an id and a copy of the fields: made only when a line is written.
  std::optional<log::Logger> msgLogger;
  auto msgLog = [&]() -> const log::Logger& {
    if (!msgLogger) msgLogger = log.WithField("msgInternalId", RandomID());
    return *msgLogger;
  };
  const bool debug = log.Enabled(log::Level::Debug);
  if (debug) msgLog().Debug("handle message start");
  Error err;
  try {
    err = handler(std::string_view(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))));
  } catch (const std::exception& e) {
    err = Errorf("handler ended abnormally: {}", e.what());
  } catch (...) {
    err = NewError("handler ended abnormally");
  }
  if (err) msgLog().WithError(err).Error("handle message failed");
  if (debug) msgLog().Debug("handle message finished");
  if (!err) {
    if (natsStatus s = natsMsg_Ack(msg, nullptr); s != NATS_OK) {
      msgLog().WithField("error", detail::NatsErrorText(s)).Error("failed acknowledge msg");
    }
    natsMsg_Destroy(msg);
    return;
  }
  uint64_t delivered = 1;
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
    delivered = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
  }
  if (static_cast<int64_t>(delivered) >= maxDeliveries) {
    natsStatus s = natsMsg_Term(msg, nullptr);
    msgLog().WithFields({{"subject", subject}, {"deliveries", static_cast<uint64_t>(delivered)}, {"error", err.Message()}})
        .Errorf("message on subject {} dropped after {} failed deliveries", subject, delivered);
    if (s != NATS_OK) msgLog().WithField("error", detail::NatsErrorText(s)).Error("failed terminate msg");
  } else {
    auto delay = redeliveryDelay * static_cast<int64_t>(delivered);
    if (natsStatus s = natsMsg_NakWithDelay(msg, Nanos(delay) / 1000000, nullptr); s != NATS_OK) {
      msgLog().WithField("error", detail::NatsErrorText(s)).Error("failed negatively acknowledge msg");
    }
  }
  natsMsg_Destroy(msg);
}

void JetStreamQueue::Impl::Dispatch(std::shared_ptr<PendingPublish> rec) {
  const std::string name = PurifyStreamName(StreamSubject(rec->subject));
  bool known;
  {
    std::shared_lock lock(knownSubjectStreamsMu);
    known = knownSubjectStreams.contains(name);
  }
  if (known) {
    Send(std::move(rec));
    return;
  }
  Error err = publishPool->Submit([this, rec] {
    auto stream = GetSubjectEventStream(rec->subject);
    if (!stream) {
      log.Errorf("failed get subject stream, for subject: {}, with error: {}", rec->subject, stream.error().Message());
      PublishFailed(rec, stream.error().Message());
      return;
    }
    Send(rec);
  });
  if (err) PublishDone(rec, true, "the queue was closed");
}

void JetStreamQueue::Impl::Send(std::shared_ptr<PendingPublish> rec) {
  const std::string streamSubject = StreamSubject(rec->subject);
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, streamSubject.c_str(), nullptr, rec->body.data(), static_cast<int>(rec->body.size()));
  if (s != NATS_OK) {
    PublishFailed(std::move(rec), detail::NatsErrorText(s));
    return;
  }
  natsMsg* key = msg;
  {
    std::lock_guard lock(pendingMu);
    pending[key] = rec;
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = publishAckWaitMs;
  po.MsgId = rec->msgId.c_str();
  s = js_PublishMsgAsync(js, &msg, &po);
  if (s != NATS_OK) {
    {
      std::lock_guard lock(pendingMu);
      pending.erase(key);
    }
    natsMsg_Destroy(msg);
    PublishFailed(std::move(rec), detail::NatsErrorText(s));
  }
}

void JetStreamQueue::Impl::PublishFailed(std::shared_ptr<PendingPublish> rec, const std::string& error) {
  log.WithFields({{"subject", rec->subject}, {"error", error}, {"attempt", static_cast<int64_t>(rec->attempt)}})
      .Errorf("failed publish eventData, for subject: {}, with error: {}", rec->subject, error);
  if (rec->attempt >= publishAttempts || shuttingDown.load() || natsConnection_IsClosed(nc)) {
    PublishDone(rec, true, error);
    return;
  }
  auto delay = publishBackoff * (int64_t{1} << std::min(rec->attempt - 1, 20));
  ++rec->attempt;
  std::lock_guard lock(retryMu);
  retries.emplace(std::chrono::steady_clock::now() + delay, std::move(rec));
  retryCv.notify_one();
}

void JetStreamQueue::Impl::PublishDone(const std::shared_ptr<PendingPublish>& rec, bool isLost,
                                       const std::string& error) {
  if (isLost) {
    lost.fetch_add(1, std::memory_order_relaxed);
    log.WithFields({{"subject", rec->subject}, {"error", error}})
        .Errorf("eventData lost, for subject: {}, after {} publish attempts", rec->subject, rec->attempt);
    if (lossObserver) lossObserver(rec->subject);
  } else if (log.Enabled(log::Level::Trace)) {
    log.WithField("subject", rec->subject).Trace("eventData published");
  }
  std::lock_guard lock(inflightMu);
  --inflight;
  inflightCv.notify_one();
}

void JetStreamQueue::Impl::RunRetries() {
  std::unique_lock lock(retryMu);
  while (!shuttingDown.load()) {
    if (retries.empty()) {
      retryCv.wait(lock);
      continue;
    }
    auto due = retries.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      retryCv.wait_until(lock, due);
      continue;
    }
    auto rec = std::move(retries.begin()->second);
    retries.erase(retries.begin());
    lock.unlock();
    Dispatch(std::move(rec));
    lock.lock();
  }
}

JetStreamQueue::JetStreamQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

JetStreamQueue::~JetStreamQueue() { impl_->Shutdown(); }

Error JetStreamQueue::Disconnect() {
  impl_->log.Info("disconnecting from NATS server");
  natsConnection_Close(impl_->nc);
  return Error();
}

Error JetStreamQueue::ListenForEvent(std::string_view subject, model::ListenEventParams& params, RawHandler handler) {
  return impl_->Listen(subject, params, std::move(handler), false);
}

Error JetStreamQueue::ListenForEventInQueueGroup(std::string_view subject, model::ListenEventParams& params,
                                                 RawHandler handler) {
  return impl_->Listen(subject, params, std::move(handler), true);
}

Error JetStreamQueue::PublishEvent(std::string_view subject, std::string body) {
  Impl* impl = impl_.get();
  if (impl->log.Enabled(log::Level::Debug)) {
    impl->log.WithField("subject", std::string(subject)).Debug("received eventData for publish");
  }
  auto rec = std::make_shared<PendingPublish>(PendingPublish{std::string(subject), std::move(body), RandomID(), 1});
  {
    std::unique_lock lock(impl->inflightMu);
    impl->inflightCv.wait(lock, [&] { return impl->inflight < kPublishPoolSize || impl->shuttingDown.load(); });
    ++impl->inflight;
  }
  if (impl->shuttingDown.load()) {
    impl->PublishDone(rec, true, "the queue was closed");
    return Error();
  }
  impl->Dispatch(std::move(rec));
  return Error();
}

void JetStreamQueue::StopListening() {
  impl_->listeningStopped.store(true);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->loopsMu);
    threads.swap(impl_->loops);
  }
  for (auto& t : threads) t.join();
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
  auto impl = std::make_shared<JetStreamQueue::Impl>();
  impl->connName = params.Hostname + "-" + params.ServiceName;
  impl->serviceName = params.ServiceName;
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
  auto* events = new ConnEvents{impl->log, {}, {}, false};
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, impl->connName.c_str());
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, 20);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 3000);
  if (s == NATS_OK) s = natsOptions_SetReconnectJitter(opts, 0, 0);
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
  impl->events = events;
  impl->relay = new AckRelay;
  impl->relay->impl = impl.get();
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.AckHandler = OnPublishAck;
  jo.PublishAsync.AckHandlerClosure = impl->relay;
  s = natsConnection_JetStream(&impl->js, impl->nc, &jo);
  if (s != NATS_OK) {
    Error cause = detail::NatsError(s);
    impl->Shutdown();
    return Fail(Errorf("failed product jetStream from NATS connection, with error: {}", cause));
  }
  impl->isClusterMode = params.JestStreamServers.size() > 2;
  // Look-ups of streams not yet cached; never more than kPublishPoolSize are waiting, so the
  // queue never makes a publisher wait.
  impl->publishPool = std::make_unique<tasks::WorkerPool>(tasks::WorkerPool::Options{
      .name = "queue-publish", .threads = 4, .queue_capacity = kPublishPoolSize, .logger = impl->log});
  impl->maxDeliveries = std::max<int64_t>(params.FailedMessageMaxDeliveries, 1);
  impl->redeliveryDelay = params.FailedMessageRedeliveryDelay;
  impl->publishAttempts = std::max(params.PublishAttempts, 1);
  impl->publishBackoff = params.PublishRetryBackoff;
  if (params.PublishAckWait.count() > 0) impl->publishAckWaitMs = params.PublishAckWait.count();
  impl->retryThread = std::thread([raw = impl.get()] { raw->RunRetries(); });
  return std::make_unique<JetStreamQueue>(std::move(impl));
}

}  // namespace zc::queue::jetstream
