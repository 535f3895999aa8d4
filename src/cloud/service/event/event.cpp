#include "cloud/service/event/event.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "common/tasks/worker_pool.h"

namespace zc::event {

struct Bus::State {
  mutable std::shared_mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<const Handler>>, std::less<>> topics;
  log::Logger log;
  tasks::WorkerPool pool;

  explicit State(Options o)
      : log(o.logger),
        pool(tasks::WorkerPool::Options{
            .name = "event-bus", .threads = o.threads, .queue_capacity = o.queue_capacity, .logger = o.logger}) {}
};

Bus::Bus() : Bus(Options{}) {}
Bus::Bus(Options options) : st_(std::make_unique<State>(std::move(options))) {}
Bus::~Bus() {
  if (st_->pool.OnAWorker()) {
    // The last holder let the bus go from one of its handlers: that handler's thread cannot join
    // itself, so another thread stops the pool and frees it once the handler has returned.
    State* st = st_.release();
    try {
      std::thread([st] { std::unique_ptr<State>(st)->pool.Shutdown(); }).detach();
    } catch (...) {
      // No thread to be had: the state stays to the process's end, which is better than ending
      // the process here.
    }
    return;
  }
  Stop();
}

void Bus::Stop() { st_->pool.Shutdown(); }

void Bus::Subscribe(std::string_view topic, Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  std::unique_lock lock(st_->mu);
  auto it = st_->topics.find(topic);
  if (it == st_->topics.end()) it = st_->topics.emplace(std::string(topic), std::vector<std::shared_ptr<const Handler>>{}).first;
  it->second.push_back(std::move(h));
}

void Bus::Publish(std::string_view topic, std::shared_ptr<const void> payload) {
  // The list as it is now; handlers start outside the lock so that a handler may subscribe or
  // publish itself.
  std::vector<std::shared_ptr<const Handler>> handlers;
  {
    std::shared_lock lock(st_->mu);
    auto it = st_->topics.find(topic);
    if (it == st_->topics.end()) return;
    handlers = it->second;
  }
  for (auto& h : handlers) {
    Error err = st_->pool.Submit([h, payload] { (*h)(payload); });
    if (err) st_->log.WithError(err).WithField("topic", std::string(topic)).Error("event handler not started");
  }
}

size_t Bus::HandlerCount(std::string_view topic) const {
  std::shared_lock lock(st_->mu);
  auto it = st_->topics.find(topic);
  return it == st_->topics.end() ? 0 : it->second.size();
}

namespace {

template <class... Args>
void Publish(Bus& bus, std::string_view topic, Args... args) {
  bus.Publish(topic, std::make_shared<const std::tuple<Args...>>(std::move(args)...));
}

template <class... Args, class F>
Error Subscribe(Bus& bus, std::string_view topic, F fn) {
  if (!fn) return NewError("event handler is not a function");
  bus.Subscribe(topic, [fn = std::move(fn)](const std::shared_ptr<const void>& payload) {
    std::apply(fn, *static_cast<const std::tuple<Args...>*>(payload.get()));
  });
  return Error();
}

}  // namespace

void Service::PublishDomainDeleted(model::DBContext&, int64_t domainID) { Publish(*bus_, kDomainDeleted, domainID); }
Error Service::SubscribeDomainDeleted(std::function<void(int64_t)> fn) {
  return Subscribe<int64_t>(*bus_, kDomainDeleted, std::move(fn));
}
void Service::PublishDomainNodeMoved(model::DBContext&, const DomanNodeMovedInfo& info) {
  Publish(*bus_, kDomainNodeMoved, info);
}
Error Service::SubscribeDomainNodeMoved(std::function<void(const DomanNodeMovedInfo&)> fn) {
  return Subscribe<DomanNodeMovedInfo>(*bus_, kDomainNodeMoved, std::move(fn));
}
void Service::PublishDomainNodeDeleted(model::DBContext&, int64_t domainNodeID) {
  Publish(*bus_, kDomainNodeDeleted, domainNodeID);
}
Error Service::SubscribeDomainNodeDeleted(std::function<void(int64_t)> fn) {
  return Subscribe<int64_t>(*bus_, kDomainNodeDeleted, std::move(fn));
}
void Service::PublishUserDeleted(model::DBContext&, int64_t userID) { Publish(*bus_, kUserDeleted, userID); }
Error Service::SubscribeUserDeleted(std::function<void(int64_t)> fn) {
  return Subscribe<int64_t>(*bus_, kUserDeleted, std::move(fn));
}
void Service::PublishDomainBackupCreated(model::DBContext&, int64_t backupID) {
  Publish(*bus_, kDomainBackupCreated, backupID);
}
Error Service::SubscribeDomainBackupCreated(std::function<void(int64_t)> fn) {
  return Subscribe<int64_t>(*bus_, kDomainBackupCreated, std::move(fn));
}
void Service::PublishDomainRestoreTaskCreated(model::DBContext&, int64_t domainID, int64_t taskID) {
  Publish(*bus_, kDomainRestoreTaskCreated, domainID, taskID);
}
Error Service::SubscribeDomainRestoreTaskCreated(std::function<void(int64_t, int64_t)> fn) {
  return Subscribe<int64_t, int64_t>(*bus_, kDomainRestoreTaskCreated, std::move(fn));
}
void Service::PublishDomainMakeBackupTaskCreated(model::DBContext&, int64_t domainID, int64_t taskID) {
  Publish(*bus_, kDomainMakeBackupTaskCreated, domainID, taskID);
}
Error Service::SubscribeDomainMakeBackupTaskCreated(std::function<void(int64_t, int64_t)> fn) {
  return Subscribe<int64_t, int64_t>(*bus_, kDomainMakeBackupTaskCreated, std::move(fn));
}
void Service::PublishDomainNeedCreateNewConn(model::DBContext&, int64_t domainID,
                                             std::shared_ptr<const model::ConnsSet> conns) {
  Publish(*bus_, kDomainNeedCreateNewConn, domainID, std::move(conns));
}
Error Service::SubscribeDomainNeedCreateNewConn(
    std::function<void(int64_t, const std::shared_ptr<const model::ConnsSet>&)> fn) {
  return Subscribe<int64_t, std::shared_ptr<const model::ConnsSet>>(*bus_, kDomainNeedCreateNewConn, std::move(fn));
}

}  // namespace zc::event
