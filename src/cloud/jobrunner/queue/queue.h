// The job runner's side of the queue: its own connection (client and queue group "jobrunner"),
// the notification subjects it consumes and the two notices it sends to the back end.
//
// Every subscription is a queue-group subscription: each message reaches one job runner. A
// handler's error is logged by the queue library and the message offered again, up to the
// library's most deliveries, unless the error carries zc::ErrUnavailable (a server of the sender
// was away), which keeps the message offered until it is handled, or queue::ErrUndeliverable,
// which settles it at once.
//
// The two notices tell of a push already answered by its push service: nobody would send them
// again, so one the queue's server cannot take now (it is away, its store is full) is kept and
// sent once it can (zc::queue::Publisher::PublishEventKept); the back end then forgets the
// device or ignores its key as if the server had been there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/jobrunner/config/config.h"
#include "cloud/model/email.h"
#include "cloud/model/queue_events.h"
#include "cloud/model/queue_subjects.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::queue {
class Queue;
class QueueMetrics;
}  // namespace zc::queue

namespace zc::jobrunner::queue {

using zc::service::queue::kAddToIgnoreListSubject;
using zc::service::queue::kDeviceUnregisteredSubject;
using zc::service::queue::kEmailSubject;
using zc::service::queue::kEventsSubject;
using zc::service::queue::kPushSubject;
using zc::service::queue::kSMSSubject;

using zc::model::AddMobileDeviceToIgnoreListEvent;
using zc::model::DeviceUnregisteredEvent;

using EmailHandler = std::function<Error(const Context&, const model::Email&)>;

// Whether this process handed the message of ctx (a handler's context) to its handler before, and
// that try failed but was to be made again (a server of the sender was away, say): a later try of
// a mail already admitted by the global limit.
bool TriedBefore(const Context& ctx);
using PushHandler = std::function<Error(const Context&, const model::Notification&)>;
using SMSHandler = std::function<Error(const Context&, const model::SMS&)>;

// What the senders use of the queue.
class QueueService {
 public:
  virtual ~QueueService() = default;
  virtual Error Disconnect() = 0;
  virtual Error OnEmail(int64_t workers, EmailHandler handler) = 0;
  virtual Error OnPush(int64_t workers, PushHandler handler) = 0;
  virtual Error OnSMS(int64_t workers, SMSHandler handler) = 0;
  // On a background context: the envelope's request id is empty.
  virtual Error PublishEventAddMobileDeviceToIgnoreList(const std::string& token) = 0;
  // With ctx, whose request id the envelope carries.
  virtual Error PublishMobileDeviceUnregisteredEvent(const Context& ctx, const std::string& token) = 0;
};

class Service final : public QueueService {
 public:
  // Opens the connection ("failed init queue: <cause>") and measures handlers with metrics.
  static Result<std::shared_ptr<Service>> New(log::Logger logger, std::shared_ptr<zc::queue::QueueMetrics> metrics,
                                              const config::Config& cfg);
  // Over a connection made elsewhere (tests).
  Service(log::Logger logger, std::shared_ptr<zc::queue::Queue> q);

  Error Disconnect() override;
  Error OnEmail(int64_t workers, EmailHandler handler) override;
  Error OnPush(int64_t workers, PushHandler handler) override;
  Error OnSMS(int64_t workers, SMSHandler handler) override;
  Error PublishEventAddMobileDeviceToIgnoreList(const std::string& token) override;
  Error PublishMobileDeviceUnregisteredEvent(const Context& ctx, const std::string& token) override;

  zc::queue::Queue& Queue() { return *q_; }

  // The deliveries this process sent lately, by a digest of the message's envelope (its request id
  // and its body): a message handed again after it was sent (a queue server killed before it kept
  // the acknowledgement delivers it again) is settled without being sent twice. Kept for
  // kSentKept, at most kSentMost of them.
  class Sent;
  static constexpr std::chrono::minutes kSentKept{15};
  static constexpr size_t kSentMost = 20000;

 private:
  // The messages whose handling failed and was to be tried again, kept as long as the queue's
  // server keeps a message (3 hours), at most kSentMost of them.
  static constexpr std::chrono::hours kTriedKept{3};

  // handle, unless the same message was sent lately; remembered once handle succeeds, and as
  // tried when it fails but is to be tried again (handle's context then tells TriedBefore). The
  // listeners hold the logger and the records of what was sent and tried themselves: a delivery
  // still being handled when the service goes (the queue's loops end after it) finds them there.
  static Error Once(const log::Logger& log, Sent& sent, Sent& tried, std::string_view subject, const Context& ctx,
                    std::string_view body, const std::function<Error(const Context&)>& handle);

  log::Logger log_;
  std::shared_ptr<zc::queue::Queue> q_;
  std::shared_ptr<Sent> sent_;
  std::shared_ptr<Sent> tried_;
};


}  // namespace zc::jobrunner::queue
