/*
 * Connects the job runner to the queue and keeps a message that comes again from being sent twice.
 * Each listener parses the body, settles one it cannot parse as undeliverable, and passes the rest
 * through Once. Once consults two digest caches shared by the three listeners: messages handled
 * with success, and failed tries that may be offered again. A handler learns of such a failed try
 * through a context value that TriedBefore reads. The two publish methods send notices the other
 * way over the same connection.
 */
#include "cloud/jobrunner/queue/queue.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/json/codec.h"
#include "cloud/util/queue_params.h"
#include "common/cache/lru_cache.h"
#include "common/commonutil/requestid.h"
#include "common/queue/queue.h"

namespace zc::jobrunner::queue {


// The digests of what was sent, in the shared least-recently-used cache.
class Service::Sent {
 public:
  // The SHA-256 of the three parts, each after its length (no two splits of one text meet); empty
  // when it cannot be made, which names no message.
  static std::string Of(std::string_view subject, std::string_view requestId, std::string_view body) {
    // Sized for the largest digest and cut below to the real length, 32 bytes for SHA-256.
    std::string d(EVP_MAX_MD_SIZE, '\0');
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = c && EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) == 1;
    for (std::string_view part : {subject, requestId, body}) {
      const uint64_t n = part.size();
      // The length goes in as the machine's own eight bytes, which is enough because digests are
      // compared only within this process. For "ab" and "c" the lengths are 2 and 1, for "a" and
      // "bc" 1 and 2, so the two differ.
      ok = ok && EVP_DigestUpdate(c.get(), &n, sizeof n) == 1 && EVP_DigestUpdate(c.get(), part.data(), part.size()) == 1;
    }
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(c.get(), reinterpret_cast<unsigned char*>(d.data()), &len) == 1;
    d.resize(ok ? len : 0);
    return d;
  }

  // An empty digest must not match: otherwise one failed hash would make later messages with
  // failed hashes look already sent.
  bool Seen(const std::string& digest) { return !digest.empty() && sent_.GetLive(digest) != nullptr; }
  // The default suits the sent record; Once passes kTriedKept for the tried one, 3 hours
  // converting to 180 minutes.
  void Remember(std::string digest, std::chrono::minutes kept = kSentKept) {
    if (!digest.empty()) sent_.Set(std::move(digest), true, kept);
  }

 private:
  static cache::Settings Bounds() {
    cache::Settings s;
    s.max_size = kSentMost;
    // With kSentMost at 20000 this is 2000. Each Sent object has a cache and bounds of its own.
    s.items_to_prune = kSentMost / 10;
    return s;
  }
  cache::LRUCache<bool> sent_{Bounds()};
};

namespace {

// Once writes the context value under this key and TriedBefore reads it, so both must use the same
// one.
constexpr std::string_view kTriedKey = "jobrunnerTriedBefore";

// How many delivered messages of a subject may wait for their settlement at once. A mail whose
// server puts it off waits on the queue, unsettled, until its next try; at the server's default
// (1,000) that many mails put off for good would hold back every mail behind them.
constexpr int64_t kMostWaitingMessages = 65536;

Error Listen(zc::queue::Queue& q, std::string_view subject, int64_t workers, zc::queue::EventHandler h) {
  zc::queue::model::ListenEventParams p;
  // Zero or a negative count still gives one worker.
  p.HandleInNumberThreads = workers > 0 ? workers : 1;
  p.MaxAckPending = kMostWaitingMessages;
  return q.ListenEventInQueueGroup(Context::Background(), subject, &p, std::move(h));
}

}  // namespace

Result<std::shared_ptr<Service>> Service::New(log::Logger logger, std::shared_ptr<zc::queue::QueueMetrics> metrics,
                                              const config::Config& cfg) {
  auto p = zc::queue::ParamsFromSections(cfg.App, cfg.Queue, logger, "jobrunner");
  auto q = zc::queue::NewQueueV2(std::move(p));
  if (!q) return Fail(q.error());
  std::shared_ptr<zc::queue::Queue> shared(std::move(*q));
  // Set before the service is handed out, so before it can subscribe; null leaves the connection
  // without metrics.
  if (metrics) shared->SetMetrics(std::move(metrics));
  return std::make_shared<Service>(std::move(logger), std::move(shared));
}

bool TriedBefore(const Context& ctx) {
  // A context without the value, as on a first try, gives null and so false.
  const auto* tried = ctx.ValueAs<bool>(std::string(kTriedKey));
  return tried != nullptr && *tried;
}

Service::Service(log::Logger logger, std::shared_ptr<zc::queue::Queue> q)
    : log_(std::move(logger)), q_(std::move(q)), sent_(std::make_shared<Sent>()), tried_(std::make_shared<Sent>()) {}

Error Service::Once(const log::Logger& log, Sent& sent, Sent& tried, std::string_view subject, const Context& ctx,
                    std::string_view body, const std::function<Error(const Context&)>& handle) {
  // The request id is part of the digest, so an equal body under another id is a different
  // message.
  auto digest = Sent::Of(subject, commonutil::GetRequestIdFromCtx(ctx), body);
  if (sent.Seen(digest)) {
    log.WithField("subject", std::string(subject)).Info("a message sent lately came again: it is not sent twice");
    // Returning no error settles the repeated message without calling the handler.
    return {};
  }
  Error err = handle(tried.Seen(digest) ? ctx.WithValue(std::string(kTriedKey), true) : ctx);
  if (!err) {
    // Recorded only after the handler succeeds; recording earlier would turn a retry after a
    // failure into a skipped message.
    sent.Remember(std::move(digest));
  } else if (!Is(err, zc::queue::ErrUndeliverable())) {
    // Undeliverable messages are left out because the queue settles them at once and no later try
    // will ask.
    tried.Remember(std::move(digest), kTriedKept);
  }
  return err;
}

Error Service::Disconnect() { return q_->Disconnect(); }

Error Service::OnEmail(int64_t workers, EmailHandler handler) {
  return Listen(*q_, kEmailSubject, workers,
                [log = log_, sent = sent_, tried = tried_, handler = std::move(handler)](const Context& ctx,
                                                                                        std::string_view body) {
    auto email = json::Unmarshal<model::Email>(body);
    if (!email) {
      log.WithError(email.error()).Error("cannot parse email");
      return zc::queue::Undeliverable(email.error());
    }
    // The inner lambda may capture by reference because Once calls it before returning.
    return Once(log, *sent, *tried, kEmailSubject, ctx, body, [&](const Context& c) { return handler(c, *email); });
  });
}

Error Service::OnPush(int64_t workers, PushHandler handler) {
  return Listen(*q_, kPushSubject, workers,
                [log = log_, sent = sent_, tried = tried_, handler = std::move(handler)](const Context& ctx,
                                                                                        std::string_view body) {
    auto n = json::Unmarshal<model::Notification>(body);
    if (!n) return zc::queue::Undeliverable(n.error());
    log.WithField("notification", json::Marshal(*n)).Debug("received notification event for push");
    return Once(log, *sent, *tried, kPushSubject, ctx, body, [&](const Context& c) { return handler(c, *n); });
  });
}

Error Service::OnSMS(int64_t workers, SMSHandler handler) {
  return Listen(*q_, kSMSSubject, workers,
                [log = log_, sent = sent_, tried = tried_, handler = std::move(handler)](const Context& ctx,
                                                                                        std::string_view body) {
    auto sms = json::Unmarshal<model::SMS>(body);
    if (!sms) {
      log.WithError(sms.error()).Error("cannot parse sms");
      return zc::queue::Undeliverable(sms.error());
    }
    return Once(log, *sent, *tried, kSMSSubject, ctx, body, [&](const Context& c) { return handler(c, *sms); });
  });
}

Error Service::PublishEventAddMobileDeviceToIgnoreList(const std::string& token) {
  return q_->PublishEventKept(Context::Background(), kAddToIgnoreListSubject, ToJSON(AddMobileDeviceToIgnoreListEvent{token}));
}

Error Service::PublishMobileDeviceUnregisteredEvent(const Context& ctx, const std::string& token) {
  return q_->PublishEventKept(ctx, kDeviceUnregisteredSubject, ToJSON(DeviceUnregisteredEvent{token}));
}

}  // namespace zc::jobrunner::queue
