// The world of the messaging tests: one database per test binary with users, domains, their
// trees, policies and subscriptions; the back end's queue service on the loopback nats-server; a
// capture of what reaches the notification subjects; a configuration with a template for every
// mail kind and locale.
//
//   users    101 Anna (anna@example.com, ru, VMS login anna.vms, +70010000001, Europe/Moscow)
//            102 Ben  (ben@example.com, en, ben.vms, +10020000002, America/New_York)
//            103 Chen (chen@example.com, zh, chen.vms, +86003000003, Asia/Shanghai)
//            104 Dora (dora@example.com, de, dora.vms): no role anywhere
//            105 Eve  (Eve@Example.com, pt): live; 106 the same address, deleted, locale ko
//   domains  201 North (mail limit 2 a day), 202 South, 203 Gone (deleted)
//   policies Anna, Ben and Chen on North; Chen on South (role 1, direct policies too)
//   sites    301 HQ and 302 Yard of North
//   subscriptions of North: Anna e-mail (detectors, disconnections), Ben e-mail (detectors),
//            Chen SMS (disconnections), Dora SMS (detectors and disconnections)
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/user.h"
#include "cloud/store/postgres/store.h"
#include "common/log.h"
#include "capture_log.h"

namespace zc::queue {
class Queue;
}
namespace zc::service::queue {
class QueueService;
}

namespace zc::messaging::testing {

inline constexpr int64_t kAnna = 101, kBen = 102, kChen = 103, kDora = 104, kEve = 105;
inline constexpr int64_t kNorth = 201, kSouth = 202, kGone = 203;

class World {
 public:
  static World& Get();
  std::shared_ptr<store::Store> store;
  // A fresh context without a transaction.
  std::shared_ptr<appcontext::AppContext> Ctx() const;
  model::Domain Domain(int64_t id) const;
  model::User User(int64_t id) const;
  // Raw SQL, committed.
  void Sql(const std::string& sql) const;
  // A live registration of a phone (bundle "com.example.app", message type "both"), saved in the
  // store.
  model::UserDevice Device(int64_t user, int64_t domain, std::string_view type, std::string token,
                           std::string locale = "en", std::string tz = "", std::string serverID = "901") const;

 private:
  World() = default;
};

// Templates "<locale>/<kind>.html" for every kind and locale, the subject prefix empty, the
// unsubscribe key, the base path "https://cloud.test" and the SMS templates "sms-en"/"sms-ru".
cloud::config::Config MessagingConfig();

// The nats-server of this test process: the subjects of mails, pushes and device notices are
// fixed, and on the shared server a job runner of another test would take them.
const std::string& NatsURL();

// A connection of the back end's own, to this process's nats-server or the one at url.
std::shared_ptr<zc::queue::Queue> BackendConnection();
std::shared_ptr<zc::queue::Queue> BackendConnection(const std::string& url);
// The back end's queue service on a connection of its own.
std::shared_ptr<service::queue::QueueService> BackendQueue();
std::shared_ptr<service::queue::QueueService> BackendQueue(const std::string& url);

// A subscriber of its own on this process's nats-server (a consumer no other process shares) that keeps the payloads (JSON)
// published on its subjects after it started.
class Capture {
 public:
  explicit Capture(std::vector<std::string> subjects);
  ~Capture();
  std::vector<std::string> On(std::string_view subject) const;
  // The payloads on subject that hold marker, once there are n of them (or after limit).
  std::vector<std::string> WaitFor(std::string_view subject, std::string_view marker, size_t n,
                                   std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // The payloads on subject that hold marker, after waiting a while for more to come.
  std::vector<std::string> Settled(std::string_view subject, std::string_view marker,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(1500)) const;

 private:
  std::shared_ptr<zc::queue::Queue> q_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>, std::less<>> got_;
};

// A logger whose lines a test can read.
using service::notification::testing::CaptureSink;
using service::notification::testing::CapturedLog;

// A marker unique to the call ("m" and a fresh id).
std::string Marker();

}  // namespace zc::messaging::testing
