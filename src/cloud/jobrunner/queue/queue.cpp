#include "cloud/jobrunner/queue/queue.h"

#include "common/json/codec.h"
#include "cloud/util/queue_params.h"
#include "common/queue/queue.h"

namespace zc::jobrunner::queue {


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

Service::Service(log::Logger logger, std::shared_ptr<zc::queue::Queue> q) : log_(std::move(logger)), q_(std::move(q)) {}

Error Service::Disconnect() { return q_->Disconnect(); }

Error Service::OnEmail(int64_t workers, EmailHandler handler) {
  return Listen(*q_, kEmailSubject, workers, [this, handler = std::move(handler)](const Context& ctx, std::string_view body) {
    auto email = json::Unmarshal<model::Email>(body);
    if (!email) {
      log_.WithError(email.error()).Error("cannot parse email");
      return zc::queue::Undeliverable(email.error());
    }
    return handler(ctx, *email);
  });
}

Error Service::OnPush(int64_t workers, PushHandler handler) {
  return Listen(*q_, kPushSubject, workers, [this, handler = std::move(handler)](const Context& ctx, std::string_view body) {
    auto n = json::Unmarshal<model::Notification>(body);
    if (!n) return zc::queue::Undeliverable(n.error());
    log_.WithField("notification", json::Marshal(*n)).Debug("received notification event for push");
    return handler(ctx, *n);
  });
}

Error Service::OnSMS(int64_t workers, SMSHandler handler) {
  return Listen(*q_, kSMSSubject, workers, [this, handler = std::move(handler)](const Context& ctx, std::string_view body) {
    auto sms = json::Unmarshal<model::SMS>(body);
    if (!sms) {
      log_.WithError(sms.error()).Error("cannot parse sms");
      return zc::queue::Undeliverable(sms.error());
    }
    return handler(ctx, *sms);
  });
}

Error Service::PublishEventAddMobileDeviceToIgnoreList(const std::string& token) {
  return q_->PublishEventKept(Context::Background(), kAddToIgnoreListSubject, ToJSON(AddMobileDeviceToIgnoreListEvent{token}));
}

Error Service::PublishMobileDeviceUnregisteredEvent(const Context& ctx, const std::string& token) {
  return q_->PublishEventKept(ctx, kDeviceUnregisteredSubject, ToJSON(DeviceUnregisteredEvent{token}));
}

}  // namespace zc::jobrunner::queue
