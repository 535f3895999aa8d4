/*
 * Carries queue traffic over one NATS Streaming connection held in StanQueue::Impl. NewSTANQueueV2
 * makes the connection, and both listen calls go through Impl::Subscribe, which turns the caller's
 * params into library options and hands the library a SubCtx as closure. Messages then reach
 * OnMessage, which runs the handler and acknowledges on success. Publishing blocks until the
 * server answers. Handles and contexts pile up in Impl until its destructor, which has to close
 * the connection before it frees them.
 */
#include "common/queue/stan.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/fiber/fiber.h"
#include "common/queue/nats_util.h"
#include "common/strings.h"

namespace zc::queue::stan {

namespace {

// 1200 s is 20 minutes, passed to the library as 1,200,000 ms. A handler still running after that
// can see its message delivered a second time, so handlers should bear repeats.
constexpr std::chrono::seconds kAckWait{1200};

// What a subscription's message handler needs; owned by the queue, which outlives the
// subscription.
struct SubCtx {
  std::string subject;
  RawHandler handler;
  log::Logger log;
};

// Called by the library for a message of either kind of subscription. The handler gets a view into
// msg, valid only until stanMsg_Destroy below, so it must copy what it keeps.
void OnMessage(stanConnection*, stanSubscription* sub, const char* channel, stanMsg* msg, void* closure) {
  auto* ctx = static_cast<SubCtx*>(closure);
  Error err;
  try {
    err = ctx->handler(std::string_view(stanMsg_GetData(msg), static_cast<size_t>(stanMsg_GetDataLength(msg))));
  } catch (const std::exception& e) {
    // The caller is C code, which an exception must not unwind through. A throw becomes an error
    // and, like a returned one, leaves the message unacknowledged.
    err = Errorf("handler ended abnormally: {}", e.what());
  } catch (...) {
    err = NewError("handler ended abnormally");
  }
  if (err) {
    ctx->log.WithFields({{"channel", ctx->subject}, {"error", err.Message()}}).Error("error handling event");
  } else if (natsStatus s = stanSubscription_AckMsg(sub, msg); s != NATS_OK) {
    ctx->log.WithFields({{"channel", ctx->subject}, {"error", detail::NatsErrorText(s)}})
        .Error("failed acknowledge event");
  }
  stanMsg_Destroy(msg);
}

// The standard log's form: date and time, then the text; the process then ends.
void OnConnectionLost(stanConnection*, const char* errorTxt, void*) {
  // Without an error text nothing is printed and the process goes on.
  if (errorTxt == nullptr) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s [stan connect lost] %s\n", stamp, errorTxt);
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers, so the queue is not torn down from inside its
  // own connection's callback.
  std::_Exit(1);
}

}  // namespace

// The server accepts one live connection per client ID, so two processes with the same service
// name and hostname cannot be connected together.
std::string ClientID(std::string_view serviceName, std::string_view hostname) {
  return std::string(serviceName) + "-" + std::string(hostname);
}

// The name must stay the same between runs: the server keeps the group's position under it. For
// example, "billing" and "order.paid" give "billing-order.paid".
std::string DurableName(std::string_view serviceName, std::string_view subject) {
  return std::string(serviceName) + "-" + std::string(subject);
}

SubscribeSettings GetSubscribeOptions(model::ListenEventParams& params, std::string_view durableName) {
  if (params.EventsBatchSizeCount == 0) params.EventsBatchSizeCount = defaultBatchSize;
  SubscribeSettings s;
  s.maxInflight = params.EventsBatchSizeCount;
  s.ackWait = kAckWait;
  s.deliverAllAvailable = params.EventsDeliverPolicy == model::DeliverAllPolicy;
  s.durableName = std::string(durableName);
  s.manualAck = true;
  return s;
}

struct StanQueue::Impl {
  // Guards singleSubs only; allSubs and contexts have allMu.
  std::mutex mu;
  std::string serviceName;
  stanConnection* sc = nullptr;
  log::Logger log;
  std::vector<stanSubscription*> singleSubs;

  // Every subscription made (closed or not) with its handler context, released at the end.
  std::mutex allMu;
  std::vector<stanSubscription*> allSubs;
  std::vector<std::unique_ptr<SubCtx>> contexts;

  ~Impl() {
    if (sc != nullptr) {
      // Closing comes first, then the subscriptions, then the connection. The contexts are
      // members, so they are freed only after this body ends and outlive the handles that point to
      // them.
      stanConnection_Close(sc);
      std::lock_guard lock(allMu);
      for (auto* sub : allSubs) stanSubscription_Destroy(sub);
      allSubs.clear();
      stanConnection_Destroy(sc);
      sc = nullptr;
    }
  }

  Result<stanSubscription*> Subscribe(std::string_view subject, model::ListenEventParams& params,
                                      const RawHandler& handler, const std::string& durable, const char* group) {
    SubscribeSettings settings = GetSubscribeOptions(params, durable);
    stanSubOptions* opts = nullptr;
    natsStatus s = stanSubOptions_Create(&opts);
    // Each step runs only while s is still NATS_OK, so the first failure skips the rest and is the
    // one reported.
    if (s == NATS_OK) s = stanSubOptions_SetMaxInflight(opts, static_cast<int>(settings.maxInflight));
    if (s == NATS_OK) s = stanSubOptions_SetAckWait(opts, std::chrono::milliseconds(settings.ackWait).count());
    // Matters when the server first sees a durable name; later the durable's stored position
    // decides where delivery starts.
    if (s == NATS_OK && settings.deliverAllAvailable) s = stanSubOptions_DeliverAllAvailable(opts);
    if (s == NATS_OK && !settings.durableName.empty()) {
      s = stanSubOptions_SetDurableName(opts, settings.durableName.c_str());
    }
    // In automatic mode the library would acknowledge by itself, even a message whose handler
    // failed.
    if (s == NATS_OK) s = stanSubOptions_SetManualAckMode(opts, settings.manualAck);
    // On the heap, so the address given to the library holds when the contexts vector grows. If
    // subscribing fails, ctx is freed on return.
    auto ctx = std::make_unique<SubCtx>(SubCtx{std::string(subject), handler, log});
    stanSubscription* sub = nullptr;
    const std::string channel(subject);
    if (s == NATS_OK) {
      s = group == nullptr ? stanConnection_Subscribe(&sub, sc, channel.c_str(), OnMessage, ctx.get(), opts)
                           : stanConnection_QueueSubscribe(&sub, sc, channel.c_str(), group, OnMessage, ctx.get(), opts);
    }
    stanSubOptions_Destroy(opts);
    if (s != NATS_OK) return Fail(detail::NatsError(s));
    std::lock_guard lock(allMu);
    allSubs.push_back(sub);
    contexts.push_back(std::move(ctx));
    return sub;
  }
};

StanQueue::StanQueue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
StanQueue::~StanQueue() = default;

Error StanQueue::Disconnect() {
  // Only closes; the memory of the connection and its subscriptions stays until Impl is destroyed.
  natsStatus s = stanConnection_Close(impl_->sc);
  return s == NATS_OK ? Error() : detail::NatsError(s);
}

Error StanQueue::ListenForEventInQueueGroup(std::string_view subject, model::ListenEventParams& params,
                                            RawHandler handler) {
  impl_->log.WithFields({{"subject", std::string(subject)}, {"handleInNumberThreads", params.HandleInNumberThreads}})
      .Debug("queue.ListenFor called");
  if (params.HandleInNumberThreads < 1) return NewError("handleInNumberThreads must be >= 1");
  const std::string durable = DurableName(impl_->serviceName, subject);
  // Subscriptions sharing one durable name and group split the messages between them. With
  // HandleInNumberThreads 3 and EventsBatchSizeCount 0, three are opened with one message in
  // flight each, so up to three are out at once.
  for (int64_t i = 0; i < params.HandleInNumberThreads; ++i) {
    auto sub = impl_->Subscribe(subject, params, handler, durable, impl_->serviceName.c_str());
    if (!sub) return sub.error();
  }
  return Error();
}

Error StanQueue::ListenForEvent(std::string_view subject, model::ListenEventParams& params, RawHandler handler) {
  impl_->log.WithField("subject", std::string(subject)).Debug("queue.ListenEvent called");
  // The empty durable name and null group choose a plain subscription, which gets its own copy of
  // each message.
  auto sub = impl_->Subscribe(subject, params, handler, {}, nullptr);
  if (!sub) return Errorf("failed stan subscribe on event, with error: {}", sub.error());
  std::lock_guard lock(impl_->mu);
  impl_->singleSubs.push_back(*sub);
  return Error();
}

// The streaming server's acknowledgement is awaited by the publish itself (on the worker pool of
// a fiber's loop). The publish reads the body there while its fiber waits, so it takes a copy
// first: the caller's bytes may be a buffer of the thread that another fiber writes meanwhile.
Publication StanQueue::PublishAsync(const Context&, std::string_view subject, std::string_view body) {
  const std::string channel(subject);
  const std::string data(body);
  // Capturing by reference works because RunBlocking hands back the status only once the publish
  // has ended.
  natsStatus s = fiber::RunBlocking(
      [&] { return stanConnection_Publish(impl_->sc, channel.c_str(), data.data(), static_cast<int>(data.size())); });
  // The outcome is already known here, so the Publication is built from it rather than from a
  // pending acknowledgement.
  return Publication(s == NATS_OK ? Error() : detail::NatsError(s));
}

void StanQueue::UnsubscribeNonGroup() {
  std::lock_guard lock(impl_->mu);
  for (auto* sub : impl_->singleSubs) {
    // Closed but not destroyed: allSubs still holds the pointer, and ~Impl frees it. A failed
    // close is logged and the loop goes on.
    if (natsStatus s = stanSubscription_Close(sub); s != NATS_OK) {
      impl_->log.WithFields({{"subscription", fmt::format("{}", static_cast<const void*>(sub))},
                             {"error", detail::NatsErrorText(s)}})
          .Error("failed close subscription");
    }
  }
  impl_->singleSubs.clear();
}

Result<std::unique_ptr<StanQueue>> NewSTANQueueV2(NewSTANQueueParams params) {
  if (params.ServiceName.empty()) return Fail(Errorf("failed validate params: {}", NewError("serviceName is required")));
  if (params.StanURL.empty()) return Fail(Errorf("failed validate params: {}", NewError("stanURL is required")));
  // The URL is logged only through RedactedQueueURL, as it can carry credentials.
  params.Logger.WithField("queueType", "stan")
      .WithFields({{"serviceName", params.ServiceName},
                   {"hostname", params.Hostname},
                   {"stanUrl", RedactedQueueURL(params.StanURL)},
                   {"clusterId", params.StanClusterID},
                   {"tlsEnabled", params.TLSEnable},
                   {"tlsSkipVerify", params.TLSSkipVerify}})
      .Debug("try init stan queue");

  stanConnOptions* opts = nullptr;
  natsOptions* nopts = nullptr;
  natsStatus s = stanConnOptions_Create(&opts);
  if (s == NATS_OK) s = stanConnOptions_SetURL(opts, params.StanURL.c_str());
  if (s == NATS_OK) s = stanConnOptions_SetConnectionLostHandler(opts, OnConnectionLost, nullptr);
  // Separate NATS options are made only for TLS; otherwise nopts stays null and the URL set above
  // is enough.
  if (s == NATS_OK && params.TLSEnable) {
    s = natsOptions_Create(&nopts);
    if (s == NATS_OK) s = natsOptions_SetURL(nopts, params.StanURL.c_str());
    if (s == NATS_OK) s = detail::ApplyTLS(nopts, true, params.TLSSkipVerify);
    if (s == NATS_OK) s = stanConnOptions_SetNATSOptions(opts, nopts);
  }
  auto impl = std::make_unique<StanQueue::Impl>();
  impl->serviceName = params.ServiceName;
  impl->log = params.Logger;
  const std::string clientID = ClientID(params.ServiceName, params.Hostname);
  if (s == NATS_OK) s = stanConnection_Connect(&impl->sc, params.StanClusterID.c_str(), clientID.c_str(), opts);
  Error cause = s == NATS_OK ? Error() : detail::NatsError(s);
  stanConnOptions_Destroy(opts);
  natsOptions_Destroy(nopts);
  if (cause) {
    // Makes ~Impl skip its teardown, as there is no connection to close.
    impl->sc = nullptr;
    return Fail(Errorf("failed connect to stan: {}", cause));
  }
  return std::make_unique<StanQueue>(std::move(impl));
}

}  // namespace zc::queue::stan
