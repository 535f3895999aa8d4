#include "cloud/jobrunner/queue/queue.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/json/codec.h"
#include "cloud/util/queue_params.h"
#include "common/commonutil/requestid.h"
#include "common/queue/queue.h"

namespace zc::jobrunner::queue {


class Service::Sent {
 public:
  using Digest = std::array<unsigned char, 32>;

  static Digest Of(std::string_view subject, std::string_view requestId, std::string_view body) {
    Digest d{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = c && EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) == 1;
    for (std::string_view part : {subject, requestId, body}) {
      const uint64_t n = part.size();
      // Lengths first: no two splits of one text give one digest.
      ok = ok && EVP_DigestUpdate(c.get(), &n, sizeof n) == 1 && EVP_DigestUpdate(c.get(), part.data(), part.size()) == 1;
    }
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(c.get(), d.data(), &len) == 1 && len == d.size();
    if (!ok) d.fill(0);  // never seen: the digest of nothing stands for no message
    return d;
  }

  bool Seen(const Digest& d) {
    if (d == Digest{}) return false;
    std::lock_guard lock(mu_);
    Forget(std::chrono::steady_clock::now());
    return at_.contains(d);
  }

  void Remember(const Digest& d) {
    if (d == Digest{}) return;
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    Forget(now);
    if (!at_.emplace(d, now).second) return;
    order_.push_back(d);
    while (order_.size() > kSentMost) {
      at_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  struct Hash {
    size_t operator()(const Digest& d) const {
      size_t h = 0;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  void Forget(std::chrono::steady_clock::time_point now) {
    while (!order_.empty()) {
      auto it = at_.find(order_.front());
      if (it != at_.end() && now - it->second < kSentKept) break;
      if (it != at_.end()) at_.erase(it);
      order_.pop_front();
    }
  }

  std::mutex mu_;
  std::unordered_map<Digest, std::chrono::steady_clock::time_point, Hash> at_;
  std::deque<Digest> order_;  // oldest first
};

namespace {

Error Listen(zc::queue::Queue& q, std::string_view subject, int64_t workers, zc::queue::EventHandler h) {
  zc::queue::model::ListenEventParams p;
  p.HandleInNumberThreads = workers > 0 ? workers : 1;
  return q.ListenEventInQueueGroup(Context::Background(), subject, &p, std::move(h));
}

}  // namespace

Result<std::shared_ptr<Service>> Service::New(log::Logger logger, std::shared_ptr<zc::queue::QueueMetrics> metrics,
                                              const config::Config& cfg) {
  auto p = zc::queue::ParamsFromSections(cfg.App, cfg.Queue, logger, "jobrunner");
  auto q = zc::queue::NewQueueV2(std::move(p));
  if (!q) return Fail(q.error());
  std::shared_ptr<zc::queue::Queue> shared(std::move(*q));
  if (metrics) shared->SetMetrics(std::move(metrics));
  return std::make_shared<Service>(std::move(logger), std::move(shared));
}

Service::Service(log::Logger logger, std::shared_ptr<zc::queue::Queue> q)
    : log_(std::move(logger)), q_(std::move(q)), sent_(std::make_shared<Sent>()) {}

Error Service::Once(std::string_view subject, const Context& ctx, std::string_view body,
                    const std::function<Error()>& handle) {
  const auto digest = Sent::Of(subject, commonutil::GetRequestIdFromCtx(ctx), body);
  if (sent_->Seen(digest)) {
    log_.WithField("subject", std::string(subject)).Info("a message sent lately came again: it is not sent twice");
    return {};
  }
  Error err = handle();
  if (!err) sent_->Remember(digest);
  return err;
}

Error Service::Disconnect() { return q_->Disconnect(); }

Error Service::OnEmail(int64_t workers, EmailHandler handler) {
  return Listen(*q_, kEmailSubject, workers, [this, handler = std::move(handler)](const Context& ctx, std::string_view body) {
    auto email = json::Unmarshal<model::Email>(body);
    if (!email) {
      log_.WithError(email.error()).Error("cannot parse email");
      return zc::queue::Undeliverable(email.error());
    }
    return Once(kEmailSubject, ctx, body, [&] { return handler(ctx, *email); });
  });
}

Error Service::OnPush(int64_t workers, PushHandler handler) {
  return Listen(*q_, kPushSubject, workers, [this, handler = std::move(handler)](const Context& ctx, std::string_view body) {
    auto n = json::Unmarshal<model::Notification>(body);
    if (!n) return zc::queue::Undeliverable(n.error());
    log_.WithField("notification", json::Marshal(*n)).Debug("received notification event for push");
    return Once(kPushSubject, ctx, body, [&] { return handler(ctx, *n); });
  });
}

Error Service::OnSMS(int64_t workers, SMSHandler handler) {
  return Listen(*q_, kSMSSubject, workers, [this, handler = std::move(handler)](const Context& ctx, std::string_view body) {
    auto sms = json::Unmarshal<model::SMS>(body);
    if (!sms) {
      log_.WithError(sms.error()).Error("cannot parse sms");
      return zc::queue::Undeliverable(sms.error());
    }
    return Once(kSMSSubject, ctx, body, [&] { return handler(ctx, *sms); });
  });
}

Error Service::PublishEventAddMobileDeviceToIgnoreList(const std::string& token) {
  return q_->PublishEventKept(Context::Background(), kAddToIgnoreListSubject, ToJSON(AddMobileDeviceToIgnoreListEvent{token}));
}

Error Service::PublishMobileDeviceUnregisteredEvent(const Context& ctx, const std::string& token) {
  return q_->PublishEventKept(ctx, kDeviceUnregisteredSubject, ToJSON(DeviceUnregisteredEvent{token}));
}

}  // namespace zc::jobrunner::queue
