// The back end's queue service: one publishing operation per subject the back end announces and
// one subscribing operation per subject it consumes, over the back end's one queue connection.
//
// Every subscription but OnUserSessionsEnded is a queue-group subscription of the back end's
// application name ("zezer-avivo"): each message reaches one back-end process. A message that
// cannot be decoded or whose handler fails is logged by the queue library and acknowledged all
// the same: nothing is delivered twice and nothing is retried.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/queue_events.h"
#include "cloud/model/queue_subjects.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "common/logmap.h"

namespace zc::queue {
class Queue;
}
namespace zc::metrics {
class BackendRegistry;
}
namespace zc::model {
struct Domain;
struct Email;
struct Notification;
struct SMS;
class AuditMessage;
struct DeleteDomainEvent;
}  // namespace zc::model
namespace zc::queue::model {
struct UserCreateEvent;
struct UserDeleteEvent;
struct PolicyChangeEvent;
}  // namespace zc::queue::model

namespace zc::service::queue {

template <class T>
using Handler = std::function<Error(const Context& ctx, const T& event)>;

class QueueService {
 public:
  virtual ~QueueService() = default;

  // Publishers: the envelope carries the request id of ctx; the library's result is answered.
  virtual Error PublishNotificationMsg(model::DBContext& ctx, const model::Notification& n) = 0;
  virtual Error PublishEmailNotification(model::DBContext& ctx, const model::Email& e) = 0;
  virtual Error PublishSMSNotification(model::DBContext& ctx, const model::SMS& s) = 0;
  virtual Error PublishCreateUserEvent(model::DBContext& ctx, const zc::queue::model::UserCreateEvent& e) = 0;
  virtual Error PublishDeleteUserEvent(model::DBContext& ctx, const zc::queue::model::UserDeleteEvent& e) = 0;
  virtual Error PublishRerozAuditMessage(model::DBContext& ctx, const model::AuditMessage& m) = 0;
  virtual Error PublishDomainNeedSecuritySynchronization(model::DBContext& ctx, const model::Domain& d) = 0;
  virtual Error PublishDomainNeedFaceSynchronization(model::DBContext& ctx, const std::vector<int64_t>& ids) = 0;
  virtual Error PublishDomainNeedLPRSynchronization(model::DBContext& ctx, const std::vector<int64_t>& ids) = 0;
  // Continues the request's trace in a span "backend:publishModifyContainersCommand" (attribute
  // "command") and sends that span's trace parent in the message's meta (empty without a trace).
  virtual Error PublishContainerModify(model::DBContext& ctx, model::ContainerModifyMessage m) = 0;
  // The largest message body the queue server takes, envelope and all (0 while not known).
  virtual int64_t MaxMessageBytes() const { return 0; }
  virtual Error PublishSiteGroupModify(model::DBContext& ctx, const model::DomainSiteModifyMessage& m) = 0;
  virtual Error PublishDeleteDomainEvent(model::DBContext& ctx, const model::DeleteDomainEvent& e) = 0;
  virtual Error PublishDomainPolicyChangedEvent(model::DBContext& ctx, const zc::queue::model::PolicyChangeEvent& e) = 0;

  // Subscriptions in the queue group, with `workers` handlers at once.
  virtual Error OnDomainWentOnline(int64_t workers, Handler<model::DomainWentOnline> h) = 0;
  virtual Error OnDomainNodeWentOnline(int64_t workers, Handler<model::DomainNodeWentOnline> h) = 0;
  virtual Error OnDomainNodeWentOffline(int64_t workers, Handler<model::DomainNodeWentOffline> h) = 0;
  virtual Error OnDomainSecuritySyncNeeded(int64_t workers, Handler<model::DomainNeedSecuritySync> h) = 0;
  virtual Error OnDomainFaceSyncNeeded(int64_t workers, Handler<std::vector<int64_t>> h) = 0;
  virtual Error OnDomainLPRSyncNeeded(int64_t workers, Handler<std::vector<int64_t>> h) = 0;
  virtual Error OnVSSAManagerContainerStatus(int64_t workers, Handler<model::ContainerModifyStatusEvent> h) = 0;
  virtual Error OnVMSObjectsConfigChanged(int64_t workers, Handler<model::CamerasConfigChangedEvent> h) = 0;
  // A message without a domain id answers "domain ID is not set or zero in queue data: <payload>".
  virtual Error OnZarnexDataEvents(int64_t workers, Handler<model::EventsVMS> h) = 0;
  virtual Error OnAddMobileDeviceToIgnoreListEvent(int64_t workers,
                                                   Handler<model::AddMobileDeviceToIgnoreListEvent> h) = 0;
  virtual Error OnAddMobileDeviceUnregisteredEvent(int64_t workers, Handler<model::DeviceUnregisteredEvent> h) = 0;
  // Every process on a subscription of its own, from the messages published after it: the
  // announcement's JSON as it came.
  virtual Error OnUserSessionsEnded(Handler<std::string_view> h) = 0;

  // The connection, shared with the newer service layer.
  virtual std::shared_ptr<zc::queue::Queue> GetQueue() const = 0;
};

// Opens the back end's queue connection when JetStream servers or a queue URL are set (null
// otherwise): named by the application and host names, queue groups of the application name, a
// message whose handler failed offered again up to five deliveries in all (see
// cloud/util/queue_params.h). "failed init queue: ...".
Result<std::shared_ptr<zc::queue::Queue>> OpenQueue(const cloud::config::Config& cfg, const log::Logger& log);

class Service final : public QueueService {
 public:
  // Over a connection that exists; metrics (may be null) measure every handler per subject.
  Service(std::shared_ptr<zc::queue::Queue> q, std::shared_ptr<metrics::BackendRegistry> metrics);

  Error PublishNotificationMsg(model::DBContext& ctx, const model::Notification& n) override;
  Error PublishEmailNotification(model::DBContext& ctx, const model::Email& e) override;
  Error PublishSMSNotification(model::DBContext& ctx, const model::SMS& s) override;
  Error PublishCreateUserEvent(model::DBContext& ctx, const zc::queue::model::UserCreateEvent& e) override;
  Error PublishDeleteUserEvent(model::DBContext& ctx, const zc::queue::model::UserDeleteEvent& e) override;
  Error PublishRerozAuditMessage(model::DBContext& ctx, const model::AuditMessage& m) override;
  Error PublishDomainNeedSecuritySynchronization(model::DBContext& ctx, const model::Domain& d) override;
  Error PublishDomainNeedFaceSynchronization(model::DBContext& ctx, const std::vector<int64_t>& ids) override;
  Error PublishDomainNeedLPRSynchronization(model::DBContext& ctx, const std::vector<int64_t>& ids) override;
  Error PublishContainerModify(model::DBContext& ctx, model::ContainerModifyMessage m) override;
  int64_t MaxMessageBytes() const override;
  Error PublishSiteGroupModify(model::DBContext& ctx, const model::DomainSiteModifyMessage& m) override;
  Error PublishDeleteDomainEvent(model::DBContext& ctx, const model::DeleteDomainEvent& e) override;
  Error PublishDomainPolicyChangedEvent(model::DBContext& ctx, const zc::queue::model::PolicyChangeEvent& e) override;

  Error OnDomainWentOnline(int64_t workers, Handler<model::DomainWentOnline> h) override;
  Error OnDomainNodeWentOnline(int64_t workers, Handler<model::DomainNodeWentOnline> h) override;
  Error OnDomainNodeWentOffline(int64_t workers, Handler<model::DomainNodeWentOffline> h) override;
  Error OnDomainSecuritySyncNeeded(int64_t workers, Handler<model::DomainNeedSecuritySync> h) override;
  Error OnDomainFaceSyncNeeded(int64_t workers, Handler<std::vector<int64_t>> h) override;
  Error OnDomainLPRSyncNeeded(int64_t workers, Handler<std::vector<int64_t>> h) override;
  Error OnVSSAManagerContainerStatus(int64_t workers, Handler<model::ContainerModifyStatusEvent> h) override;
  Error OnVMSObjectsConfigChanged(int64_t workers, Handler<model::CamerasConfigChangedEvent> h) override;
  Error OnZarnexDataEvents(int64_t workers, Handler<model::EventsVMS> h) override;
  Error OnAddMobileDeviceToIgnoreListEvent(int64_t workers, Handler<model::AddMobileDeviceToIgnoreListEvent> h) override;
  Error OnAddMobileDeviceUnregisteredEvent(int64_t workers, Handler<model::DeviceUnregisteredEvent> h) override;
  Error OnUserSessionsEnded(Handler<std::string_view> h) override;

  std::shared_ptr<zc::queue::Queue> GetQueue() const override { return q_; }

 private:
  std::shared_ptr<zc::queue::Queue> q_;
};

}  // namespace zc::service::queue
