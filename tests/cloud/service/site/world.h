// The site service as the older layer's container builds it, on a database of its own, the test
// Redis, a nats-server of this process's own (the subjects are fixed by the hosting manager) and
// a stand-in of the platform calculator on loopback. The hosting manager, which runs outside the
// system, is played on the queue: it reads the commands raw, envelope and all, and answers on
// "vsaasmanager.container.status".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/user.h"
#include "cloud/service/container/container.h"
#include "cloud/service/site/service.h"
#include "common/queue/queue.h"
#include "support/calculator_standin.h"
#include "support/pgdb.h"

namespace zc::service::site::testing {

// What one subject carried, raw.
class Tap {
 public:
  Tap(::zc::queue::Queue& q, const std::string& subject);
  std::vector<std::string> Raw();
  // The payloads, parsed.
  std::vector<boost::json::object> Payloads();
  // Waits until n messages have come (10 s at most); true when they have.
  bool Wait(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t Count();

 private:
  std::mutex mu_;
  std::vector<std::string> raw_;
};

class World {
 public:
  // before_subscribe: as the container's hook (tests set stand-ins there).
  explicit World(std::function<void(ServicesContext&)> before_subscribe = {});
  ~World();

  ServicesContext& SC() { return *sc_; }
  site::Service& Sites() { return *sc_->Sites(); }
  store::Store& S();
  zc::testing::CalculatorStandIn& Calc() { return calc_; }
  ::zc::queue::Queue& Manager() { return *manager_; }
  Tap& Commands() { return *commands_; }
  Tap& SiteCommands() { return *site_commands_; }
  // A request context with the request id "req-site".
  std::shared_ptr<model::DBContext> Ctx();

  model::User MakeUser(const std::string& name);
  void GiveGlobal(const model::User& u, const std::string& perm);
  // A managed domain the user creates: he holds the administrator role of the "test" scheme,
  // every right over its containers and sites.
  model::Domain Managed(const model::User& creator, const std::string& name, const std::string& cluster = "east",
                        bool encrypted = false);
  // A user with only these domain permissions in the domain.
  model::User Holder(int64_t domainID, const std::vector<std::string>& perms);
  // A policy of a new role with these domain permissions.
  void Grant(const model::User& u, int64_t domainID, const std::vector<std::string>& perms);
  // Publishes a reply of the hosting manager and waits until the container's status is `want`
  // (or 10 s pass): the status then.
  std::string Reply(const std::string& json, int64_t containerID, const std::string& want);
  std::string Status(int64_t containerID);
  std::string Text(const std::string& sql);
  int64_t Int(const std::string& sql) { return std::stoll(Text(sql)); }
  void Exec(const std::string& sql);

  // VideoDeviceParams of a camera with one channel and one stream.
  static model::VideoDeviceParams Camera(const std::string& name, const std::string& resolution = "1280X720",
                                         std::vector<std::string> detectors = {"Embedded"});

 private:
  zc::testing::TempDatabase db_;
  zc::testing::CalculatorStandIn calc_;
  std::shared_ptr<ServicesContext> sc_;
  std::unique_ptr<::zc::queue::Queue> manager_;
  std::unique_ptr<Tap> commands_, site_commands_;
};

// The error's key ("" without one).
std::string KeyOf(const Error& err);

}  // namespace zc::service::site::testing
