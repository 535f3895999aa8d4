// The plate-list application service on a database of its own (migrated, committed for real), the
// test Redis for the import tasks, the in-process event bus and a queue that keeps what is
// published. Users, domains, the domain tree, roles and policies are made with SQL.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/appservices/lpr/bl.h"
#include "cloud/appservices/lpr/service.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/audit.h"
#include "cloud/model/domain.h"
#include "cloud/model/user.h"
#include "cloud/service/event/event.h"
#include "common/queue/queue.h"
#include "support/kept_queue.h"

namespace zc::store {
class Store;
}
namespace zc::cron {
class Service;
}

namespace zc::appservices::lpr::testing {

using zc::testing::KeptQueue;
// The "domainIds" of every need-sync message, in order.
std::vector<std::vector<int64_t>> NeedSync(const KeptQueue& q);

class PlatesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<appcontext::AppContext> Ctx();
  // The audit records published, as JSON.
  std::vector<std::string> Audits() const;

  // A user in his own user node under the root; globalRole: "" (none), "edit" (editLPR) or "all"
  // (manageAllLPR).
  model::User MakeUser(const std::string& name, const std::string& globalRole = "edit");
  // A group node under parentPath ("1" for the root); its id and path.
  std::pair<int64_t, std::string> Group(const std::string& parentPath, const std::string& name);
  // A domain created by owner with its leaf node under parentPath; the domain and its node id.
  std::pair<model::Domain, int64_t> Domain(const model::User& owner, const std::string& parentPath,
                                           const std::string& name);
  // A policy of the user on the node with a role holding the permissions (comma-separated names).
  void Grant(const model::User& user, int64_t nodeID, const std::string& perms);
  // A live file record; its id.
  int64_t FileRecord(const std::string& key);

  store::Store& S();
  std::string Text(const std::string& sql);
  int64_t Int(const std::string& sql) { return std::stoll(Text(sql)); }
  // The connections of the test database that wait for a lock.
  int64_t Waiting() {
    return Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
               "AND datname = current_database()");
  }
  void Exec(const std::string& sql);
  static std::string KeyOf(const Error& err);
  static int StatusOf(const Error& err);

  // The upload service's address and sign secret (one nothing answers at by default).
  std::string uploaderAddr = "127.0.0.1:1";
  std::string uploaderSecret = std::string(32, 's');

  log::Logger log;
  std::shared_ptr<KeptQueue> queue;
  std::shared_ptr<event::Bus> bus;
  // What app was built with.
  InitParams params;
  std::shared_ptr<AppService> app;
  // The older layer's service over the same neighbours, started (its expiry job), as the
  // container builds it.
  std::shared_ptr<AppService> Older();
  std::shared_ptr<AppService> older;
  std::shared_ptr<cron::Service> cron_;
};

}  // namespace zc::appservices::lpr::testing
