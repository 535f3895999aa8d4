// The older layer's identity services built over one instance of the newer layer, as the back
// end's wiring builds both over the same identity core.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "app_fixture.h"
#include "cloud/service/auth/service.h"
#include "cloud/service/session/service.h"
#include "cloud/service/user/service.h"

namespace zc::appservices::user::testing {

// Accepts the token "human" and refuses every other.
class FixedCaptcha final : public CaptchaVerifier {
 public:
  // Three outcomes let a test tell a failure from a refusal: "human" gives true without an error,
  // "broken" gives false with an error, and another text such as "robot" gives false without one.
  // The count goes up before the branch, so failed assessments are counted too.
  std::pair<bool, Error> Verify(const Context&, const std::string& token) override {
    ++calls;
    if (token == "broken") return {false, NewError("assessment failed")};
    return {token == "human", Error()};
  }
  int calls = 0;
};

// Builds the older services on the same configuration, database and token services as a newer
// instance, so what a test does through one layer can be observed through the other.
class OlderTest : public AppTest {
 public:
  // Filled from the top down by NewLayers, since the later services are built from the earlier
  // ones. The verifier is shared with the older user service, so a test reads its calls through
  // captcha.
  struct Layers {
    Instance newer;
    std::shared_ptr<service::auth::Service> auth;
    std::shared_ptr<service::session::Service> sessions;
    std::shared_ptr<service::user::Service> users;
    std::shared_ptr<FixedCaptcha> captcha = std::make_shared<FixedCaptcha>();
  };

 protected:

  // The defaults are set first and adjust runs last, so a test can override them. Without Redis,
  // the newer instance is built without it and the older user service gets a null client.
  Layers NewLayers(const std::function<void(cloud::config::Config&)>& adjust = {}, bool withRedis = true) {
    Layers l;
    captcha = l.captcha;
    l.newer = NewInstance(
        [&](cloud::config::Config& cfg) {
          for (auto* loc : {&cfg.Email().En, &cfg.Email().Ru}) loc->UserReactivation = "tpl-reactivation";
          // 24 * 30 hours is 2,592,000 seconds, the lifetime the share token test expects between
          // iat and exp.
          cfg.Auth().ShareTokenTTL.Value = std::chrono::hours(24 * 30);
          if (adjust) adjust(cfg);
        },
        withRedis);
    auto db = AppWorld::Get().db;
    auto n = NewStoreNeighbours(l.newer.cfg, db, l.newer.published, log);
    l.auth = std::make_shared<service::auth::Service>(l.newer.cfg, log, l.newer.auth, l.newer.users, db);
    l.sessions = std::make_shared<service::session::Service>(l.newer.auth, n.UsersGroups, n.Email, db);
    auto users = NewOlderUsers(l, withRedis ? redis : nullptr, l.captcha);
    EXPECT_TRUE(users) << users.error().Message();
    l.users = *users;
    return l;
  }

  // The older user service over the layers' neighbours, with this captcha verifier (or none).
  Result<std::shared_ptr<service::user::Service>> NewOlderUsers(Layers& l, redis::ClientPtr r,
                                                                std::shared_ptr<CaptchaVerifier> verifier) {
    // Makes its own neighbours, so it needs only l.newer and l.sessions filled beforehand. A test
    // can call it again with another client or verifier and inspect the Result itself, which is
    // handed back unopened.
    auto n = NewStoreNeighbours(l.newer.cfg, AppWorld::Get().db, l.newer.published, log);
    return service::user::Service::New({.Cfg = l.newer.cfg,
                                        .Logger = log,
                                        .Redis = std::move(r),
                                        .Users = l.newer.users,
                                        .Tokens = l.newer.auth,
                                        .Otp = l.newer.otp,
                                        .Sessions = l.sessions,
                                        .Transactor = n.Transactor,
                                        .GlobalRoles = n.GlobalRoles,
                                        .Email = n.Email,
                                        .Captcha = std::move(verifier),
                                        .App = l.newer.app,
                                        .UsersGroups = n.UsersGroups,
                                        .DomainRoles = n.DomainRoles,
                                        .Queue = n.Queue,
                                        .InternalQueue = std::make_shared<BusEvents>(l.newer.deleted->Bus())});
  }

  // A password login through the older layer from a web client.
  service::user::AuthenticateOutcome OlderLogin(Layers& l, const std::string& email, const std::string& password,
                                                const std::string& clientID = "web-client") {
    auto ctx = Ctx();
    return l.users->Authenticate(*ctx, email, password, clientID, std::nullopt, "10.0.0.1");
  }

  // The id comes back as text and is parsed to a number. The creator matters: introspecting a
  // domain token reports this user's ID as the organization.
  int64_t MakeDomain(const std::string& name, int64_t creator) {
    return std::stoll(Text("INSERT INTO domain (create_time, name, mm_size, type, create_user_id) VALUES (now(), '" +
                           name + "', 0, 'vms/on-site', " + std::to_string(creator) + ") RETURNING id::text"));
  }
  // Writes the row directly and ends no session, so tokens issued earlier stay as they were and a
  // later refusal comes from the user's state.
  void Block(int64_t userID) { Exec("UPDATE users SET is_blocked = true WHERE id = " + std::to_string(userID)); }
};

}  // namespace zc::appservices::user::testing
