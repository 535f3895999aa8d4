// One authenticated GET of API version 3 with a path parameter and two query parameters and a
// small JSON answer, through the whole chain (request middleware, router, the AuthToken check
// with the token served from a cache, parameter binding, the handler method, the answer), beside
// the bare blocking route with the same middleware, on the same server in the same run.
// Keep-alive clients over loopback, one request in flight per connection.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "cloud/handler/v3/handlers.h"
#include "common/http/middleware.h"
#include "common/http/server.h"
#include "support/keepalive_client.h"
#include "support/serving_thread.h"

namespace {

using namespace zc;

// Access tokens answered from memory, as the session memo answers a token it has seen.
class CachedTokens final : public v3::UsersAppService {
 public:
  CachedTokens() {
    auto u = std::make_shared<model::User>();
    u->ID = 5;
    u->Email = "bench@example.com";
    users_["bench-token"] = u;
  }
  Result<std::pair<std::shared_ptr<model::User>, v3::AccessClaims>> GetUserWithClaimsByAccessToken(
      model::DBContext&, const std::string& token) override {
    std::lock_guard lock(mu_);
    auto it = users_.find(token);
    if (it == users_.end()) return Fail(NewError("unknown token"));
    return std::make_pair(it->second, v3::AccessClaims{5, "web"});
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<model::User>> users_;
};

// The operation under test answers a small page.
class Handlers final : public v3::bp::StrictServerInterface {
 public:
  openapi::Response ListUsersWithRolesByDomain(openapi::RequestContext&,
                                               v3::bp::ListUsersWithRolesByDomainRequestObject req) override {
    // A page whose size follows the query, as the real answer's does.
    v3::bp::UsersWithRolesPage page;
    page.CountInPage = req.Params.PageOffset.value_or(0);
    page.TotalCount = req.DomainId + req.Params.PageLimit.value_or(0);
    return std::make_unique<v3::bp::ListUsersWithRolesByDomain200JSONResponse>(std::move(page));
  }
};

class BenchServer {
 public:
  BenchServer() {
    log::Logger logger(std::make_shared<bench::NullSink>(), log::Level::Error);
    router_.Use(http::NewMiddlewareWithOptions(logger, "XRequestIDKey", {}, {}).Func());
    router_.GET("/bare", http::Blocking([](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"countInPage":0,"totalCount":37,"usersNodes":[]})" "\n");
    }));
    v3::Services services;
    services.users = std::make_shared<CachedTokens>();
    schemes_ = std::make_unique<v3::backendV3Handlers>(cloud::config::Config(), services);
    v3::bp::RegisterHandlersWithOptions(router_.Group(""), *schemes_, handlers_,
                                        {.base_url = std::string(v3::kBasePath), .error_handler = {}, .blocking = true});
    serving_ = std::make_unique<bench::ServingThread>(router_);
  }
  uint16_t port() const { return serving_->port(); }

 private:
  http::Router router_;
  Handlers handlers_;
  std::unique_ptr<v3::backendV3Handlers> schemes_;
  std::unique_ptr<bench::ServingThread> serving_;
};

BenchServer& Server() {
  static BenchServer server;
  return server;
}

void Run(benchmark::State& state, const std::string& request) {
  bench::KeepAliveClient client(Server().port());
  for (auto _ : state) {
    if (!client.RoundTrip(request)) {
      state.SkipWithError(("request failed: " + client.Last()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareBlockingRoute(benchmark::State& state) {
  Run(state, "GET /bare HTTP/1.1\r\nHost: bench\r\n\r\n");
}

void BM_V3AuthenticatedGet(benchmark::State& state) {
  Run(state,
      "GET /api/v3/zc-backend/domains/17/users?page[offset]=0&page[limit]=20 HTTP/1.1\r\nHost: bench\r\n"
      "Authorization: Bearer bench-token\r\n\r\n");
}

BENCHMARK(BM_BareBlockingRoute)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_V3AuthenticatedGet)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
