// The domain application service on a database of its own (migrated, committed for real), the
// test Redis, the in-process event bus and a queue that keeps (or refuses) what is published; the
// tunnel registry is a fake whose connections a test sets.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/appservices/domains/neighbours.h"
#include "cloud/appservices/domains/service.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/audit.h"
#include "cloud/model/domain.h"
#include "cloud/model/user.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/event/event.h"
#include "common/queue/queue.h"
#include "common/redis/client.h"
#include "support/kept_queue.h"

namespace zc::store {
class Store;
}
namespace zc::services::auth {
class AuthService;
}
namespace zc::services::domain {
class Service;
}

namespace zc::appservices::domains::testing {

using zc::testing::KeptQueue;

// The tunnel registry as the test sets it: domain id -> its live connections.
class FakeRegistry final : public bl::ZRPService {
 public:
  Result<std::vector<int64_t>> FindOnlineDomainsFrom(model::DBContext&, const std::vector<int64_t>& ids) override;
  Result<bool> IsDomainOnline(model::DBContext& ctx, int64_t domainID) override {
    auto online = FindOnlineDomainsFrom(ctx, {domainID});
    if (!online) return Fail(online.error());
    return !online->empty();
  }
  Result<model::DomainConns> ListZrpDomainConnections(model::DBContext&, const std::vector<int64_t>& ids) override;
  Result<std::map<int64_t, std::shared_ptr<model::ConnectionInfo>>> SelectConnectionForDomains(
      model::DBContext&, const std::vector<int64_t>& ids, const std::vector<std::string>& caps) override;
  // The calls to sites: "name:<id>:<name>", "disconnect:<id>", "loader:<id>:<0|1>".
  Error UpdateDomainFriendlyName(model::DBContext&, int64_t domainID, const std::string& name) override;
  Error DisconnectDomain(model::DBContext&, int64_t domainID) override;
  Error ChangeDomainDataLoaderState(model::DBContext&, int64_t domainID, bool enabled) override;
  std::vector<std::string> SiteCalls();
  void Set(int64_t domainID, model::ConnsSet conns);
  void Down(bool down) { down_ = down; }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  model::DomainConns conns_;
  std::vector<std::string> site_calls_;
  std::atomic<bool> down_{false};
};

// The older layer's neighbours that this build does not carry, as the test sets them: each
// records its calls.
class OlderFakes final : public service::domain::Synchronization,
                         public service::domain::StatusNotifier,
                         public service::domain::Sites,
                         public service::domain::ConfigSync,
                         public service::domain::DomainMails {
 public:
  Error SynchronizeWithDomain(model::DBContext&, int64_t domainID) override;
  Error HandlerSentStatusDomainEvent(model::DBContext&, const model::Domain& domain, const std::string& serverName,
                                     const std::string& eventType, Time at) override;
  Error SwitchDomainContainers(model::DBContext&, int64_t domainID, const std::string& status) override;
  Result<std::vector<int64_t>> CreateContainers(model::DBContext&, const model::User& user,
                                                const service::domain::ContainerParams& params) override;
  Result<service::domain::ObjectsAmounts> GetVMSObjectsAmount(model::DBContext&, const std::vector<int64_t>& ids,
                                                              const std::vector<std::string>& include) override;
  Error SendDomainEmail(model::DBContext&, int64_t domainID, const std::string& subject, const std::string& body,
                        const std::vector<std::string>& recipients, const std::vector<model::Attachment>& lines,
                        int64_t limit) override;

  // "sync:<id>", "status:<id>:<name>:<server>:<type>", "switch:<id>:<status>", "containers:<id>:<name>",
  // "amounts:<ids>:<include>", "mail:<id>:<limit>:<recipients>" in the order made.
  std::vector<std::string> Calls();
  std::vector<model::Attachment> LastMailLines();
  std::optional<service::domain::ContainerParams> LastContainer();
  Error syncFails, notifyFails;

 private:
  void Note(std::string c);
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<model::Attachment> lines_;
  std::optional<service::domain::ContainerParams> container_;
};

cloud::config::Config DomainsConfig();

// The users of each policy change that ends policies in that domain alone, in the order published.
std::vector<std::vector<int64_t>> RightsEnded(const KeptQueue& q, int64_t domainID);

class DomainsTest : public ::testing::Test {
 protected:
  void SetUp() override;

  struct Instance {
    std::shared_ptr<KeptQueue> queue;   // queue messages and audit records
    std::shared_ptr<FakeRegistry> registry;
    std::shared_ptr<event::Bus> bus;
    std::shared_ptr<services::auth::AuthService> auth;
    std::shared_ptr<services::domain::Service> domains;
    std::shared_ptr<AppService> app;
    // The older layer's domain service over the same store, sharing the lock and the limiter with
    // app, with the older role service and the fakes of what this build does not carry.
    std::shared_ptr<service::domain::Service> older;
    std::shared_ptr<service::role::Service> roles;
    std::shared_ptr<OlderFakes> fakes;
    // The in-process events seen: "domain.deleted:<id>", "domain.node.deleted:<id>".
    std::shared_ptr<std::vector<std::string>> events;
    std::shared_ptr<std::mutex> events_mu;
  };
  // A back-end instance over the shared database: with the test Redis unless told otherwise;
  // publisher replaces the kept queue for the queue messages when given.
  Instance NewInstance(bool withRedis = true, std::shared_ptr<queue::Publisher> publisher = nullptr,
                       const std::function<void(cloud::config::Config&)>& adjust = {});

  std::shared_ptr<appcontext::AppContext> Ctx();
  std::shared_ptr<model::AuditMessage> AuditOf(const std::shared_ptr<appcontext::AppContext>& ctx) const;

  // A user with a node of his own under the root; canCreate gives him "createOnSiteDomains".
  model::User MakeUser(const std::string& name, bool canCreate = true, const std::string& phone = "");
  // A domain of type created by the user through a code, with his administrator role.
  model::Domain Connect(Instance& in, const model::User& user, const std::string& name,
                        const std::string& type = "vms/on-site");
  // A policy of the role node at path for the user on the domain, in force now.
  void Grant(const model::User& user, int64_t domainID, const std::string& rolePath);

  store::Store& S();
  std::string Text(const std::string& sql);
  int64_t Int(const std::string& sql) { return std::stoll(Text(sql)); }
  void Exec(const std::string& sql);
  static std::string KeyOf(const Error& err);
  static int StatusOf(const Error& err);

  log::Logger log;
  redis::ClientPtr redis;
};

}  // namespace zc::appservices::domains::testing
