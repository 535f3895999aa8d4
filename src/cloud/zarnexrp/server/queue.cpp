#include "cloud/zarnexrp/server/queue.h"

#include <charconv>

#include "common/json/codec.h"
#include "cloud/model/queue_events.h"
#include "cloud/model/queue_subjects.h"
#include "common/queue/queue.h"
#include "common/time/time.h"

namespace zc::zrp::server {

namespace {

using model::DomainNodeWentOffline;
using model::DomainNodeWentOnline;
using model::DomainWentOnline;

// The current time in UTC cut down to whole microseconds.
Time NowMicros() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return Time::FromUnixNano(us.count() * 1000);
}

Result<int64_t> ParseDomainID(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Fail(Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", s));
  }
  return v;
}

std::string NodeName(const model::DomainInfoMsg& m) { return model::VMSInfo::GetNodeName(m.VMSInfo.get()); }

class NatsQueueService final : public QueueService {
 public:
  NatsQueueService(std::shared_ptr<queue::Queue> q, log::Logger log) : q_(std::move(q)), log_(std::move(log)) {}

  // The connection is the back end's, which the tunnel server is given: the back end's requests
  // still publish on it while the tunnel server stops, and the back end closes it at its own stop,
  // once they have ended.
  Error Disconnect() override { return {}; }

  Error OnDomainPolicyChanged(std::function<Error(const Context&, const PolicyChangeEvent&)> handler) override {
    queue::model::ListenEventParams params;
    params.HandleInNumberThreads = 1;
    return q_->ListenEvent(Context(), queue::model::PolicyChangeSubject, &params,
                           [handler](const Context& ctx, std::string_view body) -> Error {
                             PolicyChangeEvent ev;
                             // A payload that does not read never will: the queue drops it at
                             // once rather than handing it again.
                             if (auto err = queue::model::FromJSON(body, ev); err) {
                               return queue::Undeliverable(
                                   Errorf("cannot parse PolicyChangeEvent event with error: {}", err));
                             }
                             return handler(ctx, ev);
                           });
  }

  Error PublishDomainWentOnline(const Context& ctx, const model::DomainInfoMsg& m) override {
    auto id = ParseDomainID(m.DomainID);
    if (!id) return id.error();
    return q_->PublishEventKept(ctx, service::queue::kDomainWentOnlineSubject, DomainWentOnlineJSON(*id, m));
  }
  Error PublishDomainNodeWentOnline(const Context& ctx, const model::DomainInfoMsg& m) override {
    auto id = ParseDomainID(m.DomainID);
    if (!id) return id.error();
    return q_->PublishEventKept(ctx, service::queue::kDomainNodeWentOnlineSubject, DomainNodeWentOnlineJSON(*id, m));
  }
  Error PublishDomainNodeWentOffline(const Context& ctx, const model::DomainInfoMsg& m) override {
    auto id = ParseDomainID(m.DomainID);
    if (!id) return id.error();
    return q_->PublishEventKept(ctx, service::queue::kDomainNodeWentOfflineSubject, DomainNodeWentOfflineJSON(*id, m));
  }

 private:
  std::shared_ptr<queue::Queue> q_;
  log::Logger log_;
};

class LoggingQueueService final : public QueueService {
 public:
  explicit LoggingQueueService(log::Logger log) : log_(std::move(log)) {}
  Error Disconnect() override { return {}; }
  Error OnDomainPolicyChanged(std::function<Error(const Context&, const PolicyChangeEvent&)>) override { return {}; }
  Error PublishDomainWentOnline(const Context&, const model::DomainInfoMsg& m) override {
    log_.WithField("domainID", json::Marshal(m)).Debug("PublishDomainWentOnline");
    return {};
  }
  Error PublishDomainNodeWentOffline(const Context&, const model::DomainInfoMsg& m) override {
    log_.WithField("domainID", json::Marshal(m)).Debug("PublishDomainNodeWentOffline");
    return {};
  }
  Error PublishDomainNodeWentOnline(const Context&, const model::DomainInfoMsg&) override { return {}; }

 private:
  log::Logger log_;
};

}  // namespace

std::string DomainWentOnlineJSON(int64_t domain_id, const model::DomainInfoMsg& m) {
  DomainWentOnline ev{domain_id, m.VMSInfo ? m.VMSInfo->Version : model::VMSVersionInfo{}, NowMicros(), NodeName(m)};
  return model::ToJSON(ev);
}
std::string DomainNodeWentOnlineJSON(int64_t domain_id, const model::DomainInfoMsg& m) {
  DomainNodeWentOnline ev{domain_id, NodeName(m), model::AgentVersionInfo::GetVersion(m.AgentVersion.get())};
  return model::ToJSON(ev);
}
std::string DomainNodeWentOfflineJSON(int64_t domain_id, const model::DomainInfoMsg& m) {
  DomainNodeWentOffline ev{domain_id, NowMicros(), NodeName(m)};
  return model::ToJSON(ev);
}

QueueServicePtr NewQueueService(std::shared_ptr<queue::Queue> q, log::Logger log) {
  if (q) return std::make_shared<NatsQueueService>(std::move(q), std::move(log));
  return std::make_shared<LoggingQueueService>(std::move(log));
}

}  // namespace zc::zrp::server

