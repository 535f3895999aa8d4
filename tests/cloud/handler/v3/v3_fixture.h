// API version 3 served on loopback through the real assembly (GetAPI: request logger, router,
// generated frame, handler record), with in-process stand-ins for the service layers that are
// not part of the build yet. The stand-ins keep a few users, domains and tokens in memory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/handler/reroz/api.h"
#include "common/logmap.h"
#include "support/http_server.h"

namespace zc::v3::testing {

// Access tokens "user-<id>", domain tokens "domain-<id>"; user 7 is blocked; the session of
// user 8 is inactive; domain 13 was deleted; domain 66 makes the store fail.
class Identity final : public UsersAppService, public AccessTokenUsers, public model::AuthService,
                       public model::DomainService, public model::TransactionService, public model::Services {
 public:
  // Logs only what ends the process: the tests look at answers.
  Identity() : logs_(log::InitLogs("fatal", "", "test")) {}

  static std::shared_ptr<model::User> MakeUser(int64_t id) {
    auto u = std::make_shared<model::User>();
    u->ID = id;
    u->Email = "user" + std::to_string(id) + "@example.com";
    u->IsBlocked = id == 7;
    return u;
  }

  Result<std::pair<std::shared_ptr<model::User>, AccessClaims>> GetUserWithClaimsByAccessToken(
      model::DBContext&, const std::string& token) override {
    int64_t id = IdOf(token, "user-");
    if (id == 0) return Fail(apperror::NewUnauthenticatedError("error.not.authenticated", "not authenticated"));
    if (id == 8) return Fail(apperror::ErrSessionIsInactive());
    return std::make_pair(MakeUser(id), AccessClaims{id, "web.client"});
  }
  // The read ahead is made once the token's session is known live, and answered (with nothing)
  // for the user the token names, as the store's check hands it over; the frame refuses a blocked one.
  Result<std::pair<std::shared_ptr<model::User>, AccessClaims>> GetUserWithClaimsReadingAhead(
      model::DBContext& ctx, const std::string& token, const AheadReadFor& ahead) override {
    auto found = GetUserWithClaimsByAccessToken(ctx, token);
    if (!found) return found;
    if (auto read = ahead(found->second.UserID)) read->Take({});
    return found;
  }
  Result<std::shared_ptr<model::User>> GetUserByAccessToken(model::DBContext& ctx, const std::string& token) override {
    auto found = GetUserWithClaimsByAccessToken(ctx, token);
    if (!found) return Fail(found.error());
    return found->first;
  }
  Result<model::ZarnexRerozClaims> ParseDomainToken(const std::string& token) override {
    int64_t id = IdOf(token, "domain-");
    if (id == 0) return Fail(NewError("fail to parse JWT token to domain claims: bad token"));
    return model::ZarnexRerozClaims{.DomainID = id, .Type = "domainToken"};
  }
  Result<std::shared_ptr<model::Domain>> FindByID(model::DBContext&, int64_t id) override {
    if (id == 13) return Fail(store::ErrEntryNotFound());
    if (id == 66) return Fail(NewError("connection refused"));
    auto d = std::make_shared<model::Domain>();
    d->ID = id;
    d->Name = "domain " + std::to_string(id);
    return d;
  }
  Error DoInTransactionMode(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn) override {
    return fn(ctx);
  }
  const log::LogMap& LogMap() const override { return logs_; }
  model::AuthService& AuthService() override { return *this; }
  model::DomainService& DomainService() override { return *this; }
  model::TransactionService& TransactionService() override { return *this; }

 private:
  static int64_t IdOf(const std::string& token, std::string_view prefix) {
    if (!token.starts_with(prefix)) return 0;
    try {
      return std::stoll(token.substr(prefix.size()));
    } catch (...) {
      return 0;
    }
  }
  log::LogMap logs_;
};

// The back end's HTTP side with the given services (the schemes' stand-ins by default).
class V3Server {
 public:
  explicit V3Server(v3::Services services = {}, cloud::config::Config cfg = {}) {
    identity_ = std::make_shared<Identity>();
    if (!services.users) services.users = identity_;
    if (!services.access_tokens) services.access_tokens = identity_;
    if (!services.older) services.older = identity_;
    cfg_ = std::move(cfg);
    auto api = reroz::GetAPI(cfg_, identity_->LogMap(), std::move(services));
    EXPECT_TRUE(api.has_value()) << api.error().Message();
    api_ = std::move(*api);
    server_ = std::make_unique<zc::testing::LoopbackServer>(api_.router);
  }

  http::testing::Response Do(std::string_view method, std::string_view path, std::string_view headers = "",
                             std::string_view body = "") const {
    return server_->Do(method, std::string(kBasePath) + std::string(path), headers, body);
  }
  cloud::config::Config& Config() { return cfg_; }

 private:
  std::shared_ptr<Identity> identity_;
  cloud::config::Config cfg_;
  reroz::API api_;
  std::unique_ptr<zc::testing::LoopbackServer> server_;
};

inline constexpr std::string_view kUser = "Authorization: Bearer user-5\r\n";
inline constexpr std::string_view kDomain = "Authorization: domain-21\r\n";
inline constexpr std::string_view kJSON = "Content-Type: application/json\r\n";

}  // namespace zc::v3::testing
