// The tunnel server's side of the queue: it announces domains and VMS nodes coming online and
// nodes going offline, and hears of domain policy changes. Without a queue a logging stand-in
// takes its place and nothing leaves the process. An announcement the queue's server cannot take
// now (it is away, its store is full) is kept and sent once it can, in the order made
// (queue::Publisher::PublishEventKept): the connection it tells of has been taken already.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/model/connection.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json/record.h"
#include "common/log.h"
#include "common/queue/model.h"

namespace zc::queue {
class Queue;
}

namespace zc::zrp::server {

using PolicyChangeEvent = queue::model::PolicyChangeEvent;

class QueueService {
 public:
  virtual ~QueueService() = default;
  virtual Error Disconnect() = 0;
  // Every instance hears every event (no queue group).
  virtual Error OnDomainPolicyChanged(std::function<Error(const Context&, const PolicyChangeEvent&)> handler) = 0;
  virtual Error PublishDomainNodeWentOffline(const Context& ctx, const model::DomainInfoMsg& msg) = 0;
  virtual Error PublishDomainNodeWentOnline(const Context& ctx, const model::DomainInfoMsg& msg) = 0;
  virtual Error PublishDomainWentOnline(const Context& ctx, const model::DomainInfoMsg& msg) = 0;
};

using QueueServicePtr = std::shared_ptr<QueueService>;

// Over the program's queue connection; with none, the logging stand-in.
QueueServicePtr NewQueueService(std::shared_ptr<queue::Queue> q, log::Logger log);

// The payloads, for tests: JSON texts of the three announcements at the time now.
std::string DomainWentOnlineJSON(int64_t domain_id, const model::DomainInfoMsg& msg);
std::string DomainNodeWentOnlineJSON(int64_t domain_id, const model::DomainInfoMsg& msg);
std::string DomainNodeWentOfflineJSON(int64_t domain_id, const model::DomainInfoMsg& msg);

}  // namespace zc::zrp::server

