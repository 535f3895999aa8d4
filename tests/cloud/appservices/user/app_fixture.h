// The user application service on a database of its own (migrated, committed for real), the
// test Redis and a publisher that keeps what was published.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/service.h"
#include "cloud/appservices/user/storeports.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/event/event.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/queue/queue.h"
#include "common/redis/client.h"
#include "support/kept_lines.h"
#include "support/kept_queue.h"
#include "support/pgdb.h"
#include "support/servers.h"

namespace zc::appservices::user::testing {

// The password the fixture's users are given.
inline constexpr const char* kPass = "Right pass 1!";

// Keeps every publication; a subject can be made to fail.
using RecordingPublisher = zc::testing::KeptQueue;

using KeptLines = ::zc::testing::KeptLines;

// The users announced deleted on an event bus, as a subscriber there hears them. The bus has one
// worker, so a mark published after the announcements is heard after them all.
class HeardDeletions {
 public:
  HeardDeletions();
  std::shared_ptr<event::Service> Bus() const { return bus_; }
  // How often each user was heard once every announcement made so far has been delivered (the
  // mark's turn came; empty with a failure after 30 s).
  std::map<int64_t, int> Settled();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<int64_t, int> times;
    int marks = 0;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::shared_ptr<event::Service> bus_;
  int sent_ = 0;
};

cloud::config::Config AppConfig();

// One database for the test binary; each test makes its users with fresh e-mails.
class AppWorld {
 public:
  static AppWorld& Get();
  std::shared_ptr<store::Store> db;
  std::string url;  // the database's, for a test's own connections

 private:
  AppWorld() = default;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A new application service over the shared database (an instance of the back end): with
  // Redis unless told otherwise, its own publisher and configuration.
  struct Instance {
    cloud::config::Config cfg;
    std::shared_ptr<RecordingPublisher> published;
    std::shared_ptr<services::user::Service> users;
    std::shared_ptr<services::auth::AuthService> auth;
    std::shared_ptr<services::otp::Service> otp;
    std::shared_ptr<AppService> app;
    // The process's event bus, on which the service announces deleted users.
    std::shared_ptr<HeardDeletions> deleted = std::make_shared<HeardDeletions>();
  };
  Instance NewInstance(const std::function<void(cloud::config::Config&)>& adjust = {}, bool withRedis = true);

  // A context carrying an empty audit record from ip.
  std::shared_ptr<appcontext::AppContext> Ctx(const std::string& ip = "10.0.0.1");
  std::shared_ptr<model::AuditMessage> AuditOf(const std::shared_ptr<appcontext::AppContext>& ctx) const;

  // A fresh user with the password; groups by id. The e-mail is unique to the test.
  model::User MakeUser(const std::string& name, const std::string& password, std::vector<int64_t> groups = {});
  std::string Unique(const std::string& name) const;
  // A global role with these permissions and rank, and a group bound to it; the group's id.
  int64_t MakeRoleGroup(const std::string& name, const std::vector<std::string>& perms, int64_t rank,
                        bool deprecated = false);
  // The code of the last one-time code sent by mail or SMS.
  static std::string LastCode(const RecordingPublisher& p);
  store::Store& S() { return *AppWorld::Get().db; }
  std::string Text(const std::string& sql);
  void Exec(const std::string& sql);

  static std::string KeyOf(const Error& err);
  static int StatusOf(const Error& err);

  // The outside providers of new instances (fakes on loopback), when set.
  std::optional<services::auth::SocialEndpoints> social;
  // How new instances reach the OpenID Connect providers (Okta, ReveDU), when set.
  std::optional<services::auth::ProviderOptions> providers;
  // The captcha verifier of new instances, when set.
  std::shared_ptr<CaptchaVerifier> captcha;
  std::shared_ptr<KeptLines> lines = std::make_shared<KeptLines>();
  log::Logger log;
  redis::ClientPtr redis;
};

// n calls let go together, each on a thread of its own; their outcomes in the order of i.
template <class F>
auto AtOnce(int n, F&& attempt) {
  using Outcome = std::invoke_result_t<F&, int>;
  std::vector<std::optional<Outcome>> made(n);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      made[i].emplace(attempt(i));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<Outcome> out;
  for (auto& m : made) out.push_back(std::move(*m));
  return out;
}

}  // namespace zc::appservices::user::testing
