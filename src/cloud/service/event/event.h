// The in-process event bus of the back end: services announce a change on a topic and every
// handler subscribed to that topic reacts on a task of its own. Nothing leaves the process and
// nothing is stored: events between processes travel over the queue (cloud/service/queue).
//
// Publishing never waits for a handler and does not learn how it went; each handler makes its own
// request context and logs its own outcome. A handler runs once per publication for each time it
// was subscribed, concurrently with the publisher, with other handlers and with later runs of
// itself. Payload records are shared with the handlers: publishers must not change them after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/connection.h"
#include "common/error.h"
#include "common/log.h"
#include "common/time/time.h"

namespace zc::event {

inline constexpr std::string_view kDomainDeleted = "domain.deleted";
inline constexpr std::string_view kDomainNodeMoved = "domain.node.moved";
inline constexpr std::string_view kDomainNodeDeleted = "domain.node.deleted";
inline constexpr std::string_view kUserDeleted = "user.deleted";
inline constexpr std::string_view kDomainBackupCreated = "domain.backup.created";
inline constexpr std::string_view kDomainRestoreTaskCreated = "domain.restore.task.created";
inline constexpr std::string_view kDomainMakeBackupTaskCreated = "domain.make.backup.task.created";
inline constexpr std::string_view kDomainNeedCreateNewConn = "domain.need.create.new.conn";

struct DomanNodeMovedInfo {
  int64_t DomainNodeID = 0;
  int64_t OldParentDomainNodeID = 0;
  int64_t NewParentDomainNodeID = 0;
  // When the move was made, within its transaction under the domain tree's lock: a binding to the
  // old parent made or ended after it (between the commit and a handler's run) is none of the
  // moved node's. Zero: the bindings are taken as they are when handled.
  Time MovedAt{};
};

// A topic table of handler lists; each publication starts every handler listed at that moment on
// the bus's worker threads. Handlers that throw are logged; the bus goes on.
class Bus {
 public:
  struct Options {
    // Handlers that may run at once; more wait their turn (a handler that blocks holds one).
    size_t threads = 16;
    // Handler runs that may wait; a publisher waits only when this many are queued.
    size_t queue_capacity = 1 << 16;
    log::Logger logger = log::StandardLogger();
  };
  using Handler = std::function<void(const std::shared_ptr<const void>& payload)>;

  Bus();
  explicit Bus(Options options);
  ~Bus();  // runs what is queued, then joins (from another thread when a handler lets it go)
  // Runs what is queued and joins the workers; a later publication starts nothing (it is logged).
  // The program stops its bus before the services that subscribed go, since their handlers reach
  // into them.
  void Stop();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void Subscribe(std::string_view topic, Handler handler);
  void Publish(std::string_view topic, std::shared_ptr<const void> payload);
  // Handlers on the topic now.
  size_t HandlerCount(std::string_view topic) const;

  struct State;

 private:
  std::unique_ptr<State> st_;
};

// What services use of the bus: one publish and one subscribe operation per topic. The request
// context of a publication is not used (a subscriber may run before the publisher's transaction
// ends); subscribing cannot fail with these typed operations, the error is kept for the form.
class EventService {
 public:
  virtual ~EventService() = default;
  virtual void PublishDomainDeleted(model::DBContext& ctx, int64_t domainID) = 0;
  virtual Error SubscribeDomainDeleted(std::function<void(int64_t domainID)> fn) = 0;
  virtual void PublishDomainNodeMoved(model::DBContext& ctx, const DomanNodeMovedInfo& info) = 0;
  virtual Error SubscribeDomainNodeMoved(std::function<void(const DomanNodeMovedInfo&)> fn) = 0;
  virtual void PublishDomainNodeDeleted(model::DBContext& ctx, int64_t domainNodeID) = 0;
  virtual Error SubscribeDomainNodeDeleted(std::function<void(int64_t domainNodeID)> fn) = 0;
  virtual void PublishUserDeleted(model::DBContext& ctx, int64_t userID) = 0;
  virtual Error SubscribeUserDeleted(std::function<void(int64_t userID)> fn) = 0;
  virtual void PublishDomainBackupCreated(model::DBContext& ctx, int64_t backupID) = 0;
  virtual Error SubscribeDomainBackupCreated(std::function<void(int64_t backupID)> fn) = 0;
  virtual void PublishDomainRestoreTaskCreated(model::DBContext& ctx, int64_t domainID, int64_t taskID) = 0;
  virtual Error SubscribeDomainRestoreTaskCreated(std::function<void(int64_t domainID, int64_t taskID)> fn) = 0;
  virtual void PublishDomainMakeBackupTaskCreated(model::DBContext& ctx, int64_t domainID, int64_t taskID) = 0;
  virtual Error SubscribeDomainMakeBackupTaskCreated(std::function<void(int64_t domainID, int64_t taskID)> fn) = 0;
  virtual void PublishDomainNeedCreateNewConn(model::DBContext& ctx, int64_t domainID,
                                              std::shared_ptr<const model::ConnsSet> conns) = 0;
  virtual Error SubscribeDomainNeedCreateNewConn(
      std::function<void(int64_t domainID, const std::shared_ptr<const model::ConnsSet>& conns)> fn) = 0;
};

class Service final : public EventService {
 public:
  explicit Service(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  void PublishDomainDeleted(model::DBContext& ctx, int64_t domainID) override;
  Error SubscribeDomainDeleted(std::function<void(int64_t)> fn) override;
  void PublishDomainNodeMoved(model::DBContext& ctx, const DomanNodeMovedInfo& info) override;
  Error SubscribeDomainNodeMoved(std::function<void(const DomanNodeMovedInfo&)> fn) override;
  void PublishDomainNodeDeleted(model::DBContext& ctx, int64_t domainNodeID) override;
  Error SubscribeDomainNodeDeleted(std::function<void(int64_t)> fn) override;
  void PublishUserDeleted(model::DBContext& ctx, int64_t userID) override;
  Error SubscribeUserDeleted(std::function<void(int64_t)> fn) override;
  void PublishDomainBackupCreated(model::DBContext& ctx, int64_t backupID) override;
  Error SubscribeDomainBackupCreated(std::function<void(int64_t)> fn) override;
  void PublishDomainRestoreTaskCreated(model::DBContext& ctx, int64_t domainID, int64_t taskID) override;
  Error SubscribeDomainRestoreTaskCreated(std::function<void(int64_t, int64_t)> fn) override;
  void PublishDomainMakeBackupTaskCreated(model::DBContext& ctx, int64_t domainID, int64_t taskID) override;
  Error SubscribeDomainMakeBackupTaskCreated(std::function<void(int64_t, int64_t)> fn) override;
  void PublishDomainNeedCreateNewConn(model::DBContext& ctx, int64_t domainID,
                                      std::shared_ptr<const model::ConnsSet> conns) override;
  Error SubscribeDomainNeedCreateNewConn(
      std::function<void(int64_t, const std::shared_ptr<const model::ConnsSet>&)> fn) override;

  Bus& GetBus() { return *bus_; }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace zc::event
